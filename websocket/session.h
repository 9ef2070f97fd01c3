#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "websocket/deflate.h"
#include "websocket/frame_reader.h"
#include "websocket/frame_writer.h"
#include "websocket/options.h"

namespace corvane {

struct TkfxWSSessionOptions {
  TwsMasking Masking = TwsMasking::mskRequired;  // a server requires masked frames; a client refuses them
  bool MaskAnswers = false;                      // a client masks the pongs and close answers it owes
  bool ValidateUTF8 = false;
  std::int64_t MaxMessageSize = 16 * 1024 * 1024;  // of a whole message as delivered (inflated)
  TwsFragmentedMessages FragmentedMessages = TwsFragmentedMessages::frgOnlyBuffer;
};

// The reading side of one WebSocket connection, without I/O: bytes in; whole messages or fragments (as the
// fragment mode asks), pongs, the peer's close and protocol faults out. Inflation through the negotiated
// extension, the message size limit and the UTF-8 rule are applied here, each once, so what comes out is
// delivered as it is. The answers the protocol owes (a pong for each ping, the echo of a peer's close) are
// gathered in Answers() for the caller to write; nothing else is written here.
//
// Usage as with the frame reader: Feed the unread bytes, drop `consumed` of them after acting on the event
// (data may point into them), repeat until NeedMore. Any split of the input gives the same events.
class TkfxWSSession {
 public:
  enum class Event {
    NeedMore,  // all input consumed; nothing to report
    Message,   // a whole data message: OpCode(), data (TakeMessage() for an owned copy)
    Fragment,  // a piece of a message: OpCode(), data, `more` (pieces follow), `continuation` (not the first)
    Pong,      // a pong's payload
    Close,     // the peer closes: CloseCode() (0: no body), CloseReason(); its echo waits in Answers()
    Closed,    // the peer answered our close (or failed while we waited for it): the handshake is over
    Error      // a protocol fault: ErrorCode() to close with, ErrorMessage()
  };
  struct Result {
    Event event = Event::NeedMore;
    std::size_t consumed = 0;
    std::string_view data;
    bool more = false;
    bool continuation = false;
  };

  // ext: the extension the handshake negotiated (null or inactive: none); not owned, it outlives the session.
  TkfxWSSession(const TkfxWSSessionOptions& options, TkfxWSExtension_Base* ext);

  Result Feed(char* input, std::size_t size);

  TOpcode OpCode() const { return opCode_; }
  // The message of the last Message event as a string of its own: moved out when the session built it (inflated),
  // copied from the input otherwise.
  std::string TakeMessage();
  // The peer's close frame has come (Close, or Closed by its answer rather than by a fault).
  bool PeerClosed() const { return reader_.Closed(); }
  int CloseCode() const { return reader_.CloseCode(); }
  const std::string& CloseReason() const { return reader_.CloseReason(); }
  int ErrorCode() const { return errorCode_; }
  const char* ErrorMessage() const { return errorMessage_; }

  // Frames owed to the peer, in order; the caller writes them and clears the string.
  std::string& Answers() { return answers_; }
  // We sent a close: from here on data is dropped, pings go unanswered, and the peer's close ends it (Closed).
  void ExpectCloseAnswer() { expectingClose_ = true; }
  bool ExpectingCloseAnswer() const { return expectingClose_; }

 private:
  Result Fail(std::size_t consumed, int code, const char* message);
  // The whole message in `data`: the size limit, then the UTF-8 rule unless the reader applied it.
  Result WholeMessage(std::size_t consumed, std::string_view data, bool utf8Checked);

  TkfxWSSessionOptions options_;
  TkfxWSExtension_Base* ext_;
  TkfxWSFrameReader reader_;
  TkfxWSFrameWriter writer_;
  TOpcode opCode_ = TOpcode::opNone;
  std::string inflated_;     // the inflated message so far (fragment modes that keep the whole message)
  std::string piece_;        // the inflated piece of the current frame
  bool owedWhole_ = false;   // an inflated message is complete; its Message event comes at the next Feed
  std::string_view message_; // data of the last Message event
  bool messageOwned_ = false;  // message_ is inflated_
  std::string answers_;
  bool expectingClose_ = false;
  bool failed_ = false;
  int errorCode_ = 0;
  const char* errorMessage_ = "";
};

}  // namespace corvane
