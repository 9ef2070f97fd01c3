#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace corvane {

class TkfxContext;

// For connections with threads of their own: sends the output other threads left waiting (a broadcast to a
// client that reads slowly) once the socket has room, so no writer ever waits for one peer. One thread and one
// epoll set serve every such connection of a server; a socket is watched only while output waits.
class TkfxWriteFlusher {
 public:
  TkfxWriteFlusher();
  ~TkfxWriteFlusher();
  TkfxWriteFlusher(const TkfxWriteFlusher&) = delete;
  TkfxWriteFlusher& operator=(const TkfxWriteFlusher&) = delete;

  // A connection that may leave output waiting; Forget it before its socket closes.
  std::uint64_t Register(const std::shared_ptr<TkfxContext>& ctx);
  void Forget(std::uint64_t id);
  // Output waits on this connection: flush it when its socket takes more. (Called under the handler's output
  // lock: it only touches the epoll set.)
  void Watch(std::uint64_t id);

 private:
  struct Entry {
    std::weak_ptr<TkfxContext> ctx;
    int fd = -1;
    bool added = false;
  };
  void Run();
  void Arm(Entry& e, std::uint64_t id);
  int epfd_ = -1;
  int wakeFd_ = -1;
  std::atomic<bool> stop_{false};
  std::mutex lock_;
  std::unordered_map<std::uint64_t, Entry> entries_;
  std::uint64_t nextId_ = 1;
  std::thread thread_;
};

}  // namespace corvane
