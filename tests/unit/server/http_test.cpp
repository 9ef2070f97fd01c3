#include <sys/stat.h>

#include <fstream>
#include <mutex>
#include <thread>

#include "platform/directory_root.h"
#include "tests/unit/server/server_fixture.h"

namespace corvane::testing {
namespace {

// The stream is a temporary, so it is flushed and closed when the statement ends and the content
// is in the file once the function returns. An existing file is truncated and rewritten under the
// same name, which the tests about changed files rely on. Binary mode keeps the byte count equal
// to content.size().
void WriteFile(const std::filesystem::path& p, const std::string& content) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

TEST_F(ServerTest, MalformedRequestsAreAnsweredAndClosed) {
  // Lowered so that the case with 60 generated headers fails on their number: together with Host
  // that makes 61, in only a few hundred bytes. The case with one 70000-byte value reaches the
  // same 431 through size instead.
  server->Limits.MaxHeaderCount = 50;
  int port = Start();
  struct Case {
    std::string request;
    std::string status;
  } cases[] = {
      {"GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request"},  // no Host on 1.1
      {"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello!", "HTTP/1.1 400 Bad Request"},
      {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n0\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"GET / HTTP/1.1\r\nHost: a\r\nBad Header: x\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"GET / HTTP/1.1\r\nHost: a\r\n" + std::string(100, 'X') + "\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"GET /" + std::string(20000, 'a') + " HTTP/1.1\r\nHost: a\r\n\r\n", "HTTP/1.1 414 URI Too Long"},
      {"GET / HTTP/1.1\r\nHost: a\r\nX: " + std::string(70000, 'v') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {[] {
         std::string r = "GET / HTTP/1.1\r\nHost: a\r\n";
         for (int i = 0; i < 60; ++i) r += "X-" + std::to_string(i) + ": v\r\n";
         return r + "\r\n";
       }(),
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"GET / HTTP/1.1\r\nHost: a\r\nExpect: 200-ok\r\n\r\n", "HTTP/1.1 417 Expectation Failed"},
  };
  // A new connection per case is needed because the server is expected to close after refusing.
  // The failure message shows just the first 80 bytes, as some requests are tens of thousands of
  // bytes long.
  for (auto& c : cases) {
    RawClient client(port);
    client.Send(c.request);
    std::string answer = client.ReadAll();
    EXPECT_EQ(StatusLine(answer), c.status) << c.request.substr(0, 80);
    EXPECT_TRUE(client.Closed()) << c.request.substr(0, 80);
    EXPECT_NE(answer.find("\r\nServer: Corvane 4.4.9\r\n"), std::string::npos);
  }
  // Checked once after the loop: a single malformed request that slipped through to the handler
  // would make this non-zero.
  EXPECT_EQ(commands, 0);
}

TEST_F(ServerTest, HeadThatTricklesInIsDropped) {
  // The limit has to cover the whole head. The loop below sends another header line after each
  // wait of 100, so a timer restarted by incoming data would never reach 400, whereas a deadline
  // counted from the start passes after a handful of lines.
  server->Limits.HeadTimeOut = 400;
  int port = Start();
  RawClient c(port);
  c.Send("GET / HTTP/1.1\r\n");
  auto t0 = std::chrono::steady_clock::now();
  bool closed = false;
  for (int i = 0; i < 30 && !closed; ++i) {
    // A failed send also means that the server has gone, but closed is still false then, so the
    // check after the loop asks WaitClosed once more. Thirty rounds bound the test if the server
    // never hangs up.
    if (!c.Send("X: y\r\n")) break;
    closed = c.WaitClosed(100);
  }
  EXPECT_TRUE(closed || c.WaitClosed(1000));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
  EXPECT_EQ(commands, 0);
}

// The record's named fields come from the head as a look-up in its lines would find them: names in any case,
// the first of repeated fields, empty when absent; the lines themselves keep every field in order. An answer whose
// text is big leaves whole, its head first.
TEST_F(ServerTest, TheRecordNamesTheFirstOfEachFieldInAnyCase) {
  std::mutex m;
  std::vector<std::string> seen;
  onGet = [&](TkfxContext&, TkfxHTTPRequestInfo& rq, TkfxHTTPResponseInfo& rs) {
    std::lock_guard<std::mutex> g(m);
    seen = {rq.Host, rq.ContentType, rq.Accept, rq.UserAgent, rq.Connection, std::to_string(rq.RawHeaders.Count())};
    rs.ContentType = "text/plain";
    rs.ContentText = rq.Document == "/big" ? std::string(300000, 'b') : "ok";
  };
  server->SetKeepAlive(true);
  int port = Start();
  struct Case {
    std::string head;
    std::vector<std::string> want;  // Host, Content-Type, Accept, User-Agent, Connection, line count
  } cases[] = {
      {"host: h1\r\nACCEPT: a/b\r\nuser-agent: ua 1\r\nCoNnEcTiOn: keep-alive\r\ncontent-type: t/x\r\n",
       {"h1", "t/x", "a/b", "ua 1", "keep-alive", "5"}},
      {"Host: first\r\nAccept: one\r\nHost: second\r\nAccept: two\r\nX-Accept: no\r\n",
       {"first", "", "one", "", "", "5"}},
      {"Host:\r\nUser-Agentx: no\r\nConnectio: no\r\n", {"", "", "", "", "", "3"}},
  };
  for (auto& c : cases) {
    RawClient client(port);
    client.Send("GET / HTTP/1.1\r\n" + c.head + "\r\n");
    std::string answer = client.ReadUntil("ok");
    EXPECT_EQ(StatusLine(answer), "HTTP/1.1 200 OK") << c.head;
    std::lock_guard<std::mutex> g(m);
    EXPECT_EQ(seen, c.want) << c.head;
  }
  RawClient big(port);
  big.Send("GET /big HTTP/1.1\r\nHost: x\r\n\r\nGET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  const std::string r = big.ReadAll();
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 300000\r\n";
  ASSERT_EQ(r.compare(0, head.size(), head), 0) << r.substr(0, 200);
  const std::size_t body = r.find("\r\n\r\n") + 4;
  EXPECT_EQ(r.substr(body, 300000), std::string(300000, 'b'));
  EXPECT_EQ(r.compare(body + 300000, 17, "HTTP/1.1 200 OK\r\n"), 0) << "the next answer follows the big one";
  EXPECT_TRUE(big.Closed());
  std::lock_guard<std::mutex> g(m);  // the handler's last write to `seen` is done before it goes
}

TEST_F(ServerTest, KeepAliveFollowsTheOptionAndTheRequest) {
  onGet = [](TkfxContext&, TkfxHTTPRequestInfo& rq, TkfxHTTPResponseInfo& rs) { rs.ContentText = "doc=" + rq.Document; };
  int port = Start();
  {  // option off: every answer closes
    RawClient c(port);
    // Both requests go out in one write, so the second is probably already waiting at the server
    // when the first is answered. With the option off it must be discarded, not served from the
    // buffer.
    c.Send("GET /a HTTP/1.1\r\nHost: x\r\n\r\nGET /b HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string r = c.ReadAll();
    EXPECT_NE(r.find("Connection: close"), std::string::npos);
    EXPECT_NE(r.find("doc=/a"), std::string::npos);
    EXPECT_EQ(r.find("doc=/b"), std::string::npos);
  }
  // Switched while the server is running; the connections opened from here on are expected to
  // follow the new setting without a restart.
  server->SetKeepAlive(true);
  {  // pipelined HTTP/1.1 requests on one connection; the last asks to close
    RawClient c(port);
    // The first answer must leave the bytes of the second request intact, and the second request
    // ends the connection itself, which lets ReadAll finish. The path also checks decoding: /b%20c
    // reaches the handler as "/b c".
    c.Send("GET /a HTTP/1.1\r\nHost: x\r\n\r\nGET /b%20c HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    std::string r = c.ReadAll();
    EXPECT_NE(r.find("doc=/a"), std::string::npos);
    EXPECT_NE(r.find("doc=/b c"), std::string::npos);
    EXPECT_TRUE(c.Closed());
  }
  {  // HTTP/1.0 stays open only when it asks
    RawClient c(port);
    c.Send("GET /a HTTP/1.0\r\n\r\n");
    c.ReadAll();
    EXPECT_TRUE(c.Closed());
    RawClient k(port);
    k.Send("GET /a HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    // ReadUntil stops at the expected text, since this connection is meant to stay open and there
    // is no close to read up to.
    std::string r = k.ReadUntil("doc=/a");
    EXPECT_NE(r.find("Connection: keep-alive"), std::string::npos);
    EXPECT_FALSE(k.WaitClosed(200));
  }
}

// The credentials are looked for only when the head has an Authorization field: found in any case of its name,
// the first of two counting, and none for a request without one after a request with one (same connection).
TEST_F(ServerTest, CredentialsComeFromTheAuthorizationFieldInAnyCase) {
  std::mutex m;
  std::vector<std::string> seen;
  onGet = [&](TkfxContext&, TkfxHTTPRequestInfo& rq, TkfxHTTPResponseInfo& rs) {
    std::lock_guard<std::mutex> g(m);
    seen.push_back(rq.AuthType + "|" + rq.AuthUsername + "|" + rq.AuthPassword + "|" + (rq.AuthExists ? "1" : "0"));
    rs.ContentText = "ok" + std::to_string(seen.size());
  };
  server->SetKeepAlive(true);
  for (bool inlineHandlers : {false, true}) {
    SCOPED_TRACE(inlineHandlers ? "handlers inline" : "handlers on work-operation threads");
    server->IOHandlerOptions.IOCP.InlineHandlers = inlineHandlers;
    const int port = Start();
    {
      std::lock_guard<std::mutex> g(m);
      seen.clear();
    }
    RawClient c(port);
    const char* heads[] = {
        "GET /1 HTTP/1.1\r\nHost: x\r\nauthorization: Basic dTpwOnE=\r\n\r\n", "GET /2 HTTP/1.1\r\nHost: x\r\n\r\n",
        "GET /3 HTTP/1.1\r\nAUTHORIZATION: Basic YTpi\r\nHost: x\r\nAuthorization: Basic Yzpk\r\n\r\n",
        "GET /4 HTTP/1.1\r\nHost: x\r\nX-Authorization: Basic YTpi\r\nConnection: close\r\n\r\n"};
    for (std::size_t i = 0; i < std::size(heads); ++i) {
      c.Send(heads[i]);
      const std::string answer = i + 1 < std::size(heads) ? c.ReadUntil("ok" + std::to_string(i + 1)) : c.ReadAll();
      EXPECT_NE(answer.find("ok" + std::to_string(i + 1)), std::string::npos) << i;
    }
    std::lock_guard<std::mutex> g(m);
    const std::vector<std::string> want = {"Basic|u|p:q|1", "|||0", "Basic|a|b|1", "|||0"};
    EXPECT_EQ(seen, want);
    server->SetActive(false);
  }
}

// A loop's connection serves request after request with the same records: nothing of one request or its answer
// may reach the next (on the work-operation threads and with the handler on the loop).
TEST_F(ServerTest, AKeptAliveRequestStartsFromNothing) {
  struct Seen {
    std::string document, query, user, body;
    std::size_t params = 0;
  };
  std::mutex m;
  std::vector<Seen> seen;
  onGet = [&](TkfxContext&, TkfxHTTPRequestInfo& rq, TkfxHTTPResponseInfo& rs) {
    std::lock_guard<std::mutex> g(m);
    seen.push_back({rq.Document, rq.QueryParams, rq.AuthUsername, rq.PostStream ? rq.PostStream->ReadAllText() : "",
                    rq.Params.Count()});
    if (rq.Document == "/first") {
      rs.ResponseNo = 201;
      rs.ContentType = "text/x-first";
      rs.CustomHeaders.Add("X-First", "1");
      rs.ContentText = "first-answer";
    } else {
      rs.ContentText = "second-answer";
    }
  };
  server->SetKeepAlive(true);
  for (bool inlineHandlers : {false, true}) {
    SCOPED_TRACE(inlineHandlers ? "handlers inline" : "handlers on work-operation threads");
    server->IOHandlerOptions.IOCP.InlineHandlers = inlineHandlers;
    int port = Start();
    seen.clear();
    RawClient c(port);
    c.Send("POST /first?a=1 HTTP/1.1\r\nHost: x\r\nAuthorization: Basic dTpw\r\nContent-Length: 5\r\n\r\nhello");
    std::string first = c.ReadUntil("first-answer");
    EXPECT_EQ(StatusLine(first), "HTTP/1.1 201 Created");
    c.Send("GET /second HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    std::string second = c.ReadAll();
    EXPECT_EQ(StatusLine(second), "HTTP/1.1 200 OK");
    EXPECT_NE(second.find("second-answer"), std::string::npos);
    EXPECT_EQ(second.find("X-First"), std::string::npos);
    EXPECT_EQ(second.find("text/x-first"), std::string::npos);
    std::lock_guard<std::mutex> g(m);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].user, "u");
    EXPECT_EQ(seen[0].body, "hello");
    EXPECT_EQ(seen[0].params, 1u);
    EXPECT_EQ(seen[1].document, "/second");
    EXPECT_EQ(seen[1].query, "");
    EXPECT_EQ(seen[1].user, "");
    EXPECT_EQ(seen[1].body, "");
    EXPECT_EQ(seen[1].params, 0u);
    server->SetActive(false);
  }
}

TEST_F(ServerTest, ExpectContinueThenBody) {
  std::mutex m;
  std::string seen;
  onGet = [&](TkfxContext&, TkfxHTTPRequestInfo& rq, TkfxHTTPResponseInfo& rs) {
    std::lock_guard<std::mutex> g(m);
    seen = rq.PostStream ? rq.PostStream->ReadAllText() : "";
    rs.ContentText = "ok";
  };
  int port = Start();
  RawClient c(port);
  c.Send("POST /p HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
  EXPECT_EQ(c.ReadUntil("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
  c.Send("hello");
  EXPECT_EQ(StatusLine(c.ReadAll()), "HTTP/1.1 200 OK");
  std::lock_guard<std::mutex> g(m);
  EXPECT_EQ(seen, "hello");
}

TEST_F(ServerTest, ChunkedBodyAndFormParametersReachTheHandler) {
  std::mutex m;
  std::string body, a, b, q;
  onGet = [&](TkfxContext&, TkfxHTTPRequestInfo& rq, TkfxHTTPResponseInfo& rs) {
    std::lock_guard<std::mutex> g(m);
    body = rq.PostStream->ReadAllText();
    a = rq.Params.Values("a");
    b = rq.Params.Values("b");
    q = rq.Params.Values("q");
    rs.ContentText = "ok";
  };
  int port = Start();
  RawClient c(port);
  c.Send("POST /form?q=1%2B1 HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n"
         "Transfer-Encoding: chunked\r\n\r\n4\r\na=x+\r\n7;ext=1\r\ny&b=%41\r\n0\r\n\r\n");
  EXPECT_EQ(StatusLine(c.ReadAll()), "HTTP/1.1 200 OK");
  std::lock_guard<std::mutex> g(m);
  EXPECT_EQ(body, "a=x+y&b=%41");
  EXPECT_EQ(a, "x y");
  EXPECT_EQ(b, "A");
  EXPECT_EQ(q, "1+1");
}

TEST_F(ServerTest, MemoryBodiesAreBounded) {
  server->Limits.MaxMemoryPostSize = 1000;
  int port = Start();
  RawClient c(port);
  // No body byte is sent, so the refusal has to come from the announced length alone; a server
  // that waited for the 5000 bytes first would not answer here.
  c.Send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5000\r\n\r\n");
  EXPECT_EQ(StatusLine(c.ReadAll()), "HTTP/1.1 413 Payload Too Large");
  RawClient chunked(port);
  chunked.Send("POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n");
  // Chunk sizes are hexadecimal: 64 is 100 bytes. No total is announced, so the server must count
  // as it reads; the limit of 1000 is passed by the eleventh of the twenty chunks. The closing
  // zero chunk is never sent, so the answer must come in the middle of the body. Send results are
  // ignored because the server may already have closed.
  for (int i = 0; i < 20; ++i) chunked.Send("64\r\n" + std::string(100, 'x') + "\r\n");
  EXPECT_EQ(StatusLine(chunked.ReadAll()), "HTTP/1.1 413 Payload Too Large");
  EXPECT_EQ(commands, 0);
}

TEST_F(ServerTest, TheApplicationsOwnBodyStreamTakesAnyBody) {
  server->Limits.MaxMemoryPostSize = 1000;
  TempDir dir;
  const std::string path = (dir.path / "body.bin").string();
  // The hook decides by the request headers and hands ownership over through the unique_ptr.
  // Leaving the pointer empty, as happens for other content types, means that the body is kept in
  // memory and its limit applies.
  server->OnCreatePostStream = [&](TkfxContext&, const TkfxHeaderList& headers, std::unique_ptr<TkfxStream>& stream) {
    if (headers.Values("Content-Type") == "application/octet-stream")
      stream = std::make_unique<TkfxHandleFileStream>(path, TkfxFileMode::fmCreate);
  };
  // Starts at -1, the same value the handler stores when there is no stream, so neither a handler
  // that did not run nor a missing body can pass for a real size.
  std::atomic<std::int64_t> seen{-1};
  onGet = [&](TkfxContext&, TkfxHTTPRequestInfo& rq, TkfxHTTPResponseInfo& rs) {
    seen = rq.PostStream ? rq.PostStream->Size() : -1;
    rs.ContentText = "stored";
  };
  const int port = Start();
  const std::string body(3 * 1024 * 1024, 'q');  // far past the memory limit
  RawClient c(port);
  c.Send("POST /put HTTP/1.1\r\nHost: x\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body);
  EXPECT_EQ(StatusLine(c.ReadAll(10000)), "HTTP/1.1 200 OK");
  EXPECT_EQ(seen, static_cast<std::int64_t>(body.size()));
  // The file itself is measured as well, since the size reported by the stream would not show that
  // the bytes reached the path chosen by the hook.
  EXPECT_EQ(std::filesystem::file_size(path), body.size());
  RawClient other(port);  // without a stream of the application's: the memory limit holds
  other.Send("POST /put HTTP/1.1\r\nHost: x\r\nContent-Type: text/plain\r\nContent-Length: 5000\r\n\r\n");
  EXPECT_EQ(StatusLine(other.ReadAll()), "HTTP/1.1 413 Payload Too Large");
}

TEST_F(ServerTest, AStalledHandlerHoldsUpOnlyItsOwnConnection) {
  server->IOHandlerOptions.IOHandlerType = TwsIOHandler::iohIOCP;
  // The thread counts are fixed small so that the outcome does not depend on the machine: with two
  // work threads, one stalled handler leaves exactly one for the other connections.
  server->IOHandlerOptions.IOCP.IOCPThreads = 1;
  server->IOHandlerOptions.IOCP.WorkOpThreads = 2;
  std::atomic<bool> release{false};
  onGet = [&](TkfxContext&, TkfxHTTPRequestInfo& rq, TkfxHTTPResponseInfo& rs) {
    // The wait is bounded at 500 rounds of 10 ms, about 5 seconds, so that a failing test still
    // ends instead of hanging when release is not set.
    if (rq.Document == "/stall")
      for (int i = 0; i < 500 && !release; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    rs.ContentText = "done " + rq.Document;
  };
  const int port = Start();
  RawClient stalled(port);
  stalled.Send("GET /stall HTTP/1.1\r\nHost: x\r\n\r\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // its handler holds one of the two threads
  // The requests run one after another because a single thread is left for them. The read limit of
  // 2000 is well below the 5-second stall, so an answer that had to wait for the stalled handler
  // from the beginning would come too late.
  for (const char* path : {"/a", "/b", "/c"}) {  // every other connection is still answered at once
    RawClient c(port);
    c.Send(std::string("GET ") + path + " HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_NE(c.ReadUntil(std::string("done ") + path, 2000).find(std::string("done ") + path), std::string::npos)
        << path;
  }
  // Lets the first handler finish, then checks that its own answer still arrives: the stalled
  // connection was delayed, not lost.
  release = true;
  EXPECT_NE(stalled.ReadUntil("done /stall").find("done /stall"), std::string::npos);
}

TEST_F(ServerTest, HandlerExceptionBecomes500WithItsMessage) {
  std::atomic<int> reported{0};
  server->OnException = [&](TkfxWSConnection&, const std::exception&) { ++reported; };
  // The angle brackets are there to test escaping: the message is put into an HTML answer, so
  // "disk <gone>" has to come out as "disk &lt;gone&gt;".
  onGet = [](TkfxContext&, TkfxHTTPRequestInfo&, TkfxHTTPResponseInfo&) { throw std::runtime_error("disk <gone>"); };
  int port = Start();
  RawClient c(port);
  c.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string r = c.ReadAll();
  EXPECT_EQ(StatusLine(r), "HTTP/1.1 500 Internal Server Error");
  EXPECT_NE(r.find("disk &lt;gone&gt;"), std::string::npos);
  // The exception is reported to the hook exactly once, in addition to being turned into the
  // answer.
  EXPECT_EQ(reported, 1);
}

TEST_F(ServerTest, HeadAnswersCarryNoBody) {
  // The text is exactly 12 bytes long, which is the Content-Length expected below. HEAD runs the
  // same handler as GET and announces the size of the body it leaves out.
  onGet = [](TkfxContext&, TkfxHTTPRequestInfo&, TkfxHTTPResponseInfo& rs) { rs.ContentText = "twelve bytes"; };
  int port = Start();
  RawClient c(port);
  c.Send("HEAD / HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string r = c.ReadAll();
  EXPECT_NE(r.find("Content-Length: 12\r\n"), std::string::npos);
  // The offset of 4 skips the blank line that ends the head; anything after it would be read by a
  // keep-alive client as the start of the next answer.
  EXPECT_EQ(r.substr(r.find("\r\n\r\n") + 4), "");
}

TEST_F(ServerTest, OtherMethodsGoToCommandOther) {
  std::mutex m;
  std::string method;
  server->OnCommandOther = [&](TkfxContext&, TkfxHTTPRequestInfo& rq, TkfxHTTPResponseInfo& rs) {
    std::lock_guard<std::mutex> g(m);
    method = rq.Command;
    rs.ResponseNo = 204;
  };
  int port = Start();
  RawClient c(port);
  c.Send("DELETE /thing HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(StatusLine(c.ReadAll()), "HTTP/1.1 204 No Content");
  {
    std::lock_guard<std::mutex> g(m);
    EXPECT_EQ(method, "DELETE");
  }
  EXPECT_EQ(commands, 0);
}

TEST_F(ServerTest, SessionsAreStartedAndFoundAgain) {
  server->SetSessionState(true);
  server->SetAutoStartSession(true);
  std::mutex m;
  std::vector<std::string> ids;
  onGet = [&](TkfxContext&, TkfxHTTPRequestInfo& rq, TkfxHTTPResponseInfo& rs) {
    std::lock_guard<std::mutex> g(m);
    ids.push_back(rq.Session ? rq.Session->SessionID : "");
    rs.ContentText = "s";
  };
  int port = Start();
  RawClient a(port);
  a.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string r = a.ReadAll();
  auto pos = r.find("Set-Cookie: KFXSESSIONID=");
  ASSERT_NE(pos, std::string::npos);
  std::string id = r.substr(pos + 25, 32);
  RawClient b(port);
  b.Send("GET / HTTP/1.1\r\nHost: x\r\nCookie: other=1; KFXSESSIONID=" + id + "\r\n\r\n");
  std::string r2 = b.ReadAll();
  EXPECT_EQ(r2.find("Set-Cookie"), std::string::npos);
  std::lock_guard<std::mutex> g(m);
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_EQ(ids[0], id);
  EXPECT_EQ(ids[1], id);
}

// --- Document root

class DocumentRootTest : public ServerTest {
 protected:
  // Builds a tree in which www is the root and secret.txt lies just outside it. Two links lead out
  // of the root, one to the file and one to the parent directory, so /link.txt and /up/secret.txt
  // contain no dots at all. The handler's 404 with the text "app" is the marker by which tests
  // recognise that the document root passed a request on.
  void SetUp() override {
    ServerTest::SetUp();
    WriteFile(dir.path / "www" / "index.html", "<p>index</p>");
    WriteFile(dir.path / "www" / "sub dir" / "a.css", "body{}");
    WriteFile(dir.path / "secret.txt", "SECRET");
    std::filesystem::create_symlink(dir.path / "secret.txt", dir.path / "www" / "link.txt");
    std::filesystem::create_directory_symlink(dir.path, dir.path / "www" / "up");
    onGet = [](TkfxContext&, TkfxHTTPRequestInfo&, TkfxHTTPResponseInfo& rs) {
      rs.ResponseNo = 404;
      rs.ContentText = "app";
    };
  }
  // Sends the target exactly as given, without cleaning or encoding it, so dot segments and
  // escapes reach the server unchanged. The server must have been started; each call uses its own
  // connection.
  std::string Get(const std::string& target) {
    RawClient c(Port());
    c.Send("GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n");
    return c.ReadAll();
  }
  TempDir dir;
};

TEST_F(DocumentRootTest, ServesFilesBelowTheRootOnly) {
  // The root is tried with and without a trailing slash, since a path check by prefix can easily
  // differ between the two. The server is started in the first round only; the second round
  // changes the root while it runs.
  for (const char* root : {"www", "www/"}) {
    server->SetDocumentRoot((dir.path / root).string());
    if (!server->Active()) Start();
    // Reset per round, so that the count of 1 below stands for the missing file alone and the two
    // served files add nothing.
    commands = 0;
    std::string r = Get("/index.html");
    EXPECT_EQ(StatusLine(r), "HTTP/1.1 200 OK") << root;
    EXPECT_NE(r.find("Content-Type: text/html"), std::string::npos);
    EXPECT_NE(r.find("<p>index</p>"), std::string::npos);
    EXPECT_EQ(commands, 0);
    EXPECT_NE(Get("/sub%20dir/a.css").find("Content-Type: text/css"), std::string::npos);
    EXPECT_NE(Get("/missing.html").find("app"), std::string::npos);
    EXPECT_EQ(commands, 1);
  }
  const char* attacks[] = {"/../secret.txt",     "/%2e%2e/secret.txt",       "/sub%20dir/..%2F..%2Fsecret.txt",
                           "/%2E%2E/%2E%2E/etc/passwd", "/link.txt",       "/up/secret.txt",
                           "//etc/passwd",       "/index.html%00.png",       "/..\\secret.txt",
                           "/sub%20dir/../../secret.txt", "/sub%20dir/"};
  for (const char* a : attacks) {
    std::string r = Get(a);
    // Two contents are looked for: the text of secret.txt, and "root:", which is how a passwd file
    // usually begins. The check for "app" is needed too, because an empty answer would satisfy
    // both of these.
    EXPECT_EQ(r.find("SECRET"), std::string::npos) << a;
    EXPECT_EQ(r.find("root:"), std::string::npos) << a;
    EXPECT_NE(r.find("app"), std::string::npos) << a;  // falls through to the application
  }
}

// Small files are kept in memory between requests: what is served must still follow the disk, within the short
// time a kept file is trusted without a look.
TEST_F(DocumentRootTest, ServesWhatIsOnDiskNow) {
  server->SetDocumentRoot((dir.path / "www").string());
  Start();
  // The two waits serve different ends. settle lets a freshly written file grow older than
  // kSettled, while lapse outlasts kTrusted, the time in which a kept file is served without
  // looking at the disk. Reading right after a change without lapse could rightly return the old
  // text.
  const auto settle = [] { std::this_thread::sleep_for(TkfxDirectoryRoot::kSettled + std::chrono::milliseconds(20)); };
  const auto lapse = [] { std::this_thread::sleep_for(TkfxDirectoryRoot::kTrusted * 5); };
  const auto page = dir.path / "www" / "page.html";
  // Returns the part after the head, or the whole answer if there is no blank line, so that a
  // broken answer shows up in the failed comparison.
  auto body = [&] {
    const std::string r = Get("/page.html");
    const auto at = r.find("\r\n\r\n");
    return at == std::string::npos ? r : r.substr(at + 4);
  };
  WriteFile(page, "one");
  settle();
  EXPECT_EQ(body(), "one");
  EXPECT_EQ(body(), "one");  // from memory
  WriteFile(page, "two!");  // rewritten in place
  lapse();
  EXPECT_EQ(body(), "two!");
  // Rewritten again at once, to the same size: times that a coarse file system clock may leave as they were
  // must not keep the older text.
  WriteFile(page, "2wo!");
  // Only lapse is used here, so the file is read while its last change is still recent. "two!" and
  // "2wo!" are both 4 bytes, so the size cannot give the change away.
  lapse();
  EXPECT_EQ(body(), "2wo!");
  // Asked again once the file has settled, in case the earlier text was kept and comes back.
  settle();
  EXPECT_EQ(body(), "2wo!");
  WriteFile(dir.path / "www" / "next.html", "three");
  // A rename puts a different file under the known name, unlike the rewrites above, which changed
  // the same file in place.
  std::filesystem::rename(dir.path / "www" / "next.html", page);  // replaced
  lapse();
  EXPECT_EQ(body(), "three");
  settle();
  EXPECT_EQ(body(), "three");
  // Replaced by a link that leads out of the root: refused although the name was served a moment ago.
  std::filesystem::remove(page);
  std::filesystem::create_symlink(dir.path / "secret.txt", page);
  lapse();
  std::string r = Get("/page.html");
  EXPECT_EQ(r.find("SECRET"), std::string::npos);
  EXPECT_NE(r.find("app"), std::string::npos);
  // An absolute link that stays inside the root is followed.
  std::filesystem::create_symlink(dir.path / "www" / "index.html", dir.path / "www" / "abs.html");
  EXPECT_NE(Get("/abs.html").find("<p>index</p>"), std::string::npos);
  // A FIFO is never opened (reading it would wait for a writer): the request goes on to the application.
  ASSERT_EQ(::mkfifo((dir.path / "www" / "fifo.html").c_str(), 0600), 0);
  EXPECT_NE(Get("/fifo.html").find("app"), std::string::npos);
  // A file larger than what is kept in memory comes whole, from the file.
  std::string big(200000, 'x');
  // Marks every 997th byte with a changing letter (a at 0, j at 997, s at 1994), so that a block
  // sent twice, dropped or out of order is noticed; a run of plain x would hide it.
  for (std::size_t i = 0; i < big.size(); i += 997) big[i] = static_cast<char>('a' + i % 26);
  WriteFile(dir.path / "www" / "big.html", big);
  r = Get("/big.html");
  // Without this stop a missing blank line would make find return npos, and adding 4 would wrap
  // round to offset 3.
  ASSERT_NE(r.find("\r\n\r\n"), std::string::npos);
  EXPECT_EQ(r.substr(r.find("\r\n\r\n") + 4), big);
}

// --- Forwarding

TEST_F(ServerTest, ForwardedRequestCarriesFilteredHeadersAndOrigin) {
  TkfxWebSocketHTTPServer upstream;
  upstream.SetNotifyEvents(neNoSync);
  upstream.SetPort(0);
  upstream.Bindings().push_back({"127.0.0.1", 0, TkfxIPVersion::Id_IPv4, false});
  std::mutex m;
  std::string upHeaders, upBody, upDoc;
  upstream.OnCommandGet = [&](TkfxContext&, TkfxHTTPRequestInfo& rq, TkfxHTTPResponseInfo& rs) {
    std::lock_guard<std::mutex> g(m);
    upHeaders = rq.RawHeaders.Text();
    upDoc = rq.Document;
    upBody = rq.PostStream ? rq.PostStream->ReadAllText() : "";
    rs.ResponseNo = 201;
    rs.ContentType = "text/plain";
    rs.ContentText = "from upstream";
    rs.CustomHeaders.Add("X-Up", "1");
  };
  upstream.SetActive(true);
  int upPort = upstream.BoundPorts().at(0);
  std::atomic<int> after{0};
  server->OnBeforeForwardHTTP = [&](TkfxWSConnection&, TkfxHTTPRequestInfo&, TkfxWSServerForwardHTTP& f) {
    f.Enabled = true;
    f.URL = "http://127.0.0.1:" + std::to_string(upPort);
    f.Document = "/api" + f.Document;
  };
  server->OnAfterForwardHTTP = [&](TkfxWSConnection&, TkfxHTTPRequestInfo&, TkfxHTTPResponseInfo&,
                                   const std::exception* e) { after += e ? 100 : 1; };
  int port = Start();
  RawClient c(port);
  c.Send("POST /thing HTTP/1.1\r\nHost: front.example\r\nContent-Length: 4\r\nConnection: keep-alive\r\n"
         "X-Custom: yes\r\nContent-Type: text/plain\r\n\r\nbody");
  std::string r = c.ReadAll();
  EXPECT_EQ(StatusLine(r), "HTTP/1.1 201 Created");
  EXPECT_NE(r.find("from upstream"), std::string::npos);
  EXPECT_NE(r.find("X-Up: 1"), std::string::npos);
  std::lock_guard<std::mutex> g(m);
  EXPECT_EQ(upDoc, "/api/thing");
  EXPECT_EQ(upBody, "body");
  EXPECT_NE(upHeaders.find("X-Custom: yes"), std::string::npos);
  auto count = [&](const std::string& needle) {
    int n = 0;
    for (auto p = upHeaders.find(needle); p != std::string::npos; p = upHeaders.find(needle, p + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("X-Forwarded-For: 127.0.0.1"), 1);
  EXPECT_EQ(count("X-Forwarded-Host: front.example"), 1);
  EXPECT_EQ(count("keep-alive"), 0);
  EXPECT_EQ(count("Content-Length: 4"), 1);  // the client's own framing, not a copied header
  EXPECT_EQ(after, 1);
  EXPECT_EQ(commands, 0);
}

TEST_F(ServerTest, ForwardingToAnUnreachableUpstreamAnswers502) {
  const std::exception* seen = nullptr;
  std::atomic<bool> gotError{false};
  server->OnBeforeForwardHTTP = [&](TkfxWSConnection&, TkfxHTTPRequestInfo&, TkfxWSServerForwardHTTP& f) {
    f.Enabled = true;
    f.URL = "http://127.0.0.1:1";
  };
  server->OnAfterForwardHTTP = [&](TkfxWSConnection&, TkfxHTTPRequestInfo&, TkfxHTTPResponseInfo&,
                                   const std::exception* e) {
    seen = e;
    gotError = e != nullptr;
  };
  int port = Start();
  RawClient c(port);
  c.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(StatusLine(c.ReadAll()), "HTTP/1.1 502 Bad Gateway");
  EXPECT_TRUE(gotError);
  (void)seen;
}

// The names to drop are written in lower, upper and lower case again, so a case-sensitive
// comparison would let at least one through. What remains keeps its order, with a line end after
// each header, including the last.
TEST(FilterForwardHeaders, DropsTheListedNamesCaseInsensitively) {
  TkfxHeaderList h;
  h.AddLine("content-length: 5");
  h.AddLine("CONNECTION: close");
  h.AddLine("X-Keep: 1");
  h.AddLine("www-authenticate: Basic");
  h.AddLine("Accept: */*");
  EXPECT_EQ(TkfxWSHTTPServer::FilterForwardHeaders(h), "X-Keep: 1\r\nAccept: */*\r\n");
}

}  // namespace
}  // namespace corvane::testing
