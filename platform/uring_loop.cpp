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

#include "platform/loop_driver.h"
#include "support/exceptions.h"

#if CORVANE_HAVE_URING
#include <liburing.h>
#endif

namespace corvane {

#if CORVANE_HAVE_URING
namespace {
struct RingState;
}
#endif

struct TkfxTCPServer::RingLoop final : TkfxTCPServer::LoopDriver {
  explicit RingLoop(TkfxTCPServer& server) : LoopDriver(server) {}
#if CORVANE_HAVE_URING
  io_uring ring{};
  // Receive buffers the loop's connections share: a connection's receive is armed once for many arrivals, and a
  // connection waiting for input holds no receive buffer of its own.
  static constexpr unsigned kBufSize = 32 * 1024;
  static constexpr unsigned kBufCount = 256;  // a power of two, as the kernel requires
  static constexpr unsigned short kBufGroup = 0;
  io_uring_buf_ring* bufRing = nullptr;
  std::unique_ptr<char[]> bufPool;
  int outstanding = 0;  // operations the kernel holds, wake-up poll not counted

  bool ShareBuffers();
  char* Buffer(unsigned bid) { return bufPool.get() + std::size_t{bid} * kBufSize; }
  void Recycle(unsigned bid) {
    io_uring_buf_ring_add(bufRing, Buffer(bid), kBufSize, static_cast<unsigned short>(bid),
                          io_uring_buf_ring_mask(kBufCount), 0);
    io_uring_buf_ring_advance(bufRing, 1);
  }
  void ArmWake();
  void StartRecv(RingState& r);
  // A connection no longer read: its receive still in the kernel is called back (it ends with -ECANCELED).
  void StopRecv(RingState& r);
  void StartSend(RingState& r);
  // The context goes once the kernel has given back its buffers and its descriptor slot.
  void DropIfIdle(RingState& r);
  void TakeHandedOver();
  void FlushLocal();
  void OnCompletion(std::uint64_t data, int res, unsigned flags);
  static RingState& StateOf(TkfxContext& c);

 protected:
  bool Attached(TkfxContext& c) override;
  void ReadOn(TkfxContext& c) override;
  void StopReading(TkfxContext& c) override;
  void Resumed(TkfxContext& c) override;
  void AfterPass(TkfxContext& c) override;
  void Lingers(TkfxContext& c) override;
  void Detach(const TkfxContextPtr& ctx) override;
  void Dropped(TkfxContext& c) override;

 public:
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
  ~RingLoop() override {
#if CORVANE_HAVE_URING
    if (ring.ring_fd >= 0) io_uring_queue_exit(&ring);
    if (bufRing != nullptr) ::munmap(bufRing, kBufCount * sizeof(io_uring_buf));  // the ring let go of it
#endif
    if (wakeFd >= 0) ::close(wakeFd);
  }

#if !CORVANE_HAVE_URING
 protected:
  void Lingers(TkfxContext&) override {}
  void Detach(const TkfxContextPtr&) override {}
#endif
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
constexpr std::uint64_t kTagMask = 7;  // ring states are allocated at least 8-aligned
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


// The ring's bookkeeping of one connection (its loop thread alone touches it). Completions carry its address.
struct RingState final : TkfxLoopState {
  explicit RingState(TkfxContext& c) : ctx(&c) {}
  TkfxContext* ctx;
  TkfxContextPtr hold;    // kept while the kernel may still write into its buffers
  int ops = 0;            // receives and sends the kernel still holds
  int slot = -1;          // its registered-descriptor slot in the ring, if any
  bool attached = false;  // the loop serves it
  bool sending = false;
  bool receiving = false;  // its receive (multishot: one for many arrivals) is in the kernel
  bool recvCancelled = false;
  bool restart = false;  // resumed while its called-back receive was still in the kernel
  // What arrived while paused (its input belongs to the step elsewhere): handed over when it resumes.
  std::string stash;
  long stashEnd = 1;  // <= 0: the receive's end (0 the peer's end of stream, else -errno) came meanwhile
};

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
    std::unique_ptr<RingLoop, RingLoopDeleter> loop(new RingLoop(*this));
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

void TkfxTCPServer::RingLoop::ArmWake() {
  io_uring_sqe* s = NextSqe(ring);
  io_uring_prep_poll_multishot(s, wakeFd, POLLIN);
  io_uring_sqe_set_data64(s, kWakeData);
}

void TkfxTCPServer::RingLoop::StopRecv(RingState& r) {
  if (!r.receiving || r.recvCancelled) return;
  io_uring_sqe* s = NextSqe(ring);
  io_uring_prep_cancel64(s, reinterpret_cast<std::uint64_t>(&r) | kTagRecv, 0);
  io_uring_sqe_set_data64(s, kCancelData);
  r.recvCancelled = true;
}

void TkfxTCPServer::RingLoop::StartRecv(RingState& r) {
  io_uring_sqe* s = NextSqe(ring);
  // Armed once for many arrivals: each completes into one of the loop's buffers and the receive stays armed.
  io_uring_prep_recv_multishot(s, r.ctx->Connection().IOHandler().Handle(), nullptr, 0, 0);
  s->flags |= IOSQE_BUFFER_SELECT;
  s->buf_group = kBufGroup;
  UseSlot(s, r.slot);
  io_uring_sqe_set_data64(s, reinterpret_cast<std::uint64_t>(&r) | kTagRecv);
  r.receiving = true;
  r.recvCancelled = false;
  r.restart = false;
  ++r.ops;
  ++outstanding;
}

void TkfxTCPServer::RingLoop::DropIfIdle(RingState& r) {
  if (!r.ctx->finished_.load() || r.ops != 0) return;
  if (r.slot >= 0) {
    int none = -1;  // the registration holds the socket open: it goes before the descriptor is closed
    io_uring_register_files_update(&ring, static_cast<unsigned>(r.slot), &none, 1);
    freeSlots.push_back(r.slot);
    r.slot = -1;
  }
  r.hold.reset();  // may free the context, and r with it
}

void TkfxTCPServer::RingLoop::StartSend(RingState& r) {
  if (!r.attached) return;
  TkfxContext* c = r.ctx;
  TkfxIOHandler& io = c->Connection().IOHandler();
  if (io.Lingering() && !c->lingering_) {
    StartLinger(r.hold);  // closed elsewhere (another thread, another handler): its linger sends on
    return;
  }
  if (r.sending) return;
  const msghdr* out = io.RingTakeOutput();
  if (out == nullptr) {
    // Its last output is out (one still paused is let go once its step hands it back).
    if (c->lingering_ && !io.Lingering() && !c->Paused()) Release(r.hold);
    return;
  }
  io_uring_sqe* s = NextSqe(ring);
  // Everything it has waiting (its own bytes and the broadcast frames it shares) in one gathered send; one piece
  // goes as a plain send, which the kernel serves for less than a message with its vector.
  if (out->msg_iovlen == 1)
    io_uring_prep_send(s, io.Handle(), out->msg_iov[0].iov_base, out->msg_iov[0].iov_len, MSG_NOSIGNAL);
  else
    io_uring_prep_sendmsg(s, io.Handle(), out, MSG_NOSIGNAL);
  UseSlot(s, r.slot);
  io_uring_sqe_set_data64(s, reinterpret_cast<std::uint64_t>(&r) | kTagSend);
  r.sending = true;
  ++r.ops;
  ++outstanding;
}

RingState& TkfxTCPServer::RingLoop::StateOf(TkfxContext& c) {
  return static_cast<RingState&>(*c.loopState_);
}

// (A wake-up can come for a connection still being handed over, before its loop has made its state.)
bool TkfxTCPServer::RingLoop::Attached(TkfxContext& c) { return c.loopState_ && StateOf(c).attached; }

void TkfxTCPServer::RingLoop::ReadOn(TkfxContext& c) {
  RingState& r = StateOf(c);
  if (!r.receiving) StartRecv(r);
  else if (r.recvCancelled) r.restart = true;  // its called-back receive ends first
}

void TkfxTCPServer::RingLoop::StopReading(TkfxContext& c) { StopRecv(StateOf(c)); }

void TkfxTCPServer::RingLoop::Resumed(TkfxContext& c) {
  RingState& r = StateOf(c);
  TkfxIOHandler& io = c.Connection().IOHandler();
  if (!r.stash.empty()) {
    io.RingReceivedLent(r.stash.data(), r.stash.size());
    io.InputBuffer().EndLoan();
    std::string().swap(r.stash);
  }
  if (r.stashEnd <= 0) {
    io.RingReceiveEnded(r.stashEnd);
    r.stashEnd = 1;
  }
}

void TkfxTCPServer::RingLoop::AfterPass(TkfxContext& c) {
  // An unread rest (a frame still incomplete) moves into the connection before the loop's buffer is reused; a
  // paused one did so itself.
  if (!c.Paused()) c.Connection().IOHandler().InputBuffer().EndLoan();
}

void TkfxTCPServer::RingLoop::Lingers(TkfxContext& c) {
  RingState& r = StateOf(c);
  StopRecv(r);
  StartSend(r);
}

void TkfxTCPServer::RingLoop::Detach(const TkfxContextPtr& ctx) {
  RingState& r = StateOf(*ctx);
  StopRecv(r);
  r.attached = false;
}

void TkfxTCPServer::RingLoop::Dropped(TkfxContext& c) { DropIfIdle(StateOf(c)); }

void TkfxTCPServer::RingLoop::TakeHandedOver() {
  std::vector<TkfxContextPtr> in, sends, back;
  {
    std::lock_guard<std::mutex> g(lock);
    in.swap(incoming);
    sends.swap(remoteSends);
    back.swap(resumed);
  }
  for (auto& ctx : back) {
    if (!Attached(*ctx)) continue;  // (one not yet taken over is read once it is)
    if (TakeBack(ctx)) Pass(ctx);
    DropIfIdle(StateOf(*ctx));
  }
  for (auto& ctx : in) {
    // Its ring state is made here, on the loop thread that alone touches it.
    ctx->loopState_ = std::make_unique<RingState>(*ctx);
    RingState& r = StateOf(*ctx);
    r.hold = ctx;
    r.attached = true;
    // Its input now arrives in the loop's buffers: a connection waiting for input holds no buffer of its own.
    ctx->Connection().IOHandler().InputBuffer().ReleaseStorage();
    if (!freeSlots.empty()) {
      int fd = ctx->Connection().IOHandler().Handle();
      const int slot = freeSlots.back();
      if (io_uring_register_files_update(&ring, static_cast<unsigned>(slot), &fd, 1) == 1) {
        freeSlots.pop_back();
        r.slot = slot;
      }
    }
    StartRecv(r);
    StartSend(r);  // output queued while it was being handed over
  }
  for (auto& ctx : sends) {
    if (!ctx->loopState_) continue;  // not yet taken over: what it queued goes out when it is
    RingState& r = StateOf(*ctx);
    StartSend(r);
    DropIfIdle(r);
  }
}

// Output queued on this thread goes out with the next submission.
void TkfxTCPServer::RingLoop::FlushLocal() {
  std::vector<TkfxContextPtr> batch;
  while (!localSends.empty()) {
    batch.swap(localSends);
    for (auto& ctx : batch) {
      if (!ctx->loopState_) continue;  // not yet taken over: what it queued goes out when it is
      RingState& r = StateOf(*ctx);
      StartSend(r);
      DropIfIdle(r);
    }
    batch.clear();
  }
}

void TkfxTCPServer::RingLoop::OnCompletion(std::uint64_t data, int res, unsigned flags) {
  if ((data & ~kTagMask) == 0) {
    if (data != kWakeData) return;  // the answer to calling a receive back: its receive answers too
    if (!(flags & IORING_CQE_F_MORE)) ArmWake();
    std::uint64_t v;
    [[maybe_unused]] auto rd = ::read(wakeFd, &v, sizeof v);
    wakePending = false;
    TakeHandedOver();
    return;
  }
  RingState& r = *reinterpret_cast<RingState*>(data & ~kTagMask);
  TkfxContext* c = r.ctx;
  const bool isSend = (data & kTagMask) == kTagSend;
  // A multishot receive answers many times; only its last answer (no "more" flag) ends the operation.
  if (isSend || !(flags & IORING_CQE_F_MORE)) {
    --r.ops;
    --outstanding;
    if (!isSend) r.receiving = false;
  }
  TkfxIOHandler& io = c->Connection().IOHandler();
  if (isSend) {
    r.sending = false;
    io.RingSent(res);
    StartSend(r);
    DropIfIdle(r);
    return;
  }
  char* got = nullptr;
  unsigned bid = 0;
  if (flags & IORING_CQE_F_BUFFER) {
    bid = flags >> IORING_CQE_BUFFER_SHIFT;
    got = Buffer(bid);
  }
  if (c->finished_.load() || c->lingering_) {
    // Closed on our side: what still came is not read.
  } else if (res == -ECANCELED && r.recvCancelled) {
    // The receive called back when the connection paused (it may have been resumed since): not an error.
  } else if (c->Paused()) {
    // Arrived before the receive was called back: kept aside (the input belongs to the step elsewhere).
    if (got != nullptr && res > 0) r.stash.append(got, static_cast<std::size_t>(res));
    else if (res != -ECANCELED && res != -ENOBUFS) r.stashEnd = res;
  } else if (res == -ENOBUFS) {
    if (!r.receiving) StartRecv(r);  // the shared buffers ran out for a moment; they come back as read
  } else {
    if (got != nullptr && res > 0) io.RingReceivedLent(got, static_cast<std::size_t>(res));
    else io.RingReceiveEnded(res);
    Pass(r.hold);
  }
  // Resumed while its called-back receive was still in the kernel: reading starts again now it has ended.
  if (!r.receiving && r.restart && !c->Paused() && !c->finished_.load() && !c->lingering_) StartRecv(r);
  if (got != nullptr) Recycle(bid);
  DropIfIdle(r);
}

void TkfxTCPServer::RingLoopRun(RingLoop& loop) {
  tlRing = &loop;
  io_uring& ring = loop.ring;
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
  loop.ArmWake();
  while (!loopStop_.load() && !loop.stop.load()) {
    // Lingering deadlines are checked at least every kLingerCheckMs while there are any; a stop wakes the ring.
    const int waitMs = loop.WaitMs();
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
    for (const Completion& e : done) loop.OnCompletion(e.data, e.res, e.flags);
    loop.FlushLocal();
    loop.SweepLingering();
    loop.FlushLocal();  // what the disconnect events just wrote
  }
  // Every connection has been finished by now; buffers still in the kernel are claimed back before the ring goes.
  if (loop.outstanding > 0) {
    io_uring_sqe* s = NextSqe(ring);
    io_uring_prep_cancel(s, nullptr, IORING_ASYNC_CANCEL_ANY);
    io_uring_sqe_set_data64(s, kWakeData);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (loop.outstanding > 0 && std::chrono::steady_clock::now() < end) {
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
        RingState& r = *reinterpret_cast<RingState*>(data & ~kTagMask);
        --r.ops;
        --loop.outstanding;
        if (r.ops == 0) r.hold.reset();  // the ring goes next, with its registrations
      }
      io_uring_cq_advance(&ring, seen);
    }
  }
  tlRing = nullptr;
}

#endif

}  // namespace corvane
