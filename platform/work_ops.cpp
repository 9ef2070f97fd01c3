#include "platform/work_ops.h"

#include "platform/tcp_server.h"

namespace corvane {

TkfxWorkOps::TkfxWorkOps(int threads) {
  if (threads < 1) threads = 1;
  for (int i = 0; i < threads; ++i) {
    workers_.push_back(std::make_unique<Worker>());
    Worker* w = workers_.back().get();
    w->thread = std::thread([w, i] { Run(*w, i); });
  }
}

TkfxWorkOps::~TkfxWorkOps() {
  for (auto& w : workers_) {
    {
      std::lock_guard<std::mutex> g(w->lock);
      w->stop = true;
    }
    w->cv.notify_all();
  }
  for (auto& w : workers_)
    if (w->thread.joinable()) w->thread.join();
}

void TkfxWorkOps::Post(unsigned index, std::function<void()> fn) {
  Worker& w = *workers_[index % workers_.size()];
  {
    std::lock_guard<std::mutex> g(w.lock);
    w.tasks.push_back(std::move(fn));
  }
  w.cv.notify_one();
}

std::size_t TkfxWorkOps::Pending() const {
  std::size_t n = 0;
  for (const auto& w : workers_) {
    std::lock_guard<std::mutex> g(w->lock);
    n += w->tasks.size() + (w->busy ? 1 : 0);
  }
  return n;
}

void TkfxWorkOps::Run(Worker& w, int index) {
  NameThisThread("Thread WorkOp", index);
  std::unique_lock<std::mutex> g(w.lock);
  for (;;) {
    w.cv.wait(g, [&] { return w.stop || !w.tasks.empty(); });
    if (w.tasks.empty()) return;  // stopping, and everything posted has run
    auto fn = std::move(w.tasks.front());
    w.tasks.pop_front();
    w.busy = true;
    g.unlock();
    try {
      fn();
    } catch (...) {
    }
    fn = nullptr;  // what it holds goes before the lock is taken again
    g.lock();
    w.busy = false;
  }
}

}  // namespace corvane
