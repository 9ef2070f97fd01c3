#include "platform/tcp_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <typeinfo>

#include "platform/loop_driver.h"
#include "support/exceptions.h"

namespace corvane {

namespace {

thread_local const void* tlEpoll = nullptr;  // the epoll loop this thread runs, if any

std::string AddrText(const sockaddr_storage& ss, int* port) {
  char buf[INET6_ADDRSTRLEN] = {0};
  if (ss.ss_family == AF_INET) {
    auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
    *port = ntohs(a->sin_port);
  } else {
    auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
    *port = ntohs(a->sin6_port);
    std::string s(buf);
    if (s.rfind("::ffff:", 0) == 0 && s.find('.') != std::string::npos) return s.substr(7);
  }
  return buf;
}

int OpenListener(const TkfxSocketBinding& b, int port) {
  int family = b.IPVersion == TkfxIPVersion::Id_IPv6 ? AF_INET6 : AF_INET;
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw EkfxSocketError(std::string("Could not create socket: ") + std::strerror(errno), errno);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_storage ss{};
  socklen_t len;
  if (family == AF_INET6) {
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);  // the IPv4 binding serves IPv4
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<uint16_t>(port));
    a->sin6_addr = in6addr_any;
    if (!b.IP.empty() && inet_pton(AF_INET6, b.IP.c_str(), &a->sin6_addr) != 1) {
      ::close(fd);
      throw EkfxSocketError("Invalid IPv6 address: " + b.IP, EINVAL);
    }
    len = sizeof(sockaddr_in6);
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<uint16_t>(port));
    a->sin_addr.s_addr = htonl(INADDR_ANY);
    if (!b.IP.empty() && inet_pton(AF_INET, b.IP.c_str(), &a->sin_addr) != 1) {
      ::close(fd);
      throw EkfxSocketError("Invalid IPv4 address: " + b.IP, EINVAL);
    }
    len = sizeof(sockaddr_in);
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    int err = errno;
    ::close(fd);
    throw EkfxSocketError("Could not bind socket. Address and port are already in use.", err);
  }
  return fd;
}

}  // namespace

// An epoll loop: its set, and what other threads hand it (connections closed elsewhere with output waiting,
// resumed ones, fan-out output to send), with the eventfd that tells it.
struct TkfxTCPServer::EpollLoop final : TkfxTCPServer::LoopDriver {
  EpollLoop(TkfxTCPServer& server, int epfd, int wakeFd) : LoopDriver(server), epfd(epfd), wakeFd(wakeFd) {}
  ~EpollLoop() override {
    ::close(wakeFd);
    ::close(epfd);
  }
  const int epfd;
  const int wakeFd;
  std::mutex lock;
  std::vector<TkfxContextPtr> lingering;  // closed by another thread with output waiting
  std::vector<TkfxContextPtr> resumed;    // given back by their step, or woken for a time limit
  std::vector<TkfxContextPtr> flush;  // fan-out output to send (TkfxIOHandler::SetFlushSchedule)
  // The same from a fan-out on the loop's own thread (a handler it runs): no lock, no wake-up; sent once the
  // batch of events is done. Loop thread only.
  std::vector<TkfxContextPtr> localFlush;
  // Let go during a batch, a connection may still have an event further on in it (a pass for another event can
  // end it): it stays alive until the batch is done, and its later events are passed over. Loop thread only.
  std::vector<TkfxContextPtr> released;

  void Notify() {
    std::uint64_t one = 1;
    [[maybe_unused]] auto r = ::write(wakeFd, &one, sizeof one);
  }

 protected:
  // (Nothing changes at a pause: only input that comes meanwhile disarms it; a kept one stays armed.)
  void Resumed(TkfxContext& c) override { c.Connection().IOHandler().ReArm(); }  // what waits in the kernel wakes it
  // What a pass left unread moves from the loop's receive buffer into the connection (a paused one did so itself).
  void AfterPass(TkfxContext& c) override {
    if (c.Paused()) return;
    TkfxInputBuffer& in = c.Connection().IOHandler().InputBuffer();
    in.EndLoan();
    in.ReleaseStorage();
  }
  void Lingers(TkfxContext& c) override {
    // Only room to write matters now: a peer that ended its side would otherwise wake the loop without end.
    epoll_event mod{};
    mod.events = EPOLLOUT;
    mod.data.ptr = &c;
    ::epoll_ctl(epfd, EPOLL_CTL_MOD, c.Connection().IOHandler().Handle(), &mod);
  }
  void Detach(const TkfxContextPtr& ctx) override {
    ::epoll_ctl(epfd, EPOLL_CTL_DEL, ctx->Connection().IOHandler().Handle(), nullptr);
    released.push_back(ctx);
  }
};

void TkfxTCPServer::EpollLoopDeleter::operator()(EpollLoop* loop) const { delete loop; }

// Linux keeps 15 characters of a thread's name: "Thread WorkOp 12" loses its blank rather than a digit.
void NameThisThread(const char* prefix, int index) {
  std::string name = std::string(prefix) + " " + std::to_string(index);
  if (name.size() > 15) name = std::string(prefix) + std::to_string(index);
  ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
}

bool IPv6Available() {
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

void TkfxTCPConnection::Disconnect(bool notifyPeer) {
  if (notifyPeer) io_->Close();
  else io_->Close();
  if (OnDisconnected) OnDisconnected();
}

TkfxTCPServer::TkfxTCPServer() = default;

TkfxTCPServer::~TkfxTCPServer() {
  if (active_) {
    try {
      SetActive(false);
    } catch (...) {
    }
  }
}

void TkfxTCPServer::SetActive(bool value) {
  // One start or stop at a time: a watchdog's restart (its own thread) may meet an application's stop.
  std::lock_guard<std::recursive_mutex> g(activeLock_);
  if (value == active_.load()) return;
  if (value) {
    // Serving before the first accept: a connection that arrives at once must not look like a stopping server.
    serving_ = true;
    try {
      Startup();
    } catch (...) {
      serving_ = false;
      Shutdown();  // a failed start still runs the shutdown path
      throw;
    }
    active_ = true;
  } else {
    active_ = false;
    serving_ = false;
    Shutdown();
  }
}

void TkfxTCPServer::Startup() {
  // sendfile(2) has no MSG_NOSIGNAL: a peer that vanished mid-file must not kill the process.
  struct sigaction sa {};
  if (sigaction(SIGPIPE, nullptr, &sa) == 0 && sa.sa_handler == SIG_DFL) signal(SIGPIPE, SIG_IGN);
  if (ExecutesInPasses()) PrepareThreadWakes();  // (loops too: a throttled connection keeps a thread of its own)
  TkfxBindings binds = Bindings;
  if (binds.empty()) {
    // No bindings: every address, IPv4 and (where the stack has it) IPv6.
    binds.push_back({"", DefaultPort, TkfxIPVersion::Id_IPv4, false});
    if (IPv6Available()) binds.push_back({"", DefaultPort, TkfxIPVersion::Id_IPv6, false});
  }
  for (auto& b : binds) {
    int port = b.Port != 0 ? b.Port : DefaultPort;
    int fd;
    try {
      fd = OpenListener(b, port);
    } catch (const EkfxSocketError&) {
      // An implicit IPv6 twin that cannot bind (no IPv6 on the host) is not an error.
      if (Bindings.empty() && b.IPVersion == TkfxIPVersion::Id_IPv6 && !listeners_.empty()) continue;
      throw;
    }
    TkfxSocketBinding actual = b;
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    AddrText(ss, &actual.Port);
    if (port == 0 && Bindings.empty() && !listeners_.empty()) {
      // Port 0 on both families: keep the twin on the same port as the first.
      ::close(fd);
      TkfxSocketBinding twin = b;
      twin.Port = listeners_.front().binding->Port;
      try {
        fd = OpenListener(twin, twin.Port);
        actual.Port = twin.Port;
      } catch (const EkfxSocketError&) {
        continue;
      }
    }
    listeners_.push_back({fd, std::make_shared<const TkfxSocketBinding>(std::move(actual))});
  }
  {
    std::lock_guard<std::mutex> g(poolLock_);
    stopping_ = false;
  }
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  sendWatch_.Reopen();
  if (ThreadPool)
    for (int i = 0; i < PoolSize && (MaxThreads <= 0 || i < MaxThreads); ++i) workers_.emplace_back([this] { PoolWorker(); });
  if (EventLoopThreads > 0) {
    loopStop_ = false;
    loopTimeOut_ = EventLoopTimeOut;
    if (EventLoopEngine == TkfxEventLoopEngine::eleIoUring) StartRings();
    for (int i = 0; rings_.empty() && i < EventLoopThreads; ++i) {
      int epfd = ::epoll_create1(EPOLL_CLOEXEC);
      if (epfd < 0) break;
      const int wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.ptr = nullptr;  // no context: the loop's own notices
      if (wakeFd < 0 || ::epoll_ctl(epfd, EPOLL_CTL_ADD, wakeFd, &ev) != 0) {
        if (wakeFd >= 0) ::close(wakeFd);
        ::close(epfd);
        break;
      }
      epollLoops_.emplace_back(new EpollLoop(*this, epfd, wakeFd));
      EpollLoop* raw = epollLoops_.back().get();
      const int index = static_cast<int>(loopThreads_.size());
      loopThreads_.emplace_back([this, raw, index] {
        NameThisThread("Thread IOCP", index);
        EventLoop(*raw);
      });
    }
  }
  if (EventLoopsRunning()) workOps_ = std::make_unique<TkfxWorkOps>(WorkOpThreads);
  acceptThread_ = std::thread([this] { AcceptLoop(); });
}

void TkfxTCPServer::StopListening() {
  if (wakeFd_ >= 0) {
    uint64_t one = 1;
    [[maybe_unused]] auto r = ::write(wakeFd_, &one, sizeof one);
  }
  if (acceptThread_.joinable()) acceptThread_.join();
  for (auto& l : listeners_) ::close(l.fd);
  listeners_.clear();
  if (wakeFd_ >= 0) ::close(wakeFd_);
  wakeFd_ = -1;
}

void TkfxTCPServer::Shutdown() {
  StopListening();
  {
    std::lock_guard<std::mutex> g(poolLock_);
    stopping_ = true;
    pending_.clear();
  }
  poolCv_.notify_all();
  DisconnectAll();
  {
    std::unique_lock<std::mutex> g(ctxLock_);
    auto drained = [this] { return contexts_.empty() && runningThreads_.load() == 0; };
    if (!ctxDrained_.wait_for(g, std::chrono::milliseconds(kLingerMs + 1000), drained)) {
      // Output still owed to peers that do not read: give up on it, so their loops let them go.
      std::vector<TkfxContextPtr> left = contexts_;
      g.unlock();
      for (auto& ctx : left) ctx->Connection().IOHandler().AbortLinger();
      g.lock();
    }
    ctxDrained_.wait(g, drained);
  }
  sendWatch_.Close();  // every connection has ended
  for (auto& w : workers_)
    if (w.joinable()) w.join();
  workers_.clear();
  idleWorkers_ = 0;
  // What work-operation threads still run may hand connections back to their loops, which still run.
  workOps_.reset();
  // The loop ran until every parked connection was finished; now it can go.
  loopStop_ = true;
  for (auto& loop : epollLoops_) loop->Notify();  // an idle loop may be waiting for its whole time-out
  for (auto& t : loopThreads_)
    if (t.joinable()) t.join();
  loopThreads_.clear();
  StopRings();
  epollLoops_.clear();
}

std::vector<int> TkfxTCPServer::BoundPorts() const {
  std::vector<int> ports;
  for (auto& l : listeners_) ports.push_back(l.binding->Port);
  return ports;
}

TkfxBindings TkfxTCPServer::BoundBindings() const {
  TkfxBindings out;
  for (auto& l : listeners_) out.push_back(*l.binding);
  return out;
}

std::vector<TkfxContextPtr> TkfxTCPServer::Contexts() const {
  std::lock_guard<std::mutex> g(ctxLock_);
  return contexts_;
}

std::size_t TkfxTCPServer::ContextCount() const {
  std::lock_guard<std::mutex> g(ctxLock_);
  return contexts_.size();
}

void TkfxTCPServer::DisconnectAll() {
  for (auto& c : Contexts()) c->Connection().IOHandler().Close();
}

void TkfxTCPServer::AcceptLoop() {
  std::vector<pollfd> fds;
  for (auto& l : listeners_) fds.push_back({l.fd, POLLIN, 0});
  fds.push_back({wakeFd_, POLLIN, 0});
  for (;;) {
    int r = ::poll(fds.data(), fds.size(), -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds.back().revents) return;
    for (std::size_t i = 0; i + 1 < fds.size(); ++i) {
      if (!(fds[i].revents & POLLIN)) continue;
      sockaddr_storage peer{};
      socklen_t plen = sizeof peer;
      int cfd = ::accept4(fds[i].fd, reinterpret_cast<sockaddr*>(&peer), &plen, SOCK_CLOEXEC);
      if (cfd < 0) {
        if (errno == EMFILE || errno == ENFILE) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      if (MaxConnections > 0 && static_cast<int>(ContextCount()) >= MaxConnections) {
        ::close(cfd);  // over the limit: refused outright
        continue;
      }
      auto ctx = std::make_shared<TkfxContext>(cfd);
      ctx->binding_ = listeners_[i].binding;
      ctx->Lifecycle = TkfxConnectionLifecycle(LifecycleLimits());
      auto& conn = ctx->Connection();
      conn.PeerIP = AddrText(peer, &conn.PeerPort);
      sockaddr_storage local{};
      socklen_t llen = sizeof local;
      ::getsockname(cfd, reinterpret_cast<sockaddr*>(&local), &llen);
      conn.LocalIP = AddrText(local, &conn.LocalPort);
      conn.IPVersion = listeners_[i].binding->IPVersion;
      conn.IOHandler().SetNagle(UseNagle);
      {
        std::lock_guard<std::mutex> g(ctxLock_);
        contexts_.push_back(ctx);
      }
      Dispatch(std::move(ctx));
    }
  }
}

void TkfxTCPServer::Dispatch(TkfxContextPtr ctx) {
  if (workOps_) {
    // No thread of its own: the connect step runs on a work-operation thread, then a loop serves it.
    workOps_->Post([this, ctx] { ConnectForLoop(ctx); });
    return;
  }
  if (ThreadPool) {
    std::lock_guard<std::mutex> g(poolLock_);
    pending_.push_back(std::move(ctx));
    if (idleWorkers_ == 0 && (MaxThreads <= 0 || static_cast<int>(workers_.size()) < MaxThreads))
      workers_.emplace_back([this] { PoolWorker(); });
    poolCv_.notify_one();
    return;
  }
  runningThreads_.fetch_add(1);
  std::thread([this, ctx = std::move(ctx)]() mutable {
    Serve(ctx);
    ctx.reset();
    std::lock_guard<std::mutex> g(ctxLock_);
    runningThreads_.fetch_sub(1);
    ctxDrained_.notify_all();
  }).detach();
}

void TkfxTCPServer::PoolWorker() {
  for (;;) {
    TkfxContextPtr ctx;
    {
      std::unique_lock<std::mutex> g(poolLock_);
      ++idleWorkers_;
      poolCv_.wait(g, [this] { return stopping_ || !pending_.empty(); });
      --idleWorkers_;
      if (pending_.empty()) return;
      ctx = std::move(pending_.front());
      pending_.pop_front();
    }
    Serve(ctx);
  }
}

void TkfxTCPServer::ConnectForLoop(const TkfxContextPtr& ctx) {
  try {
    DoConnect(*ctx);
  } catch (const EkfxSilentException&) {
  } catch (const std::exception& e) {
    ReportException(*ctx, e);
  }
  if (!ctx->Connection().Connected() || !serving_.load()) {
    Finish(ctx);
    return;
  }
  WatchSends(ctx);
  if (TryPark(ctx)) return;
  // Throttled connections and handlers of another kind keep a thread of their own, where the thread driver serves
  // them (TLS runs inside the handler and parks like clear text).
  runningThreads_.fetch_add(1);
  std::thread([this, held = ctx]() mutable {
    Serve(held, true);
    held.reset();
    std::lock_guard<std::mutex> g(ctxLock_);
    runningThreads_.fetch_sub(1);
    ctxDrained_.notify_all();
  }).detach();
}

namespace {
// Set by a loop thread that handed a step to a work-operation thread since its last wait for events.
thread_local bool tHandedOver = false;
constexpr int kLoopPolls = 4;  // looks without sleeping after a hand-over, a yield of the core before each but the first
}  // namespace

void TkfxTCPServer::RunOnWorkOp(std::function<void()> fn) {
  if (!workOps_) {
    fn();
    return;
  }
  workOps_->Post(std::move(fn));
  tHandedOver = true;
}

void TkfxTCPServer::Resume(const TkfxContextPtr& ctx) {
  ctx->resumeAsked_ = true;
  Wake(ctx);
}

bool TkfxTCPServer::TryResumeInPlace(const TkfxContextPtr& ctx) {
  // (The thread driver's step ran on its own thread: nothing listened meanwhile.)
  const bool threadDriven = ctx->threadWake_.load(std::memory_order_acquire) != nullptr;
  if ((!threadDriven && (!rings_.empty() || ctx->loopIndex_ < 0)) || !ctx->Connection().Connected() ||
      !ctx->Connection().IOHandler().InputBufferIsEmpty())
    return false;
  // Only while its loop still listens: once input came meanwhile, the loop disarmed it and must be told.
  TkfxLoopPause paused = TkfxLoopPause::Paused;
  return ctx->pause_.compare_exchange_strong(paused, TkfxLoopPause::Served);
}

void TkfxTCPServer::Wake(const TkfxContextPtr& ctx) {
  if (ctx->finished_.load()) return;
  if (TkfxThreadWake* wake = ctx->threadWake_.load(std::memory_order_acquire)) {
    ThreadWakeDue(*wake);
    return;
  }
  if (!rings_.empty()) {
    ResumeOnRing(ctx);
    return;
  }
  if (ctx->loopIndex_ < 0) return;
  EpollLoop& loop = *epollLoops_[static_cast<std::size_t>(ctx->loopIndex_)];
  {
    std::lock_guard<std::mutex> g(loop.lock);
    loop.resumed.push_back(ctx);
  }
  loop.Notify();
}

void TkfxTCPServer::Serve(const TkfxContextPtr& ctx, bool connected) {
  try {
    if (!connected) DoConnect(*ctx);
    WatchSends(ctx);  // (after the connect step, which sets the send time limit)
    if (ExecutesInPasses()) {
      ServeOnThread(ctx);  // finishes it
      return;
    }
    // A raw server's execute step does its own blocking reads: it is called for as long as the connection lasts.
    while (ctx->Connection().Connected() && serving_.load()) {
      if (!DoExecute(*ctx)) break;
    }
  } catch (const EkfxSilentException&) {
  } catch (const std::exception& e) {
    ReportException(*ctx, e);
  }
  if (!ctx->finished_.load()) Finish(ctx);
}

void TkfxTCPServer::WatchSends(const TkfxContextPtr& ctx) {
  TkfxIOHandler& io = ctx->Connection().IOHandler();
  if (io.SendTimeout() <= 0) return;
  std::weak_ptr<TkfxContext> weak = ctx;
  // Runs under the handler's output lock (a writer's thread): only schedules. The check runs on the deadline
  // thread, which cuts a stalled connection off; its loop or own thread then ends it.
  io.SetSendWatch([this, weak, step = io.SendCheckStep()] {
    sendWatch_.Schedule(step + std::chrono::milliseconds(1), [this, weak] { CheckSend(weak); });
  });
}

void TkfxTCPServer::CheckSend(const std::weak_ptr<TkfxContext>& weak) {
  auto ctx = weak.lock();
  if (!ctx) return;
  if (auto due = ctx->Connection().IOHandler().CheckSendProgress())
    sendWatch_.Schedule(*due + std::chrono::milliseconds(1), [this, weak] { CheckSend(weak); });
}

void TkfxTCPServer::ReportException(TkfxContext& ctx, const std::exception& e) {
  if (!OnException) return;
  try {
    OnException(ctx, e);
  } catch (...) {
    // A failing handler must not take the connection's thread down with it.
  }
}

void TkfxTCPServer::Finish(const TkfxContextPtr& ctx) {
  ctx->finished_ = true;
  try {
    DoDisconnect(*ctx);
  } catch (const std::exception& e) {
    ReportException(*ctx, e);
  }
  ctx->Connection().IOHandler().Close();
  ctx->SetData(nullptr);
  std::lock_guard<std::mutex> g(ctxLock_);
  std::erase(contexts_, ctx);
  ctxDrained_.notify_all();
}

bool TkfxTCPServer::TryPark(const TkfxContextPtr& ctx) {
  if ((epollLoops_.empty() && rings_.empty()) || !ctx->Connection().IOHandler().InputBufferIsEmpty()) return false;
  TkfxIOHandler& io = ctx->Connection().IOHandler();
  // Throttling waits inside reads and writes, and a handler of another kind writes through its own hooks: they keep
  // their thread. TLS is part of the handler (decrypts as it receives, encrypts under its own lock) and parks.
  if (typeid(io) != typeid(TkfxIOHandler) || io.Throttled()) return false;
  if (!rings_.empty()) return ParkOnRing(ctx);
  const std::size_t loopIndex = nextLoop_.fetch_add(1) % epollLoops_.size();
  EpollLoop* notices = epollLoops_[loopIndex].get();
  const int epfd = notices->epfd;
  ctx->inLoop_ = true;
  ctx->loopIndex_ = static_cast<int>(loopIndex);
  epoll_event ev{};
  // EPOLLOUT too: output queued between switching to deferred writes and this registration (by another thread)
  // must not wait for a wake-up that was asked for before the loop knew the socket. The first event disarms it.
  ev.events = EPOLLIN | EPOLLRDHUP | EPOLLOUT;
  ev.data.ptr = ctx.get();  // kept alive by contexts_ until its loop finishes it
  const int fd = io.Handle();
  // A loop thread serves many connections, so a write must never wait for one slow reader: what the socket
  // refuses waits in the handler, and the loop hears when there is room again.
  io.SetDeferredWrites([epfd, fd, raw = ctx.get()](bool wantWrite) {
    epoll_event mod{};
    // A paused connection is not read; one-shot, so that a peer that hangs up meanwhile is heard once, not
    // for as long as the pause lasts.
    mod.events = (raw->pause_.load() == TkfxLoopPause::Disarmed ? EPOLLONESHOT : EPOLLIN | EPOLLRDHUP) | (wantWrite ? EPOLLOUT : 0u);
    mod.data.ptr = raw;
    ::epoll_ctl(epfd, EPOLL_CTL_MOD, fd, &mod);
  });
  // A close from another thread may leave output for a peer that never reads: no socket event would come.
  io.SetLingerNotice([notices, raw = ctx.get()] {
    {
      std::lock_guard<std::mutex> g(notices->lock);
      notices->lingering.push_back(raw->shared_from_this());
    }
    notices->Notify();
  });
  // A fan-out (a broadcast from another thread) leaves its writes to the loop: one wake-up for many sockets, and
  // a publisher faster than the sends gets its texts out in fewer, larger sends.
  io.SetFlushSchedule([notices, raw = ctx.get()] {
    if (tlEpoll == notices) {
      // (The wake-up makes sure of a pass even when this ran outside one: a timer's, say.)
      const bool firstLocal = notices->localFlush.empty();
      notices->localFlush.push_back(raw->shared_from_this());
      if (firstLocal) notices->Notify();
      return;
    }
    bool first;
    {
      std::lock_guard<std::mutex> g(notices->lock);
      first = notices->flush.empty();
      notices->flush.push_back(raw->shared_from_this());
    }
    if (!first) return;  // the loop has been told already
    notices->Notify();
  });
  if (::epoll_ctl(epfd, EPOLL_CTL_ADD, fd, &ev) != 0) {
    ctx->inLoop_ = false;
    ctx->loopIndex_ = -1;
    io.SetLingerNotice(nullptr);
    io.SetFlushSchedule(nullptr);
    io.StopDeferredWrites();  // its own thread goes on serving it, with plain writes
    return false;
  }
  return true;
}

void TkfxTCPServer::EventLoop(EpollLoop& loop) {
  epoll_event events[256];
  TkfxIOHandler::UseLoopReceiveBuffer(true);
  tlEpoll = &loop;
  std::vector<TkfxContextPtr> flushing;
  while (!loopStop_.load()) {
    // Having handed steps over, the loop first looks for events without sleeping, giving its core to the work
    // threads in between: their answers and the peers' next requests then cost no sleep and wake-up of the loop.
    // A few looks only, so a loop with nothing to do sleeps as before.
    int n = 0;
    if (tHandedOver) {
      tHandedOver = false;
      for (int k = 0; k < kLoopPolls && n == 0; ++k) {
        if (k > 0) ::sched_yield();
        n = ::epoll_wait(loop.epfd, events, 256, 0);
      }
    }
    if (n == 0) n = ::epoll_wait(loop.epfd, events, 256, loop.WaitMs());
    for (int i = 0; i < n; ++i) {
      auto* raw = static_cast<TkfxContext*>(events[i].data.ptr);
      if (!raw) {
        std::uint64_t v;
        [[maybe_unused]] auto r = ::read(loop.wakeFd, &v, sizeof v);
        std::vector<TkfxContextPtr> closed, resumed;
        {
          std::lock_guard<std::mutex> g(loop.lock);
          closed.swap(loop.lingering);
          resumed.swap(loop.resumed);
          flushing.swap(loop.flush);
        }
        for (auto& ctx : flushing)
          if (!ctx->finished_) ctx->Connection().IOHandler().FlushScheduled();
        flushing.clear();  // (keeps its memory for the next fan-out)
        for (auto& ctx : closed)
          if (ctx->Connection().IOHandler().Lingering()) loop.StartLinger(ctx);
        for (auto& ctx : resumed)
          if (loop.TakeBack(ctx)) loop.Pass(ctx);
        continue;
      }
      if (raw->finished_) continue;
      TkfxContextPtr ctx = raw->shared_from_this();
      TkfxIOHandler& io = ctx->Connection().IOHandler();
      const std::uint32_t what = events[i].events;
      // Closed by another thread while its output waited: its clock started then.
      if (io.Lingering()) loop.StartLinger(ctx);
      if (ctx->lingering_) {
        try {
          if (what & EPOLLOUT) io.FlushPending();
        } catch (const std::exception&) {
        }
        if (what & (EPOLLHUP | EPOLLERR)) io.AbortLinger();
        continue;  // released by the sweep once it no longer lingers
      }
      TkfxLoopPause pause = ctx->pause_.load();
      // Input for a paused connection: its loop stops listening (one-shot) until the step hands it back.
      if (pause == TkfxLoopPause::Paused && (what & ~EPOLLOUT) &&
          ctx->pause_.compare_exchange_strong(pause, TkfxLoopPause::Disarmed))
        pause = TkfxLoopPause::Disarmed;
      if (pause != TkfxLoopPause::Served) {
        // Its step runs elsewhere: only its output is served here. A hang-up is heard again once it resumes.
        try {
          if (what & EPOLLOUT) io.FlushPending();
        } catch (const std::exception&) {
        }
        if (!(what & (EPOLLHUP | EPOLLERR))) io.ReArm();
        continue;
      }
      bool keep = false;
      try {
        if (what & EPOLLOUT) io.FlushPending();
        keep = true;
      } catch (const EkfxSilentException&) {
      } catch (const std::exception& e) {
        ReportException(*ctx, e);
      }
      if (keep && (what & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR))) loop.Pass(ctx);
      else loop.Settle(ctx, keep);
    }
    if (!loop.localFlush.empty()) {
      flushing.swap(loop.localFlush);
      for (auto& ctx : flushing)
        if (!ctx->finished_) ctx->Connection().IOHandler().FlushScheduled();
      flushing.clear();
    }
    loop.SweepLingering();
    loop.released.clear();
  }
  tlEpoll = nullptr;
  TkfxIOHandler::UseLoopReceiveBuffer(false);
}

bool TkfxTCPServer::ExecuteParked(const TkfxContextPtr& ctx) {
  try {
    return DoExecute(*ctx) && ctx->Connection().Connected() && serving_.load();
  } catch (const EkfxSilentException&) {
  } catch (const std::exception& e) {
    ReportException(*ctx, e);
  }
  return false;
}

void TkfxTCPServer::DoConnect(TkfxContext& ctx) {
  if (OnConnect) OnConnect(ctx);
}

bool TkfxTCPServer::DoExecute(TkfxContext& ctx) {
  if (OnExecute) return OnExecute(ctx);
  return false;
}

void TkfxTCPServer::DoDisconnect(TkfxContext& ctx) {
  if (OnDisconnect) OnDisconnect(ctx);
}

}  // namespace corvane
