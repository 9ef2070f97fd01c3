// Forwarding over HTTP/1.1 against a loopback upstream that shows what it was sent: the client's target as it
// was encoded, the time limits on an upstream that stalls, the fields of one hop kept to it, and a large answer
// streamed through a bounded buffer.
#include <fstream>

#include "tests/unit/server/server_fixture.h"
#include "tests/unit/server/test_upstream.h"

namespace corvane::testing {
namespace {

std::string RequestLine(const std::string& request) {
  return request.substr(0, request.find("\r\n"));
}

bool HasField(const std::string& head, const std::string& name) {
  const std::string h = "\r\n" + head.substr(0, head.find("\r\n\r\n") + 2);
  std::string lower;
  for (char c : h) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string n;
  for (char c : name) n += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower.find("\r\n" + n + ":") != std::string::npos;
}

// A chunked body's data, or "(bad framing)".
std::string Dechunked(std::string_view b) {
  std::string out;
  for (;;) {
    const auto le = b.find("\r\n");
    if (le == std::string_view::npos) return "(bad framing)";
    const std::size_t n = std::stoul(std::string(b.substr(0, le)), nullptr, 16);
    b.remove_prefix(le + 2);
    if (n == 0) return b == "\r\n" ? out : "(bad framing)";
    if (b.size() < n + 2 || b.substr(n, 2) != "\r\n") return "(bad framing)";
    out.append(b.substr(0, n));
    b.remove_prefix(n + 2);
  }
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// Peak resident memory of the process since the last reset, in KiB.
long PeakRssKiB() {
  std::ifstream f("/proc/self/status");
  for (std::string line; std::getline(f, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}
void ResetPeakRss() {
  std::ofstream("/proc/self/clear_refs") << "5";
}

const TestUpstream::Answer kOk = [](TestUpstream&, int fd, const std::string&) {
  TestUpstream::SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Type: text/plain\r\n\r\nok");
};

class ForwardTest : public ServerTest {
 protected:
  // Requests under /up go to the upstream, the prefix mapped to /api.
  void Route(const TestUpstream& up) {
    server->OnBeforeForwardHTTP = [url = up.URL()](TkfxWSConnection&, TkfxHTTPRequestInfo& rq,
                                                   TkfxWSServerForwardHTTP& f) {
      if (rq.Document.rfind("/up/", 0) != 0) return;
      f.Enabled = true;
      f.URL = url;
      f.Document = "/api" + rq.Document.substr(3);
    };
  }
};

// The upstream gets the client's own encoding: an encoded "?" or "/" stays data (it is no query, no separator, no
// way to a path the front did not route), a space stays "%20", the query goes as it came. Where the handler leaves
// the path alone, the whole target is the client's.
TEST_F(ForwardTest, UpstreamGetsTheTargetAsTheClientEncodedIt) {
  TestUpstream up(kOk);
  // /up/... is mapped to /api/...; any other path is forwarded as it is.
  server->OnBeforeForwardHTTP = [url = up.URL()](TkfxWSConnection&, TkfxHTTPRequestInfo& rq,
                                                 TkfxWSServerForwardHTTP& f) {
    f.Enabled = true;
    f.URL = url;
    if (rq.Document.rfind("/up/", 0) == 0) f.Document = "/api" + rq.Document.substr(3);
  };
  const int port = Start();
  struct Case {
    std::string target, upstream;
  } cases[] = {
      {"/up/a%3Fb", "/api/a%3Fb"},
      {"/up/a%2F..%2Fadmin", "/api/a%2F..%2Fadmin"},
      {"/up/a%20b/c%2fd", "/api/a%20b/c%2fd"},
      {"/up/x?q=%2F%3F&r=a+b", "/api/x?q=%2F%3F&r=a+b"},
      {"/up/./../z", "/api/./../z"},  // no dot-segment folding either
  };
  for (const auto& c : cases) {
    RawClient client(port);
    client.Send("GET " + c.target + " HTTP/1.1\r\nHost: front\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(StatusLine(client.ReadAll()), "HTTP/1.1 200 OK") << c.target;
  }
  {
    RawClient client(port);
    client.Send("GET /same%3Fpath%2Fhere?a=%20 HTTP/1.1\r\nHost: front\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(StatusLine(client.ReadAll()), "HTTP/1.1 200 OK");
  }
  const auto seen = up.Requests();
  ASSERT_EQ(seen.size(), std::size(cases) + 1);
  std::vector<std::string> lines;
  for (const auto& r : seen) lines.push_back(RequestLine(r));
  for (const auto& c : cases)
    EXPECT_NE(std::find(lines.begin(), lines.end(), "GET " + c.upstream + " HTTP/1.1"), lines.end()) << c.upstream;
  EXPECT_NE(std::find(lines.begin(), lines.end(), "GET /same%3Fpath%2Fhere?a=%20 HTTP/1.1"), lines.end());
  EXPECT_EQ(commands, 0);
}

// A kept-alive connection's next request is routed afresh: the one forwarded before does not turn it on.
TEST_F(ForwardTest, EachRequestIsRoutedAfresh) {
  TestUpstream up(kOk);
  Route(up);
  onGet = [](TkfxContext&, TkfxHTTPRequestInfo&, TkfxHTTPResponseInfo& rs) { rs.ContentText = "front"; };
  server->SetKeepAlive(true);
  const int port = Start();
  RawClient c(port);
  c.Send("GET /up/a HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(c.ReadUntil("ok").find("200 OK"), std::string::npos);
  c.Send("GET /elsewhere HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_NE(c.ReadAll().find("front"), std::string::npos);
  EXPECT_EQ(up.Requests().size(), 1u);
}

// An upstream that does not answer in time: 504 before its answer has begun, within the limits; broken off (no
// last chunk, the connection closed) once it has. One that cannot be reached: 502.
TEST_F(ForwardTest, SlowOrMissingUpstreamEndsWithinTheLimits) {
  server->Limits.ForwardIdleTimeOut = 500;
  server->Limits.ForwardTimeOut = 2500;
  struct Case {
    const char* what;
    TestUpstream::Answer answer;
    std::string expect;  // status line
    bool cut;            // the head came: the body is broken off
  } cases[] = {
      {"never answers", [](TestUpstream& up, int, const std::string&) { up.WaitForEnd(20000); },
       "HTTP/1.1 504 Gateway Timeout", false},
      {"trickles its head past the total limit",
       [](TestUpstream& up, int fd, const std::string&) {
         for (char ch : std::string("HTTP/1.1 200 OK\r\nX-Slow: " + std::string(100, 'x')))
           if (!TestUpstream::SendAll(fd, std::string(1, ch)) || up.WaitForEnd(200)) return;
       },
       "HTTP/1.1 504 Gateway Timeout", false},
      {"stalls mid-body",
       [](TestUpstream& up, int fd, const std::string&) {
         TestUpstream::SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + std::string(1000, 'b'));
         up.WaitForEnd(20000);
       },
       "HTTP/1.1 200 OK", true},
      {"stalls mid-body of unknown length",
       [](TestUpstream& up, int fd, const std::string&) {
         TestUpstream::SendAll(
             fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3e8\r\n" + std::string(1000, 'b') + "\r\n");
         up.WaitForEnd(20000);
       },
       "HTTP/1.1 200 OK", true},
  };
  for (auto& c : cases) {
    TestUpstream up(c.answer);
    Route(up);
    const int port = Start();
    RawClient client(port);
    const auto t0 = std::chrono::steady_clock::now();
    client.Send("GET /up/slow HTTP/1.1\r\nHost: x\r\n\r\n");
    const std::string r = client.ReadAll(6000);
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(StatusLine(r), c.expect) << c.what;
    EXPECT_TRUE(client.Closed()) << c.what;
    EXPECT_LT(took, std::chrono::milliseconds(4500)) << c.what;
    EXPECT_GE(took, std::chrono::milliseconds(450)) << c.what;
    if (c.cut) {
      EXPECT_NE(r.find(std::string(1000, 'b')), std::string::npos) << c.what;
      EXPECT_EQ(r.find("\r\n0\r\n\r\n"), std::string::npos) << c.what << ": a broken answer must not end well";
    }
    server->SetActive(false);
  }
  server->OnBeforeForwardHTTP = [](TkfxWSConnection&, TkfxHTTPRequestInfo&, TkfxWSServerForwardHTTP& f) {
    f.Enabled = true;
    f.URL = "http://127.0.0.1:1";
  };
  const int port = Start();
  RawClient client(port);
  client.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(StatusLine(client.ReadAll()), "HTTP/1.1 502 Bad Gateway");
}

// Connection, the fields it names and the other fields of one hop stay on their leg, both ways; end-to-end ones
// (the entity's own among them) cross. The upstream's chunked answer comes back in our own framing.
TEST_F(ForwardTest, HopByHopFieldsStayOnTheirLeg) {
  TestUpstream up([](TestUpstream&, int fd, const std::string&) {
    TestUpstream::SendAll(
        fd,
        "HTTP/1.1 200 OK\r\nConnection: keep-alive, X-Up-Hop\r\nX-Up-Hop: 1\r\nKeep-Alive: timeout=5\r\n"
        "Proxy-Authenticate: Basic\r\nUpgrade: h2c\r\nTrailer: X-T\r\nTransfer-Encoding: chunked\r\n"
        "Proxy-Connection: keep-alive\r\nX-Up-End: 1\r\nContent-Encoding: identity\r\n"
        "ETag: \"v1\"\r\nContent-Type: text/plain\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n");
  });
  Route(up);
  const int port = Start();
  RawClient c(port);
  c.Send(
      "POST /up/h HTTP/1.1\r\nHost: front\r\nConnection: close, X-Hop\r\nX-Hop: secret\r\nKeep-Alive: 300\r\n"
      "TE: trailers\r\nUpgrade: websocket\r\nProxy-Authorization: Basic eDp5\r\nProxy-Connection: keep-alive\r\n"
      "Trailer: X-T\r\nX-End: 1\r\nContent-Type: text/plain\r\nContent-Encoding: identity\r\nContent-Length: 4\r\n"
      "\r\nbody");
  const std::string r = c.ReadAll();
  ASSERT_EQ(StatusLine(r), "HTTP/1.1 200 OK");
  const auto seen = up.Requests();
  ASSERT_EQ(seen.size(), 1u);
  const std::string& q = seen[0];
  for (const char* gone : {"Connection", "X-Hop", "Keep-Alive", "TE", "Upgrade", "Proxy-Authorization",
                           "Proxy-Connection", "Trailer", "Transfer-Encoding"})
    EXPECT_FALSE(HasField(q, gone)) << gone << " went upstream:\n" << q;
  for (const char* kept : {"X-End", "Content-Type", "Content-Encoding", "X-Forwarded-For", "X-Forwarded-Host"})
    EXPECT_TRUE(HasField(q, kept)) << kept << " did not go upstream:\n" << q;
  EXPECT_EQ(q.substr(q.find("\r\n\r\n") + 4), "body");
  for (const char* gone : {"X-Up-Hop", "Keep-Alive", "Proxy-Authenticate", "Upgrade", "Trailer", "Proxy-Connection"})
    EXPECT_FALSE(HasField(r, gone)) << gone << " came back:\n" << r;
  for (const char* kept : {"X-Up-End", "Content-Encoding", "ETag"})
    EXPECT_TRUE(HasField(r, kept)) << kept << " did not come back:\n" << r;
  EXPECT_NE(r.find("Connection: close\r\n"), std::string::npos);  // ours, for this connection
  EXPECT_NE(r.find("Transfer-Encoding: chunked\r\n"), std::string::npos);
  EXPECT_EQ(Dechunked(r.substr(r.find("\r\n\r\n") + 4)), "hello world");
}

// A 64 MiB answer: while the client reads nothing, the upstream gets only a bounded part of it out (the server
// holds no more than its buffers); then the client takes it whole, and the process's peak memory stays far below
// the answer's size. Once with the upstream's length, once in chunks.
TEST_F(ForwardTest, LargeAnswerIsStreamedThroughBoundedBuffers) {
  constexpr std::int64_t kSize = 64 << 20;
  server->SetKeepAlive(true);
  for (bool chunked : {false, true}) {
    TestUpstream up([chunked](TestUpstream& u, int fd, const std::string&) {
      if (!TestUpstream::SendAll(fd, chunked ? "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                                             : "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kSize) +
                                                   "\r\nContent-Type: application/octet-stream\r\n\r\n"))
        return;
      std::string piece(64 * 1024, '\0');
      for (std::int64_t at = 0; at < kSize; at += static_cast<std::int64_t>(piece.size())) {
        for (std::size_t i = 0; i < piece.size(); ++i) piece[i] = PatternAt(at + static_cast<std::int64_t>(i));
        char size[16];
        std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
        if (chunked && !TestUpstream::SendAll(fd, size)) return;
        if (!TestUpstream::SendAll(fd, piece) || (chunked && !TestUpstream::SendAll(fd, "\r\n"))) return;
        u.sent += static_cast<std::int64_t>(piece.size());
      }
      if (chunked) TestUpstream::SendAll(fd, "0\r\n\r\n");
    });
    Route(up);
    const int port = Start();
    ResetPeakRss();
    const long before = PeakRssKiB();
    RawClient c(port);
    c.Send("GET /up/big HTTP/1.1\r\nHost: x\r\n\r\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    const std::int64_t sentWhilePaused = up.sent.load();
    EXPECT_LT(sentWhilePaused, 40 << 20) << "the server took the answer in without a reader";
    // Reads the answer as it comes, checking each octet against the pattern (chunk framing taken off).
    std::string head, pending;
    std::int64_t got = 0;
    bool ok = true, ended = false;
    std::int64_t chunkLeft = 0;
    for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         !ended && ok && std::chrono::steady_clock::now() < deadline;) {
      std::string s = c.ReadSome(5000);
      if (s.empty()) break;
      if (head.empty() || head.find("\r\n\r\n") == std::string::npos) {
        head += s;
        const auto e = head.find("\r\n\r\n");
        if (e == std::string::npos) continue;
        pending = head.substr(e + 4);
        head.resize(e + 4);
      } else {
        pending += s;
      }
      std::size_t p = 0;
      while (p < pending.size() && ok && !ended) {
        if (chunked && chunkLeft == 0) {
          if (pending.compare(p, 2, "\r\n") == 0 && got > 0 && pending.size() - p >= 2) p += 2;
          const auto le = pending.find("\r\n", p);
          if (le == std::string::npos) break;
          chunkLeft = std::stoll(pending.substr(p, le - p), nullptr, 16);
          p = le + 2;
          if (chunkLeft == 0) ended = true;
          continue;
        }
        std::size_t n = pending.size() - p;
        if (chunked) n = std::min<std::size_t>(n, static_cast<std::size_t>(chunkLeft));
        for (std::size_t i = 0; i < n && ok; ++i) ok = pending[p + i] == PatternAt(got + static_cast<std::int64_t>(i));
        got += static_cast<std::int64_t>(n);
        if (chunked) chunkLeft -= static_cast<std::int64_t>(n);
        p += n;
        if (!chunked && got == kSize) ended = true;
      }
      pending.erase(0, p);
    }
    EXPECT_EQ(StatusLine(head), "HTTP/1.1 200 OK") << chunked;
    EXPECT_TRUE(ok) << "octet " << got << " differs";
    EXPECT_TRUE(ended) << got << " of " << kSize << " octets, chunked " << chunked;
    EXPECT_EQ(got, kSize);
    const long grown = PeakRssKiB() - before;
    // (Sanitizers keep shadow memory and freed blocks of their own: there the upstream's progress above is the
    // bound that shows.)
    if (!kSanitized) {
      EXPECT_LT(grown, 32 * 1024) << "peak memory grew by " << grown << " KiB for a 64 MiB answer";
    }
    server->SetActive(false);
  }
}

// HTTP/1.1 runs one transfer per connection; the server-wide limit holds over its connections: those past it get
// 503 at once (with a time to come back), and once the transfers end their places are free again.
TEST_F(ForwardTest, TransfersAreBoundedForTheServer) {
  server->Limits.ForwardMaxTransfers = 2;
  Concurrency busy;
  TestUpstream up([&busy](TestUpstream& u, int fd, const std::string&) {
    busy.Enter();
    const bool ok = TestUpstream::SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nab");
    if (ok) u.WaitForEnd(400);
    busy.Leave();  // before the answer's end lets its place go
    if (ok) TestUpstream::SendAll(fd, "cd");
  });
  Route(up);
  const int port = Start();
  constexpr int kClients = 6;
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<RawClient>(port));
    clients.back()->Send("GET /up/x HTTP/1.1\r\nHost: front\r\nConnection: close\r\n\r\n");
  }
  int ok = 0, refused = 0;
  for (auto& c : clients) {
    const std::string got = c->ReadAll();
    if (StatusLine(got) == "HTTP/1.1 200 OK" && got.substr(got.size() - 4) == "abcd") {
      ++ok;
    } else if (StatusLine(got) == "HTTP/1.1 503 Service Unavailable") {
      ++refused;
      EXPECT_TRUE(HasField(got, "Retry-After")) << got;
    } else {
      ADD_FAILURE() << got;
    }
  }
  EXPECT_LE(busy.Most(), 2);
  EXPECT_GE(ok, 2);
  EXPECT_EQ(ok + refused, kClients);
  RawClient again(port);
  again.Send("GET /up/x HTTP/1.1\r\nHost: front\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(StatusLine(again.ReadAll()), "HTTP/1.1 200 OK");
}

}  // namespace
}  // namespace corvane::testing
