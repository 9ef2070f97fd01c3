#pragma once
#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>

#include "support/dispatcher.h"
#include "support/threads.h"

namespace corvane {

// Fires OnTimer every Interval ms (rounded up to the next 100 ms, plus handler time) on its own
// thread, or hands the call to the main thread (NotifyEvents). Interval <= 0 fires continuously.
// The thread starts at the first SetEnabled(true); SetEnabled(false) terminates it for good.
// Free it with FreeTimer, which is safe from inside its own handler.
class TkfxTimer : public TkfxIdThread {
 public:
  using TTimerEvent = std::function<void(TkfxTimer&)>;
  using TTimerExceptionEvent = std::function<void(TkfxTimer&, const std::exception&)>;

  TkfxTimer();
  ~TkfxTimer() override;

  bool Enabled() const { return !Stopped(); }
  void SetEnabled(bool value);
  std::int32_t Interval() const { return interval_.load(); }
  void SetInterval(std::int32_t ms) { interval_.store(ms); }
  TwsNotifyEvent NotifyEvents() const { return notifyEvents_.load(); }
  void SetNotifyEvents(TwsNotifyEvent value) { notifyEvents_.store(value); }

  TTimerEvent OnTimer() const;
  void SetOnTimer(TTimerEvent handler);
  TTimerExceptionEvent OnException() const;
  void SetOnException(TTimerExceptionEvent handler);

 protected:
  void Run() override;
  // Calls OnTimer with IsExecuting set; an exception goes to OnException if set, else propagates.
  virtual void DoOnTimer();
  virtual void DoOnException(const std::exception& e);
  // Disconnects queued main-thread calls, terminates and joins. A subclass that overrides
  // DoOnTimer/DoOnException/Run calls this first in its destructor. Safe to call twice.
  void Shutdown();

 private:
  friend void FreeTimer(std::unique_ptr<TkfxTimer>& timer);
  struct Link;  // shared with calls queued to the main thread, which may outlive the timer

  std::function<void()> MainThreadCall() const;

  std::shared_ptr<Link> link_;
  mutable std::mutex handlersMutex_;
  TTimerEvent onTimer_;
  TTimerExceptionEvent onException_;
  std::atomic<std::int32_t> interval_{60000};
  std::atomic<TwsNotifyEvent> notifyEvents_{neNoSync};
};

// Stops and frees a timer; nullptr does nothing. From another thread while the timer is idle it
// terminates the timer, waits up to about a second for its thread to end, destroys it and resets
// the pointer. From the timer's own thread, or while its handler runs, it only terminates the timer
// and resets the pointer: the timer frees itself once the handler has returned.
// So when the handler may be running on another thread, FreeTimer can return before it finished:
// what the handler uses must outlive it, or disable the timer and wait for Finished() first.
void FreeTimer(std::unique_ptr<TkfxTimer>& timer);

}  // namespace corvane
