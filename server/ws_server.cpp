#include "server/ws_server.h"

#include <chrono>
#include <thread>

#include "server/detectors.h"
#include "support/exceptions.h"
#include "support/text.h"

namespace corvane {

// --- TkfxSocketComponent_Base .. TkfxWSComponent_Server

TkfxSocketComponent_Base::TkfxSocketComponent_Base() : FNotifyEvents(neAsynchronous) {}

std::string TkfxWSComponent::GetProtocolList() const {
  std::string out;
  for (const auto& p : FProtocols) {
    if (!out.empty()) out += ",";
    out += p;
  }
  return out;
}

void TkfxWSComponent::RegisterProtocol(const std::string& name) {
  for (const auto& p : FProtocols)
    if (p == name) return;
  FProtocols.push_back(name);
}

void TkfxWSComponent::UnRegisterProtocol(const std::string& name) { std::erase(FProtocols, name); }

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

TkfxWSServer_Indy_Base::TkfxWSServer_Indy_Base() : life_(std::make_shared<Life>()) { life_->server = this; }

TkfxWSServer_Indy_Base::~TkfxWSServer_Indy_Base() {
  {
    // Waits for a running start/stop thread, and keeps later ones from touching this object.
    std::lock_guard<std::mutex> g(life_->lock);
    life_->server = nullptr;
  }
  StopTimers();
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
  FSSL = v;  // the TLS transport plugs in here
}

void TkfxWSServer_Indy_Base::SetThreadPool(bool v) {
  FThreadPool = v;
  if (IsLoading()) return;
  InternalServer().ThreadPool = v;
}

void TkfxWSServer_Indy_Base::StopTimers() {
  FWatchDogEnabled = false;
  FreeTimer(FWatchDogTimer);
  FreeTimer(FConnectionsFreeTimer);
  FreeTimer(FHeartBeatTimeoutTimer);
  FreeTimer(FHeartBeatTimer);
}

void TkfxWSServer_Indy_Base::StartTimers() {
  auto make = [this](const char* name, int seconds, std::function<void()> tick) {
    auto t = std::make_unique<TkfxTimer>();
    t->SetDebugName(name);
    t->SetNotifyEvents(neNoSync);
    t->SetInterval(seconds * 1000);
    t->SetOnTimer([tick = std::move(tick)](TkfxTimer&) { tick(); });
    if (seconds > 0) t->SetEnabled(true);
    return t;
  };
  if (HeartBeat.Enabled && !FHeartBeatTimer)
    FHeartBeatTimer = make("HeartBeat", HeartBeat.Interval, [this] { OnHeartBeatTimer(); });
  if (Optimizations.ConnectionsFree.Enabled && !FConnectionsFreeTimer)
    FConnectionsFreeTimer =
        make("ConnectionsFree", Optimizations.ConnectionsFree.Interval, [this] { OnConnectionsFreeTimer(); });
  FWatchDogEnabled = WatchDog.Enabled;
  if (WatchDog.Enabled && !FWatchDogTimer)
    FWatchDogTimer = make("WatchDog", WatchDog.Interval, [this] { OnWatchDogTimer(); });
}

void TkfxWSServer_Indy_Base::SetActive(bool value) {
  if (IsDesigning() || IsLoading()) {
    FActive = value;
    return;
  }
  TkfxWSHTTPCustomServer& srv = InternalServer();
  if (value) {
    if (FThreadPool) {
      srv.ThreadPool = true;
      srv.MaxThreads = ThreadPoolOptions.MaxThreads;
      srv.PoolSize = ThreadPoolOptions.PoolSize;
    }
  }
  // Re-activating a running server drops its clients; the listening sockets stay.
  if (srv.Active()) DisconnectAll();
  else StopTimers();
  srv.UseNagle = UseNagle;
  srv.DefaultPort = FPort;
  srv.SetActive(value);
  if (srv.Active()) StartTimers();
  else StopTimers();
}

void TkfxWSServer_Indy_Base::DisconnectAll() { InternalServer().DisconnectAll(); }

std::size_t TkfxWSServer_Indy_Base::Count() { return InternalServer().ContextCount(); }

std::string TkfxWSServer_Indy_Base::WatchDogMonitorSecret() {
  std::lock_guard<std::mutex> g(secretLock_);
  return FWatchDogMonitorSecret;
}

void TkfxWSServer_Indy_Base::OnServerStartupEvent() {
  {
    std::lock_guard<std::mutex> g(secretLock_);
    FWatchDogMonitorSecret = NewGUIDText();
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
  if (NotifyEvents() != neNoSync) QueueMethod(step);
  else step();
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
