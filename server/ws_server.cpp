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

void TkfxWSComponent_Base::SetQueueMessages(bool value) {
  std::vector<Held> texts, binaries;
  {
    std::lock_guard<std::mutex> g(heldLock_);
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

void TkfxWSComponent_Base::QueueClear() {
  std::lock_guard<std::mutex> g(heldLock_);
  FQueueMessage.clear();
  FQueueBinary.clear();
}

void TkfxWSComponent_Base::RaiseMessage(TkfxWSConnection& conn, const std::string& text) {
  if (!OnMessage) return;
  {
    std::lock_guard<std::mutex> g(heldLock_);
    if (FQueueMessages) {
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

bool TkfxWSComponent::IsProtocolMatch(const std::string& name, const TkfxWSProtocol& object) {
  auto same = [](const std::string& a, const std::string& b) { return SameText(a, b); };
  if (same(name, object.Guid + "." + object.Protocol) || same(name, object.Protocol)) return true;
  if (object.Protocol.find(',') == std::string::npos) return false;
  for (const auto& entry : SplitString(object.Protocol, ','))  // strict: no trimming
    if (same(name, object.Guid + "." + entry) || same(name, entry)) return true;
  return false;
}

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
  std::lock_guard<std::mutex> g(protocolLock_);
  FOwnedProtocols.push_back(std::move(p));
}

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

void TkfxWSComponent::UnRegisterProtocol(const std::string& name) {
  std::lock_guard<std::mutex> g(protocolLock_);
  std::erase_if(FProtocolObjectList, [&](TkfxWSProtocol* p) { return p->Protocol == name; });
  std::erase_if(FOwnedProtocols, [&](const std::unique_ptr<TkfxWSProtocol>& p) { return p->Protocol == name; });
}

void TkfxWSComponent::RegisterAPI(TkfxWSAPI* api) {
  if (api) api->SetNotifyEvents(NotifyEvents());
  FAPI = api;
}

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
      useSSL = false;
      OnQuerySSLPort(ctx.Connection().LocalPort, useSSL);
    }
    if (useSSL) ctx.Connection().IOHandler().StartTLS(TLSContext);
  }
  TkfxHTTPServer::DoConnect(ctx);
}

bool TkfxWSHTTPCustomServer::DoExecute(TkfxContext& ctx) {
  if (OnExecuteHook) {
    OnExecuteHook(ctx);
    return ctx.Connection().Connected();
  }
  return TkfxHTTPServer::DoExecute(ctx);
}

// --- Lifecycle

struct TkfxWSServer_Indy_Base::Life {
  std::mutex lock;
  TkfxWSServer_Indy_Base* server;
};

// Every timer tick runs inside this gate. Destruction closes it and waits for the ticks inside, except one on the
// destroying thread itself (a handler of that tick destroys the server): that one cannot be waited for, and stops
// touching the server once its handler returns (Closed).
struct TkfxWSServer_Indy_Base::TickGate {
  struct Inside {
    std::thread::id thread;
    const TkfxTimer* timer;  // null: a step a tick left for the main thread
  };
  std::mutex lock;
  std::condition_variable left;
  bool open = true;
  std::vector<Inside> inside;  // the ticks running now
  std::atomic<bool> closed{false};

  bool Enter(const TkfxTimer* timer) {
    std::lock_guard<std::mutex> g(lock);
    if (!open) return false;
    inside.push_back({std::this_thread::get_id(), timer});
    return true;
  }
  void Leave(const TkfxTimer* timer) {
    std::lock_guard<std::mutex> g(lock);
    const auto self = std::this_thread::get_id();
    inside.erase(std::find_if(inside.begin(), inside.end(),
                              [&](const Inside& i) { return i.thread == self && i.timer == timer; }));
    left.notify_all();
  }
  void CloseAndWait() {
    std::unique_lock<std::mutex> g(lock);
    open = false;
    closed = true;
    const auto self = std::this_thread::get_id();
    left.wait(g, [&] {
      return std::all_of(inside.begin(), inside.end(), [&](const Inside& i) { return i.thread == self; });
    });
  }
  // This thread is inside a tick of that timer (it cannot wait for the timer's end).
  bool RunsHere(const TkfxTimer& timer) {
    std::lock_guard<std::mutex> g(lock);
    const auto self = std::this_thread::get_id();
    return std::any_of(inside.begin(), inside.end(),
                       [&](const Inside& i) { return i.thread == self && i.timer == &timer; });
  }
  // Runs fn inside the gate; nothing when it is closed.
  template <class F>
  void Pass(const TkfxTimer* timer, F&& fn) {
    if (!Enter(timer)) return;
    struct Out {
      TickGate& gate;
      const TkfxTimer* timer;
      ~Out() { gate.Leave(timer); }
    } out{*this, timer};
    fn();
  }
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

void TkfxWSServer_Indy_Base::EndTimers() {
  tickGate_->CloseAndWait();
  // Taken out under the lock, stopped outside it: a tick that is ending may still ask for the lock.
  std::unique_ptr<TkfxTimer> timers[4];
  {
    std::lock_guard<std::recursive_mutex> g(timersLock_);
    FWatchDogEnabled = false;
    timers[0] = std::move(FWatchDogTimer);
    timers[1] = std::move(FConnectionsFreeTimer);
    timers[2] = std::move(FHeartBeatTimeoutTimer);
    timers[3] = std::move(FHeartBeatTimer);
  }
  for (auto& t : timers) {
    if (!t) continue;
    t->Terminate();
    // The timer whose tick is destroying the server frees itself once that tick returns; any other is joined
    // (a tick of it, shut out by the gate, ends at once).
    if (tickGate_->RunsHere(*t)) FreeTimer(t);
    else t.reset();
  }
}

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

std::string TkfxWSServer_Indy_Base::SelectALPN(const std::vector<std::string>& offered) {
  auto offers = [&](std::string_view name) { return std::find(offered.begin(), offered.end(), name) != offered.end(); };
  std::string choice;
  if (HTTP2Options.Enabled && offers("h2")) choice = "h2";
  else if (offers("http/1.1")) choice = "http/1.1";
  if (OnSSLALPNSelect) OnSSLALPNSelect(*this, offered, choice);
  return choice;
}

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

void TkfxWSServer_Indy_Base::Loaded() {
  TkfxWSComponent_Server::Loaded();
  if (InternalServer().ThreadPool != FThreadPool) SetThreadPool(FThreadPool);
  if (FSSL) SetSSL(FSSL);
  if (FActive != Active()) SetActive(FActive);
}

void TkfxWSServer_Indy_Base::SetNotifyEvents(TwsNotifyEvent v) {
  TkfxWSComponent_Server::SetNotifyEvents(v);
  for (auto* t : {&FHeartBeatTimer, &FHeartBeatTimeoutTimer, &FConnectionsFreeTimer, &FWatchDogTimer})
    if (*t) (*t)->SetNotifyEvents(v);
}

void TkfxWSServer_Indy_Base::StopTimers(bool watchDogToo) {
  std::lock_guard<std::recursive_mutex> g(timersLock_);
  if (watchDogToo) {
    FWatchDogEnabled = false;
    FreeTimer(FWatchDogTimer);
  }
  FreeTimer(FConnectionsFreeTimer);
  FreeTimer(FHeartBeatTimeoutTimer);
  FreeTimer(FHeartBeatTimer);
}

std::unique_ptr<TkfxTimer> TkfxWSServer_Indy_Base::MakeTimer(const char* name, int seconds, std::function<void()> tick) {
  auto t = std::make_unique<TkfxTimer>();
  t->SetDebugName(name);
  t->SetNotifyEvents(NotifyEvents());
  t->SetInterval(seconds * 1000);
  // Through the gate: a timer released while its tick ran may still be running it when the server goes.
  t->SetOnTimer([gate = tickGate_, tick = std::move(tick)](TkfxTimer& self) { gate->Pass(&self, tick); });
  // What a tick throws is reported without a connection (a bare one carries nothing); the timer goes on.
  t->SetOnException([this, gate = tickGate_](TkfxTimer& self, const std::exception& e) {
    gate->Pass(&self, [&] {
      auto bare = std::make_shared<TkfxWSConnectionServer>();
      NotifyException(*bare, e);
    });
  });
  if (seconds > 0) t->SetEnabled(true);
  return t;
}

void TkfxWSServer_Indy_Base::StartTimers() {
  std::lock_guard<std::recursive_mutex> g(timersLock_);
  if (HeartBeat.Enabled && !FHeartBeatTimer)
    FHeartBeatTimer = MakeTimer("HeartBeat", HeartBeat.Interval, [this] { OnHeartBeatTimer(); });
  if (Optimizations.ConnectionsFree.Enabled && !FConnectionsFreeTimer)
    FConnectionsFreeTimer =
        MakeTimer("ConnectionsFree", Optimizations.ConnectionsFree.Interval, [this] { OnConnectionsFreeTimer(); });
  FWatchDogEnabled = WatchDog.Enabled;
  if (WatchDog.Enabled && !FWatchDogTimer)
    FWatchDogTimer = MakeTimer("WatchDog", WatchDog.Interval, [this] { OnWatchDogTimer(); });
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
    StopTimers(false);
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
    StartTimers();
  } else {
    StopTimers();
    // Stopped means its log is on disk too (the writer thread may be behind), unless the disk hangs.
    if (auto log = std::atomic_load(&FLogFile)) log->Flush(kLogFlushMs);
    std::vector<std::shared_ptr<TkfxWSConnection>> gone;  // freed outside the lock
    std::lock_guard<std::mutex> g(freeLock_);
    gone.swap(FConnectionsFree);
  }
}

std::size_t TkfxWSServer_Indy_Base::Count() { return InternalServer().ContextCount(); }

std::string TkfxWSServer_Indy_Base::WatchDogMonitorSecret() {
  std::lock_guard<std::mutex> g(secretLock_);
  return FWatchDogMonitorSecret;
}

void TkfxWSServer_Indy_Base::OnServerStartupEvent() {
  {
    std::lock_guard<std::mutex> g(secretLock_);
    FWatchDogMonitorSecret = NewGUIDText();
    if (auto log = std::atomic_load(&FLogFile)) log->AddSecret(FWatchDogMonitorSecret);
  }
  if (OnStartup) OnStartup(*this);
}

void TkfxWSServer_Indy_Base::OnServerShutdownEvent() {
  {
    std::lock_guard<std::mutex> g(secretLock_);
    FWatchDogMonitorSecret.clear();
  }
  if (OnShutdown) OnShutdown(*this);
}

void TkfxWSServer_Indy_Base::OnServerQuerySSLPortEvent(int port, bool& useSSL) {
  useSSL = SSLOptions.Port == 0 || SSLOptions.Port == port;
}

void TkfxWSServer_Indy_Base::OnWatchDogTimer() {
  if (IsDestroying()) return;
  auto step = [this] {
    if (!Active()) Start();
    // The monitor probe needs the WebSocket client; until then an active server is left alone.
  };
  // Left for the main thread, the step passes the gate there: the server may be going by the time it runs.
  if (NotifyEvents() != neNoSync) QueueMethod([gate = tickGate_, step] { gate->Pass(nullptr, step); });
  else step();
  // Every tick counts, whether or not the server needed a start.
  if (WatchDog.Attempts >= 1 && ++FWatchDogAttempts >= WatchDog.Attempts) {
    // Its thread ends after this tick; the timer itself goes with the next stop, which waits for that thread, so
    // no tick can still be running when the server goes.
    std::lock_guard<std::recursive_mutex> g(timersLock_);
    if (FWatchDogTimer) FWatchDogTimer->SetEnabled(false);
  }
}

void TkfxWSServer_Indy_Base::OnHeartBeatTimer() {
  if (IsDestroying()) return;
  const auto gate = tickGate_;
  Ping();
  if (TicksEnded(*gate) || HeartBeat.Timeout < 1) return;  // (closed: a handler destroyed the server)
  std::lock_guard<std::recursive_mutex> g(timersLock_);
  if (!FHeartBeatTimer) return;  // stopped meanwhile
  if (!FHeartBeatTimeoutTimer)
    FHeartBeatTimeoutTimer = MakeTimer("HeartBeatTimeout", HeartBeat.Timeout, [this] { OnHeartBeatTimeoutTimer(); });
}

void TkfxWSServer_Indy_Base::OnHeartBeatTimeoutTimer() {
  if (IsDestroying()) return;
  const int timeout = HeartBeat.Timeout, interval = HeartBeat.Interval;
  const auto now = std::chrono::system_clock::now();
  // Whole seconds between two times, whichever comes first.
  auto between = [](TkfxWSConnection::TDateTime a, TkfxWSConnection::TDateTime b) {
    return std::abs(std::chrono::duration_cast<std::chrono::seconds>(a - b).count());
  };
  for (const auto& ctx : LockList()) {
    auto conn = std::dynamic_pointer_cast<TkfxWSConnectionServer>(ctx->SharedData());
    if (!conn || conn->FCustomHeartBeat) continue;
    const TwsTransport t = conn->Transport;
    if (t != TwsTransport::trpRFC6455 && t != TwsTransport::trpHixie76 && t != TwsTransport::trpFlash &&
        t != TwsTransport::trpRFC8441)
      continue;
    const auto lastPing = conn->LastPing(), lastPong = conn->LastPong(), firstPing = conn->FirstPing();
    if (between(lastPong, lastPing) < timeout) {
      conn->ClearFirstPing();  // answered: unanswered time counts again from the next ping
      continue;
    }
    bool out;
    if (interval >= timeout && between(now, lastPing) >= timeout) out = true;
    else if (timeout < interval) continue;
    else out = between(now, firstPing) >= timeout;  // how long pings have gone unanswered
    if (!out) continue;
    NotifyException(*conn, EkfxException("HeartBeat Timeout exceeded."));
    conn->ForceDisconnect();
  }
}

void TkfxWSServer_Indy_Base::Start() { TServerThread::Start(*this); }
void TkfxWSServer_Indy_Base::Stop() { TServerThread::Stop(*this); }
void TkfxWSServer_Indy_Base::ReStart() { TServerThread::ReStart(*this); }

void TServerThread::Start(TkfxWSServer_Indy_Base& s) {
  std::thread(&TServerThread::Run, std::weak_ptr(s.life_), "start").detach();
}
void TServerThread::Stop(TkfxWSServer_Indy_Base& s) {
  std::thread(&TServerThread::Run, std::weak_ptr(s.life_), "stop").detach();
}
void TServerThread::ReStart(TkfxWSServer_Indy_Base& s) {
  std::thread(&TServerThread::Run, std::weak_ptr(s.life_), "restart").detach();
}

void TServerThread::Run(std::weak_ptr<TkfxWSServer_Indy_Base::Life> weak, std::string method) {
  auto life = weak.lock();
  if (!life) return;
  if (method == "restart") {
    bool active;
    {
      std::lock_guard<std::mutex> g(life->lock);
      if (!life->server || life->server->IsDestroying()) return;
      active = life->server->Active();
      if (active) std::thread(&TServerThread::Run, weak, "stop").detach();
    }
    // Waits for the stop without holding any lock, then starts again.
    for (;;) {
      {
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
  if (!s || s->IsDestroying()) return;
  try {
    TkfxLockGuard main(s->MainLock());
    s->SetActive(method == "start");
  } catch (...) {
    // Failures end the thread silently; OnShutdown has already told the application.
  }
}

}  // namespace corvane
