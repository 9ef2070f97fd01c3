#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace corvane::testing {

// A loopback server for forwarding tests: records each request (head and body) as it came, and answers as the
// test says, from a thread per connection; it may stall until the test ends.
class TestUpstream {
 public:
  using Answer = std::function<void(TestUpstream& up, int fd, const std::string& request)>;
  explicit TestUpstream(Answer answer) : answer_(std::move(answer)) {
    listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_, 16) != 0 ||
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("upstream: no socket");
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { Accept(); });
  }
  ~TestUpstream() {
    {
      std::lock_guard<std::mutex> g(m_);
      stop_ = true;
      for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    }
    cv_.notify_all();
    ::shutdown(listen_, SHUT_RDWR);
    acceptor_.join();
    for (auto& w : workers_) w.join();
    for (int fd : fds_) ::close(fd);
    ::close(listen_);
  }
  TestUpstream(const TestUpstream&) = delete;
  TestUpstream& operator=(const TestUpstream&) = delete;

  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> Requests() {
    std::lock_guard<std::mutex> g(m_);
    return requests_;
  }
  // Waits until the test ends (true) or ms pass.
  bool WaitForEnd(int ms) {
    std::unique_lock<std::mutex> g(m_);
    return cv_.wait_for(g, std::chrono::milliseconds(ms), [&] { return stop_; });
  }
  static bool SendAll(int fd, std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  std::atomic<std::int64_t> sent{0};  // body octets an answer got out (answers count them)

 private:
  void Accept() {
    for (;;) {
      const int fd = ::accept(listen_, nullptr, nullptr);
      if (fd < 0) return;
      std::lock_guard<std::mutex> g(m_);
      if (stop_) {
        ::close(fd);
        return;
      }
      fds_.push_back(fd);
      workers_.emplace_back([this, fd] { Serve(fd); });
    }
  }
  void Serve(int fd) {
    std::string in;
    char buf[65536];
    std::size_t need = std::string::npos;
    for (;;) {
      const auto end = in.find("\r\n\r\n");
      if (end != std::string::npos && need == std::string::npos) {
        need = end + 4;
        const auto cl = in.find("Content-Length: ");
        if (cl != std::string::npos && cl < end) need += std::stoul(in.substr(cl + 16));
      }
      if (need != std::string::npos && in.size() >= need) break;
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 5000) <= 0) return;
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return;
      in.append(buf, static_cast<std::size_t>(n));
    }
    {
      std::lock_guard<std::mutex> g(m_);
      requests_.push_back(in);
    }
    answer_(*this, fd, in);
  }

  Answer answer_;
  int listen_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  std::mutex m_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::vector<int> fds_;
  std::vector<std::thread> workers_;
  std::vector<std::string> requests_;
};

// How many answers an upstream is in the middle of at once, and the most it ever was.
class Concurrency {
 public:
  void Enter() {
    const int now = ++current_;
    int seen = most_.load();
    while (now > seen && !most_.compare_exchange_weak(seen, now)) {
    }
  }
  void Leave() { --current_; }
  int Most() const { return most_.load(); }

 private:
  std::atomic<int> current_{0}, most_{0};
};

// The octet at position i of the large answers the tests stream (checked as they arrive, never held whole).
inline char PatternAt(std::int64_t i) {
  return static_cast<char>('a' + (i / 4093 + i) % 26);
}

}  // namespace corvane::testing
