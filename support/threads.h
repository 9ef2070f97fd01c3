#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

namespace corvane {

// A worker thread that calls Run() over and over until stopped or terminated.
//
// The base never starts its thread from its constructor: Run is virtual and would race with the
// derived constructors. The std::thread starts on the first Start(); a most-derived class created
// with createSuspended == false calls Start() at the end of its own constructor (TkfxTimer defers
// it to the first Enabled = true instead, so it never fires before its owner configured it).
//
// Likewise a class that overrides Run (or anything Run calls) must call TerminateAndWait() in its
// destructor, so the thread is gone before the derived part is.
//
// Free-on-terminate: an owner that gives up its std::unique_ptr (release()) after ReleaseToThread()
// or SetFreeOnTerminate(true) lets the object delete itself on its own thread when the loop ends.
class TkfxIdThread {
 public:
  // loop == false: Run is called once and the thread ends.
  TkfxIdThread(bool createSuspended, bool loop, std::string name);
  virtual ~TkfxIdThread();
  TkfxIdThread(const TkfxIdThread&) = delete;
  TkfxIdThread& operator=(const TkfxIdThread&) = delete;

  // Starts the thread the first time; later resumes a stopped thread. No effect once terminated.
  void Start();
  // The loop pauses after the current Run until Start().
  void Stop();
  // The loop ends after the current Run; wakes SleepFor and a stopped loop. Never undone.
  void Terminate();
  bool Terminated() const { return terminated_.load(); }
  // True while not running the loop: not started yet, stopped, or terminated.
  bool Stopped() const;
  // True when no thread runs for this object: never started, or its loop has ended.
  bool Finished() const;
  // Joins the thread (returns at once if it never started). Call Terminate first for a looping
  // thread. Throws EkfxException when called from the thread itself.
  void WaitFor();

  // Only takes effect if set before the loop ends, and only with an owner that released the object.
  void SetFreeOnTerminate(bool value);
  bool FreeOnTerminate() const;
  // Hands ownership to the running thread: sets free-on-terminate and terminates. Returns false,
  // changing nothing, when no thread runs that could free the object (the caller keeps it then).
  bool ReleaseToThread();

  std::string DebugName() const;
  void SetDebugName(std::string name);  // applied to the OS thread when it starts (15 chars kept)
  bool CreateSuspended() const { return createSuspended_; }
  bool Loop() const { return loop_; }

  // Kernel thread id (gettid) of the worker; 0 until Run was first called.
  std::int64_t ThreadId() const { return threadId_.load(); }
  bool IsExecuting() const { return isExecuting_.load(); }
  void SetIsExecuting(bool value) { isExecuting_.store(value); }
  bool IsCurrentThread() const;

 protected:
  virtual void Run() = 0;
  // Sleeps up to duration; returns false early when (or if already) terminated, true otherwise.
  bool SleepFor(std::chrono::milliseconds duration);
  void RecordThreadId();
  // Terminate, then join unless called from the thread itself.
  void TerminateAndWait();

 private:
  void Execute();

  mutable std::mutex mutex_;  // guards the plain fields below and pairs with cv_
  std::condition_variable cv_;
  std::mutex joinMutex_;  // guards thread_ against concurrent create/join/detach
  std::thread thread_;
  std::atomic<std::thread::id> stdThreadId_{};
  std::atomic<bool> terminated_{false};
  std::atomic<bool> isExecuting_{false};
  std::atomic<std::int64_t> threadId_{0};
  bool started_ = false;
  bool stopped_ = true;
  bool finished_ = false;
  bool freeOnTerminate_ = false;
  const bool createSuspended_;
  const bool loop_;
  std::string name_;
};

}  // namespace corvane
