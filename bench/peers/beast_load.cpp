// A WebSocket echo load client on Boost.Beast, for bench/ws_echo.sh: a second client beside bench/ws_load, so that
// no figure rests on our own client alone. One thread; each connection sends a message, waits for its echo,
// checks it, and sends the next, until it has sent its share. Prints the same RESULT line as ws_load.
// Usage: beast_load --port P [--connections N] [--messages M] [--size S] [--binary|--text] [--duration-limit SECONDS]
// Boost 1.74 asio uses std::exchange in C++20 mode without including <utility>.
#include <utility>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

// Runs one chain of asynchronous steps per connection on a single io_context: connect, handshake,
// then write and read in turn, with each completion handler starting the next step. Start enters
// the chain, Send carries it from message to message and at the end into the closing handshake,
// and Fail stops it. The options, the payload and the Totals belong to main and are held by
// reference, so they must stay alive while handlers run. Handlers run only inside run_for on
// main's thread, so the counters need no locks.
struct Options {
  std::string port = "9000";
  int connections = 100;
  long messages = 1000;
  std::size_t size = 512;
  bool binary = true;
  double limit = 60;
};

// unfinished goes up in Start and comes down only when a close completes, so a connection that
// fails stays counted in it.
struct Totals {
  long echoed = 0;
  long errors = 0;
  int unfinished = 0;
  int open = 0;
};

// Handlers capture a shared_ptr to the client, which keeps its socket and read buffer alive until
// they have run. A client must therefore be owned by a shared_ptr before Start is called.
class Client : public std::enable_shared_from_this<Client> {
 public:
  Client(net::io_context& io, const Options& o, Totals& t, const std::string& payload)
      : ws_(io), o_(o), t_(t), payload_(payload) {}

  void Start(const tcp::endpoint& to) {
    ++t_.unfinished;
    ws_.next_layer().async_connect(to, [self = shared_from_this()](beast::error_code ec) {
      if (ec) return self->Fail();
      self->ws_.next_layer().set_option(tcp::no_delay(true));
      self->ws_.auto_fragment(false);
      self->ws_.binary(self->o_.binary);
      self->ws_.async_handshake("127.0.0.1", "/", [self](beast::error_code ec) {
        if (ec) return self->Fail();
        ++self->t_.open;
        self->Send();
      });
    });
  }

 private:
  // Called once after the handshake and once after each echo. With 3 messages, the fourth call
  // finds sent_ at 3 and closes.
  void Send() {
    if (sent_ == o_.messages) {
      ws_.async_close(websocket::close_code::normal, [self = shared_from_this()](beast::error_code) {
        --self->t_.unfinished;
      });
      return;
    }
    ++sent_;
    ws_.async_write(net::buffer(payload_), [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return self->Fail();
      self->ws_.async_read(self->in_, [self](beast::error_code ec, std::size_t n) {
        if (ec) return self->Fail();
        // The length is tested first, so memcmp stays within both blocks. flat_buffer is
        // contiguous, so its front buffer is the whole message. A mismatch is counted, but the
        // chain goes on.
        if (n != self->payload_.size() ||
            std::memcmp(net::buffer_cast<const char*>(beast::buffers_front(self->in_.data())), self->payload_.data(), n) != 0)
          ++self->t_.errors;
        // async_read appends to in_, so without this the next comparison would start at the old
        // echo.
        self->in_.consume(self->in_.size());
        ++self->t_.echoed;
        self->Send();
      });
    });
  }
  void Fail() { ++t_.errors; }

  websocket::stream<tcp::socket> ws_;
  const Options& o_;
  Totals& t_;
  const std::string& payload_;
  beast::flat_buffer in_;
  long sent_ = 0;
};

[[noreturn]] void Usage() {
  std::fprintf(stderr,
               "usage: beast_load --port P [--connections N] [--messages M] [--size S] [--binary|--text] "
               "[--duration-limit SECONDS]\n");
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> const char* {
      if (i + 1 >= argc) Usage();
      return argv[++i];
    };
    if (a == "--port") o.port = value();
    else if (a == "--connections") o.connections = std::atoi(value());
    else if (a == "--messages") o.messages = std::atol(value());
    else if (a == "--size") o.size = static_cast<std::size_t>(std::atol(value()));
    else if (a == "--binary") o.binary = true;
    else if (a == "--text") o.binary = false;
    else if (a == "--duration-limit") o.limit = std::atof(value());
    else Usage();
  }
  // Written as !(limit > 0) so that NaN is refused too.
  if (o.connections < 1 || o.messages < 1 || !(o.limit > 0)) Usage();
  // Text must be valid UTF-8: letters do for both kinds.
  std::string payload(o.size, 'x');
  // 7 and 26 share no factor, so all 26 letters appear before the pattern repeats: a, h, o, v, c
  // and so on.
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>('a' + (i * 7) % 26);

  net::io_context io(1);
  Totals t;
  tcp::endpoint to(net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(std::atoi(o.port.c_str())));
  std::vector<std::shared_ptr<Client>> clients;
  for (int i = 0; i < o.connections; ++i) clients.push_back(std::make_shared<Client>(io, o, t, payload));
  const auto start = std::chrono::steady_clock::now();
  for (auto& c : clients) c->Start(to);
  // Returns early once no operation is pending, which means that all chains have ended.
  io.run_for(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(o.limit)));
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const long want = static_cast<long>(o.connections) * o.messages;
  const double rate = static_cast<double>(t.echoed) / secs;
  std::printf("beast_load: %d connections (%d opened), %ld messages of %zu B (%s) each\n", o.connections, t.open,
              o.messages, o.size, o.binary ? "binary" : "text");
  std::printf("echoed %ld of %ld messages in %.3f s: %.1f messages/s\n", t.echoed, want, secs, rate);
  std::printf("RESULT messages_per_s=%.1f errors=%ld unfinished=%d complete=%d\n", rate, t.errors, t.unfinished,
              t.echoed == want && t.errors == 0 && t.unfinished == 0 ? 1 : 0);
  // unfinished is not part of the exit status: if all echoes arrived but a close is still pending,
  // the line says complete=0 and the status is 0.
  return t.echoed == want && t.errors == 0 ? 0 : 1;
}
