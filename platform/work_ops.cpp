#include "platform/work_ops.h"

#include "platform/tcp_server.h"

namespace corvane {

TkfxWorkOps::TkfxWorkOps(int threads) {
  if (threads < 1) threads = 1;
  for (int i = 0; i < threads; ++i) threads_.emplace_back([this, i] { Run(i); });
}

TkfxWorkOps::~TkfxWorkOps() {
  {
    std::lock_guard<std::mutex> g(lock_);
    stop_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
}

void TkfxWorkOps::Post(std::function<void()> fn) {
  bool wake = false;
  {
    std::lock_guard<std::mutex> g(lock_);
    tasks_.push_back(std::move(fn));
    // One thread on its way is enough: it wakes the next if more is waiting when it takes its step. Short
    // steps in a burst then run on the threads already awake instead of costing a wake-up each.
    wake = idle_ > 0 && waking_ == 0;
    if (wake) ++waking_;
  }
  if (wake) cv_.notify_one();
}

void TkfxWorkOps::Run(int index) {
  NameThisThread("Thread WorkOp", index);
  std::unique_lock<std::mutex> g(lock_);
  for (;;) {
    ++idle_;
    while (!stop_ && tasks_.empty()) {
      cv_.wait(g);
      if (waking_ > 0) --waking_;  // whichever thread wakes takes the wake-up on its way
    }
    --idle_;
    if (tasks_.empty()) return;  // stopping, and everything posted has run
    auto fn = std::move(tasks_.front());
    tasks_.pop_front();
    // More waiting behind this step, which may block: another thread takes it.
    bool wake = !tasks_.empty() && idle_ > 0 && waking_ == 0;
    if (wake) ++waking_;
    g.unlock();
    if (wake) cv_.notify_one();
    try {
      fn();
    } catch (...) {
    }
    fn = nullptr;  // what it holds goes before the lock is taken again
    g.lock();
  }
}

}  // namespace corvane
