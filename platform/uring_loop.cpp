// Event loops on io_uring: each loop thread owns a ring, keeps one receive per connection in the kernel and
// sends what its connections queue, so the receives and sends of a whole batch of connections cost one kernel
// entry instead of a socket call each.
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/tcp_server.h"
#include "support/exceptions.h"

#if CORVANE_HAVE_URING
#include <liburing.h>
#endif

namespace corvane {

struct TkfxTCPServer::RingLoop {
#if CORVANE_HAVE_URING
  io_uring ring{};
#endif
  int wakeFd = -1;
  std::mutex lock;
  std::vector<TkfxContextPtr> incoming;     // handed over by their threads, not yet served
  std::vector<TkfxContextPtr> remoteSends;  // output queued by other threads
  std::atomic<bool> wakePending{false};
  std::atomic<bool> stop{false};
  std::vector<TkfxContextPtr> localSends;   // output queued on the loop thread itself (no lock)
  std::vector<int> freeSlots;               // registered-descriptor slots not in use (loop thread only)
  std::thread thread;

  void Wake() {
    if (wakePending.exchange(true)) return;
    std::uint64_t one = 1;
    [[maybe_unused]] auto r = ::write(wakeFd, &one, sizeof one);
  }
  ~RingLoop() {
#if CORVANE_HAVE_URING
    if (ring.ring_fd >= 0) io_uring_queue_exit(&ring);
#endif
    if (wakeFd >= 0) ::close(wakeFd);
  }
};

void TkfxTCPServer::RingLoopDeleter::operator()(RingLoop* loop) const { delete loop; }

#if !CORVANE_HAVE_URING

void TkfxTCPServer::StartRings() {}
void TkfxTCPServer::StopRings() { rings_.clear(); }
bool TkfxTCPServer::ParkOnRing(const TkfxContextPtr&) { return false; }
void TkfxTCPServer::RingLoopRun(RingLoop&) {}

#else

namespace {

thread_local const void* tlRing = nullptr;  // the ring loop this thread runs, if any

constexpr std::uint64_t kTagRecv = 0;
constexpr std::uint64_t kTagSend = 1;
constexpr std::uint64_t kTagMask = 7;  // contexts are allocated at least 8-aligned
constexpr std::uint64_t kWakeData = 0;  // a null context: the loop's own wake-up
constexpr std::size_t kRecvChunk = 64 * 1024;
constexpr unsigned kRingEntries = 1024;
constexpr unsigned kFixedFiles = 4096;  // sockets a loop registers with its ring; beyond that, plain descriptors

bool InitRing(io_uring& ring) {
  io_uring_params p{};
  // One thread submits and reaps; completions are then run when it asks for them, in batches. A kernel that
  // knows these flags (6.1 on) also has every other feature the loop uses (multishot poll, poll-first receives,
  // cancel-any); older ones get the epoll loop.
  p.flags = IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN;
  if (io_uring_queue_init_params(kRingEntries, &ring, &p) != 0) return false;
  // Registered descriptors spare the kernel a look-up per operation; both are optional.
  io_uring_register_ring_fd(&ring);
  return true;
}

// Points the operation at the connection's registered slot when it has one.
void UseSlot(io_uring_sqe* s, int slot) {
  if (slot < 0) return;
  s->fd = slot;
  s->flags |= IOSQE_FIXED_FILE;
}

io_uring_sqe* NextSqe(io_uring& ring) {
  io_uring_sqe* s = io_uring_get_sqe(&ring);
  while (!s) {
    // The queue is full: hand over what is there and take a fresh entry (completions are always reaped before
    // they are handled, so the kernel has room to post them).
    if (io_uring_submit(&ring) < 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    s = io_uring_get_sqe(&ring);
  }
  return s;
}

}  // namespace

void TkfxTCPServer::StartRings() {
  bool ok = true;
  for (int i = 0; ok && i < EventLoopThreads; ++i) {
    std::unique_ptr<RingLoop, RingLoopDeleter> loop(new RingLoop);
    loop->ring.ring_fd = -1;
    loop->wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (loop->wakeFd < 0) break;
    // A single-issuer ring belongs to the thread that creates it, so each loop thread makes its own.
    std::promise<bool> made;
    auto madeResult = made.get_future();
    RingLoop* raw = loop.get();
    raw->thread = std::thread([this, raw, made = std::move(made)]() mutable {
      const bool up = InitRing(raw->ring);
      if (!up) raw->ring.ring_fd = -1;
      made.set_value(up);
      if (up) RingLoopRun(*raw);
    });
    ok = madeResult.get();
    rings_.push_back(std::move(loop));
  }
  if (!ok || static_cast<int>(rings_.size()) < EventLoopThreads) StopRings();  // all or none: epoll then
}

void TkfxTCPServer::StopRings() {
  for (auto& loop : rings_) {
    loop->stop = true;
    if (loop->wakeFd >= 0) loop->Wake();
    if (loop->thread.joinable()) loop->thread.join();
  }
  rings_.clear();
}

bool TkfxTCPServer::ParkOnRing(const TkfxContextPtr& ctx) {
  RingLoop* loop = rings_[nextLoop_.fetch_add(1) % rings_.size()].get();
  ctx->inLoop_ = true;
  TkfxContext* raw = ctx.get();
  // Called under the handler's output lock whenever output starts waiting, and when a close leaves output
  // waiting (the loop then starts its clock on it).
  auto schedule = [loop, raw] {
    if (tlRing == loop) {
      loop->localSends.push_back(raw->shared_from_this());
      return;
    }
    {
      std::lock_guard<std::mutex> g(loop->lock);
      loop->remoteSends.push_back(raw->shared_from_this());
    }
    loop->Wake();
  };
  TkfxIOHandler& io = ctx->Connection().IOHandler();
  io.SetRingMode(schedule);
  io.SetLingerNotice(schedule);
  {
    std::lock_guard<std::mutex> g(loop->lock);
    loop->incoming.push_back(ctx);
  }
  loop->Wake();
  return true;
}

void TkfxTCPServer::RingLoopRun(RingLoop& loop) {
  tlRing = &loop;
  io_uring& ring = loop.ring;
  int outstanding = 0;  // operations the kernel holds, wake-up poll not counted
  // Connections closed while output waited: kept until it is out, or their time is up.
  std::vector<std::pair<TkfxContextPtr, std::chrono::steady_clock::time_point>> lingering;
  auto startLinger = [&](TkfxContext* c) {
    if (c->lingering_) return;
    c->lingering_ = true;
    TkfxIOHandler& io = c->Connection().IOHandler();
    lingering.emplace_back(c->ringHold_, io.LingerSince() + std::chrono::milliseconds(kLingerMs));
  };

  auto armWake = [&] {
    io_uring_sqe* s = NextSqe(ring);
    io_uring_prep_poll_multishot(s, loop.wakeFd, POLLIN);
    io_uring_sqe_set_data64(s, kWakeData);
  };
  auto startRecv = [&](TkfxContext* c) {
    TkfxIOHandler& io = c->Connection().IOHandler();
    char* buf = io.RingReceiveBuffer(kRecvChunk);
    io_uring_sqe* s = NextSqe(ring);
    io_uring_prep_recv(s, io.Handle(), buf, kRecvChunk, 0);
    UseSlot(s, c->ringSlot_);
    // The peer sends its next bytes only after it has our answer: wait for them rather than try in vain first.
    s->ioprio |= IORING_RECVSEND_POLL_FIRST;
    io_uring_sqe_set_data64(s, reinterpret_cast<std::uint64_t>(c) | kTagRecv);
    ++c->ringOps_;
    ++outstanding;
  };
  // Lets the server finish the connection; the context stays until the kernel has given back its buffers.
  auto release = [&](TkfxContext* c) {
    if (c->ringDone_) return;
    c->ringDone_ = true;
    c->ringAttached_ = false;
    Finish(c->shared_from_this());
  };
  auto dropIfIdle = [&](TkfxContext* c) {
    if (!c->ringDone_ || c->ringOps_ != 0) return;
    if (c->ringSlot_ >= 0) {
      int none = -1;  // the registration holds the socket open: it goes before the descriptor is closed
      io_uring_register_files_update(&ring, static_cast<unsigned>(c->ringSlot_), &none, 1);
      loop.freeSlots.push_back(c->ringSlot_);
      c->ringSlot_ = -1;
    }
    c->ringHold_.reset();  // may free c
  };
  auto startSend = [&](TkfxContext* c) {
    if (!c->ringAttached_) return;
    TkfxIOHandler& io = c->Connection().IOHandler();
    if (io.Lingering()) startLinger(c);  // closed elsewhere (another thread, another handler)
    if (c->ringSending_) return;
    std::string_view out = io.RingTakeOutput();
    if (out.empty()) {
      if (c->lingering_ && !io.Lingering()) release(c);  // its last output is out
      return;
    }
    io_uring_sqe* s = NextSqe(ring);
    io_uring_prep_send(s, io.Handle(), out.data(), out.size(), MSG_NOSIGNAL);
    UseSlot(s, c->ringSlot_);
    io_uring_sqe_set_data64(s, reinterpret_cast<std::uint64_t>(c) | kTagSend);
    c->ringSending_ = true;
    ++c->ringOps_;
    ++outstanding;
  };
  auto takeHandedOver = [&] {
    std::vector<TkfxContextPtr> in, sends;
    {
      std::lock_guard<std::mutex> g(loop.lock);
      in.swap(loop.incoming);
      sends.swap(loop.remoteSends);
    }
    for (auto& ctx : in) {
      TkfxContext* c = ctx.get();
      c->ringHold_ = ctx;
      c->ringAttached_ = true;
      if (!loop.freeSlots.empty()) {
        int fd = c->Connection().IOHandler().Handle();
        const int slot = loop.freeSlots.back();
        if (io_uring_register_files_update(&ring, static_cast<unsigned>(slot), &fd, 1) == 1) {
          loop.freeSlots.pop_back();
          c->ringSlot_ = slot;
        }
      }
      startRecv(c);
      startSend(c);  // output queued while it was being handed over
    }
    for (auto& ctx : sends) {
      startSend(ctx.get());
      dropIfIdle(ctx.get());
    }
  };

  // Output queued on this thread goes out with the next submission.
  auto flushLocal = [&] {
    std::vector<TkfxContextPtr> batch;
    while (!loop.localSends.empty()) {
      batch.swap(loop.localSends);
      for (auto& ctx : batch) {
        startSend(ctx.get());
        dropIfIdle(ctx.get());
      }
      batch.clear();
    }
  };
  struct Completion {
    std::uint64_t data;
    int res;
    unsigned flags;
  };
  std::vector<Completion> done;
  // The kernel refuses a table larger than the descriptor limit (1,024 in many sessions): take what it allows.
  unsigned slots = kFixedFiles;
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < slots) slots = static_cast<unsigned>(lim.rlim_cur);
  if (slots > 0 && io_uring_register_files_sparse(&ring, slots) == 0)
    for (int i = static_cast<int>(slots) - 1; i >= 0; --i) loop.freeSlots.push_back(i);
  armWake();
  while (!loopStop_.load() && !loop.stop.load()) {
    __kernel_timespec ts{0, 100 * 1000 * 1000};  // lingering deadlines and the stop flag are checked as often
    io_uring_cqe* first = nullptr;
    int rc = io_uring_submit_and_wait_timeout(&ring, &first, 1, &ts, nullptr);
    if (rc < 0 && rc != -ETIME && rc != -EINTR && rc != -EBUSY)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));  // nothing to lose by trying again
    // Taken off the queue before they are handled: handling submits, and the kernel needs room to answer.
    done.clear();
    unsigned head = 0;
    io_uring_cqe* cqe = nullptr;
    io_uring_for_each_cqe(&ring, head, cqe) done.push_back({io_uring_cqe_get_data64(cqe), cqe->res, cqe->flags});
    io_uring_cq_advance(&ring, static_cast<unsigned>(done.size()));
    for (const Completion& e : done) {
      const std::uint64_t data = e.data;
      const int res = e.res;
      if (data == kWakeData) {
        if (!(e.flags & IORING_CQE_F_MORE)) armWake();
        std::uint64_t v;
        [[maybe_unused]] auto r = ::read(loop.wakeFd, &v, sizeof v);
        loop.wakePending = false;
        takeHandedOver();
        continue;
      }
      auto* c = reinterpret_cast<TkfxContext*>(data & ~kTagMask);
      --c->ringOps_;
      --outstanding;
      TkfxIOHandler& io = c->Connection().IOHandler();
      if ((data & kTagMask) == kTagSend) {
        c->ringSending_ = false;
        io.RingSent(res);
        startSend(c);
      } else {
        io.RingReceived(res);
        if (c->ringDone_ || c->lingering_) {
          io.InputBuffer().Clear();  // closed on our side: what still came is not read
        } else if (ExecuteParked(c->ringHold_)) {
          startRecv(c);
        } else {
          // Ended with output still owed (a peer that ended its side after its last request): closing now lets
          // that output linger instead of being dropped with the connection.
          if (!io.Lingering() && io.HasOutput()) io.Close();
          if (io.Lingering()) {
            startLinger(c);
            startSend(c);
          } else {
            release(c);
          }
        }
      }
      dropIfIdle(c);
    }
    flushLocal();
    const auto now = std::chrono::steady_clock::now();
    std::erase_if(lingering, [&](auto& entry) {
      TkfxContext* c = entry.first.get();
      TkfxIOHandler& io = c->Connection().IOHandler();
      if (!c->ringDone_ && io.Lingering() && now < entry.second && serving_.load()) return false;
      io.AbortLinger();  // shuts the socket: a send still in the kernel comes back at once
      release(c);
      dropIfIdle(c);
      return true;
    });
    flushLocal();  // what the disconnect events just wrote
  }
  // Every connection has been finished by now; buffers still in the kernel are claimed back before the ring goes.
  if (outstanding > 0) {
    io_uring_sqe* s = NextSqe(ring);
    io_uring_prep_cancel(s, nullptr, IORING_ASYNC_CANCEL_ANY);
    io_uring_sqe_set_data64(s, kWakeData);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (outstanding > 0 && std::chrono::steady_clock::now() < end) {
      __kernel_timespec ts{0, 50 * 1000 * 1000};
      io_uring_cqe* first = nullptr;
      io_uring_submit_and_wait_timeout(&ring, &first, 1, &ts, nullptr);
      unsigned head = 0, seen = 0;
      io_uring_cqe* cqe = nullptr;
      io_uring_for_each_cqe(&ring, head, cqe) {
        ++seen;
        const std::uint64_t data = io_uring_cqe_get_data64(cqe);
        if (data == kWakeData) continue;
        auto* c = reinterpret_cast<TkfxContext*>(data & ~kTagMask);
        --c->ringOps_;
        --outstanding;
        if (c->ringOps_ == 0) c->ringHold_.reset();  // the ring goes next, with its registrations
      }
      io_uring_cq_advance(&ring, seen);
    }
  }
  tlRing = nullptr;
}

#endif

}  // namespace corvane
