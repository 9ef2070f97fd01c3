/*
 * Hands calls from worker threads to the main thread through one global dispatcher pointer, and
 * supplies a main loop that drains a mutex-guarded queue. The queueing functions post and return.
 * The synchronizing ones wrap fn in a ticket, post it and sleep on a SyncState shared with that
 * ticket. The first outcome reported wins: from Execute once fn has run, or from the ticket's
 * destructor.
 */
#include "support/dispatcher.h"

#include <chrono>
#include <exception>
#include <memory>
#include <utility>

#include "support/exceptions.h"

namespace corvane {

namespace {

// Not owned: an installed dispatcher must outlive its use by other threads, since clearing this
// does not recall a pointer already loaded.
std::atomic<IkfxMainThreadDispatcher*> gDispatcher{nullptr};

// Shared by waiter and ticket, so a waiter that gives up early leaves valid memory for the ticket
// to report into.
struct SyncState {
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
  bool ran = false;
  std::exception_ptr error;
};

// Travels with the posted call. If the dispatcher drops the call unrun, the last copy's destructor
// still wakes the waiter, so a thread never waits forever on a main loop that went away.
class SyncTicket {
 public:
  SyncTicket(std::shared_ptr<SyncState> state, std::function<void()> fn)
      : state_(std::move(state)), fn_(std::move(fn)) {}
  ~SyncTicket() { Finish(false, nullptr); }
  SyncTicket(const SyncTicket&) = delete;
  SyncTicket& operator=(const SyncTicket&) = delete;

  void Execute() {
    std::exception_ptr error;
    try {
      fn_();
    } catch (...) {
      error = std::current_exception();
    }
    fn_ = nullptr;  // release what fn captured on this thread, before the waiter goes on
    Finish(true, std::move(error));  // the waiter becomes the exception's only owner
  }

 private:
  void Finish(bool ran, std::exception_ptr error) {
    std::lock_guard lk(state_->mutex);
    // The destructor reports again after Execute; this check keeps the earlier result.
    if (state_->done) return;
    state_->done = true;
    state_->ran = ran;
    state_->error = std::move(error);
    state_->cv.notify_all();
  }

  std::shared_ptr<SyncState> state_;
  std::function<void()> fn_;
};

std::shared_ptr<SyncState> PostSync(IkfxMainThreadDispatcher& d, std::function<void()> fn) {
  auto state = std::make_shared<SyncState>();
  // std::function needs a copyable callable and SyncTicket is not one, hence the shared_ptr. The
  // local reference ends on return, so only the posted copies keep the ticket alive.
  auto ticket = std::make_shared<SyncTicket>(state, std::move(fn));
  d.Post([ticket] { ticket->Execute(); });
  return state;
}

void RunDropping(std::function<void()>& fn) {
  try {
    fn();
  } catch (...) {
  }
}

}  // namespace

void SetMainThreadDispatcher(IkfxMainThreadDispatcher* dispatcher) { gDispatcher.store(dispatcher); }

IkfxMainThreadDispatcher* GetMainThreadDispatcher() { return gDispatcher.load(); }

void QueueMethod(std::function<void()> fn) {
  if (auto* d = GetMainThreadDispatcher()) {
    d->Post(std::move(fn));
  } else {
    fn();
  }
}

void QueueOrRun(std::function<void()> fn) {
  auto* d = GetMainThreadDispatcher();
  if (d && !d->IsMainThread()) {
    d->Post(std::move(fn));
  } else {
    fn();
  }
}

void SynchronizeMethod(std::function<void()> fn) {
  auto* d = GetMainThreadDispatcher();
  // The main thread must run fn in place: waiting for its own queue would block it forever.
  if (!d || d->IsMainThread()) {
    fn();
    return;
  }
  auto state = PostSync(*d, std::move(fn));
  std::unique_lock lk(state->mutex);
  state->cv.wait(lk, [&] { return state->done; });
  if (std::exception_ptr error = std::move(state->error)) std::rethrow_exception(error);
  if (!state->ran) throw EkfxException("The main thread discarded a synchronized call");
}

bool SynchronizeMethodUntil(std::function<void()> fn, const std::function<bool()>& cancelled) {
  auto* d = GetMainThreadDispatcher();
  if (!d || d->IsMainThread()) {
    fn();
    return true;
  }
  auto state = PostSync(*d, std::move(fn));
  std::unique_lock lk(state->mutex);
  while (!state->cv.wait_for(lk, std::chrono::milliseconds(10), [&] { return state->done; })) {
    lk.unlock();
    bool stop = cancelled();  // not under our lock: it may take locks of its own
    lk.lock();
    // The call may have finished while the lock was released; its outcome then counts more than
    // the cancellation, and the next wait_for returns at once.
    if (stop && !state->done) return false;
  }
  if (std::exception_ptr error = std::move(state->error)) std::rethrow_exception(error);
  return state->ran;
}

TkfxMainLoop::TkfxMainLoop() : mainThread_(std::this_thread::get_id()) {}

TkfxMainLoop::~TkfxMainLoop() {
  IkfxMainThreadDispatcher* self = this;
  // Clears the global pointer only if it still refers to this loop, so a dispatcher installed
  // later stays.
  gDispatcher.compare_exchange_strong(self, nullptr);
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lk(mutex_);
    dropped.swap(queue_);
  }
  // dropped is destroyed here, outside the lock: discarded synchronized calls wake their waiters.
}

void TkfxMainLoop::Post(std::function<void()> fn) {
  {
    std::lock_guard lk(mutex_);
    queue_.push_back(std::move(fn));
  }
  cv_.notify_one();
}

bool TkfxMainLoop::IsMainThread() const { return mainThread_.load() == std::this_thread::get_id(); }

// ProcessPending does not set the thread, so a thread other than the constructing one should call
// this before pumping with it.
void TkfxMainLoop::SetMainThread() { mainThread_.store(std::this_thread::get_id()); }

void TkfxMainLoop::Run() {
  SetMainThread();
  for (;;) {
    std::function<void()> fn;
    {
      std::unique_lock lk(mutex_);
      cv_.wait(lk, [this] { return quit_ || !queue_.empty(); });
      if (quit_) {
        // Consumes the request so that Run can be called again. Quitting goes before queued calls,
        // which stay in the queue for a later Run or ProcessPending.
        quit_ = false;
        return;
      }
      fn = std::move(queue_.front());
      queue_.pop_front();
    }
    RunDropping(fn);
  }
}

void TkfxMainLoop::Quit() {
  {
    std::lock_guard lk(mutex_);
    // Set under the lock, so Run cannot miss the wake-up between testing quit_ and going to sleep.
    quit_ = true;
  }
  cv_.notify_all();
}

std::size_t TkfxMainLoop::ProcessPending() {
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard lk(mutex_);
    // Taking the whole queue at once bounds the work: a call that posts itself again waits for the
    // next round.
    batch.swap(queue_);
  }
  std::size_t n = 0;
  while (!batch.empty()) {
    auto fn = std::move(batch.front());
    batch.pop_front();
    RunDropping(fn);
    // A call that threw is counted as well.
    ++n;
  }
  return n;
}

std::size_t TkfxMainLoop::PendingCount() const {
  std::lock_guard lk(mutex_);
  return queue_.size();
}

}  // namespace corvane
