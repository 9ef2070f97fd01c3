#include "platform/connection_lifecycle.h"

#include <algorithm>

namespace corvane {

namespace {
using std::chrono::milliseconds;
}  // namespace

void TkfxConnectionLifecycle::Enter(State state, TimePoint now) {
  state_ = state;
  enteredAt_ = now;
  if (state == State::kAccepting) startedAt_ = now;
}

TkfxConnectionLifecycle::TimePoint TkfxConnectionLifecycle::Deadline() const {
  const TkfxLifecycleLimits& l = limits_;
  switch (state_) {
    case State::kAccepting: {
      const TimePoint head = startedAt_ + milliseconds(l.headMs);
      if (l.emptyPasses <= 0) return head;
      return std::min(head, startedAt_ + milliseconds(l.emptyPasses * l.readPauseMs));
    }
    case State::kClassifying:
      return startedAt_ + milliseconds(l.headMs);
    case State::kGathering:
      return progressAt_ + milliseconds(l.readPauseMs);
    case State::kPostBody:
      return progressAt_ + milliseconds(l.bodyIdleMs);
    case State::kHttp1First:
    case State::kHttp1Head:
      return enteredAt_ + milliseconds(l.headMs);
    case State::kHttp1KeepAlive:
      return enteredAt_ + milliseconds(l.keepAliveMs);
    case State::kHttp1Body:
      return std::max(enteredAt_, progressAt_) + milliseconds(l.bodyIdleMs);
    case State::kLingering:
      // A reader still taking that output gets it all.
      return std::max(enteredAt_, progressAt_) + milliseconds(l.lingerMs);
    case State::kUpgraded:
    case State::kHttp2:
    case State::kEventStream:
      break;
  }
  return TimePoint::max();
}

TkfxConnectionLifecycle::Expiry TkfxConnectionLifecycle::Expired(TimePoint now) const {
  switch (state_) {
    case State::kAccepting:
      if (limits_.emptyPasses > 0 && now >= startedAt_ + milliseconds(limits_.emptyPasses * limits_.readPauseMs))
        return Expiry::kDrop;
      return now > startedAt_ + milliseconds(limits_.headMs) ? Expiry::kDrop : Expiry::kNone;
    case State::kClassifying:
      return now > Deadline() ? Expiry::kDrop : Expiry::kNone;
    case State::kGathering:
      return now >= Deadline() ? Expiry::kClassify : Expiry::kNone;
    case State::kPostBody:
    case State::kHttp1First:
    case State::kHttp1KeepAlive:
      return now >= Deadline() ? Expiry::kDrop : Expiry::kNone;
    case State::kHttp1Head:
      return now >= Deadline() ? Expiry::kRequestTimeout : Expiry::kNone;
    case State::kHttp1Body:
      return now >= Deadline() ? Expiry::kAbandonBody : Expiry::kNone;
    case State::kLingering:
      return now >= Deadline() ? Expiry::kRelease : Expiry::kNone;
    case State::kUpgraded:
    case State::kHttp2:
    case State::kEventStream:
      break;
  }
  return Expiry::kNone;
}

}  // namespace corvane
