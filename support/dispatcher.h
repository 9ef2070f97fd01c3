#pragma once
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace corvane {

// Where a timer (or other worker) runs its event handler.
enum TwsNotifyEvent { neNoSync, neAsynchronous, neSynchronous };

// The program's main thread as seen by worker threads: a GUI event loop, TkfxMainLoop, ...
class IkfxMainThreadDispatcher {
 public:
  virtual ~IkfxMainThreadDispatcher() = default;
  // Queues fn to run on the main thread; calls run in posting order.
  virtual void Post(std::function<void()> fn) = 0;
  virtual bool IsMainThread() const = 0;
};

// Global dispatcher; nullptr (the default) means there is no main thread to hand calls to.
void SetMainThreadDispatcher(IkfxMainThreadDispatcher* dispatcher);
IkfxMainThreadDispatcher* GetMainThreadDispatcher();

// Without an installed dispatcher all of the calls below run fn at once on the calling thread.

// Queues fn for the main thread and returns at once, even on the main thread (keeps posting order).
void QueueMethod(std::function<void()> fn);
// As QueueMethod, but runs fn at once when already on the main thread.
void QueueOrRun(std::function<void()> fn);
// Runs fn on the main thread and waits for it (at once when already there). An exception thrown
// by fn is rethrown here; EkfxException when the dispatcher discarded the call without running it.
void SynchronizeMethod(std::function<void()> fn);
// As SynchronizeMethod, but stops waiting once cancelled() returns true (checked every 10 ms):
// returns false then, and fn may still run later, so it must not refer to the caller's stack.
// Returns false as well when the call was discarded unrun.
bool SynchronizeMethodUntil(std::function<void()> fn, const std::function<bool()>& cancelled);

// A main thread for programs without a GUI loop, and for tests. Exceptions escaping a posted call
// are dropped so one faulty call cannot stop the loop (SynchronizeMethod still forwards its own).
// On destruction it uninstalls itself if installed, and discards the calls still queued.
class TkfxMainLoop : public IkfxMainThreadDispatcher {
 public:
  TkfxMainLoop();  // the constructing thread is the main thread until SetMainThread/Run
  ~TkfxMainLoop() override;
  TkfxMainLoop(const TkfxMainLoop&) = delete;
  TkfxMainLoop& operator=(const TkfxMainLoop&) = delete;

  void Post(std::function<void()> fn) override;
  bool IsMainThread() const override;

  void SetMainThread();
  // Makes the calling thread the main thread and runs posted calls until Quit().
  // A Quit() that came before Run() makes it return at once.
  void Run();
  void Quit();
  // Runs the calls queued at this moment (not those they post); returns how many ran.
  std::size_t ProcessPending();
  std::size_t PendingCount() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool quit_ = false;
  std::atomic<std::thread::id> mainThread_;
};

}  // namespace corvane
