#pragma once
// The HTTP/2 service of an HTTP server: every connection that switched to HTTP/2 is served here, from the engine
// fed with the connection's reads to the records the HTTP/1.1 handlers fill and back to HEADERS and DATA.
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "http2/server_connection.h"

namespace corvane {

class TkfxContext;
class TkfxWSConnectionServer;
class TkfxWSHTTPServer;
class TkfxWSHTTPCustomServer;

// One per server, owned by it; what it keeps per connection lives on the connection (its TkfxHTTP2ServerConnection).
// Connection threads, loop threads and work-operation threads call it at once for different connections; its own
// state is the preload links, under their lock.
class TkfxHTTP2Service {
 public:
  explicit TkfxHTTP2Service(TkfxWSHTTPServer& server) : server_(server) {}
  TkfxHTTP2Service(const TkfxHTTP2Service&) = delete;
  TkfxHTTP2Service& operator=(const TkfxHTTP2Service&) = delete;

  // Makes the connection an HTTP/2 one and serves what is buffered (the preface included).
  void Start(TkfxContext& ctx, TkfxWSConnectionServer& conn);
  // The connection's read step: input to its engine, requests to the handlers, bodies out as windows open.
  void Read(TkfxContext& ctx, TkfxWSConnectionServer& conn);

  // Preload links: a GET for exactly aPathMatch, on a connection whose peer allows pushes, is answered with a
  // PUSH_PROMISE per link.
  void AddPreLoadLinks(const std::string& aPathMatch, const std::vector<std::string>& aLinks);
  void RemovePreLoadLinks(const std::string& aPathMatch);
  std::vector<std::string> PreLoadLinks(const std::string& aPathMatch);

 private:
  // Feeds the input to the engine and acts on its events; complete requests are served here (handlersHere) or
  // on a work-operation thread while the connection's loop leaves it alone.
  void Read(TkfxContext& ctx, TkfxWSConnectionServer& conn, bool handlersHere);
  // Runs the handlers for the complete requests, one after the other, and sends their responses.
  void Serve(TkfxContext& ctx, TkfxWSConnectionServer& conn);
  // One request's handlers and response; flushEach writes the response out before returning.
  void Handle(TkfxContext& ctx, TkfxWSConnectionServer& conn, TkfxHTTP2Request& r, bool flushEach);
  void OnEvent(TkfxContext& ctx, TkfxWSConnectionServer& conn, TkfxHTTP2ServerConnection& h2, TkfxHTTP2EngineEvent& e);
  // The records of a request from its fields, in records the connection had in reserve where it has some. Lock held.
  // `authorizationField`, where given, is set when a field is named authorization.
  TkfxHTTP2Request BuildRequest(TkfxContext& ctx, TkfxHTTP2ServerConnection& h2, std::uint32_t sid,
                                const TkfxHTTP2Fields& fields, bool* authorizationField = nullptr);
  // HEADERS for the response record, the promises of its preload links, its body into the sending list; the
  // promised requests go to `pushes`. Lock held.
  void RespondLocked(TkfxContext& ctx, TkfxWSConnectionServer& conn, TkfxHTTP2ServerConnection& h2, TkfxHTTP2Request& r,
                     std::vector<TkfxHTTP2Request>* pushes);
  // Answers a request at once with a status (refused, too large) and stops its body. Lock held.
  void AnswerNowLocked(TkfxContext& ctx, TkfxWSConnectionServer& conn, TkfxHTTP2ServerConnection& h2,
                       TkfxHTTP2Request& r);
  // Where it reads (the loop, or the connection's thread): answers the complete requests that need none of the
  // application's code and cannot wait (a built-in file, a document-root file kept in memory), at once and
  // without the handlers' hops, leaving the others for the handlers. Lock held.
  void AnswerWithoutHandlersLocked(TkfxContext& ctx, TkfxWSConnectionServer& conn, TkfxHTTP2ServerConnection& h2);
  // The time limits, once a pass has taken its input: bodies idle too long are reset (CANCEL); true when a limit
  // of the connection ran out, GOAWAY then said, and the connection is to close. Lock held.
  bool ExpireLocked(TkfxContext& ctx, TkfxHTTP2ServerConnection& h2, std::chrono::steady_clock::time_point now);
  // Notes what the connection now waits for; on a loop, asks for a pass when the earliest limit runs out. Lock held.
  void WatchLocked(TkfxContext& ctx, TkfxHTTP2ServerConnection& h2, std::chrono::steady_clock::time_point now);

  TkfxWSHTTPCustomServer& Internal();

  TkfxWSHTTPServer& server_;
  std::mutex pushLock_;
  std::map<std::string, std::vector<std::string>> pushLinks_;  // by the path whose GET pushes them
};

}  // namespace corvane
