// The work-operation threads: every step runs, a step that blocks holds up only its own thread, the pool ends
// after what was posted, and a trickle of steps keeps to the thread that went idle last.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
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

// Runs fn on a thread of its own and gives its verdict ("" for fine), or "hung" when it does not end in time: a
// pool that never ends then fails the test instead of hanging it.
std::string WithinSeconds(int seconds, std::function<std::string()> fn) {
  auto verdict = std::make_shared<std::promise<std::string>>();
  auto future = verdict->get_future();
  std::thread([verdict, fn = std::move(fn)] { verdict->set_value(fn()); }).detach();
  if (future.wait_for(std::chrono::seconds(seconds)) != std::future_status::ready) return "hung";
  return future.get();
}

// A thread that has just run out of steps looks for the next one a while before it sleeps: steps posted at
// every moment of that (at once, during it, just after it gave up) must run, and a pool ending while a thread
// looks must still end.
TEST(WorkOpsTest, StepsPostedWhileAThreadLooksForWorkRunAndThePoolStillEnds) {
  for (int threads : {1, 3}) {
    EXPECT_EQ(WithinSeconds(20,
                            [threads]() -> std::string {
                              TkfxWorkOps pool(threads);
                              for (int i = 0; i < 300; ++i) {
                                std::promise<void> done;
                                pool.Post([&] { done.set_value(); });
                                if (done.get_future().wait_for(std::chrono::seconds(5)) != std::future_status::ready)
                                  return "step " + std::to_string(i) + " never ran";
                                // Spread over the looking phase and past it.
                                if (i % 3 == 1) std::this_thread::sleep_for(std::chrono::microseconds(i * 3));
                              }
                              return "";
                            }),
              "")
        << threads << " threads";
  }
  EXPECT_EQ(WithinSeconds(20,
                          [] {
                            for (int i = 0; i < 50; ++i) {
                              TkfxWorkOps pool(2);
                              std::promise<void> done;
                              pool.Post([&] { done.set_value(); });
                              done.get_future().wait();  // its thread is looking for the next step now
                            }
                            return std::string();
                          }),
            "")
      << "a pool ended while its thread looked for work";
}

}  // namespace
}  // namespace corvane::testing
