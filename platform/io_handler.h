#pragma once
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <string_view>
#include <vector>

struct iovec;
struct msghdr;

#include "platform/connection_lifecycle.h"

namespace corvane {

class TkfxWSIdLogFileServer;
class TkfxWSIdLogFileServerConnection;
class TkfxTLSContext;
class TkfxTLSSession;

enum class TkfxIPVersion { Id_IPv4, Id_IPv6 };

// Bytes received but not yet consumed; reads take from the front without moving the rest each time.
class TkfxInputBuffer {
 public:
  std::size_t Size() const { return end_ - start_; }
  bool IsEmpty() const { return end_ == start_; }
  std::string_view View() const { return std::string_view(Base() + start_, end_ - start_); }
  void Append(const char* p, std::size_t n);
  void Consume(std::size_t n);
  std::string Extract(std::size_t n);  // removes and returns the first n bytes
  void Clear() {
    start_ = end_ = 0;
    loan_ = nullptr;
  }
  // Space for n more bytes to receive into directly (not zero-filled); Commit tells how many were written.
  char* Reserve(std::size_t n);
  void Commit(std::size_t n) { end_ += n; }
  // While empty, the buffer may read n bytes that live elsewhere (writable, kept until EndLoan) instead of
  // copying them in; EndLoan copies in what is still unread. Views taken meanwhile point into the loan.
  void Lend(char* p, std::size_t n);
  void EndLoan();
  bool Lent() const { return loan_ != nullptr; }
  // Gives the memory back while nothing waits (a connection whose input arrives in buffers lent to it).
  void ReleaseStorage() {
    if (!IsEmpty() || loan_ != nullptr) return;
    data_.reset();
    capacity_ = 0;
    start_ = end_ = 0;
  }

 private:
  char* Base() const { return loan_ != nullptr ? loan_ : data_.get(); }
  char* loan_ = nullptr;
  std::unique_ptr<char[]> data_;
  std::size_t capacity_ = 0;
  std::size_t start_ = 0;
  std::size_t end_ = 0;
};

// A frame other connections send too (a broadcast's): a slice of a buffer whose bytes never change once the
// slice is handed out. Pooled ones are slices of a TkfxSharedFramePool's chunk.
struct TkfxSharedFrame {
  std::shared_ptr<const std::string> buf;
  std::size_t offset = 0;
  std::size_t size = 0;
  bool pooled = false;
  explicit operator bool() const { return buf != nullptr && size > 0; }
  std::string_view View() const { return std::string_view(buf->data() + offset, size); }
  // The whole text as one frame.
  static TkfxSharedFrame Whole(std::shared_ptr<const std::string> text) {
    const std::size_t n = text ? text->size() : 0;
    return TkfxSharedFrame{std::move(text), 0, n, false};
  }
};

// Broadcast frames written one after the other into shared chunks: a subscriber's queue then holds a run of
// consecutive frames of one chunk as one piece (one record and one iovec for many frames, no reference count
// per frame), so a fan-out of small texts costs little more per subscriber than its octets. Any thread.
class TkfxSharedFramePool {
 public:
  // head and payload as one frame: in the current chunk when it fits there, else in a new chunk; a frame
  // larger than kMaxPooled gets a buffer of its own.
  TkfxSharedFrame Make(std::string_view head, std::string_view payload);
  static constexpr std::size_t kChunk = 64 * 1024;
  static constexpr std::size_t kMaxPooled = 8 * 1024;

 private:
  std::mutex lock_;
  std::shared_ptr<std::string> chunk_;  // sized once at kChunk: its size never changes while others read it
  std::size_t used_ = 0;
};

// Output waiting for a socket, in order: bytes of the connection's own, and frames shared with other connections
// (a broadcast encodes its frame once; each subscriber's queue refers to it instead of holding a copy). Empty, it
// holds no memory.
class TkfxOutputQueue {
 public:
  using Shared = std::shared_ptr<const std::string>;
  bool Empty() const { return bytes_ == 0; }
  std::size_t Bytes() const { return bytes_; }  // octets waiting
  // What waiting costs in memory as the output bound counts it: the octets, each piece's own record (a
  // subscriber that lags behind many small shared frames holds little of the frames but one record each), and
  // what the pooled chunks it refers to hold besides its octets (frames for others between and around its own).
  std::size_t Footprint() const { return bytes_ + Pieces() * kPieceCost + charges_; }
  std::size_t Pieces() const { return chunks_.size() - head_; }
  void Append(std::string_view a, std::string_view b = {});  // copied
  void AppendShared(Shared frame, std::size_t from = 0);     // referred to, from that octet on
  void AppendShared(const TkfxSharedFrame& frame, std::size_t from = 0);
  // What AppendShared(frame, from) would add to Footprint().
  std::size_t SharedFootprint(const TkfxSharedFrame& frame, std::size_t from = 0) const;
  // Points up to max iovecs at the front, covering up to maxBytes octets (at least the first piece's); returns
  // how many.
  int Gather(::iovec* iov, int max, std::size_t maxBytes = static_cast<std::size_t>(-1)) const;
  // n octets from the front were sent; keepSpares: buffers of own octets sent are kept for this thread's next
  // Append (a loop thread's, bounded) instead of being freed.
  void Consume(std::size_t n, bool keepSpares = false);
  std::string Flatten() const;  // the waiting octets as one text
  void Release();               // drops everything, its memory too
  void Swap(TkfxOutputQueue& other) noexcept;
  static constexpr std::size_t kPieceCost = 48;

 private:
  enum class Kind : std::uint8_t { kOwn, kShared, kPooled };
  struct Piece {
    Shared buf;             // the octets; own ones in a buffer this queue alone holds (and may still add to)
    std::size_t start = 0;  // octets of it already sent
    std::size_t end = 0;    // where its octets end in buf
    std::size_t charge = 0;  // pooled: the chunk's octets it keeps alive without sending them
    Kind kind = Kind::kOwn;
    std::size_t Size() const { return end - start; }
    const char* Data() const { return buf->data() + start; }
  };
  static constexpr std::size_t kOwnPieceMax = 64 * 1024;  // own octets gathered into one piece at most
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  static void KeepSpare(Piece& p);
  void ResetIfSent();
  // The last pooled piece still waiting, or null.
  const Piece* LastPooled() const;
  // A pooled frame from begin: joins the last piece (true), or the charge a new piece of it carries.
  bool JoinsLast(const TkfxSharedFrame& f, std::size_t begin) const;
  std::size_t PooledCharge(const TkfxSharedFrame& f, std::size_t begin) const;
  std::vector<Piece> chunks_;
  std::size_t head_ = 0;  // pieces before it are sent
  std::size_t bytes_ = 0;
  std::size_t charges_ = 0;
  std::size_t base_ = 0;            // pieces dropped from the vector's front since the queue was last empty
  std::size_t lastPooled_ = kNone;  // base_-relative index of the last pooled piece appended
};

// Socket I/O for one connection: an input buffer filled from the socket, write buffering, time-outs.
// Reading is done by the connection's own thread; writes may come from any thread (callers serialise them).
class TkfxIOHandler {
 public:
  explicit TkfxIOHandler(int fd);
  virtual ~TkfxIOHandler();
  TkfxIOHandler(const TkfxIOHandler&) = delete;
  TkfxIOHandler& operator=(const TkfxIOHandler&) = delete;

  TkfxInputBuffer& InputBuffer() { return input_; }
  bool InputBufferIsEmpty() const { return input_.IsEmpty(); }

  // Waits up to timeoutMs (negative: forever) for bytes and appends what the socket has; true when bytes came.
  // A closed peer marks the handler closed (ClosedGracefully) and returns false. pollFirst skips the first
  // read attempt when nothing is likely to be waiting yet (the peer is still reading our answer).
  bool CheckForDataOnSource(int timeoutMs, bool pollFirst = false);
  // An event loop's thread receives into one buffer of its own, lent to the connection it serves at the time
  // (its input buffer being empty then): idle connections hold no receive memory, and a busy loop touches one
  // warm buffer instead of one per connection. The loop ends each loan after its pass.
  static void UseLoopReceiveBuffer(bool on);
  // While on, plain TCP reads take up to 512 KiB at a time instead of 64 KiB: a request body streaming to a file
  // then costs far fewer reads and acknowledgements. Off again, the usual size returns (what a connection holds
  // waiting is bounded by one read either way). Set by whichever thread serves the request's head hooks (on a loop,
  // a work-operation thread while the connection is paused), read by the thread that reads the connection next:
  // the hand-over between them orders the two.
  void SetBulkReceive(bool on) { bulk_ = on; }
  // Every byte read and written from now on also goes to the traffic log, as this peer's ("ip:port").
  void SetTrafficLog(std::shared_ptr<TkfxWSIdLogFileServer> log, std::string peer);
  // This connection's part of the log (nullptr without one).
  TkfxWSIdLogFileServerConnection* TrafficLog() const { return log_.get(); }
  // Reads until the buffer holds at least n bytes; throws EkfxConnClosedGracefully or a time-out error.
  void ReadToBuffer(std::size_t n, int timeoutMs);
  // One line without its CR LF (LF alone accepted); throws when the line exceeds maxLen or time runs out.
  std::string ReadLn(int timeoutMs, std::size_t maxLen = 65536);
  std::string ReadString(std::size_t n, int timeoutMs);

  // Writes everything or throws; with the write buffer open, bytes are gathered and sent by Flush as one write.
  void Write(std::string_view data);
  // Two pieces in one write (a frame header and its payload) without joining them first.
  void WriteV(std::string_view first, std::string_view second);
  // A frame other connections send too (a broadcast's): what waits for the socket refers to it rather than
  // holding a copy. Where the bytes are changed on the way (TLS, throttling) or written at once, as Write.
  void WriteShared(const std::shared_ptr<const std::string>& frame) { WriteShared(TkfxSharedFrame::Whole(frame)); }
  void WriteShared(const TkfxSharedFrame& frame);
  void WriteBufferOpen();
  void WriteBufferFlush();
  void WriteBufferClose();  // flushes and closes the buffer
  void WriteBufferCancel();
  bool WriteBufferOpened() const { return writeBuffering_; }

  // Deferred writes, for connections served by an event loop, whose thread must never wait on one slow peer:
  // what the socket does not take at once waits here, in order, and wantWrite(true) asks the loop to call
  // FlushPending when the socket has room again (wantWrite(false) once all is out). Beyond MaxPendingBytes the
  // peer is cut off. wantWrite runs under the handler's output lock, so its calls arrive in order. The loop is
  // expected to register the socket with EPOLLOUT asked for: the first FlushPending calls wantWrite(false).
  void SetDeferredWrites(std::function<void(bool wantWrite)> wantWrite);
  bool DeferredWrites() const { return deferred_.load(); }
  // Sends what waits; true when nothing is left. Throws as Write does when the peer is gone.
  bool FlushPending();
  // Tells the loop again what this connection waits for (after its reading was paused or resumed).
  void ReArm() {
    std::lock_guard<std::mutex> g(outLock_);
    if (wantWrite_) wantWrite_(armed_);
  }
  std::size_t PendingBytes() const;
  // The connection was cut off because more than MaxPendingBytes waited for a peer that did not read.
  bool OutputLimitHit() const { return outputLimitHit_.load(); }
  // Output queued or being sent (deferred writes only).
  bool HasOutput() const {
    std::lock_guard<std::mutex> g(outLock_);
    return HasOutputLocked();
  }
  // Back to plain blocking writes (what waits is sent first, waiting as needed).
  void StopDeferredWrites();
  // For a connection with a thread of its own (the calling thread): other threads' writes never wait for the
  // peer (what the socket refuses waits here, up to MaxPendingBytes, and wantWrite(true) asks for a flush when
  // it has room), while the own thread's writes wait as blocking writes do once more than kOwnerBacklog waits.
  // So a broadcast is never held up by one client that stops reading.
  void DeferOtherThreadsWrites(std::function<void(bool wantWrite)> wantWrite);
  // On an epoll loop: writes made under a BulkWriteScope (one text to many connections) are not sent by the
  // writer; they wait and `schedule` asks the loop to send them (FlushScheduled), so what a publisher writes
  // faster than the loop sends goes out in fewer, larger sends. Called under the output lock.
  void SetFlushSchedule(std::function<void()> schedule);
  // The loop's turn for a scheduled flush: sends what waits; the rest waits for room (EPOLLOUT) as usual.
  void FlushScheduled();
  // Marks this thread's writes as part of a fan-out while it lives.
  class BulkWriteScope {
   public:
    BulkWriteScope();
    ~BulkWriteScope();
    BulkWriteScope(const BulkWriteScope&) = delete;
    BulkWriteScope& operator=(const BulkWriteScope&) = delete;

   private:
    bool outer_;
  };
  static constexpr std::size_t kOwnerBacklog = 1024 * 1024;
  static constexpr int kOwnerStallMs = 60000;  // the own thread gives up on a peer that takes nothing this long
  // The most a fan-out leaves for the loop to send (a quarter MiB: sends of 4 KiB broadcasts that big cost the
  // kernel less per octet than at 64 KiB, and shared frames cost the queue next to no memory).
  static constexpr std::size_t kBulkBatch = 256 * 1024;
  // Closed while output still waited: the socket stays open until that output is out (FlushPending ends the
  // lingering and shuts the socket) or AbortLinger gives up on it.
  bool Lingering() const { return lingering_.load(); }
  // Called (under the output lock) when a close leaves output waiting, so the loop can bound the wait.
  void SetLingerNotice(std::function<void()> notice) {
    std::lock_guard<std::mutex> g(outLock_);
    lingerNotice_ = std::move(notice);
  }
  // When the lingering began (valid while Lingering()).
  std::chrono::steady_clock::time_point LingerSince() const {
    std::lock_guard<std::mutex> g(outLock_);
    return lingerSince_;
  }
  void AbortLinger();
  // A peer whose backlog passes this is cut off (its output dropped, the socket shut), without an error for the
  // writer: the writer may be serving someone else.
  std::size_t MaxPendingBytes = 16 * 1024 * 1024;

  // Completion-ring mode, for a loop that receives and sends on its own. Writes queue (bounded as above) and
  // schedule() asks the loop, once per batch, to come and take them; only a big write with nothing queued or in
  // flight is sent at once. The loop calls the Ring* members below from its own thread only.
  void SetRingMode(std::function<void()> schedule);
  // Bytes the loop received into a buffer of its own: read from there when the input was empty (the loop ends
  // the loan with InputBuffer().EndLoan() before it reuses the buffer), else appended to the input.
  void RingReceivedLent(char* p, std::size_t n);
  // The receive ended without bytes: 0 the peer's end of stream, negative the errno of a failure.
  void RingReceiveEnded(long res);
  // A send of what RingTakeOutput gave has completed with res bytes (negative: errno of the failure).
  void RingSent(long res);
  // What to send next, as one gathered send (frames shared with other connections are sent from where they
  // are): null when nothing waits (a lingering close then ends). Stays valid until RingSent.
  const ::msghdr* RingTakeOutput();

  // TLS over this socket from now on (before the connection is served): every layer above reads and writes
  // plaintext. What arrives is decrypted as it is received, on threads and on loops alike; writes are encrypted
  // under the TLS lock and their ciphertext goes the way plain bytes would (sent, or queued for the loop), so
  // deferred writes from other threads keep their order and bounds.
  void StartTLS(std::shared_ptr<TkfxTLSContext> context);
  bool TLS() const { return tls_ != nullptr; }
  // The protocol ALPN settled on ("h2", "http/1.1"), empty before the handshake has finished or without ALPN.
  std::string ALPNProtocol() const;
  bool TLSHandshakeDone() const;
  // The handshake or a record failed (garbage, clear text on a TLS port, a bad record): the connection is over.
  bool TLSFailed() const;
  std::string TLSError() const;

  bool Connected() const;
  bool ClosedGracefully() const { return closedGracefully_.load(); }
  // Half-close then close; wakes a reader blocked on this socket.
  void Close();
  void Shutdown();  // shutdown(2) both ways without releasing the descriptor
  void ShutdownWrite();  // sends our FIN; the peer's remaining bytes can still be read
  // Before closing with input unread: closing then would make the kernel reset the connection, and a reset can
  // destroy our last answer before the peer reads it. So: our FIN, then discard what still comes until the
  // peer closes, time runs out or maxBytes have been thrown away.
  void ShutdownWriteAndDrain(int timeoutMs, std::int64_t maxBytes);

  int Handle() const { return fd_; }
  // Limits both directions to this many bits per second (0: no limit). Call before the connection is served;
  // a throttled connection keeps a thread of its own (waiting for its allowance is part of its reads and writes).
  void SetThrottle(std::int64_t bitsPerSec);
  bool Throttled() const { return throttle_ != nullptr; }
  void SetNagle(bool on);
  // The send time limit: output that waits while no octet of it leaves for ms is given up, and the connection
  // with it (0: no limit). Blocking writes get it as SO_SNDTIMEO; waiting output is checked by the send watch.
  void SetSendTimeout(int ms);
  int SendTimeout() const { return sendTimeoutMs_.load(std::memory_order_relaxed); }
  // Called (under the output lock) when output starts to wait and no watch is running: the owner arranges a
  // call to CheckSendProgress after SendCheckStep().
  void SetSendWatch(std::function<void()> watch) {
    std::lock_guard<std::mutex> g(outLock_);
    sendWatch_ = std::move(watch);
  }
  // How often the send watch looks while output waits: a peer's last progress is seen at most this late.
  std::chrono::milliseconds SendCheckStep() const { return std::chrono::milliseconds(std::max(1, SendTimeout() / 4)); }
  // The send watch's turn: when output has waited the whole limit with nothing leaving, drops it and shuts the
  // socket (the connection's loop or thread then ends it). Returns when to look again, or nothing: no output
  // waits (the next output starts a new watch) or the connection was cut off.
  std::optional<std::chrono::steady_clock::time_point> CheckSendProgress();
  // The connection was cut off because its output did not move for the send time limit.
  bool SendTimedOut() const { return sendTimedOut_.load(); }
  // True when output waits and none of it has left for the send time limit.
  bool SendStalled() const;
  // Output left within the last `within` (the kernel took some, or the peer acknowledged some since the last
  // look): a lingering close's bound counts from there, so a reader still taking its last answer gets it all.
  bool TookOutputWithin(std::chrono::milliseconds within) {
    PeerTookOutput();
    return std::chrono::steady_clock::now() - SendProgressAt() < within;
  }
  // When output last left, as above.
  std::chrono::steady_clock::time_point OutputTookAt() {
    PeerTookOutput();
    return SendProgressAt();
  }
  // True when the peer has acknowledged output since the last look, and the send time limit then counts from now.
  // What we hand the kernel is not enough to go by: with a large send buffer a reader that keeps reading can
  // leave our send waiting for room longer than the limit.
  bool PeerTookOutput();
  void SetKeepAlive(bool on, int timeMs, int intervalMs);
  int ReadTimeout = -1;

  std::uint64_t BytesReceived() const { return received_.load(std::memory_order_relaxed); }
  std::uint64_t BytesSent() const { return sent_.load(std::memory_order_relaxed); }

 protected:
  // Transport hooks: TLS and throttling layers override these.
  virtual long RawRecv(char* buf, std::size_t n);
  virtual long RawSend(const char* buf, std::size_t n);
  void SendAll(std::string_view data);

 private:
  // Plain bytes (ciphertext under TLS) out in blocking writes.
  void SendBlocking(std::string_view data);
  // TLS: encrypts and sends or queues, a slice at a time.
  void SendTLS(std::string_view data);
  // Ciphertext the TLS session produced, sent or queued as plain bytes would be; tlsLock_ held.
  void SendCipherLocked(std::string_view cipher, bool owner);
  // Received ciphertext in, plaintext into the input buffer; returns the plaintext count.
  std::size_t TLSReceived(const char* p, std::size_t n);
  // Our close_notify, sent without waiting (skipped when another thread is in the middle of the session).
  void TLSCloseNotify();
  std::unique_ptr<TkfxTLSSession> tls_;
  // The session, and the order its output is handed on in; taken before outLock_. Made with the session (only
  // TLS connections take it).
  std::unique_ptr<std::mutex> tlsLock_;
  int fd_;
  std::atomic<int> sendTimeoutMs_{0};
  // The flags side by side (each its own memory location: the atomic ones are read by other threads, the plain
  // ones under the lock or on the owner's thread their comments name), so they share one word, not one each.
  bool writeBuffering_ = false;
  bool ownerDrains_ = false;
  std::atomic<bool> deferred_{false};
  bool ring_ = false;
  std::atomic<bool> lingering_{false};
  bool armed_ = false;           // EPOLLOUT asked for; under outLock_
  bool flushScheduled_ = false;  // the loop has been asked and has not flushed yet; under outLock_
  std::atomic<bool> closedGracefully_{false};
  std::atomic<bool> peerEnded_{false};  // the peer's end of stream (not an error): it may still read
  std::atomic<bool> closed_{false};
  bool bulk_ = false;
  std::atomic<bool> sendTimedOut_{false};
  bool sendWatching_ = false;  // a CheckSendProgress call is due; under outLock_
  std::atomic<bool> outputLimitHit_{false};
  TkfxInputBuffer input_;
  std::string writeBuf_;
  // Sends both pieces without waiting, keeping what the socket refuses (and anything queued before) in order.
  // owner: the connection's own thread, which is not bound by MaxPendingBytes (it waits for the peer instead).
  // shared: first is that frame (queued by reference when the socket does not take it all).
  void SendDeferred(std::string_view first, std::string_view second, bool owner = false,
                    const TkfxSharedFrame* shared = nullptr);
  // One non-blocking gathered send of the front of pending_; returns bytes taken (0 when the socket is full).
  std::size_t TrySendPending();
  // The own thread of a DeferOtherThreadsWrites connection waits until at most `backlog` bytes wait.
  void WaitForBacklog(std::size_t backlog);
  bool IsOwnerThread() const { return ownerDrains_ && std::this_thread::get_id() == owner_; }
  std::thread::id owner_;
  // One non-blocking sendmsg of the pieces; returns bytes taken (0 when the socket is full), throws on errors.
  std::size_t TrySend(std::string_view first, std::string_view second);
  void RaiseSendError(int err);

  void EndLingerLocked();  // outLock_ held
  bool FlushPendingLocked();
  void ReleasePendingLocked();
  void SetWantWriteLocked(bool want);

  bool HasOutputLocked() const;

  std::chrono::steady_clock::time_point lingerSince_{};  // under outLock_
  std::function<void()> ringSchedule_;
  TkfxOutputQueue inflight_;  // handed to the ring, untouched until its completion
  struct RingMessage;          // the gathered send the ring holds
  std::unique_ptr<RingMessage> ringMsg_;
  std::function<void()> flushSchedule_;  // under outLock_
  mutable std::mutex outLock_;
  TkfxOutputQueue pending_;
  std::function<void(bool)> wantWrite_;
  std::function<void()> lingerNotice_;
  // A byte allowance per direction that refills at the throttled rate (at most a tenth of a second's worth
  // is saved up, so bursts stay short).
  struct Bucket {
    std::mutex lock;
    double tokens = 0;
    std::chrono::steady_clock::time_point last = std::chrono::steady_clock::now();
  };
  struct Throttle {
    double bytesPerSec;
    Bucket in, out;
  };
  std::size_t Allowance(Bucket& b, std::size_t want);  // waits for at least one byte's allowance
  void Spend(Bucket& b, long n);
  std::unique_ptr<Throttle> throttle_;
  std::atomic<std::uint64_t> received_{0};
  std::atomic<std::uint64_t> sent_{0};
  void CountSent(long n) {
    if (n <= 0) return;
    sent_.fetch_add(static_cast<std::uint64_t>(n), std::memory_order_relaxed);
    MarkSendProgress();
  }
  // Output moved (or began to wait): the send time limit counts from here.
  void MarkSendProgress() {
    progressAt_.store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_relaxed);
  }
  std::chrono::steady_clock::time_point SendProgressAt() const {
    return std::chrono::steady_clock::time_point(
        std::chrono::steady_clock::duration(progressAt_.load(std::memory_order_relaxed)));
  }
  void CutOffStalledLocked();   // outLock_ held
  void StartSendWatchLocked();  // outLock_ held; output has just been queued
  std::atomic<std::chrono::steady_clock::rep> progressAt_{0};
  std::atomic<std::uint64_t> ackedSeen_{0};  // the peer's acknowledged count at the last look
  std::chrono::steady_clock::time_point ackLookAt_{};  // last look at that count as output began to wait; outLock_
  std::function<void()> sendWatch_;                    // under outLock_
  std::mutex closeLock_;
  std::unique_ptr<TkfxWSIdLogFileServerConnection> log_;  // set before the first read or write, then only read
  void LogSent(std::string_view first, std::string_view second = {});
};

}  // namespace corvane
