// The work-operation threads: every step runs, a step that blocks holds up only its own thread, the pool ends
// after what was posted, and a trickle of steps keeps to the thread that went idle last.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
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

}  // namespace
}  // namespace corvane::testing
