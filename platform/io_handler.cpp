#include "platform/io_handler.h"

#include "platform/tcp_delivery.h"
#include "platform/tls.h"
#include "platform/traffic_log.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <typeinfo>

#include "support/exceptions.h"

namespace corvane {

namespace {
constexpr std::size_t kRecvChunk = 64 * 1024;
constexpr std::size_t kBulkRecvChunk = 512 * 1024;  // SetBulkReceive
thread_local std::unique_ptr<char[]> tLoopReceive;  // set on event loop threads only
thread_local std::unique_ptr<char[]> tLoopBulk;     // a loop thread's larger buffer, taken when first needed
constexpr std::size_t kRingDirectSend = 64 * 1024;
// The most one ring send hands the kernel (the first piece goes whole): the rest goes with the next send, when this
// one completes. Handing each socket all that waited at once (hundreds of KiB in a fan-out of 4 KiB texts) let
// the readers' receive windows grow until the kernel held a third of the whole run (450 MB for 5,000
// subscribers), and taking fresh pages for it cost the loop more than the sends.
constexpr std::size_t kRingSendMax = 16 * 1024;
constexpr std::size_t kWriteBatchLimit = 16 * 1024;
constexpr std::size_t kTLSSlice = 64 * 1024;  // plaintext encrypted per turn of the TLS lock
thread_local std::unique_ptr<char[]> tCipherIn;  // where TLS connections receive on threads without a loop buffer
thread_local std::string tCipherOut;

// Own-bytes buffers of sent output, kept by the ring loop's thread for the next connection that writes: freeing
// and taking a fresh 16 KiB buffer per echoed message made the allocator give pages back and fault them in again
// each time. Bounded per thread; a connection itself keeps nothing once its output is out.
constexpr std::size_t kSpareBytesMax = 1024 * 1024;
constexpr std::size_t kSpareCountMax = 128;
struct SpareBuffers {
  std::vector<std::shared_ptr<std::string>> list;
  std::size_t bytes = 0;
};
thread_local SpareBuffers tSpare;

char* CipherScratch() {
  if (tLoopReceive) return tLoopReceive.get();  // never lent to a TLS connection, so free here
  if (!tCipherIn) tCipherIn = std::make_unique_for_overwrite<char[]>(kRecvChunk);
  return tCipherIn.get();
}

int RemainingMs(std::chrono::steady_clock::time_point deadline, int timeoutMs) {
  if (timeoutMs < 0) return -1;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}
}  // namespace

void TkfxInputBuffer::Append(const char* p, std::size_t n) {
  char* dst = Reserve(n);
  std::memcpy(dst, p, n);
  Commit(n);
}

void TkfxInputBuffer::Consume(std::size_t n) {
  start_ += std::min(n, Size());
  if (start_ == end_) Clear();
}

std::string TkfxInputBuffer::Extract(std::size_t n) {
  n = std::min(n, Size());
  std::string out(Base() + start_, n);
  Consume(n);
  return out;
}

void TkfxInputBuffer::Lend(char* p, std::size_t n) {
  if (!IsEmpty() || loan_ != nullptr) {
    Append(p, n);
    return;
  }
  loan_ = p;
  start_ = 0;
  end_ = n;
}

void TkfxInputBuffer::EndLoan() {
  if (loan_ == nullptr) return;
  const char* rest = loan_ + start_;
  const std::size_t n = end_ - start_;
  Clear();
  if (n > 0) Append(rest, n);
}

char* TkfxInputBuffer::Reserve(std::size_t n) {
  EndLoan();  // what is received next goes after the unread rest, in our own memory
  if (capacity_ - end_ >= n) return data_.get() + end_;
  std::size_t live = Size();
  if (capacity_ - live >= n) {
    std::memmove(data_.get(), data_.get() + start_, live);  // reuse the consumed front
  } else {
    std::size_t cap = std::max(capacity_ * 2, live + n);
    auto bigger = std::make_unique_for_overwrite<char[]>(cap);
    if (live) std::memcpy(bigger.get(), data_.get() + start_, live);
    data_ = std::move(bigger);
    capacity_ = cap;
  }
  start_ = 0;
  end_ = live;
  return data_.get() + end_;
}

TkfxSharedFrame TkfxSharedFramePool::Make(std::string_view head, std::string_view payload) {
  const std::size_t n = head.size() + payload.size();
  if (n > kMaxPooled) {
    auto own = std::make_shared<std::string>();
    own->reserve(n);
    own->append(head).append(payload);
    return TkfxSharedFrame::Whole(std::move(own));
  }
  std::lock_guard<std::mutex> g(lock_);
  if (!chunk_ || used_ + n > chunk_->size()) {
    // The full one lives on as long as queues refer to it.
    chunk_ = std::make_shared<std::string>(kChunk, '\0');
    used_ = 0;
  }
  // Past every slice handed out so far: no reader looks at these octets before this frame reaches it.
  char* at = chunk_->data() + used_;
  std::memcpy(at, head.data(), head.size());
  if (!payload.empty()) std::memcpy(at + head.size(), payload.data(), payload.size());
  TkfxSharedFrame f{chunk_, used_, n, true};
  used_ += n;
  return f;
}

void TkfxOutputQueue::ResetIfSent() {
  if (head_ > 0 && head_ == chunks_.size()) {
    chunks_.clear();
    head_ = 0;
    base_ = 0;
    lastPooled_ = kNone;
  }
}

void TkfxOutputQueue::Append(std::string_view a, std::string_view b) {
  const std::size_t n = a.size() + b.size();
  if (n == 0) return;
  if (head_ == chunks_.size() || chunks_.back().kind != Kind::kOwn || chunks_.back().end + n > kOwnPieceMax) {
    ResetIfSent();
    std::shared_ptr<std::string> fresh;
    if (!tSpare.list.empty()) {
      fresh = std::move(tSpare.list.back());
      tSpare.list.pop_back();
      tSpare.bytes -= fresh->capacity();
      fresh->clear();
    } else {
      fresh = std::make_shared<std::string>();
    }
    fresh->reserve(n);
    chunks_.push_back(Piece{std::move(fresh), 0, 0, 0, Kind::kOwn});
  }
  // Made here as a mutable text, and never handed to anyone else: adding to it is ours to do.
  Piece& last = chunks_.back();
  auto& tail = const_cast<std::string&>(*last.buf);
  tail.append(a).append(b);
  last.end = tail.size();
  bytes_ += n;
}

void TkfxOutputQueue::AppendShared(Shared frame, std::size_t from) {
  AppendShared(TkfxSharedFrame::Whole(std::move(frame)), from);
}

const TkfxOutputQueue::Piece* TkfxOutputQueue::LastPooled() const {
  if (lastPooled_ == kNone || lastPooled_ < base_ + head_) return nullptr;  // sent meanwhile
  return &chunks_[lastPooled_ - base_];
}

bool TkfxOutputQueue::JoinsLast(const TkfxSharedFrame& f, std::size_t begin) const {
  if (!f.pooled || head_ == chunks_.size()) return false;
  const Piece& last = chunks_.back();
  return last.kind == Kind::kPooled && last.buf == f.buf && last.end == begin;
}

std::size_t TkfxOutputQueue::PooledCharge(const TkfxSharedFrame& f, std::size_t begin) const {
  // Whatever of the chunks lies between this queue's pooled runs is kept alive by it too: the gap since its last
  // run of the same chunk, or the rest of the chunk before and the start of this one. A queue that gets every
  // frame is charged next to nothing; one that gets a frame now and then is charged the chunks it holds.
  const Piece* p = LastPooled();
  if (!f.pooled || p == nullptr) return 0;
  if (p->buf == f.buf) return begin > p->end ? begin - p->end : 0;
  return (p->buf->size() > p->end ? p->buf->size() - p->end : 0) + begin;
}

std::size_t TkfxOutputQueue::SharedFootprint(const TkfxSharedFrame& f, std::size_t from) const {
  if (!f || from >= f.size) return 0;
  const std::size_t begin = f.offset + from;
  const std::size_t n = f.size - from;
  if (JoinsLast(f, begin)) return n;
  return n + kPieceCost + PooledCharge(f, begin);
}

void TkfxOutputQueue::AppendShared(const TkfxSharedFrame& f, std::size_t from) {
  if (!f || from >= f.size) return;
  ResetIfSent();
  const std::size_t begin = f.offset + from, end = f.offset + f.size;
  bytes_ += end - begin;
  // The next frame of the same chunk right after the last one: the same piece goes on.
  if (JoinsLast(f, begin)) {
    chunks_.back().end = end;
    return;
  }
  const std::size_t charge = PooledCharge(f, begin);
  charges_ += charge;
  if (chunks_.capacity() == 0) chunks_.reserve(4);
  if (f.pooled) lastPooled_ = base_ + chunks_.size();
  chunks_.push_back(Piece{f.buf, begin, end, charge, f.pooled ? Kind::kPooled : Kind::kShared});
}

int TkfxOutputQueue::Gather(::iovec* iov, int max, std::size_t maxBytes) const {
  int n = 0;
  std::size_t bytes = 0;
  for (std::size_t i = head_; i < chunks_.size() && n < max && (n == 0 || bytes < maxBytes); ++i, ++n) {
    iov[n] = {const_cast<char*>(chunks_[i].Data()), chunks_[i].Size()};
    bytes += chunks_[i].Size();
  }
  return n;
}

void TkfxOutputQueue::KeepSpare(Piece& p) {
  if (p.kind != Kind::kOwn || p.buf.use_count() != 1) return;
  const std::size_t cap = p.buf->capacity();
  if (cap > kOwnPieceMax || tSpare.list.size() >= kSpareCountMax || tSpare.bytes + cap > kSpareBytesMax) return;
  tSpare.bytes += cap;
  tSpare.list.push_back(std::const_pointer_cast<std::string>(std::move(p.buf)));
}

void TkfxOutputQueue::Consume(std::size_t n, bool keepSpares) {
  n = std::min(n, bytes_);
  bytes_ -= n;
  while (n > 0) {
    Piece& p = chunks_[head_];
    const std::size_t size = p.Size();
    if (n < size) {
      p.start += n;
      break;
    }
    n -= size;
    if (keepSpares) KeepSpare(p);
    charges_ -= p.charge;
    p = Piece{};  // a shared frame is let go as soon as this connection has sent it
    ++head_;
  }
  if (bytes_ == 0) {
    chunks_.clear();
    head_ = 0;
    charges_ = 0;
    base_ = 0;
    lastPooled_ = kNone;
  } else if (head_ >= 64 && head_ * 2 >= chunks_.size()) {
    chunks_.erase(chunks_.begin(), chunks_.begin() + static_cast<std::ptrdiff_t>(head_));
    base_ += head_;
    head_ = 0;
  }
}

std::string TkfxOutputQueue::Flatten() const {
  std::string out;
  out.reserve(bytes_);
  for (std::size_t i = head_; i < chunks_.size(); ++i) out.append(chunks_[i].Data(), chunks_[i].Size());
  return out;
}

void TkfxOutputQueue::Release() {
  std::vector<Piece>().swap(chunks_);
  head_ = 0;
  bytes_ = 0;
  charges_ = 0;
  base_ = 0;
  lastPooled_ = kNone;
}

void TkfxOutputQueue::Swap(TkfxOutputQueue& other) noexcept {
  chunks_.swap(other.chunks_);
  std::swap(head_, other.head_);
  std::swap(bytes_, other.bytes_);
  std::swap(charges_, other.charges_);
  std::swap(base_, other.base_);
  std::swap(lastPooled_, other.lastPooled_);
}

// The ring's gathered send: the iovecs stay where the kernel reads them until the send completes.
struct TkfxIOHandler::RingMessage {
  static constexpr std::size_t kMaxPieces = 256;
  msghdr msg{};
  std::vector<iovec> iov;  // as many as the send takes (a few, mostly): small enough to come and go with it
};

TkfxIOHandler::TkfxIOHandler(int fd) : fd_(fd) {}

TkfxIOHandler::~TkfxIOHandler() {
  if (fd_ >= 0) ::close(fd_);
}

long TkfxIOHandler::RawRecv(char* buf, std::size_t n) {
  if (!throttle_) return ::recv(fd_, buf, n, MSG_DONTWAIT);
  long got = ::recv(fd_, buf, Allowance(throttle_->in, n), MSG_DONTWAIT);
  Spend(throttle_->in, got);
  return got;
}

long TkfxIOHandler::RawSend(const char* buf, std::size_t n) {
  if (!throttle_) return ::send(fd_, buf, n, MSG_NOSIGNAL);
  long sent = ::send(fd_, buf, Allowance(throttle_->out, n), MSG_NOSIGNAL);
  Spend(throttle_->out, sent);
  return sent;
}

void TkfxIOHandler::UseLoopReceiveBuffer(bool on) {
  if (on && !tLoopReceive) tLoopReceive = std::make_unique_for_overwrite<char[]>(kRecvChunk);
  if (!on) {
    tLoopReceive.reset();
    tLoopBulk.reset();
  }
}

void TkfxIOHandler::SetThrottle(std::int64_t bitsPerSec) {
  if (bitsPerSec <= 0) {
    throttle_.reset();
    return;
  }
  throttle_ = std::make_unique<Throttle>();
  throttle_->bytesPerSec = static_cast<double>(bitsPerSec) / 8.0;
}

std::size_t TkfxIOHandler::Allowance(Bucket& b, std::size_t want) {
  const double rate = throttle_->bytesPerSec;
  const double cap = std::max(1.0, rate / 10.0);
  std::unique_lock<std::mutex> g(b.lock);
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    b.tokens = std::min(cap, b.tokens + std::chrono::duration<double>(now - b.last).count() * rate);
    b.last = now;
    if (b.tokens >= 1.0) return std::min(want, static_cast<std::size_t>(b.tokens));
    if (closed_) return want;  // closing: no point in waiting
    const double wait = (1.0 - b.tokens) / rate;
    g.unlock();
    std::this_thread::sleep_for(std::chrono::duration<double>(std::min(wait, 0.1)));
    g.lock();
  }
}

void TkfxIOHandler::Spend(Bucket& b, long n) {
  if (n <= 0) return;
  std::lock_guard<std::mutex> g(b.lock);
  b.tokens -= static_cast<double>(n);
}

bool TkfxIOHandler::CheckForDataOnSource(int timeoutMs, bool pollFirst) {
  if (closed_ || closedGracefully_) return false;
  if (ring_) return false;  // the loop's receives fill the buffer; a read here could overtake one in flight
  // Taken when first needed: a loop's call (time-out 0) mostly finds input and never looks at the clock.
  std::chrono::steady_clock::time_point deadline{};
  if (timeoutMs != 0 && input_.IsEmpty() && !input_.Lent()) {
    // A thread about to wait for its peer holds no receive memory meanwhile (an idle connection may wait for
    // hours): the buffer is taken again when bytes are there. Not in the middle of a bulk body, which needs it again.
    if (!bulk_) input_.ReleaseStorage();
    pollFirst = true;
  }
  if (pollFirst) {
    deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    pollfd p{fd_, POLLIN, 0};
    int r = ::poll(&p, 1, timeoutMs);
    if (r == 0 || closed_) return false;
  }
  // On a loop thread with nothing buffered, the loop's own buffer is lent instead (UseLoopReceiveBuffer).
  const bool lend = tLoopReceive && timeoutMs == 0 && input_.IsEmpty() && !input_.Lent() && !throttle_ && !tls_;
  const bool bulk = bulk_ && !throttle_ && !tls_;
  const std::size_t chunk = bulk ? kBulkRecvChunk : kRecvChunk;
  if (lend && bulk && !tLoopBulk) tLoopBulk = std::make_unique_for_overwrite<char[]>(kBulkRecvChunk);
  char* const loopBuffer = lend ? (bulk ? tLoopBulk.get() : tLoopReceive.get()) : nullptr;
  for (;;) {
    char* dst = tls_ ? CipherScratch() : lend ? loopBuffer : input_.Reserve(chunk);
    long n = RawRecv(dst, tls_ ? kRecvChunk : chunk);
    if (n > 0 && tls_) {
      received_.fetch_add(static_cast<std::uint64_t>(n), std::memory_order_relaxed);
      if (TLSReceived(dst, static_cast<std::size_t>(n)) > 0) return true;
      if (!Connected()) return false;  // it failed, or the peer said goodbye
      continue;                        // a handshake step: its answer is out, the next bytes may be waiting
    }
    if (n > 0) {
      if (lend) input_.Lend(dst, static_cast<std::size_t>(n));
      else input_.Commit(static_cast<std::size_t>(n));
      received_.fetch_add(static_cast<std::uint64_t>(n), std::memory_order_relaxed);
      if (log_) log_->Recv(std::string_view(dst, static_cast<std::size_t>(n)));
      return true;
    }
    if (!lend && !tls_) input_.Commit(0);
    if (n == 0) {
      peerEnded_ = true;
      closedGracefully_ = true;
      return false;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      closedGracefully_ = true;  // reset by peer and the like: the connection is over either way
      return false;
    }
    if (timeoutMs == 0) return false;
    if (deadline == std::chrono::steady_clock::time_point{})
      deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    int wait = RemainingMs(deadline, timeoutMs);
    if (wait == 0) return false;
    pollfd p{fd_, POLLIN, 0};
    int r = ::poll(&p, 1, wait);
    if (r == 0) return false;
    if (r < 0 && errno != EINTR) return false;
    if (closed_) return false;
  }
}

void TkfxIOHandler::ReadToBuffer(std::size_t n, int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
  while (input_.Size() < n) {
    int wait = RemainingMs(deadline, timeoutMs);
    if ((timeoutMs >= 0 && wait == 0) || ring_) throw EkfxSocketError("Read timed out.", ETIMEDOUT);
    if (!CheckForDataOnSource(wait)) {
      if (closedGracefully_ || closed_) throw EkfxConnClosedGracefully();
    }
  }
}

std::string TkfxIOHandler::ReadLn(int timeoutMs, std::size_t maxLen) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
  std::size_t scanned = 0;
  for (;;) {
    std::string_view v = input_.View();
    auto lf = v.find('\n', scanned);
    if (lf != std::string_view::npos) {
      std::string line = input_.Extract(lf + 1);
      line.pop_back();
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    scanned = v.size();
    if (scanned > maxLen) throw EkfxException("Line too long.");
    int wait = RemainingMs(deadline, timeoutMs);
    if ((timeoutMs >= 0 && wait == 0) || ring_) throw EkfxSocketError("Read timed out.", ETIMEDOUT);
    if (!CheckForDataOnSource(wait) && (closedGracefully_ || closed_)) throw EkfxConnClosedGracefully();
  }
}

std::string TkfxIOHandler::ReadString(std::size_t n, int timeoutMs) {
  ReadToBuffer(n, timeoutMs);
  return input_.Extract(n);
}

void TkfxIOHandler::SetTrafficLog(std::shared_ptr<TkfxWSIdLogFileServer> log, std::string peer) {
  log_ = log ? std::make_unique<TkfxWSIdLogFileServerConnection>(std::move(log), std::move(peer)) : nullptr;
}

void TkfxIOHandler::LogSent(std::string_view first, std::string_view second) {
  if (second.empty()) {
    log_->Sent(first);
    return;
  }
  std::string joined(first);
  joined.append(second);
  log_->Sent(joined);
}

void TkfxIOHandler::SendAll(std::string_view data) {
  if (log_ && !data.empty()) LogSent(data);
  if (tls_) {
    SendTLS(data);
    return;
  }
  if (deferred_) {
    const bool owner = IsOwnerThread();
    SendDeferred(data, {}, owner);
    if (owner) WaitForBacklog(kOwnerBacklog);
    return;
  }
  SendBlocking(data);
}

void TkfxIOHandler::StartTLS(std::shared_ptr<TkfxTLSContext> context) {
  tlsLock_ = std::make_unique<std::mutex>();
  tls_ = std::make_unique<TkfxTLSSession>(std::move(context));
}

std::string TkfxIOHandler::ALPNProtocol() const {
  if (!tls_) return {};
  std::lock_guard<std::mutex> g(*tlsLock_);
  return tls_->ALPN();
}

bool TkfxIOHandler::TLSHandshakeDone() const {
  if (!tls_) return false;
  std::lock_guard<std::mutex> g(*tlsLock_);
  return tls_->HandshakeDone();
}

bool TkfxIOHandler::TLSFailed() const {
  if (!tls_) return false;
  std::lock_guard<std::mutex> g(*tlsLock_);
  return tls_->Failed();
}

std::string TkfxIOHandler::TLSError() const {
  if (!tls_) return {};
  std::lock_guard<std::mutex> g(*tlsLock_);
  return tls_->Error();
}

std::size_t TkfxIOHandler::TLSReceived(const char* p, std::size_t n) {
  std::lock_guard<std::mutex> g(*tlsLock_);
  const std::size_t got = tls_->Decrypt(p, n, input_);
  if (log_ && got > 0) log_->Recv(input_.View().substr(input_.Size() - got));
  if (tls_->PeerClosed()) peerEnded_ = true;
  if (tls_->PeerClosed() || tls_->Failed()) closedGracefully_ = true;
  // Handshake answers, session tickets, alerts: out now, in order with what writers encrypt.
  std::string& out = tCipherOut;
  out.clear();
  if (tls_->TakeOutput(out)) {
    try {
      SendCipherLocked(out, deferred_ && IsOwnerThread());
    } catch (const EkfxException&) {
      closedGracefully_ = true;  // the peer is gone; the reader finds the connection over
    }
  }
  return got;
}

void TkfxIOHandler::SendCipherLocked(std::string_view cipher, bool owner) {
  if (cipher.empty()) return;
  if (deferred_) SendDeferred(cipher, {}, owner);
  else SendBlocking(cipher);
}

void TkfxIOHandler::SendTLS(std::string_view data) {
  const bool owner = deferred_ && IsOwnerThread();
  while (!data.empty()) {
    const std::string_view piece = data.substr(0, kTLSSlice);
    {
      std::lock_guard<std::mutex> g(*tlsLock_);
      if (closed_) throw EkfxConnClosedGracefully();
      std::string& out = tCipherOut;
      out.clear();
      tls_->Encrypt(piece, out);
      SendCipherLocked(out, owner);
      if (out.capacity() > 4 * kTLSSlice) std::string().swap(out);
    }
    data.remove_prefix(piece.size());
    // As for plain writes, the own thread waits here for a peer that lags, but not holding the session: other
    // threads' writes and this connection's reads go on meanwhile.
    if (owner) WaitForBacklog(kOwnerBacklog);
  }
}

void TkfxIOHandler::TLSCloseNotify() {
  std::unique_lock<std::mutex> g(*tlsLock_, std::try_to_lock);
  if (!g.owns_lock() || closed_ || (closedGracefully_ && !peerEnded_)) return;
  tls_->CloseNotify();
  std::string out;
  if (!tls_->TakeOutput(out)) return;
  try {
    if (deferred_) SendDeferred(out, {}, true);  // a few bytes, owed like any other output
    else TrySend(out, {});                       // best effort: a close never waits for the peer
  } catch (const EkfxException&) {
  }
}

void TkfxIOHandler::SendBlocking(std::string_view data) {
  while (!data.empty()) {
    if (closed_) throw EkfxConnClosedGracefully();
    long n = RawSend(data.data(), data.size());
    CountSent(n);
    if (n > 0) {
      // Short: the kernel's buffer was full. What the peer has taken so far is where the next wait counts from.
      if (static_cast<std::size_t>(n) < data.size() && SendTimeout() > 0) PeerTookOutput();
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // Only a send time-out (SO_SNDTIMEO) lands here on a blocking socket. A peer that took octets meanwhile
      // keeps reading (the buffer just had no room for us yet): wait on.
      if (PeerTookOutput()) continue;
      throw EkfxSocketError("Write timed out.", ETIMEDOUT);
    }
    closedGracefully_ = true;
    if (n == 0 || errno == EPIPE || errno == ECONNRESET || errno == ENOTCONN) throw EkfxConnClosedGracefully();
    throw EkfxSocketError(std::string("Socket Error # ") + std::to_string(errno) + " " + std::strerror(errno), errno);
  }
}

void TkfxIOHandler::Write(std::string_view data) {
  if (writeBuffering_) {
    // Gathering pays for small writes; big ones go out at once (after what is gathered, to keep the order).
    if (writeBuf_.size() + data.size() <= kWriteBatchLimit) {
      writeBuf_.append(data);
      return;
    }
    WriteBufferFlush();
    if (data.size() <= kWriteBatchLimit / 2) {
      writeBuf_.append(data);
      return;
    }
  }
  SendAll(data);
}

void TkfxIOHandler::WriteV(std::string_view first, std::string_view second) {
  if (writeBuffering_ && writeBuf_.size() + first.size() + second.size() > kWriteBatchLimit) WriteBufferFlush();
  if (writeBuffering_ && first.size() + second.size() <= kWriteBatchLimit) {
    // Gathered with what is waiting: both pieces go straight into the batch.
    writeBuf_.append(first).append(second);
    return;
  }
  if (typeid(*this) != typeid(TkfxIOHandler) || throttle_ || tls_) {
    // Layers over the socket (TLS, throttling) take one buffer.
    std::string joined;
    joined.reserve(first.size() + second.size());
    joined.append(first).append(second);
    Write(joined);
    return;
  }
  if (log_) LogSent(first, second);
  if (deferred_) {
    const bool owner = IsOwnerThread();
    SendDeferred(first, second, owner);
    if (owner) WaitForBacklog(kOwnerBacklog);
    return;
  }
  iovec iov[2] = {{const_cast<char*>(first.data()), first.size()}, {const_cast<char*>(second.data()), second.size()}};
  int idx = 0;
  while (idx < 2) {
    if (closed_) throw EkfxConnClosedGracefully();
    msghdr msg{};
    msg.msg_iov = iov + idx;
    msg.msg_iovlen = static_cast<std::size_t>(2 - idx);
    ssize_t n = ::sendmsg(fd_, &msg, MSG_NOSIGNAL);
    CountSent(n);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) throw EkfxSocketError("Write timed out.", ETIMEDOUT);
      closedGracefully_ = true;
      if (errno == EPIPE || errno == ECONNRESET || errno == ENOTCONN) throw EkfxConnClosedGracefully();
      throw EkfxSocketError(std::string("Socket Error # ") + std::to_string(errno) + " " + std::strerror(errno), errno);
    }
    auto left = static_cast<std::size_t>(n);
    while (idx < 2 && left >= iov[idx].iov_len) {
      left -= iov[idx].iov_len;
      ++idx;
    }
    if (idx < 2) {
      iov[idx].iov_base = static_cast<char*>(iov[idx].iov_base) + left;
      iov[idx].iov_len -= left;
    }
  }
}

void TkfxIOHandler::WriteShared(const TkfxSharedFrame& frame) {
  if (!frame) return;
  // Layers that change the bytes (TLS, throttling), a write buffer being gathered, and blocking writes take it
  // as any other write.
  if (writeBuffering_ || !deferred_ || tls_ || throttle_ || typeid(*this) != typeid(TkfxIOHandler)) {
    Write(frame.View());
    return;
  }
  if (log_) LogSent(frame.View());
  const bool owner = IsOwnerThread();
  SendDeferred(frame.View(), {}, owner, &frame);
  if (owner) WaitForBacklog(kOwnerBacklog);
}

void TkfxIOHandler::RaiseSendError(int err) {
  closedGracefully_ = true;
  if (err == EPIPE || err == ECONNRESET || err == ENOTCONN) throw EkfxConnClosedGracefully();
  throw EkfxSocketError(std::string("Socket Error # ") + std::to_string(err) + " " + std::strerror(err), err);
}

std::size_t TkfxIOHandler::TrySend(std::string_view first, std::string_view second) {
  iovec iov[2] = {{const_cast<char*>(first.data()), first.size()}, {const_cast<char*>(second.data()), second.size()}};
  msghdr msg{};
  msg.msg_iov = iov;
  msg.msg_iovlen = second.empty() ? 1 : 2;
  for (;;) {
    ssize_t n = ::sendmsg(fd_, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    CountSent(n);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    RaiseSendError(errno);
  }
}

std::size_t TkfxIOHandler::TrySendPending() {
  // Everything that waits in one call, shared frames and own bytes alike (as far as the socket takes it).
  constexpr int kPieces = 64;
  iovec iov[kPieces];
  msghdr msg{};
  msg.msg_iov = iov;
  msg.msg_iovlen = static_cast<std::size_t>(pending_.Gather(iov, kPieces));
  for (;;) {
    ssize_t n = ::sendmsg(fd_, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    CountSent(n);
    if (n >= 0) {
      pending_.Consume(static_cast<std::size_t>(n));
      return static_cast<std::size_t>(n);
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    RaiseSendError(errno);
  }
}

void TkfxIOHandler::SetDeferredWrites(std::function<void(bool)> wantWrite) {
  std::lock_guard<std::mutex> g(outLock_);
  wantWrite_ = std::move(wantWrite);
  armed_ = true;  // the loop registers the socket asking for EPOLLOUT; the first flush turns that off
  deferred_ = true;
}

void TkfxIOHandler::StopDeferredWrites() {
  std::string rest;
  {
    std::lock_guard<std::mutex> g(outLock_);
    deferred_ = false;
    wantWrite_ = nullptr;
    armed_ = false;
    rest = pending_.Flatten();
    ReleasePendingLocked();
  }
  if (!rest.empty()) SendAll(rest);
}

std::size_t TkfxIOHandler::PendingBytes() const {
  std::lock_guard<std::mutex> g(outLock_);
  return pending_.Bytes();
}

void TkfxIOHandler::SetWantWriteLocked(bool want) {
  if (ring_) {
    // Armed: the loop has been asked and has not yet found the queue empty. It clears this itself.
    if (!want || armed_) return;
    armed_ = true;
    if (ringSchedule_) ringSchedule_();
    return;
  }
  if (armed_ == want) return;
  armed_ = want;
  if (wantWrite_) wantWrite_(want);
}

bool TkfxIOHandler::HasOutputLocked() const {
  return !pending_.Empty() || !inflight_.Empty();
}

void TkfxIOHandler::SetRingMode(std::function<void()> schedule) {
  std::lock_guard<std::mutex> g(outLock_);
  ringSchedule_ = std::move(schedule);
  ring_ = true;
  armed_ = false;
  deferred_ = true;
}

void TkfxIOHandler::RingReceiveEnded(long res) {
  if (res == 0) peerEnded_ = true;
  closedGracefully_ = true;  // end of stream, reset or shut down: the connection is over either way
}

void TkfxIOHandler::RingReceivedLent(char* p, std::size_t n) {
  if (tls_) {
    // Decrypted at once into the connection's own buffer: the ring's buffer goes back as soon as the pass ends.
    received_.fetch_add(static_cast<std::uint64_t>(n), std::memory_order_relaxed);
    TLSReceived(p, n);
    return;
  }
  if (log_) log_->Recv(std::string_view(p, n));
  input_.Lend(p, n);
  received_.fetch_add(static_cast<std::uint64_t>(n), std::memory_order_relaxed);
}

const ::msghdr* TkfxIOHandler::RingTakeOutput() {
  std::lock_guard<std::mutex> g(outLock_);
  // What a partial send left goes first; else everything queued is handed over at once, in place.
  if (inflight_.Empty() && !pending_.Empty()) inflight_.Swap(pending_);
  if (!inflight_.Empty()) {
    if (!ringMsg_) ringMsg_ = std::make_unique<RingMessage>();
    ringMsg_->iov.resize(std::min(inflight_.Pieces(), RingMessage::kMaxPieces));
    ringMsg_->msg = msghdr{};
    ringMsg_->msg.msg_iov = ringMsg_->iov.data();
    ringMsg_->msg.msg_iovlen =
        static_cast<std::size_t>(inflight_.Gather(ringMsg_->iov.data(), static_cast<int>(ringMsg_->iov.size()), kRingSendMax));
    return &ringMsg_->msg;
  }
  armed_ = false;
  ReleasePendingLocked();  // idle now: the queues' memory goes
  if (lingering_) EndLingerLocked();
  return nullptr;
}

void TkfxIOHandler::RingSent(long res) {
  std::lock_guard<std::mutex> g(outLock_);
  if (res < 0) {
    // The peer is gone: what still waits can never be delivered.
    closedGracefully_ = true;
    inflight_.Release();
    ReleasePendingLocked();
    if (lingering_) EndLingerLocked();
    else if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);  // ends a receive still waiting on it
    return;
  }
  CountSent(res);
  inflight_.Consume(static_cast<std::size_t>(res), true);  // the loop's thread reuses the sent own bytes' buffer
}

void TkfxIOHandler::ReleasePendingLocked() {
  // Nothing is kept for a connection whose output is idle; what a ring send holds is the ring's until it ends.
  pending_.Release();
  if (inflight_.Empty()) {
    inflight_.Release();
    ringMsg_.reset();
  }
}

void TkfxIOHandler::EndLingerLocked() {
  lingering_ = false;
  wantWrite_ = nullptr;  // the loop lets the connection go; nothing may touch its registration any more
  armed_ = false;
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

void TkfxIOHandler::DeferOtherThreadsWrites(std::function<void(bool)> wantWrite) {
  std::lock_guard<std::mutex> g(outLock_);
  wantWrite_ = std::move(wantWrite);
  armed_ = false;  // nothing watches the socket until output waits
  owner_ = std::this_thread::get_id();
  ownerDrains_ = true;
  deferred_ = true;
}

namespace {
thread_local bool tBulkWrite = false;
}

TkfxIOHandler::BulkWriteScope::BulkWriteScope() : outer_(tBulkWrite) { tBulkWrite = true; }
TkfxIOHandler::BulkWriteScope::~BulkWriteScope() { tBulkWrite = outer_; }

void TkfxIOHandler::SetFlushSchedule(std::function<void()> schedule) {
  std::lock_guard<std::mutex> g(outLock_);
  flushSchedule_ = std::move(schedule);
}

void TkfxIOHandler::FlushScheduled() {
  std::lock_guard<std::mutex> g(outLock_);
  flushScheduled_ = false;
  if (closed_) return;  // let go (what waits is dropped) or lingering (the linger sends it)
  try {
    if (!FlushPendingLocked()) SetWantWriteLocked(true);  // the rest when the socket has room
  } catch (const EkfxException&) {
    // The peer is gone: its loop hears the hang-up and ends the connection.
  }
}

void TkfxIOHandler::WaitForBacklog(std::size_t backlog) {
  const int limit = SendTimeout() > 0 ? SendTimeout() : kOwnerStallMs;
  auto lastProgress = std::chrono::steady_clock::now();
  std::size_t before = PendingBytes();
  while (before > backlog) {
    pollfd p{fd_, POLLOUT, 0};
    ::poll(&p, 1, 200);
    FlushPending();  // throws once the peer is gone or the connection was cut off
    if (sendTimedOut_) throw EkfxSocketError("Write timed out.", ETIMEDOUT);  // the send watch gave up on it
    const std::size_t now = PendingBytes();
    if (now < before) {
      lastProgress = std::chrono::steady_clock::now();
    } else if (std::chrono::steady_clock::now() - lastProgress > std::chrono::milliseconds(limit)) {
      if (!PeerTookOutput()) throw EkfxSocketError("Write timed out.", ETIMEDOUT);
      lastProgress = std::chrono::steady_clock::now();  // still reading what the kernel holds
    }
    before = now;
  }
}

void TkfxIOHandler::StartSendWatchLocked() {
  if (sendWatching_ || !sendWatch_ || SendTimeout() <= 0) return;
  sendWatching_ = true;
  sendWatch_();
}

bool TkfxIOHandler::SendStalled() const {
  const int limit = SendTimeout();
  if (limit <= 0) return false;
  std::lock_guard<std::mutex> g(outLock_);
  return HasOutputLocked() && std::chrono::steady_clock::now() - SendProgressAt() >= std::chrono::milliseconds(limit);
}

std::optional<std::chrono::steady_clock::time_point> TkfxIOHandler::CheckSendProgress() {
  std::lock_guard<std::mutex> g(outLock_);
  const int limit = SendTimeout();
  if (limit <= 0 || !HasOutputLocked() || sendTimedOut_) {
    sendWatching_ = false;
    return std::nullopt;
  }
  // What the kernel holds may be leaving while nothing more of ours fits in (a send buffer of megabytes; on a
  // ring, a send in flight completes only once it all fits): the peer's acknowledged count, looked at every
  // step, says so, and the limit then counts from that look.
  PeerTookOutput();
  const auto now = std::chrono::steady_clock::now();
  const auto due = SendProgressAt() + std::chrono::milliseconds(limit);
  if (now < due) return std::min(due, now + SendCheckStep());
  sendWatching_ = false;
  CutOffStalledLocked();
  return std::nullopt;
}

bool TkfxIOHandler::PeerTookOutput() {
  const auto acked = TcpBytesAcked(fd_);
  if (!acked) return false;
  std::uint64_t seen = ackedSeen_.load();
  while (*acked > seen) {
    if (ackedSeen_.compare_exchange_weak(seen, *acked)) {
      MarkSendProgress();
      return true;
    }
  }
  return false;
}

void TkfxIOHandler::CutOffStalledLocked() {
  // As with the output bound: what waits is dropped and the socket shut; the connection's loop (or thread) hears
  // the hang-up and ends it, and a writer waiting for room finds the connection gone.
  sendTimedOut_ = true;
  closedGracefully_ = true;
  ReleasePendingLocked();
  if (lingering_) {
    EndLingerLocked();
    return;
  }
  SetWantWriteLocked(false);
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

void TkfxIOHandler::SendDeferred(std::string_view first, std::string_view second, bool owner,
                                 const TkfxSharedFrame* shared) {
  std::lock_guard<std::mutex> g(outLock_);
  if (closed_) throw EkfxConnClosedGracefully();
  if (sendTimedOut_) throw EkfxSocketError("Write timed out.", ETIMEDOUT);
  const std::size_t total = first.size() + second.size();
  if (total == 0) return;
  std::size_t sent = 0;
  bool queued = !pending_.Empty();
  const bool waited = HasOutputLocked();
  // A fan-out's write on an epoll loop is the loop's to send (see SetFlushSchedule), up to a batch: beyond it
  // the writer sends, the queue first, so the kernel's buffer takes its share before the output limit counts.
  bool bulk = tBulkWrite && flushSchedule_ && !lingering_;
  // The batch stays well inside the output limit: a reader that keeps up must never be cut off for what its loop
  // simply has not sent yet.
  if (bulk && pending_.Bytes() + total > std::min(kBulkBatch, MaxPendingBytes / 4)) {
    bulk = false;
    while (queued && !armed_) {
      if (TrySendPending() == 0) break;
      queued = !pending_.Empty();
    }
    if (!queued) ReleasePendingLocked();
  }
  // Behind queued bytes nothing may overtake. On a ring the loop does the sending, in batches; only a big write
  // with nothing queued or in flight goes straight out, as far as the socket takes it (copying megabytes into
  // fresh queue memory costs more than the batching saves).
  if (!queued && !bulk && (!ring_ || (total >= kRingDirectSend && inflight_.Empty()))) sent = TrySend(first, second);
  if (sent == total) return;
  const std::size_t adds = shared ? pending_.SharedFootprint(*shared, sent) : total - sent;
  if (!owner && pending_.Footprint() + inflight_.Footprint() + adds > MaxPendingBytes) {
    // The peer does not read what it is sent: cut it off rather than hold its output without bound. Its own
    // loop sees the hang-up and ends it (and the layer above reports why); the writer carries on.
    outputLimitHit_ = true;
    closedGracefully_ = true;
    ReleasePendingLocked();
    SetWantWriteLocked(false);
    ::shutdown(fd_, SHUT_RDWR);
    return;
  }
  if (shared) pending_.AppendShared(*shared, sent);
  else if (sent < first.size()) pending_.Append(first.substr(sent), second);
  else pending_.Append(second.substr(sent - first.size()));
  if (!waited) {
    // The time limit counts from when output starts to wait, and so does the peer's acknowledged count. On a ring
    // every write waits for the loop's turn, and a look per write would cost an echo a system call per message:
    // a look younger than the send watch's step stands in. What the peer took before this write then counts as
    // progress at the watch's first look, so a stall is cut at most one step later, never earlier.
    MarkSendProgress();
    if (SendTimeout() > 0) {
      const auto now = SendProgressAt();
      if (!ring_ || now - ackLookAt_ >= SendCheckStep()) {
        ackLookAt_ = now;
        PeerTookOutput();
      }
    }
  }
  StartSendWatchLocked();
  if (bulk && !armed_) {
    // One request per batch: what the fan-out adds before the loop's turn goes out with it.
    if (!flushScheduled_) {
      flushScheduled_ = true;
      flushSchedule_();
    }
    return;
  }
  SetWantWriteLocked(true);
}

bool TkfxIOHandler::FlushPending() {
  std::lock_guard<std::mutex> g(outLock_);
  return FlushPendingLocked();
}

bool TkfxIOHandler::FlushPendingLocked() {
  while (!pending_.Empty()) {
    if (closed_ && !lingering_) throw EkfxConnClosedGracefully();
    std::size_t n = 0;
    try {
      n = TrySendPending();
    } catch (const EkfxException&) {
      if (lingering_) EndLingerLocked();
      ReleasePendingLocked();
      throw;
    }
    if (n == 0) return false;
  }
  ReleasePendingLocked();
  if (lingering_) EndLingerLocked();
  else SetWantWriteLocked(false);
  return true;
}

void TkfxIOHandler::AbortLinger() {
  std::lock_guard<std::mutex> g(outLock_);
  if (!lingering_) return;
  ReleasePendingLocked();
  EndLingerLocked();
}

void TkfxIOHandler::WriteBufferOpen() {
  writeBuffering_ = true;
  writeBuf_.clear();
}

void TkfxIOHandler::WriteBufferFlush() {
  if (writeBuf_.empty()) return;
  std::string out;
  out.swap(writeBuf_);
  SendAll(out);
}

void TkfxIOHandler::WriteBufferClose() {
  writeBuffering_ = false;
  WriteBufferFlush();
}

void TkfxIOHandler::WriteBufferCancel() {
  writeBuffering_ = false;
  writeBuf_.clear();
}

bool TkfxIOHandler::Connected() const {
  return !closed_ && !closedGracefully_;
}

void TkfxIOHandler::Shutdown() {
  std::lock_guard<std::mutex> g(closeLock_);
  if (!closed_ && fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

void TkfxIOHandler::ShutdownWrite() {
  if (tls_) TLSCloseNotify();
  std::lock_guard<std::mutex> g(closeLock_);
  if (!closed_ && fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

void TkfxIOHandler::ShutdownWriteAndDrain(int timeoutMs, std::int64_t maxBytes) {
  if (deferred_) {
    // A loop's connection may still hold that last answer: closing lets it linger until it is out.
    Close();
    return;
  }
  ShutdownWrite();
  input_.Clear();
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  std::int64_t drained = 0;
  while (drained < maxBytes && Connected()) {
    const int left = RemainingMs(end, timeoutMs);
    if (left <= 0) break;
    try {
      if (!CheckForDataOnSource(left)) break;
    } catch (const EkfxException&) {
      break;
    }
    drained += static_cast<std::int64_t>(input_.Size());
    input_.Clear();
  }
}

void TkfxIOHandler::Close() {
  if (tls_) TLSCloseNotify();
  if (deferred_) {
    // Output still waiting (an echo and the close frame behind it, say) is owed to the peer: the socket stays
    // open, no longer readable or writable for us, until the loop has sent it or gives up.
    std::lock_guard<std::mutex> g(outLock_);
    // A peer that only ended its side (end of stream, no error) still reads what it is owed.
    if (!closed_ && (!closedGracefully_ || peerEnded_) && HasOutputLocked()) {
      std::lock_guard<std::mutex> c(closeLock_);
      lingering_ = true;
      closed_ = true;
      lingerSince_ = std::chrono::steady_clock::now();
      // The loop may not hear of this otherwise (closed from another thread): it starts the clock on it.
      if (lingerNotice_) lingerNotice_();
      return;
    }
    if (!lingering_) {
      wantWrite_ = nullptr;
      armed_ = false;
    }
  }
  std::lock_guard<std::mutex> g(closeLock_);
  if (closed_.exchange(true)) return;
  // The descriptor stays open until destruction so no other thread ever writes to a reused number.
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

void TkfxIOHandler::SetNagle(bool on) {
  int v = on ? 0 : 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &v, sizeof v);
}

void TkfxIOHandler::SetSendTimeout(int ms) {
  if (ms < 0) ms = 0;
  sendTimeoutMs_ = ms;
  timeval tv{ms / 1000, (ms % 1000) * 1000};
  ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

void TkfxIOHandler::SetKeepAlive(bool on, int timeMs, int intervalMs) {
  int v = on ? 1 : 0;
  ::setsockopt(fd_, SOL_SOCKET, SO_KEEPALIVE, &v, sizeof v);
  if (!on) return;
  int idle = std::max(1, timeMs / 1000), intvl = std::max(1, intervalMs / 1000);
  ::setsockopt(fd_, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(fd_, IPPROTO_TCP, TCP_KEEPINTVL, &intvl, sizeof intvl);
}

}  // namespace corvane
