#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/dispatcher.h"
#include "tests/unit/server/server_fixture.h"
#include "tests/unit/server/ws_client.h"
#include "tests/unit/test_client.h"

namespace {

using namespace corvane;
using namespace corvane::testing;

// The tests expect this whole head before each event, not just once at the start of the stream.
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
  std::vector<std::string> Messages() {
    std::lock_guard<std::mutex> g(lock);
    return messages;
  }
  std::mutex lock;
  std::vector<std::string> messages;
  std::string rest;
};

// A main thread of its own for the queued notification modes; the server stops before it ends, as its last
// notifications wait for it.
struct MainThread {
  explicit MainThread(TkfxWebSocketHTTPServer& s) : server(s) {
    SetMainThreadDispatcher(&loop);
    thread = std::thread([this] { loop.Run(); });
  }
  ~MainThread() {
    server.SetActive(false);
    loop.Quit();
    thread.join();
    SetMainThreadDispatcher(nullptr);
  }
  TkfxWebSocketHTTPServer& server;
  TkfxMainLoop loop;
  std::thread thread;
};

// An open event stream whose bytes a thread of its own keeps reading (as a browser would), so that the
// server's writes to it never wait for room.
struct StreamReader {
  explicit StreamReader(int port) : client(port) {}
  void Start() {
    thread = std::thread([this] {
      while (!stop) {
        std::string more = client.ReadSome(50);
        std::lock_guard<std::mutex> g(lock);
        got += more;
      }
    });
  }
  ~StreamReader() {
    stop = true;
    if (thread.joinable()) thread.join();
  }
  std::size_t Count(std::string_view what) {
    std::lock_guard<std::mutex> g(lock);
    std::size_t n = 0;
    for (std::size_t at = got.find(what); at != std::string::npos; at = got.find(what, at + 1)) ++n;
    return n;
  }
  RawClient client;
  std::atomic<bool> stop{false};
  std::thread thread;
  std::mutex lock;
  std::string got;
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
      {"data: x\r\n\r\nevent: injected\r\ndata: y",
       "data: data: x\r\ndata: \r\ndata: event: injected\r\ndata: data: y\r\n"},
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
    // The index runs until a null pointer marks the end. On success wsConn keeps the match, which
    // is told from the stream by its id.
    for (std::size_t i = 0; (wsConn = server->GetConnectionByIndex(i)); ++i)
      if (wsConn->Guid() != id && wsConn->Enabled()) return true;
    return false;
  }));
  // Refused: no answer, the connection closed, nothing delivered.
  EXPECT_EQ(Post(id, "", ""), "");
  EXPECT_EQ(Post(id, "Content-Length: -5\r\n", "hello"), "");
  EXPECT_EQ(Post(id, "Content-Length: 5x\r\n", "hello"), "");
  // Only five bytes follow, so the refusal has to come from the announced length and not from
  // waiting for the rest.
  EXPECT_EQ(Post(id, "Content-Length: 99999999\r\n", "hello"), "");
  EXPECT_EQ(Post(wsConn->Guid(), "Content-Length: 5\r\n", "hello"), "") << "a WebSocket connection takes no posts";
  EXPECT_EQ(Post("{00000000-0000-0000-0000-000000000000}", "Content-Length: 5\r\n", "hello"), "");
  // Taken: delivered as the stream's own message, answered with an empty page.
  EXPECT_EQ(StatusLine(Post(id, "Content-Length: 5\r\n", "hello")), "HTTP/1.1 200 OK");
  std::lock_guard<std::mutex> g(lock);
  // One entry for seven posts: none of the six refused ones left a message behind.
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
    // The refusal closes the connection without sending a status line.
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
  // An accepted stream stays open, so just the expected number of bytes is taken; reading to the
  // end would wait for a close.
  EXPECT_EQ(Take(c, want.size()), want);
}

struct EventStreamPostsTest : EventStreamTest, ::testing::WithParamInterface<TwsNotifyEvent> {};

// Every handler broadcasts what was posted to every stream and echoes it to its own: posts to several streams at
// once must all be answered and delivered (no handler may run where a writer to a stream waits for it), and each
// stream's handlers see one text at a time, each poster's texts in the order it sent them.
TEST_P(EventStreamPostsTest, PostsToSeveralStreamsWhoseHandlersBroadcastAreAllDeliveredInOrder) {
  std::unique_ptr<MainThread> mainThread;
  if (GetParam() != neNoSync) mainThread = std::make_unique<MainThread>(*server);
  server->SetNotifyEvents(GetParam());
  std::map<std::string, int> inside;
  std::atomic<bool> overlapped{false}, offMain{false};
  server->OnMessage = [&](TkfxWSConnection& c, const std::string& text) {
    if (mainThread && !mainThread->loop.IsMainThread()) offMain = true;
    {
      std::lock_guard<std::mutex> g(lock);
      if (++inside[c.Guid()] > 1) overlapped = true;
      messages.push_back(c.Guid() + " " + text);
    }
    server->Broadcast(text);
    static_cast<TkfxWSConnectionServer&>(c).WriteData("echo " + text);
    std::lock_guard<std::mutex> g(lock);
    --inside[c.Guid()];
  };
  Start();
  constexpr int kStreams = 3, kPosters = 2, kPosts = 20;
  std::vector<std::unique_ptr<StreamReader>> streams;
  std::vector<std::string> ids;
  for (int s = 0; s < kStreams; ++s) {
    streams.push_back(std::make_unique<StreamReader>(Port()));
    ids.push_back(Open(streams.back()->client));
    ASSERT_EQ(ids.back().size(), 32u);
    ASSERT_TRUE(rest.empty());
    streams.back()->Start();
  }
  std::atomic<int> refused{0};
  std::vector<std::thread> posters;
  for (int s = 0; s < kStreams; ++s)
    for (int p = 0; p < kPosters; ++p)
      posters.emplace_back([&, s, p] {
        for (int i = 0; i < kPosts && refused == 0; ++i) {
          const std::string text = "s" + std::to_string(s) + "p" + std::to_string(p) + "n" + std::to_string(i);
          const std::string answer = Post(ids[s], "Content-Length: " + std::to_string(text.size()) + "\r\n", text);
          if (StatusLine(answer) != "HTTP/1.1 200 OK") ++refused;
        }
      });
  for (auto& t : posters) t.join();
  EXPECT_EQ(refused, 0);
  constexpr std::size_t kAll = kStreams * kPosters * kPosts;
  ASSERT_TRUE(WaitFor([&] { return Messages().size() == kAll; }, 10000)) << Messages().size();
  EXPECT_FALSE(overlapped) << "a stream's handlers ran for two texts at once";
  EXPECT_FALSE(offMain);
  const auto got = Messages();
  for (int s = 0; s < kStreams; ++s)
    for (int p = 0; p < kPosters; ++p) {
      const std::string poster = "s" + std::to_string(s) + "p" + std::to_string(p) + "n";
      std::vector<std::string> seen, sent;
      for (const auto& m : got)
        if (m.find(" " + poster) != std::string::npos) seen.push_back(m);
      for (int i = 0; i < kPosts; ++i) sent.push_back(ids[s] + " " + poster + std::to_string(i));
      EXPECT_EQ(seen, sent);
    }
  // Every stream got every broadcast, and the echoes of its own posts.
  for (auto& r : streams) {
    EXPECT_TRUE(WaitFor([&] { return r->Count("\r\ndata: s") == kAll; }, 10000)) << r->Count("\r\ndata: s");
    EXPECT_EQ(r->Count("\r\ndata: echo s"), std::size_t{kPosters * kPosts});
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, EventStreamPostsTest, ::testing::Values(neNoSync, neSynchronous, neAsynchronous),
                         [](const auto& info) {
                           return std::string(info.param == neNoSync        ? "NoSync"
                                              : info.param == neSynchronous ? "Synchronous"
                                                                            : "Asynchronous");
                         });

// The body of a post may come after its head, and in pieces: the text delivered is always the whole body.
TEST_F(EventStreamTest, APostWhoseBodyComesLateOrInPiecesIsDeliveredWhole) {
  Start();
  RawClient stream(Port());
  const std::string id = Open(stream);
  const std::string head = "POST /kfx/xhr/" + id + " HTTP/1.1\r\nHost: x\r\nContent-Length: 11\r\n\r\n";
  const std::vector<std::vector<std::string>> cases = {
      {head, "late body 1"},
      {head + "pie", "ces o", "f 2"},
      {head + "h", "", "ead+body 3"},
  };
  std::vector<std::string> want;
  for (const auto& pieces : cases) {
    RawClient p(Port());
    std::string body;
    for (const auto& piece : pieces) {
      p.Send(piece);
      // Longer than ReadTimeOut: the server has seen each piece on its own before the next comes.
      std::this_thread::sleep_for(std::chrono::milliseconds(80));
    }
    EXPECT_EQ(StatusLine(p.ReadAll()), "HTTP/1.1 200 OK");
    want.push_back(id + " " + (pieces[0] + pieces[1] + (pieces.size() > 2 ? pieces[2] : "")).substr(head.size()));
  }
  EXPECT_EQ(Messages(), want);
}

// Posts whose bodies never come (more of them than there are work-operation threads) hold up no plain request
// nor a whole post meanwhile, and are dropped unanswered once the body time limit passes.
TEST_F(EventStreamTest, StalledPostBodiesHoldUpNothingElseAndAreDroppedAtTheBodyTimeLimit) {
  server->Limits.BodyIdleTimeOut = 1500;
  onGet = [](TkfxContext&, TkfxHTTPRequestInfo&, TkfxHTTPResponseInfo& rs) { rs.ContentText = "plain"; };
  Start();
  RawClient stream(Port());
  const std::string id = Open(stream);
  std::vector<std::unique_ptr<RawClient>> stalled;
  for (int i = 0; i < 12; ++i) {
    stalled.push_back(std::make_unique<RawClient>(Port()));
    stalled.back()->Send("POST /kfx/xhr/" + id + " HTTP/1.1\r\nHost: x\r\nContent-Length: 9\r\n\r\nstall");
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  for (int i = 0; i < 3; ++i) {
    RawClient get(Port());
    get.Send("GET /plain HTTP/1.1\r\nHost: x\r\n\r\n");
    const std::string answer = get.ReadAll();
    EXPECT_EQ(StatusLine(answer), "HTTP/1.1 200 OK");
    EXPECT_NE(answer.find("\r\n\r\nplain"), std::string::npos);
  }
  EXPECT_EQ(StatusLine(Post(id, "Content-Length: 5\r\n", "whole")), "HTTP/1.1 200 OK");
  // All of that came while every stalled post still waited for its body.
  for (auto& c : stalled) {
    c->ReadSome(0);
    EXPECT_FALSE(c->Closed());
  }
  for (auto& c : stalled) {
    EXPECT_EQ(c->ReadAll(4000), "");
    EXPECT_TRUE(c->Closed());
  }
  EXPECT_EQ(Messages(), std::vector<std::string>{id + " whole"});
}

}  // namespace
