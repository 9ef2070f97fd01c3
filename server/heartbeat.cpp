#include "server/heartbeat.h"

#include <chrono>
#include <cstdlib>

#include "platform/traffic_log.h"
#include "server/ws_server.h"
#include "support/exceptions.h"
#include "support/text.h"

namespace corvane {

void TkfxWSServerHeartBeat::EndTimers() {
  gate_->CloseAndWait();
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
    if (gate_->RunsHere(*t)) FreeTimer(t);
    else t.reset();
  }
}

void TkfxWSServerHeartBeat::SetNotifyEvents(TwsNotifyEvent v) {
  for (auto* t : {&FHeartBeatTimer, &FHeartBeatTimeoutTimer, &FConnectionsFreeTimer, &FWatchDogTimer})
    if (*t) (*t)->SetNotifyEvents(v);
}

void TkfxWSServerHeartBeat::StopTimers(bool watchDogToo) {
  std::lock_guard<std::recursive_mutex> g(timersLock_);
  if (watchDogToo) {
    FWatchDogEnabled = false;
    FreeTimer(FWatchDogTimer);
  }
  FreeTimer(FConnectionsFreeTimer);
  FreeTimer(FHeartBeatTimeoutTimer);
  FreeTimer(FHeartBeatTimer);
}

std::unique_ptr<TkfxTimer> TkfxWSServerHeartBeat::MakeTimer(const char* name, int seconds, std::function<void()> tick) {
  auto t = std::make_unique<TkfxTimer>();
  t->SetDebugName(name);
  t->SetNotifyEvents(server_.NotifyEvents());
  t->SetInterval(seconds * 1000);
  // Through the gate: a timer released while its tick ran may still be running it when the server goes.
  t->SetOnTimer([gate = gate_, tick = std::move(tick)](TkfxTimer& self) { gate->Pass(&self, tick); });
  // What a tick throws is reported without a connection (a bare one carries nothing); the timer goes on.
  t->SetOnException([this, gate = gate_](TkfxTimer& self, const std::exception& e) {
    gate->Pass(&self, [&] {
      auto bare = std::make_shared<TkfxWSConnectionServer>();
      server_.NotifyException(*bare, e);
    });
  });
  if (seconds > 0) t->SetEnabled(true);
  return t;
}

void TkfxWSServerHeartBeat::StartTimers() {
  std::lock_guard<std::recursive_mutex> g(timersLock_);
  const TkfxWSServer_Indy_Base& s = server_;
  if (s.HeartBeat.Enabled && !FHeartBeatTimer)
    FHeartBeatTimer = MakeTimer("HeartBeat", s.HeartBeat.Interval, [this] { server_.OnHeartBeatTimer(); });
  if (s.Optimizations.ConnectionsFree.Enabled && !FConnectionsFreeTimer)
    FConnectionsFreeTimer = MakeTimer("ConnectionsFree", s.Optimizations.ConnectionsFree.Interval,
                                      [this] { server_.OnConnectionsFreeTimer(); });
  FWatchDogEnabled = s.WatchDog.Enabled;
  if (s.WatchDog.Enabled && !FWatchDogTimer)
    FWatchDogTimer = MakeTimer("WatchDog", s.WatchDog.Interval, [this] { OnWatchDogTimer(); });
}

void TkfxWSServerHeartBeat::NewWatchDogMonitorSecret(const std::shared_ptr<TkfxWSIdLogFileServer>& log) {
  std::lock_guard<std::mutex> g(secretLock_);
  FWatchDogMonitorSecret = NewGUIDText();
  if (log) log->AddSecret(FWatchDogMonitorSecret);
}

void TkfxWSServerHeartBeat::ClearWatchDogMonitorSecret() {
  std::lock_guard<std::mutex> g(secretLock_);
  FWatchDogMonitorSecret.clear();
}

std::string TkfxWSServerHeartBeat::WatchDogMonitorSecret() {
  std::lock_guard<std::mutex> g(secretLock_);
  return FWatchDogMonitorSecret;
}

void TkfxWSServerHeartBeat::OnWatchDogTimer() {
  if (server_.IsDestroying()) return;
  auto step = [this] {
    if (!server_.Active()) server_.Start();
    // The monitor probe needs the WebSocket client; until then an active server is left alone.
  };
  // Left for the main thread, the step passes the gate there: the server may be going by the time it runs.
  if (server_.NotifyEvents() != neNoSync) QueueMethod([gate = gate_, step] { gate->Pass(nullptr, step); });
  else step();
  // Every tick counts, whether or not the server needed a start.
  const int attempts = server_.WatchDog.Attempts;
  if (attempts >= 1 && ++FWatchDogAttempts >= attempts) {
    // Its thread ends after this tick; the timer itself goes with the next stop, which waits for that thread, so
    // no tick can still be running when the server goes.
    std::lock_guard<std::recursive_mutex> g(timersLock_);
    if (FWatchDogTimer) FWatchDogTimer->SetEnabled(false);
  }
}

void TkfxWSServerHeartBeat::OnHeartBeatTimer() {
  if (server_.IsDestroying()) return;
  const auto gate = gate_;
  server_.Ping();
  if (gate->closed.load() || server_.HeartBeat.Timeout < 1) return;  // (closed: a handler destroyed the server)
  std::lock_guard<std::recursive_mutex> g(timersLock_);
  if (!FHeartBeatTimer) return;  // stopped meanwhile
  if (!FHeartBeatTimeoutTimer)
    FHeartBeatTimeoutTimer =
        MakeTimer("HeartBeatTimeout", server_.HeartBeat.Timeout, [this] { OnHeartBeatTimeoutTimer(); });
}

void TkfxWSServerHeartBeat::OnHeartBeatTimeoutTimer() {
  if (server_.IsDestroying()) return;
  const int timeout = server_.HeartBeat.Timeout, interval = server_.HeartBeat.Interval;
  const auto now = std::chrono::system_clock::now();
  // Whole seconds between two times, whichever comes first.
  auto between = [](TkfxWSConnection::TDateTime a, TkfxWSConnection::TDateTime b) {
    return std::abs(std::chrono::duration_cast<std::chrono::seconds>(a - b).count());
  };
  for (const auto& ctx : server_.LockList()) {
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
    server_.NotifyException(*conn, EkfxException("HeartBeat Timeout exceeded."));
    conn->ForceDisconnect();
  }
}

}  // namespace corvane
