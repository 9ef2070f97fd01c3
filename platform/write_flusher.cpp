/*
 * Sends output left waiting on sockets from one background thread, driven by epoll. Register gives
 * a connection an id, Watch arms its socket for one writable event under that id, and Run looks
 * the id up, flushes, and arms again while output remains. Forget drops the id, so an event still
 * arriving for it finds no entry and is skipped.
 */
#include "platform/write_flusher.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "platform/tcp_server.h"
#include "support/exceptions.h"

namespace corvane {

TkfxWriteFlusher::TkfxWriteFlusher() {
  epfd_ = ::epoll_create1(EPOLL_CLOEXEC);
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (epfd_ < 0 || wakeFd_ < 0) throw EkfxException("The write flusher could not start.");
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = 0;  // ids start at 1
  ::epoll_ctl(epfd_, EPOLL_CTL_ADD, wakeFd_, &ev);
  thread_ = std::thread([this] {
    NameThisThread("Thread Flush", 0);
    Run();
  });
}

TkfxWriteFlusher::~TkfxWriteFlusher() {
  stop_ = true;
  std::uint64_t one = 1;
  [[maybe_unused]] auto r = ::write(wakeFd_, &one, sizeof one);
  if (thread_.joinable()) thread_.join();
  ::close(epfd_);
  ::close(wakeFd_);
}

std::uint64_t TkfxWriteFlusher::Register(const std::shared_ptr<TkfxContext>& ctx) {
  std::lock_guard<std::mutex> g(lock_);
  const std::uint64_t id = nextId_++;
  entries_[id] = Entry{ctx, ctx->Connection().IOHandler().Handle(), false};
  return id;
}

void TkfxWriteFlusher::Forget(std::uint64_t id) {
  std::lock_guard<std::mutex> g(lock_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return;
  if (it->second.added) ::epoll_ctl(epfd_, EPOLL_CTL_DEL, it->second.fd, nullptr);
  entries_.erase(it);
}

// After its one event the socket stays in the set but disabled, so added remains true and the next
// arming is a MOD, not an ADD.
void TkfxWriteFlusher::Arm(Entry& e, std::uint64_t id) {
  epoll_event ev{};
  ev.events = EPOLLOUT | EPOLLONESHOT;
  ev.data.u64 = id;
  ::epoll_ctl(epfd_, e.added ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, e.fd, &ev);
  e.added = true;
}

void TkfxWriteFlusher::Watch(std::uint64_t id) {
  std::lock_guard<std::mutex> g(lock_);
  auto it = entries_.find(id);
  if (it != entries_.end()) Arm(it->second, id);
}

void TkfxWriteFlusher::Run() {
  epoll_event events[64];
  while (!stop_) {
    const int n = ::epoll_wait(epfd_, events, 64, -1);
    for (int i = 0; i < n; ++i) {
      const std::uint64_t id = events[i].data.u64;
      if (id == 0) continue;  // the stop notice
      std::shared_ptr<TkfxContext> ctx;
      {
        // Held for the look-up only: Watch takes this lock with the handler's output lock already
        // held, so flushing under it could lock the two in opposite order.
        std::lock_guard<std::mutex> g(lock_);
        auto it = entries_.find(id);
        if (it != entries_.end()) ctx = it->second.ctx.lock();
      }
      if (!ctx) continue;
      // Stays true when the flush throws, so a failed socket is not armed again.
      bool done = true;
      try {
        done = ctx->Connection().IOHandler().FlushPending();
      } catch (const std::exception&) {
        // The peer is gone: its own thread sees the socket fail and ends the connection.
      }
      if (!done) Watch(id);
    }
  }
}

}  // namespace corvane
