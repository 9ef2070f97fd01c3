#include "codec/http1_parser.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

namespace corvane::http1 {
namespace {

constexpr std::int64_t kInt64Max = std::numeric_limits<std::int64_t>::max();

bool IsTchar(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

bool IsCtl(unsigned char c) { return c < 0x20 || c == 0x7F; }
bool IsOws(char c) { return c == ' ' || c == '\t'; }

int HexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool IsToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return IsTchar(static_cast<unsigned char>(c)); });
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

std::string_view TrimOws(std::string_view s) {
  while (!s.empty() && IsOws(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsOws(s.back())) s.remove_suffix(1);
  return s;
}

// 1*DIGIT that fits in int64; signs, spaces and empty strings are refused.
bool ParseDecimal(std::string_view s, std::int64_t& out) {
  if (s.empty()) return false;
  std::int64_t v = 0;
  for (char ch : s) {
    if (ch < '0' || ch > '9') return false;
    const int d = ch - '0';
    if (v > (kInt64Max - d) / 10) return false;
    v = v * 10 + d;
  }
  out = v;
  return true;
}

// Drops the LF and, when present, the CR before it.
std::string_view WithoutLineEnd(std::string_view text, bool& hadCr) {
  text.remove_suffix(1);
  hadCr = !text.empty() && text.back() == '\r';
  if (hadCr) text.remove_suffix(1);
  return text;
}

// The bound passed to TakeLine counts the line ending too.
std::size_t PlusLineEnd(std::size_t n) { return n > std::numeric_limits<std::size_t>::max() - 2 ? n : n + 2; }

// A header or trailer line without its line ending; returns what is wrong, or nullptr.
const char* ParseField(std::string_view line, HeaderField& out) {
  if (line.find('\r') != std::string_view::npos) return "bare CR in field line";
  if (IsOws(line.front())) return "obsolete line folding";
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return "field line without colon";
  const std::string_view name = line.substr(0, colon);
  if (name.empty()) return "empty field name";
  // Whitespace before the colon lets two parsers disagree about the name, so it is refused, not trimmed.
  if (IsOws(name.back())) return "whitespace before colon";
  if (!IsToken(name)) return "invalid character in field name";
  const std::string_view value = TrimOws(line.substr(colon + 1));
  for (char ch : value) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c == 0) return "NUL in field value";
    if (IsCtl(c) && c != '\t') return "control character in field value";
  }
  out.name.assign(name);
  out.value.assign(value);
  return nullptr;
}

// chunk-ext = *( BWS ";" BWS name [ BWS "=" BWS ( token / quoted-string ) ] )
bool ValidChunkExtensions(std::string_view s) {
  std::size_t i = 0;
  const auto skipWs = [&] {
    while (i < s.size() && IsOws(s[i])) ++i;
  };
  const auto token = [&] {
    const std::size_t start = i;
    while (i < s.size() && IsTchar(static_cast<unsigned char>(s[i]))) ++i;
    return i > start;
  };
  const auto quoted = [&] {
    ++i;  // opening quote
    while (i < s.size()) {
      const unsigned char c = static_cast<unsigned char>(s[i]);
      if (c == '"') {
        ++i;
        return true;
      }
      if (c == '\\') {
        if (++i == s.size()) return false;
        const unsigned char e = static_cast<unsigned char>(s[i]);
        if (IsCtl(e) && e != '\t') return false;
      } else if (IsCtl(c) && c != '\t') {
        return false;
      }
      ++i;
    }
    return false;
  };
  while (i < s.size()) {
    skipWs();
    if (i == s.size() || s[i] != ';') return false;
    ++i;
    skipWs();
    if (!token()) return false;
    const std::size_t afterName = i;
    skipWs();
    if (i < s.size() && s[i] == '=') {
      ++i;
      skipWs();
      if (i < s.size() && s[i] == '"') {
        if (!quoted()) return false;
      } else if (!token()) {
        return false;
      }
    } else {
      i = afterName;  // the whitespace must lead to another ';'
    }
  }
  return true;
}

const char* ReasonFor(int status) {
  switch (status) {
    case 400: return "Bad Request";
    case 414: return "URI Too Long";
    case 431: return "Request Header Fields Too Large";
    case 501: return "Not Implemented";
    case 505: return "HTTP Version Not Supported";
    default: return "Error";
  }
}

}  // namespace

const std::string* RequestHead::Find(std::string_view name) const {
  for (const HeaderField& h : headers) {
    if (EqualsNoCase(h.name, name)) return &h.value;
  }
  return nullptr;
}

std::vector<std::string_view> RequestHead::FindAll(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const HeaderField& h : headers) {
    if (EqualsNoCase(h.name, name)) out.emplace_back(h.value);
  }
  return out;
}

RequestParser::RequestParser(Limits limits) : limits_(limits) {}

void RequestParser::Reset() {
  state_ = State::RequestLine;
  head_ = RequestHead{};
  trailers_.clear();
  bodyKind_ = BodyKind::None;
  contentLength_ = -1;
  remaining_ = 0;
  lineBuf_.clear();
  lineDone_ = false;
  scan_ = RequestLineScan{};
  emptyLines_ = 0;
  trailerBytes_ = 0;
  crlfSeen_ = 0;
  errorStatus_ = 0;
  errorReason_.clear();
  errorDetail_.clear();
}

bool RequestParser::InBody() const {
  switch (state_) {
    case State::BodyLength: case State::ChunkSize: case State::ChunkData: case State::ChunkDataEnd:
    case State::Trailer:
      return true;
    default:
      return false;
  }
}

bool RequestParser::SetError(int status, std::string detail) {
  state_ = State::Error;
  errorStatus_ = status;
  errorReason_ = ReasonFor(status);
  errorDetail_ = std::move(detail);
  return false;
}

RequestParser::Result RequestParser::Fail(int status, std::string detail) {
  SetError(status, std::move(detail));
  return {Event::Error, 0, {}};
}

RequestParser::Result RequestParser::Feed(std::string_view input) {
  switch (state_) {
    case State::Error:
      return {Event::Error, 0, {}};
    case State::RequestLine:
    case State::Headers:
      return FeedHead(input);
    default:
      return FeedBody(input);
  }
}

// Scanning only what is new keeps byte-at-a-time feeding linear. Whether a line is too long is decided on the
// first maxLineBytes bytes alone, so the answer does not depend on how the input was split.
RequestParser::Line RequestParser::TakeLine(std::string_view input, std::size_t maxLineBytes) {
  if (lineDone_) {
    lineBuf_.clear();
    lineDone_ = false;
  }
  Line line;
  if (lineBuf_.size() >= maxLineBytes) {
    line.kind = Line::Kind::TooLong;
    return line;
  }
  const std::size_t room = maxLineBytes - lineBuf_.size();
  const std::size_t window = std::min(input.size(), room);
  const char* lf = window ? static_cast<const char*>(std::memchr(input.data(), '\n', window)) : nullptr;
  if (!lf) {
    line.seen = input.substr(0, window);
    if (input.size() >= room) {
      line.kind = Line::Kind::TooLong;
      return line;
    }
    lineBuf_.append(input);
    line.used = input.size();
    return line;
  }
  const std::size_t n = static_cast<std::size_t>(lf - input.data());
  line.kind = Line::Kind::Complete;
  line.seen = input.substr(0, n);
  line.used = n + 1;
  if (lineBuf_.empty()) {
    line.text = input.substr(0, n + 1);
  } else {
    lineBuf_.append(input.data(), n + 1);
    line.text = lineBuf_;
    lineDone_ = true;
  }
  return line;
}

const char* RequestParser::RequestLineScan::Step(unsigned char c) {
  // The LF never reaches here, so a CR followed by anything is a bare CR.
  if (pendingCr) return "bare CR in request line";
  if (c == '\r') {
    pendingCr = true;
    return nullptr;
  }
  switch (part) {
    case 0:
      if (c == ' ') {
        if (len == 0) return "empty method";
        part = 1;
        len = 0;
        return nullptr;
      }
      if (!IsTchar(c)) return "invalid character in method";
      break;
    case 1:
      if (c == ' ') {
        if (len == 0) return "empty request target";
        part = 2;
        len = 0;
        return nullptr;
      }
      if (IsCtl(c)) return "control character in request target";
      break;
    default: {
      static constexpr std::string_view kShape = "HTTP/d.d";
      if (len >= kShape.size()) return "malformed HTTP version";
      const char want = kShape[len];
      const bool ok = want == 'd' ? (c >= '0' && c <= '9') : c == static_cast<unsigned char>(want);
      if (!ok) return "malformed HTTP version";
      break;
    }
  }
  ++len;
  return nullptr;
}

RequestParser::Result RequestParser::FeedHead(std::string_view input) {
  std::size_t used = 0;
  for (;;) {
    const std::string_view rest = input.substr(used);
    const bool onRequestLine = state_ == State::RequestLine;
    // The +2 after the header budget leaves room for the empty line that ends the head.
    const std::size_t maxLine = onRequestLine ? PlusLineEnd(limits_.maxRequestLine)
                                              : PlusLineEnd(limits_.maxHeadBytes - head_.rawHead.size());
    const Line line = TakeLine(rest, maxLine);
    if (onRequestLine) {
      for (char c : line.seen) {
        if (const char* why = scan_.Step(static_cast<unsigned char>(c))) return Fail(400, why);
      }
    }
    if (line.kind == Line::Kind::TooLong) {
      return onRequestLine ? Fail(414, "request line too long") : Fail(431, "header section too large");
    }
    used += line.used;
    if (line.kind == Line::Kind::Partial) return {Event::NeedMore, used, {}};
    if (!(onRequestLine ? OnRequestLine(line.text) : OnHeaderLine(line.text))) return {Event::Error, 0, {}};
    if (state_ != State::RequestLine && state_ != State::Headers) return {Event::HeadComplete, used, {}};
    if (used == input.size()) return {Event::NeedMore, used, {}};
  }
}

bool RequestParser::OnRequestLine(std::string_view text) {
  bool hadCr = false;
  const std::string_view line = WithoutLineEnd(text, hadCr);
  if (line.empty()) {
    // Some clients send an extra CRLF after a body; tolerate a few.
    if (++emptyLines_ > limits_.maxLeadingEmptyLines) return SetError(400, "too many empty lines before request");
    scan_ = RequestLineScan{};
    return true;
  }
  if (line.size() > limits_.maxRequestLine) return SetError(414, "request line too long");
  if (scan_.part != 2) return SetError(400, "request line needs method, target and version");
  if (scan_.len != 8) return SetError(400, "malformed HTTP version");
  // The scan has checked the shape: exactly two single spaces and "HTTP/d.d" at the end.
  const std::size_t sp1 = line.find(' ');
  const std::size_t sp2 = line.find(' ', sp1 + 1);
  const std::string_view version = line.substr(sp2 + 1);
  const int major = version[5] - '0', minor = version[7] - '0';
  if (major != 1 || minor > 1) return SetError(505, "unsupported HTTP version");
  head_.method.assign(line.substr(0, sp1));
  head_.target.assign(line.substr(sp1 + 1, sp2 - sp1 - 1));
  head_.versionMajor = major;
  head_.versionMinor = minor;
  if (text.size() > limits_.maxHeadBytes) return SetError(431, "header section too large");
  head_.rawHead.assign(text);
  state_ = State::Headers;
  return true;
}

bool RequestParser::OnHeaderLine(std::string_view text) {
  bool hadCr = false;
  const std::string_view line = WithoutLineEnd(text, hadCr);
  if (line.empty()) return FinishHead();
  if (head_.rawHead.size() + text.size() > limits_.maxHeadBytes) return SetError(431, "header section too large");
  if (head_.headers.size() >= limits_.maxHeaderCount) return SetError(431, "too many header fields");
  HeaderField field;
  if (const char* why = ParseField(line, field)) return SetError(400, why);
  head_.rawHead.append(text);
  head_.headers.push_back(std::move(field));
  return true;
}

// Framing decides where this request ends and the next begins; anything two parsers could read differently
// is refused rather than guessed.
bool RequestParser::FinishHead() {
  const std::vector<std::string_view> te = head_.FindAll("Transfer-Encoding");
  const std::vector<std::string_view> cl = head_.FindAll("Content-Length");
  if (!te.empty()) {
    if (head_.versionMinor == 0) return SetError(400, "Transfer-Encoding in an HTTP/1.0 request");
    if (!cl.empty()) return SetError(400, "both Transfer-Encoding and Content-Length");
    if (te.size() != 1 || !EqualsNoCase(te.front(), "chunked")) {
      return SetError(400, "Transfer-Encoding other than chunked");
    }
    bodyKind_ = BodyKind::Chunked;
    state_ = State::ChunkSize;
    return true;
  }
  if (!cl.empty()) {
    std::int64_t length = -1;
    for (std::string_view value : cl) {
      for (;;) {
        const std::size_t comma = value.find(',');
        std::int64_t v = 0;
        if (!ParseDecimal(TrimOws(value.substr(0, comma)), v)) return SetError(400, "invalid Content-Length");
        if (length >= 0 && v != length) return SetError(400, "conflicting Content-Length values");
        length = v;
        if (comma == std::string_view::npos) break;
        value.remove_prefix(comma + 1);
      }
    }
    bodyKind_ = BodyKind::Length;
    contentLength_ = length;
    remaining_ = length;
    state_ = length > 0 ? State::BodyLength : State::Complete;
    return true;
  }
  state_ = State::Complete;
  return true;
}

bool RequestParser::OnChunkSizeLine(std::string_view text) {
  bool hadCr = false;
  const std::string_view line = WithoutLineEnd(text, hadCr);
  // Chunk framing takes CRLF only: leniency here is where front ends and back ends drift apart.
  if (!hadCr) return SetError(400, "chunk-size line not ended by CRLF");
  std::size_t i = 0;
  std::int64_t size = 0;
  for (; i < line.size(); ++i) {
    const int d = HexValue(static_cast<unsigned char>(line[i]));
    if (d < 0) break;
    if (size > (kInt64Max - d) / 16) return SetError(400, "chunk size too large");
    size = size * 16 + d;
  }
  if (i == 0) return SetError(400, "missing chunk size");
  if (!ValidChunkExtensions(line.substr(i))) return SetError(400, "malformed chunk size or extension");
  remaining_ = size;
  state_ = size == 0 ? State::Trailer : State::ChunkData;
  return true;
}

RequestParser::Result RequestParser::FeedBody(std::string_view input) {
  std::size_t used = 0;
  for (;;) {
    const std::string_view rest = input.substr(used);
    switch (state_) {
      case State::BodyLength:
      case State::ChunkData: {
        if (rest.empty()) return {Event::NeedMore, used, {}};
        const std::size_t n =
            static_cast<std::size_t>(std::min<std::uint64_t>(static_cast<std::uint64_t>(remaining_), rest.size()));
        remaining_ -= static_cast<std::int64_t>(n);
        if (remaining_ == 0) state_ = state_ == State::BodyLength ? State::Complete : State::ChunkDataEnd;
        return {Event::BodyData, used + n, rest.substr(0, n)};
      }
      case State::ChunkDataEnd: {
        if (rest.empty()) return {Event::NeedMore, used, {}};
        if (rest.front() != (crlfSeen_ == 0 ? '\r' : '\n')) return Fail(400, "chunk data not followed by CRLF");
        ++used;
        if (++crlfSeen_ == 2) {
          crlfSeen_ = 0;
          state_ = State::ChunkSize;
        }
        break;
      }
      case State::ChunkSize: {
        const Line line = TakeLine(rest, PlusLineEnd(limits_.maxChunkExtBytes));
        if (line.kind == Line::Kind::TooLong) return Fail(400, "chunk-size line too long");
        used += line.used;
        if (line.kind == Line::Kind::Partial) return {Event::NeedMore, used, {}};
        if (!OnChunkSizeLine(line.text)) return {Event::Error, 0, {}};
        break;
      }
      case State::Trailer: {
        const Line line = TakeLine(rest, PlusLineEnd(limits_.maxTrailerBytes - trailerBytes_));
        if (line.kind == Line::Kind::TooLong) return Fail(431, "trailer section too large");
        used += line.used;
        if (line.kind == Line::Kind::Partial) return {Event::NeedMore, used, {}};
        bool hadCr = false;
        const std::string_view content = WithoutLineEnd(line.text, hadCr);
        if (!hadCr) return Fail(400, "trailer line not ended by CRLF");
        if (content.empty()) {
          state_ = State::Complete;
          return {Event::MessageComplete, used, {}};
        }
        if (trailerBytes_ + line.text.size() > limits_.maxTrailerBytes) return Fail(431, "trailer section too large");
        if (trailers_.size() >= limits_.maxHeaderCount) return Fail(431, "too many trailer fields");
        HeaderField field;
        if (const char* why = ParseField(content, field)) return Fail(400, why);
        trailerBytes_ += line.text.size();
        trailers_.push_back(std::move(field));
        break;
      }
      case State::Complete:
        return {Event::MessageComplete, used, {}};
      default:
        return {Event::Error, 0, {}};
    }
  }
}

}  // namespace corvane::http1
