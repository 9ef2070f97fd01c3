#pragma once
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "http2/server_connection.h"
#include "platform/directory_root.h"
#include "platform/http_server.h"
#include "platform/tls.h"
#include "security/authentication.h"
#include "server/components.h"
#include "server/heartbeat.h"
#include "server/registry.h"
#include "codec/detectors.h"
#include "codec/routes.h"
#include "support/timer.h"

namespace corvane {

class TkfxWSServer_Indy_Base;
class TkfxWSHTTPServer;

using TkfxNotifyEvent = std::function<void(TkfxWSServer_Indy_Base& sender)>;

// The internal HTTP server: the platform server plus start/stop notifications and the TLS-port query.
class TkfxWSHTTPCustomServer : public TkfxHTTPServer {
 public:
  std::function<void()> OnStartup;
  std::function<void()> OnShutdown;
  std::function<void(int port, bool& useSSL)> OnQuerySSLPort;
  // When set, runs in place of the request loop; the connection stays while it returns connected.
  std::function<void(TkfxContext&)> OnExecuteHook;
  // Set while the server is inactive: connections accepted on a port OnQuerySSLPort agrees to speak TLS on it.
  std::shared_ptr<TkfxTLSContext> TLSContext;

 protected:
  void DoConnect(TkfxContext& ctx) override;
  void Startup() override;
  void Shutdown() override;
  bool DoExecute(TkfxContext& ctx) override;
};

// Option objects, lifecycle, connection set-up, intake.
class TkfxWSServer_Indy_Base : public TkfxWSComponent_Server {
 public:
  TkfxWSServer_Indy_Base();
  ~TkfxWSServer_Indy_Base() override;

  // --- Properties read and written through the internal server.
  int Port();
  void SetPort(int v);
  TkfxBindings& Bindings() { return InternalServer().Bindings; }
  int MaxConnections() { return InternalServer().MaxConnections; }
  // What the event loops run on while active (an io_uring choice the kernel refuses runs on epoll).
  TkfxEventLoopEngine RunningEventLoopEngine() { return InternalServer().RunningEngine(); }
  void SetMaxConnections(int v) { InternalServer().MaxConnections = v; }

  bool Active();
  // Starts (binds, timers) or stops the server. Options that cannot be honoured fail here, loudly: with SSL on, a
  // certificate or key that cannot be loaded raises its reason (never a silent clear-text start); a LogFile that
  // cannot be opened raises its reason; so does an option asking for what is not built in (RefuseOptionsNotServed).
  void SetActive(bool value);
  // Applies SSL, ThreadPool and Active as recorded while loading.
  void Loaded() override;
  // The timers' ticks follow the notification mode too.
  void SetNotifyEvents(TwsNotifyEvent v) override;
  bool SSL() const { return FSSL; }
  void SetSSL(bool v);
  bool ThreadPool() const { return FThreadPool; }
  void SetThreadPool(bool v);

  // --- Option groups (values owned here; setters copy).
  TkfxWSOptionsServer Options;
  TkfxWSSecurityOptions SecurityOptions;
  TkfxWSQueueServer_Options QueueOptions;
  TkfxWSSSL_Options SSLOptions;
  TkfxWSThreadPool_Options ThreadPoolOptions;
  TkfxHTTPUploadFilesServer HTTPUploadFiles;
  TkfxHTTP2_Options HTTP2Options;
  TkfxWSIOHandler_Options IOHandlerOptions;
  TkfxWSLimits_Options Limits;
  TkfxWSAuthenticationServer_Options Authentication;
  void SetAuthentication(const TkfxWSAuthenticationServer_Options& v) { Authentication = v; }
  TkfxWSFallBack_Options FallBack;
  TkfxWSLoadBalancer_Options LoadBalancer;
  TkfxWSThrottle Throttle;
  void SetHTTPUploadFiles(const TkfxHTTPUploadFilesServer& v) { HTTPUploadFiles = v; }
  void SetHTTP2Options(const TkfxHTTP2_Options& v) { HTTP2Options = v; }

  // How long output may wait with no octet of it leaving before the connection is closed (ms, 0: no limit), on
  // every protocol and serving mode: Options.WriteTimeOut when set, else the body idle time the server runs with.
  int SendTimeOut() { return Options.WriteTimeOut > 0 ? Options.WriteTimeOut : InternalServer().BodyIdleTimeOut; }
  bool UseNagle = false;
  std::int64_t MaxReadBufferSize = 1024000;
  TwsServerType ServerType() const { return FServerType; }

  // --- Events.
  TkfxNotifyEvent OnStartup;
  TkfxNotifyEvent OnShutdown;
  std::function<void(TkfxWSConnection&, bool& accept)> OnTCPConnect;
  // TLS (SSL on), at activation: OnSSLGetHandler may supply the context to use (aType is sslServer); otherwise
  // one is made from SSLOptions. OnSSLAfterCreateHandler then gets it to adjust (Native() is the SSL_CTX).
  std::function<void(TkfxWSServer_Indy_Base&, TwsSSLHandler aType, std::shared_ptr<TkfxTLSContext>& aSSLHandler)>
      OnSSLGetHandler;
  std::function<void(TkfxWSServer_Indy_Base&, TwsSSLHandler aType, TkfxTLSContext& aSSLHandler)>
      OnSSLAfterCreateHandler;
  // The ALPN answer to a client's offer (in its order): aProtocol arrives as the server's choice ("h2" with
  // HTTP2Options.Enabled and "h2" offered, else "http/1.1" if offered, else empty) and may be changed; empty,
  // or a name the client did not offer, means no ALPN. Runs on the thread doing the handshake.
  std::function<void(TkfxWSServer_Indy_Base&, const std::vector<std::string>& aOffered, std::string& aProtocol)>
      OnSSLALPNSelect;
  // The TLS context the server runs with (made at activation with SSL on), for the application to inspect.
  std::shared_ptr<TkfxTLSContext> SSLHandler() { return InternalServer().TLSContext; }
  std::function<void(TkfxWSConnection&, const std::string& user, const std::string& password, bool& authenticated)>
      OnAuthentication;
  // A scheme the server does not know ("Authorization: <type> <data>"): the application may accept it.
  std::function<void(TkfxWSConnection&, const std::string& authType, const std::string& authData, std::string& user,
                     std::string& password, bool& authenticated)>
      OnUnknownAuthentication;

  // --- Authentication.
  // The credential check: the user table (name without regard to case, password exactly), then
  // OnAuthentication; a successful session login registers the connection's session id.
  void OnServerAuthenticationEvent(TkfxWSConnection& conn, const std::string& user, const std::string& password,
                                   bool& authenticated);
  // True when the user table holds this user with exactly this password.
  bool CheckAuthUser(const std::string& user, const std::string& password) const;
  TkfxWSSessionList& Sessions() { return FSessionIDList; }
  // The HTTP/1.1 "Authorization" hook: bearer tokens for the token components, then unknown schemes.
  void OnServerParseAuthenticationEvent(TkfxContext& ctx, const std::string& authType, const std::string& authData,
                                        std::string& user, std::string& password, bool& handled);

  // --- Lifecycle on a short-lived thread.
  void Start();
  void Stop();
  void ReStart();

  // --- Reaching live connections; any thread. Sending holds no registry lock, and a connection that fails is
  // reported (OnException, and it is dropped) without stopping the others.
  // To every established connection, or to the members of aChannel (comma-separated names, each matched
  // without regard to case, when the channel registry is off; the exact name of one channel queue when it is on),
  // speaking sub-protocol aProtocol ("" reaches connections without one), not listed in Exclude and, when
  // Include is not empty, listed there (comma-separated GUIDs). With the load balancer on, the balancer link
  // sends it instead.
  void Broadcast(const std::string& aMessage, const std::string& aChannel = "", const std::string& aProtocol = "",
                 const std::string& Exclude = "", const std::string& Include = "");
  // A binary message from the stream's current position (aSize and aStreaming as for a connection's write).
  void Broadcast(TkfxStream& aStream, const std::string& aChannel = "", const std::string& aProtocol = "",
                 const std::string& Exclude = "", const std::string& Include = "", std::size_t aSize = 0,
                 TwsStreaming aStreaming = TwsStreaming::stmNone);
  // To the established connection with that GUID: false when there is none (or it failed, then reported).
  bool WriteData(const std::string& aGuid, const std::string& aMessage);
  bool WriteData(const std::string& aGuid, TkfxStream& aStream, std::size_t aSize = 0,
                 TwsStreaming aStreaming = TwsStreaming::stmNone);
  // Pings every established connection; an empty text becomes the local time as "yyyymmddhhnnsszzz".
  void Ping(const std::string& aText = "");
  std::shared_ptr<TkfxWSConnection> GetConnectionByGuid(const std::string& aGuid);
  // Watchdog ticks so far (never reset: a watchdog that used its Attempts stops after one tick on a restart).
  int WatchDogAttempts() const { return FHeartBeat.WatchDogAttempts(); }
  std::shared_ptr<TkfxWSConnection> GetConnectionByIndex(std::size_t Index);
  // Each heartbeat ping asks first: handled, and the application pinged (or not) on its own.
  std::function<void(TkfxWSServer_Indy_Base&, TkfxWSConnection&, bool& Handled)> OnBeforeHeartBeat;
  // Where the load balancer link plugs in: broadcasts and sends to GUIDs not found here go to it. Without a link,
  // LoadBalancer.Enabled fails activation, and a broadcast stays local (never reaching nobody).
  std::function<void(const std::string& aMessage, const std::string& aChannel, const std::string& aProtocol,
                     const std::string& Exclude, const std::string& Include)>
      FBalancerBroadcast;
  std::function<bool(const std::string& aGuid, const std::string& aMessage)> FBalancerWriteData;

  // Disconnects every connection (the listening sockets stay).
  void DisconnectAll();
  std::size_t Count();
  std::string WatchDogMonitorSecret();

  // The platform's live connection contexts.
  std::vector<TkfxContextPtr> LockList() { return InternalServer().Contexts(); }

  // The ports actually listening (after binding to port 0, for instance).
  std::vector<int> BoundPorts() { return InternalServer().BoundPorts(); }

  // --- Intake (called by the internal server on the connection's thread).
  virtual void OnServerConnectEvent(TkfxContext& ctx);
  virtual void OnServerExecuteEvent(TkfxContext& ctx);
  virtual void OnServerDisconnectEvent(TkfxContext& ctx);
  void ReleaseConnection(TkfxContext& ctx);
  // Called first by the most derived destructor: no start/stop thread may run once destruction begins.
  void EndServerThreads();
  // Called by the most derived destructor before it takes anything apart: no timer tick runs from here on (a running
  // one is waited for, unless it is the caller's own: a tick whose handler destroys the server), and every timer
  // is stopped and its thread joined.
  void EndTimers();
  void DetachConnection(TkfxWSConnection& conn, TkfxContext& ctx);

  // Error path: the text becomes the connection's last error, OnError fires, the connection is dropped.
  void DoError(TkfxWSConnection& conn, const std::string& text);
  // Exception path: MsgException and RawException are set, OnException fires, the connection is dropped.
  void DoException(TkfxWSConnection& conn, const std::exception& e);
  // OnException only: for failures the HTTP loop answers itself (a 500) on a connection that goes on.
  void NotifyException(TkfxWSConnection& conn, const std::exception& e);
  // The platform server's report of an exception that left a connection's handlers.
  void OnServerExceptionEvent(TkfxContext& ctx, const std::exception& e);

  virtual TkfxWSHTTPCustomServer& InternalServer() = 0;

 protected:
  virtual void OnServerStartupEvent();
  virtual void OnServerShutdownEvent();
  virtual void OnServerQuerySSLPortEvent(int port, bool& useSSL);
  // Raises EkfxException naming the first option set to something this server does not serve: RFC 8441
  // (Specifications.RFC8441, HTTP2Options.Settings.EnableConnectProtocol), HTTP2Options.FragmentedData other than
  // h2fdOnlyBuffer, LoadBalancer.Enabled without a link. Their defaults all pass.
  void RefuseOptionsNotServed() const;
  // Makes the TLS context from SSLOptions (or takes the application's) and hooks its ALPN choice.
  std::shared_ptr<TkfxTLSContext> CreateTLSHandler();
  // The server's ALPN choice among what a client offers.
  std::string SelectALPN(const std::vector<std::string>& offered);
  // What the route table (codec/routes.h) reads of the options now.
  TkfxRouteOptions RouteOptions();
  // An event stream, on a new connection or a kept-alive one, is refused by the upgrade's authentication rules.
  bool EventStreamRefused(TkfxContext& ctx, TkfxWSConnectionServer& conn, const TkfxLines& lines);
  // Classification steps whose serving code lives in the HTTP layer.
  virtual bool ServeBuiltInFile(TkfxContext& ctx, const std::string& getLine) = 0;
  // The heartbeat's tick (by default, that of FHeartBeat: server/heartbeat.h), the time-out's and the watchdog's.
  virtual void OnHeartBeatTimer();
  void OnHeartBeatTimeoutTimer();

  void OnWatchDogTimer();
  void ConsumeRequestHead(TkfxWSConnectionServer& conn, TkfxContext& ctx);
  // Tells what the buffered bytes speak and hands the connection to that transport. The request head is parsed
  // here once: the detectors read its lines, the handshake its header lines, and an HTTP connection's first
  // exchange starts from the parser.
  void Classify(TkfxContext& ctx, const std::shared_ptr<TkfxWSConnectionServer>& conn, std::string_view buffered);
  // One intake step of a connection not yet classified, the same on every driver: with one head time limit, one
  // ReadEmptySource rule and one HTTP/2 preface wait, it waits for more input (a pass comes with it, or with the
  // time limit), lets the connection go, or classifies it (on its work-operation thread, inline on a thread of its
  // own).
  void Intake(TkfxContext& ctx, const std::shared_ptr<TkfxWSConnectionServer>& conn);
  // An HTTP/1 head not yet whole (within the head size limit), or a Hixie-76 head without its challenge bytes:
  // the intake gathers more before classifying, on threads and loops alike.
  bool HeadStillComing(std::string_view buffered);
  // What a fallback post's head and body fill in the buffer once whole; 0 when the buffer holds no such post (its
  // head, parsed here once, is kept on the connection for Classify).
  std::size_t FallbackPostBytes(TkfxWSConnectionServer& conn, std::string_view buffered);
  virtual int ReadEmptySourceCount() const { return 0; }
  virtual int ReadStartSSLCount() const { return 10; }

  // Serving steps for the kinds of request that later layers add; each says whether it is built in.
  virtual bool UpgradeSupported() const { return true; }
  // The upgrade decision: the first rule that applies (tokens, Basic, URL, session id, unknown scheme, event).
  virtual bool AuthenticateUpgrade(TkfxContext& ctx, TkfxWSConnectionServer& conn, const std::vector<std::string>& lines);
  virtual bool SessionSupported() const { return true; }
  virtual void AnswerSessionRequest(TkfxContext& ctx, TkfxWSConnectionServer& conn, const std::string& path);
  // Token checks of the authorization components; the OAuth2 one arrives with its component.
  virtual bool IsOAuth2TokenValid(TkfxWSConnection&, const std::vector<std::string>& /*lines*/) { return false; }
  virtual bool IsOAuth2TokenValid(TkfxWSConnection&, const std::string& /*token*/) { return false; }
  bool IsJWTTokenValid(TkfxWSConnection& conn, const std::vector<std::string>& lines);
  bool IsJWTTokenValid(TkfxWSConnection& conn, const std::string& token);
  // The handshake went through, but the application chose a close code for this client: close with it.
  void CloseAfterHandshake(TkfxContext& ctx, TkfxWSConnectionServer& conn, int code);
  virtual bool FallbackPostsSupported() const { return false; }
  virtual void ServeFallbackPost(TkfxContext&, TkfxWSConnectionServer&, bool /*xhr*/) {}
  // Some built-in request step waits on another server (forwarding): request handlers then never run inline on
  // a loop thread, whatever the application says of its own.
  virtual bool HandlersWaitForPeers() const { return false; }
  // The body length a fallback post's head announces, when it is one this server serves and the length is
  // sound; nothing otherwise.
  virtual std::optional<std::int64_t> FallbackPostBodyLength(const TkfxLines& /*lines*/) const { return std::nullopt; }
  virtual bool HTTP2Supported() const { return false; }
  // Makes the connection an HTTP/2 one and serves what is buffered (the preface included).
  virtual void StartHTTP2(TkfxContext&, TkfxWSConnectionServer&) {}
  // An HTTP/2 connection's read step: input to its engine, requests to the handlers, bodies out as windows open.
  virtual void ReadHTTP2(TkfxContext& ctx, TkfxWSConnectionServer&) { ctx.Connection().IOHandler().InputBuffer().Clear(); }
  virtual bool EventSourceSupported() const { return false; }
  virtual void OpenEventStream(TkfxContext&, TkfxWSConnectionServer&) {}
  // The connection's read step once a protocol is established (frames, events).
  virtual void ReadStep(TkfxContext& ctx, TkfxWSConnectionServer& conn, bool flag);
  // The connection's OnUpdate once its protocol is established: a switched-off protocol version is let go,
  // any other gets its connect event.
  virtual void OnConnectionUpdate(TkfxWSConnection& conn);
  void ReadRawTCP(TkfxContext& ctx, TkfxWSConnectionServer& conn);
  virtual void NotifyDisconnect(TkfxWSConnection& conn);
  void DoHandshake(TkfxContext& ctx, TkfxWSConnectionServer& conn);
  void ReadFrames(TkfxContext& ctx, TkfxWSConnectionServer& conn);
  // A message as read, for the traffic log (when it keeps decoded lines).
  void LogDecoded(TkfxContext& ctx, TOpcode op, std::string_view payload);
  void ReadHixie76(TkfxContext& ctx, TkfxWSConnectionServer& conn);

 public:
  // Notifiers: apply the notification mode (on this thread, queued to the main thread, or waited for there).
  void DoNotifyConnect(TkfxWSConnection& conn);
  void DoNotifyDisconnect(TkfxWSConnection& conn);
  // The text is shared with MsgReceived and every target: one copy per message.
  void DoNotifyMessage(TkfxWSConnection& conn, std::shared_ptr<const std::string> text);
  void DoNotifyBinary(TkfxWSConnection& conn, std::string data);
  void DoNotifyFragmented(TkfxWSConnection& conn, std::string data, TOpcode opCode, bool continuation);
  // Keeps a disconnected connection object alive until the free-connections timer lets it go.
  void DisposeConnection(const std::shared_ptr<TkfxWSConnection>& conn);
  // Sends what the connection's outgoing queues hold (on the connection's thread).
  virtual void ProcessQueuedWrites(TkfxWSConnectionServer& conn);

 protected:
  void OnConnectionsFreeTimer();
  using RaiseFn = std::function<void(TkfxWSComponent_Base& target, TkfxWSConnection& conn)>;
  // Runs raise for target in target's notification mode.
  void Via(TkfxWSComponent_Base& target, TkfxWSConnection& conn, const RaiseFn& raise);
  // Chooses who hears about a connection: its sub-protocol's objects, the API object, or the component.
  void Route(TkfxWSConnection& conn, bool isConnect, const RaiseFn& raise);
  // Whom an event of this connection goes to, in order.
  std::vector<TkfxWSComponent_Base*> Targets(TkfxWSConnection& conn, bool isConnect);
  // The one target of a message on a connection without a sub-protocol (null: nobody is told).
  TkfxWSComponent_Base* MessageTarget(TkfxWSConnection& conn);
  void WriteFlashPolicy(TkfxWSConnection& conn);

  TwsServerType FServerType = TwsServerType::wsTCP;
  bool FSSL = false;
  bool FThreadPool = false;
  bool FActive = false;
  int FPort = 80;

 private:
  struct Life;
  using TickGate = TkfxTickGate;
  friend class TServerThread;
  friend class TkfxWSServerHeartBeat;

  // The traffic log while LogFile.Enabled (made at each activation from the options); the connections share it.
  std::shared_ptr<TkfxWSIdLogFileServer> FLogFile;
  std::shared_ptr<Life> life_;
  std::shared_ptr<TickGate> tickGate_;  // shared with the timers' handlers, which a released timer may still run
  // The heartbeat, time-out, watchdog and free-list timers, and the watchdog's monitor secret.
  TkfxWSServerHeartBeat FHeartBeat{*this, tickGate_};
  // Destruction has begun: a tick that ran a handler touches nothing more.
  static bool TicksEnded(const TickGate& gate);
  std::atomic<bool> FStopping{false};  // connections are being dropped: nobody may wait for the main thread
  // Time limits that must not cost a thread per connection (the close handshake's).
  std::shared_ptr<TkfxDeadlines> FDeadlines = std::make_shared<TkfxDeadlines>();
  std::mutex freeLock_;
  std::vector<std::shared_ptr<TkfxWSConnection>> FConnectionsFree;
  static constexpr std::size_t kReturnMemoryAfter = 256;  // shells freed by one tick before memory goes back
  enum class TCastKind { ckText, ckStream, ckPing };
  // Where broadcasts make their frames: one after the other, so a subscriber's queue holds a run of them as one.
  TkfxSharedFramePool FFramePool;
  void LocalBroadcast(TCastKind kind, std::string_view data, const std::string& aChannel,
                      const std::string& aProtocol, const std::string& Exclude, const std::string& Include,
                      std::size_t aSize, TwsStreaming aStreaming);
  // The established connection with that GUID gets what send writes; a failure goes down its error path.
  bool SendToGuid(const std::string& aGuid, const std::string& data,
                  const std::function<void(TkfxWSConnectionServer&)>& send);
  // The GUID and channel registries (server/registry.h), and the handlers of the connections' subscriptions.
  TkfxCacheQueueListConnections& Connections();
  TkfxQueueListChannels& Channels();
  TkfxWSServerRegistry FRegistry{Optimizations, [this] { return IsDestroying(); }};
  // The handlers every connection's OnUpdate and FOnAuthentication refer to (made once, not once a connection).
  const decltype(TkfxWSConnection::OnUpdate)::Shared FConnectionUpdate =
      decltype(TkfxWSConnection::OnUpdate)::MakeShared(
          [this](TkfxWSConnection& c, int /*aType*/) { OnConnectionUpdate(c); });
  const decltype(TkfxWSConnectionServer::FOnAuthentication)::Shared FConnectionAuthentication =
      decltype(TkfxWSConnectionServer::FOnAuthentication)::MakeShared(
          [this](TkfxWSConnection& c, const std::string& u, const std::string& p, bool& ok) {
            OnServerAuthenticationEvent(c, u, p, ok);
          });
  TkfxWSSessionList FSessionIDList;
};

// Runs one start, stop or restart of a server on its own short-lived thread.
class TServerThread {
 public:
  static void Start(TkfxWSServer_Indy_Base& server);
  static void Stop(TkfxWSServer_Indy_Base& server);
  static void ReStart(TkfxWSServer_Indy_Base& server);

 private:
  static void Run(std::weak_ptr<TkfxWSServer_Indy_Base::Life> life, std::string method);
};

class TkfxWSServerForwardHTTP;
class TkfxHTTP2Service;
// Frees the HTTP/2 service where its type is known (http/http2_server.cpp).
struct TkfxHTTP2ServiceDeleter {
  void operator()(TkfxHTTP2Service* service) const;
};

// The HTTP side: request hooks, forwarding, document root, uploads.
class TkfxWSHTTPServer : public TkfxWSServer_Indy_Base {
 public:
  TkfxWSHTTPServer();
  ~TkfxWSHTTPServer() override;

  TkfxWSHTTPCustomServer& InternalServer() override;

  bool KeepAlive() { return InternalServer().KeepAlive; }
  void SetKeepAlive(bool v) { InternalServer().KeepAlive = v; }
  bool AutoStartSession() { return InternalServer().AutoStartSession; }
  void SetAutoStartSession(bool v) { InternalServer().AutoStartSession = v; }
  bool ParseParams() { return InternalServer().ParseParams; }
  void SetParseParams(bool v) { InternalServer().ParseParams = v; }
  bool SessionState() { return InternalServer().SessionState; }
  void SetSessionState(bool v) { InternalServer().SessionState = v; }
  int SessionTimeOut() { return InternalServer().SessionTimeOut; }
  std::vector<std::shared_ptr<TkfxHTTPSession>> SessionList() { return InternalServer().SessionList(); }
  void SetSessionTimeOut(int v) { InternalServer().SessionTimeOut = v; }

  // Without one trailing separator (the setter takes it off: connection threads only read the root).
  const std::string& DocumentRoot() const { return FDocumentRoot; }
  void SetDocumentRoot(const std::string& v);
  std::string Charset;
  int ReadEmptySource = 0;
  int ReadStartSSL = 10;
  int ReadEmptySourceCount() const override { return ReadEmptySource; }
  int ReadStartSSLCount() const override { return ReadStartSSL; }

  using CommandEvent = TkfxHTTPServer::CommandEvent;
  CommandEvent OnCommandGet;
  CommandEvent OnCommandOther;
  std::function<void(TkfxWSConnection&, TkfxHTTPRequestInfo&, TkfxWSServerForwardHTTP&)> OnBeforeForwardHTTP;
  std::function<void(TkfxWSConnection&, TkfxHTTPRequestInfo&, TkfxHTTPResponseInfo&, const std::exception*)>
      OnAfterForwardHTTP;
  std::function<void(TkfxContext&, std::shared_ptr<TkfxHTTPSession>&)> OnCreateSession;
  std::function<void(TkfxContext&, TkfxHTTPRequestInfo&, TkfxHTTPResponseInfo&, bool&, const std::string&)>
      OnInvalidSession;
  std::function<void(TkfxHTTPSession&)> OnSessionStart;
  std::function<void(TkfxHTTPSession&)> OnSessionEnd;

  // The application's own body stream for a request (asked before the upload rules): a file stream lets a body of
  // any size in, where the memory stream refuses what passes Limits.MaxMemoryPostSize. Leaving it unset keeps the
  // rules (multipart bodies to a temporary file with file streams, memory otherwise).
  std::function<void(TkfxContext&, const TkfxHeaderList& headers, std::unique_ptr<TkfxStream>& stream)> OnCreatePostStream;
  // Upload progress (not part of the request hooks): body bytes as they arrive, and each file saved.
  std::function<void(TkfxContext&, TkfxHTTPRequestInfo&, std::int64_t received, bool done)> OnUploadProgress;
  std::function<void(const std::string& savedPath, std::int64_t size)> OnUploadFileSaved;

  // --- HTTP hooks.
  virtual void OnServerCommandGetEvent(TkfxContext& ctx, TkfxHTTPRequestInfo& req, TkfxHTTPResponseInfo& resp);
  virtual void OnServerCommandOtherEvent(TkfxContext& ctx, TkfxHTTPRequestInfo& req, TkfxHTTPResponseInfo& resp);
  bool ForwardHTTPRequest(TkfxWSConnection& conn, TkfxHTTPRequestInfo& req, TkfxHTTPResponseInfo& resp);
  // The gate before any request handler; false: answered (401) and closed, no handler runs.
  virtual bool CheckHTTPAuthorization(TkfxContext& ctx, TkfxHTTPRequestInfo& req, TkfxHTTPResponseInfo& resp);
  bool CheckHTTPBasicCredentials(TkfxContext& ctx, TkfxHTTPRequestInfo& req, TkfxHTTPResponseInfo& resp);
  bool ServeDocumentRootFile(TkfxContext& ctx, TkfxHTTPRequestInfo& req, TkfxHTTPResponseInfo& resp);
  // cachedOnly: only a small file kept in memory (no open, no read), for a thread that must not wait.
  bool ServeDocumentRoot(TkfxHTTPRequestInfo& req, TkfxHTTPResponseInfo& resp, bool cachedOnly);
  void AddAltSvcHeader(TkfxWSConnection& conn, TkfxHTTPResponseInfo& resp);
  static std::string FilterForwardHeaders(const TkfxHeaderList& lines);
  bool HandlersWaitForPeers() const override { return static_cast<bool>(OnBeforeForwardHTTP); }

  // --- HTTP/2 push: a GET for exactly aPathMatch, on a connection whose peer allows pushes, is answered with a
  // PUSH_PROMISE per link (paths on this server), then the pushed responses, served by the same handlers.
  void PushPromiseAddPreLoadLinks(const std::string& aPathMatch, const std::vector<std::string>& aLinks);
  void PushPromiseRemovePreLoadLinks(const std::string& aPathMatch);
  std::vector<std::string> PushPromisePreLoadLinks(const std::string& aPathMatch);

  // --- Request bodies.
  virtual void OnServerCreatePostStreamEvent(TkfxContext& ctx, const TkfxHeaderList& headers,
                                             std::unique_ptr<TkfxStream>& stream);
  virtual void OnServerDoneWithPostStreamEvent(TkfxContext& ctx, TkfxHTTPRequestInfo& req, bool& mayFree);
  // Builds the temporary body file for a request with these Content-Length / Content-Type values, or nothing.
  std::unique_ptr<TkfxStream> CreatePostStream(const std::string& contentLength, const std::string& contentType);

 protected:
  bool ServeBuiltInFile(TkfxContext& ctx, const std::string& getLine) override;
  // Event streams for clients that can only receive, and the posts they send with.
  bool EventSourceSupported() const override { return true; }
  void OpenEventStream(TkfxContext& ctx, TkfxWSConnectionServer& conn) override;
  bool FallbackPostsSupported() const override { return true; }
  void ServeFallbackPost(TkfxContext& ctx, TkfxWSConnectionServer& conn, bool xhr) override;
  std::optional<std::int64_t> FallbackPostBodyLength(const TkfxLines& lines) const override;
  // A post from an event-stream client: its text reaches that stream's message handlers.
  void ServeXHRPost(TkfxContext& ctx, TkfxWSConnectionServer& conn);
  // A post to a registered sub-protocol's HTTP handler ("/kfx/protocol/<name>/<rest>").
  void ServeProtocolPost(TkfxContext& ctx, TkfxWSConnectionServer& conn);
  // The named built-in files (comma-separated), placeholders filled in for this connection.
  std::string BuiltInText(TkfxContext& ctx, const std::string& names);
  // The named built-in files (comma-separated) with their placeholders filled in, in one answer; with none of
  // them: false, or a 404 when answer404. The connection is closed after the answer.
  bool SendBuiltInFile(TkfxContext& ctx, TkfxWSConnectionServer& conn, const std::string& names,
                       const std::string& contentType, bool answer404);
  // What a kept-alive HTTP connection asks of the fall-backs, routed by the same table as the first request of a
  // connection (browsers send these on connections kept from earlier requests): built-in files, posts, and an
  // event stream, which takes the connection over. True when answered.
  bool ServeFallbackRequest(TkfxContext& ctx, TkfxWSConnectionServer* conn, TkfxHTTPRequestInfo& req,
                            TkfxHTTPResponseInfo& resp);
  // The live event stream with this GUID, the only kind of connection that takes posted messages; null if none.
  std::shared_ptr<TkfxWSConnectionServer> EventStreamOf(const std::string& guid);
  // A posted text, delivered as the stream's own message.
  // False when the stream has too many posts waiting already (the post is refused).
  bool DeliverXHR(TkfxWSConnectionServer& stream, std::string text);
  // The protocol objects a "/kfx/protocol/<name>/<rest>" path names (none: the post gets no answer), and rest.
  std::vector<TkfxWSProtocol*> ProtocolPostTargets(const std::string& path, std::string& rest) const;
  // A post body's length as sent, when it is sound: digits only, within MaxReadBufferSize.
  std::optional<std::int64_t> PostBodyLength(const std::string& lengthText) const;

  // HTTP/2: forwards to the service that serves the connections (http/http2_service.cpp).
  bool HTTP2Supported() const override { return true; }
  void StartHTTP2(TkfxContext& ctx, TkfxWSConnectionServer& conn) override;
  void ReadHTTP2(TkfxContext& ctx, TkfxWSConnectionServer& conn) override;
  TkfxHTTP2Service& HTTP2Service();

  std::string FDocumentRoot;
  // Stops serving for good; the most derived destructor calls it first (again harmless). A class derived from
  // this one that overrides members the connection threads call must call it in its own destructor.
  void StopForDestruction();

 private:
  friend class TkfxHTTP2Service;  // it serves HTTP/2 requests with the steps HTTP/1.1 requests take
  std::unique_ptr<TkfxWSHTTPCustomServer> FHTTPServer;
  std::once_flag http2ServiceOnce_;
  std::unique_ptr<TkfxHTTP2Service, TkfxHTTP2ServiceDeleter> http2Service_;  // made on first use
  // Forwarded requests of the whole server whose upstream transfer still runs (the transfers' threads share it).
  std::shared_ptr<std::atomic<int>> forwardsRunning_ = std::make_shared<std::atomic<int>>(0);
  TkfxDirectoryRoot documentRootDir_;
  static constexpr long long kInMemoryFileSize = 16 * 1024;
};

class TkfxWebSocketHTTPServer : public TkfxWSHTTPServer {
 public:
  TkfxWebSocketHTTPServer();
  ~TkfxWebSocketHTTPServer() override;
};

}  // namespace corvane
