#include "websocket/deflate.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>

#include "support/text.h"

namespace corvane {

namespace {

constexpr std::size_t kInflateChunk = 32768;
constexpr std::size_t kDeflateChunk = 16384;  // > 6, so a sync flush never repeats its marker
constexpr unsigned char kTail[4] = {0x00, 0x00, 0xFF, 0xFF};
// zlib counts in uInt; larger inputs go in slices.
constexpr std::size_t kMaxSlice = 1u << 30;
constexpr int kTooBig = 100;  // Step's answer beside zlib's own codes

void CheckWindowBits(int bits) {
  if (bits < 8 || bits > 15) throw EkfxWSExtensionError("Invalid Value for WindowBits " + std::to_string(bits));
}

std::string_view TrimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Splits at sep outside double quotes (a backslash escapes the next character inside quotes).
std::vector<std::string_view> SplitOutsideQuotes(std::string_view text, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  bool quoted = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (quoted) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        quoted = false;
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == sep) {
      out.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  out.push_back(text.substr(start));
  return out;
}

struct Param {
  std::string name;
  std::optional<std::string> value;
};

// "name; a; b=1; c=\"2\"" -> name and its parameters; nullopt when a parameter is malformed.
std::optional<std::vector<Param>> ParseParams(std::string_view entry, std::string& name) {
  auto parts = SplitOutsideQuotes(entry, ';');
  name = std::string(TrimOWS(parts[0]));
  std::vector<Param> params;
  for (std::size_t i = 1; i < parts.size(); ++i) {
    std::string_view p = TrimOWS(parts[i]);
    Param param;
    auto eq = p.find('=');
    param.name = std::string(TrimOWS(p.substr(0, eq)));
    if (param.name.empty()) return std::nullopt;
    if (eq != std::string_view::npos) {
      std::string_view v = TrimOWS(p.substr(eq + 1));
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') {
        std::string unq;
        for (std::size_t k = 1; k + 1 < v.size(); ++k) {
          if (v[k] == '\\' && k + 2 < v.size()) ++k;
          unq.push_back(v[k]);
        }
        param.value = std::move(unq);
      } else {
        if (v.find('"') != std::string_view::npos) return std::nullopt;
        param.value = std::string(v);
      }
    }
    params.push_back(std::move(param));
  }
  return params;
}

// 8..15 written as RFC 7692 asks: decimal digits, no leading zero.
std::optional<int> ParseWindowBits(const std::string& v) {
  if (v.empty() || v.size() > 2 || v[0] == '0') return std::nullopt;
  int n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  if (n < 8 || n > 15) return std::nullopt;
  return n;
}

}  // namespace

std::vector<std::string> SplitHeaderList(std::string_view value) {
  std::vector<std::string> out;
  for (std::string_view e : SplitOutsideQuotes(value, ',')) {
    e = TrimOWS(e);
    if (!e.empty()) out.emplace_back(e);
  }
  return out;
}

// ---------------------------------------------------------------------------------------------------------
// TkfxWSDeflater

TkfxWSDeflater::TkfxWSDeflater(int windowBits, bool contextTakeover, int level, int memLevel)
    : strm_(std::make_unique<z_stream_s>()), windowBits_(windowBits), takeover_(contextTakeover) {
  std::memset(strm_.get(), 0, sizeof(z_stream_s));
  const int bits = std::clamp(windowBits, 9, 15);
  if (deflateInit2(strm_.get(), level, Z_DEFLATED, -bits, memLevel, Z_DEFAULT_STRATEGY) != Z_OK) {
    broken_ = true;
    strm_.reset();
  }
}

TkfxWSDeflater::~TkfxWSDeflater() {
  if (strm_) deflateEnd(strm_.get());
}

bool TkfxWSDeflater::Compress(std::string_view piece, bool last, std::string& out) {
  if (broken_) return false;
  z_stream_s& s = *strm_;
  const std::size_t unitStart = out.size();
  auto data = reinterpret_cast<const unsigned char*>(piece.data());
  std::size_t left = piece.size();
  const int flush = last ? Z_SYNC_FLUSH : Z_NO_FLUSH;
  do {
    std::size_t slice = std::min(left, kMaxSlice);
    s.next_in = const_cast<Bytef*>(data);
    s.avail_in = static_cast<uInt>(slice);
    const int f = (slice == left) ? flush : Z_NO_FLUSH;
    do {
      const std::size_t old = out.size();
      out.resize(old + kDeflateChunk);
      s.next_out = reinterpret_cast<Bytef*>(out.data() + old);
      s.avail_out = static_cast<uInt>(kDeflateChunk);
      const int ret = deflate(&s, f);
      out.resize(old + (kDeflateChunk - s.avail_out));
      if (ret != Z_OK && ret != Z_BUF_ERROR) {
        broken_ = true;
        return false;
      }
    } while (s.avail_out == 0 || s.avail_in > 0);
    data += slice;
    left -= slice;
  } while (left > 0);

  unitInput_ += piece.size();
  if (!last) return true;

  if (unitInput_ == 0 && out.size() == unitStart) {
    // zlib will not flush twice with nothing in between; an empty message is an empty stored block's
    // header byte, which is what a flush would have left once its LEN/NLEN tail was stripped.
    out.push_back('\0');
    return true;
  }
  unitInput_ = 0;
  // The sync flush always ends in an empty stored block: its LEN/NLEN bytes are the tail the peer re-adds.
  if (out.size() - unitStart < 4 || std::memcmp(out.data() + out.size() - 4, kTail, 4) != 0) {
    broken_ = true;
    return false;
  }
  out.resize(out.size() - 4);
  if (!takeover_ && deflateReset(&s) != Z_OK) broken_ = true;
  return true;
}

// ---------------------------------------------------------------------------------------------------------
// TkfxWSInflater

TkfxWSInflater::TkfxWSInflater(int windowBits, bool contextTakeover)
    : strm_(std::make_unique<z_stream_s>()), windowBits_(windowBits), takeover_(contextTakeover) {
  std::memset(strm_.get(), 0, sizeof(z_stream_s));
  // Always the full window: a smaller one makes zlib's verdict on a too-distant match depend on how the input
  // was split (it checks against its output buffer too), and a peer's promise of a smaller window is kept anyway.
  if (inflateInit2(strm_.get(), -15) != Z_OK) {
    broken_ = true;
    strm_.reset();
  }
}

TkfxWSInflater::~TkfxWSInflater() {
  if (strm_) inflateEnd(strm_.get());
}

void TkfxWSInflater::Restart() {
  if (takeover_) {
    // A peer that ended its stream still shares its window with us; carry it into the new stream.
    std::vector<Bytef> dict(std::size_t{1} << 15);
    uInt len = 0;
    if (inflateGetDictionary(strm_.get(), dict.data(), &len) != Z_OK || inflateReset(strm_.get()) != Z_OK ||
        (len > 0 && inflateSetDictionary(strm_.get(), dict.data(), len) != Z_OK)) {
      broken_ = true;
    }
  } else if (inflateReset(strm_.get()) != Z_OK) {
    broken_ = true;
  }
  used_ = false;
}

void TkfxWSInflater::Begin(std::uint64_t limit) {
  limit_ = limit;
  produced_ = 0;
  unitFed_ = false;
  if (broken_) return;
  if (ended_) {
    Restart();
    ended_ = false;
  } else if (!takeover_ && used_) {
    Restart();
  }
}

// Feeds one slice after another; output is pulled in chunks of at most the room left under the limit.
TwsInflateResult TkfxWSInflater::Run(const unsigned char* data, std::size_t size, std::string& out) {
  z_stream_s& s = *strm_;
  bool pending = false;  // zlib filled the last chunk and may hold more output
  for (;;) {
    if (s.avail_in == 0 && size > 0) {
      const std::size_t slice = std::min(size, kMaxSlice);
      s.next_in = const_cast<Bytef*>(data);
      s.avail_in = static_cast<uInt>(slice);
      data += slice;
      size -= slice;
    }
    if (ended_) {
      if (s.avail_in == 0) return TwsInflateResult::irOK;
      // Bytes after the peer's final block open a new stream.
      Restart();
      ended_ = false;
      if (broken_) return TwsInflateResult::irError;
    }
    if (s.avail_in == 0 && !pending) return TwsInflateResult::irOK;
    used_ = true;
    const int ret = Step(Z_NO_FLUSH, out);
    if (ret == kTooBig) return TwsInflateResult::irTooBig;
    pending = s.avail_out == 0;
    if (ret == Z_STREAM_END) {
      ended_ = true;
      pending = false;
    } else if (ret == Z_BUF_ERROR) {
      if (s.avail_in > 0) return Fail();  // no progress with input and room: cannot happen unless zlib is stuck
    } else if (ret != Z_OK) {
      return Fail();
    }
  }
}

int TkfxWSInflater::Step(int flush, std::string& out) {
  z_stream_s& s = *strm_;
  const std::uint64_t remaining = limit_ - produced_;
  // One byte past the limit is enough to know the unit is too big.
  const std::size_t room = remaining >= kInflateChunk ? kInflateChunk : static_cast<std::size_t>(remaining) + 1;
  const std::size_t old = out.size();
  out.resize(old + room);
  s.next_out = reinterpret_cast<Bytef*>(out.data() + old);
  s.avail_out = static_cast<uInt>(room);
  const int ret = inflate(&s, flush);
  const std::size_t got = room - s.avail_out;
  out.resize(old + got);
  produced_ += got;
  if (produced_ > limit_) {
    broken_ = true;
    return kTooBig;
  }
  return ret;
}

TwsInflateResult TkfxWSInflater::Fail() {
  broken_ = true;
  return TwsInflateResult::irError;
}

TwsInflateResult TkfxWSInflater::Inflate(std::string_view chunk, std::string& out) {
  if (broken_) return TwsInflateResult::irError;
  if (chunk.empty()) return TwsInflateResult::irOK;
  unitFed_ = true;
  return Run(reinterpret_cast<const unsigned char*>(chunk.data()), chunk.size(), out);
}

TwsInflateResult TkfxWSInflater::End(std::string& out) {
  if (broken_) return TwsInflateResult::irError;
  // Some senders give an empty message no payload at all; there is nothing to close then. A peer that ended
  // its stream with a final block needs no tail either.
  if (!unitFed_ || ended_) return TwsInflateResult::irOK;
  z_stream_s& s = *strm_;
  s.next_in = const_cast<Bytef*>(kTail);
  s.avail_in = sizeof kTail;
  // Z_BLOCK stops right after the tail's empty stored block, where data_type reports a block boundary.
  // A message that was cut short leaves zlib inside a block instead.
  for (;;) {
    const int ret = Step(Z_BLOCK, out);
    if (ret == kTooBig) return TwsInflateResult::irTooBig;
    if (ret == Z_STREAM_END) {
      ended_ = true;
      s.avail_in = 0;
      return TwsInflateResult::irOK;
    }
    if (ret != Z_OK && ret != Z_BUF_ERROR) return Fail();
    if (s.avail_out != 0) break;
  }
  if (s.avail_in != 0 || (s.data_type & 128) == 0) return Fail();
  return TwsInflateResult::irOK;
}

// ---------------------------------------------------------------------------------------------------------
// Extensions

TkfxWSExtension_Base::~TkfxWSExtension_Base() = default;

void TkfxWSExtension_Base::Deactivate() {
  active_ = false;
  messageCompressed_ = false;
  headerExtension_ = GetName();
  deflater_.reset();
  inflater_.reset();
}

void TkfxWSExtension_Base::ReleaseCodecs() {
  deflater_.reset();
  inflater_.reset();
}

void TkfxWSExtension_Base::SetAccepted(std::string answer) {
  headerExtension_ = std::move(answer);
  active_ = true;
  deflater_.reset();
  inflater_.reset();
}

bool TkfxWSExtension_Base::ReadsFrame(bool messageCompressed, bool frameRsv1, bool firstFrame, bool lastFrame) const {
  if (!PerFrame()) return messageCompressed;
  return frameRsv1 || !(firstFrame && lastFrame);
}

TwsInflateResult TkfxWSExtension_Base::ReadFrame(std::string_view payload, bool frameRsv1, bool firstFrame,
                                                 bool lastFrame, std::uint64_t limit, std::string& out) {
  TkfxWSInflater& inf = Inflater();
  if (!PerFrame()) {
    if (firstFrame) inf.Begin(limit);
    TwsInflateResult r = inf.Inflate(payload, out);
    if (r == TwsInflateResult::irOK && lastFrame) r = inf.End(out);
    return r;
  }
  if (firstFrame) messageOut_ = 0;
  const std::uint64_t room = limit - std::min(limit, messageOut_);
  if (!frameRsv1) {
    if (payload.size() > room) return TwsInflateResult::irTooBig;
    out.append(payload);
    messageOut_ += payload.size();
    return TwsInflateResult::irOK;
  }
  inf.Begin(room);
  TwsInflateResult r = inf.Inflate(payload, out);
  if (r == TwsInflateResult::irOK) r = inf.End(out);
  messageOut_ += inf.Produced();
  return r;
}

TkfxWSDeflater& TkfxWSExtension_Base::Deflater() {
  if (!deflater_) {
    CodecParams p = Params();
    deflater_ = std::make_unique<TkfxWSDeflater>(p.deflateBits, p.deflateTakeover, p.level, p.memLevel);
  }
  return *deflater_;
}

TkfxWSInflater& TkfxWSExtension_Base::Inflater() {
  if (!inflater_) {
    CodecParams p = Params();
    inflater_ = std::make_unique<TkfxWSInflater>(p.inflateBits, p.inflateTakeover);
  }
  return *inflater_;
}

// x-webkit-deflate-frame

TkfxWSExtension_DeflateFrame::TkfxWSExtension_DeflateFrame() {
  Deactivate();
}

void TkfxWSExtension_DeflateFrame::Assign(const TkfxWSDeflateFrame_Options& o) {
  CheckWindowBits(o.WindowBits);
  SetEnabled(o.Enabled);
  windowBits_ = o.WindowBits;
}

bool TkfxWSExtension_DeflateFrame::DecodeExtension(std::string_view entry) {
  std::string name;
  auto params = ParseParams(entry, name);
  if (!SameText(name, GetName())) return false;
  int peerBits = 15;
  bool noContext = false;
  // Parameters only ever narrow what we send, so a malformed or unknown one is harmless to ignore.
  if (params) {
    for (const Param& p : *params) {
      if (p.name == "no_context_takeover" && !p.value) noContext = true;
      if (p.name == "max_window_bits" && p.value) {
        if (auto b = ParseWindowBits(*p.value)) peerBits = *b;
      }
    }
  }
  peerWindowBits_ = peerBits;
  peerNoContext_ = noContext;
  SetAccepted(GetName());
  return true;
}

bool TkfxWSExtension_DeflateFrame::DecodeAnswer(std::string_view entry) {
  std::string name;
  auto params = ParseParams(entry, name);
  if (!SameText(name, GetName()) || !params) return false;
  int peerBits = 15;
  bool noContext = false, seenBits = false;
  for (const Param& p : *params) {
    if (p.name == "no_context_takeover" && !p.value && !noContext) {
      noContext = true;
    } else if (p.name == "max_window_bits" && p.value && !seenBits) {
      auto b = ParseWindowBits(*p.value);
      if (!b) return false;
      peerBits = *b;
      seenBits = true;
    } else {
      return false;
    }
  }
  peerWindowBits_ = peerBits;
  peerNoContext_ = noContext;
  SetAccepted(std::string(TrimOWS(entry)));
  return true;
}

void TkfxWSExtension_DeflateFrame::EncodeHeader(std::uint8_t& firstByte, bool) const {
  firstByte |= kWSRsv1;
}

bool TkfxWSExtension_DeflateFrame::DecodeHeader(std::uint8_t firstByte, bool) {
  messageCompressed_ = (firstByte & kWSRsv1) != 0;
  return true;
}

TkfxWSExtension_Base::CodecParams TkfxWSExtension_DeflateFrame::Params() const {
  CodecParams p;
  // The client never learns our WindowBits, so it is only a ceiling for what we send; what we receive may
  // use the full window.
  p.deflateBits = std::max(9, std::min(windowBits_, peerWindowBits_));
  p.deflateTakeover = !peerNoContext_;
  p.level = Z_DEFAULT_COMPRESSION;
  p.memLevel = 1;
  p.inflateBits = 15;
  p.inflateTakeover = true;
  return p;
}

// permessage-deflate

TkfxWSExtension_PerMessage_Deflate::TkfxWSExtension_PerMessage_Deflate() {
  Deactivate();
}

void TkfxWSExtension_PerMessage_Deflate::Assign(const TkfxWSPerMessageDeflate_Options& o) {
  CheckWindowBits(o.ServerMaxWindowBits);
  CheckWindowBits(o.ClientMaxWindowBits);
  settings_ = o;
  SetEnabled(o.Enabled);
}

bool TkfxWSExtension_PerMessage_Deflate::DecodeExtension(std::string_view entry) {
  std::string name;
  auto params = ParseParams(entry, name);
  if (!SameText(name, GetName()) || !params) return false;

  // RFC 7692 7.1: an offer with an unknown, repeated or invalid parameter is declined, not failed.
  TkfxWSPerMessageDeflateParams n;
  bool seenSNC = false, seenCNC = false, seenSMW = false, seenCMW = false;
  std::string answer = GetName();
  for (const Param& p : *params) {
    if (p.name == "server_no_context_takeover" || p.name == "client_no_context_takeover") {
      bool& seen = p.name[0] == 's' ? seenSNC : seenCNC;
      if (seen || p.value) return false;
      seen = true;
      answer += ";" + p.name;
    } else if (p.name == "server_max_window_bits" || p.name == "serv_max_window_bits") {
      if (seenSMW || !p.value) return false;
      auto bits = ParseWindowBits(*p.value);
      if (!bits) return false;
      seenSMW = true;
      n.ServerMaxWindowBits = std::min(*bits, settings_.ServerMaxWindowBits);
      answer += ";server_max_window_bits=" + std::to_string(n.ServerMaxWindowBits);
    } else if (p.name == "client_max_window_bits") {
      if (seenCMW) return false;
      int offered = 15;
      if (p.value) {
        auto bits = ParseWindowBits(*p.value);
        if (!bits) return false;
        offered = *bits;
      }
      seenCMW = true;
      n.ClientMaxWindowBits = std::min(offered, settings_.ClientMaxWindowBits);
      answer += ";client_max_window_bits=" + std::to_string(n.ClientMaxWindowBits);
    } else {
      return false;
    }
  }
  // Our own wish to drop contexts: the server may announce either flag unasked (RFC 7692 7.1.1).
  if (settings_.ServerNoContextTakeOver && !seenSNC) answer += ";server_no_context_takeover";
  if (settings_.ClientNoContextTakeOver && !seenCNC) answer += ";client_no_context_takeover";
  n.ServerNoContextTakeOver = seenSNC || settings_.ServerNoContextTakeOver;
  n.ClientNoContextTakeOver = seenCNC || settings_.ClientNoContextTakeOver;
  // Without server_max_window_bits in the offer the client accepts any window, so ours is only a ceiling
  // (and never below what zlib can run). Without client_max_window_bits we cannot limit the client.
  if (!seenSMW) n.ServerMaxWindowBits = std::max(9, settings_.ServerMaxWindowBits);
  if (!seenCMW) n.ClientMaxWindowBits = 15;
  negotiated_ = n;
  SetAccepted(std::move(answer));
  return true;
}

std::string TkfxWSExtension_PerMessage_Deflate::Offer() const {
  // A valued client_max_window_bits stands alone: our own server declines a repeated parameter.
  std::string offer = GetName() + "; client_max_window_bits";
  if (settings_.ClientMaxWindowBits != 15) offer += "=" + std::to_string(settings_.ClientMaxWindowBits);
  if (settings_.ClientNoContextTakeOver) offer += ";client_no_context_takeover";
  if (settings_.ServerMaxWindowBits != 15)
    offer += ";server_max_window_bits=" + std::to_string(settings_.ServerMaxWindowBits);
  if (settings_.ServerNoContextTakeOver) offer += ";server_no_context_takeover";
  return offer;
}

bool TkfxWSExtension_PerMessage_Deflate::DecodeAnswer(std::string_view entry) {
  std::string name;
  auto params = ParseParams(entry, name);
  if (!SameText(name, GetName()) || !params) return false;
  TkfxWSPerMessageDeflateParams n;
  bool seenSNC = false, seenCNC = false, seenSMW = false, seenCMW = false;
  for (const Param& p : *params) {
    if (p.name == "server_no_context_takeover" || p.name == "client_no_context_takeover") {
      bool& seen = p.name[0] == 's' ? seenSNC : seenCNC;
      if (seen || p.value) return false;
      seen = true;
    } else if (p.name == "server_max_window_bits") {
      // Only as an answer to our own limit, and never wider than it.
      if (seenSMW || !p.value || settings_.ServerMaxWindowBits == 15) return false;
      auto bits = ParseWindowBits(*p.value);
      if (!bits || *bits > settings_.ServerMaxWindowBits) return false;
      seenSMW = true;
      n.ServerMaxWindowBits = *bits;
    } else if (p.name == "client_max_window_bits") {
      if (seenCMW || !p.value) return false;
      auto bits = ParseWindowBits(*p.value);
      if (!bits) return false;
      seenCMW = true;
      n.ClientMaxWindowBits = *bits;
    } else {
      return false;
    }
  }
  // We keep to what we offered even where the server did not take it up.
  n.ClientMaxWindowBits = std::min(n.ClientMaxWindowBits, settings_.ClientMaxWindowBits);
  n.ClientNoContextTakeOver = seenCNC || settings_.ClientNoContextTakeOver;
  n.ServerNoContextTakeOver = seenSNC;
  negotiated_ = n;
  SetAccepted(std::string(TrimOWS(entry)));
  return true;
}

void TkfxWSExtension_PerMessage_Deflate::EncodeHeader(std::uint8_t& firstByte, bool firstFrameOfMessage) const {
  if (firstFrameOfMessage) firstByte |= kWSRsv1;
}

bool TkfxWSExtension_PerMessage_Deflate::DecodeHeader(std::uint8_t firstByte, bool firstFrameOfMessage) {
  const bool rsv1 = (firstByte & kWSRsv1) != 0;
  if (!firstFrameOfMessage) return !rsv1;  // RFC 7692 6.1: continuation frames never carry it
  messageCompressed_ = rsv1;
  return true;
}

TkfxWSExtension_Base::CodecParams TkfxWSExtension_PerMessage_Deflate::Params() const {
  const TkfxWSPerMessageDeflateParams& n = negotiated_;
  // Each end compresses with its own side's window and reads the other's.
  const bool client = Mode() == TwsApplicationMode::appClient;
  CodecParams p;
  p.deflateBits = client ? n.ClientMaxWindowBits : n.ServerMaxWindowBits;
  p.deflateTakeover = !(client ? n.ClientNoContextTakeOver : n.ServerNoContextTakeOver);
  p.level = 1;
  p.memLevel = std::clamp(settings_.MemLevel, 1, 9);
  // A zlib-based peer that promised 8 bits really deflates with 9; a wider inflate window is always safe.
  p.inflateBits = std::max(9, client ? n.ServerMaxWindowBits : n.ClientMaxWindowBits);
  p.inflateTakeover = !(client ? n.ServerNoContextTakeOver : n.ClientNoContextTakeOver);
  return p;
}

// The connection's extension set

TkfxWSExtensions::TkfxWSExtensions() = default;

TkfxWSExtensions::TkfxWSExtensions(const TkfxWSExtensions_Options& o) : TkfxWSExtensions() {
  Assign(o);
}

TkfxWSExtensions::TkfxWSExtensions(TkfxWSExtensions&&) noexcept = default;
TkfxWSExtensions& TkfxWSExtensions::operator=(TkfxWSExtensions&&) noexcept = default;
TkfxWSExtensions::~TkfxWSExtensions() = default;

void TkfxWSExtensions::Assign(const TkfxWSExtensions_Options& o) {
  // Validate both before touching either, so a bad value leaves the object as it was.
  CheckWindowBits(o.DeflateFrame.WindowBits);
  CheckWindowBits(o.PerMessage_Deflate.ServerMaxWindowBits);
  CheckWindowBits(o.PerMessage_Deflate.ClientMaxWindowBits);
  options_ = o;
  assigned_ = true;
  if (o.ServerMode) mode_ = TwsApplicationMode::appServer;
  if (deflateFrame_ || o.DeflateFrame.Enabled) DeflateFrame().Assign(o.DeflateFrame);
  if (perMessage_ || o.PerMessage_Deflate.Enabled) PerMessage_Deflate().Assign(o.PerMessage_Deflate);
  SetMode(mode_);
}

TkfxWSExtension_PerMessage_Deflate& TkfxWSExtensions::PerMessage_Deflate() const {
  if (!perMessage_) {
    perMessage_ = std::make_unique<TkfxWSExtension_PerMessage_Deflate>();
    if (assigned_) perMessage_->Assign(options_.PerMessage_Deflate);
    perMessage_->SetMode(mode_);
  }
  return *perMessage_;
}

TkfxWSExtension_DeflateFrame& TkfxWSExtensions::DeflateFrame() const {
  if (!deflateFrame_) {
    deflateFrame_ = std::make_unique<TkfxWSExtension_DeflateFrame>();
    if (assigned_) deflateFrame_->Assign(options_.DeflateFrame);
    deflateFrame_->SetMode(mode_);
  }
  return *deflateFrame_;
}

TkfxWSExtension_PerMessage_Deflate* TkfxWSExtensions::PerMessageIfOn() const {
  if (!perMessage_ && !(assigned_ && options_.PerMessage_Deflate.Enabled)) return nullptr;
  return &PerMessage_Deflate();
}

TkfxWSExtension_DeflateFrame* TkfxWSExtensions::DeflateFrameIfOn() const {
  if (!deflateFrame_ && !(assigned_ && options_.DeflateFrame.Enabled)) return nullptr;
  return &DeflateFrame();
}

void TkfxWSExtensions::SetMode(TwsApplicationMode m) {
  mode_ = m;
  if (perMessage_) perMessage_->SetMode(m);
  if (deflateFrame_) deflateFrame_->SetMode(m);
}

void TkfxWSExtensions::DecodeExtensions(std::string_view offer) {
  auto* pm = PerMessageIfOn();
  auto* df = DeflateFrameIfOn();
  if (pm) pm->Deactivate();
  if (df) df->Deactivate();
  negotiated_ = false;
  if (!pm && !df) return;  // (an absent extension is off: nothing to accept)
  const std::vector<std::string> entries = SplitHeaderList(offer);
  if (pm && pm->Enabled()) {
    for (const std::string& e : entries)
      if (pm->DecodeExtension(e)) break;
  }
  if (df && df->Enabled() && !(pm && pm->Active())) {
    for (const std::string& e : entries)
      if (df->DecodeExtension(e)) break;
  }
  negotiated_ = Compression();
}

void TkfxWSExtensions::WriteHeader(TkfxHeaderList& headers) const {
  if (Mode() == TwsApplicationMode::appClient) {
    for (const TkfxWSExtension_Base* e : {static_cast<const TkfxWSExtension_Base*>(PerMessageIfOn()),
                                          static_cast<const TkfxWSExtension_Base*>(DeflateFrameIfOn())})
      if (e && e->Enabled()) headers.AddLine("Sec-WebSocket-Extensions: " + e->Offer());
    return;
  }
  if (const TkfxWSExtension_Base* e = Active()) headers.AddLine(e->GetHeaderExtension());
}

bool TkfxWSExtensions::DecodeAnswer(std::string_view answer) {
  auto* pm = PerMessageIfOn();
  auto* df = DeflateFrameIfOn();
  const auto deactivate = [&] {
    if (pm) pm->Deactivate();
    if (df) df->Deactivate();
  };
  deactivate();
  negotiated_ = false;
  if (Mode() != TwsApplicationMode::appClient) return false;
  for (const std::string& entry : SplitHeaderList(answer)) {
    const std::string_view name = TrimOWS(SplitOutsideQuotes(entry, ';')[0]);
    TkfxWSExtension_Base* e = nullptr;
    if (SameText(name, "permessage-deflate")) e = pm;
    if (SameText(name, "x-webkit-deflate-frame")) e = df;
    if (!e || !e->Enabled() || Compression() || !e->DecodeAnswer(entry)) {
      deactivate();
      return false;
    }
  }
  negotiated_ = Compression();
  return true;
}

std::vector<std::string> TkfxWSExtensions::List() const {
  std::vector<std::string> out;
  if (perMessage_ && perMessage_->Active()) out.push_back(perMessage_->GetName());
  if (deflateFrame_ && deflateFrame_->Active()) out.push_back(deflateFrame_->GetName());
  return out;
}

TkfxWSExtension_Base* TkfxWSExtensions::Active() {
  if (perMessage_ && perMessage_->Active()) return perMessage_.get();
  if (deflateFrame_ && deflateFrame_->Active()) return deflateFrame_.get();
  return nullptr;
}

const TkfxWSExtension_Base* TkfxWSExtensions::Active() const {
  return const_cast<TkfxWSExtensions*>(this)->Active();
}

void TkfxWSExtensions::ReleaseCodecs() {
  if (perMessage_) perMessage_->ReleaseCodecs();
  if (deflateFrame_) deflateFrame_->ReleaseCodecs();
}

bool TkfxWSExtensions::HasCodecs() const {
  return (perMessage_ && perMessage_->HasCodecs()) || (deflateFrame_ && deflateFrame_->HasCodecs());
}

TwsCompressionBit TkfxWSExtensions::CompressionBit() const {
  const TkfxWSExtension_Base* e = Active();
  if (!e) return TwsCompressionBit::cbNone;
  return e->PerFrame() ? TwsCompressionBit::cbPerFrame : TwsCompressionBit::cbPerMessage;
}

void TkfxWSExtensions::EncodeHeader(std::uint8_t& firstByte, bool firstFrameOfMessage) const {
  if (const TkfxWSExtension_Base* e = Active()) e->EncodeHeader(firstByte, firstFrameOfMessage);
}

bool TkfxWSExtensions::DecodeHeader(std::uint8_t firstByte, bool firstFrameOfMessage) {
  if (TkfxWSExtension_Base* e = Active()) return e->DecodeHeader(firstByte, firstFrameOfMessage);
  return (firstByte & kWSRsv1) == 0;
}

bool TkfxWSExtensions::MessageCompressed() const {
  const TkfxWSExtension_Base* e = Active();
  return e != nullptr && e->MessageCompressed();
}

}  // namespace corvane
