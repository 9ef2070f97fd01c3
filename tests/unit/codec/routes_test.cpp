#include "codec/routes.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using namespace corvane;
using R = TkfxRoute;

constexpr const char* kSecret = "0123456789ABCDEF0123456789ABCDEF";

TkfxRouteOptions Opts(void (*set)(TkfxRouteOptions&) = nullptr) {
  TkfxRouteOptions o;
  o.monitorSecret = kSecret;
  if (set) set(o);
  return o;
}

struct Case {
  const char* name;
  std::string text;  // what came: the request line, header lines (and for a first request, the bytes as sent)
  bool keptAlive;
  TkfxRouteOptions options;
  R route;
  std::string target = {};  // where the route names one
};

TEST(RouteTableTest, FirstAndKeptAliveRequestsGoWhereTheRulesSay) {
  const std::string upgrade = "GET /chat HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n";
  const std::string stream = "GET /events HTTP/1.1\r\nHost: x\r\nAccept: text/event-stream\r\n\r\n";
  const std::string preface = std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + "\x00\x00\x12\x04";
  const Case cases[] = {
      {"upgrade", upgrade, false, Opts(), R::rtUpgrade},
      {"an upgrade is no kept-alive request's", upgrade, true, Opts(), R::rtHTTP},
      {"an upgrade that also asks for a stream",
       "GET / HTTP/1.1\r\nUpgrade: websocket\r\nAccept: text/event-stream\r\n", false,
       Opts([](TkfxRouteOptions& o) { o.serverSentEvents = true; }), R::rtUpgrade},
      {"session request", "GET /kfx/req/auth/session/u/p HTTP/1.1\r\n\r\n", false,
       Opts([](TkfxRouteOptions& o) { o.sessionRequests = true; }), R::rtSessionRequest, "/kfx/req/auth/session/u/p"},
      {"session request with sessions off", "GET /kfx/req/auth/session/u/p HTTP/1.1\r\n\r\n", false, Opts(), R::rtHTTP},
      {"session request kept alive", "GET /kfx/req/auth/session/u/p HTTP/1.1\r\n", true,
       Opts([](TkfxRouteOptions& o) { o.sessionRequests = true; }), R::rtHTTP},
      {"xhr post", "POST /kfx/xhr/ABC HTTP/1.1\r\nContent-Length: 1\r\n\r\nx", false, Opts(), R::rtXHRPost, "ABC"},
      {"xhr post kept alive", "POST /kfx/xhr/ABC HTTP/1.1\r\nContent-Length: 1\r\n", true, Opts(), R::rtXHRPost, "ABC"},
      {"xhr post in any case", "post /KFX/XHR/ABC HTTP/1.1\r\n\r\n", false, Opts(), R::rtXHRPost},
      {"protocol post", "POST /kfx/protocol/chat/a/b HTTP/1.1\r\n\r\n", false, Opts(), R::rtProtocolPost, "chat/a/b"},
      {"protocol post kept alive", "POST /kfx/protocol/chat HTTP/2\r\n", true, Opts(), R::rtProtocolPost, "chat"},
      {"a GET of the xhr path is no post", "GET /kfx/xhr/ABC HTTP/1.1\r\n\r\n", false, Opts(), R::rtHTTP},
      {"HTTP/2 preface", preface, false, Opts([](TkfxRouteOptions& o) { o.http2 = true; }), R::rtHTTP2},
      {"HTTP/2 preface with HTTP/2 off", preface, false, Opts(), R::rtUnknown},
      {"built-in script", "GET /Corvane.js HTTP/1.1\r\n\r\n", false, Opts(), R::rtBuiltInFile},
      {"built-in script kept alive", "GET /js/Corvane.js HTTP/1.1\r\n", true, Opts(), R::rtBuiltInFile},
      {"built-in script kept back", "GET /Corvane.js HTTP/1.1\r\n\r\n", false,
       Opts([](TkfxRouteOptions& o) { o.javascriptFiles = false; }), R::rtHTTP},
      {"built-in page kept back", "GET /Corvane.html HTTP/1.1\r\n\r\n", false,
       Opts([](TkfxRouteOptions& o) { o.htmlFiles = false; }), R::rtHTTP},
      {"the favicon is the HTTP handler's", "GET /favicon.ico HTTP/1.1\r\n\r\n", false, Opts(), R::rtHTTP},
      {"the movie", "GET /WebSocketMain.swf HTTP/1.1\r\n\r\n", false, Opts(), R::rtBuiltInFile},
      {"a built-in file before a stream", "GET /Corvane.js HTTP/1.1\r\nAccept: text/event-stream\r\n", true,
       Opts([](TkfxRouteOptions& o) { o.serverSentEvents = true; }), R::rtBuiltInFile},
      {"flash policy", std::string("<policy-file-request/>") + '\0', false,
       Opts([](TkfxRouteOptions& o) { o.flash = true; }), R::rtFlashPolicy},
      {"event stream", stream, false, Opts([](TkfxRouteOptions& o) { o.serverSentEvents = true; }), R::rtEventStream},
      {"event stream kept alive", stream, true, Opts(), R::rtEventStream},
      {"an accept list is no event stream", "GET / HTTP/1.1\r\nAccept: text/event-stream, */*\r\n\r\n", false, Opts(),
       R::rtHTTP},
      {"plain HTTP", "DELETE /x HTTP/1.0\r\n\r\n", false, Opts(), R::rtHTTP},
      {"kept alive, any other method", "OPTIONS * HTTP/2\r\n", true, Opts(), R::rtHTTP},
      {"not HTTP", "hello\r\n", false, Opts(), R::rtUnknown},
      {"nothing", "", false, Opts(), R::rtUnknown},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TkfxLines lines = SplitRequestLines(c.text);
    const TkfxRouteDecision d = TkfxRouteTable::Route(
        {lines, c.keptAlive ? std::string_view() : std::string_view(c.text), c.keptAlive}, c.options);
    EXPECT_EQ(static_cast<int>(d.route), static_cast<int>(c.route));
    if (!c.target.empty()) {
      EXPECT_EQ(d.target, c.target);
    }
  }
}

TEST(RouteTableTest, WhatADecisionCarries) {
  auto route = [](const std::string& text, const TkfxRouteOptions& o, bool keptAlive = false, bool takeOver = true,
                  std::optional<R> after = std::nullopt) {
    const TkfxLines lines = SplitRequestLines(text);
    return TkfxRouteTable::Route({lines, text, keptAlive, takeOver}, o, after);
  };
  // The watchdog monitor's probe names the running secret, and only counts with the monitor on.
  const std::string probe = std::string("GET /") + kSecret + " HTTP/1.1\r\nUpgrade: websocket\r\n\r\n";
  EXPECT_TRUE(route(probe, Opts([](TkfxRouteOptions& o) { o.watchDogMonitor = true; })).internal);
  EXPECT_FALSE(route(probe, Opts()).internal);
  EXPECT_FALSE(route(probe, Opts([](TkfxRouteOptions& o) {
                       o.watchDogMonitor = true;
                       o.monitorSecret.clear();  // stopped: no secret, and "*/*" must not let every upgrade in
                     }))
                   .internal);

  // A fall-back that is off is still what the request is, and refused.
  const std::string flash = std::string("<policy-file-request/>") + '\0';
  EXPECT_FALSE(route(flash, Opts()).allowed);
  EXPECT_TRUE(route(flash, Opts([](TkfxRouteOptions& o) { o.flash = true; })).allowed);
  const std::string stream = "GET /e HTTP/1.1\r\nAccept: text/event-stream\r\n\r\n";
  EXPECT_FALSE(route(stream, Opts()).allowed);
  // An HTTP/2 stream cannot become an event stream: its request stays HTTP's.
  EXPECT_EQ(route(stream, Opts(), true, false).route, R::rtHTTP);

  // The script alone brings the fall-back scripts the options switch on, first, in one answer.
  const std::string script = "GET /Corvane.js HTTP/1.1\r\n\r\n";
  auto both = Opts([](TkfxRouteOptions& o) { o.flash = o.serverSentEvents = true; });
  const auto d = route(script, both);
  EXPECT_EQ(d.builtIn.names, "CorvaneEventSource.js,CorvaneFlash.js,Corvane.js");
  EXPECT_EQ(d.builtIn.contentType, "text/javascript; charset=utf-8");
  EXPECT_EQ(route("GET /WebSocketMain.swf HTTP/1.1\r\n\r\n", Opts()).builtIn.kind, TkfxBuiltInRequest::Kind::Movie);
  // A comma would make one name a list: it names nothing.
  EXPECT_EQ(route("GET /Corvane.js,x.js HTTP/1.1\r\n\r\n", Opts()).route, R::rtHTTP);

  // No built-in file of that name: the rules after it decide (here, the stream).
  const std::string scriptStream = "GET /nothing.js HTTP/1.1\r\nAccept: text/event-stream\r\n\r\n";
  EXPECT_EQ(route(scriptStream, Opts()).route, R::rtBuiltInFile);
  EXPECT_EQ(route(scriptStream, Opts(), false, true, R::rtBuiltInFile).route, R::rtEventStream);
  EXPECT_EQ(route("GET /nothing.js HTTP/1.1\r\n\r\n", Opts(), true, true, R::rtBuiltInFile).route, R::rtHTTP);
  EXPECT_EQ(route("GET /nothing.js\r\n\r\n", Opts(), false, true, R::rtBuiltInFile).route, R::rtUnknown);
}

// The quick test before routing a kept-alive request never says no where the table would route the line (and no
// header line) anywhere but plain HTTP; and the built-in files of a line are those its mask names, as the options
// let them out.
TEST(RouteTableTest, TheQuickTestAgreesWithTheTable) {
  const char* lines[] = {"GET /Corvane.js HTTP/1.1",
                         "get /corvane.JS HTTP/2",
                         "GET /Corvane.html HTTP/1.1",
                         "GET /a.css HTTP/1.1",
                         "GET /index.html HTTP/2",
                         "GET /WebSocketMain.swf HTTP/1.1",
                         "GET /favicon.ico HTTP/1.1",
                         "GET /a.js.html HTTP/1.1",
                         "GET /x.css?.js HTTP/1.1",
                         "GET /Corvane.js,x.js HTTP/1.1",
                         "GET / HTTP/1.1",
                         "POST /kfx/xhr/A HTTP/1.1",
                         "post /KFX/protocol/p HTTP/2",
                         "POST /upload HTTP/1.1",
                         "PUT /kfx/xhr/A HTTP/1.1",
                         "HEAD /Corvane.js HTTP/1.1",
                         "Accept: text/event-stream",
                         "accept: TEXT/EVENT-STREAM",
                         "",
                         "<policy-file-request/>",
                         "OPTIONS * HTTP/2"};
  void (*sets[])(TkfxRouteOptions&) = {nullptr, [](TkfxRouteOptions& o) { o.htmlFiles = false; },
                                       [](TkfxRouteOptions& o) { o.javascriptFiles = false; },
                                       [](TkfxRouteOptions& o) { o.flash = o.serverSentEvents = true; }};
  for (auto set : sets) {
    const TkfxRouteOptions o = Opts(set);
    for (const char* line : lines) {
      for (const bool takeOver : {true, false}) {
        SCOPED_TRACE(std::string(line) + (takeOver ? " (may take over)" : ""));
        const TkfxLines one{line};
        const TkfxRouteDecision d = TkfxRouteTable::Route({one, {}, true, takeOver}, o);
        if (d.route != R::rtHTTP) {
          EXPECT_TRUE(TkfxRouteTable::LineMayTakeFallback(line, o, takeOver));
        }
      }
      // The built-in files as the classification and the options decide them.
      TkfxBuiltInRequest want = ClassifyBuiltInRequest(line, o.flash, o.serverSentEvents);
      using K = TkfxBuiltInRequest::Kind;
      if (want.kind == K::Favicon ||
          (want.kind == K::Files && ((want.isJavascript && !o.javascriptFiles) || (want.isHTML && !o.htmlFiles))))
        want = TkfxBuiltInRequest{};
      const TkfxBuiltInRequest got = TkfxRouteTable::BuiltInFiles(line, o);
      EXPECT_EQ(got.kind, want.kind) << line;
      EXPECT_EQ(got.names, want.names) << line;
      EXPECT_EQ(got.contentType, want.contentType) << line;
    }
  }
}

TEST(RouteTableTest, FallbackPostsAndTheirTargets) {
  EXPECT_TRUE(TkfxRouteTable::IsFallbackPost(SplitRequestLines("POST /kfx/xhr/A HTTP/1.1\r\n")));
  EXPECT_TRUE(TkfxRouteTable::IsFallbackPost(SplitRequestLines("POST /kfx/protocol/p HTTP/1.1\r\n")));
  EXPECT_FALSE(TkfxRouteTable::IsFallbackPost(SplitRequestLines("POST /kfx/other HTTP/1.1\r\n")));
  EXPECT_FALSE(TkfxRouteTable::IsFallbackPost(SplitRequestLines("PUT /kfx/xhr/A HTTP/1.1\r\n")));
  EXPECT_EQ(TkfxRouteTable::XHRTarget("/kfx/xhr/ABC"), "ABC");
  EXPECT_EQ(TkfxRouteTable::ProtocolTarget("/kfx/protocol/chat/x/y"), "chat/x/y");
}

}  // namespace
