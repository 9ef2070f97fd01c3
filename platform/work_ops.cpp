#include "platform/work_ops.h"

#include "platform/tcp_server.h"

namespace corvane {

TkfxWorkOps::TkfxWorkOps(int threads) {
  if (threads < 1) threads = 1;
  for (int i = 0; i < threads; ++i) sleepers_.push_back(std::make_unique<Sleeper>());
  for (int i = 0; i < threads; ++i) threads_.emplace_back([this, i] { Run(i); });
}

TkfxWorkOps::~TkfxWorkOps() {
  std::vector<Sleeper*> sleepers;
  {
    std::lock_guard<std::mutex> g(lock_);
    stop_ = true;
    sleepers.swap(idle_);
    for (Sleeper* s : sleepers) s->woken = true;
  }
  for (Sleeper* s : sleepers) s->cv.notify_one();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
}

TkfxWorkOps::Sleeper* TkfxWorkOps::WakeOneLocked() {
  Sleeper* s = idle_.back();
  idle_.pop_back();
  s->woken = true;
  ++waking_;
  return s;
}

void TkfxWorkOps::Post(std::function<void()> fn) {
  Sleeper* wake = nullptr;
  {
    std::lock_guard<std::mutex> g(lock_);
    tasks_.push_back(std::move(fn));
    queued_.store(tasks_.size(), std::memory_order_release);
    // One thread on its way is enough: it wakes the next if more is waiting when it takes its step. Short
    // steps in a burst then run on the threads already awake instead of costing a wake-up each. A thread
    // looking for work is on its way too.
    if (!idle_.empty() && waking_ == 0 && !spinning_) wake = WakeOneLocked();
  }
  if (wake) wake->cv.notify_one();
}

bool TkfxWorkOps::SpinForWork(std::unique_lock<std::mutex>& g) {
  if (spinning_) return false;
  spinning_ = true;
  g.unlock();
  for (int i = 0; i < kSpinRounds && queued_.load(std::memory_order_acquire) == 0; ++i) std::this_thread::yield();
  g.lock();
  spinning_ = false;
  // Found a step (or the pool stops): the caller looks again; otherwise it goes to sleep, and a step posted from
  // now on wakes it.
  return !tasks_.empty() || stop_;
}

void TkfxWorkOps::Run(int index) {
  NameThisThread("Thread WorkOp", index);
  Sleeper& me = *sleepers_[static_cast<std::size_t>(index)];
  std::unique_lock<std::mutex> g(lock_);
  for (;;) {
    while (!stop_ && tasks_.empty()) {
      if (SpinForWork(g)) continue;
      me.woken = false;
      idle_.push_back(&me);
      me.cv.wait(g, [&] { return me.woken; });
      --waking_;  // (stopping: harmless)
    }
    if (tasks_.empty()) return;  // stopping, and everything posted has run
    auto fn = std::move(tasks_.front());
    tasks_.pop_front();
    queued_.store(tasks_.size(), std::memory_order_relaxed);
    // More waiting behind this step, which may block: another thread takes it.
    Sleeper* wake = !tasks_.empty() && !idle_.empty() && waking_ == 0 ? WakeOneLocked() : nullptr;
    g.unlock();
    if (wake) wake->cv.notify_one();
    try {
      fn();
    } catch (...) {
    }
    fn = nullptr;  // what it holds goes before the lock is taken again
    g.lock();
  }
}

}  // namespace corvane
