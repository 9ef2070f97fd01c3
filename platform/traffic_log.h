#pragma once
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace corvane {

// What a connection's log remembers of one direction between reads, so that a credential split over two reads
// is masked in both: the current line's start while it is short (else its last octets and whether the rest of
// it is a credential), and, once the stream is HTTP/2, where its frames begin. Bounded whatever the peer sends.
struct TkfxLogStreamState {
  static constexpr std::size_t kKeepLine = 4096;  // a line this long is no longer kept whole
  static constexpr std::size_t kKeepTail = 256;   // the octets kept of a longer line
  std::string line;             // the line so far: whole while `lineWhole`, else its end
  bool lineWhole = true;        // `line` begins at the line's start
  bool maskRest = false;        // the rest of the current (long) line is a credential's
  bool credentialLine = false;  // the last whole line was a credential header (a folded line follows it)
  std::uint64_t position = 0;   // octets seen so far
  // HTTP/2: frame headers are read as they pass, so that header block fragments are never written.
  bool h2 = false;
  unsigned char head[9] = {};
  unsigned headHave = 0;
  std::uint32_t payloadLeft = 0;
  bool blockFrame = false;  // the current frame's payload is a header block fragment
};

// The server's traffic log: every byte its connections receive and send, connection status lines and, with
// UnMaskFrames, each WebSocket message as read, as lines of one file:
//   <peer> Recv <time>: <bytes>       <peer> Sent <time>: <bytes>
//   <peer> Stat <status>              <peer> <<-- <time>: [<opcode name>] <payload>
// Credentials never reach the file: the values of Authorization, Proxy-Authorization, Cookie and Set-Cookie
// headers, the user and password of URL logins, session ids, the secrets the server names (AddSecret), and
// passwords, client secrets and tokens in query strings and form bodies are written as "***"; the rest of each
// line stays as it came. A connection's lines are masked in the context of what it sent before (see
// TkfxWSIdLogFileServerConnection). HTTP/2 header blocks are never written as octets: their decoded fields are,
// masked the same way. The file is created readable by its owner only (an existing file keeps its mode).
//
// Callers never wait for the disk: lines go to a bounded queue that a writer thread of the log's own writes
// out; what does not fit is dropped and counted, and a "<n> lines dropped" status line marks the gap.
class TkfxWSIdLogFileServer {
 public:
  // Where the writer thread puts each batch of whole lines (the file, or a test's own).
  using Sink = std::function<void(std::string_view lines)>;
  static constexpr std::size_t kDefaultMaxQueuedBytes = 8 * 1024 * 1024;

  // fileName "": the program's own path with the extension ".log".
  TkfxWSIdLogFileServer(std::string fileName, bool unMaskFrames, std::size_t maxQueuedBytes = kDefaultMaxQueuedBytes);
  // Writes what is queued, then stops the writer.
  ~TkfxWSIdLogFileServer();
  TkfxWSIdLogFileServer(const TkfxWSIdLogFileServer&) = delete;
  TkfxWSIdLogFileServer& operator=(const TkfxWSIdLogFileServer&) = delete;

  // Opens (creates) the file for appending and starts the writer; throws EkfxException when it cannot.
  void Open();
  // Lines go to `sink` instead of a file.
  void Open(Sink sink);
  const std::string& FileName() const { return fileName_; }
  bool UnMaskFrames() const { return unMaskFrames_; }

  // Lines of their own: each text is masked alone (a connection's bytes go through its connection log).
  void Recv(const std::string& peer, std::string_view bytes);
  void Sent(const std::string& peer, std::string_view bytes);
  void Stat(const std::string& peer, std::string_view status);
  void Decoded(const std::string& peer, std::string_view opCodeName, std::string_view payload);
  // A text never written as it is from now on (a session id handed out, the monitor secret); the newest
  // kMaxSecrets are kept.
  void AddSecret(const std::string& secret);
  static constexpr std::size_t kMaxSecrets = 10000;

  // Waits up to timeoutMs until the lines queued before the call are written; false when time ran out.
  bool Flush(int timeoutMs);
  // Lines dropped so far because the queue was full.
  std::uint64_t DroppedLines() const { return dropped_.load(std::memory_order_relaxed); }

  // What Recv and the others write of a text: credentials masked as described above.
  static std::string Redact(std::string_view text, const std::deque<std::string>& secrets);
  // The same for the next octets of a stream whose earlier octets went through `state`.
  static std::string RedactStream(TkfxLogStreamState& state, std::string_view bytes,
                                  const std::deque<std::string>& secrets);

 private:
  friend class TkfxWSIdLogFileServerConnection;
  std::string RedactText(std::string_view text);
  std::string RedactStreamText(TkfxLogStreamState& state, std::string_view bytes);
  static std::string Line(const std::string& peer, std::string_view kind, bool stamped, std::string_view text);
  // Hands a whole line to the writer, or counts it dropped when the queue is full. Never waits for the disk.
  void Enqueue(std::string line);
  void WriterLoop();
  void WriteOut(std::string_view lines);

  std::string fileName_;
  bool unMaskFrames_;
  std::size_t maxQueuedBytes_;
  int fd_ = -1;  // set by Open before the writer starts, then the writer's
  Sink sink_;

  std::shared_mutex secretsLock_;
  std::deque<std::string> secrets_;  // under secretsLock_

  std::mutex queueLock_;
  std::condition_variable queued_;   // lines or stopping, for the writer
  std::condition_variable written_;  // progress, for Flush
  std::deque<std::string> queue_;    // under queueLock_
  std::size_t queuedBytes_ = 0;      // under queueLock_
  std::uint64_t enqueued_ = 0;       // lines (and notes) accepted; under queueLock_
  std::uint64_t writtenCount_ = 0;   // of those, written (or lost to a failing disk); under queueLock_
  std::uint64_t dropsUnsaid_ = 0;    // dropped since the last note; under queueLock_
  bool stopping_ = false;            // under queueLock_
  std::atomic<std::uint64_t> dropped_{0};
  std::thread writer_;
};

// One connection's part of the log, made when the connection is accepted: its peer text and what each
// direction's masking needs to know of earlier reads and writes. Received bytes come from the reading thread,
// sent bytes from whichever thread writes; each direction has its own small lock.
class TkfxWSIdLogFileServerConnection {
 public:
  TkfxWSIdLogFileServerConnection(std::shared_ptr<TkfxWSIdLogFileServer> log, std::string peer)
      : log_(std::move(log)), peer_(std::move(peer)) {}

  void Recv(std::string_view bytes);
  void Sent(std::string_view bytes);
  void Stat(std::string_view status);
  void Decoded(std::string_view opCodeName, std::string_view payload);
  // From now on what we send is HTTP/2 frames (what we receive turns to frames at the client's preface).
  void StartHTTP2();
  // A header block's decoded fields, in place of its octets (received: read as decoded, in order; sent: as
  // encoded). `what` says which block ("headers", "trailers", "push promise"). Fields is any list of items with
  // Name, Value and Sensitive (never-indexed fields are masked whatever their name).
  template <class FieldList>
  void Fields(bool received, std::string_view what, std::uint32_t stream, const FieldList& fields) {
    std::string text;
    for (const auto& f : fields) AppendField(text, f.Name, f.Value, f.Sensitive);
    WriteFields(received, what, stream, text);
  }

  bool UnMaskFrames() const { return log_->UnMaskFrames(); }
  const std::string& Peer() const { return peer_; }
  TkfxWSIdLogFileServer& Log() { return *log_; }

 private:
  static void AppendField(std::string& text, std::string_view name, std::string_view value, bool sensitive);
  void WriteFields(bool received, std::string_view what, std::uint32_t stream, std::string_view text);

  std::shared_ptr<TkfxWSIdLogFileServer> log_;
  std::string peer_;
  std::mutex recvLock_;
  TkfxLogStreamState recv_;  // under recvLock_
  std::mutex sentLock_;
  TkfxLogStreamState sent_;  // under sentLock_
};

}  // namespace corvane
