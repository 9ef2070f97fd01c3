#include "codec/detectors.h"
#include "support/text.h"
#include "tests/unit/server/server_fixture.h"

namespace corvane::testing {
namespace {

// Pairs inputs that pass with near misses, so each detector's tolerance is pinned. Method,
// version, header names and the upgrade value match in any case, but the blank after "Upgrade:" is
// required and POST is no upgrade.
TEST(Detectors, Table) {
  auto L = [](std::string_view t) { return SplitRequestLines(t); };
  const std::string upgrade10 = "GET /chat HTTP/1.0\r\nHost: a\r\nUpgrade: websocket\r\n\r\n";
  EXPECT_TRUE(IsWebSocketUpgradeRequest(L(upgrade10)));
  EXPECT_FALSE(IsWebSocketUpgradeRequest(L("GET /chat HTTP/1.1\r\nUpgrade:websocket\r\n\r\n")));
  EXPECT_TRUE(IsWebSocketUpgradeRequest(L("get /chat http/1.1\r\nupgrade: WebSocket\r\n\r\n")));
  EXPECT_FALSE(IsWebSocketUpgradeRequest(L("POST /chat HTTP/1.1\r\nUpgrade: websocket\r\n\r\n")));
  // The query string stays part of the path.
  EXPECT_EQ(GetGETPath(L("GET /a/b?x=1 HTTP/1.1\r\n")), "/a/b?x=1");
  EXPECT_EQ(GetPOSTPath(L("POST /kfx/xhr/abc HTTP/1.1\r\n")), "/kfx/xhr/abc");
  EXPECT_TRUE(IsXHRRequest(L("POST /kfx/xhr/abc HTTP/1.1\r\n")));
  EXPECT_TRUE(IsProtocolPostRequest(L("POST /kfx/protocol/chat HTTP/1.1\r\n")));
  EXPECT_TRUE(IsSessionRequest(L("GET /kfx/req/auth/session/u/p HTTP/1.1\r\n")));
  EXPECT_TRUE(IsAuthURLRequest(L("GET /kfx/auth/url/u/p HTTP/1.1\r\n")));
  EXPECT_TRUE(IsAuthSessionRequest(L("GET /kfx/auth/session/ABC HTTP/1.1\r\n")));
  EXPECT_TRUE(IsBasicAuthorization(L("GET / HTTP/1.1\r\nAuthorization: Basic eDp5\r\n")));
  // An authorization query parameter counts like the header itself.
  EXPECT_TRUE(HasAuthorizationHeader(L("GET /?authorization=abc HTTP/1.1\r\n")));
  EXPECT_TRUE(IsHTTP2Preface("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n\x00\x00"));
  // The HTTP/2 preface is 24 bytes; without its last CRLF this is 22, which is not enough.
  EXPECT_FALSE(IsHTTP2Preface("PRI * HTTP/2.0\r\n\r\nSM\r\n"));
  // The length is given because a string_view made from the bare literal would stop before the
  // NUL: 22 characters of text plus the NUL make 23.
  EXPECT_TRUE(IsFlashPolicyRequest(L(std::string_view("<policy-file-request/>\0", 23))));
  EXPECT_FALSE(IsFlashPolicyRequest(L("<POLICY-FILE-REQUEST/>")));
  EXPECT_TRUE(IsEventSourceRequest(L("GET /ev HTTP/1.1\r\naccept: TEXT/EVENT-STREAM\r\n\r\n")));
  // The value must be text/event-stream alone; a list that contains it does not match.
  EXPECT_FALSE(IsEventSourceRequest(L("GET /ev HTTP/1.1\r\nAccept: text/event-stream, */*\r\n\r\n")));
}

// Each row goes through both getters, so a bearer row also proves that no basic credentials are
// found, and the reverse. An empty result means that no usable credentials were found.
TEST(Detectors, CredentialsComeFromTheirOwnHeaderInTheHead) {
  // The password holds a colon of its own; the decoded text must come back whole, not cut at the
  // second colon.
  const std::string basic = "Authorization: Basic " + Base64Encode("alice:pa:ss");
  struct Case {
    const char* name;
    // Lines are already split, so an empty entry stands for the blank line that ends the head;
    // whatever follows it is body.
    TkfxLines lines;
    std::string bearer, basicCredentials;
  };
  const Case cases[] = {
      {"header", {"GET / HTTP/1.1", "authorization: bearer  abc.def.ghi "}, "abc.def.ghi", ""},
      {"another scheme", {"GET / HTTP/1.1", "Authorization: Bearerish x"}, "", ""},
      {"query parameter", {"GET /c?x=1&authorization=bearer%20tok.en&y=2 HTTP/1.1"}, "tok.en", ""},
      {"query parameter with '+'", {"GET /c?authorization=bearer+tok HTTP/1.1"}, "tok", ""},
      {"not a parameter of its own", {"GET /c?xauthorization=bearer%20tok HTTP/1.1"}, "", ""},
      {"basic", {"GET / HTTP/1.1", basic}, "", "alice:pa:ss"},
      {"proxy credentials are not ours", {"GET / HTTP/1.1", "Proxy-" + basic, "Proxy-Authorization: Bearer t"}, "", ""},
      {"a body line is not a header", {"POST / HTTP/1.1", "Content-Length: 40", "", basic}, "", ""},
      {"Basic text that is not Base64", {"GET / HTTP/1.1", "Authorization: Basic !!!"}, "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GetBearerToken(c.lines), c.bearer) << c.name;
    EXPECT_EQ(GetBasicCredentials(c.lines), c.basicCredentials) << c.name;
  }
}

TEST(Detectors, MonitorSecretMustBeSetAndPresent) {
  // The secret is looked for in the path right after the slash, here ABCDEF; a different non-empty
  // secret must not match.
  auto lines = SplitRequestLines("GET /ABCDEF HTTP/1.1\r\nUpgrade: websocket\r\n\r\n");
  EXPECT_FALSE(IsWatchDogMonitorRequest(lines, ""));  // would otherwise be the mask "*/*"
  EXPECT_TRUE(IsWatchDogMonitorRequest(lines, "ABCDEF"));
  EXPECT_FALSE(IsWatchDogMonitorRequest(lines, "0123456789"));
}

// Bytes that fit no enabled protocol close the connection and are reported once per connection,
// without touching the HTTP handler.
TEST_F(ServerTest, PrefaceWithoutHTTP2AndGarbageAreUnknownProtocols) {
  int port = Start();
  const char* requests[] = {
      "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n",
      "\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03garbage",
  };
  int expected = 0;
  for (const char* r : requests) {
    RawClient c(port);
    c.Send(r);
    EXPECT_TRUE(c.WaitClosed()) << r;
    ++expected;
    // The counter runs on across the loop, 1 after the first request and 2 after the second. It is
    // polled, as the client may see the close before the server has counted.
    EXPECT_TRUE(WaitFor([&] { return unknowns == expected; })) << r;
  }
  EXPECT_EQ(commands, 0);
}

TEST_F(ServerTest, UpgradeOnHTTP10IsStillAnUpgrade) {
  std::atomic<int> errors{0};
  std::string lastError;
  // The counter is atomic because the handler can run on a server thread while the test polls it.
  server->OnError = [&](TkfxWSConnection&, const std::string& e) {
    lastError = e;
    ++errors;
  };
  int port = Start();
  RawClient c(port);
  // An upgrade without a key: the handshake refuses it; it never reaches the HTTP handler.
  c.Send("GET /chat HTTP/1.0\r\nHost: a\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n");
  EXPECT_TRUE(c.WaitClosed());
  EXPECT_TRUE(WaitFor([&] { return errors == 1; }));
  EXPECT_EQ(commands, 0);
  EXPECT_EQ(unknowns, 0);
}

// End-to-end counterpart of the "Upgrade:websocket" row in the table: the request falls through to
// HTTP, where it is answered with 404 and counted as a command instead of failing a handshake.
TEST_F(ServerTest, UpgradeHeaderWithoutBlankIsPlainHTTP) {
  int port = Start();
  RawClient c(port);
  c.Send("GET /chat HTTP/1.1\r\nHost: a\r\nUpgrade:websocket\r\n\r\n");
  EXPECT_EQ(StatusLine(c.ReadAll()), "HTTP/1.1 404 Not Found");
  EXPECT_EQ(commands, 1);
  EXPECT_EQ(unknowns, 0);
}

TEST_F(ServerTest, EmptyLinesBeforeTheRequestLineAreSkipped) {
  // The head is parsed once, by the HTTP parser, which skips them as HTTP/1.1 allows; the classification agrees.
  int port = Start();
  RawClient c(port);
  c.Send("\r\n\r\nGET /a HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_EQ(StatusLine(c.ReadAll()), "HTTP/1.1 404 Not Found");
  // One command, not three: the two leading empty lines do not count as requests.
  EXPECT_EQ(commands, 1);
  EXPECT_EQ(unknowns, 0);
}

TEST_F(ServerTest, FlashPolicyAnsweredOnlyWhenEnabledAndExact) {
  server->FallBack.Flash.Enabled = true;
  int port = Start();
  {
    RawClient c(port);
    c.Send(std::string_view("<policy-file-request/>\0", 23));
    std::string answer = c.ReadUntil(std::string_view("</cross-domain-policy>\0", 23));
    // Byte for byte, ending in one NUL; the connection stays open.
    EXPECT_EQ(answer, std::string_view("<cross-domain-policy><allow-access-from domain=\"*\" to-ports=\"*\" />"
                                       "</cross-domain-policy>\0",
                                       89));
    EXPECT_FALSE(c.WaitClosed(200));
  }
  {
    // Even with the option on, a request in other letter case is an unknown protocol. The count of
    // 1 also shows that the exact request before it was not reported as unknown.
    RawClient c(port);
    c.Send("<POLICY-FILE-REQUEST/>");
    EXPECT_TRUE(c.WaitClosed());
    EXPECT_TRUE(WaitFor([&] { return unknowns == 1; }));
  }
}

// The protocol is decided from the first piece. A complete request line is enough to choose HTTP,
// and the rest of the head may then arrive later than the short classification timeout.
TEST_F(ServerTest, RequestLineInFirstPieceIsServedWholeEvenWhenTheRestIsLate) {
  int port = Start();
  RawClient c(port);
  c.Send("GET /late HTTP/1.1\r\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(150));  // far beyond ReadTimeOut
  c.Send("Host: a\r\n\r\n");
  EXPECT_EQ(StatusLine(c.ReadAll()), "HTTP/1.1 404 Not Found");
  EXPECT_EQ(commands, 1);
}

// Counterpart of the late-header test: "GET /par" has no line end when the first piece is judged,
// so the connection is refused and the remainder sent later cannot turn it into a request.
TEST_F(ServerTest, FirstPieceEndingInsideTheRequestLineIsUnknown) {
  int port = Start();
  RawClient c(port);
  c.Send("GET /par");
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  c.Send("tial HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_TRUE(c.WaitClosed());
  EXPECT_TRUE(WaitFor([&] { return unknowns == 1; }));
  EXPECT_EQ(commands, 0);
}

TEST_F(ServerTest, SilentClientIsDroppedAfterReadEmptySourcePasses) {
  // Gives up after five read passes without data. The test allows up to two seconds, so it checks
  // that the drop happens early, not its exact moment.
  server->ReadEmptySource = 5;
  int port = Start();
  RawClient c(port);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(c.WaitClosed(3000));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
}

// With ReadEmptySource at its default of 0 the number of empty passes is not limited, so a silent
// client is still connected after 300 ms.
TEST_F(ServerTest, SilentClientStaysWithoutReadEmptySource) {
  int port = Start();
  RawClient c(port);
  EXPECT_FALSE(c.WaitClosed(300));
}

// The intake's time limits are one rule on a thread of its own and on both loops: ReadEmptySource's passes do
// not outlast the head time limit, and a head cut off by the peer's end is let go at once, not held for the limit.
TEST_F(ServerTest, IntakeLimitsAreOneRuleOnEveryDriver) {
  server->Limits.HeadTimeOut = 400;
  server->ReadEmptySource = 200;  // 2 s of empty passes: the head time limit comes first
  int port = Start();
  struct Case {
    const char* name;
    std::string sent;
    bool endSide;
    int minMs, maxMs;
  };
  const Case cases[] = {
      {"silent", "", false, 350, 1500},
      {"head begun, then the peer's end", "GET / HTTP/1.1\r\nHost: a\r\n", true, 0, 300},
      {"request line begun, then the peer's end", "GET /pa", true, 0, 300},
  };
  for (const auto& c : cases) {
    RawClient raw(port);
    const auto t0 = std::chrono::steady_clock::now();
    if (!c.sent.empty()) raw.Send(c.sent);
    if (c.endSide) raw.ShutdownWrite();
    EXPECT_EQ(raw.ReadAll(3000), "") << c.name;  // dropped unanswered
    EXPECT_TRUE(raw.Closed()) << c.name;
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(took, std::chrono::milliseconds(c.minMs)) << c.name;
    EXPECT_LT(took, std::chrono::milliseconds(c.maxMs)) << c.name;
  }
  EXPECT_EQ(commands, 0);
}

TEST_F(ServerTest, RejectedTCPConnectGoesDownTheErrorPath) {
  std::string error;
  std::atomic<bool> gotError{false};
  server->OnTCPConnect = [](TkfxWSConnection&, bool& accept) { accept = false; };
  // MsgError must already hold the text when the handler runs. The flag is set last, so once the
  // test sees it, the write to error is complete.
  server->OnError = [&](TkfxWSConnection& conn, const std::string& e) {
    error = e;
    EXPECT_EQ(conn.MsgError, e);
    gotError = true;
  };
  int port = Start();
  RawClient c(port);
  EXPECT_TRUE(c.WaitClosed());
  ASSERT_TRUE(WaitFor([&] { return gotError.load(); }));
  EXPECT_EQ(error, "Connection rejected by server.");
}

TEST_F(ServerTest, GarbageAndEmptyConnectionsAreReleased) {
  int port = Start();
  // Even passes connect and leave without a byte; odd ones send 1000 copies of one byte, from 7 up
  // to 133, none of them CR or LF, so no line ever ends. Both kinds must leave the connection
  // list, hence the wait for a count of 0.
  for (int i = 0; i < 20; ++i) {
    RawClient c(port);
    if (i % 2) c.Send(std::string(1000, static_cast<char>(i * 7)));
  }
  EXPECT_TRUE(WaitFor([&] { return server->Count() == 0; }, 5000));
}

TEST_F(ServerTest, ClassificationGatherIsBounded) {
  server->MaxReadBufferSize = 64 * 1024;
  int port = Start();
  RawClient c(port);
  std::string junk(8 * 1024 * 1024, 'A');  // no line break at all
  // Sending 8 MiB against a 64 KiB limit can block once the server stops reading, so it runs on
  // its own thread while the test waits for the close. The join must come before c and junk go out
  // of scope, since the thread uses both by reference.
  std::thread sender([&] { c.Send(junk); });
  EXPECT_TRUE(c.WaitClosed(5000));
  sender.join();
  EXPECT_EQ(unknowns, 1);
}

}  // namespace
}  // namespace corvane::testing

namespace corvane::testing {
namespace {

// An OnUnknownProtocol handler can keep a connection by choosing the raw TCP transport and setting
// accept. The bytes used for classification must not be lost: they have to show up in OnBinary
// ahead of later data.
TEST_F(ServerTest, AcceptedUnknownProtocolCarriesRawTCP) {
  std::mutex m;
  std::string received;
  std::atomic<int> connects{0}, disconnects{0};
  server->OnUnknownProtocol = [](TkfxWSConnection& c, bool& accept) {
    c.Transport = TwsTransport::trpTCP;
    accept = true;
  };
  server->OnConnect = [&](TkfxWSConnection&) { ++connects; };
  server->OnDisconnect = [&](TkfxWSConnection&, int) { ++disconnects; };
  server->OnBinary = [&](TkfxWSConnection&, TkfxMemoryStream& data) {
    std::lock_guard<std::mutex> g(m);
    received += data.DataString();
  };
  int port = Start();
  {
    RawClient c(port);
    c.Send("\x01\x02 hello");
    ASSERT_TRUE(WaitFor([&] { return connects == 1; }));
    c.Send(" and more");
    ASSERT_TRUE(WaitFor([&] {
      std::lock_guard<std::mutex> g(m);
      // Compares the joined text, because TCP may deliver it in other pieces than those sent. The
      // lock is needed as OnBinary appends while this polls.
      return received == "\x01\x02 hello and more";
    }));
  }
  EXPECT_TRUE(WaitFor([&] { return disconnects == 1; }));
}

}  // namespace
}  // namespace corvane::testing
