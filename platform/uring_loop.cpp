// Event loops on io_uring: each loop thread owns a ring, keeps one receive per connection in the kernel and
// sends what its connections queue, so the receives and sends of a whole batch of connections cost one kernel
// entry instead of a socket call each.
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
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
  // Receive buffers the loop's connections share: a connection's receive is armed once for many arrivals, and a
  // connection waiting for input holds no receive buffer of its own.
  static constexpr unsigned kBufSize = 32 * 1024;
  static constexpr unsigned kBufCount = 256;  // a power of two, as the kernel requires
  static constexpr unsigned short kBufGroup = 0;
  io_uring_buf_ring* bufRing = nullptr;
  std::unique_ptr<char[]> bufPool;

  bool ShareBuffers();
  char* Buffer(unsigned bid) { return bufPool.get() + std::size_t{bid} * kBufSize; }
  void Recycle(unsigned bid) {
    io_uring_buf_ring_add(bufRing, Buffer(bid), kBufSize, static_cast<unsigned short>(bid),
                          io_uring_buf_ring_mask(kBufCount), 0);
    io_uring_buf_ring_advance(bufRing, 1);
  }
#endif
  int wakeFd = -1;
  std::mutex lock;
  std::vector<TkfxContextPtr> incoming;     // handed over by their threads, not yet served
  std::vector<TkfxContextPtr> remoteSends;  // output queued by other threads
  std::vector<TkfxContextPtr> resumed;      // paused connections given back by their work-operation step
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
    if (bufRing != nullptr) ::munmap(bufRing, kBufCount * sizeof(io_uring_buf));  // the ring let go of it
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
constexpr std::uint64_t kTagCancel = 2;
constexpr std::uint64_t kTagMask = 7;  // contexts are allocated at least 8-aligned
constexpr std::uint64_t kWakeData = 0;  // a null context: the loop's own wake-up
constexpr std::uint64_t kCancelData = kTagCancel;  // a null context: the answer to calling a receive back
constexpr unsigned kRingEntries = 1024;
constexpr unsigned kFixedFiles = 4096;  // sockets a loop registers with its ring; beyond that, plain descriptors

bool InitRing(io_uring& ring) {
  io_uring_params p{};
  // One thread submits and reaps; completions are then run when it asks for them, in batches. A kernel that
  // knows these flags (6.1 on) also has every other feature the loop uses (multishot poll and receives, buffer
  // rings, cancel-any); older ones get the epoll loop.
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

bool TkfxTCPServer::RingLoop::ShareBuffers() {
  void* mem = ::mmap(nullptr, kBufCount * sizeof(io_uring_buf), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                     -1, 0);
  if (mem == MAP_FAILED) return false;
  auto* br = static_cast<io_uring_buf_ring*>(mem);
  io_uring_buf_ring_init(br);
  io_uring_buf_reg reg{};
  reg.ring_addr = reinterpret_cast<std::uint64_t>(mem);
  reg.ring_entries = kBufCount;
  reg.bgid = kBufGroup;
  if (io_uring_register_buf_ring(&ring, &reg, 0) != 0) {
    ::munmap(mem, kBufCount * sizeof(io_uring_buf));
    return false;
  }
  bufRing = br;
  bufPool = std::make_unique_for_overwrite<char[]>(std::size_t{kBufCount} * kBufSize);
  for (unsigned i = 0; i < kBufCount; ++i) Recycle(i);
  return true;
}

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
    const int index = static_cast<int>(rings_.size());
    raw->thread = std::thread([this, raw, made = std::move(made), index]() mutable {
      NameThisThread("Thread IOCP", index);
      if (!InitRing(raw->ring)) raw->ring.ring_fd = -1;
      const bool up = raw->ring.ring_fd >= 0 && raw->ShareBuffers();  // a ring without them goes with its loop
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

void TkfxTCPServer::ResumeOnRing(const TkfxContextPtr& ctx) {
  if (ctx->loopIndex_ < 0) return;
  RingLoop* loop = rings_[static_cast<std::size_t>(ctx->loopIndex_)].get();
  {
    std::lock_guard<std::mutex> g(loop->lock);
    loop->resumed.push_back(ctx);
  }
  loop->Wake();
}

bool TkfxTCPServer::ParkOnRing(const TkfxContextPtr& ctx) {
  const std::size_t index = nextLoop_.fetch_add(1) % rings_.size();
  RingLoop* loop = rings_[index].get();
  ctx->loopIndex_ = static_cast<int>(index);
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
  // A connection no longer read: its receive still in the kernel is called back (it ends with -ECANCELED).
  auto stopRecv = [&](TkfxContext* c) {
    if (!c->ringReceiving_ || c->ringRecvCancelled_) return;
    io_uring_sqe* s = NextSqe(ring);
    io_uring_prep_cancel64(s, reinterpret_cast<std::uint64_t>(c) | kTagRecv, 0);
    io_uring_sqe_set_data64(s, kCancelData);
    c->ringRecvCancelled_ = true;
  };
  auto startLinger = [&](TkfxContext* c) {
    if (c->lingering_) return;
    c->lingering_ = true;
    stopRecv(c);
    TkfxIOHandler& io = c->Connection().IOHandler();
    lingering.emplace_back(c->ringHold_, io.LingerSince() + std::chrono::milliseconds(kLingerMs));
  };

  auto armWake = [&] {
    io_uring_sqe* s = NextSqe(ring);
    io_uring_prep_poll_multishot(s, loop.wakeFd, POLLIN);
    io_uring_sqe_set_data64(s, kWakeData);
  };
  auto startRecv = [&](TkfxContext* c) {
    io_uring_sqe* s = NextSqe(ring);
    // Armed once for many arrivals: each completes into one of the loop's buffers and the receive stays armed.
    io_uring_prep_recv_multishot(s, c->Connection().IOHandler().Handle(), nullptr, 0, 0);
    s->flags |= IOSQE_BUFFER_SELECT;
    s->buf_group = RingLoop::kBufGroup;
    UseSlot(s, c->ringSlot_);
    io_uring_sqe_set_data64(s, reinterpret_cast<std::uint64_t>(c) | kTagRecv);
    c->ringReceiving_ = true;
    c->ringRecvCancelled_ = false;
    c->ringRestart_ = false;
    ++c->ringOps_;
    ++outstanding;
  };
  // Lets the server finish the connection; the context stays until the kernel has given back its buffers.
  auto release = [&](TkfxContext* c) {
    if (c->ringDone_) return;
    stopRecv(c);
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
    const msghdr* out = io.RingTakeOutput();
    if (out == nullptr) {
      // Its last output is out (one still paused is let go once its step hands it back).
      if (c->lingering_ && !io.Lingering() && !c->paused_) release(c);
      return;
    }
    io_uring_sqe* s = NextSqe(ring);
    // Everything it has waiting (its own bytes and the broadcast frames it shares) in one gathered send.
    io_uring_prep_sendmsg(s, io.Handle(), out, MSG_NOSIGNAL);
    UseSlot(s, c->ringSlot_);
    io_uring_sqe_set_data64(s, reinterpret_cast<std::uint64_t>(c) | kTagSend);
    c->ringSending_ = true;
    ++c->ringOps_;
    ++outstanding;
  };
  // After a pass: read on, stop reading while a work-operation step runs, or let the connection go (after its
  // owed output).
  auto settle = [&](TkfxContext* c, bool more) {
    TkfxIOHandler& io = c->Connection().IOHandler();
    if (more || c->paused_) {
      // (A paused one is its step's until that step resumes it, even when the step has closed it already.)
      if (c->paused_) stopRecv(c);
      else if (!c->ringReceiving_) startRecv(c);
      else if (c->ringRecvCancelled_) c->ringRestart_ = true;  // its called-back receive ends first
      return;
    }
    // Ended with output still owed (a peer that ended its side after its last request): closing now lets that
    // output linger instead of being dropped with the connection.
    if (!io.Lingering() && io.HasOutput()) io.Close();
    if (io.Lingering()) {
      startLinger(c);
      startSend(c);
    } else {
      release(c);
    }
  };
  auto takeHandedOver = [&] {
    std::vector<TkfxContextPtr> in, sends, resumed;
    {
      std::lock_guard<std::mutex> g(loop.lock);
      in.swap(loop.incoming);
      sends.swap(loop.remoteSends);
      resumed.swap(loop.resumed);
    }
    for (auto& ctx : resumed) {
      TkfxContext* c = ctx.get();
      if (c->ringDone_ || !c->ringAttached_) continue;
      if (c->paused_) {
        if (!c->resumeAsked_.exchange(false)) continue;  // woken while its step still runs elsewhere
        c->paused_ = false;
        c->pauseState_ = 0;
        TkfxIOHandler& io = c->Connection().IOHandler();
        if (!c->ringStash_.empty()) {
          io.RingReceivedLent(c->ringStash_.data(), c->ringStash_.size());
          io.InputBuffer().EndLoan();
          std::string().swap(c->ringStash_);
        }
        if (c->ringStashEnd_ <= 0) {
          io.RingReceiveEnded(c->ringStashEnd_);
          c->ringStashEnd_ = 1;
        }
      }
      if (c->lingering_) {
        // Closed by its step: let go once its last output is out.
        if (!c->Connection().IOHandler().Lingering()) release(c);
        dropIfIdle(c);
        continue;
      }
      // A pass now: what the paused step left buffered (a pipelined request), a time limit run out, or a socket
      // closed meanwhile.
      settle(c, ExecuteParked(ctx));
      dropIfIdle(c);
    }
    for (auto& ctx : in) {
      TkfxContext* c = ctx.get();
      c->ringHold_ = ctx;
      c->ringAttached_ = true;
      // Its input now arrives in the loop's buffers: a connection waiting for input holds no buffer of its own.
      c->Connection().IOHandler().InputBuffer().ReleaseStorage();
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
    // Lingering deadlines are checked at least every kLingerCheckMs while there are any; a stop wakes the ring.
    const int waitMs = LoopWaitMs(!lingering.empty());
    __kernel_timespec ts{waitMs / 1000, static_cast<long long>(waitMs % 1000) * 1000 * 1000};
    io_uring_cqe* first = nullptr;
    int rc = io_uring_submit_and_wait_timeout(&ring, &first, 1, waitMs < 0 ? nullptr : &ts, nullptr);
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
      if ((data & ~kTagMask) == 0) {
        if (data != kWakeData) continue;  // the answer to calling a receive back: its receive answers too
        if (!(e.flags & IORING_CQE_F_MORE)) armWake();
        std::uint64_t v;
        [[maybe_unused]] auto r = ::read(loop.wakeFd, &v, sizeof v);
        loop.wakePending = false;
        takeHandedOver();
        continue;
      }
      auto* c = reinterpret_cast<TkfxContext*>(data & ~kTagMask);
      const bool isSend = (data & kTagMask) == kTagSend;
      // A multishot receive answers many times; only its last answer (no "more" flag) ends the operation.
      if (isSend || !(e.flags & IORING_CQE_F_MORE)) {
        --c->ringOps_;
        --outstanding;
        if (!isSend) c->ringReceiving_ = false;
      }
      TkfxIOHandler& io = c->Connection().IOHandler();
      if (isSend) {
        c->ringSending_ = false;
        io.RingSent(res);
        startSend(c);
        dropIfIdle(c);
        continue;
      }
      char* got = nullptr;
      unsigned bid = 0;
      if (e.flags & IORING_CQE_F_BUFFER) {
        bid = e.flags >> IORING_CQE_BUFFER_SHIFT;
        got = loop.Buffer(bid);
      }
      if (c->ringDone_ || c->lingering_) {
        // Closed on our side: what still came is not read.
      } else if (res == -ECANCELED && c->ringRecvCancelled_) {
        // The receive called back when the connection paused (it may have been resumed since): not an error.
      } else if (c->paused_) {
        // Arrived before the receive was called back: kept aside (the input belongs to the step elsewhere).
        if (got != nullptr && res > 0) c->ringStash_.append(got, static_cast<std::size_t>(res));
        else if (res != -ECANCELED && res != -ENOBUFS) c->ringStashEnd_ = res;
      } else if (res == -ENOBUFS) {
        if (!c->ringReceiving_) startRecv(c);  // the shared buffers ran out for a moment; they come back as read
      } else {
        if (got != nullptr && res > 0) io.RingReceivedLent(got, static_cast<std::size_t>(res));
        else io.RingReceiveEnded(res);
        const bool more = ExecuteParked(c->ringHold_);
        if (got != nullptr) {
          // An unread rest (a frame still incomplete) moves into the connection; a paused one did so itself.
          if (!c->paused_) io.InputBuffer().EndLoan();
          loop.Recycle(bid);
          got = nullptr;
        }
        settle(c, more);
      }
      // Resumed while its called-back receive was still in the kernel: reading starts again now it has ended.
      if (!c->ringReceiving_ && c->ringRestart_ && !c->paused_ && !c->ringDone_ && !c->lingering_) startRecv(c);
      if (got != nullptr) loop.Recycle(bid);
      dropIfIdle(c);
    }
    flushLocal();
    const auto now = std::chrono::steady_clock::now();
    std::erase_if(lingering, [&](auto& entry) {
      TkfxContext* c = entry.first.get();
      TkfxIOHandler& io = c->Connection().IOHandler();
      // The bound counts from the last octet that left: a reader still taking that output gets it all.
      if (!c->ringDone_ && io.Lingering() && (now < entry.second || io.TookOutputWithin(std::chrono::milliseconds(kLingerMs))) && serving_.load())
        return false;
      if (c->paused_ && !c->ringDone_) return false;  // its step still runs elsewhere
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
        if ((data & ~kTagMask) == 0) continue;          // wake-up and call-back answers
        if (cqe->flags & IORING_CQE_F_MORE) continue;  // a multishot receive still armed answers again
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
