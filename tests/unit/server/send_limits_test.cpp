// The send time limit: a peer that stops reading is let go once no octet of its output has left for the limit,
// on a thread per connection and on the loops (CORVANE_TEST_LOOPS), while a reader that keeps reading is not.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/streams.h"
#include "tests/unit/server/server_fixture.h"
#include "websocket/frame_writer.h"

namespace corvane::testing {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kBig = 12 * 1024 * 1024;  // far beyond the socket buffers and a loop's room for output

// A loopback client whose receive buffer is set small before it connects, so the server's output backs up.
class Peer {
 public:
  Peer(int port, int rcvbuf) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (rcvbuf > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("connect failed");
  }
  ~Peer() { ::close(fd_); }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;
  void Send(std::string_view s) {
    while (!s.empty()) {
      const ssize_t n = ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL);
      if (n <= 0) throw std::runtime_error("send failed");
      s.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  // Up to max bytes (at least one read), waiting up to timeoutMs for the first; 0 at the end, -1 on time-out.
  long Read(std::string& out, std::size_t max, int timeoutMs) {
    char buf[65536];
    long total = 0;
    while (static_cast<std::size_t>(total) < max) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, total == 0 ? timeoutMs : 0) <= 0) return total == 0 ? -1 : total;
      const ssize_t n = ::recv(fd_, buf, std::min(sizeof buf, max - static_cast<std::size_t>(total)), 0);
      if (n <= 0) return total;
      out.append(buf, static_cast<std::size_t>(n));
      total += n;
    }
    return total;
  }
  // Everything left until the server closes (true) or timeoutMs passes with nothing (false).
  bool DrainToEnd(std::size_t& got, int timeoutMs) {
    std::string sink;
    for (;;) {
      sink.clear();
      const long n = Read(sink, 1 << 20, timeoutMs);
      if (n < 0) return false;
      if (n == 0) return true;
      got += static_cast<std::size_t>(n);
    }
  }

 private:
  int fd_ = -1;
};

class SendLimitTest : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    // /big answers from a stream (sent a piece at a time, a loop's work-operation thread waiting for room);
    // anything else a short text.
    onGet = [](TkfxContext&, TkfxHTTPRequestInfo& rq, TkfxHTTPResponseInfo& rs) {
      if (rq.Document == "/big") {
        rs.ContentStream = std::make_unique<TkfxMemoryStream>(std::string(kBig, 'b'));
      } else {
        rs.ContentText = "small";
      }
    };
  }
  static constexpr const char* kGetBig = "GET /big HTTP/1.1\r\nHost: x\r\n\r\n";
  std::size_t Connections() { return server->LockList().size(); }
  static long Ms(Clock::time_point since) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
  }
};

// The limit comes from Options.WriteTimeOut, or without it from Limits.BodyIdleTimeOut.
TEST_F(SendLimitTest, DeafClientIsClosedWithinTheLimit) {
  struct Case {
    int writeTimeOut, bodyIdleTimeOut;
  };
  for (const Case c : {Case{800, 600000}, Case{0, 800}}) {
    SCOPED_TRACE("WriteTimeOut " + std::to_string(c.writeTimeOut));
    TearDown();
    SetUp();
    server->Options.WriteTimeOut = c.writeTimeOut;
    server->Limits.BodyIdleTimeOut = c.bodyIdleTimeOut;
    const int port = Start();
    const int before = commands.load();
    Peer deaf(port, 4096);
    deaf.Send(kGetBig);
    const auto asked = Clock::now();
    ASSERT_TRUE(WaitFor([&] { return commands.load() > before; }, 5000));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(Connections(), 1u) << "cut off long before the limit";
    ASSERT_TRUE(WaitFor([&] { return Connections() == 0; }, 800 + 10000)) << "still open after the limit";
    EXPECT_GE(Ms(asked), 700);
    // What reached the kernel's buffers before the cut comes, then the end: never the whole answer.
    std::size_t got = 0;
    EXPECT_TRUE(deaf.DrainToEnd(got, 5000));
    EXPECT_LT(got, kBig);
    server->SetActive(false);
  }
}

// On the loops a stalled answer holds a work-operation thread in its wait for room: with all of them taken by deaf
// clients, the limit frees them and the next client is served.
TEST_F(SendLimitTest, AnotherClientIsServedWhenDeafClientsHoldEveryWorker) {
  server->Options.WriteTimeOut = 800;
  server->IOHandlerOptions.IOCP.WorkOpThreads = 2;
  const int port = Start();
  std::vector<std::unique_ptr<Peer>> deaf;
  for (int i = 0; i < 3; ++i) {
    deaf.push_back(std::make_unique<Peer>(port, 4096));
    deaf.back()->Send(kGetBig);
  }
  ASSERT_TRUE(WaitFor([&] { return commands.load() >= 2; }, 5000));
  Peer normal(port, 0);
  normal.Send("GET /small HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  std::string answer;
  while (normal.Read(answer, 1 << 16, 15000) > 0) {
  }
  EXPECT_NE(answer.find("HTTP/1.1 200"), std::string::npos);
  EXPECT_NE(answer.find("\r\n\r\nsmall"), std::string::npos);
  EXPECT_TRUE(WaitFor([&] { return Connections() == 0; }, 15000)) << "deaf connections still open";
  for (auto& d : deaf) {
    std::size_t got = 0;
    EXPECT_TRUE(d->DrainToEnd(got, 5000));
    EXPECT_LT(got, kBig);
  }
}

// The limit counts from the last octet that left: a reader that takes a little at a time, pausing for less than the
// limit, gets the whole answer although it takes several times the limit.
TEST_F(SendLimitTest, SlowSteadyReaderIsNotCut) {
  server->Options.WriteTimeOut = 700;
  constexpr std::size_t kAnswer = 4 * 1024 * 1024;
  onGet = [](TkfxContext&, TkfxHTTPRequestInfo&, TkfxHTTPResponseInfo& rs) {
    rs.ContentStream = std::make_unique<TkfxMemoryStream>(std::string(kAnswer, 's'));
  };
  const int port = Start();
  Peer slow(port, 64 * 1024);
  slow.Send("GET /slow HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  const auto start = Clock::now();
  std::string answer;
  for (;;) {
    const long n = slow.Read(answer, 256 * 1024, 5000);
    if (n <= 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  const auto head = answer.find("\r\n\r\n");
  ASSERT_NE(head, std::string::npos);
  EXPECT_EQ(answer.size() - head - 4, kAnswer) << "cut after " << Ms(start) << " ms";
  EXPECT_GT(Ms(start), 3 * 700) << "the reader was not slow enough to show anything";
}

// A WebSocket client that stops reading: broadcasts to it return (its output waits, bounded), and the connection
// ends once nothing of that output has left for the limit.
TEST_F(SendLimitTest, DeafWebSocketClientIsClosedAndBroadcastsGoOn) {
  server->Options.WriteTimeOut = 800;
  std::atomic<int> disconnects{0};
  server->OnDisconnect = [&](TkfxWSConnection&, int) { ++disconnects; };
  const int port = Start();
  Peer deaf(port, 4096);
  deaf.Send(
      "GET /chat HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
  std::string hs;
  while (hs.find("\r\n\r\n") == std::string::npos && deaf.Read(hs, 1, 5000) > 0) {
  }
  ASSERT_NE(hs.find(" 101 "), std::string::npos);
  const std::string message(1024 * 1024, 'm');
  const auto start = Clock::now();
  for (int i = 0; i < 4; ++i) server->Broadcast(message);
  EXPECT_LT(Ms(start), 5000) << "a broadcast waited for the deaf client";
  EXPECT_TRUE(WaitFor([&] { return disconnects.load() == 1; }, 800 + 10000)) << "still open after the limit";
  EXPECT_TRUE(WaitFor([&] { return Connections() == 0; }, 5000));
  std::size_t got = 0;
  EXPECT_TRUE(deaf.DrainToEnd(got, 5000));
  EXPECT_LT(got, 4 * message.size());
}

}  // namespace
}  // namespace corvane::testing
