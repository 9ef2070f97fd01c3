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
  {
    std::lock_guard<std::mutex> g(lock_);
    tasks_.push_back(std::move(fn));
  }
  cv_.notify_one();
}

void TkfxWorkOps::Run(int index) {
  NameThisThread("Thread WorkOp", index);
  std::unique_lock<std::mutex> g(lock_);
  for (;;) {
    cv_.wait(g, [&] { return stop_ || !tasks_.empty(); });
    if (tasks_.empty()) return;  // stopping, and everything posted has run
    auto fn = std::move(tasks_.front());
    tasks_.pop_front();
    g.unlock();
    try {
      fn();
    } catch (...) {
    }
    fn = nullptr;  // what it holds goes before the lock is taken again
    g.lock();
  }
}

}  // namespace corvane
