#pragma once
// A connection's stages and the time limit of each, in one place: the intake, the HTTP/1.1 request loop and the
// lingering close tell it which stage the connection is in and when input or output moved, and ask it when the
// stage's limit runs out and what is done then. It does no I/O and reads no clock: every time comes in.
#include <chrono>

namespace corvane {

// The limits a connection is given (ms), set when it is accepted.
struct TkfxLifecycleLimits {
  int headMs = 30000;       // from the connection's start to what it speaks; from a request's first byte to its head
  int keepAliveMs = 15000;  // a kept-alive connection waiting for its next request
  int bodyIdleMs = 60000;   // a request body (or a fallback post's body) without a byte
  int readPauseMs = 10;     // a pause in the input that has the intake classify what came (ReadTimeOut)
  int emptyPasses = 0;      // ReadEmptySource: a peer that sends nothing goes after this many pauses (0: no such rule)
  int lingerMs = 2000;      // a closed connection's last output, from the close or the last octet that left
};

class TkfxConnectionLifecycle {
 public:
  using Clock = std::chrono::steady_clock;
  using TimePoint = Clock::time_point;

  enum class State {
    kAccepting,       // connected, nothing received: the head limit from the start (after, not at, it) and the
                      // empty passes
    kClassifying,     // a head (or an HTTP/2 preface) is coming: the head limit from the start (after, not at, it)
    kGathering,       // too little to tell yet: classified once the input pauses for readPauseMs
    kPostBody,        // a fallback post waits for its whole body: bodyIdleMs from its last byte
    kHttp1First,      // the first request, none of it here yet: the head limit, then let go unanswered
    kHttp1KeepAlive,  // kept alive, no byte of the next request yet: keepAliveMs, then let go unanswered
    kHttp1Head,       // a request's head is coming: the head limit from its first byte, then a 408
    kHttp1Body,       // its body: bodyIdleMs from its last byte (or the body's start), then it is abandoned
    kUpgraded,        // a WebSocket: its own read and close time limits (websocket/)
    kHttp2,           // HTTP/2: its own time limits (http2/server_connection.h, NextLimitLocked)
    kEventStream,     // an event stream: written to until the peer goes; no time limit here
    kLingering,       // closed with output owed: lingerMs from the later of the close and the last octet that left
  };

  // What to do once the stage's limit has run out.
  enum class Expiry {
    kNone,            // within the limit (or a stage without one)
    kClassify,        // the input paused: classify what came
    kDrop,            // let the connection go, unanswered
    kRequestTimeout,  // answer 408 and close
    kAbandonBody,     // the body stopped short: nothing is acted on, then close
    kRelease,         // the lingering output had its time: let the connection go
  };

  TkfxConnectionLifecycle() = default;
  explicit TkfxConnectionLifecycle(const TkfxLifecycleLimits& limits) : limits_(limits) {}

  TkfxLifecycleLimits& Limits() { return limits_; }
  const TkfxLifecycleLimits& Limits() const { return limits_; }
  State Current() const { return state_; }

  // The connection is now in `state`, since `now`: that stage's clock starts (again, when it was in it already).
  // kAccepting also starts the connection's clock, which the intake's head limit counts from.
  void Enter(State state, TimePoint now);
  // Input or output moved at `at` (the latest such time is kept).
  void Progress(TimePoint at) {
    if (at > progressAt_) progressAt_ = at;
  }
  // When the current stage's limit runs out (TimePoint::max() for a stage without one).
  TimePoint Deadline() const;
  // What is due at `now`.
  Expiry Expired(TimePoint now) const;

 private:
  TkfxLifecycleLimits limits_;
  State state_ = State::kAccepting;
  TimePoint startedAt_{};   // the connection's start (kAccepting entered)
  TimePoint enteredAt_{};   // the current stage's start
  TimePoint progressAt_{};  // the last time input or output moved
};

}  // namespace corvane
