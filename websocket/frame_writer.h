#pragma once
#include <array>
#include <memory>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "websocket/frame_types.h"

namespace corvane {

// A fresh masking key from the OS CSPRNG (OpenSSL RAND_bytes), as RFC 6455 10.3 asks; EkfxException when the
// generator fails.
TwsMaskKey NewMaskKey();

// Writes one frame header (at most kWSMaxFrameHeader bytes) to out and returns its size. With a key the mask
// bit is set and the key follows the length. Lets an unmasked sender put header and payload on the wire in two
// pieces (writev) without copying the payload.
std::size_t EncodeFrameHeader(std::uint8_t* out, TOpcode op, bool fin, bool rsv1, std::uint64_t length,
                              const TwsMaskKey* key);

// Appends one whole frame: header, then the payload (masked with the key when given).
void AppendFrame(std::string& out, TOpcode op, bool fin, bool rsv1, std::string_view payload,
                 const TwsMaskKey* key = nullptr);

// Builds RFC 6455 frames into a byte string the caller writes with one call. No I/O; one writer per
// connection (it is not locked: the connection's write lock covers it).
//
// Compression is the caller's: it deflates the message and passes `compressed`, which marks RSV1 on the
// message's first frame only (RFC 7692). A per-frame extension goes through WriteDataPacked instead.
class TkfxWSFrameWriter {
 public:
  explicit TkfxWSFrameWriter(bool masked = false) : masked_(masked) {}

  // Client frames are masked; server frames are not.
  bool Masked() const { return masked_; }
  void SetMasked(bool masked) { masked_ = masked; }
  // Where masking keys come from; unset means the OS CSPRNG, fetched in batches.
  void SetKeySource(std::function<TwsMaskKey()> source) {
    keySource_ = source ? std::make_unique<std::function<TwsMaskKey()>>(std::move(source)) : nullptr;
  }

  // One frame as given.
  void WriteFrame(std::string& out, TOpcode op, std::string_view payload, bool fin = true, bool rsv1 = false);

  // Cuts payload from its start into frames of aSize bytes (the last may be shorter; aSize 0 means one frame).
  // The first frame carries op with FIN clear, unless aContinue (the message began earlier): then every frame
  // is a continuation. The frame that ends the payload has FIN set. An empty payload gives one empty frame.
  void WriteChunked(std::string& out, TOpcode op, std::string_view payload, bool aContinue, std::size_t aSize,
                    bool compressed = false);

  // A data message (op is opText or opBinary) in one of the streaming modes:
  //   stmNone             one final frame when aSize is 0 or the payload fits in aSize, else chunked
  //   stmFirst            one op frame with FIN clear (a message begins)
  //   stmContinue         one continuation frame with FIN clear
  //   stmLast             one final continuation frame
  //   stmContinueAndLast  a final continuation frame when aSize is 0 or the payload fits, else chunked
  //                       continuation frames ending the message
  // Sizes are in bytes (text as UTF-8): frames may split a character, as RFC 6455 allows for fragments.
  void WriteData(std::string& out, TOpcode op, std::string_view payload, std::size_t aSize, TwsStreaming streaming,
                 bool compressed = false);

  // Turns one frame's share of a message into the payload that goes on the wire.
  using FramePacker = std::function<void(std::string_view plain, std::string& packed)>;
  // WriteData for an extension that compresses every frame on its own (x-webkit-deflate-frame): the frames are cut
  // from the plain payload by the same rules, each piece goes through pack, and every frame carries RSV1. pack may
  // throw; out then holds the frames written before.
  void WriteDataPacked(std::string& out, TOpcode op, std::string_view payload, std::size_t aSize,
                       TwsStreaming streaming, const FramePacker& pack);

  // Control frames. A ping or pong payload over 125 bytes raises EkfxException (the frame would be invalid).
  void WritePing(std::string& out, std::string_view payload);
  void WritePong(std::string& out, std::string_view payload);
  // Close with a code and reason; the reason is cut on a character boundary to fit 125 bytes. A code that may
  // not travel on the wire (0, 1005, 1006, 1015, ...) gives a close frame without a body.
  void WriteClose(std::string& out, int code, std::string_view reason = {});

 private:
  TwsMaskKey NextKey();
  void Control(std::string& out, TOpcode op, std::string_view payload);

  bool masked_;
  std::unique_ptr<std::function<TwsMaskKey()>> keySource_;  // (tests set one; every server connection has a writer)
  // Made on the first masked frame: server frames are never masked, and every connection has a writer.
  static constexpr std::size_t kKeyPoolSize = 256;
  std::unique_ptr<std::array<std::uint8_t, kKeyPoolSize>> keyPool_;
  std::size_t keyPoolPos_ = kKeyPoolSize;  // pool empty
};

// Hixie-76 frames: text as 0x00 <UTF-8> 0xFF, and the closing handshake 0xFF 0x00.
void AppendHixie76Text(std::string& out, std::string_view text);
void AppendHixie76Close(std::string& out);

}  // namespace corvane
