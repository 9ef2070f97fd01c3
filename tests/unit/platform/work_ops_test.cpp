// The work-operation threads: every step runs, a step that blocks holds up only its own thread, the pool ends
// after what was posted, and a trickle of steps keeps to the thread that went idle last.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "platform/work_ops.h"

namespace corvane::testing {
namespace {

TEST(WorkOpsTest, RunsEveryStepFromManyPostersAndWhatWasPostedBeforeItEnds) {
  std::atomic<int> ran{0};
  {
    TkfxWorkOps pool(4);
    std::vector<std::thread> posters;
    for (int p = 0; p < 4; ++p)
      posters.emplace_back([&] {
        for (int i = 0; i < 500; ++i) pool.Post([&] { ++ran; });
      });
    for (auto& t : posters) t.join();
  }  // the destructor runs what is still queued
  EXPECT_EQ(ran.load(), 2000);
}

TEST(WorkOpsTest, AStepThatBlocksHoldsUpOnlyItsOwnThread) {
  TkfxWorkOps pool(2);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> other;
  pool.Post([released] { released.wait(); });
  pool.Post([&] { other.set_value(); });
  EXPECT_EQ(other.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
  release.set_value();
}

TEST(WorkOpsTest, ATrickleOfStepsKeepsToTheThreadThatWentIdleLast) {
  TkfxWorkOps pool(8);
  std::set<std::thread::id> used;
  for (int i = 0; i < 40; ++i) {
    std::promise<std::thread::id> done;
    pool.Post([&] { done.set_value(std::this_thread::get_id()); });
    used.insert(done.get_future().get());
    // (Time for the thread to go idle again; with none it may still be on its way, and another takes a step.)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_LE(used.size(), 2u) << "steps spread over the idle threads instead of the warm one";
}

// A thread that has just run out of steps looks for the next one a while before it sleeps: steps posted at
// every moment of that (at once, during it, just after it gave up) must run, and a pool ending while a thread
// looks must still end.
TEST(WorkOpsTest, StepsPostedWhileAThreadLooksForWorkRunAndThePoolStillEnds) {
  for (int threads : {1, 3}) {
    TkfxWorkOps pool(threads);
    for (int i = 0; i < 300; ++i) {
      std::promise<void> done;
      pool.Post([&] { done.set_value(); });
      ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready)
          << "step " << i << " on " << threads << " threads never ran";
      // Spread over the looking phase and past it.
      if (i % 3 == 1) std::this_thread::sleep_for(std::chrono::microseconds(i * 3));
    }
  }
  for (int i = 0; i < 50; ++i) {
    // (Detached: a pool that never ends fails the test instead of hanging it.)
    auto ended = std::make_shared<std::promise<void>>();
    auto endedFuture = ended->get_future();
    std::thread([ended] {
      {
        TkfxWorkOps pool(2);
        std::promise<void> done;
        pool.Post([&] { done.set_value(); });
        done.get_future().wait();  // its thread is looking for the next step now
      }
      ended->set_value();
    }).detach();
    ASSERT_EQ(endedFuture.wait_for(std::chrono::seconds(5)), std::future_status::ready) << "the pool did not end";
  }
}

}  // namespace
}  // namespace corvane::testing
