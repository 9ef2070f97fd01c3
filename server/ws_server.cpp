#include "server/ws_server.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <thread>

#include "platform/traffic_log.h"
#include "codec/detectors.h"
#include "support/exceptions.h"
#include "support/text.h"

namespace corvane {

namespace {
constexpr int kLogFlushMs = 5000;  // the most a stop waits for its traffic log's writer
}  // namespace

// --- TkfxSocketComponent_Base .. TkfxWSComponent_Server

TkfxSocketComponent_Base::TkfxSocketComponent_Base() : FNotifyEvents(neAsynchronous) {}

bool TkfxWSComponent_Base::QueueMessages() const {
  std::lock_guard<std::mutex> g(heldLock_);
  return FQueueMessages;
}

// Turning holding off moves the held texts and binaries out under the lock and raises them after
// letting it go, as a handler that calls back here would otherwise block on the same mutex.
// Arrival order is kept within each kind, but all texts go before the binaries.
void TkfxWSComponent_Base::SetQueueMessages(bool value) {
  std::vector<Held> texts, binaries;
  {
    std::lock_guard<std::mutex> g(heldLock_);
    // While held events are being delivered, a further call, for example from a handler, changes
    // nothing, whichever value it passes.
    if (FQueueProcessing) return;
    FQueueMessages = value;
    if (value) return;
    FQueueProcessing = true;
    texts.swap(FQueueMessage);
    binaries.swap(FQueueBinary);
  }
  for (auto& h : texts)
    if (OnMessage) OnMessage(*h.conn, h.data);
  for (auto& h : binaries) {
    TkfxMemoryStream s(std::move(h.data));
    if (OnBinary) OnBinary(*h.conn, s);
  }
  std::lock_guard<std::mutex> g(heldLock_);
  FQueueProcessing = false;
}

// Drops held texts and binaries without raising them, which also lets go of the connection
// references they carry.
void TkfxWSComponent_Base::QueueClear() {
  std::lock_guard<std::mutex> g(heldLock_);
  FQueueMessage.clear();
  FQueueBinary.clear();
}

// Without a handler the text is dropped, even while messages are being held. The handler is called
// after the lock's block has ended, so it may use QueueMessages or QueueClear itself.
void TkfxWSComponent_Base::RaiseMessage(TkfxWSConnection& conn, const std::string& text) {
  if (!OnMessage) return;
  {
    std::lock_guard<std::mutex> g(heldLock_);
    if (FQueueMessages) {
      // The entry owns a reference to the connection and a copy of the text, so it can still be
      // raised after the connection has ended.
      FQueueMessage.push_back({conn.shared_from_this(), text, 1, false});
      return;
    }
  }
  OnMessage(conn, text);
}

void TkfxWSComponent_Base::RaiseBinary(TkfxWSConnection& conn, TkfxMemoryStream& data) {
  if (!OnBinary) return;
  {
    std::lock_guard<std::mutex> g(heldLock_);
    if (FQueueMessages) {
      // The bytes are taken out as a string because the stream belongs to the caller and is gone
      // after this call; SetQueueMessages wraps them in a new stream.
      FQueueBinary.push_back({conn.shared_from_this(), data.DataString(), 2, false});
      return;
    }
  }
  OnBinary(conn, data);
}

void TkfxWSComponent_Base::RaiseFragmented(TkfxWSConnection& conn, TkfxMemoryStream& data, TOpcode opCode,
                                           bool continuation) {
  if (!OnFragmented) return;
  {
    std::lock_guard<std::mutex> g(heldLock_);
    if (FQueueMessages) {
      // Held fragments are kept, not delivered: a fragment is only meaningful in its stream.
      FQueueFragmented.push_back({conn.shared_from_this(), data.DataString(), static_cast<int>(OpcodeWireValue(opCode)), continuation});
      return;
    }
  }
  OnFragmented(conn, data, opCode, continuation);
}

// Tries the object's whole Protocol text first, then its comma-separated entries, each with and
// without the Guid in front. With Guid "G" and Protocol "a,b", the names "a", "G.b" and "a,b"
// match; "G.c" does not.
bool TkfxWSComponent::IsProtocolMatch(const std::string& name, const TkfxWSProtocol& object) {
  auto same = [](const std::string& a, const std::string& b) { return SameText(a, b); };
  if (same(name, object.Guid + "." + object.Protocol) || same(name, object.Protocol)) return true;
  if (object.Protocol.find(',') == std::string::npos) return false;
  for (const auto& entry : SplitString(object.Protocol, ','))  // strict: no trimming
    if (same(name, object.Guid + "." + entry) || same(name, entry)) return true;
  return false;
}

// Lists the names in registration order, one entry for each name. An object with Guid "G" and
// Protocol "a,b", followed by one with no Guid and Protocol "c", gives "G.a,G.b,c".
std::string TkfxWSComponent::GetProtocolList() const {
  std::lock_guard<std::mutex> g(protocolLock_);
  std::string out;
  auto add = [&](const std::string& item) {
    if (!out.empty()) out += ",";
    out += item;
  };
  for (const auto* p : FProtocolObjectList) {
    std::string prefix = p->Guid.empty() ? std::string() : p->Guid + ".";
    if (p->Protocol.find(',') != std::string::npos) {
      for (const auto& entry : SplitString(p->Protocol, ',')) add(prefix + entry);
    } else {
      add(prefix + p->Protocol);
    }
  }
  return out;
}

// Makes a protocol object that this component owns and gives it the component's handlers as they
// are now; a handler assigned to the component later does not reach it.
void TkfxWSComponent::RegisterProtocol(const std::string& name) {
  auto p = std::make_unique<TkfxWSProtocol>();
  p->Protocol = name;
  p->OnConnect = OnConnect;
  p->OnDisconnect = OnDisconnect;
  p->OnMessage = OnMessage;
  p->OnBinary = OnBinary;
  p->OnFragmented = OnFragmented;
  p->OnError = OnError;
  p->OnException = OnException;
  RegisterProtocol(p.get());
  // Locked only after the other overload has returned, because that one takes the same
  // non-recursive mutex.
  std::lock_guard<std::mutex> g(protocolLock_);
  FOwnedProtocols.push_back(std::move(p));
}

// The list stores the bare pointer, so the caller must keep the object alive until it is
// unregistered. An object registered twice is listed twice, and unregistering it removes both
// entries.
void TkfxWSComponent::RegisterProtocol(TkfxWSProtocol* object) {
  if (!object) return;
  object->SetNotifyEvents(NotifyEvents());
  std::lock_guard<std::mutex> g(protocolLock_);
  FProtocolObjectList.push_back(object);
}

void TkfxWSComponent::UnRegisterProtocol(TkfxWSProtocol* object) {
  std::lock_guard<std::mutex> g(protocolLock_);
  std::erase(FProtocolObjectList, object);
}

// Compares with the whole Protocol text, so "a" does not remove an object registered as "a,b". The
// list is cleaned before the owned objects are freed, because its test reads Protocol through the
// listed pointers.
void TkfxWSComponent::UnRegisterProtocol(const std::string& name) {
  std::lock_guard<std::mutex> g(protocolLock_);
  std::erase_if(FProtocolObjectList, [&](TkfxWSProtocol* p) { return p->Protocol == name; });
  std::erase_if(FOwnedProtocols, [&](const std::unique_ptr<TkfxWSProtocol>& p) { return p->Protocol == name; });
}

// A null pointer takes the current API object away. The object is not owned here and must outlive
// its registration.
void TkfxWSComponent::RegisterAPI(TkfxWSAPI* api) {
  if (api) api->SetNotifyEvents(NotifyEvents());
  FAPI = api;
}

// Returns a copy of the pointers, so events are raised without the list's lock. Registration order
// matters: DoNotifyDisconnect tells only the first match.
std::vector<TkfxWSProtocol*> TkfxWSComponent::MatchingProtocols(const std::string& name) const {
  std::lock_guard<std::mutex> g(protocolLock_);
  std::vector<TkfxWSProtocol*> out;
  for (auto* p : FProtocolObjectList)
    if (IsProtocolMatch(name, *p)) out.push_back(p);
  return out;
}

TkfxWSComponent_Server::TkfxWSComponent_Server() {}

// --- TkfxWSHTTPCustomServer

void TkfxWSHTTPCustomServer::Startup() {
  TkfxHTTPServer::Startup();
  if (OnStartup) OnStartup();
}

void TkfxWSHTTPCustomServer::Shutdown() {
  TkfxHTTPServer::Shutdown();
  if (OnShutdown) OnShutdown();
}

void TkfxWSHTTPCustomServer::DoConnect(TkfxContext& ctx) {
  if (TLSContext) {
    bool useSSL = true;  // no query assigned: every port
    if (OnQuerySSLPort) {
      // With a query assigned the starting answer becomes clear text, so the handler has to ask
      // for TLS.
      useSSL = false;
      OnQuerySSLPort(ctx.Connection().LocalPort, useSSL);
    }
    if (useSSL) ctx.Connection().IOHandler().StartTLS(TLSContext);
  }
  TkfxHTTPServer::DoConnect(ctx);
}

// An assigned hook replaces the base class's request handling entirely, and the result then
// depends only on whether the connection is still up.
bool TkfxWSHTTPCustomServer::DoExecute(TkfxContext& ctx) {
  if (OnExecuteHook) {
    OnExecuteHook(ctx);
    return ctx.Connection().Connected();
  }
  return TkfxHTTPServer::DoExecute(ctx);
}

// --- Lifecycle

struct TkfxWSServer_Indy_Base::Life {
  // Held for the whole of a threaded start or stop, so these run one at a time and destruction
  // waits for the one in progress.
  std::mutex lock;
  // Null once the server is going away; read it only under the lock, and keep the lock for as long
  // as the server is used.
  TkfxWSServer_Indy_Base* server;
};

bool TkfxWSServer_Indy_Base::TicksEnded(const TickGate& gate) { return gate.closed.load(); }

TkfxWSServer_Indy_Base::TkfxWSServer_Indy_Base()
    : life_(std::make_shared<Life>()), tickGate_(std::make_shared<TickGate>()) {
  life_->server = this;
}

TkfxWSServer_Indy_Base::~TkfxWSServer_Indy_Base() {
  EndServerThreads();
  EndTimers();
}

void TkfxWSServer_Indy_Base::EndTimers() { FHeartBeat.EndTimers(); }

void TkfxWSServer_Indy_Base::EndServerThreads() {
  // Waits for a running start/stop thread, and keeps later ones from touching this object.
  std::lock_guard<std::mutex> g(life_->lock);
  life_->server = nullptr;
}

int TkfxWSServer_Indy_Base::Port() { return FPort; }

void TkfxWSServer_Indy_Base::SetPort(int v) {
  FPort = v;
  InternalServer().DefaultPort = v;
}

// While designing or loading, FActive is only the wanted state; afterwards the internal server is
// asked for the real one.
bool TkfxWSServer_Indy_Base::Active() {
  if (IsDesigning() || IsLoading()) return FActive;
  return InternalServer().Active();
}

void TkfxWSServer_Indy_Base::SetSSL(bool v) {
  FSSL = v;
  // The context itself is made at activation (certificate files are read then); turning SSL off lets it go,
  // except from under a running server, whose connections are being made with it.
  if (!v && !IsLoading() && !InternalServer().Active()) InternalServer().TLSContext.reset();
}

// Prefers "h2" when HTTP/2 is enabled and offered, then "http/1.1", and otherwise leaves the
// choice empty. Offered both with HTTP/2 off, the choice is "http/1.1". The application's hook
// runs last and can replace any of these.
std::string TkfxWSServer_Indy_Base::SelectALPN(const std::vector<std::string>& offered) {
  auto offers = [&](std::string_view name) { return std::find(offered.begin(), offered.end(), name) != offered.end(); };
  std::string choice;
  if (HTTP2Options.Enabled && offers("h2")) choice = "h2";
  else if (offers("http/1.1")) choice = "http/1.1";
  if (OnSSLALPNSelect) OnSSLALPNSelect(*this, offered, choice);
  return choice;
}

// A handler supplied by the application replaces one made from SSLOptions, but either kind gets
// the ALPN callback and read limit set here. OnSSLAfterCreateHandler comes last, so its changes
// stand. The callback points at this server, which must be there whenever it is called.
std::shared_ptr<TkfxTLSContext> TkfxWSServer_Indy_Base::CreateTLSHandler() {
  std::shared_ptr<TkfxTLSContext> handler;
  if (OnSSLGetHandler) OnSSLGetHandler(*this, TwsSSLHandler::sslServer, handler);
  if (!handler) {
    TkfxTLSServerSettings s;
    s.CertFile = SSLOptions.CertFile;
    s.KeyFile = SSLOptions.KeyFile;
    s.RootCertFile = SSLOptions.RootCertFile;
    s.Password = SSLOptions.Password;
    s.VerifyPeer = SSLOptions.VerifyCertificate;
    s.VerifyDepth = SSLOptions.VerifyDepth;
    switch (SSLOptions.Version) {
      // Versions are passed in TLS's own wire numbering, where TLS 1.0 is 3.1 and TLS 1.2
      // therefore 0x0303; an undefined version goes over as 0.
      case TwsTLSVersions::tlsUndefined: s.Version = 0; break;
      case TwsTLSVersions::tls1_0: s.Version = 0x0301; break;
      case TwsTLSVersions::tls1_1: s.Version = 0x0302; break;
      case TwsTLSVersions::tls1_2: s.Version = 0x0303; break;
      case TwsTLSVersions::tls1_3: s.Version = 0x0304; break;
    }
    if (SSLOptions.OpenSSL_Options.ECDHE) s.CipherList = kECDHECipherList;
    handler = std::make_shared<TkfxTLSContext>(s);
  }
  handler->SelectALPN = [this](const std::vector<std::string>& offered) { return SelectALPN(offered); };
  handler->HandshakeReadLimit = ReadStartSSLCount();
  if (OnSSLAfterCreateHandler) OnSSLAfterCreateHandler(*this, TwsSSLHandler::sslServer, *handler);
  return handler;
}

void TkfxWSServer_Indy_Base::SetThreadPool(bool v) {
  FThreadPool = v;
  if (IsLoading()) return;
  InternalServer().ThreadPool = v;
}

// Carries out what the setters only stored during loading. Activation comes last, so the server
// starts with the pool and SSL settings already in place.
void TkfxWSServer_Indy_Base::Loaded() {
  TkfxWSComponent_Server::Loaded();
  if (InternalServer().ThreadPool != FThreadPool) SetThreadPool(FThreadPool);
  if (FSSL) SetSSL(FSSL);
  if (FActive != Active()) SetActive(FActive);
}

void TkfxWSServer_Indy_Base::SetNotifyEvents(TwsNotifyEvent v) {
  TkfxWSComponent_Server::SetNotifyEvents(v);
  FHeartBeat.SetNotifyEvents(v);
}

void TkfxWSServer_Indy_Base::RefuseOptionsNotServed() const {
  // Each of these asks for something this server does not do: said at the start, never found missing later.
  if (Specifications.RFC8441)
    throw EkfxException(
        "Specifications.RFC8441 is not served: WebSocket over HTTP/2 (extended CONNECT) is not built in.");
  if (HTTP2Options.Settings.EnableConnectProtocol)
    throw EkfxException(
        "HTTP2Options.Settings.EnableConnectProtocol is not served: extended CONNECT (WebSocket over HTTP/2) is not "
        "built in, so it is never advertised.");
  if (HTTP2Options.FragmentedData != Th2FragmentedData::h2fdOnlyBuffer)
    throw EkfxException(
        "HTTP2Options.FragmentedData: only h2fdOnlyBuffer is served (a request body reaches the handlers whole; "
        "OnCreatePostStream takes it as it arrives).");
  if (LoadBalancer.Enabled && !FBalancerBroadcast)
    throw EkfxException(
        "LoadBalancer.Enabled needs a load-balancer link, and none is built in: broadcasts would reach nobody.");
}

void TkfxWSServer_Indy_Base::SetActive(bool value) {
  if (IsDesigning() || IsLoading()) {
    FActive = value;
    return;
  }
  TkfxWSHTTPCustomServer& srv = InternalServer();
  if (value && !srv.Active()) {  // (a running server keeps what it runs with: its threads read it)
    RefuseOptionsNotServed();
    // A certificate that cannot be loaded stops the start here: never a silent clear-text server.
    srv.TLSContext = FSSL ? CreateTLSHandler() : nullptr;
    if (LogFile.Enabled) {
      auto log = std::make_shared<TkfxWSIdLogFileServer>(LogFile.FileName, LogFile.UnMaskFrames);
      log->Open();  // a log that cannot be written is said at once, not found missing later
      std::atomic_store(&FLogFile, log);
    } else {
      std::atomic_store(&FLogFile, std::shared_ptr<TkfxWSIdLogFileServer>());
    }
    // The completion-port choice maps onto an epoll loop here.
    const bool loops = IOHandlerOptions.IOHandlerType == TwsIOHandler::iohIOCP;
    srv.EventLoopThreads = loops ? IOHandlerOptions.IOCP.EffectiveIOCPThreads() : 0;
    srv.WorkOpThreads = IOHandlerOptions.IOCP.EffectiveWorkOpThreads();
    srv.EventLoopTimeOut = IOHandlerOptions.IOCP.EffectiveTimeOut();
    srv.HeadTimeOut = Limits.HeadTimeOut;
    srv.KeepAliveTimeOut = Limits.KeepAliveTimeOut;
    srv.BodyIdleTimeOut = Limits.BodyIdleTimeOut;
    srv.MaxHeadBytes = Limits.MaxHeadBytes;
    srv.MaxHeaderCount = Limits.MaxHeaderCount;
    srv.MaxMemoryPostSize = Limits.MaxMemoryPostSize;
    // With authentication on, a request's head runs application code (OnAuthentication and the token checks):
    // not on a loop thread.
    srv.HeadHooksInline = !Authentication.Enabled || IOHandlerOptions.IOCP.InlineHandlers;
    // Forwarding waits for the upstream server: never on a loop thread, whatever the application's handlers do.
    srv.HandlersInline = IOHandlerOptions.IOCP.InlineHandlers && !HandlersWaitForPeers();
    for (auto& binding : srv.Bindings) binding.Overlapped = loops;
    srv.EventLoopEngine = IOHandlerOptions.IOCP.Engine;
    if (FThreadPool) {
      srv.ThreadPool = true;
      srv.MaxThreads = ThreadPoolOptions.MaxThreads;
      srv.PoolSize = ThreadPoolOptions.PoolSize;
    }
  }
  // Re-activating a running server drops its clients; the listening sockets stay.
  struct Stopping {
    std::atomic<bool>& flag;
    ~Stopping() { flag = false; }
  } stopping{FStopping};
  FStopping = true;
  if (srv.Active()) {
    DisconnectAll();
    srv.DisconnectAll();  // connections still being set up (no connection object yet) go too
  } else {
    // Each activation starts with fresh heartbeat, time-out and free-list timers. The watchdog's stays: it may be
    // the one starting the server right now, from its own tick.
    FHeartBeat.StopTimers(false);
  }
  srv.UseNagle = UseNagle;
  srv.DefaultPort = FPort;
  const bool implicitBindings = srv.Bindings.empty();
  srv.SetActive(value);
  if (srv.Active()) {
    if (implicitBindings && IOHandlerOptions.IOHandlerType == TwsIOHandler::iohIOCP) {
      // The engine's bindings (IPv4, and IPv6 where the stack has it) are written back for the application.
      srv.Bindings = srv.BoundBindings();
      for (auto& binding : srv.Bindings) binding.Overlapped = true;
    }
    FHeartBeat.StartTimers();
  } else {
    FHeartBeat.StopTimers();
    // Stopped means its log is on disk too (the writer thread may be behind), unless the disk hangs.
    if (auto log = std::atomic_load(&FLogFile)) log->Flush(kLogFlushMs);
    std::vector<std::shared_ptr<TkfxWSConnection>> gone;  // freed outside the lock
    std::lock_guard<std::mutex> g(freeLock_);
    gone.swap(FConnectionsFree);
  }
}

std::size_t TkfxWSServer_Indy_Base::Count() { return InternalServer().ContextCount(); }

std::string TkfxWSServer_Indy_Base::WatchDogMonitorSecret() { return FHeartBeat.WatchDogMonitorSecret(); }

void TkfxWSServer_Indy_Base::OnServerStartupEvent() {
  FHeartBeat.NewWatchDogMonitorSecret(std::atomic_load(&FLogFile));
  if (OnStartup) OnStartup(*this);
}

void TkfxWSServer_Indy_Base::OnServerShutdownEvent() {
  FHeartBeat.ClearWatchDogMonitorSecret();
  if (OnShutdown) OnShutdown(*this);
}

// Port 0 means TLS on every port; with 443 set, a connection on 443 gets TLS and one on 80 stays
// in clear text.
void TkfxWSServer_Indy_Base::OnServerQuerySSLPortEvent(int port, bool& useSSL) {
  useSSL = SSLOptions.Port == 0 || SSLOptions.Port == port;
}

// The periodic jobs live in server/heartbeat.cpp.
void TkfxWSServer_Indy_Base::OnWatchDogTimer() { FHeartBeat.OnWatchDogTimer(); }
void TkfxWSServer_Indy_Base::OnHeartBeatTimer() { FHeartBeat.OnHeartBeatTimer(); }
void TkfxWSServer_Indy_Base::OnHeartBeatTimeoutTimer() { FHeartBeat.OnHeartBeatTimeoutTimer(); }

// These three return at once, before the server has changed state; Active tells when it has.
void TkfxWSServer_Indy_Base::Start() { TServerThread::Start(*this); }
void TkfxWSServer_Indy_Base::Stop() { TServerThread::Stop(*this); }
void TkfxWSServer_Indy_Base::ReStart() { TServerThread::ReStart(*this); }

void TServerThread::Start(TkfxWSServer_Indy_Base& s) {
  // The thread gets only a weak reference, so one that begins after the server and its Life record
  // are gone simply ends.
  std::thread(&TServerThread::Run, std::weak_ptr(s.life_), "start").detach();
}
void TServerThread::Stop(TkfxWSServer_Indy_Base& s) {
  std::thread(&TServerThread::Run, std::weak_ptr(s.life_), "stop").detach();
}
void TServerThread::ReStart(TkfxWSServer_Indy_Base& s) {
  std::thread(&TServerThread::Run, std::weak_ptr(s.life_), "restart").detach();
}

// "start" and "stop" hold the life lock throughout SetActive. "restart" leaves the work to two
// further threads and only waits in between, taking the lock briefly for each look.
void TServerThread::Run(std::weak_ptr<TkfxWSServer_Indy_Base::Life> weak, std::string method) {
  auto life = weak.lock();
  if (!life) return;
  if (method == "restart") {
    bool active;
    {
      std::lock_guard<std::mutex> g(life->lock);
      if (!life->server || life->server->IsDestroying()) return;
      active = life->server->Active();
      // The new thread cannot begin its stop until this block releases the life lock. A server
      // that is already inactive skips this and goes straight on to the start.
      if (active) std::thread(&TServerThread::Run, weak, "stop").detach();
    }
    // Waits for the stop without holding any lock, then starts again.
    for (;;) {
      {
        // Locked afresh on each round: in the gaps the stop thread can get the lock, and a
        // destructor can clear the pointer, which ends the wait.
        std::lock_guard<std::mutex> g(life->lock);
        if (!life->server || life->server->IsDestroying()) return;
        if (!life->server->Active()) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::thread(&TServerThread::Run, weak, "start").detach();
    return;
  }
  std::lock_guard<std::mutex> g(life->lock);
  TkfxWSServer_Indy_Base* s = life->server;
  // Checked again under the lock, because the server may have gone while this thread waited; the
  // local reference keeps the Life record itself alive.
  if (!s || s->IsDestroying()) return;
  try {
    TkfxLockGuard main(s->MainLock());
    s->SetActive(method == "start");
  } catch (...) {
    // Failures end the thread silently; OnShutdown has already told the application.
  }
}

}  // namespace corvane
