#pragma once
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
};

// The HTTP/2 side of a server connection: the engine, the requests in progress and the bodies being sent. The
// reading side, the threads running handlers, the heartbeat and Close all reach it, under Lock.
class TkfxHTTP2ServerConnection {
 public:
  TkfxHTTP2ServerConnection(TkfxHTTP2EngineOptions options, std::weak_ptr<TkfxContext> ctx,
                            std::recursive_mutex& writeLock);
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
  std::deque<TkfxHTTP2Request> Ready;                  // complete, waiting for the handlers
  std::map<std::uint32_t, TkfxHTTP2Sending> Sending;   // response bodies not yet handed to the engine
  bool Serving = false;                                // handlers are running for this connection
  TkfxHTTP2Fields ResponseFields;  // the fields of the response being sent, kept for their strings' room

  // Writes what the engine has produced (Lock held). Throws as the socket's writes do.
  void FlushLocked();
  // Writes only once a batch's worth waits, so many small responses go out in one write.
  void FlushIfBigLocked();
  // Hands body octets to the engine as far as its room for each stream allows, stopping while more than
  // maxBacklog octets wait in the socket's output (0: no such bound). True when some body still waits. Less
  // than a batch may stay in the engine's output: the caller flushes.
  bool PumpLocked(std::size_t maxBacklog);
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

 private:
  std::weak_ptr<TkfxContext> ctx_;
  std::recursive_mutex& writeLock_;
  std::vector<std::map<std::uint32_t, TkfxHTTP2Request>::node_type> spareRequests_;  // removed ones, for reuse
  static constexpr std::size_t kSpareRequests = 16;
  std::vector<std::unique_ptr<TkfxHTTPRequestInfo>> spareReq_;
  std::vector<std::unique_ptr<TkfxHTTPResponseInfo>> spareResp_;
};

}  // namespace corvane
