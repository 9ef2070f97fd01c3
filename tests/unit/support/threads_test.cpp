/*
 * Tests the life cycle of a worker thread through a small subclass that counts its runs and passes
 * the work to a function given by the test. A thread is created stopped; Start lets it run, Stop
 * pauses it and Terminate ends it for good, while the loop flag decides whether Run repeats.
 * Because the work happens on another thread, results are shared through atomics and the tests
 * poll or wait before asserting.
 */
#include "support/threads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <thread>

#include "support/exceptions.h"

namespace corvane {
namespace {

using std::chrono::milliseconds;

// Checks the predicate before the deadline, so it is evaluated at least once even with a zero
// timeout.
bool Eventually(const std::function<bool()>& pred, milliseconds timeout = milliseconds(5000)) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(milliseconds(2));
  }
  return true;
}

class ProbeThread : public TkfxIdThread {
 public:
  explicit ProbeThread(bool loop, std::function<void(ProbeThread&)> body)
      : TkfxIdThread(true, loop, "probe"), body_(std::move(body)) {}
  // The thread has to end here, since Run uses runs and body_, which are destroyed before the base
  // class destructor is reached.
  ~ProbeThread() override { TerminateAndWait(); }
  using TkfxIdThread::SleepFor;
  std::atomic<int> runs{0};

 protected:
  void Run() override {
    ++runs;
    body_(*this);
  }

 private:
  std::function<void(ProbeThread&)> body_;
};

TEST(SupportIdThread, StopPausesAndStartResumesUntilTerminated) {
  ProbeThread t(true, [](ProbeThread& self) { self.SleepFor(milliseconds(2)); });
  EXPECT_TRUE(t.Stopped());
  EXPECT_EQ(t.ThreadId(), 0);
  t.Start();
  ASSERT_TRUE(Eventually([&] { return t.runs.load() >= 3; }));
  EXPECT_NE(t.ThreadId(), 0);
  EXPECT_EQ(t.DebugName(), "probe");

  t.Stop();
  EXPECT_TRUE(t.Stopped());
  std::this_thread::sleep_for(milliseconds(30));  // let the Run in progress finish
  int paused = t.runs.load();
  std::this_thread::sleep_for(milliseconds(60));
  EXPECT_EQ(t.runs.load(), paused);

  t.Start();
  EXPECT_TRUE(Eventually([&] { return t.runs.load() > paused + 2; }));

  t.Terminate();
  t.WaitFor();
  EXPECT_TRUE(t.Finished());
  int last = t.runs.load();
  t.Start();  // a terminated thread never runs again
  std::this_thread::sleep_for(milliseconds(30));
  EXPECT_EQ(t.runs.load(), last);
}

TEST(SupportIdThread, WithoutLoopRunsOnce) {
  ProbeThread t(false, [](ProbeThread&) {});
  t.Start();
  t.WaitFor();  // ends by itself
  EXPECT_EQ(t.runs.load(), 1);
  EXPECT_TRUE(t.Finished());
}

TEST(SupportIdThread, ExceptionInRunEndsTheThread) {
  ProbeThread t(true, [](ProbeThread&) { throw std::runtime_error("x"); });
  t.Start();
  t.WaitFor();  // would hang if the loop went on
  EXPECT_TRUE(t.Terminated());
  EXPECT_EQ(t.runs.load(), 1);
}

TEST(SupportIdThread, TerminateWakesSleepAndWaitForSelfThrows) {
  // These are declared before t, so the thread is ended before they are destroyed.
  std::atomic<int> slept{-1};
  std::atomic<bool> selfWaitThrew{false}, onItself{false};
  ProbeThread t(false, [&](ProbeThread& self) {
    onItself = self.IsCurrentThread();
    try {
      // A thread waiting for itself could never return, so this must throw. Catching it here lets
      // the body go on to the sleep.
      self.WaitFor();
    } catch (const EkfxException&) {
      selfWaitThrew = true;
    }
    slept = self.SleepFor(milliseconds(10000)) ? 1 : 0;
  });
  EXPECT_FALSE(t.IsCurrentThread());
  t.Start();
  // Gives the body time to reach SleepFor, so that Terminate interrupts a sleep in progress.
  std::this_thread::sleep_for(milliseconds(50));
  auto start = std::chrono::steady_clock::now();
  t.Terminate();
  t.WaitFor();
  EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(2000));
  // The initial value is -1, so 0 means that SleepFor did return, and returned false because it
  // was cut short.
  EXPECT_EQ(slept.load(), 0);
  EXPECT_TRUE(selfWaitThrew.load());
  EXPECT_TRUE(onItself.load());
}

}  // namespace
}  // namespace corvane
