/*
 * Checks where and when calls meant for the main thread run. With no dispatcher set they run at
 * once on the caller; with a TkfxMainLoop installed they are queued, waited for or run in place,
 * depending on the function and the calling thread. The dispatcher is global, so the fixture
 * clears it after each test. Tests either drain the loop themselves with ProcessPending or Run, or
 * give Run a thread of its own.
 */
#include "support/dispatcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/exceptions.h"

namespace corvane {
namespace {

using std::chrono::milliseconds;

// Polls every 2 ms on the calling thread, so pred has to be fit for reading state that other
// threads change. It is tried before the clock is looked at, so a condition already met succeeds
// even with a zero timeout.
bool WaitFor(const std::function<bool()>& pred, milliseconds timeout = milliseconds(5000)) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(milliseconds(2));
  }
  return true;
}

class SupportDispatcher : public ::testing::Test {
 protected:
  void TearDown() override { SetMainThreadDispatcher(nullptr); }
};

TEST_F(SupportDispatcher, WithoutDispatcherCallsRunAtOnceOnTheCaller) {
  ASSERT_EQ(GetMainThreadDispatcher(), nullptr);
  std::thread::id ranOn;
  QueueMethod([&] { ranOn = std::this_thread::get_id(); });
  EXPECT_EQ(ranOn, std::this_thread::get_id());
  int n = 0;
  SynchronizeMethod([&] { ++n; });
  QueueOrRun([&] { ++n; });
  EXPECT_EQ(n, 2);
  EXPECT_THROW(SynchronizeMethod([] { throw std::logic_error("x"); }), std::logic_error);
}

TEST_F(SupportDispatcher, QueueMethodQueuesInOrderEvenOnTheMainThread) {
  TkfxMainLoop loop;
  SetMainThreadDispatcher(&loop);
  ASSERT_TRUE(loop.IsMainThread());
  std::vector<int> order;
  QueueMethod([&] { order.push_back(1); });
  QueueOrRun([&] { order.push_back(0); });  // on the main thread: runs now
  QueueMethod([&] { order.push_back(2); });
  std::thread worker([&] { QueueOrRun([&] { order.push_back(3); }); });  // off the main thread: queued
  // Joined before the queue is drained, so that 3 is surely queued behind 1 and 2.
  worker.join();
  EXPECT_EQ(order, std::vector<int>{0});
  EXPECT_EQ(loop.ProcessPending(), 3u);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
}

TEST_F(SupportDispatcher, SynchronizeMethodWaitsRunsOnMainAndRethrows) {
  TkfxMainLoop loop;
  SetMainThreadDispatcher(&loop);
  std::thread mainThread([&] { loop.Run(); });
  const auto mainId = mainThread.get_id();
  // The loop was made on this thread, which counts as the main one until Run starts elsewhere.
  // Without this wait the call below could run right here.
  EXPECT_TRUE(WaitFor([&] { return !loop.IsMainThread(); }));  // Run() has taken over the main-thread role

  std::atomic<bool> done{false};
  std::thread::id ranOn;
  SynchronizeMethod([&] {
    // Long enough that a SynchronizeMethod returning early would find done still false.
    std::this_thread::sleep_for(milliseconds(100));
    ranOn = std::this_thread::get_id();
    done = true;
  });
  EXPECT_TRUE(done.load());
  EXPECT_EQ(ranOn, mainId);

  try {
    SynchronizeMethod([] { throw EkfxListError("from main"); });
    ADD_FAILURE() << "no exception";
  } catch (const EkfxListError& e) {
    EXPECT_EQ(std::string(e.what()), "from main");
  }

  // On the main thread itself it runs at once instead of waiting for itself.
  bool nestedRanInline = false;
  // The outer call gets onto the main thread; if the inner one were queued there, it would wait
  // for a loop that is busy running its caller.
  SynchronizeMethod([&] {
    bool inner = false;
    SynchronizeMethod([&] { inner = true; });
    nestedRanInline = inner;
  });
  EXPECT_TRUE(nestedRanInline);

  loop.Quit();
  mainThread.join();
}

TEST_F(SupportDispatcher, DiscardedSynchronizedCallReleasesTheWaiter) {
  auto loop = std::make_unique<TkfxMainLoop>();
  SetMainThreadDispatcher(loop.get());
  std::atomic<bool> ran{false}, threwDiscarded{false};
  std::thread worker([&] {
    try {
      SynchronizeMethod([&] { ran = true; });
    } catch (const EkfxException&) {
      threwDiscarded = true;
    }
  });
  // One pending call means the worker has queued its call, so the reset hits a call someone waits
  // for.
  ASSERT_TRUE(WaitFor([&] { return loop->PendingCount() == 1; }));
  loop.reset();  // never runs the call; also uninstalls itself
  worker.join();
  EXPECT_FALSE(ran.load());
  EXPECT_TRUE(threwDiscarded.load());
  EXPECT_EQ(GetMainThreadDispatcher(), nullptr);
}

TEST_F(SupportDispatcher, SynchronizeMethodUntilGivesUpWhenCancelled) {
  TkfxMainLoop loop;
  SetMainThreadDispatcher(&loop);
  std::atomic<bool> cancel{false}, ran{false};
  // -1 stands for "not returned yet", as giving up returns 0.
  std::atomic<int> result{-1};
  std::thread worker([&] { result = SynchronizeMethodUntil([&] { ran = true; }, [&] { return cancel.load(); }); });
  ASSERT_TRUE(WaitFor([&] { return loop.PendingCount() == 1; }));
  std::this_thread::sleep_for(milliseconds(30));
  EXPECT_EQ(result.load(), -1);  // still waiting
  cancel = true;
  worker.join();
  EXPECT_EQ(result.load(), 0);
  // The call stays queued, so whatever it captures must outlive its waiter, as ran does here.
  loop.ProcessPending();  // a given-up call may still run later
  EXPECT_TRUE(ran.load());
}

TEST_F(SupportDispatcher, QuitEndsRunAfterTheCurrentCall) {
  TkfxMainLoop loop;
  loop.Quit();
  loop.Run();  // an earlier Quit is not lost: returns at once
  std::vector<int> order;
  loop.Post([&] { order.push_back(1); });
  loop.Post([&] {
    order.push_back(2);
    loop.Quit();
  });
  loop.Post([&] { order.push_back(3); });
  // The first Run used up the earlier Quit, so this one runs 1 and 2 and leaves 3 queued.
  loop.Run();
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  EXPECT_EQ(loop.PendingCount(), 1u);
}

}  // namespace
}  // namespace corvane
