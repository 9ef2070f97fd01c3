#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "tests/unit/server/server_fixture.h"
#include "tests/unit/server/ws_client.h"
#include "tests/unit/test_client.h"

namespace {

using namespace corvane;
using namespace corvane::testing;

constexpr std::string_view kHead =
    "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"
    "Cache-Control: no-cache, no-store, max-age=0, must-revalidate\r\n"
    "Expires: Fri, 01 Jan 1990 00:00:00 GMT\r\nPragma: no-cache\r\nConnection: close\r\n\r\n";

struct EventStreamTest : ServerTest {
  void SetUp() override {
    ServerTest::SetUp();
    server->FallBack.ServerSentEvents.Enabled = true;
    server->OnMessage = [this](TkfxWSConnection& c, const std::string& text) {
      std::lock_guard<std::mutex> g(lock);
      messages.push_back(c.Guid() + " " + text);
    };
  }
  // Exactly n more bytes of the stream (what an earlier read brought first).
  std::string Take(RawClient& c, std::size_t n) {
    while (rest.size() < n) {
      std::string more = c.ReadSome(3000);
      if (more.empty()) break;
      rest += more;
    }
    std::string out = rest.substr(0, n);
    rest.erase(0, std::min(n, rest.size()));
    return out;
  }
  // Opens a stream and returns its id (the data of its first two events), checking the opening bytes exactly.
  std::string Open(RawClient& c) {
    c.Send("GET /events HTTP/1.1\r\nHost: x\r\nAccept: text/event-stream\r\n\r\n");
    const std::string head = std::string(kHead) + "retry: 3000\r\n\r\n" + std::string(kHead) + "data: ";
    EXPECT_EQ(Take(c, head.size()), head);
    const std::string id = Take(c, 32);
    const std::string again = "\r\n\r\n" + std::string(kHead) + "data: " + id + "\r\n\r\n";
    EXPECT_EQ(Take(c, again.size()), again);
    return id;
  }
  std::string Post(const std::string& id, const std::string& headers, const std::string& body) {
    RawClient p(Port());
    p.Send("POST /kfx/xhr/" + id + " HTTP/1.1\r\nHost: x\r\n" + headers + "\r\n" + body);
    return p.ReadAll();
  }
  std::mutex lock;
  std::vector<std::string> messages;
  std::string rest;
};

TEST_F(EventStreamTest, EventsAreWrittenExactlyAndCannotAddFields) {
  Start();
  RawClient c(Port());
  const std::string id = Open(c);
  ASSERT_EQ(id.size(), 32u);
  struct Case {
    const char* text;
    const char* line;
  } cases[] = {
      {"plain", "data: plain\r\n"},
      {"two\nlines", "data: two\r\ndata: lines\r\n"},
      {"crlf\r\nand cr\rend\n", "data: crlf\r\ndata: and cr\r\ndata: end\r\ndata: \r\n"},
      // Texts that look like fields are split alike: none can end the event or add one of its own.
      {"event: custom\ndata: as is", "data: event: custom\r\ndata: data: as is\r\n"},
      {"data: x\r\n\r\nevent: injected\r\ndata: y", "data: data: x\r\ndata: \r\ndata: event: injected\r\ndata: data: y\r\n"},
      {"id: 7\rretry: 1", "data: id: 7\r\ndata: retry: 1\r\n"},
      {"RETRY: 10", "data: RETRY: 10\r\n"},
  };
  for (const auto& k : cases) {
    ASSERT_TRUE(server->WriteData(id, k.text));
    const std::string want = std::string(kHead) + k.line + "\r\n";
    EXPECT_EQ(Take(c, want.size()), want) << k.text;
  }
  // Fields an application writes on purpose go out as they stand.
  auto stream = std::dynamic_pointer_cast<TkfxWSConnectionServer>(server->GetConnectionByGuid(id));
  ASSERT_TRUE(stream);
  stream->WriteSSEFieldsRaw("event: custom\ndata: as is");
  const std::string raw = std::string(kHead) + "event: custom\ndata: as is\r\n\r\n";
  EXPECT_EQ(Take(c, raw.size()), raw);
  server->Ping("12345");
  const std::string ping = std::string(kHead) + "event: Ping\ndata: 12345\r\n\r\n";
  EXPECT_EQ(Take(c, ping.size()), ping);
}

TEST_F(EventStreamTest, PostsReachOnlyAnEventStreamAndOnlyWithASoundLength) {
  Start();
  RawClient stream(Port());
  const std::string id = Open(stream);
  WSClient ws(Port());
  std::shared_ptr<TkfxWSConnection> wsConn;
  ASSERT_TRUE(WaitFor([&] {
    for (std::size_t i = 0; (wsConn = server->GetConnectionByIndex(i)); ++i)
      if (wsConn->Guid() != id && wsConn->Enabled()) return true;
    return false;
  }));
  // Refused: no answer, the connection closed, nothing delivered.
  EXPECT_EQ(Post(id, "", ""), "");
  EXPECT_EQ(Post(id, "Content-Length: -5\r\n", "hello"), "");
  EXPECT_EQ(Post(id, "Content-Length: 5x\r\n", "hello"), "");
  EXPECT_EQ(Post(id, "Content-Length: 99999999\r\n", "hello"), "");
  EXPECT_EQ(Post(wsConn->Guid(), "Content-Length: 5\r\n", "hello"), "") << "a WebSocket connection takes no posts";
  EXPECT_EQ(Post("{00000000-0000-0000-0000-000000000000}", "Content-Length: 5\r\n", "hello"), "");
  // Taken: delivered as the stream's own message, answered with an empty page.
  EXPECT_EQ(StatusLine(Post(id, "Content-Length: 5\r\n", "hello")), "HTTP/1.1 200 OK");
  std::lock_guard<std::mutex> g(lock);
  EXPECT_EQ(messages, std::vector<std::string>{id + " hello"});
}

TEST_F(EventStreamTest, AStreamPassesTheAuthenticationRulesOfAnUpgrade) {
  server->Authentication.Enabled = true;
  server->Authentication.Basic.Enabled = true;
  server->Authentication.AuthUsers.Add("alice=s3cret");
  Start();
  {
    RawClient c(Port());
    c.Send("GET /events HTTP/1.1\r\nHost: x\r\nAccept: text/event-stream\r\n\r\n");
    EXPECT_EQ(c.ReadAll(), "") << "no credentials: no stream";
  }
  {
    RawClient c(Port());
    c.Send("GET /events HTTP/1.1\r\nHost: x\r\nAccept: text/event-stream\r\n"
           "Authorization: Basic YWxpY2U6bm9wZQ==\r\n\r\n");  // alice:nope
    EXPECT_EQ(c.ReadAll(), "") << "a wrong password: no stream";
  }
  RawClient c(Port());
  c.Send("GET /events HTTP/1.1\r\nHost: x\r\nAccept: text/event-stream\r\n"
         "Authorization: Basic YWxpY2U6czNjcmV0\r\n\r\n");  // alice:s3cret
  const std::string want = std::string(kHead) + "retry: 3000\r\n\r\n";
  EXPECT_EQ(Take(c, want.size()), want);
}

}  // namespace
