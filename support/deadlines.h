#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace corvane {

// Runs each scheduled call once its time has come, on one thread of its own that sleeps until the earliest
// one: nothing wakes while nothing is due. Calls must be short (they share the thread) and must not throw.
class TkfxDeadlines {
 public:
  using Clock = std::chrono::steady_clock;
  TkfxDeadlines() = default;
  ~TkfxDeadlines();  // what has not run yet is dropped
  TkfxDeadlines(const TkfxDeadlines&) = delete;
  TkfxDeadlines& operator=(const TkfxDeadlines&) = delete;

  // What names one scheduled call, for Cancel (a default one names none).
  struct Ticket {
    Clock::time_point when{};
    std::uint64_t seq = 0;
  };
  Ticket Schedule(Clock::time_point when, std::function<void()> call);
  Ticket Schedule(std::chrono::milliseconds after, std::function<void()> call) {
    return Schedule(Clock::now() + after, std::move(call));
  }
  // Drops that call unless it has run or runs now (then nothing happens): what it kept is freed at once.
  void Cancel(const Ticket& ticket);
  // Drops what has not run, waits for a call that runs, and refuses new ones until Reopen.
  void Close();
  void Reopen();

 private:
  void Run();

  mutable std::mutex lock_;
  std::condition_variable cv_;
  std::map<std::pair<Clock::time_point, std::uint64_t>, std::function<void()>> due_;  // by time, then order
  std::uint64_t nextSeq_ = 0;
  bool stop_ = false;
  bool closed_ = false;
  bool running_ = false;  // a call runs (outside the lock)
  std::condition_variable idle_;
  std::thread thread_;  // started by the first Schedule
};

}  // namespace corvane
