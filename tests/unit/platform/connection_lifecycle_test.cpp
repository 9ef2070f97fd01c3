// A connection's stages and their time limits, on made-up times: when each stage's limit runs out, what is done
// then, and which clock (the connection's start, the stage's start, the last progress) each one counts from.
#include "platform/connection_lifecycle.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace corvane::testing {
namespace {

using L = TkfxConnectionLifecycle;
using S = L::State;
using E = L::Expiry;
using std::chrono::milliseconds;

const L::TimePoint kT0 = L::TimePoint() + std::chrono::hours(1);
L::TimePoint At(int ms) {
  return kT0 + milliseconds(ms);
}

TkfxLifecycleLimits TestLimits(int emptyPasses = 0) {
  TkfxLifecycleLimits l;
  l.headMs = 3000;
  l.keepAliveMs = 1500;
  l.bodyIdleMs = 6000;
  l.readPauseMs = 10;
  l.emptyPasses = emptyPasses;
  l.lingerMs = 2000;
  return l;
}

struct Case {
  const char* name;
  S state;
  int emptyPasses;
  int startMs;                        // kAccepting entered (the connection's start)
  int enteredMs;                      // the stage entered
  std::optional<int> progressMs;      // input or output moved
  std::optional<int> deadlineMs;      // nothing: no limit in this stage
  std::vector<std::pair<int, E>> at;  // what is due then
};

TEST(ConnectionLifecycleTest, EachStageHasItsLimitAndItsOutcome) {
  const std::vector<Case> cases = {
      // The intake's head limit counts from the connection's start and runs out after (not at) its end.
      {"accepting", S::kAccepting, 0, 0, 0, {}, 3000, {{2999, E::kNone}, {3000, E::kNone}, {3001, E::kDrop}}},
      // ReadEmptySource: five pauses of ReadTimeOut, at (not after) their end, however long the head limit.
      {"accepting, empty passes", S::kAccepting, 5, 0, 0, {}, 50, {{49, E::kNone}, {50, E::kDrop}}},
      {"classifying from the start", S::kClassifying, 0, 0, 2500, 2900, 3000, {{3000, E::kNone}, {3001, E::kDrop}}},
      {"gathering: a pause classifies", S::kGathering, 0, 0, 100, 400, 410, {{409, E::kNone}, {410, E::kClassify}}},
      {"fallback post body idle", S::kPostBody, 0, 0, 100, 900, 6900, {{6899, E::kNone}, {6900, E::kDrop}}},
      {"first request, none of it here", S::kHttp1First, 0, 0, 200, 5000, 3200, {{3199, E::kNone}, {3200, E::kDrop}}},
      {"kept alive", S::kHttp1KeepAlive, 0, 0, 10000, {}, 11500, {{11499, E::kNone}, {11500, E::kDrop}}},
      {"head begun: 408", S::kHttp1Head, 0, 0, 10000, 12000, 13000, {{12999, E::kNone}, {13000, E::kRequestTimeout}}},
      {"body from its start", S::kHttp1Body, 0, 0, 500, 100, 6500, {{6499, E::kNone}, {6500, E::kAbandonBody}}},
      {"body from its last byte", S::kHttp1Body, 0, 0, 500, 4000, 10000, {{9999, E::kNone}, {10000, E::kAbandonBody}}},
      {"lingering from the close", S::kLingering, 0, 0, 700, 300, 2700, {{2699, E::kNone}, {2700, E::kRelease}}},
      {"lingering, output still leaving",
       S::kLingering,
       0,
       0,
       700,
       2500,
       4500,
       {{4499, E::kNone}, {4500, E::kRelease}}},
      {"websocket keeps its own", S::kUpgraded, 0, 0, 0, {}, {}, {{1 << 30, E::kNone}}},
      {"http/2 keeps its own", S::kHttp2, 0, 0, 0, {}, {}, {{1 << 30, E::kNone}}},
      {"event stream", S::kEventStream, 0, 0, 0, {}, {}, {{1 << 30, E::kNone}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    L life(TestLimits(c.emptyPasses));
    life.Enter(S::kAccepting, At(c.startMs));
    if (c.state != S::kAccepting) life.Enter(c.state, At(c.enteredMs));
    if (c.progressMs) life.Progress(At(*c.progressMs));
    EXPECT_EQ(life.Current(), c.state);
    EXPECT_EQ(life.Deadline(), c.deadlineMs ? At(*c.deadlineMs) : L::TimePoint::max());
    for (const auto& [ms, due] : c.at) EXPECT_EQ(life.Expired(At(ms)), due) << "at " << ms << " ms";
  }
}

TEST(ConnectionLifecycleTest, TheIntakeKeepsTheConnectionsClockAndItsProgressAcrossStages) {
  L life(TestLimits());
  life.Enter(S::kAccepting, At(0));
  // Bytes that cannot be told yet, then more: the pause counts from the last of them.
  life.Enter(S::kGathering, At(1000));
  life.Progress(At(1000));
  life.Progress(At(1008));
  EXPECT_EQ(life.Expired(At(1017)), E::kNone);
  EXPECT_EQ(life.Expired(At(1018)), E::kClassify);
  // A progress reported late (an older time) moves nothing back.
  life.Progress(At(1002));
  EXPECT_EQ(life.Deadline(), At(1018));
  // It turned out to be a head still coming: the head limit is still the connection's, not the stage's.
  life.Enter(S::kClassifying, At(2900));
  EXPECT_EQ(life.Deadline(), At(3000));
  // A fallback post's body counts from the input's last move, which the head's last byte was.
  life.Progress(At(2950));
  life.Enter(S::kPostBody, At(2990));
  EXPECT_EQ(life.Deadline(), At(2950 + 6000));
}

TEST(ConnectionLifecycleTest, EachRequestRestartsItsOwnClock) {
  L life(TestLimits());
  life.Enter(S::kHttp1Head, At(0));
  // A pipelined request's head begins while the last one's stage was the same: its limit starts anew.
  life.Enter(S::kHttp1Head, At(2500));
  EXPECT_EQ(life.Expired(At(3500)), E::kNone);
  EXPECT_EQ(life.Expired(At(5500)), E::kRequestTimeout);
  // A body whose request came after older progress: its idle limit counts from the body's start.
  life.Progress(At(2600));
  life.Enter(S::kHttp1Body, At(4000));
  EXPECT_EQ(life.Deadline(), At(10000));
  // The answer given, kept alive for the next one.
  life.Enter(S::kHttp1KeepAlive, At(5000));
  EXPECT_EQ(life.Expired(At(6499)), E::kNone);
  EXPECT_EQ(life.Expired(At(6500)), E::kDrop);
}

}  // namespace
}  // namespace corvane::testing
