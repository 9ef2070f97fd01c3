#pragma once
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "codec/http1_parser.h"
#include "platform/http_records.h"
#include "platform/tcp_server.h"
#include "support/deadlines.h"

namespace corvane {

// An HTTP/1.1 server over the TCP server: parses requests, reads bodies into the post stream the hooks
// choose, runs the command hooks and writes the answers, for as long as the connection is kept alive.
// The command type of a method ("GET" hcGET, ...; hcUnknown for any other).
THTTPCommandType HTTPCommandType(std::string_view method);
// An answer's Date value for now (formatted once a second per thread).
const std::string& HTTPDate();

class TkfxHTTPServer : public TkfxTCPServer {
 public:
  TkfxHTTPServer();
  ~TkfxHTTPServer() override;

  // Switches an application may flip while requests are served (on other threads).
  std::atomic<bool> KeepAlive{false};
  std::atomic<bool> ParseParams{true};
  std::atomic<bool> SessionState{false};
  std::atomic<bool> AutoStartSession{false};
  int SessionTimeOut = 0;  // ms; 0: sessions never expire
  std::string ServerSoftware;
  std::string SessionCookieName = "KFXSESSIONID";
  // Limits that keep a peer from holding us: body size kept in memory, and how long each stage may idle.
  std::int64_t MaxMemoryPostSize = 16 * 1024 * 1024;
  int HeadTimeOut = 30000;       // ms from a request's first byte to its complete head
  int KeepAliveTimeOut = 15000;  // ms waiting for the next request on a kept-alive connection
  int BodyIdleTimeOut = 60000;   // ms without a body byte before the request is abandoned
  std::size_t MaxHeadBytes = 65536;
  std::size_t MaxHeaderCount = 100;

  using CommandEvent = std::function<void(TkfxContext&, TkfxHTTPRequestInfo&, TkfxHTTPResponseInfo&)>;
  CommandEvent OnCommandGet;    // GET, HEAD, POST
  CommandEvent OnCommandOther;  // every other method
  std::function<void(TkfxContext&, const TkfxHeaderList&, std::unique_ptr<TkfxStream>&)> OnCreatePostStream;
  std::function<void(TkfxContext&, TkfxHTTPRequestInfo&, bool& mayFree)> OnDoneWithPostStream;
  // Before the body is read (credentials parsed): false refuses the request with the answer in the response
  // record, and the connection is closed without reading the body.
  std::function<bool(TkfxContext&, TkfxHTTPRequestInfo&, TkfxHTTPResponseInfo&)> OnAuthorizeHead;
  // Each request's head has been read; called before its credentials are parsed.
  std::function<void(TkfxContext&, TkfxHTTPRequestInfo&)> OnBeginRequest;
  std::function<void(TkfxContext&, const std::string& authType, const std::string& authData, std::string& user,
                     std::string& password, bool& handled)>
      OnParseAuthentication;
  // Called as the body arrives (about every MiB) and once at its end.
  std::function<void(TkfxContext&, TkfxHTTPRequestInfo&, std::int64_t received, bool done)> OnPostStreamProgress;
  std::function<void(TkfxContext&, std::shared_ptr<TkfxHTTPSession>&)> OnCreateSession;
  std::function<void(TkfxContext&, TkfxHTTPRequestInfo&, TkfxHTTPResponseInfo&, bool& continueProcessing,
                     const std::string& invalidSessionID)>
      OnInvalidSession;
  std::function<void(TkfxHTTPSession&)> OnSessionStart;
  std::function<void(TkfxHTTPSession&)> OnSessionEnd;
  std::function<void(TkfxContext&, const std::exception&)> OnHTTPException;

  // The request loop's pass of a connection (on a loop, or by the thread driver on its own thread): takes what has
  // arrived and returns at once, false when the connection is over. The command hooks (and the head hooks unless
  // HeadHooksInline) run on the connection's work-operation thread meanwhile (inline on a thread of its own), and
  // the connection is read again once they are done.
  bool ServeInLoop(const TkfxContextPtr& ctx);
  // The head hooks (credentials, the head gate) run on the loop thread: only when no application code can run
  // in them.
  bool HeadHooksInline = true;
  // The command hooks never block (the application says so): they run on the loop thread, saving the hand-over
  // to a work-operation thread and back.
  bool HandlersInline = false;
  // A connection's first request head, parsed once for whoever classifies the connection: the parser with the
  // head complete (headBytes: its length in `buffered`), or null when the bytes are no HTTP/1 head this parser
  // takes. AdoptHead then gives it to the connection's first exchange, its bytes having been consumed.
  std::unique_ptr<http1::RequestParser> ParseHead(std::string_view buffered, std::size_t& headBytes) const;
  void AdoptHead(TkfxContext& ctx, std::unique_ptr<http1::RequestParser> parser);
  // Has the connection's loop run a pass of it once this time has passed (a time limit of the layer above).
  TkfxDeadlines::Ticket WakeAfter(const TkfxContextPtr& ctx, int ms);
  // Drops a wake-up WakeAfter asked for (the limit it was for no longer applies).
  void CancelWake(const TkfxDeadlines::Ticket& ticket) { deadlines_.Cancel(ticket); }

  // Steps HTTP/2 connections share, as they fill the same records: the Authorization header into the request's
  // credentials (OnBeginRequest first); the command step (parameters, session, the command hooks, a 500 for
  // what they throw).
  // `authorizationField`: false when the caller's one pass over the fields found none named Authorization (no
  // look-up then).
  void ParseAuthorization(TkfxContext& ctx, TkfxHTTPRequestInfo& req, bool authorizationField = true);
  void RunCommand(TkfxContext& ctx, TkfxHTTPRequestInfo& req, TkfxHTTPResponseInfo& resp);
  // An answer as it goes out, after the defaults are applied to the record (404 for an untouched one, an HTML
  // body for an error without content): status, reason, whether a body may follow, its length and where the
  // content stream starts.
  struct ResponseShape {
    int code = 200;
    std::string reason;
    bool noBody = false;
    std::int64_t length = 0;
    std::int64_t streamStart = 0;
  };
  static ResponseShape ShapeResponse(TkfxHTTPResponseInfo& resp);

  std::shared_ptr<TkfxHTTPSession> CreateSession(TkfxContext& ctx, TkfxHTTPResponseInfo& resp,
                                                 TkfxHTTPRequestInfo& req);
  std::size_t SessionCount() const;
  // The live sessions (a snapshot: sessions may start and end meanwhile).
  std::vector<std::shared_ptr<TkfxHTTPSession>> SessionList() const;
  void EndSession(const std::string& id);

 protected:
  void Startup() override;
  void Shutdown() override;
  TkfxLifecycleLimits LifecycleLimits() const override;
  // Its execute step (OnExecute, unless replaced) is the request loop's pass.
  bool ExecutesInPasses() const override { return true; }

 private:
  struct Exchange;
  struct Conversation;
  enum class Step { NeedInput, HeadHooks, Dispatch, Close };
  http1::Limits Limits() const;
  // Takes what input there is as far as it goes: the head, its hooks' turn, the body, the complete request.
  Step Advance(Exchange& ex);
  // The request loop's one step: the exchange's time limit (the 408 for a head begun, the body abandoned), then
  // Advance, and the peer's end while input is still owed. NeedInput: a pass comes with more input or at the
  // connection's Lifecycle.Deadline().
  Step Proceed(Exchange& ex, std::chrono::steady_clock::time_point now);
  bool BuildRequest(Exchange& ex);
  bool RunHeadHooks(Exchange& ex);
  // Parameters, session, command hooks, the answer and the done hook; true when the connection is kept alive.
  bool Finish(Exchange& ex);
  // The body stops short (time limit, peer gone): nothing is acted on, and the progress hook hears the end.
  void AbandonBody(Exchange& ex, const char* why);
  void WakeAt(const TkfxContextPtr& ctx, Conversation& conv, std::chrono::steady_clock::time_point when);
  void Recycle(Conversation& conv);  // the answered exchange, reset, kept for the next request
  TkfxDeadlines deadlines_;
  void WriteResponse(TkfxContext& ctx, TkfxHTTPRequestInfo& req, TkfxHTTPResponseInfo& resp, bool keepAlive);
  void WriteError(TkfxContext& ctx, int code, const std::string& reason);
  static constexpr int kDrainMs = 2000;
  static constexpr std::int64_t kDrainMaxBytes = 16 * 1024 * 1024;
  void ResolveSession(TkfxContext& ctx, TkfxHTTPRequestInfo& req, TkfxHTTPResponseInfo& resp, bool& go);
  void PurgeSessions();

  mutable std::mutex sessionLock_;
  std::map<std::string, std::shared_ptr<TkfxHTTPSession>> sessions_;
};

}  // namespace corvane
