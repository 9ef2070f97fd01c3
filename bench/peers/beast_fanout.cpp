// Minimal WebSocket fan-out server on Boost.Beast, a peer for bench/broadcast.sh: every message a client sends
// goes to every open client as it came. One thread (one io_context), so the session list needs no lock; each
// session writes one message at a time from its own queue, as Beast allows one write in flight.
// Usage: beast_fanout PORT
// Boost 1.74 asio uses std::exchange in C++20 mode without including <utility>.
#include <utility>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <cstdlib>
#include <deque>
#include <iostream>
#include <memory>
#include <set>
#include <string>

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;

class Session;
std::set<Session*> sessions;

class Session : public std::enable_shared_from_this<Session> {
 public:
  explicit Session(tcp::socket&& socket) : ws_(std::move(socket)) {}
  ~Session() { sessions.erase(this); }

  void Run() {
    beast::error_code ec;
    ws_.next_layer().set_option(tcp::no_delay(true), ec);
    ws_.auto_fragment(false);
    ws_.async_accept([self = shared_from_this()](beast::error_code ec) {
      if (ec) return;
      sessions.insert(self.get());
      self->Read();
    });
  }

  void Send(const std::shared_ptr<const std::string>& m) {
    queue_.push_back(m);
    if (queue_.size() == 1) Write();
  }

 private:
  void Read() {
    ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) {
        sessions.erase(self.get());
        return;
      }
      auto m = std::make_shared<const std::string>(beast::buffers_to_string(self->buffer_.data()));
      self->buffer_.consume(self->buffer_.size());
      for (Session* s : std::set<Session*>(sessions)) s->Send(m);
      self->Read();
    });
  }
  void Write() {
    ws_.text(true);
    ws_.async_write(net::buffer(*queue_.front()), [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) {
        sessions.erase(self.get());
        return;
      }
      self->queue_.pop_front();
      if (!self->queue_.empty()) self->Write();
    });
  }

  websocket::stream<tcp::socket> ws_;
  beast::flat_buffer buffer_;
  std::deque<std::shared_ptr<const std::string>> queue_;
};

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: beast_fanout PORT\n";
    return 2;
  }
  net::io_context io(1);
  tcp::acceptor acceptor(io);
  tcp::endpoint endpoint(net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(std::atoi(argv[1])));
  acceptor.open(endpoint.protocol());
  acceptor.set_option(net::socket_base::reuse_address(true));
  acceptor.bind(endpoint);
  acceptor.listen(net::socket_base::max_listen_connections);
  std::function<void()> accept = [&] {
    acceptor.async_accept([&](beast::error_code ec, tcp::socket socket) {
      if (!ec) std::make_shared<Session>(std::move(socket))->Run();
      accept();
    });
  };
  accept();
  io.run();
}
