#include "http/builtin_files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "resources/resources.h"
#include "support/text.h"
#include "tests/unit/server/server_fixture.h"
#include "tests/unit/test_client.h"

namespace {

using namespace corvane;
using namespace corvane::testing;

std::string FileText(const char* name) { return std::string(resources::Find(name).value_or("")); }

TEST(BuiltInFilesTest, ResponseMessagesJoinTheNamedFilesInOrder) {
  const std::string js = FileText("Corvane.js"), es = FileText("CorvaneEventSource.js");
  ASSERT_FALSE(js.empty());
  ASSERT_FALSE(es.empty());
  EXPECT_EQ(TkfxWSHTTPResponse::GetResponseMessage("Corvane.js"), js + "\r\n");
  EXPECT_EQ(TkfxWSHTTPResponse::GetResponseMessage("CORVANE.JS"), js + "\r\n") << "names ignore case";
  // An unknown name adds nothing, not even its CRLF, and the order is that of the list.
  EXPECT_EQ(TkfxWSHTTPResponse::GetResponseMessage("CorvaneEventSource.js,nope.js,Corvane.js"),
            es + "\r\n" + js + "\r\n");
  EXPECT_EQ(TkfxWSHTTPResponse::GetResponseMessage(" Corvane.js"), "") << "no trimming";
  EXPECT_EQ(TkfxWSHTTPResponse::GetResponseMessage(""), "");
}

// The classification is the masks "GET *.js *", "GET *.html *", "GET *.css *", "GET *WebSocketMain.swf *" and
// "GET *favicon*" (case-insensitive, the first that matches decides), found in one pass: the same answer for
// lines where literals overlap, repeat, change case or sit at either end.
TEST(BuiltInFilesTest, ClassificationIsThatOfTheMasks) {
  // Some lines sit just beside a mask. "GET /.js" and "GET /a.js?v=2 HTTP/1.1" have no space after
  // .js and match none; "GET /a.js.html HTTP/1.1" is a file by its .html; "GET /favicon.js
  // HTTP/1.1" matches two masks and goes to the files, which come first.
  const char* lines[] = {"GET /a.js HTTP/1.1",
                         "get /A.JS HTTP/1.1",
                         "GET /a.html HTTP/2",
                         "GET /a.css HTTP/1.1",
                         "GET /a.js.html HTTP/1.1",
                         "GET /a.html.js HTTP/1.1",
                         "GET /x.css?.js HTTP/1.1",
                         "GET /a.js?v=2 HTTP/1.1",
                         "GET .js HTTP/1.1",
                         "GET /.js",
                         "GET /WebSocketMain.swf HTTP/1.1",
                         "GET /websocketmain.SWF HTTP/1.1",
                         "GET /favicon.ico HTTP/1.1",
                         "GET /FAVICON",
                         "GET /favicon.js HTTP/1.1",
                         "POST /a.js HTTP/1.1",
                         "GET",
                         "GETx /a.js HTTP/1.1",
                         "GET /a.jsx HTTP/1.1",
                         "GET /fav HTTP/1.1",
                         "GET /a.htm HTTP/1.1",
                         "GET /..js  HTTP/1.1"};
  for (const char* line : lines) {
    using K = TkfxBuiltInRequest::Kind;
    // The masks themselves supply the expected answer, tried in their order of precedence, so a
    // new line can be added above without working out its result.
    K want = K::None;
    if (TextMatchesMask(line, "GET *.js *") || TextMatchesMask(line, "GET *.html *") ||
        TextMatchesMask(line, "GET *.css *"))
      want = K::Files;
    else if (TextMatchesMask(line, "GET *WebSocketMain.swf *"))
      want = K::Movie;
    else if (TextMatchesMask(line, "GET *favicon*"))
      want = K::Favicon;
    const TkfxBuiltInRequest got = ClassifyBuiltInRequest(line, false, false);
    EXPECT_EQ(got.kind, want) << line;
    // The flag is compared for files alone, where it separates script from page and style sheet.
    // "GET /x.css?.js HTTP/1.1" counts as script, since .js is what stands before the space.
    if (want == K::Files) {
      EXPECT_EQ(got.isJavascript, TextMatchesMask(line, "GET *.js *")) << line;
    }
  }
}

TEST(BuiltInFilesTest, PlaceholdersTakeTheConnectionsAddress) {
  struct Case {
    // An address with colons is put in brackets, as a URL needs: "::1" becomes "[::1]".
    const char* ip;
    // Turns the ssl placeholder into "s" or into nothing, so one text serves for http and https,
    // ws and wss.
    bool ssl;
    const char* want;
  } cases[] = {
      {"127.0.0.1", false, "http://127.0.0.1:8080/ 127.0.0.1|127.0.0.1 ws:8080"},
      {"::1", true, "https://[::1]:8080/ [::1]|[::1] wss:8080"},
  };
  // Every occurrence, in any case.
  for (const auto& k : cases)
    EXPECT_EQ(ReplaceBuiltInPlaceholders("http{%ssl%}://{%HOST%}:{%port%}/ {%host%}|{%Host%} ws{%SSL%}:{%Port%}",
                                         k.ip, 8080, k.ssl),
              k.want);
}

struct BuiltInServerTest : ServerTest {
  // The answer to one request line on a new connection ("" when closed without one).
  std::string Get(const std::string& line) {
    RawClient c(Port());
    c.Send(line + "\r\nHost: x\r\n\r\n");
    return c.ReadAll();
  }
  // The body is exactly the response message (a single file: its content and one CR LF), nothing after it.
  std::string Served(const std::string& names, const std::string& type) {
    return "HTTP/1.1 200 OK\r\nCache-Control: no-cache\r\nContent-Type: " + type + "\r\nServer: " + kServerSoftware +
           "\r\n\r\n" +
           ReplaceBuiltInPlaceholders(TkfxWSHTTPResponse::GetResponseMessage(names), "127.0.0.1", Port(), false);
  }
};

TEST_F(BuiltInServerTest, FilesAreServedByTheirMasksAndOptions) {
  onGet = [](TkfxContext&, TkfxHTTPRequestInfo&, TkfxHTTPResponseInfo& rs) { rs.ContentText = "app"; };
  const std::string kJS = "text/javascript; charset=utf-8";
  // kServed stands for the built-in answer with no call of the application, kApp for a request
  // passed on to the application, and kNothing for a connection that closes without an answer.
  enum Outcome { kServed, kApp, kNothing };
  // Asking for "Corvane.js" puts the scripts of the enabled fallbacks in front, event source
  // before Flash, and a directory in the path makes no difference. The same name in lower case
  // gets the one file even with both fallbacks on. A query string breaks the mask, and a
  // switched-off kind of file is left to the application.
  struct Case {
    bool flash, sse, html, js;
    const char* line;
    Outcome outcome;
    const char* names;
    const char* type;
  } cases[] = {
      {false, false, false, true, "GET /Corvane.js HTTP/1.1", kServed, "Corvane.js", "js"},
      {true, true, false, true, "GET /Corvane.js HTTP/1.1", kServed,
       "CorvaneEventSource.js,CorvaneFlash.js,Corvane.js", "js"},
      {true, false, false, true, "GET /lib/Corvane.js HTTP/1.1", kServed, "CorvaneFlash.js,Corvane.js", "js"},
      {true, true, false, true, "GET /corvane.js HTTP/1.1", kServed, "corvane.js", "js"},
      {false, true, false, true, "GET /CorvaneEventSource.js HTTP/1.1", kServed, "CorvaneEventSource.js", "js"},
      {false, false, false, true, "GET /Corvane.js?v=2 HTTP/1.1", kApp, "", ""},
      {false, false, false, true, "GET /other.js HTTP/1.1", kApp, "", ""},
      {false, false, false, false, "GET /Corvane.js HTTP/1.1", kApp, "", ""},
      {false, false, false, true, "GET /Corvane.html HTTP/1.1", kApp, "", ""},
      {false, false, true, true, "GET /Corvane.html HTTP/1.1", kServed, "Corvane.html", "text/html"},
      {false, false, true, true, "GET /style.css HTTP/1.1", kApp, "", ""},
      // A comma in a requested name names one file that does not exist, not a list.
      {false, false, false, true, "GET /Corvane.html,x.js HTTP/1.1", kApp, "", ""},
      {false, false, false, true, "GET /WebSocketMain.swf HTTP/1.1", kNothing, "", ""},
      {false, false, false, true, "GET /favicon.ico HTTP/1.1", kApp, "", ""},
  };
  for (const auto& k : cases) {
    // Options are set while the server is stopped (connection threads read them).
    server->SetActive(false);
    server->FallBack.Flash.Enabled = k.flash;
    server->FallBack.ServerSentEvents.Enabled = k.sse;
    server->Options.HTMLFiles = k.html;
    server->Options.JavascriptFiles = k.js;
    Start();
    const int before = commands;
    const std::string got = Get(k.line);
    switch (k.outcome) {
      case kServed:
        EXPECT_EQ(got, Served(k.names, std::string(k.type) == "js" ? kJS : k.type)) << k.line;
        EXPECT_EQ(commands, before) << k.line;
        break;
      case kApp:
        EXPECT_EQ(StatusLine(got), "HTTP/1.1 200 OK") << k.line;
        EXPECT_NE(got.find("\r\n\r\napp"), std::string::npos) << k.line;
        break;
      case kNothing:
        EXPECT_EQ(got, "") << k.line;
        EXPECT_EQ(commands, before) << k.line;
        break;
    }
  }
  // The page's placeholders read where this client connected.
  server->SetActive(false);
  server->Options.HTMLFiles = true;
  Start();
  EXPECT_NE(Get("GET /Corvane.html HTTP/1.1").find("http://127.0.0.1:" + std::to_string(Port()) + "/Corvane.js"),
            std::string::npos);
}

TEST_F(BuiltInServerTest, AKeptAliveConnectionGetsFilesPostsAndAStream) {
  server->FallBack.ServerSentEvents.Enabled = true;
  std::mutex lock;
  std::vector<std::string> messages;
  server->OnMessage = [&](TkfxWSConnection& c, const std::string& text) {
    std::lock_guard<std::mutex> g(lock);
    // The guid is recorded with the text to show which connection a message is credited to: the
    // stream's, although another socket posts it.
    messages.push_back(c.Guid() + " " + text);
  };
  onGet = [](TkfxContext&, TkfxHTTPRequestInfo&, TkfxHTTPResponseInfo& rs) { rs.ContentText = "app"; };
  server->SetKeepAlive(true);
  Start();
  // Browsers send these on connections they keep from earlier requests.
  RawClient c(Port());
  c.Send("GET /first HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_NE(c.ReadUntil("app").find("app"), std::string::npos);
  c.Send("GET /Corvane.js HTTP/1.1\r\nHost: x\r\n\r\n");
  const std::string js = c.ReadUntil("\r\n\r\n");
  EXPECT_EQ(StatusLine(js), "HTTP/1.1 200 OK");
  EXPECT_NE(js.find("Content-Type: text/javascript; charset=utf-8"), std::string::npos);
  const std::string body = ReplaceBuiltInPlaceholders(
      TkfxWSHTTPResponse::GetResponseMessage("CorvaneEventSource.js,Corvane.js"), "127.0.0.1", Port(), false);
  // The read up to the blank line may have brought part of the body along; that part is kept, and
  // more is read until the expected length is there.
  std::string rest = js.substr(js.find("\r\n\r\n") + 4);
  while (rest.size() < body.size()) {
    std::string more = c.ReadSome(3000);
    // An empty read means nothing more came; leaving the loop lets the comparison below report the
    // short body instead of repeating the read without end.
    if (more.empty()) break;
    rest += more;
  }
  EXPECT_EQ(rest, body);
  // An event stream takes the connection over.
  c.Send("GET /events HTTP/1.1\r\nHost: x\r\nAccept: text/event-stream\r\n\r\n");
  std::string stream = c.ReadUntil("retry: 3000\r\n\r\n");
  ASSERT_NE(stream.find("retry: 3000"), std::string::npos);
  // The stream's id comes as data in the event after the retry line, so a second event is read.
  // The 6 below is the length of "data: ", and 32 that of the id.
  stream += c.ReadUntil("\r\n\r\n");
  const std::size_t at = stream.find("data: ");
  ASSERT_NE(at, std::string::npos);
  const std::string id = stream.substr(at + 6, 32);
  ASSERT_TRUE(server->WriteData(id, "hello stream"));
  EXPECT_NE(c.ReadUntil("data: hello stream\r\n\r\n").find("data: hello stream\r\n\r\n"), std::string::npos);
  // A post on a kept-alive connection reaches the stream.
  RawClient p(Port());
  p.Send("GET /first HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_NE(p.ReadUntil("app").find("app"), std::string::npos);
  p.Send("POST /kfx/xhr/" + id + " HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nposts");
  EXPECT_EQ(StatusLine(p.ReadUntil("\r\n\r\n")), "HTTP/1.1 200 OK");
  std::lock_guard<std::mutex> g(lock);
  // Comparing the whole list also shows that the GETs above raised no message.
  EXPECT_EQ(messages, std::vector<std::string>{id + " posts"});
}

// A kept-alive connection's request goes where the same request goes as a connection's first one: both are routed
// by one table, in one order (a built-in file before an event stream; a file of no such name goes on to the stream).
TEST_F(BuiltInServerTest, AKeptAliveRequestIsRoutedAsAFirstRequestIs) {
  server->FallBack.ServerSentEvents.Enabled = true;
  onGet = [](TkfxContext&, TkfxHTTPRequestInfo&, TkfxHTTPResponseInfo& rs) { rs.ContentText = "app"; };
  server->SetKeepAlive(true);
  Start();
  auto kind = [](RawClient& c) -> std::string {
    std::string head = c.ReadUntil("\r\n\r\n");
    head.resize(std::min(head.size(), head.find("\r\n\r\n")));  // (the script's own text names event streams)
    if (head.find("text/event-stream") != std::string::npos) return "stream";
    if (head.find("text/javascript") != std::string::npos) return "script";
    if (StatusLine(head) == "HTTP/1.1 200 OK") return "handler";
    return "nothing: " + head;
  };
  const struct {
    const char* request;
    const char* expected;
  } cases[] = {
      {"GET /Corvane.js HTTP/1.1\r\nHost: x\r\nAccept: text/event-stream\r\n\r\n", "script"},
      {"GET /none.js HTTP/1.1\r\nHost: x\r\nAccept: text/event-stream\r\n\r\n", "stream"},
      {"GET /events HTTP/1.1\r\nHost: x\r\nAccept: text/event-stream\r\n\r\n", "stream"},
      {"GET /favicon.ico HTTP/1.1\r\nHost: x\r\n\r\n", "handler"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    RawClient first(Port());
    first.Send(c.request);
    EXPECT_EQ(kind(first), c.expected);
    RawClient kept(Port());
    kept.Send("GET /first HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_NE(kept.ReadUntil("app").find("app"), std::string::npos);
    kept.Send(c.request);
    EXPECT_EQ(kind(kept), c.expected);
  }
}

TEST_F(BuiltInServerTest, ProtocolPostsReachTheNamedProtocolsHandler) {
  TkfxWSProtocol chat;
  chat.Protocol = "chat";
  // rest is the path after the protocol name without its slash: /kfx/protocol/chat/a/b gives
  // "a/b", while /kfx/protocol/chat gives an empty text and still reaches the handler.
  chat.OnHTTPRequest = [](TkfxWSConnection&, const std::string& rest, std::string& answer, const std::string& body) {
    answer = "rest=" + rest + " body=" + body;
  };
  server->RegisterProtocol(&chat);
  Start();
  auto post = [&](const std::string& path, const std::string& headers, const std::string& body) {
    RawClient c(Port());
    c.Send("POST " + path + " HTTP/1.1\r\nHost: x\r\n" + headers + "\r\n" + body);
    return c.ReadAll();
  };
  const std::string ok = post("/kfx/protocol/chat/a/b", "Content-Length: 3\r\n", "xyz");
  EXPECT_EQ(StatusLine(ok), "HTTP/1.1 200 OK");
  EXPECT_NE(ok.find("Content-Type: text/html"), std::string::npos);
  EXPECT_NE(ok.find("\r\n\r\nrest=a/b body=xyz"), std::string::npos) << ok;
  EXPECT_NE(post("/kfx/protocol/chat", "Content-Length: 0\r\n", "").find("rest= body="), std::string::npos);
  // No answer: no such protocol, no name, an unsound length.
  EXPECT_EQ(post("/kfx/protocol/other/a", "Content-Length: 3\r\n", "xyz"), "");
  EXPECT_EQ(post("/kfx/protocol//a", "Content-Length: 3\r\n", "xyz"), "");
  EXPECT_EQ(post("/kfx/protocol/chat/a", "Content-Length: x3\r\n", "xyz"), "");
  // chat is a local that the server was given by address, so it has to be taken out before it goes
  // out of scope. The server is stopped first, so that the protocol is not removed while requests
  // are being served.
  server->SetActive(false);
  server->UnRegisterProtocol(&chat);
}

}  // namespace
