#pragma once
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace corvane {

// Work-operation threads: where steps that may block (application handlers, extraction of uploads) run, so
// that no event-loop thread ever waits on them. Any idle thread takes the next step: a connection has at most
// one step in flight (its loop leaves it alone until the step hands it back), so its steps still run one at a
// time and in order, and a handler that stalls holds up only its own connection (and one thread).
class TkfxWorkOps {
 public:
  explicit TkfxWorkOps(int threads);
  ~TkfxWorkOps();  // runs what was posted, then ends the threads
  TkfxWorkOps(const TkfxWorkOps&) = delete;
  TkfxWorkOps& operator=(const TkfxWorkOps&) = delete;

  // Runs fn on the next idle thread. An exception that leaves fn is dropped (fn reports its own).
  void Post(std::function<void()> fn);

 private:
  // An idle thread, waiting to be handed the next step.
  struct Sleeper {
    std::condition_variable cv;
    bool woken = false;
  };
  void Run(int index);
  // Wakes the thread that went idle last (lock held): the threads that ran the last steps, their caches and
  // their allocator arenas still warm, take the next ones, and the others stay asleep.
  Sleeper* WakeOneLocked();
  // Before it sleeps, a thread that ran out of steps looks for the next one for a little while (giving its core
  // to whatever else wants it meanwhile): steps that come a few microseconds apart then cost no sleep and
  // wake-up each, which is most of a hand-over's price (the more on a virtual machine, where waking a thread on
  // an idle core is slow). One thread at a time does so; the others sleep at once.
  bool SpinForWork(std::unique_lock<std::mutex>& g);
  static constexpr int kSpinRounds = 64;
  std::mutex lock_;
  std::deque<std::function<void()>> tasks_;
  std::atomic<std::size_t> queued_{0};  // tasks_.size(), for the looking thread to read without the lock
  bool spinning_ = false;               // a thread is looking (under lock_)
  bool stop_ = false;
  std::vector<Sleeper*> idle_;  // most recently idle last
  int waking_ = 0;              // wake-ups sent and not yet taken by a thread
  // One per thread, owned here so that a wake-up can be sent after the lock is let go (the woken thread does not
  // then run into a lock still held) without outliving the thread it wakes.
  std::vector<std::unique_ptr<Sleeper>> sleepers_;
  std::vector<std::thread> threads_;
};

}  // namespace corvane
