#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "codec/detectors.h"

namespace corvane {

// The server's own paths. Each is written here once: the detectors, the route table, the fall-back handlers and
// the traffic log's masking all take them from here.
inline constexpr std::string_view kKfxXHRPath = "/kfx/xhr/";
inline constexpr std::string_view kKfxProtocolPath = "/kfx/protocol/";
inline constexpr std::string_view kKfxAuthURLPath = "/kfx/auth/url/";
inline constexpr std::string_view kKfxAuthSessionPath = "/kfx/auth/session/";
inline constexpr std::string_view kKfxSessionRequestPath = "/kfx/req/auth/session/";

// What a GET request line asks of the built-in files.
struct TkfxBuiltInRequest {
  enum class Kind { None, Files, Movie, Favicon };
  Kind kind = Kind::None;
  bool isHTML = false;        // needs Options.HTMLFiles (pages and style sheets)
  bool isJavascript = false;  // needs Options.JavascriptFiles
  std::string names;          // comma-separated file names, fall-back scripts included
  std::string contentType;
};
TkfxBuiltInRequest ClassifyBuiltInRequest(std::string_view getLine, bool flash, bool serverSentEvents);

// Where a request goes, in the order the rules are tried.
enum class TkfxRoute {
  rtUpgrade,         // a WebSocket upgrade (the watchdog monitor's probe among them)
  rtSessionRequest,  // a session login (GET /kfx/req/auth/session/...)
  rtXHRPost,         // a post from an event-stream client (POST /kfx/xhr/<GUID>)
  rtProtocolPost,    // a post to a sub-protocol's handler (POST /kfx/protocol/<name>/<rest>)
  rtHTTP2,           // the HTTP/2 prior-knowledge preface
  rtBuiltInFile,     // a built-in client file (or the Flash movie)
  rtFlashPolicy,     // a Flash socket policy request
  rtEventStream,     // a Server-Sent Events stream
  rtHTTP,            // plain HTTP/1.x
  rtUnknown,         // none of these: the application's OnUnknownProtocol decides
};

// What the rules read of the server's options, taken when a request is routed.
struct TkfxRouteOptions {
  bool sessionRequests = false;   // Authentication.Enabled and Authentication.Session.Enabled
  bool http2 = false;             // HTTP2Options.Enabled
  bool watchDogMonitor = false;   // WatchDog.Enabled and WatchDog.Monitor.Enabled
  std::string monitorSecret;      // the running server's watchdog monitor secret
  bool flash = false;             // FallBack.Flash.Enabled
  bool serverSentEvents = false;  // FallBack.ServerSentEvents.Enabled
  bool javascriptFiles = true;    // Options.JavascriptFiles
  bool htmlFiles = true;          // Options.HTMLFiles
};

// One request as the rules see it.
struct TkfxRouteRequest {
  const TkfxLines& lines;     // line 0 is the request line, then the header lines
  std::string_view buffered;  // a new connection's bytes as they came (the HTTP/2 preface is read there)
  bool keptAlive = false;     // a later request on a kept-alive HTTP connection
  bool canTakeOver = true;    // the connection may become another protocol's (an HTTP/2 stream may not)
};

struct TkfxRouteDecision {
  TkfxRoute route = TkfxRoute::rtUnknown;
  bool internal = false;       // rtUpgrade: the watchdog monitor's own probe (no authentication, no events)
  bool allowed = true;         // rtFlashPolicy, rtEventStream: that fall-back is switched on (else refused)
  TkfxBuiltInRequest builtIn;  // rtBuiltInFile: the files (or movie) asked for
  std::string target;          // rtSessionRequest: the GET path; rtXHRPost: the stream's GUID;
                               // rtProtocolPost: "<name>/<rest>"
};

// The one table of routes, sans I/O: the first request of a connection and every kept-alive request after it are
// routed here. A kept-alive request can only take the fall-backs (posts, built-in files, an event stream) or
// stay plain HTTP; the rest are for a connection's first request alone.
class TkfxRouteTable {
 public:
  // The first rule that applies, in table order; with `after`, the first after that route (for a step that found
  // nothing to serve: a built-in file of no registered name goes on to the rules after it).
  static TkfxRouteDecision Route(const TkfxRouteRequest& request, const TkfxRouteOptions& options,
                                 std::optional<TkfxRoute> after = std::nullopt);
  // The built-in files a GET line asks for when the options let them out; kind None otherwise (the favicon too).
  static TkfxBuiltInRequest BuiltInFiles(std::string_view getLine, const TkfxRouteOptions& options);
  // Whether a kept-alive request of this request line and no header line could take a route other than plain
  // HTTP (a post of the fall-backs, a built-in file): false answers most requests without routing them.
  static bool LineMayTakeFallback(std::string_view requestLine, const TkfxRouteOptions& options, bool canTakeOver);
  // A post of the fall-backs (XHR or protocol), whose body the intake gathers before serving it.
  static bool IsFallbackPost(const TkfxLines& lines);
  // What a fall-back post's path names: the stream's GUID, or "<name>/<rest>" of a protocol post.
  static std::string XHRTarget(const std::string& path);
  static std::string ProtocolTarget(const std::string& path);
};

}  // namespace corvane
