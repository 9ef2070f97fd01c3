#include "websocket/frame_writer.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cstring>

#include "support/exceptions.h"
#include "websocket/utf8.h"

namespace corvane {

namespace {

constexpr char kMsgRandomFailed[] = "Error generating masking key";

std::size_t HeaderSize(std::uint64_t length, bool masked) {
  // Has to agree with the length forms in EncodeFrameHeader: 125 gives 2 bytes, 126 gives 4, 65536
  // gives 10, and a key adds 4.
  const std::size_t base = length < 126 ? 2 : (length <= 0xFFFF ? 4 : 10);
  return base + (masked ? 4 : 0);
}

}  // namespace

TwsMaskKey NewMaskKey() {
  TwsMaskKey key;
  if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) throw EkfxException(kMsgRandomFailed);
  return key;
}

// The caller provides room for kWSMaxFrameHeader bytes; the return value says how many were used.
// A final, unmasked text frame of 300 bytes becomes 81 7E 01 2C, since 300 is 0x012C in network
// byte order.
std::size_t EncodeFrameHeader(std::uint8_t* out, TOpcode op, bool fin, bool rsv1, std::uint64_t length,
                              const TwsMaskKey* key) {
  out[0] = static_cast<std::uint8_t>(OpcodeWireValue(op) | (fin ? kWSFin : 0) | (rsv1 ? kWSRsv1 : 0));
  const std::uint8_t maskBit = key ? kWSMaskBit : 0;
  std::size_t n;
  if (length < 126) {
    out[1] = static_cast<std::uint8_t>(maskBit | length);
    n = 2;
  } else if (length <= 0xFFFF) {
    out[1] = maskBit | 126;
    out[2] = static_cast<std::uint8_t>(length >> 8);
    out[3] = static_cast<std::uint8_t>(length);
    n = 4;
  } else {
    out[1] = maskBit | 127;
    for (int i = 0; i < 8; ++i) out[2 + i] = static_cast<std::uint8_t>(length >> (56 - 8 * i));
    n = 10;
  }
  if (key) {
    std::memcpy(out + n, key->data(), 4);
    n += 4;
  }
  return n;
}

void AppendFrame(std::string& out, TOpcode op, bool fin, bool rsv1, std::string_view payload, const TwsMaskKey* key) {
  std::uint8_t header[kWSMaxFrameHeader];
  const std::size_t h = EncodeFrameHeader(header, op, fin, rsv1, payload.size(), key);
  // Taken before the resize, which may move the storage; for the same reason payload must not view
  // into out.
  const std::size_t at = out.size();
  out.resize(at + h + payload.size());
  auto* dst = reinterpret_cast<std::uint8_t*>(out.data()) + at;
  std::memcpy(dst, header, h);
  // An empty view may hold a null pointer, which memcpy must not receive; the header is already in
  // place.
  if (payload.empty()) return;
  if (key) {
    CopyWSMasked(dst + h, reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size(), *key);
  } else {
    std::memcpy(dst + h, payload.data(), payload.size());
  }
}

TwsMaskKey TkfxWSFrameWriter::NextKey() {
  if (keySource_) return (*keySource_)();
  // One generator call per 64 frames instead of one per frame.
  if (keyPoolPos_ + 4 > kKeyPoolSize) {
    if (!keyPool_) keyPool_ = std::make_unique<std::array<std::uint8_t, kKeyPoolSize>>();
    if (RAND_bytes(keyPool_->data(), static_cast<int>(kKeyPoolSize)) != 1) throw EkfxException(kMsgRandomFailed);
    keyPoolPos_ = 0;
  }
  TwsMaskKey key;
  std::memcpy(key.data(), keyPool_->data() + keyPoolPos_, 4);
  // A key is used once; wipe it from the pool.
  std::memset(keyPool_->data() + keyPoolPos_, 0, 4);
  keyPoolPos_ += 4;
  return key;
}

void TkfxWSFrameWriter::WriteFrame(std::string& out, TOpcode op, std::string_view payload, bool fin, bool rsv1) {
  if (masked_) {
    // Drawn before out is touched, so a failing generator leaves no partial frame behind.
    const TwsMaskKey key = NextKey();
    AppendFrame(out, op, fin, rsv1, payload, &key);
  } else {
    AppendFrame(out, op, fin, rsv1, payload, nullptr);
  }
}

void TkfxWSFrameWriter::WriteChunked(std::string& out, TOpcode op, std::string_view payload, bool aContinue,
                                     std::size_t aSize, bool compressed) {
  const std::size_t size = payload.size();
  const std::size_t chunk = aSize == 0 || aSize > size ? std::max<std::size_t>(size, 1) : aSize;
  // Rounds up: 10 bytes with aSize 4 give (10 + 3) / 4 = 3 frames of 4, 4 and 2 bytes.
  const std::size_t frames = size == 0 ? 1 : (size + chunk - 1) / chunk;
  // Room for every frame at once: the message leaves in one write.
  out.reserve(out.size() + size + frames * HeaderSize(chunk, masked_));
  std::size_t at = 0;
  bool first = true;
  // The body runs at least once, so an empty payload still yields one final frame.
  do {
    const std::size_t len = std::min(chunk, size - at);
    const bool opening = first && !aContinue;
    const bool last = at + len == size;
    // Only the frame that opens the message carries the real opcode and RSV1; later ones are
    // continuations without the bit.
    WriteFrame(out, opening ? op : TOpcode::opContinuation, payload.substr(at, len), last, opening && compressed);
    at += len;
    first = false;
  } while (at < size);
}

void TkfxWSFrameWriter::WriteData(std::string& out, TOpcode op, std::string_view payload, std::size_t aSize,
                                  TwsStreaming streaming, bool compressed) {
  // Consulted only by stmNone and stmContinueAndLast; the other modes write exactly one frame
  // whatever aSize says.
  const bool fits = aSize == 0 || payload.size() <= aSize;
  switch (streaming) {
    case TwsStreaming::stmNone:
      if (fits) {
        WriteFrame(out, op, payload, true, compressed);
      } else {
        WriteChunked(out, op, payload, false, aSize, compressed);
      }
      break;
    case TwsStreaming::stmFirst:
      WriteFrame(out, op, payload, false, compressed);
      break;
    case TwsStreaming::stmContinue:
      WriteFrame(out, TOpcode::opContinuation, payload, false);
      break;
    case TwsStreaming::stmLast:
      WriteFrame(out, TOpcode::opContinuation, payload, true);
      break;
    case TwsStreaming::stmContinueAndLast:
      if (fits) {
        WriteFrame(out, TOpcode::opContinuation, payload, true);
      } else {
        // With aContinue true no frame counts as opening, so op is not used and RSV1 stays clear.
        WriteChunked(out, op, payload, true, aSize);
      }
      break;
  }
}

// Each piece is packed separately and each frame has RSV1 set, continuations included, as
// per-frame compression needs. aSize limits the bytes before packing, not the resulting frame
// payload.
void TkfxWSFrameWriter::WriteDataPacked(std::string& out, TOpcode op, std::string_view payload, std::size_t aSize,
                                        TwsStreaming streaming, const FramePacker& pack) {
  const bool opening = streaming == TwsStreaming::stmNone || streaming == TwsStreaming::stmFirst;
  const bool ending = streaming == TwsStreaming::stmNone || streaming == TwsStreaming::stmLast ||
                      streaming == TwsStreaming::stmContinueAndLast;
  const bool mayCut = streaming == TwsStreaming::stmNone || streaming == TwsStreaming::stmContinueAndLast;
  const std::size_t size = payload.size();
  const std::size_t chunk = !mayCut || aSize == 0 || aSize >= size ? std::max<std::size_t>(size, 1) : aSize;
  std::string packed;
  std::size_t at = 0;
  bool first = true;
  do {
    const std::size_t len = std::min(chunk, size - at);
    packed.clear();
    pack(payload.substr(at, len), packed);
    at += len;
    // at has already moved past this piece, so equality with size marks the last one; FIN also
    // needs a mode that ends the message.
    WriteFrame(out, first && opening ? op : TOpcode::opContinuation, packed, at == size && ending, true);
    first = false;
  } while (at < size);
}

void TkfxWSFrameWriter::Control(std::string& out, TOpcode op, std::string_view payload) {
  // Checked before writing, so an oversized payload throws with out unchanged.
  if (payload.size() > kWSMaxControlPayload) throw EkfxException(kMsgControlTooLong);
  WriteFrame(out, op, payload, true, false);
}

void TkfxWSFrameWriter::WritePing(std::string& out, std::string_view payload) {
  Control(out, TOpcode::opPing, payload);
}

void TkfxWSFrameWriter::WritePong(std::string& out, std::string_view payload) {
  Control(out, TOpcode::opPong, payload);
}

void TkfxWSFrameWriter::WriteClose(std::string& out, int code, std::string_view reason) {
  // A code that may not travel, such as 1005, yields a close frame with no body, and the reason is
  // dropped.
  if (!IsValidCloseCode(code)) {
    WriteFrame(out, TOpcode::opClose, {}, true, false);
    return;
  }
  char body[kWSMaxControlPayload];
  // High byte first: 1000 is sent as 03 E8. The code takes 2 of the 125 bytes, leaving 123 for the
  // reason.
  body[0] = static_cast<char>(code >> 8);
  body[1] = static_cast<char>(code & 0xFF);
  const std::string_view cut = TruncateUTF8(reason, kWSMaxControlPayload - 2);
  if (!cut.empty()) std::memcpy(body + 2, cut.data(), cut.size());
  WriteFrame(out, TOpcode::opClose, std::string_view(body, 2 + cut.size()), true, false);
}

// The text is not checked here; it must be UTF-8, where byte 0xFF cannot occur, or the end marker
// would be ambiguous.
void AppendHixie76Text(std::string& out, std::string_view text) {
  out.reserve(out.size() + text.size() + 2);
  out.push_back('\x00');
  out.append(text);
  out.push_back('\xFF');
}

void AppendHixie76Close(std::string& out) {
  // The explicit length keeps the zero byte, at which a plain C string would end.
  out.append("\xFF\x00", 2);
}

}  // namespace corvane
