#pragma once
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/connection_lifecycle.h"
#include "platform/engine.h"
#include "platform/io_handler.h"
#include "platform/work_ops.h"
#include "support/deadlines.h"

namespace corvane {

struct TkfxSocketBinding {
  std::string IP;  // empty: every address of the IP version
  int Port = 0;    // 0: the server's DefaultPort
  TkfxIPVersion IPVersion = TkfxIPVersion::Id_IPv4;
  bool Overlapped = false;
};

using TkfxBindings = std::vector<TkfxSocketBinding>;

// The host's stack can make IPv6 sockets.
bool IPv6Available();
// Names the calling thread "<prefix> <index>" (as much as the kernel keeps), so that top -H tells threads apart.
void NameThisThread(const char* prefix, int index);

// Whatever the server keeps per connection (the connection objects derive from it).
class TkfxContextData {
 public:
  virtual ~TkfxContextData() = default;
};

// One accepted TCP connection.
class TkfxTCPConnection {
 public:
  explicit TkfxTCPConnection(int fd) : io_(std::make_unique<TkfxIOHandler>(fd)) {}
  TkfxIOHandler& IOHandler() { return *io_; }
  // Installs another handler (TLS, throttling) over the same socket.
  void SetIOHandler(std::unique_ptr<TkfxIOHandler> h) { io_ = std::move(h); }
  bool Connected() const { return io_->Connected(); }
  // Closes the socket; with notifyPeer false the peer is not told first (no orderly goodbye is owed).
  void Disconnect(bool notifyPeer = true);
  std::string PeerIP;
  int PeerPort = 0;
  std::string LocalIP;
  int LocalPort = 0;  // the binding's port that accepted this connection
  TkfxIPVersion IPVersion = TkfxIPVersion::Id_IPv4;
  std::function<void()> OnDisconnected;

 private:
  std::unique_ptr<TkfxIOHandler> io_;
};

// Where a connection served by an event loop stands with its loop while a step of it runs elsewhere.
enum class TkfxLoopPause : int {
  Served,    // its loop serves it
  Paused,    // a work-operation step holds it; its loop still listens (nothing was changed at the pause)
  Disarmed,  // paused, and input came meanwhile: its loop stopped listening until the step gives it back
};

// What a loop engine keeps of one connection (the ring's operations in the kernel, say): defined and touched
// by that engine's loop thread alone; it lives as long as the connection, so a late completion never meets freed
// bookkeeping.
class TkfxLoopState {
 public:
  virtual ~TkfxLoopState() = default;
};

// How other threads reach a connection served on a thread of its own (thread_loop.cpp): a pass asked for, output
// of theirs waiting for room, a close leaving output owed.
class TkfxThreadWake;

class TkfxContext : public std::enable_shared_from_this<TkfxContext> {
 public:
  explicit TkfxContext(int fd) : connection_(fd) {}
  TkfxTCPConnection& Connection() { return connection_; }
  const TkfxSocketBinding& Binding() const {
    static const TkfxSocketBinding kNone;
    return binding_ ? *binding_ : kNone;
  }
  // Shared so that other threads (broadcasts, timers) can hold a connection object past its context.
  std::shared_ptr<TkfxContextData> Data;
  // Data as other threads (broadcasts, timers) read it, and as it is set while they may: the connection's own
  // thread alone changes it, through SetData.
  std::shared_ptr<TkfxContextData> SharedData() const { return std::atomic_load(&Data); }
  void SetData(std::shared_ptr<TkfxContextData> d) { std::atomic_store(&Data, std::move(d)); }

  // Served a pass at a time by a loop driver (an event loop, or the thread driver on its own thread): a pass must
  // not wait for input, it is called when input is there or a time limit it asked for has run out.
  bool InEventLoop() const { return inLoop_; }
  // A step of this connection goes to a work-operation thread: until TkfxTCPServer::Resume its loop does not
  // read it (what the peer sends waits in the kernel). Called by the connection's execute step on its loop.
  void Pause() {
    // What the ring lent this pass becomes the connection's own: the step elsewhere reads it after the loop
    // has given the ring's buffer back.
    connection_.IOHandler().InputBuffer().EndLoan();
    pause_ = TkfxLoopPause::Paused;
  }
  // State the serving layer keeps between passes (the HTTP request loop's request in progress).
  std::unique_ptr<TkfxContextData> Session;
  // Its stage and that stage's time limit; touched by whoever serves it at the time (its thread, its loop, or the
  // work-operation step that holds it paused).
  TkfxConnectionLifecycle Lifecycle;

 private:
  friend class TkfxTCPServer;
  bool Paused() const { return pause_.load() != TkfxLoopPause::Served; }
  std::atomic<TkfxLoopPause> pause_{TkfxLoopPause::Served};
  std::atomic<bool> resumeAsked_{false};
  std::atomic<bool> finished_{false};  // handed back to the server for good
  int loopIndex_ = -1;                 // its loop
  bool inLoop_ = false;
  bool lingering_ = false;  // closed, its last output still going out (event loop only)
  std::unique_ptr<TkfxLoopState> loopState_;  // its loop engine's bookkeeping, if that engine keeps any
  // Set (once, owned by loopState_) when the thread driver serves it: other threads' wake-ups go there.
  std::atomic<TkfxThreadWake*> threadWake_{nullptr};
  TkfxTCPConnection connection_;
  // Its listener's binding, shared with it rather than copied per connection (set at accept, then only read).
  std::shared_ptr<const TkfxSocketBinding> binding_;
};

using TkfxContextPtr = std::shared_ptr<TkfxContext>;

// Accepts on every binding and runs each connection on its own thread (or a pooled one), or on event loops:
// connect once, execute while connected, disconnect once.
class TkfxTCPServer {
 public:
  TkfxTCPServer();
  virtual ~TkfxTCPServer();
  TkfxTCPServer(const TkfxTCPServer&) = delete;
  TkfxTCPServer& operator=(const TkfxTCPServer&) = delete;

  TkfxBindings Bindings;
  int DefaultPort = 0;
  int MaxConnections = 0;  // 0: unlimited
  bool UseNagle = false;
  bool ThreadPool = false;
  // An epoll loop with this many threads serves parked connections; 0: every connection keeps its thread.
  int EventLoopThreads = 0;
  TkfxEventLoopEngine EventLoopEngine = TkfxEventLoopEngine::eleEpoll;
  // How long an idle loop thread waits (ms) before it looks again; negative: until something wakes it. Whatever
  // needs a loop sooner (new work, a stop) wakes it; while a closed connection's last output lingers, it looks
  // at least every kLingerCheckMs.
  int EventLoopTimeOut = 10000;
  // The engine the loops actually run on while active (the ring choice falls back to epoll where refused).
  TkfxEventLoopEngine RunningEngine() const { return rings_.empty() ? TkfxEventLoopEngine::eleEpoll : TkfxEventLoopEngine::eleIoUring; }
  // With event loops: the threads where connect steps and whatever a pass hands on (handlers that may block) run.
  int WorkOpThreads = 32;
  // Runs fn on a work-operation thread (on this thread when no loops run). The connection is paused meanwhile,
  // so it never has two steps at once.
  void RunOnWorkOp(std::function<void()> fn);
  // Gives a paused connection back to its loop, which serves at once what waits. Any thread.
  void Resume(const TkfxContextPtr& ctx);
  // Has its loop run a pass of the connection (a time limit may have run out); a paused one is left alone.
  void Wake(const TkfxContextPtr& ctx);
  // The step that paused the connection ends with nothing of it waiting: where it can (epoll, its loop not
  // disarmed meanwhile), the connection simply goes on being served by its loop, without a hand-over. False:
  // call Resume.
  bool TryResumeInPlace(const TkfxContextPtr& ctx);
  bool EventLoopsRunning() const { return !epollLoops_.empty() || !rings_.empty(); }
  int PoolSize = 32;   // threads kept ready when ThreadPool is on
  int MaxThreads = 0;  // 0: as many as connections need

  bool Active() const { return active_.load(); }
  // Connections are being served (from just before the first accept until shutdown begins).
  bool Serving() const { return serving_.load(); }
  // Binds and starts accepting (true) or closes the listeners and every connection (false).
  // Bind errors propagate; the shutdown path then runs before the error leaves.
  void SetActive(bool value);

  // Events, called on the connection's thread.
  std::function<void(TkfxContext&)> OnConnect;
  std::function<bool(TkfxContext&)> OnExecute;  // returns whether the connection is still wanted
  std::function<void(TkfxContext&)> OnDisconnect;
  std::function<void(TkfxContext&, const std::exception&)> OnException;

  // The live connections; hold the lock only briefly.
  std::vector<TkfxContextPtr> Contexts() const;
  std::size_t ContextCount() const;
  void DisconnectAll();  // closes every connection's socket; their threads end on their own
  // Ports actually bound (useful when a binding asked for port 0).
  std::vector<int> BoundPorts() const;
  // What the listeners are bound to (the implicit IPv4 and IPv6 bindings of an empty list included).
  TkfxBindings BoundBindings() const;

 protected:
  virtual void Startup();   // binds; throws on failure
  virtual void Shutdown();  // closes listeners, disconnects and waits for every connection thread
  virtual void DoConnect(TkfxContext& ctx);
  virtual bool DoExecute(TkfxContext& ctx);
  virtual void DoDisconnect(TkfxContext& ctx);
  // The execute step is written as passes (it never waits for input): a connection with a thread of its own is
  // then served by the thread driver, as a loop serves it. False (a raw server whose execute step does its own
  // blocking reads): its thread calls the step over and over while connected.
  virtual bool ExecutesInPasses() const { return false; }
  // The time limits a connection accepted now is given (the layers above add theirs).
  virtual TkfxLifecycleLimits LifecycleLimits() const {
    TkfxLifecycleLimits limits;
    limits.lingerMs = kLingerMs;
    return limits;
  }
  void StopListening();

 private:
  std::recursive_mutex activeLock_;
  struct Listener {
    int fd;
    std::shared_ptr<const TkfxSocketBinding> binding;
  };
  void AcceptLoop();
  void Serve(const TkfxContextPtr& ctx, bool connected = false);
  // With loops: the connect step on the connection's work-operation thread, then its loop takes it.
  void ConnectForLoop(const TkfxContextPtr& ctx);
  // The thread driver (thread_loop.cpp): a loop of one connection on the calling thread, which is its own.
  struct ThreadLoop;
  void ServeOnThread(const TkfxContextPtr& ctx);
  // Installs the no-op handler of the signal that wakes a thread driver's wait (once, where none is installed).
  static void PrepareThreadWakes();
  static void ThreadWakeDue(TkfxThreadWake& wake);  // a pass of its connection is due: wakes its thread
  void Finish(const TkfxContextPtr& ctx);
  void ReportException(TkfxContext& ctx, const std::exception& e);
  bool TryPark(const TkfxContextPtr& ctx);
  // A connection's life on a loop, written once (loop_driver.h); the epoll and the ring loops drive it.
  class LoopDriver;
  struct EpollLoop;
  struct EpollLoopDeleter {
    void operator()(EpollLoop* loop) const;
  };
  void EventLoop(EpollLoop& loop);
  // Completion rings (uring_loop.cpp); StartRings leaves rings_ empty where the kernel refuses them.
  struct RingLoop;
  struct RingLoopDeleter {
    void operator()(RingLoop* loop) const;
  };
  void StartRings();
  void StopRings();
  bool ParkOnRing(const TkfxContextPtr& ctx);
  void RingLoopRun(RingLoop& loop);
  // One pass of a connection after input came; false when it is to be let go.
  bool ExecuteParked(const TkfxContextPtr& ctx);
  void Dispatch(TkfxContextPtr ctx);
  void PoolWorker();

  std::atomic<bool> active_{false};   // what Active() reports: set once startup has finished
  std::atomic<bool> serving_{false};  // connections are served (from the first accept until shutdown)
  std::vector<Listener> listeners_;
  int wakeFd_ = -1;
  std::thread acceptThread_;

  mutable std::mutex ctxLock_;
  std::vector<TkfxContextPtr> contexts_;
  std::condition_variable ctxDrained_;

  // Connection threads: one per connection, or pooled workers fed from a queue.
  std::mutex poolLock_;
  std::condition_variable poolCv_;
  std::deque<TkfxContextPtr> pending_;
  std::vector<std::thread> workers_;
  int idleWorkers_ = 0;
  bool stopping_ = false;
  std::atomic<int> runningThreads_{0};

  // One epoll set per loop thread: a connection belongs to one thread, so no event for it is ever handled
  // twice at once and nothing needs re-arming.
  std::vector<std::unique_ptr<EpollLoop, EpollLoopDeleter>> epollLoops_;
  // How long a closed connection's last output may take.
  static constexpr int kLingerMs = TkfxLifecycleLimits{}.lingerMs;
  static constexpr int kLingerCheckMs = 100;
  // EventLoopTimeOut as the loops run with it: taken at startup (under activeLock_), so that an option written
  // for the next start never meets a loop thread reading it.
  int loopTimeOut_ = 10000;
  // The wait of a loop pass: the time-out, shortened while connections linger.
  int LoopWaitMs(bool lingering) const {
    if (!lingering) return loopTimeOut_;
    return loopTimeOut_ < 0 ? kLingerCheckMs : std::min(loopTimeOut_, kLingerCheckMs);
  }
  std::atomic<unsigned> nextLoop_{0};
  std::atomic<bool> loopStop_{false};
  std::vector<std::thread> loopThreads_;
  std::vector<std::unique_ptr<RingLoop, RingLoopDeleter>> rings_;
  std::unique_ptr<TkfxWorkOps> workOps_;
  // Connections whose output waits are looked at when their send time limit is due (every serving mode).
  TkfxDeadlines sendWatch_;
  void WatchSends(const TkfxContextPtr& ctx);
  void CheckSend(const std::weak_ptr<TkfxContext>& weak);
  void ResumeOnRing(const TkfxContextPtr& ctx);
};

}  // namespace corvane
