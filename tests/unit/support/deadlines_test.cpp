#include "support/deadlines.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace corvane {
namespace {

using namespace std::chrono_literals;

// A cancelled call never runs and lets go of what it captured at once (an idle connection's head time limit is
// dropped this way); the others, due at the same moment, still run; a ticket of a call that ran, or none, is
// harmless to cancel.
TEST(Deadlines, CancelDropsOnlyThatCallAndFreesItAtOnce) {
  TkfxDeadlines deadlines;
  std::mutex lock;
  std::condition_variable cv;
  int ran = 0;
  bool cancelledRan = false;
  const auto when = TkfxDeadlines::Clock::now() + 100ms;
  auto kept = std::make_shared<int>(1);
  std::weak_ptr<int> watch = kept;
  auto mark = [&] {
    std::lock_guard<std::mutex> g(lock);
    ++ran;
    cv.notify_all();
  };
  const TkfxDeadlines::Ticket first = deadlines.Schedule(when, mark);
  const TkfxDeadlines::Ticket dropped = deadlines.Schedule(when, [&, kept = std::move(kept)] {
    std::lock_guard<std::mutex> g(lock);
    cancelledRan = true;
  });
  deadlines.Schedule(when, mark);
  EXPECT_FALSE(watch.expired());
  deadlines.Cancel(dropped);
  EXPECT_TRUE(watch.expired());
  deadlines.Cancel(TkfxDeadlines::Ticket{});
  std::unique_lock<std::mutex> g(lock);
  ASSERT_TRUE(cv.wait_for(g, 5s, [&] { return ran == 2; }));
  g.unlock();
  deadlines.Cancel(first);    // ran already
  deadlines.Cancel(dropped);  // cancelled already
  std::this_thread::sleep_for(50ms);
  g.lock();
  EXPECT_EQ(ran, 2);
  EXPECT_FALSE(cancelledRan);
}

}  // namespace
}  // namespace corvane
