#include "support/timer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/dispatcher.h"

namespace corvane {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Returns as soon as the predicate holds and gives up after the timeout, so a timer that never
// ticks fails the test instead of hanging it.
bool WaitUntil(const std::function<bool()>& pred, milliseconds timeout = milliseconds(5000)) {
  auto deadline = Clock::now() + timeout;
  while (!pred()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(milliseconds(2));
  }
  return true;
}

long long MsSince(Clock::time_point start) {
  return std::chrono::duration_cast<milliseconds>(Clock::now() - start).count();
}

// Reports its own destruction, to see when and whether a timer was freed.
class ProbeTimer : public TkfxTimer {
 public:
  explicit ProbeTimer(std::shared_ptr<std::atomic<bool>> destroyed) : destroyed_(std::move(destroyed)) {}
  ~ProbeTimer() override { destroyed_->store(true); }

 private:
  // Shared with the test, which reads the flag after the timer holding this member is gone.
  std::shared_ptr<std::atomic<bool>> destroyed_;
};

// FreeTimer does not wait for a handler running on the timer thread; stopping first guarantees the
// handler is done with the test's locals before they go away.
void StopAndFree(std::unique_ptr<TkfxTimer>& timer) {
  timer->SetEnabled(false);
  EXPECT_TRUE(WaitUntil([&] { return timer->Finished(); }));
  FreeTimer(timer);
  EXPECT_EQ(timer, nullptr);
}

class SupportTimer : public ::testing::Test {
 protected:
  // The dispatcher points to a loop that is local to the test body and no longer exists here, so
  // the global pointer must not outlive the test.
  void TearDown() override { SetMainThreadDispatcher(nullptr); }
};

TEST_F(SupportTimer, DefaultsAndNoThreadBeforeEnabled) {
  std::unique_ptr<TkfxTimer> timer = std::make_unique<TkfxTimer>();
  EXPECT_EQ(timer->Interval(), 60000);
  EXPECT_EQ(timer->NotifyEvents(), neNoSync);
  EXPECT_FALSE(timer->Enabled());
  // Also true for a timer that was never enabled, so Finished alone does not show that a thread
  // has run.
  EXPECT_TRUE(timer->Finished());
  EXPECT_EQ(timer->ThreadId(), 0);
  auto start = Clock::now();
  FreeTimer(timer);  // nothing to wait for
  EXPECT_EQ(timer, nullptr);
  EXPECT_LT(MsSince(start), 500);
}

TEST_F(SupportTimer, NonPositiveIntervalFiresWithoutSleeping) {
  for (std::int32_t interval : {0, -5}) {
    SCOPED_TRACE(interval);
    std::atomic<int> ticks{0};
    std::atomic<bool> onOwnThread{true};
    auto timer = std::make_unique<TkfxTimer>();
    timer->SetInterval(interval);
    timer->SetOnTimer([&](TkfxTimer& t) {
      // ThreadId is the kernel's thread id, hence the comparison with gettid. A mismatch is
      // recorded in a flag, which the test thread asserts later.
      if (!t.IsCurrentThread() || t.ThreadId() != gettid() || !t.IsExecuting()) onOwnThread = false;
      ++ticks;
    });
    // Enabling starts the thread, and with no interval to wait for the handler may run at once, so
    // everything is configured before this call.
    timer->SetEnabled(true);
    EXPECT_TRUE(timer->Enabled());
    // With a 100 ms sleep per tick, 50 ticks would need 5 s.
    EXPECT_TRUE(WaitUntil([&] { return ticks.load() >= 50; }, milliseconds(3000)));
    EXPECT_TRUE(onOwnThread.load());
    EXPECT_NE(timer->ThreadId(), 0);
    EXPECT_FALSE(timer->IsCurrentThread());
    StopAndFree(timer);
  }
}

TEST_F(SupportTimer, IntervalRoundsUpToWholeSleepSteps) {
  std::mutex m;
  std::vector<Clock::time_point> ticks;
  auto timer = std::make_unique<TkfxTimer>();
  timer->SetInterval(150);  // two 100 ms steps: a tick every ~200 ms
  timer->SetOnTimer([&](TkfxTimer&) {
    std::lock_guard lk(m);
    ticks.push_back(Clock::now());
  });
  timer->SetEnabled(true);
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard lk(m);
    return ticks.size() >= 6;
  }));
  // Has to come before m is locked below: a handler waiting for m could not finish, and
  // StopAndFree waits for it to do so.
  StopAndFree(timer);
  std::lock_guard lk(m);
  // Six ticks span five intervals, about 1000 ms at 200 ms each. A timer that kept to exactly 150
  // ms would need only 750 ms and miss the lower bound.
  auto span = std::chrono::duration_cast<milliseconds>(ticks[5] - ticks[0]).count();
  EXPECT_GE(span, 900);
  EXPECT_LT(span, 1500);
  for (std::size_t i = 1; i < ticks.size(); ++i) {
    EXPECT_GE(std::chrono::duration_cast<milliseconds>(ticks[i] - ticks[i - 1]).count(), 195) << i;
  }
}

TEST_F(SupportTimer, DisablingDuringCountdownCancelsPendingTick) {
  std::atomic<int> ticks{0};
  auto timer = std::make_unique<TkfxTimer>();
  timer->SetInterval(300);
  timer->SetOnTimer([&](TkfxTimer&) { ++ticks; });
  timer->SetEnabled(true);
  // After 120 ms the first tick is still about 180 ms away, so disabling has a pending tick to
  // cancel.
  std::this_thread::sleep_for(milliseconds(120));
  auto start = Clock::now();
  timer->SetEnabled(false);
  EXPECT_FALSE(timer->Enabled());
  ASSERT_TRUE(WaitUntil([&] { return timer->Finished(); }, milliseconds(2000)));
  EXPECT_LT(MsSince(start), 300);  // the sleep is interrupted, not waited out
  timer->SetEnabled(true);         // a terminated timer never runs again
  EXPECT_FALSE(timer->Enabled());
  // Longer than a full interval, so a tick that survived the disabling, or came from the second
  // enabling, would have been counted by now.
  std::this_thread::sleep_for(milliseconds(400));
  EXPECT_EQ(ticks.load(), 0);
  FreeTimer(timer);
}

TEST_F(SupportTimer, FreeTimerOfIdleTimerInterruptsCountdownAndDestroys) {
  auto destroyed = std::make_shared<std::atomic<bool>>(false);
  std::unique_ptr<TkfxTimer> timer = std::make_unique<ProbeTimer>(destroyed);
  timer->SetInterval(60000);
  timer->SetEnabled(true);
  // Lets the thread enter its countdown. Waiting that out would take FreeTimer almost a minute,
  // far over the limit checked below.
  std::this_thread::sleep_for(milliseconds(50));
  auto start = Clock::now();
  FreeTimer(timer);
  EXPECT_LT(MsSince(start), 1000);
  EXPECT_EQ(timer, nullptr);
  EXPECT_TRUE(destroyed->load());  // destroyed before FreeTimer returned
}

TEST_F(SupportTimer, FreeTimerFromOwnHandlerReturnsAtOnceAndTimerFreesItself) {
  auto destroyed = std::make_shared<std::atomic<bool>>(false);
  std::unique_ptr<TkfxTimer> holder = std::make_unique<ProbeTimer>(destroyed);
  std::atomic<int> ticks{0};
  std::atomic<long long> freeMs{-1};
  std::atomic<bool> resetInHandler{false}, aliveInHandler{false};
  holder->SetInterval(100);
  holder->SetOnTimer([&](TkfxTimer& self) {
    ++ticks;
    auto start = Clock::now();
    // This runs on the timer's own thread, so waiting for that thread to end would never return.
    // FreeTimer therefore empties holder at once and leaves the destruction until the handler is
    // done, which keeps self usable below.
    FreeTimer(holder);
    freeMs = MsSince(start);
    resetInHandler = holder == nullptr;
    aliveInHandler = !destroyed->load() && self.Terminated();
  });
  holder->SetEnabled(true);
  // Destruction follows the handler's return, so after this wait the captured locals are no longer
  // in use and holder can be read from this thread.
  ASSERT_TRUE(WaitUntil([&] { return destroyed->load(); }));
  EXPECT_EQ(ticks.load(), 1);
  EXPECT_LT(freeMs.load(), 100);
  EXPECT_TRUE(resetInHandler.load());
  EXPECT_TRUE(aliveInHandler.load());
  EXPECT_EQ(holder, nullptr);
}

TEST_F(SupportTimer, FreeTimerWhileHandlerRunsDefersToTheTimerThread) {
  auto destroyed = std::make_shared<std::atomic<bool>>(false);
  std::unique_ptr<TkfxTimer> timer = std::make_unique<ProbeTimer>(destroyed);
  std::atomic<bool> inHandler{false}, release{false};
  timer->SetInterval(0);
  timer->SetOnTimer([&](TkfxTimer&) {
    inHandler = true;
    while (!release.load()) std::this_thread::sleep_for(milliseconds(1));
  });
  timer->SetEnabled(true);
  ASSERT_TRUE(WaitUntil([&] { return inHandler.load(); }));
  auto start = Clock::now();
  FreeTimer(timer);
  EXPECT_LT(MsSince(start), 100);
  EXPECT_EQ(timer, nullptr);
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_FALSE(destroyed->load());  // the handler still runs on it
  release = true;
  // The handler reads release, a local of this test, so the test must not return until the timer
  // is gone.
  EXPECT_TRUE(WaitUntil([&] { return destroyed->load(); }));
}

TEST_F(SupportTimer, HandlerExceptionsDoNotStopTheTimer) {
  struct Case {
    bool withOnException;
  };
  for (Case c : {Case{true}, Case{false}}) {
    SCOPED_TRACE(c.withOnException);
    std::atomic<int> calls{0}, reported{0};
    std::mutex m;
    std::string message;
    std::atomic<bool> executingInReport{false};
    auto timer = std::make_unique<TkfxTimer>();
    timer->SetInterval(0);
    timer->SetOnTimer([&](TkfxTimer&) {
      // Calls one to three throw and later ones return normally, so reaching ten calls shows that
      // the timer survived, with exactly three exceptions to report.
      if (++calls <= 3) throw std::runtime_error("boom");
    });
    // The second case leaves the callback unset: an exception nobody receives must not end the
    // timer either.
    if (c.withOnException) {
      timer->SetOnException([&](TkfxTimer& t, const std::exception& e) {
        std::lock_guard lk(m);
        message = e.what();
        executingInReport = t.IsExecuting();
        ++reported;
      });
    }
    timer->SetEnabled(true);
    EXPECT_TRUE(WaitUntil([&] { return calls.load() >= 10; }));
    EXPECT_FALSE(timer->Terminated());
    StopAndFree(timer);
    if (c.withOnException) {
      EXPECT_EQ(reported.load(), 3);
      EXPECT_EQ(message, "boom");
      EXPECT_TRUE(executingInReport.load());
    }
  }
}

TEST_F(SupportTimer, AsynchronousTicksRunOnTheMainLoopThread) {
  TkfxMainLoop loop;
  SetMainThreadDispatcher(&loop);
  std::mutex m;
  std::vector<std::thread::id> handlerThreads;
  std::atomic<bool> allOnMain{true};
  // The thread that calls Run acts as the main thread here, so the handler must run on neither the
  // test's thread nor the timer's.
  std::thread mainThread([&] { loop.Run(); });
  const std::thread::id mainId = mainThread.get_id();
  auto timer = std::make_unique<TkfxTimer>();
  timer->SetInterval(100);
  timer->SetNotifyEvents(neAsynchronous);
  timer->SetOnTimer([&](TkfxTimer& t) {
    if (!loop.IsMainThread() || t.IsCurrentThread()) allOnMain = false;
    std::lock_guard lk(m);
    handlerThreads.push_back(std::this_thread::get_id());
  });
  timer->SetEnabled(true);
  bool ticked = WaitUntil([&] {
    std::lock_guard lk(m);
    return handlerThreads.size() >= 3;
  });
  // The order matters: the timer is freed first so that it queues no more ticks, then the loop is
  // stopped and joined. After that handlerThreads can be read without the mutex.
  FreeTimer(timer);
  loop.Quit();
  mainThread.join();
  // Asserted only after the join, because a failed ASSERT returns at once, and destroying a
  // joinable std::thread terminates the process.
  ASSERT_TRUE(ticked);
  EXPECT_TRUE(allOnMain.load());
  for (auto id : handlerThreads) EXPECT_EQ(id, mainId);
}

// A tick still queued for the main thread when its timer is freed must find the timer gone.
TEST_F(SupportTimer, QueuedTickOfFreedTimerIsDropped) {
  TkfxMainLoop loop;  // this test's thread is the main thread
  SetMainThreadDispatcher(&loop);
  std::atomic<int> ticks{0};
  auto timer = std::make_unique<TkfxTimer>();
  timer->SetInterval(100);
  timer->SetNotifyEvents(neAsynchronous);
  timer->SetOnTimer([&](TkfxTimer& t) {
    ++ticks;
    (void)t.Interval();  // touches the timer: a use after free if the call were not dropped
  });
  timer->SetEnabled(true);
  ASSERT_TRUE(WaitUntil([&] { return loop.PendingCount() >= 1; }));
  FreeTimer(timer);
  // The dropped tick still counts as processed: its entry leaves the queue although the handler is
  // not called.
  EXPECT_GE(loop.ProcessPending(), 1u);
  EXPECT_EQ(ticks.load(), 0);
}

// The tick of a timer whose thread has ended already; its handler frees the timer.
TEST_F(SupportTimer, FreeTimerInsideQueuedHandlerAfterThreadEnded) {
  TkfxMainLoop loop;
  SetMainThreadDispatcher(&loop);
  auto destroyed = std::make_shared<std::atomic<bool>>(false);
  std::unique_ptr<TkfxTimer> holder = std::make_unique<ProbeTimer>(destroyed);
  bool aliveAfterFree = false, resetInHandler = false;
  holder->SetInterval(100);
  holder->SetNotifyEvents(neAsynchronous);
  holder->SetOnTimer([&](TkfxTimer& self) {
    // The timer's thread has ended and can no longer do the destruction, so it falls to the code
    // that delivers this tick.
    FreeTimer(holder);
    resetInHandler = holder == nullptr;
    aliveAfterFree = !destroyed->load() && self.Interval() == 100;
  });
  holder->SetEnabled(true);
  ASSERT_TRUE(WaitUntil([&] { return loop.PendingCount() >= 1; }));
  // Disabling ends the thread but leaves the queued tick deliverable, unlike freeing, which drops
  // it.
  holder->SetEnabled(false);
  ASSERT_TRUE(WaitUntil([&] { return holder->Finished(); }));
  loop.ProcessPending();
  EXPECT_TRUE(resetInHandler);
  EXPECT_TRUE(aliveAfterFree);
  EXPECT_TRUE(destroyed->load());  // freed once the handler returned, not leaked
}

// The same while the timer's thread still counts down: that thread ends at once (terminated), yet the queued
// call that is still running the handler frees the timer, after the handler returned.
TEST_F(SupportTimer, FreeTimerInsideQueuedHandlerWhileItsThreadStillRuns) {
  TkfxMainLoop loop;
  SetMainThreadDispatcher(&loop);
  auto destroyed = std::make_shared<std::atomic<bool>>(false);
  std::unique_ptr<TkfxTimer> holder = std::make_unique<ProbeTimer>(destroyed);
  bool aliveAfterFree = false, resetInHandler = false;
  holder->SetInterval(100);
  holder->SetNotifyEvents(neAsynchronous);
  holder->SetOnTimer([&](TkfxTimer& self) {
    FreeTimer(holder);
    resetInHandler = holder == nullptr;
    std::this_thread::sleep_for(milliseconds(300));  // time for the timer's thread to end meanwhile
    aliveAfterFree = !destroyed->load() && self.Interval() == 100;
  });
  holder->SetEnabled(true);
  ASSERT_TRUE(WaitUntil([&] { return loop.PendingCount() >= 1; }));
  loop.ProcessPending();
  EXPECT_TRUE(resetInHandler);
  EXPECT_TRUE(aliveAfterFree);
  EXPECT_TRUE(destroyed->load());  // freed once the handler returned, not leaked
}

TEST_F(SupportTimer, SynchronousTickWaitsAndFreeingFromMainThreadDoesNotDeadlock) {
  TkfxMainLoop loop;
  SetMainThreadDispatcher(&loop);
  std::atomic<int> ticks{0};
  std::thread::id handlerThread;
  auto timer = std::make_unique<TkfxTimer>();
  timer->SetInterval(0);
  timer->SetNotifyEvents(neSynchronous);
  timer->SetOnTimer([&](TkfxTimer&) {
    // A plain variable is enough, as the handler runs inside ProcessPending on the test's own
    // thread.
    handlerThread = std::this_thread::get_id();
    ++ticks;
  });
  timer->SetEnabled(true);
  ASSERT_TRUE(WaitUntil([&] { return loop.PendingCount() == 1; }));
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_EQ(loop.PendingCount(), 1u);  // the timer waits for its tick instead of queueing more
  EXPECT_EQ(loop.ProcessPending(), 1u);
  EXPECT_EQ(ticks.load(), 1);
  EXPECT_EQ(handlerThread, std::this_thread::get_id());

  // Waits for a second tick to be queued, so that the timer thread is blocked on it when the timer
  // is freed.
  ASSERT_TRUE(WaitUntil([&] { return loop.PendingCount() == 1; }));
  auto start = Clock::now();
  FreeTimer(timer);  // the timer thread is blocked waiting for this very thread
  EXPECT_LT(MsSince(start), 1000);
  // Empties whatever is left in the queue; the count staying at one shows that the second tick
  // never reached the handler.
  loop.ProcessPending();
  EXPECT_EQ(ticks.load(), 1);
}

}  // namespace
}  // namespace corvane
