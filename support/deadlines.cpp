#include "support/deadlines.h"

#include <pthread.h>

namespace corvane {

TkfxDeadlines::~TkfxDeadlines() {
  {
    std::lock_guard<std::mutex> g(lock_);
    stop_ = true;
    due_.clear();
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

TkfxDeadlines::Ticket TkfxDeadlines::Schedule(Clock::time_point when, std::function<void()> call) {
  Ticket ticket;
  {
    std::lock_guard<std::mutex> g(lock_);
    if (stop_ || closed_) return ticket;
    // The thread is woken only for a call due before the one it sleeps for.
    const bool earliest = due_.empty() || when < due_.begin()->first.first;
    ticket = {when, ++nextSeq_};
    due_.emplace(std::make_pair(when, ticket.seq), std::move(call));
    if (!thread_.joinable()) thread_ = std::thread([this] { Run(); });
    if (!earliest) return ticket;
  }
  cv_.notify_all();
  return ticket;
}

void TkfxDeadlines::Cancel(const Ticket& ticket) {
  if (ticket.seq == 0) return;
  std::function<void()> call;  // destroyed outside the lock: what it captured may take locks of its own
  {
    std::lock_guard<std::mutex> g(lock_);
    auto it = due_.find(std::make_pair(ticket.when, ticket.seq));
    if (it == due_.end()) return;
    call = std::move(it->second);
    due_.erase(it);
  }
}

void TkfxDeadlines::Close() {
  std::unique_lock<std::mutex> g(lock_);
  closed_ = true;
  due_.clear();
  // A scheduled call must not invoke Close, since running_ stays true until that call returns.
  idle_.wait(g, [this] { return !running_; });
}

void TkfxDeadlines::Reopen() {
  std::lock_guard<std::mutex> g(lock_);
  closed_ = false;
}

void TkfxDeadlines::Run() {
  pthread_setname_np(pthread_self(), "Deadlines");
  std::unique_lock<std::mutex> g(lock_);
  while (!stop_) {
    if (due_.empty()) {
      cv_.wait(g);
      continue;
    }
    auto first = due_.begin();
    const Clock::time_point when = first->first.first;  // the entry may be gone while this waits
    if (Clock::now() < when) {
      cv_.wait_until(g, when);
      continue;
    }
    auto call = std::move(first->second);
    due_.erase(first);
    running_ = true;
    g.unlock();
    call();
    call = nullptr;
    g.lock();
    running_ = false;
    idle_.notify_all();
  }
}

}  // namespace corvane
