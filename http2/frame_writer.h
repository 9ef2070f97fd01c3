#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "http2/frame_types.h"

namespace corvane {

// Appends one 9-octet frame header; the reserved bit of the stream identifier is written as 0.
void AppendH2FrameHeader(std::string& out, std::uint32_t length, Th2FrameType type, std::uint8_t flags,
                         std::uint32_t streamIdentifier);

// Builds RFC 9113 frames from records into a byte string the caller writes. No I/O and no lock: one writer per
// connection, under the connection's write lock.
//
// Frames never exceed the peer's SETTINGS_MAX_FRAME_SIZE: a header block that does not fit goes on in
// CONTINUATION frames (nothing is dropped), and DATA is cut into frames of that size. Flow control is the
// caller's: it hands WriteData no more than the windows allow.
class TkfxHTTP2_FrameWriter {
 public:
  explicit TkfxHTTP2_FrameWriter(std::uint32_t maxFrameSize = kH2MinMaxFrameSize) { SetMaxFrameSize(maxFrameSize); }

  std::uint32_t MaxFrameSize() const { return maxFrameSize_; }
  // The peer's SETTINGS_MAX_FRAME_SIZE, kept within 16384 to 16777215.
  void SetMaxFrameSize(std::uint32_t size);
  // Applies at once what of the peer's SETTINGS concerns framing (MAX_FRAME_SIZE); an ACK changes nothing.
  void ApplyPeerSettings(const TkfxHTTP2_Frame_Settings& frame);

  void Write(std::string& out, const TkfxHTTP2FrameRecord& frame);

  // Cut into frames of at most MaxFrameSize octets; END_STREAM and the padding go on the last one. Empty data
  // gives one empty frame.
  void WriteData(std::string& out, const TkfxHTTP2_Frame_Data& f);
  // HEADERS (with its padding and priority fields) and as much of the block as fits, then CONTINUATION frames;
  // END_HEADERS on the last frame, END_STREAM on the HEADERS frame.
  void WriteHeaders(std::string& out, const TkfxHTTP2_Frame_Headers& f);
  void WritePushPromise(std::string& out, const TkfxHTTP2_Frame_PushPromise& f);
  void WritePriority(std::string& out, const TkfxHTTP2_Frame_Priority& f);
  void WriteRSTStream(std::string& out, const TkfxHTTP2_Frame_RSTStream& f);
  // SETTINGS, PING and GOAWAY always go on stream 0.
  void WriteSettings(std::string& out, const TkfxHTTP2_Frame_Settings& f);
  void WritePing(std::string& out, const TkfxHTTP2_Frame_Ping& f);
  void WriteGoAway(std::string& out, const TkfxHTTP2_Frame_GoAway& f);
  void WriteWindowUpdate(std::string& out, const TkfxHTTP2_Frame_WindowUpdate& f);
  // A plain HEADERS frame (no padding, no priority) from an encoded block, split over CONTINUATION as needed.
  void WriteHeaderBlock(std::string& out, std::uint32_t streamIdentifier, bool endStream, std::string_view block);

 private:
  // The first frame of a header block carries `prefix` (pad length, priority or promised stream) and the
  // padding; the rest of the block follows in CONTINUATION frames.
  void WriteBlock(std::string& out, Th2FrameType type, std::uint8_t flags, std::uint32_t streamIdentifier,
                  std::string_view prefix, std::uint8_t padLength, std::string_view block);

  std::uint32_t maxFrameSize_ = kH2MinMaxFrameSize;
};

}  // namespace corvane
