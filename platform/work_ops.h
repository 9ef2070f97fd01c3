#pragma once
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace corvane {

// Work-operation threads: where steps that may block (application handlers, extraction of uploads) run, so
// that no event-loop thread ever waits on them. A connection keeps one thread for all its work, so its steps
// never run at the same time and run in the order they were posted.
class TkfxWorkOps {
 public:
  explicit TkfxWorkOps(int threads);
  ~TkfxWorkOps();  // runs what was posted, then ends the threads
  TkfxWorkOps(const TkfxWorkOps&) = delete;
  TkfxWorkOps& operator=(const TkfxWorkOps&) = delete;

  int Threads() const { return static_cast<int>(workers_.size()); }
  // Runs fn on thread index % Threads(). An exception that leaves fn is dropped (fn reports its own).
  void Post(unsigned index, std::function<void()> fn);
  // Tasks posted and not yet finished.
  std::size_t Pending() const;

 private:
  struct Worker {
    std::mutex lock;
    std::condition_variable cv;
    std::deque<std::function<void()>> tasks;
    bool stop = false;
    bool busy = false;
    std::thread thread;
  };
  static void Run(Worker& w, int index);
  std::vector<std::unique_ptr<Worker>> workers_;
};

}  // namespace corvane
