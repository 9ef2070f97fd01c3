// fuzz-sources: platform/traffic_log.cpp support/text.cpp
// The traffic log masks credentials in what a connection reads and writes, following each direction's lines (and,
// on HTTP/2, its frames) across reads with a small state. The input builds a text around one secret made of
// marker characters that occur nowhere else in it, and says where the reads cut it; the text is fed whole and in
// those pieces. It stops when
//   - a marker shows in what is written (a credential's value, or an HTTP/2 header block fragment's octet);
//     the one allowance is the documented one for a secret known only by name (AddSecret): a read that ends with
//     fewer than 8 of its characters may show those characters;
//   - what a read is written as is not that read's octets with some runs of them replaced by "***";
//   - the lines that are no credential (and HTTP/2 DATA payloads) do not come out as they went in;
//   - the state is over its bound, or differs in what it keeps after the same octets cut differently;
//   - the whole text, as one read of a fresh HTTP/1 stream, is written differently from Redact of it;
//   - or ASan/UBSan see anything.
// The contexts the text puts the secret in: Authorization and Proxy-Authorization (a scheme or none, any case,
// blanks before and after the colon, tabs, trailing blanks, folded lines), Cookie and Set-Cookie (named or bare
// cookies), query and form parameters, URL-login and session paths, a named secret in a path or header; with
// filler that makes the line longer than what the state keeps whole. Credentials and their context stay within
// kKeepTail octets of each other, as the state promises no more.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "platform/traffic_log.h"

namespace {

using corvane::TkfxLogStreamState;
using corvane::TkfxWSIdLogFileServer;

struct Input {
  const std::uint8_t* p;
  std::size_t n;
  std::uint8_t Byte() {
    if (n == 0) return 0;
    --n;
    return *p++;
  }
  std::size_t Below(std::size_t k) { return k ? Byte() % k : 0; }
  std::size_t Wide(std::size_t k) {
    std::size_t v = Byte();
    v = v << 8 | Byte();
    return k ? v % k : 0;
  }
  bool Bit() { return Byte() & 1; }
};

// The secret's characters (HTTP/1): none of them is used anywhere else in the text, none ends a value.
const std::string& Markers() {
  static const std::string m = [] {
    std::string s = "!$%()@[]^{|}~";
    for (int c = 0xA0; s.size() < 32; ++c) s += static_cast<char>(c);
    return s;
  }();
  return m;
}
bool IsMarker(char c, bool h2) {
  return h2 ? static_cast<unsigned char>(c) >= 0xC0 : Markers().find(c) != std::string::npos;
}

std::string Shown(std::string_view s) {
  std::string out;
  for (unsigned char ch : s.substr(0, 3000)) {
    char buf[8];
    if (ch == '\n' || (ch >= 0x20 && ch < 0x7F))
      out += static_cast<char>(ch);
    else
      out.append(buf, static_cast<std::size_t>(std::snprintf(buf, sizeof buf, "\\x%02x", ch)));
  }
  return out;
}

[[noreturn]] void Fail(const char* what, std::string_view a, std::string_view b = {}) {
  std::fprintf(stderr, "FAIL: %s\n--- %s\n--- %s\n", what, Shown(a).c_str(), Shown(b).c_str());
  std::abort();
}

// Whether out is in with some disjoint runs of it (each at least one octet, none touching the next) written as
// "***". in holds no '*'. Greedy: each literal piece at its earliest place after the one before.
bool IsMasking(std::string_view out, std::string_view in) {
  std::vector<std::string_view> segs;
  std::size_t i = 0;
  const bool startsMasked = out.substr(0, 1) == "*";
  while (true) {
    const std::size_t star = out.find('*', i);
    segs.push_back(out.substr(i, (star == std::string_view::npos ? out.size() : star) - i));
    if (star == std::string_view::npos) break;
    if (out.substr(star, 3) != "***" || out.substr(star + 3, 1) == "*") return false;
    i = star + 3;
  }
  if (startsMasked) segs.erase(segs.begin());  // (the empty piece before the first mask)
  std::size_t pos = 0;
  for (std::size_t k = 0; k < segs.size(); ++k) {
    const bool afterMask = k > 0 || startsMasked;
    const std::size_t from = pos + (afterMask ? 1 : 0);
    if (k + 1 == segs.size()) {  // the last: the rest of in, after at least one masked octet if a mask is before it
      if (segs[k].empty()) return afterMask ? from <= in.size() : in.empty();
      return in.size() >= from + segs[k].size() && in.substr(in.size() - segs[k].size()) == segs[k];
    }
    if (!afterMask) {
      if (in.substr(0, segs[k].size()) != segs[k]) return false;
      pos = segs[k].size();
      continue;
    }
    const std::size_t at = in.find(segs[k], from);
    if (at == std::string_view::npos) return false;
    pos = at + segs[k].size();
  }
  return true;
}

struct Case {
  std::string text;
  std::deque<std::string> secrets;
  std::size_t secretAt = 0, secretLen = 0;  // where the markers are (HTTP/2: the first header block's payload)
  bool namedOnly = false;                   // only AddSecret's rule covers the secret
  bool h2 = false;
  bool startH2 = false;           // the stream is HTTP/2 from its first octet, as what we send after StartHTTP2
  std::vector<std::string> keep;  // must be written as they are
};

std::string Filler(Input& in, std::size_t n) {
  static constexpr std::string_view kAlpha = "abcdefghijklmnopqrstuvwxyz0123456789.-";
  const std::size_t seed = in.Byte(), step = 1 + in.Below(37);
  std::string s(n, 'a');
  for (std::size_t i = 0; i < n; ++i) s[i] = kAlpha[(seed + i * step) % kAlpha.size()];
  return s;
}

std::size_t PadLength(Input& in) {
  const std::uint8_t c = in.Byte();
  if (c < 96) return 0;
  if (c < 176) return in.Below(200);
  if (c < 224) return TkfxLogStreamState::kKeepLine - 256 + in.Wide(512);  // about where the line stops being kept
  return TkfxLogStreamState::kKeepLine + in.Wide(1024);
}

std::string Blanks(Input& in, std::size_t least, std::size_t most) {
  std::string s;
  const std::size_t n = least + in.Below(most - least + 1);
  for (std::size_t i = 0; i < n; ++i) s += in.Bit() ? '\t' : ' ';
  return s;
}

std::string Cased(Input& in, std::string_view name) {
  std::string s(name);
  const std::uint8_t a = in.Byte(), b = in.Byte();
  const unsigned bits = a | unsigned{b} << 8;
  for (std::size_t i = 0; i < s.size(); ++i)
    if ((bits >> (i % 16) & 1) && s[i] >= 'a' && s[i] <= 'z') s[i] = static_cast<char>(s[i] - 'a' + 'A');
  return s;
}

Case Http1(Input& in) {
  Case c;
  const std::string eol = in.Bit() ? "\n" : "\r\n";
  std::string secret(1 + in.Below(64), ' ');
  for (char& ch : secret) ch = Markers()[in.Byte() % Markers().size()];
  const unsigned kind = in.Below(8);
  const bool alsoNamed = in.Bit();
  const unsigned place = in.Below(3);  // where the filler goes: a line before, the value, before the colon
  const std::size_t padLen = PadLength(in);
  const std::string pad = Filler(in, padLen);
  const bool folded = in.Bit();
  static constexpr std::string_view kParams[] = {
      "password",      "passwd",   "pwd",  "pass",          "client_secret", "secret", "token",   "access_token",
      "refresh_token", "id_token", "code", "authorization", "api_key",       "apikey", "session", "sessionid"};
  std::string start = kind == 3 ? "HTTP/1.1 200 OK" : "GET / HTTP/1.1";
  std::string credential;  // a header line (and its folded line), or empty
  std::string body;
  std::size_t at = 0;  // the secret's place in whichever part holds it
  std::string* holder = &credential;
  const std::string valuePad = place == 1 ? pad : "";
  auto headerName = [&](std::string_view name) {
    return Cased(in, name) + (place == 2 ? std::string(padLen, ' ') : Blanks(in, 0, 3)) + ":";
  };
  switch (kind) {
    case 0:
    case 1: {
      static constexpr std::string_view kSchemes[] = {"Basic", "Bearer", "Digest", "Negotiate", ""};
      const std::string_view scheme = kSchemes[in.Below(5)];
      credential = headerName(kind == 0 ? "authorization" : "proxy-authorization") + Blanks(in, 0, 2);
      if (folded)
        credential += std::string(scheme) + eol + Blanks(in, 1, 2);
      else if (!scheme.empty())
        credential += std::string(scheme) + (in.Bit() ? " " : "\t") + Blanks(in, 0, 2);
      credential += valuePad;
      at = credential.size();
      credential += secret + Blanks(in, 0, 2);
      break;
    }
    case 2: {
      credential = headerName("cookie") + Blanks(in, 0, 1);
      for (std::size_t k = in.Below(3); k > 0; --k)
        credential += "c" + std::to_string(k) + "=" + Filler(in, 4) + ";" + Blanks(in, 0, 1);
      if (folded) credential += eol + Blanks(in, 1, 2);
      if (in.Bit()) credential += "sid=";
      credential += valuePad;
      at = credential.size();
      credential += secret;
      if (in.Bit()) credential += "; theme=dark";
      break;
    }
    case 3: {
      credential = headerName("set-cookie") + Blanks(in, 0, 1);
      if (folded) credential += eol + Blanks(in, 1, 2);
      if (in.Bit()) credential += "sid=";
      credential += valuePad;
      at = credential.size();
      credential += secret + "; Path=/; HttpOnly";
      break;
    }
    case 4: {
      start = "GET /p?";
      if (place != 0 || in.Bit()) start += "q=" + pad + (in.Bit() ? "&" : ";");
      start += Cased(in, kParams[in.Below(16)]) + "=";
      at = start.size();
      holder = &start;
      start += secret + std::string(std::string_view("&# ").substr(in.Below(3), 1)) + "x HTTP/1.1";
      break;
    }
    case 5: {
      start = "POST /token HTTP/1.1";
      if (place != 0 || in.Bit()) body += "a=" + pad + "&";
      body += Cased(in, kParams[in.Below(16)]) + "=";
      at = body.size();
      holder = &body;
      body += secret + "&b=1";
      break;
    }
    case 6: {
      start = "GET /" + (place != 0 ? pad : std::string("x"));
      const unsigned which = in.Below(3);
      start += Cased(in, which == 0 ? "/kfx/auth/url/" : which == 1 ? "/kfx/req/auth/session/" : "/kfx/auth/session/");
      if (which < 2) start += Filler(in, 1 + in.Below(8)) + "/";
      at = start.size();
      holder = &start;
      start += secret + (in.Bit() ? "/chat" : "") + " HTTP/1.1";
      break;
    }
    default: {
      c.namedOnly = true;
      if (in.Bit()) {
        start = "GET /app/" + (place != 0 ? pad : std::string("x")) + "/";
        at = start.size();
        holder = &start;
        start += secret + "/x HTTP/1.1";
      } else {
        credential = "X-Id: " + valuePad;
        at = credential.size();
        credential += secret;
      }
      break;
    }
  }
  if (alsoNamed || c.namedOnly) c.secrets.push_back(secret);
  const std::string before = "X-Keep-a: " + (place == 0 ? pad : Filler(in, 8));
  const std::string after = "X-Keep-b: " + Filler(in, in.Below(16));
  c.keep = {before, after, "Host: example"};
  c.text = start + eol + before + eol + "Host: example" + eol;
  if (holder == &start) c.secretAt = at;
  if (!credential.empty()) {
    if (holder == &credential) c.secretAt = c.text.size() + at;
    c.text += credential + eol;
  }
  c.text += after + eol + eol;
  if (holder == &body) c.secretAt = c.text.size() + at;
  c.text += body;
  c.secretLen = secret.size();
  if (c.text.compare(c.secretAt, secret.size(), secret) != 0) Fail("the case is built wrong", c.text, secret);
  return c;
}

void AppendFrame(std::string& out, std::uint8_t type, std::uint8_t flags, const std::uint8_t sid[4],
                 std::string_view payload) {
  const std::size_t n = payload.size();
  out += static_cast<char>(n >> 16);
  out += static_cast<char>(n >> 8);
  out += static_cast<char>(n);
  out += static_cast<char>(type);
  out += static_cast<char>(flags);
  for (int i = 0; i < 4; ++i) out += static_cast<char>(sid[i]);
  out += payload;
}

// HTTP/2 frames: header block fragments are made of octets 0xC0 and up, which nothing else uses (type, flags and
// stream octets stay below 0x20, lengths below 0xC0 in each octet), other payloads of letters and digits, so
// that no line rule can see a credential in them.
Case Http2(Input& in) {
  Case c;
  c.h2 = true;
  c.startH2 = in.Bit();
  if (!c.startH2) c.text = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  bool first = true;
  for (std::size_t frames = 1 + in.Below(12); frames > 0; --frames) {
    const std::uint8_t t = in.Byte();
    const std::uint8_t type = t < 0xA0 ? t % 10 : t % 0x20;
    const std::uint8_t flags = in.Byte() % 0x20;
    std::uint8_t sid[4];
    for (auto& s : sid) s = in.Byte() % 0x20;
    std::size_t len = in.Byte() % 0xC0;
    if (in.Byte() >= 0xE0) len |= in.Below(64) << 8;
    const bool block = type == 0x1 || type == 0x5 || type == 0x9;
    std::string payload;
    if (block) {
      const std::uint8_t seed = in.Byte(), step = 1 + in.Below(63);
      payload.resize(len);
      for (std::size_t i = 0; i < len; ++i) payload[i] = static_cast<char>(0xC0 + (seed + i * step) % 64);
      if (first && len > 0) {
        c.secretAt = c.text.size() + 9;
        c.secretLen = len;
        first = false;
      }
    } else {
      payload = Filler(in, len);
    }
    const bool cutShort = frames == 1 && in.Bit();  // the stream ends inside its last frame
    std::string frame;
    AppendFrame(frame, type, flags, sid, payload);
    if (cutShort)
      frame.resize(in.Below(frame.size()));
    else if (!block && !payload.empty())
      c.keep.push_back(payload);
    c.text += frame;
  }
  return c;
}

void CheckState(const TkfxLogStreamState& st, std::string_view text) {
  const std::size_t bound = st.lineWhole ? TkfxLogStreamState::kKeepLine : TkfxLogStreamState::kKeepTail;
  if (st.line.size() > bound) Fail("the state keeps more of the line than its bound", text);
  if (st.line.find('\n') != std::string::npos) Fail("the state keeps more than the current line", st.line);
  if (st.headHave >= sizeof st.head) Fail("a frame header is kept whole", text);
}

struct Fed {
  std::vector<std::string> out;
  TkfxLogStreamState state;
};

Fed Feed(const Case& c, const std::vector<std::size_t>& cuts) {
  Fed f;
  if (c.startH2) {  // what TkfxWSIdLogFileServerConnection::StartHTTP2 sets for the sending direction
    f.state.h2 = true;
    f.state.position = 24;
  }
  std::size_t from = 0;
  for (std::size_t i = 0; i <= cuts.size(); ++i) {
    const std::size_t to = i < cuts.size() ? cuts[i] : c.text.size();
    const std::string_view piece = std::string_view(c.text).substr(from, to - from);
    std::string out = TkfxWSIdLogFileServer::RedactStream(f.state, piece, c.secrets);
    CheckState(f.state, c.text);
    if (out.size() > 3 * piece.size()) Fail("a read is written longer than its octets masked could be", piece, out);
    if (piece.find('*') == std::string_view::npos && !IsMasking(out, piece))
      Fail("a read is not written as its own octets, some masked", piece, out);
    // The allowance for a named secret: the characters of it that end this read, fewer than 8.
    std::string_view shown = out;
    if (c.namedOnly && to > c.secretAt && to < c.secretAt + c.secretLen && to - c.secretAt < 8) {
      const std::size_t a = std::max(from, c.secretAt);
      const std::string_view tail = std::string_view(c.text).substr(a, to - a);
      if (shown.size() >= tail.size() && shown.substr(shown.size() - tail.size()) == tail)
        shown.remove_suffix(tail.size());
    }
    for (char ch : shown)
      if (IsMarker(ch, c.h2))
        Fail(c.h2 ? "a header block octet is written" : "a secret's character is written", piece, out);
    f.out.push_back(std::move(out));
    from = to;
  }
  return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in{data, size};
  const std::uint8_t mode = in.Byte();
  const Case c = mode & 1 ? Http2(in) : Http1(in);
  std::vector<std::size_t> cuts;
  if ((mode & 6) == 6 && c.text.size() <= 600) {
    for (std::size_t i = 1; i < c.text.size(); ++i) cuts.push_back(i);  // one octet per read
  } else {
    for (std::size_t k = in.Below(9); k > 0; --k) {
      if (in.Bit()) {
        const auto rel = static_cast<std::int8_t>(in.Byte());
        const long at = static_cast<long>(c.secretAt) + rel;
        cuts.push_back(static_cast<std::size_t>(std::clamp<long>(at, 0, static_cast<long>(c.text.size()))));
      } else {
        cuts.push_back(in.Wide(c.text.size() + 1));
      }
    }
    std::sort(cuts.begin(), cuts.end());
    cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
    while (!cuts.empty() && cuts.front() == 0) cuts.erase(cuts.begin());
    while (!cuts.empty() && cuts.back() >= c.text.size()) cuts.pop_back();
  }
  const Fed whole = Feed(c, {});
  const Fed pieces = Feed(c, cuts);
  if (!c.h2 && whole.out[0] != TkfxWSIdLogFileServer::Redact(c.text, c.secrets))
    Fail("a stream's one read is masked unlike the text alone", whole.out[0],
         TkfxWSIdLogFileServer::Redact(c.text, c.secrets));
  std::string joined;
  for (const std::string& p : pieces.out) joined += p;
  for (const std::string& k : c.keep) {
    if (whole.out[0].find(k) == std::string::npos) Fail("what is no credential is not written whole", k, whole.out[0]);
    if (joined.find(k) == std::string::npos) Fail("what is no credential is not written in pieces", k, joined);
  }
  const TkfxLogStreamState &a = whole.state, &b = pieces.state;
  if (a.line != b.line || a.lineWhole != b.lineWhole || a.h2 != b.h2 || a.headHave != b.headHave ||
      a.payloadLeft != b.payloadLeft || a.blockFrame != b.blockFrame ||
      std::string_view(reinterpret_cast<const char*>(a.head), a.headHave) !=
          std::string_view(reinterpret_cast<const char*>(b.head), b.headHave))
    Fail("the same octets cut differently leave a different state", c.text);
  return 0;
}
