#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "http2/errors.h"
#include "http2/frame_types.h"

namespace corvane {

struct TkfxHTTP2FrameReaderOptions {
  // h2frServerRead refuses PUSH_PROMISE and h2frClientRead refuses SETTINGS_ENABLE_PUSH = 1: only a server
  // pushes.
  Th2FrameRole Role = Th2FrameRole::h2frServerRead;
  // Our own SETTINGS_MAX_FRAME_SIZE: the largest payload the peer may send. Raise it only once the peer has
  // acknowledged the SETTINGS that announced it.
  std::uint32_t MaxFrameSize = kH2MinMaxFrameSize;
  // Largest header block (HEADERS or PUSH_PROMISE fragment plus its CONTINUATION fragments), still compressed.
  // Beyond it the reader fails with ENHANCE_YOUR_CALM: the block cannot be skipped without losing the HPACK
  // decoder's state, so this ends the connection.
  std::size_t MaxHeaderBlockSize = 64 * 1024;
};

// Where the reader's verdict goes: a connection error (h2errGO_AWAY, stream 0) or a stream error
// (h2errRST_STREAM on StreamIdentifier).
struct TkfxHTTP2FrameError {
  Th2ErrorCodes ErrorCode = Th2ErrorCodes::h2erNO_ERROR;
  Th2ErrorResponse ErrorResponse = Th2ErrorResponse::h2errGO_AWAY;
  std::uint32_t StreamIdentifier = 0;
  std::string Message;
};

// RFC 9113 frame reader: a byte-driven machine with no I/O of its own. Any split of the input gives the same
// frames and errors.
//
// Usage: call Feed with the unread bytes, drop `consumed` of them, act on the event, repeat until NeedMore (or a
// connection error). Frame() stays valid until the next Feed.
//
// The reader checks what framing alone decides (RFC 9113 sections 4 and 6): lengths against the frame size
// limit and each type's layout, stream identifier 0 or not, padding, SETTINGS values, WINDOW_UPDATE increment,
// self-dependency, and that CONTINUATION frames follow their HEADERS or PUSH_PROMISE on the same stream with no
// other frame between. Stream states, identifier order and parity, concurrency and flow control are the stream
// layer's. Header blocks are delivered whole and still encoded; the layer above runs the HPACK decoder on every
// block it gets, in order, even for a stream it then resets, so that the decoder's table stays in step.
//
// Frames of unknown types are read and dropped. After a stream error the frame has been consumed whole and
// reading goes on. After a connection error every call returns the same error with nothing consumed.
class TkfxHTTP2_FrameReader {
 public:
  enum class Event {
    NeedMore,  // all input consumed; nothing to report
    Frame,     // a complete frame: Frame() (HEADERS and PUSH_PROMISE once their block is complete)
    Error      // Error(): a stream error (reading may go on) or a connection error (reading is over)
  };
  struct Result {
    Event event = Event::NeedMore;
    std::size_t consumed = 0;  // bytes of this call's input used; the caller drops them
  };

  explicit TkfxHTTP2_FrameReader(TkfxHTTP2FrameReaderOptions options = {});

  Result Feed(const std::uint8_t* input, std::size_t size);
  Result Feed(std::string_view input) {
    return Feed(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
  }

  const TkfxHTTP2FrameRecord& Frame() const { return frame_; }
  // The same, for a reader of the frame that takes what it holds (a DATA frame's octets) rather than copy it.
  TkfxHTTP2FrameRecord& Frame() { return frame_; }
  Th2FrameType FrameType() const { return RecordType(frame_); }
  // The header of the frame being read, or of the last one read (for a header block: its last frame). For
  // flow control: a DATA frame's Length counts its padding too.
  const TkfxHTTP2_FrameHeader& Header() const { return header_; }
  const TkfxHTTP2_Frame_Record& LastFrame() const { return lastFrame_; }
  TkfxHTTP2ReadState ReadState() const;
  // True while a header block waits for CONTINUATION frames.
  bool InHeaderBlock() const { return !lastFrame_.EndHeaders; }

  const TkfxHTTP2FrameError& Error() const { return error_; }
  bool Failed() const { return failed_; }
  // The error as the exception the connection turns into GOAWAY or RST_STREAM.
  [[noreturn]] void RaiseError() const;
  // Bytes consumed since construction.
  std::uint64_t Position() const { return pos_; }

  const TkfxHTTP2FrameReaderOptions& Options() const { return options_; }
  // Takes effect with the next frame header.
  void SetMaxFrameSize(std::uint32_t size) { options_.MaxFrameSize = size; }
  void SetMaxHeaderBlockSize(std::size_t size) { options_.MaxHeaderBlockSize = size; }

 private:
  enum class State { Header, Payload, Failed };
  enum class Outcome { Nothing, Frame, StreamError, ConnectionError };

  Outcome CheckHeader();
  Outcome FinishFrame();
  Outcome ParseSettings(std::string_view p);
  Outcome AddFragment(std::string_view fragment, bool endHeaders);
  Outcome ConnectionError(Th2ErrorCodes code, std::string message);
  Outcome StreamError(Th2ErrorCodes code, std::string message);

  TkfxHTTP2FrameReaderOptions options_;
  State state_ = State::Header;
  std::uint8_t hdr_[kH2FrameHeaderSize] = {};
  std::size_t hdrLen_ = 0;
  TkfxHTTP2_FrameHeader header_;
  TkfxHTTP2_Frame_Record lastFrame_;
  // Payload of the current frame, bounded by MaxFrameSize. Unknown frames and frames already judged are skipped
  // instead of buffered.
  std::string payload_;
  std::uint32_t got_ = 0;
  bool skip_ = false;
  bool pendingStreamError_ = false;
  // The open header block, bounded by MaxHeaderBlockSize; its HEADERS or PUSH_PROMISE record waits in frame_.
  std::string block_;
  TkfxHTTP2FrameRecord frame_;
  TkfxHTTP2FrameError error_;
  bool failed_ = false;
  std::uint64_t pos_ = 0;
};

}  // namespace corvane
