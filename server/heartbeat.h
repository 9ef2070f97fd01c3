#pragma once
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/dispatcher.h"
#include "support/timer.h"

namespace corvane {

class TkfxWSServer_Indy_Base;
class TkfxWSIdLogFileServer;

// Every timer tick runs inside this gate. Destruction closes it and waits for the ticks inside, except one on the
// destroying thread itself (a handler of that tick destroys the server): that one cannot be waited for, and stops
// touching the server once its handler returns (Closed).
struct TkfxTickGate {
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
      TkfxTickGate& gate;
      const TkfxTimer* timer;
      ~Out() { gate.Leave(timer); }
    } out{*this, timer};
    fn();
  }
};

// A server's periodic jobs: the heartbeat, its time-out, the watchdog (with the monitor secret its probe names)
// and the free-connections timer. Each timer runs its ticks on its own thread, or on the main thread in the
// queued notification modes; every tick passes the server's tick gate.
class TkfxWSServerHeartBeat {
 public:
  TkfxWSServerHeartBeat(TkfxWSServer_Indy_Base& server, std::shared_ptr<TkfxTickGate> gate)
      : server_(server), gate_(std::move(gate)) {}
  TkfxWSServerHeartBeat(const TkfxWSServerHeartBeat&) = delete;
  TkfxWSServerHeartBeat& operator=(const TkfxWSServerHeartBeat&) = delete;

  // After activation: the heartbeat, free-list and watchdog timers their options ask for.
  void StartTimers();
  // Releases the timers (the watchdog's too unless told otherwise: it may be the one starting the server).
  void StopTimers(bool watchDogToo = true);
  // No tick runs from here on (a running one is waited for, unless it is the caller's own), and every timer is
  // stopped and its thread joined.
  void EndTimers();
  void SetNotifyEvents(TwsNotifyEvent v);

  // The heartbeat's tick: pings every established connection (OnBeforeHeartBeat first), then starts the time-out
  // timer when HeartBeat.Timeout is set. The time-out's tick drops connections whose pongs stopped.
  void OnHeartBeatTimer();
  void OnHeartBeatTimeoutTimer();
  // Starts a server that has stopped; counts its ticks against WatchDog.Attempts.
  void OnWatchDogTimer();
  int WatchDogAttempts() const { return FWatchDogAttempts.load(); }

  // A fresh secret at each start (the traffic log masks it), none while stopped.
  void NewWatchDogMonitorSecret(const std::shared_ptr<TkfxWSIdLogFileServer>& log);
  void ClearWatchDogMonitorSecret();
  std::string WatchDogMonitorSecret();

 private:
  std::unique_ptr<TkfxTimer> MakeTimer(const char* name, int seconds, std::function<void()> tick);

  TkfxWSServer_Indy_Base& server_;
  std::shared_ptr<TkfxTickGate> gate_;  // shared with the timers' handlers, which a released timer may still run
  std::mutex secretLock_;
  std::string FWatchDogMonitorSecret;
  std::recursive_mutex timersLock_;  // the timer pointers: ticks (their own threads) start and stop timers too
  std::unique_ptr<TkfxTimer> FHeartBeatTimer;
  std::unique_ptr<TkfxTimer> FHeartBeatTimeoutTimer;
  std::unique_ptr<TkfxTimer> FConnectionsFreeTimer;
  std::unique_ptr<TkfxTimer> FWatchDogTimer;
  std::atomic<bool> FWatchDogEnabled{false};
  std::atomic<int> FWatchDogAttempts{0};
};

}  // namespace corvane
