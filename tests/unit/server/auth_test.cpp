#include "security/jwt.h"
#include "support/text.h"
#include "tests/unit/server/server_fixture.h"
#include "tests/unit/server/ws_client.h"

namespace corvane::testing {
namespace {

// The line ends in its own CRLF, so it can stand before another header or before the blank line
// that ends a head. The credentials are encoded exactly as given, which lets a case leave the
// colon out.
std::string BasicHeader(const std::string& credentials) {
  return "Authorization: Basic " + Base64Encode(credentials) + "\r\n";
}

class AuthTest : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    auto& a = server->Authentication;
    a.Enabled = true;
    a.Basic.Enabled = true;
    // The comma separates two name=value entries, so Alice's password is "s3:cret". Its colon
    // makes the tests notice a split of "user:password" at the wrong place: the first colon
    // separates the two, the second belongs to the password.
    a.AuthUsers.SetDelimitedText("Alice=s3:cret,bob=pw");
    // The counter is raised last: lastUser is a plain string, and a test that has seen the new
    // value of connects may read it because the write came before the atomic increment. Moving the
    // increment up would make that read a race.
    server->OnConnect = [this](TkfxWSConnection& c) {
      auto& conn = static_cast<TkfxWSConnectionServer&>(c);
      lastUser = conn.Authentication().User;
      lastAuthenticated = conn.Authentication().Authenticated;
      ++connects;
    };
    server->OnError = [this](TkfxWSConnection&, const std::string& text) {
      std::lock_guard<std::mutex> g(lock);
      lastError = text;
    };
  }
  bool Upgraded(const WSClient& c) { return c.Answer().rfind("HTTP/1.1 101", 0) == 0; }
  std::string Get(const std::string& request) {
    RawClient c(Port());
    c.Send(request);
    return c.ReadAll();
  }
  std::string LastError() {
    std::lock_guard<std::mutex> g(lock);
    return lastError;
  }

  std::mutex lock;
  std::string lastError, lastUser;
  std::atomic<int> connects{0};
  std::atomic<bool> lastAuthenticated{false};
};

// The cases run against one server, so the count of connects carries over from row to row. Four of
// the thirteen rows upgrade, and the total must be 4 at the end: a refused client must not reach
// OnConnect.
TEST_F(AuthTest, UpgradeRulesTable) {
  server->OnUnknownAuthentication = [](TkfxWSConnection&, const std::string& type, const std::string& data,
                                       std::string& user, std::string&, bool& ok) {
    // The scheme word and the rest arrive apart: "Authorization: Token opensesame" gives type
    // "Token" and data "opensesame". The user name set here is the one the connection later
    // reports, which the "token-user" row checks.
    ok = type == "Token" && data == "opensesame";
    if (ok) user = "token-user";
  };
  const int port = Start();
  struct Case {
    const char* name;
    std::string path, headers;
    bool upgraded;
    std::string user;
  };
  const Case cases[] = {
      {"nothing offered", "/chat", "", false, ""},
      {"basic, password holds a colon, user case differs", "/chat", BasicHeader("ALICE:s3:cret"), true, "ALICE"},
      {"basic, wrong password", "/chat", BasicHeader("alice:s3:creT"), false, ""},
      {"basic, no colon", "/chat", BasicHeader("alice"), false, ""},
      {"basic, not Base64", "/chat", "Authorization: Basic ***\r\n", false, ""},
      {"basic, unknown user", "/chat", BasicHeader("carol:pw"), false, ""},
      {"url, escaped colon", "/kfx/auth/url/alice/s3%3Acret", "", true, "alice"},
      {"url, query left out", "/kfx/auth/url/bob/pw?x=1", "", true, "bob"},
      {"url, user without password", "/kfx/auth/url/bob", "", false, ""},
      {"url, wrong password", "/kfx/auth/url/bob/px", "", false, ""},
      {"session id never issued", "/kfx/auth/session/0123456789ABCDEF0123456789ABCDEF", "", false, ""},
      {"unknown scheme accepted by the event", "/chat", "Authorization: Token opensesame\r\n", true, "token-user"},
      {"unknown scheme refused by the event", "/chat", "Authorization: Token other\r\n", false, ""},
  };
  int expectedConnects = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WSClient client(port, c.headers, c.path);
    EXPECT_EQ(Upgraded(client), c.upgraded) << client.Answer();
    if (c.upgraded) {
      ++expectedConnects;
      // This has to end the test on failure, since lastUser may still be in the middle of being
      // written until the counter has moved.
      ASSERT_TRUE(WaitFor([&] { return connects.load() == expectedConnects; }));
      EXPECT_EQ(lastUser, c.user);
      EXPECT_TRUE(lastAuthenticated.load());
    } else {
      EXPECT_TRUE(client.WaitClosed());
      EXPECT_TRUE(WaitFor([&] { return LastError() == "Authentication Denied"; }));
    }
  }
  EXPECT_EQ(connects.load(), expectedConnects);
}

TEST_F(AuthTest, SessionIdsAreIssuedForGoodCredentialsAndWorkOnce) {
  const int port = Start();
  EXPECT_EQ(StatusLine(Get("GET /kfx/req/auth/session/alice/wrong HTTP/1.1\r\nHost: x\r\n\r\n")),
            "HTTP/1.1 404 Not Found");
  const std::string answer = Get("GET /kfx/req/auth/session/alice/s3%3Acret HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_EQ(StatusLine(answer), "HTTP/1.1 200 OK") << answer;
  EXPECT_NE(answer.find("Content-Type: text/plain"), std::string::npos);
  const std::string body = answer.substr(answer.find("\r\n\r\n") + 4);
  const std::string id = body.substr(0, body.find("\r\n"));
  ASSERT_EQ(id.size(), 32u);
  EXPECT_EQ(body.rfind(id + "\r\n\r\n\r\n", 0), 0u);  // id, no extensions, no protocol
  EXPECT_EQ(server->Sessions().Count(), 1u);

  WSClient first(port, "", "/kfx/auth/session/" + LowerCase(id));  // ids compare without regard to case
  EXPECT_TRUE(Upgraded(first));
  ASSERT_TRUE(WaitFor([&] { return connects.load() == 1; }));
  EXPECT_EQ(lastUser, "alice");
  // Sent in the spelling in which it was issued, so the refusal comes from the id being spent and
  // not from its case. The upgrade above took it off the list, hence the count of 0.
  WSClient second(port, "", "/kfx/auth/session/" + id);
  EXPECT_FALSE(Upgraded(second));
  EXPECT_EQ(server->Sessions().Count(), 0u);
}

TEST_F(AuthTest, EventDecidesWhenNoRuleApplies) {
  server->OnAuthentication = [](TkfxWSConnection& c, const std::string& user, const std::string&, bool& ok) {
    // No Authorization header is offered, so the handler is called with an empty user and decides
    // from another request header instead. The two clients below differ in that header's value
    // alone.
    ok = user.empty() && c.HeadersRequest.Values("X-Ticket") == "42";
  };
  const int port = Start();
  WSClient yes(port, "X-Ticket: 42\r\n");
  EXPECT_TRUE(Upgraded(yes));
  WSClient no(port, "X-Ticket: 41\r\n");
  EXPECT_FALSE(Upgraded(no));
}

// Wrong credentials are sent rather than none: the option lets the upgrade through, but the
// connection must still report itself as unauthenticated in OnConnect.
TEST_F(AuthTest, AllowNonAuthUpgradesUnauthenticated) {
  server->Authentication.AllowNonAuth = true;
  const int port = Start();
  WSClient c(port, BasicHeader("alice:nope"));
  EXPECT_TRUE(Upgraded(c));
  ASSERT_TRUE(WaitFor([&] { return connects.load() == 1; }));
  EXPECT_FALSE(lastAuthenticated.load());
}

TEST_F(AuthTest, ChosenCloseCodeCompletesHandshakeThenClosesWithoutConnectEvent) {
  server->OnAuthentication = [](TkfxWSConnection& c, const std::string&, const std::string&, bool& ok) {
    // ok comes in false because bob's password is wrong. Choosing a code here changes the form of
    // the refusal: the client gets its 101 and then a close frame with 4001 in place of a failed
    // handshake.
    if (!ok) c.SetAuthenticationCloseCode(4001);
  };
  const int port = Start();
  WSClient c(port, BasicHeader("bob:wrong"));
  ASSERT_TRUE(Upgraded(c)) << c.Answer();
  std::string data;
  EXPECT_EQ(c.Next(data), TkfxWSFrameReader::Event::Close);
  EXPECT_EQ(c.CloseCode(), 4001);
  EXPECT_TRUE(c.WaitClosed());
  EXPECT_EQ(connects.load(), 0);
}

TEST_F(AuthTest, HTTPBasicGateAnswers401WithRealmAndDecidesPerRequest) {
  server->SetKeepAlive(true);
  onGet = [](TkfxContext&, TkfxHTTPRequestInfo&, TkfxHTTPResponseInfo& rs) { rs.ContentText = "inside"; };
  const int port = Start();
  const std::string refused = Get("GET /x HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(StatusLine(refused), "HTTP/1.1 401 Unauthorized");
  EXPECT_NE(refused.find("WWW-Authenticate: Basic realm=\"Corvane 4.4.9\"\r\n"), std::string::npos);
  EXPECT_EQ(refused.find("inside"), std::string::npos);

  // One connection: the first request proves itself, the second brings nothing and is refused, then closed.
  RawClient c(port);
  // BasicHeader ends its line, so the CRLF before the second GET closes the first head. Both
  // requests leave in one write, and the second must not inherit what the first proved.
  c.Send("GET /x HTTP/1.1\r\nHost: x\r\n" + BasicHeader("alice:s3:cret") + "\r\nGET /x HTTP/1.1\r\nHost: x\r\n\r\n");
  const std::string both = c.ReadAll();
  EXPECT_EQ(StatusLine(both), "HTTP/1.1 200 OK");
  EXPECT_NE(both.find("inside"), std::string::npos);
  EXPECT_NE(both.find("HTTP/1.1 401 Unauthorized"), std::string::npos);
  EXPECT_TRUE(c.Closed());
  // Three requests were made in this test and one had credentials; the two refused ones must not
  // reach the application.
  EXPECT_EQ(commands.load(), 1);
}

TEST_F(AuthTest, ABodyThatComesAfterAnAuthenticatedHeadStillArrives) {
  std::mutex m;
  std::string seen;
  onGet = [&](TkfxContext&, TkfxHTTPRequestInfo& rq, TkfxHTTPResponseInfo& rs) {
    std::lock_guard<std::mutex> g(m);
    seen = rq.PostStream ? rq.PostStream->ReadAllText() : "";
    rs.ContentText = "got it";
  };
  const int port = Start();
  RawClient c(port);
  // The length announces 5 bytes that are held back, so the head is complete and its credentials
  // can be judged while the body is still outstanding.
  c.Send("POST /p HTTP/1.1\r\nHost: x\r\n" + BasicHeader("bob:pw") + "Content-Length: 5\r\n\r\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the head's checks are done meanwhile
  c.Send("later");
  EXPECT_EQ(StatusLine(c.ReadAll()), "HTTP/1.1 200 OK");
  std::lock_guard<std::mutex> g(m);
  EXPECT_EQ(seen, "later");
}

TEST_F(AuthTest, HTTPCredentialsAreCheckedOncePerRequest) {
  server->SetKeepAlive(true);
  std::atomic<int> asked{0};
  server->OnAuthentication = [&](TkfxWSConnection&, const std::string& user, const std::string& password, bool& ok) {
    ++asked;
    // carol is not in the fixture's user table, so the event has to be asked and the counter shows
    // how often.
    ok = user == "carol" && password == "pw";
  };
  onGet = [](TkfxContext&, TkfxHTTPRequestInfo&, TkfxHTTPResponseInfo& rs) { rs.ContentText = "inside"; };
  const int port = Start();
  RawClient c(port);
  const std::string get = "GET /x HTTP/1.1\r\nHost: x\r\n" + BasicHeader("carol:pw") + "\r\n";
  c.Send(get + get);
  const std::string both = c.ReadUntil("inside", 3000) + c.ReadUntil("inside", 3000);
  EXPECT_EQ(commands.load(), 2);
  EXPECT_EQ(asked.load(), 2);  // one question per request, not one on its head and one before its handler
}

TEST_F(AuthTest, HTTPGateWithATokenComponentWantsAValidBearerTokenBeforeAnythingRuns) {
  TkfxHTTPComponentServer_JWT jwt;
  jwt.JWTOptions().Algorithms.HS.Secret = "a server secret of reasonable length";
  server->Authentication.JWT.JWT = &jwt;  // Basic stays on as well: a valid token is enough
  std::atomic<int> forwardAsked{0};
  server->OnBeforeForwardHTTP = [&](TkfxWSConnection&, TkfxHTTPRequestInfo& rq, TkfxWSServerForwardHTTP& f) {
    ++forwardAsked;
    f.Enabled = rq.Document == "/upstream";
    f.URL = "http://127.0.0.1:1";
  };
  onGet = [](TkfxContext&, TkfxHTTPRequestInfo&, TkfxHTTPResponseInfo& rs) { rs.ContentText = "inside"; };
  Start();
  TkfxHTTP_JWTHeader header;
  header.alg = TkfxHTTP_JWT_Algorithm::jwtHS256;
  TkfxHTTP_JWTPayload payload;
  payload.sub = "alice";
  payload.Expiry = 60;
  const std::string good = CreateJWT(header, payload, "a server secret of reasonable length");
  const std::string forged = CreateJWT(header, payload, "another secret of reasonable length");
  struct Case {
    const char* name;
    std::string path, headers, status;
  };
  const Case cases[] = {
      {"valid token", "/x", "Authorization: Bearer " + good + "\r\n", "HTTP/1.1 200 OK"},
      {"token under another key", "/x", "Authorization: Bearer " + forged + "\r\n", "HTTP/1.1 401 Unauthorized"},
      {"Basic credentials instead of a token", "/x", BasicHeader("alice:s3:cret"), "HTTP/1.1 401 Unauthorized"},
      {"nothing", "/x", "", "HTTP/1.1 401 Unauthorized"},
      // Forwarding comes first: what the application forwards is the upstream server's to authenticate (this
      // one is unreachable).
      {"a forwarded path without a token", "/upstream", "", "HTTP/1.1 502 Bad Gateway"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string answer = Get("GET " + c.path + " HTTP/1.1\r\nHost: x\r\n" + c.headers + "\r\n");
    EXPECT_EQ(StatusLine(answer), c.status);
    EXPECT_EQ(answer.find("inside") != std::string::npos, c.status == "HTTP/1.1 200 OK");
    EXPECT_EQ(answer.find("WWW-Authenticate"), std::string::npos);  // no Basic challenge for a token
  }
  EXPECT_EQ(forwardAsked.load(), 5);  // every request is offered to forwarding before the gate
  EXPECT_EQ(commands.load(), 1);
}

TEST_F(AuthTest, Hixie76ChallengeBytesSentWithTheHeadSurviveTheDecision) {
  const int port = Start();
  RawClient c(port);
  // Head and the eight challenge bytes in one packet: deciding on the head must not throw the bytes away.
  c.Send("GET /kfx/auth/url/bob/pw HTTP/1.1\r\nHost: example.com\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Key2: 12998 5 Y3 1  .P00\r\nUpgrade: WebSocket\r\n"
         "Sec-WebSocket-Key1: 4 @1  46546xW%0l 1 5\r\nOrigin: http://example.com\r\n\r\n^n:ds[4U");
  // The 16 bytes are computed from both key headers and the eight bytes after the head, so they
  // come out right if those bytes were kept. The path carries bob's credentials, which gives the
  // server something to decide on in the head.
  const std::string answer = c.ReadUntil("8jKS'y:G*Co,Wxa-");
  EXPECT_EQ(StatusLine(answer), "HTTP/1.1 101 WebSocket Protocol Handshake");
  EXPECT_NE(answer.find("8jKS'y:G*Co,Wxa-"), std::string::npos);
  EXPECT_TRUE(WaitFor([&] { return connects.load() == 1; }));
}

TEST(SessionListTest, IdsIgnoreCaseSpendOnceAndStayBounded) {
  TkfxWSSessionList list;
  list.MaxSessions = 3;
  list.AddSession("aa", "u1", "p:1");
  list.AddSession("AA", "other", "x");  // same id: the first entry stays
  ASSERT_TRUE(list.GetSessionCredentials("aA").has_value());
  // Looking up does not spend the id: repeated lookups find the same entry, while TakeSession
  // below removes it.
  EXPECT_EQ(list.GetSessionCredentials("aA")->User, "u1");
  EXPECT_EQ(list.GetSessionCredentials("aA")->Password, "p:1");  // kept whole, colon and all
  // With a limit of 3, aa, b and c fill the list and d pushes out aa.
  for (const char* id : {"b", "c", "d"}) list.AddSession(id, "u", "p");
  EXPECT_EQ(list.Count(), 3u);
  EXPECT_FALSE(list.SessionExists("aa"));  // the oldest made room
  EXPECT_TRUE(list.TakeSession("C").has_value());
  EXPECT_FALSE(list.TakeSession("c").has_value());
  EXPECT_FALSE(list.TakeSession("").has_value());
}

}  // namespace
}  // namespace corvane::testing
