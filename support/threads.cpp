#include "support/threads.h"

#include <pthread.h>
#include <unistd.h>

#include <memory>
#include <system_error>
#include <utility>

#include "support/exceptions.h"

namespace corvane {

TkfxIdThread::TkfxIdThread(bool createSuspended, bool loop, std::string name)
    : createSuspended_(createSuspended), loop_(loop), name_(std::move(name)) {}

TkfxIdThread::~TkfxIdThread() { TerminateAndWait(); }

void TkfxIdThread::Start() {
  {
    std::lock_guard lk(mutex_);
    if (terminated_.load()) return;
    if (started_) {
      if (stopped_) {
        stopped_ = false;
        cv_.notify_all();
      }
      return;
    }
  }
  // Only the first start creates the thread, so the thread itself never gets here.
  std::lock_guard jl(joinMutex_);
  std::lock_guard lk(mutex_);
  if (terminated_.load()) return;
  if (started_) {  // another caller started it meanwhile
    stopped_ = false;
    cv_.notify_all();
    return;
  }
  started_ = true;
  stopped_ = false;
  try {
    // Execute waits for mutex_ first, so thread_ and stdThreadId_ are set before it runs anything.
    thread_ = std::thread([this] { Execute(); });
  } catch (...) {
    started_ = false;
    stopped_ = true;
    throw;
  }
  stdThreadId_.store(thread_.get_id());
}

void TkfxIdThread::Stop() {
  std::lock_guard lk(mutex_);
  stopped_ = true;
}

// Notifications happen under mutex_ throughout: once it is released, a free-on-terminate thread
// may delete the object (and cv_) at any moment.
void TkfxIdThread::Terminate() {
  std::lock_guard lk(mutex_);
  terminated_.store(true);
  cv_.notify_all();
}

bool TkfxIdThread::Stopped() const {
  std::lock_guard lk(mutex_);
  return stopped_ || terminated_.load();
}

bool TkfxIdThread::Finished() const {
  std::lock_guard lk(mutex_);
  return !started_ || finished_;
}

void TkfxIdThread::WaitFor() {
  if (IsCurrentThread()) throw EkfxException("A thread cannot wait for itself");
  std::lock_guard jl(joinMutex_);
  if (thread_.joinable()) thread_.join();
}

void TkfxIdThread::SetFreeOnTerminate(bool value) {
  std::lock_guard lk(mutex_);
  freeOnTerminate_ = value;
}

bool TkfxIdThread::FreeOnTerminate() const {
  std::lock_guard lk(mutex_);
  return freeOnTerminate_;
}

bool TkfxIdThread::ReleaseToThread() {
  std::lock_guard lk(mutex_);
  if (!started_ || finished_) return false;
  freeOnTerminate_ = true;
  terminated_.store(true);
  cv_.notify_all();
  return true;  // this object may be gone as soon as the lock is released
}

std::string TkfxIdThread::DebugName() const {
  std::lock_guard lk(mutex_);
  return name_;
}

void TkfxIdThread::SetDebugName(std::string name) {
  std::lock_guard lk(mutex_);
  name_ = std::move(name);
}

bool TkfxIdThread::IsCurrentThread() const { return stdThreadId_.load() == std::this_thread::get_id(); }

bool TkfxIdThread::SleepFor(std::chrono::milliseconds duration) {
  std::unique_lock lk(mutex_);
  return !cv_.wait_for(lk, duration, [this] { return terminated_.load(); });
}

void TkfxIdThread::RecordThreadId() { threadId_.store(static_cast<std::int64_t>(gettid())); }

void TkfxIdThread::TerminateAndWait() {
  Terminate();
  if (IsCurrentThread()) {
    // Destroyed on its own thread (free-on-terminate): nobody is left to join it.
    std::lock_guard jl(joinMutex_);
    if (thread_.joinable()) thread_.detach();
  } else {
    WaitFor();
  }
}

void TkfxIdThread::Execute() {
  std::string name;
  {
    std::lock_guard lk(mutex_);  // handshake with Start()
    name = name_;
  }
  if (!name.empty()) pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());

  for (;;) {
    {
      std::unique_lock lk(mutex_);
      cv_.wait(lk, [this] { return terminated_.load() || !stopped_; });
      if (terminated_.load()) break;
    }
    RecordThreadId();
    try {
      Run();
    } catch (...) {
      Terminate();  // an exception escaping Run ends the thread rather than the process
    }
    if (!loop_) break;
  }

  bool freeSelf;
  {
    std::lock_guard lk(mutex_);
    finished_ = true;
    freeSelf = freeOnTerminate_;
  }
  if (freeSelf) {
    {
      std::lock_guard jl(joinMutex_);
      thread_.detach();
    }
    std::unique_ptr<TkfxIdThread> self(this);  // the owner released it: this thread is the last user
  }
}

}  // namespace corvane
