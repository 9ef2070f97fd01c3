#include "support/timer.h"

#include <chrono>
#include <thread>
#include <utility>

namespace corvane {

struct TkfxTimer::Link {
  // Held while a queued call runs DoOnTimer, and by the timer's destructor to disconnect:
  // so a timer is never freed under a running queued call. Recursive: the handler may call FreeTimer.
  std::recursive_mutex mutex;
  TkfxTimer* timer = nullptr;
  int depth = 0;                        // queued calls of this timer running now
  std::unique_ptr<TkfxTimer> deferred;  // freed when the running queued call ends
};

TkfxTimer::TkfxTimer() : TkfxIdThread(false, true, std::string()), link_(std::make_shared<Link>()) {
  link_->timer = this;
  // Not started here despite createSuspended == false: owners configure, then enable.
}

TkfxTimer::~TkfxTimer() { Shutdown(); }

void TkfxTimer::Shutdown() {
  {
    std::lock_guard lk(link_->mutex);
    link_->timer = nullptr;
  }
  TerminateAndWait();
}

void TkfxTimer::SetEnabled(bool value) {
  if (value) {
    Start();
  } else {
    Terminate();
  }
}

TkfxTimer::TTimerEvent TkfxTimer::OnTimer() const {
  std::lock_guard lk(handlersMutex_);
  return onTimer_;
}

void TkfxTimer::SetOnTimer(TTimerEvent handler) {
  std::lock_guard lk(handlersMutex_);
  onTimer_ = std::move(handler);
}

TkfxTimer::TTimerExceptionEvent TkfxTimer::OnException() const {
  std::lock_guard lk(handlersMutex_);
  return onException_;
}

void TkfxTimer::SetOnException(TTimerExceptionEvent handler) {
  std::lock_guard lk(handlersMutex_);
  onException_ = std::move(handler);
}

std::function<void()> TkfxTimer::MainThreadCall() const {
  return [link = link_] {
    std::unique_ptr<TkfxTimer> toFree;  // destroyed after the lock is released
    std::lock_guard lk(link->mutex);
    TkfxTimer* timer = link->timer;
    if (!timer) return;  // freed while the call waited in the queue
    ++link->depth;
    try {
      timer->DoOnTimer();
    } catch (const std::exception& e) {
      try {
        timer->DoOnException(e);
      } catch (...) {
      }
    } catch (...) {
    }
    if (--link->depth == 0) toFree = std::move(link->deferred);
  };
}

void TkfxTimer::Run() {
  RecordThreadId();
  try {
    std::int64_t countdown = Interval();
    while (countdown > 0) {
      SleepFor(std::chrono::milliseconds(100));
      countdown -= 100;
      if (Terminated()) return;
    }
    switch (NotifyEvents()) {
      case neNoSync:
        DoOnTimer();
        break;
      case neAsynchronous:
        QueueMethod(MainThreadCall());
        break;
      case neSynchronous:
        // Gives up once terminated: an owner freeing the timer from the main thread must not
        // deadlock against a tick that waits for that same thread.
        SynchronizeMethodUntil(MainThreadCall(), [this] { return Terminated(); });
        break;
    }
  } catch (const std::exception& e) {
    try {
      DoOnException(e);
    } catch (...) {
    }
  } catch (...) {
  }
}

void TkfxTimer::DoOnTimer() {
  auto handler = OnTimer();
  if (!handler) return;
  SetIsExecuting(true);
  try {
    handler(*this);
  } catch (const std::exception& e) {
    SetIsExecuting(false);
    if (!OnException()) throw;
    DoOnException(e);
    return;
  } catch (...) {
    SetIsExecuting(false);
    throw;
  }
  SetIsExecuting(false);
}

void TkfxTimer::DoOnException(const std::exception& e) {
  auto handler = OnException();
  if (!handler) return;
  SetIsExecuting(true);
  try {
    handler(*this, e);
  } catch (...) {
    SetIsExecuting(false);
    throw;
  }
  SetIsExecuting(false);
}

void FreeTimer(std::unique_ptr<TkfxTimer>& timer) {
  if (!timer) return;
  {
    // Inside a queued call of this timer on this thread (the lock is recursive; another thread's queued call
    // would hold it): that call frees the timer once the handler returned. Its thread, terminated, may end
    // before then and must not free it under the handler.
    std::shared_ptr<TkfxTimer::Link> link = timer->link_;
    std::unique_lock lk(link->mutex, std::try_to_lock);
    if (lk.owns_lock() && link->depth > 0) {
      timer->Terminate();
      link->deferred = std::move(timer);
      return;
    }
  }
  if (!timer->IsCurrentThread() && !timer->IsExecuting()) {
    if (!timer->Terminated()) {
      timer->Terminate();
      for (int round = 0; round <= 1000 && !timer->Finished(); ++round) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    timer.reset();  // joins
    return;
  }
  if (timer->ReleaseToThread()) {
    (void)timer.release();  // the timer's thread deletes it when its loop ends
    return;
  }
  // Its thread has already ended, yet a handler runs: a queued call on this thread. The queued
  // call frees the timer once the handler returned.
  std::shared_ptr<TkfxTimer::Link> link = timer->link_;
  {
    std::lock_guard lk(link->mutex);
    if (link->depth > 0) {
      link->deferred = std::move(timer);
      return;
    }
  }
  timer.reset();
}

}  // namespace corvane
