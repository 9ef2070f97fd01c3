// Minimal WebSocket echo server on Boost.Beast, a peer for bench/ws_echo.sh.
// One io_context per thread (two unless told), each run by its thread alone; one acceptor hands connections
// out in turn, so no connection needs a strand. Text and binary messages go back as they came; no compression.
// Usage: beast_echo PORT [THREADS, default 2]
// Boost 1.74 asio uses std::exchange in C++20 mode without including <utility>.
#include <utility>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <memory>
#include <thread>
#include <vector>

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;

class Session : public std::enable_shared_from_this<Session> {
 public:
  explicit Session(tcp::socket&& socket) : ws_(std::move(socket)) {}

  void Run() {
    beast::error_code ec;
    ws_.next_layer().set_option(tcp::no_delay(true), ec);
    // One frame per echoed message, as the other servers write it.
    ws_.auto_fragment(false);
    ws_.async_accept([self = shared_from_this()](beast::error_code ec) {
      if (!ec) self->Read();
    });
  }

 private:
  void Read() {
    ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return;
      self->ws_.text(self->ws_.got_text());
      self->ws_.async_write(self->buffer_.data(), [self](beast::error_code ec, std::size_t) {
        if (ec) return;
        self->buffer_.consume(self->buffer_.size());  // keeps the storage for the next message
        self->Read();
      });
    });
  }

  websocket::stream<tcp::socket> ws_;
  beast::flat_buffer buffer_;
};

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: beast_echo PORT [THREADS, default 2]\n";
    return 2;
  }
  const auto port = static_cast<unsigned short>(std::atoi(argv[1]));
  const int kThreads = argc > 2 ? std::max(1, std::atoi(argv[2])) : 2;

  // Concurrency hint 1: each io_context is run by one thread only, so asio can skip its locking.
  std::vector<std::unique_ptr<net::io_context>> contexts;
  for (int i = 0; i < kThreads; ++i) contexts.push_back(std::make_unique<net::io_context>(1));

  tcp::acceptor acceptor(*contexts[0]);
  tcp::endpoint endpoint(net::ip::make_address("127.0.0.1"), port);
  acceptor.open(endpoint.protocol());
  acceptor.set_option(net::socket_base::reuse_address(true));
  acceptor.bind(endpoint);
  acceptor.listen(net::socket_base::max_listen_connections);

  std::size_t next = 0;
  std::function<void()> accept = [&] {
    net::io_context& target = *contexts[next++ % contexts.size()];
    acceptor.async_accept(target, [&](beast::error_code ec, tcp::socket socket) {
      // The session starts on its own context's thread: with concurrency hint 1 a context takes no locks,
      // so starting it from the acceptor's thread would race with that context's loop.
      if (!ec) {
        auto session = std::make_shared<Session>(std::move(socket));
        net::post(target, [session] { session->Run(); });
      }
      accept();
    });
  };
  accept();

  std::vector<std::thread> threads;
  std::vector<net::executor_work_guard<net::io_context::executor_type>> guards;
  for (auto& c : contexts) guards.push_back(net::make_work_guard(*c));
  for (int i = 1; i < kThreads; ++i) threads.emplace_back([&, i] { contexts[i]->run(); });
  contexts[0]->run();
  for (auto& t : threads) t.join();
}
