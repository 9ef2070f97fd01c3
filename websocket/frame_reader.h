#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "websocket/frame_types.h"
#include "websocket/utf8.h"

namespace corvane {

struct TkfxWSFrameReaderOptions {
  TwsMasking Masking = TwsMasking::mskRequired;               // a server requires masked client frames
  TwsCompressionBit Compression = TwsCompressionBit::cbNone;  // what a negotiated extension allows RSV1 for
  bool ValidateUTF8 = false;  // check text messages (those not compressed) and fail with 1007
  // Largest data message, counted over the payload lengths of all its frames as they are on the wire (so
  // compressed messages are counted compressed; the inflater bounds its own output). Beyond it: 1009.
  std::int64_t MaxMessageSize = 16 * 1024 * 1024;
  // What is delivered for data frames (control frames always arrive whole):
  bool GatherMessages = true;    // Message: the whole message, once its final frame has arrived
  bool GatherFragments = false;  // Fragment: each data frame whole, with Continuation() telling if more follow
  bool EmitChunks = false;       // FrameStart, Data (payload as it arrives, no copy), FrameEnd

  // Sets the gather flags the way the connection's FragmentedMessages mode needs them.
  void SetFragmentedMessages(TwsFragmentedMessages mode) {
    GatherMessages = mode != TwsFragmentedMessages::frgOnlyFragmented;
    GatherFragments = mode != TwsFragmentedMessages::frgOnlyBuffer;
  }
};

// The header of the frame being read (or last read).
struct TkfxWSFrameInfo {
  TOpcode OpCode = TOpcode::opNone;  // as on the wire: opContinuation for continuation frames
  bool Fin = false;
  std::uint8_t Rsv = 0;  // RSV bits as on the wire (kWSRsv1 | kWSRsv2 | kWSRsv3)
  bool Masked = false;
  TPayload PayLoad = TPayload::pa7bits;
  std::uint64_t PayLoadLength = 0;
  TwsMaskKey Mask{};
};

// RFC 6455 frame reader: a byte-driven state machine with no I/O of its own. Any split of the input gives the
// same events, so the caller may hand in whatever its last read brought.
//
// Usage: call Feed with the unread bytes, drop `consumed` of them, act on the event, and repeat until NeedMore
// (or Error). A later event can refer to bytes consumed by an earlier call, so keep the consumed bytes unchanged
// until Feed returns NeedMore, and only then reuse the buffer. Event data stays valid until then (views into the
// reader's own buffers until the next Feed call).
//
// Masked payload is unmasked in place in the caller's buffer. A frame that is a whole message (or, for
// fragments, a whole frame) and already sits complete in the input is delivered as a view into the input; only
// frames that straddle reads, or messages of several frames, are copied into the reader's bounded buffer.
//
// Compression: the reader does not inflate. MessageCompressed() tells whether the message's first frame carried
// RSV1 (cbPerMessage); the caller inflates the message (or its fragments, in order, through one inflate state).
// With cbPerFrame each frame carries its own flag (Frame().Rsv); such messages are inflated frame by frame, so
// use Fragment or chunk events. Compressed text is not checked for UTF-8 here: MessageUTF8Checked() says
// whether the reader checked a text message; otherwise the caller checks the inflated text.
//
// After a Close event the reader is done: further input is consumed and ignored (NeedMore). After Error, every
// call returns Error again with nothing consumed; the caller closes with ErrorCode().
class TkfxWSFrameReader {
 public:
  enum class Event {
    NeedMore,    // all input consumed; nothing to report
    FrameStart,  // EmitChunks: a data frame's header was read (Frame())
    Data,        // EmitChunks: payload bytes of the current data frame, unmasked
    FrameEnd,    // EmitChunks: the current data frame ended (Frame().Fin: the message ended too)
    Fragment,    // GatherFragments: one whole data frame's payload
    Message,     // GatherMessages: one whole data message
    Ping,        // payload of a ping (at most 125 bytes)
    Pong,        // payload of a pong
    Close,       // a valid close frame: CloseCode() (0 when it had no body) and CloseReason()
    Error        // a protocol violation: ErrorCode(), ErrorMessage(), ErrorPosition()
  };
  struct Result {
    Event event = Event::NeedMore;
    std::size_t consumed = 0;  // bytes of this call's input used; the caller drops them
    std::string_view data;     // payload for Data, Fragment, Message, Ping, Pong and Close (the raw close body)
  };

  explicit TkfxWSFrameReader(TkfxWSFrameReaderOptions options = {});

  Result Feed(std::uint8_t* input, std::size_t size);
  Result Feed(std::span<std::uint8_t> input) { return Feed(input.data(), input.size()); }
  Result Feed(char* input, std::size_t size) { return Feed(reinterpret_cast<std::uint8_t*>(input), size); }

  const TkfxWSFrameInfo& Frame() const { return frame_; }
  // The data message being read or just delivered.
  TOpcode MessageOpCode() const { return msgOpCode_; }
  bool MessageCompressed() const { return msgCompressed_; }
  bool MessageUTF8Checked() const { return msgOpCode_ == TOpcode::opText && checkUTF8_; }
  bool InMessage() const { return inMessage_; }
  // For Fragment (and FrameEnd): true while more frames of the message follow.
  bool Continuation() const { return !frame_.Fin; }
  // For Fragment: whether this frame is a continuation frame (not the message's first).
  bool IsContinuationFrame() const { return frame_.OpCode == TOpcode::opContinuation; }

  int CloseCode() const { return closeCode_; }
  const std::string& CloseReason() const { return closeReason_; }
  bool Closed() const { return state_ == State::Closed; }

  bool Failed() const { return state_ == State::Failed; }
  int ErrorCode() const { return errorCode_; }
  const char* ErrorMessage() const { return errorMessage_; }
  // Offset, in the whole byte stream fed so far, of the byte that revealed the fault.
  std::uint64_t ErrorPosition() const { return errorPosition_; }
  // Bytes consumed since construction or Reset.
  std::uint64_t Position() const { return pos_; }

  const TkfxWSFrameReaderOptions& Options() const { return options_; }
  // Back to the start of a stream, optionally with new options (compression is known only after the handshake).
  void Reset();
  void Reset(const TkfxWSFrameReaderOptions& options) {
    options_ = options;
    Reset();
  }

 private:
  enum class State { Header, Payload, ControlPayload, Emit, Closed, Failed };
  // Events still owed for the frame just completed, in this order.
  enum : unsigned { kPendFrameEnd = 1, kPendFragment = 2, kPendMessage = 4 };

  bool HeaderByte0(std::uint8_t b);
  bool HeaderByte1(std::uint8_t b);
  bool HeaderLength();
  // Returns whether a FrameStart event is owed.
  bool HeaderComplete(std::size_t availableAfterHeader);
  void SetError(int code, const char* message) {
    errorCode_ = code;
    errorMessage_ = message;
  }
  Result FinishControl(std::size_t used);
  Result Fail(int code, const char* message, std::uint64_t position, std::size_t used = 0);
  std::string_view FragmentData() const;
  std::string_view MessageData() const;

  TkfxWSFrameReaderOptions options_;
  State state_ = State::Header;
  TkfxWSFrameInfo frame_;
  std::array<std::uint8_t, kWSMaxFrameHeader> hdr_{};
  std::size_t hdrLen_ = 0;       // header bytes gathered so far
  std::size_t hdrNeed_ = 2;      // header bytes this frame has in all (known after byte 1)
  std::size_t lengthEnd_ = 2;    // header size up to the end of the extended length
  std::uint64_t remaining_ = 0;  // payload bytes of the current frame still to come
  unsigned phase_ = 0;           // mask key index of the next payload byte
  std::uint64_t pos_ = 0;

  // Data message state, kept across frames (control frames may come between fragments).
  bool inMessage_ = false;
  TOpcode msgOpCode_ = TOpcode::opNone;
  bool msgCompressed_ = false;
  bool checkUTF8_ = false;
  std::int64_t msgTotal_ = 0;  // payload bytes of the message so far, including the current frame
  TkfxUTF8Validator utf8_;

  // Gathered payload: the message (GatherMessages) or only the current frame. Bounded by MaxMessageSize.
  std::string gather_;
  std::size_t fragStart_ = 0;  // where the current frame starts in gather_
  bool copying_ = false;       // the current frame's payload goes into gather_
  bool directMode_ = false;    // the current frame is delivered straight from the input, not copied
  std::string_view direct_;    // that payload, once unmasked
  unsigned pending_ = 0;

  std::array<std::uint8_t, kWSMaxControlPayload> ctrl_{};
  std::size_t ctrlLen_ = 0;

  int closeCode_ = 0;
  std::string closeReason_;
  int errorCode_ = 0;
  const char* errorMessage_ = "";
  std::uint64_t errorPosition_ = 0;
};

// Hixie-76 framing: text frames 0x00 <UTF-8> 0xFF and the closing handshake 0xFF 0x00. Other bytes between
// frames are ignored. Frames are bounded by the same message limit (1009); invalid UTF-8 gives 1007 when
// checking is on. Same calling rules as TkfxWSFrameReader.
class TkfxHixie76Reader {
 public:
  enum class Event { NeedMore, Message, Close, Error };
  struct Result {
    Event event = Event::NeedMore;
    std::size_t consumed = 0;
    std::string_view data;
  };

  explicit TkfxHixie76Reader(std::int64_t maxMessageSize = 16 * 1024 * 1024, bool validateUTF8 = false)
      : max_(maxMessageSize), validate_(validateUTF8) {}

  Result Feed(const std::uint8_t* input, std::size_t size);
  Result Feed(const char* input, std::size_t size) { return Feed(reinterpret_cast<const std::uint8_t*>(input), size); }

  bool Closed() const { return state_ == State::Closed; }
  int ErrorCode() const { return errorCode_; }
  const char* ErrorMessage() const { return errorMessage_; }
  std::uint64_t ErrorPosition() const { return errorPosition_; }
  void Reset();

 private:
  enum class State { Idle, AfterFF, Text, Closed, Failed };
  Result Fail(int code, const char* message, std::uint64_t position);

  std::int64_t max_;
  bool validate_;
  State state_ = State::Idle;
  std::string text_;
  bool clearText_ = false;
  TkfxUTF8Validator utf8_;
  std::uint64_t pos_ = 0;
  int errorCode_ = 0;
  const char* errorMessage_ = "";
  std::uint64_t errorPosition_ = 0;
};

}  // namespace corvane
