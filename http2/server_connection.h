#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "http2/connection_engine.h"
#include "platform/http_records.h"
#include "platform/tcp_server.h"
#include "security/authentication.h"

namespace corvane {

// One request of an HTTP/2 connection, from its HEADERS on: the records the handlers get, and its body going
// into the post stream as its DATA frames arrive.
struct TkfxHTTP2Request {
  TkfxHTTP2Request() = default;
  // Filling records that served before (a connection's, reset).
  TkfxHTTP2Request(std::unique_ptr<TkfxHTTPRequestInfo> req, std::unique_ptr<TkfxHTTPResponseInfo> resp)
      : Req(std::move(req)), Resp(std::move(resp)) {}

  std::uint32_t StreamIdentifier = 0;
  std::unique_ptr<TkfxHTTPRequestInfo> Req = std::make_unique<TkfxHTTPRequestInfo>();
  std::unique_ptr<TkfxHTTPResponseInfo> Resp = std::make_unique<TkfxHTTPResponseInfo>();
  bool InMemory = false;      // the body goes to a memory stream (bounded), not to a stream a hook made
  bool Answered = false;      // answered at its head (refused): what else arrives for it is dropped
  bool Pushed = false;        // a promised stream: the server made the request up
  std::int64_t Received = 0;  // body octets so far
  std::int64_t Reported = 0;  // body octets the progress hook has heard of
  std::chrono::steady_clock::time_point LastBodyAt;  // its head or its last DATA: the body's idle time runs from here
  // What this request's own credentials proved (tokens), as its head left the connection's login state: streams
  // of one connection interleave, so each request's gate decides on its own.
  TkfxWSConnectionAuthentication Auth;
};

// A response body on its way out, from the content text or the content stream, handed to the engine no faster
// than the peer's windows take it.
struct TkfxHTTP2Sending {
  std::string Text;
  std::size_t Offset = 0;
  std::unique_ptr<TkfxStream> Stream;
  std::int64_t Left = 0;  // octets of the stream still to send
  // A live source had nothing yet at the last pump: the body waits on its source (which has limits of its own),
  // not on the peer, so it is no send stall.
  bool SourceWaits = false;
};

// How long an HTTP/2 connection may wait on its peer (ms; 0 or less: no limit). A peer that stops half-way
// holds neither a thread nor a loop's connection for ever.
struct TkfxHTTP2TimeLimits {
  int HeadTimeOut = 0;       // the preface and SETTINGS from the connection's start; a begun header block
  int KeepAliveTimeOut = 0;  // no stream open
  int BodyIdleTimeOut = 0;   // a request body without a DATA frame: its stream is reset
  int SendTimeOut = 0;       // response bodies waiting (for window) while no DATA octet goes out
};

// Which of them has run out for the connection as a whole.
enum class Th2TimeLimit { h2tlNone, h2tlPreface, h2tlHeaderBlock, h2tlIdle, h2tlSend };

// The HTTP/2 side of a server connection: the engine, the requests in progress and the bodies being sent. The
// reading side, the threads running handlers, the heartbeat and Close all reach it, under Lock.
class TkfxHTTP2ServerConnection {
 public:
  TkfxHTTP2ServerConnection(TkfxHTTP2EngineOptions options, std::weak_ptr<TkfxContext> ctx,
                            std::weak_ptr<std::recursive_mutex> writeLock);
  ~TkfxHTTP2ServerConnection();
  TkfxHTTP2ServerConnection(const TkfxHTTP2ServerConnection&) = delete;
  TkfxHTTP2ServerConnection& operator=(const TkfxHTTP2ServerConnection&) = delete;

  // Guards everything below; taken before the connection's write lock, never held while handlers run.
  std::mutex Lock;
  TkfxHTTP2_ServerEngine Engine;
  std::map<std::uint32_t, TkfxHTTP2Request> Requests;  // headers read, body still coming
  // Into and out of Requests, reusing the map's nodes (a request per stream comes and goes all the time).
  void AddRequest(TkfxHTTP2Request&& r);
  // A request with records, reused ones where a finished request left some (RecycleLocked).
  TkfxHTTP2Request NewRequestLocked();
  // A finished request's records, reset, for the next ones (up to a bound).
  void RecycleLocked(TkfxHTTP2Request& r);
  void RemoveRequest(std::map<std::uint32_t, TkfxHTTP2Request>::iterator it);
  std::deque<TkfxHTTP2Request> Ready;                 // complete, waiting for the handlers
  std::map<std::uint32_t, TkfxHTTP2Sending> Sending;  // response bodies not yet handed to the engine
  bool Serving = false;                               // handlers are running for this connection
  std::uint32_t Handling = 0;      // the stream whose handler runs now: released to the engine once it is done
  TkfxHTTP2Fields ResponseFields;  // the fields of the response being sent, kept for their strings' room
  bool ResponseFieldsSent = false;  // they are those of the engine's last SubmitResponse, which took them

  // Writes what the engine has produced (Lock held). Throws as the socket's writes do.
  void FlushLocked();
  // Writes only once a batch's worth waits, so many small responses go out in one write.
  void FlushIfBigLocked();
  // Hands body octets to the engine as far as its room for each stream allows, stopping while more than
  // maxBacklog octets wait in the socket's output (0: no such bound). True when some body still waits. Less
  // than a batch may stay in the engine's output: the caller flushes.
  bool PumpLocked(std::size_t maxBacklog);
  // Some response body has octets ready that the peer's window or the socket's backlog holds back.
  bool HeldBackLocked() const;
  // A live body's source has more (called on its thread, Lock not held): pumps and flushes what the windows take,
  // waiting while more than maxBacklog octets wait in the socket's output (for as long as it moves within idleMs).
  void PumpFromSource(std::size_t maxBacklog, int idleMs);
  // Output waiting in the socket's handler (a loop's deferred writes).
  std::size_t Backlog() const;

  // A PING with these 8 octets; false when too many await their ACK.
  bool Ping(const TkfxHTTP2PingPayload& payload);
  // GOAWAY (with the last stream processed) and its flush; a failing socket is ignored, the caller closes.
  void GoAway(Th2ErrorCodes code, std::string_view debug = {});
  // Drops the post streams of requests that will not complete (Lock held or the connection over).
  void AbandonAllLocked();
  void Abandon(TkfxHTTP2Request& r);
  // What a request whose body stops short does with its post stream (set by the server).
  std::function<void(TkfxHTTPRequestInfo&)> OnAbandon;

  // ---- time limits (all under Lock) ----
  using Clock = std::chrono::steady_clock;
  TkfxHTTP2TimeLimits Limits;
  Clock::time_point StartedAt = Clock::now();  // the connection's start: the preface's time runs from here
  Clock::time_point PassStart = Clock::now();  // the current pass's look at the clock (heads and DATA take it)
  // After each pass: notes when each wait of the connection began (an idle spell, a header block, a stall).
  void NoteWaitsLocked(Clock::time_point now);
  // The connection's limit that has run out at `now` (h2tlNone: none), as the last NoteWaitsLocked saw it.
  Th2TimeLimit ExpiredLocked(Clock::time_point now) const;
  // Requests whose body has not moved for BodyIdleTimeOut.
  std::vector<std::uint32_t> StalledBodiesLocked(Clock::time_point now) const;
  // When the earliest limit runs out (Clock::time_point::max(): none).
  Clock::time_point NextLimitLocked() const;
  // A loop pass is to be asked for at `when` (the earliest limit) unless one is asked for by then already.
  bool WakeNeededLocked(Clock::time_point now, Clock::time_point& when);

 private:
  std::weak_ptr<TkfxContext> ctx_;
  // The connection's write lock, owned with the connection object: a source's thread pumping late finds it gone.
  std::weak_ptr<std::recursive_mutex> writeLock_;
  std::vector<std::map<std::uint32_t, TkfxHTTP2Request>::node_type> spareRequests_;  // removed ones, for reuse
  static constexpr std::size_t kSpareRequests = 16;
  std::vector<std::unique_ptr<TkfxHTTPRequestInfo>> spareReq_;
  std::vector<std::unique_ptr<TkfxHTTPResponseInfo>> spareResp_;
  // The start of the current idle spell, header block and send stall (max(): none).
  Clock::time_point idleSince_ = Clock::time_point::max();
  Clock::time_point headSince_ = Clock::time_point::max();
  Clock::time_point stallSince_ = Clock::time_point::max();
  std::uint64_t sentAtStall_ = 0;
  // Only sources wait: no stall, but a look again by then (a pass is asked for at its next limit).
  Clock::time_point recheckAt_ = Clock::time_point::max();
  Clock::time_point wakeAt_ = Clock::time_point::max();  // a loop pass asked for then
};

}  // namespace corvane
