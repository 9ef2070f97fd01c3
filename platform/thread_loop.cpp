// The thread driver: a connection with a thread of its own is served as a loop serves its connections, by the
// same LoopDriver (passes, settling, lingering), on that thread and for that connection alone. It waits in ppoll(2)
// on the socket; other threads wake it with a signal directed at the thread (a descriptor per connection would
// halve how many a process can serve). Handlers run here, inline: an application handler that blocks holds up its
// own connection only, which is what the thread mode is for.
#include <poll.h>
#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <mutex>
#include <typeinfo>

#include "platform/loop_driver.h"
#include "support/exceptions.h"

namespace corvane {

namespace {
// SIGURG: ignored by default, and sent by the kernel only to a socket owner set with F_SETOWN, which we never set.
constexpr int kWakeSignal = SIGURG;
void NoteWake(int) {}
}  // namespace

class TkfxThreadWake final : public TkfxLoopState {
 public:
  // A pass is asked for (a time limit ran out, a step resumed the connection, a message was queued).
  std::atomic<bool> due{false};
  // Other threads' output waits for room (TkfxIOHandler::DeferOtherThreadsWrites).
  std::atomic<bool> wantOut{false};

  // The waiting thread (its wake signal blocked outside the wait) from now on, until Detach.
  void Attach() {
    std::lock_guard<std::mutex> g(lock_);
    thread_ = ::pthread_self();
    attached_ = true;
  }
  void Detach() {
    std::lock_guard<std::mutex> g(lock_);
    attached_ = false;
  }
  // Any thread, after setting what it wants: a wait in progress ends, one about to begin ends at once (the
  // signal stays pending until the wait unblocks it). The own thread looks at the flags before it waits anyway.
  void Poke() {
    std::lock_guard<std::mutex> g(lock_);
    if (attached_ && !::pthread_equal(thread_, ::pthread_self())) ::pthread_kill(thread_, kWakeSignal);
  }

 private:
  std::mutex lock_;  // the thread stays alive while a signal is sent to it
  pthread_t thread_{};
  bool attached_ = false;
};

void TkfxTCPServer::PrepareThreadWakes() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction old {};
    if (::sigaction(kWakeSignal, nullptr, &old) != 0) return;
    // An application's own handler interrupts the wait as well; only the default (ignore) would not.
    if (old.sa_handler != SIG_DFL && old.sa_handler != SIG_IGN) return;
    struct sigaction sa {};
    sa.sa_handler = NoteWake;
    sa.sa_flags = SA_RESTART;  // other threads' restartable calls carry on; ppoll is never restarted
    ::sigemptyset(&sa.sa_mask);
    ::sigaction(kWakeSignal, &sa, nullptr);
  });
}

void TkfxTCPServer::ThreadWakeDue(TkfxThreadWake& wake) {
  wake.due = true;
  wake.Poke();
}

struct TkfxTCPServer::ThreadLoop final : TkfxTCPServer::LoopDriver {
  ThreadLoop(TkfxTCPServer& server, TkfxThreadWake& wake) : LoopDriver(server), wake(wake) {}
  void Run(const TkfxContextPtr& ctx);
  TkfxThreadWake& wake;

 protected:
  // A thread about to wait for its peer holds no receive memory meanwhile (an idle connection may wait for hours):
  // the buffer is taken again when bytes are there. (A paused one's step elsewhere owns its input.)
  void AfterPass(TkfxContext& c) override {
    if (!c.Paused()) c.Connection().IOHandler().InputBuffer().ReleaseStorage();
  }
  void Lingers(TkfxContext&) override {}  // the wait asks only for room to write from then on
  void Detach(const TkfxContextPtr&) override {}
};

void TkfxTCPServer::ThreadLoop::Run(const TkfxContextPtr& ctx) {
  TkfxIOHandler& io = ctx->Connection().IOHandler();
  const int fd = io.Handle();
  // Throttling waits inside reads and writes, and a handler of another kind writes through its own hooks: their
  // writes stay plain blocking ones, from whichever thread. Others' writes to a plain one never wait for this
  // peer: what the socket refuses waits, and this thread sends it when the socket has room.
  if (typeid(io) == typeid(TkfxIOHandler) && !io.Throttled())
    io.DeferOtherThreadsWrites([w = &wake](bool want) {
      w->wantOut = want;
      if (want) w->Poke();
    });
  // A close from another thread with output owed: its lingering starts here.
  io.SetLingerNotice([w = &wake] { w->Poke(); });
  // A pass now when the connect step left input (the bytes that came with a TLS handshake, say).
  bool due = !io.InputBufferIsEmpty();
  sigset_t open;  // the wait's mask: this thread's, with the wake signal let through
  ::pthread_sigmask(SIG_SETMASK, nullptr, &open);
  ::sigdelset(&open, kWakeSignal);
  while (!ctx->finished_.load()) {
    if (wake.due.exchange(false) || due) {
      due = false;
      if (TakeBack(ctx)) Pass(ctx);
      continue;
    }
    // Closed by another thread while its output waited: its clock started then.
    if (!ctx->lingering_ && io.Lingering()) StartLinger(ctx);
    const bool lingering = ctx->lingering_;
    if (lingering) {
      SweepLingering();
      if (ctx->finished_.load()) break;
    }
    short events = lingering ? POLLOUT : POLLIN | POLLRDHUP;
    if (!lingering && wake.wantOut.load()) events |= POLLOUT;
    // Paused (a step of it runs on a work-operation thread: a throttled connection beside the loops): the socket is
    // not looked at, as a hang-up would be reported without end, until the step gives it back and wakes this thread.
    const bool paused = !lingering && ctx->Paused();
    pollfd p{paused ? -1 : fd, events, 0};
    // Nothing to look at on a clock: whatever needs a pass wakes it. A lingering close is looked at as a loop's is.
    const int waitMs = lingering ? kLingerCheckMs : -1;
    timespec ts{waitMs / 1000, (waitMs % 1000) * 1000000L};
    const int r = ::ppoll(&p, 1, waitMs < 0 ? nullptr : &ts, &open);
    if (r <= 0) continue;  // woken, or time to look at a lingering close again
    const short what = p.revents;
    if (lingering) {
      try {
        if (what & POLLOUT) io.FlushPending();
      } catch (const std::exception&) {
      }
      if (what & (POLLHUP | POLLERR | POLLNVAL)) io.AbortLinger();
      continue;  // released by the sweep once it no longer lingers
    }
    bool keep = false;
    try {
      if (what & POLLOUT) io.FlushPending();
      keep = true;
    } catch (const EkfxSilentException&) {
    } catch (const std::exception& e) {
      server_.ReportException(*ctx, e);
    }
    if (keep && (what & (POLLIN | POLLRDHUP | POLLHUP | POLLERR | POLLNVAL))) Pass(ctx);
    else if (!keep) Settle(ctx, false);
  }
}

void TkfxTCPServer::ServeOnThread(const TkfxContextPtr& ctx) {
  if (!ctx->Connection().Connected() || !serving_.load()) {
    Finish(ctx);  // refused by its connect step, or the server is stopping
    return;
  }
  auto owned = std::make_unique<TkfxThreadWake>();
  TkfxThreadWake& wake = *owned;
  ctx->loopState_ = std::move(owned);
  // Its wake signal is taken only inside the wait, so that a wake-up sent just before the wait is not lost.
  sigset_t block, before;
  ::sigemptyset(&block);
  ::sigaddset(&block, kWakeSignal);
  ::pthread_sigmask(SIG_BLOCK, &block, &before);
  wake.Attach();
  ctx->inLoop_ = true;
  ctx->threadWake_.store(&wake, std::memory_order_release);
  ThreadLoop loop(*this, wake);
  loop.Run(ctx);
  wake.Detach();
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

}  // namespace corvane
