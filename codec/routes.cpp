#include "codec/routes.h"

#include <array>

#include "support/text.h"

namespace corvane {

namespace {
// Every mask is "GET *<literal>*": the line starts "GET " and holds the literal after it. Tested as that (this
// runs for every GET a server answers); the literal of the first mask in order decides. Pages and style sheets
// are the HTML files.
struct FileMask {
  std::string_view literal;
  const char* contentType;
  bool javascript;
};
constexpr FileMask kFiles[] = {{".js ", "text/javascript; charset=utf-8", true},  //
                               {".html ", "text/html", false},
                               {".css ", "text/css", false}};
constexpr int kMovieMask = 3, kFaviconMask = 4, kNoMask = -1;

// Which mask decides for the line: an index of kFiles, kMovieMask, kFaviconMask or kNoMask. No strings are made:
// most GETs name no built-in file, or one the options keep back.
int DecidingMask(std::string_view getLine) {
  if (!StartsText("GET ", getLine)) return kNoMask;
  const std::string_view rest = getLine.substr(4);
  constexpr std::string_view kMovie = "WebSocketMain.swf ", kFavicon = "favicon";
  auto at = [&rest](std::size_t i, std::string_view literal) {
    return rest.size() - i >= literal.size() && SameText(rest.substr(i, literal.size()), literal);
  };
  // Which first characters of the literals the line holds, in one pass without branches; then where each literal
  // may start is searched for only where its first character is there (most lines hold just a dot).
  static constexpr auto kFirst = [] {
    std::array<unsigned char, 256> t{};
    t['.'] = 1;
    t['W'] = t['w'] = 2;
    t['F'] = t['f'] = 4;
    return t;
  }();
  unsigned seen = 0;
  for (const char c : rest) seen |= kFirst[static_cast<unsigned char>(c)];
  bool files[3] = {false, false, false}, movie = false, favicon = false;
  constexpr auto npos = std::string_view::npos;
  for (std::size_t i = (seen & 1) ? rest.find('.') : npos; i != npos; i = rest.find('.', i + 1)) {
    // The letter after the dot tells the one literal that may start here.
    const char next = i + 1 < rest.size() ? static_cast<char>(rest[i + 1] | 0x20) : '\0';
    const int k = next == 'j' ? 0 : next == 'h' ? 1 : next == 'c' ? 2 : -1;
    if (k >= 0) files[k] = files[k] || at(i, kFiles[k].literal);
  }
  if (seen & 2)
    for (const char c : {'W', 'w'})
      for (std::size_t i = rest.find(c); !movie && i != npos; i = rest.find(c, i + 1)) movie = at(i, kMovie);
  if (seen & 4)
    for (const char c : {'F', 'f'})
      for (std::size_t i = rest.find(c); !favicon && i != npos; i = rest.find(c, i + 1)) favicon = at(i, kFavicon);
  for (int k = 0; k < 3; ++k)
    if (files[k]) return k;
  return movie ? kMovieMask : favicon ? kFaviconMask : kNoMask;
}

TkfxBuiltInRequest BuiltInRequestOf(std::string_view getLine, int mask, bool flash, bool serverSentEvents) {
  TkfxBuiltInRequest r;
  if (mask == kMovieMask) {
    r.kind = TkfxBuiltInRequest::Kind::Movie;
    r.contentType = "application/x-shockwave-flash";
    return r;
  }
  if (mask == kFaviconMask) r.kind = TkfxBuiltInRequest::Kind::Favicon;
  if (mask < 0 || mask >= 3) return r;
  const FileMask& f = kFiles[mask];
  r.kind = TkfxBuiltInRequest::Kind::Files;
  r.isJavascript = f.javascript;
  r.isHTML = !f.javascript;
  r.contentType = f.contentType;
  // The file name: what follows the path's last "/" up to the protocol.
  std::size_t end = getLine.rfind(" HTTP");
  std::string_view path = getLine.substr(4, end == std::string::npos || end < 4 ? std::string::npos : end - 4);
  std::size_t slash = path.rfind('/');
  r.names = std::string(slash == std::string::npos ? path : path.substr(slash + 1));
  // A comma would make one requested name a list (and reach files its option keeps back): it names nothing.
  if (r.names.find(',') != std::string::npos) return TkfxBuiltInRequest{};
  // The library alone by its exact name: the fall-back scripts it may need come first, in one answer.
  if (r.names == "Corvane.js") {
    if (flash) r.names = "CorvaneFlash.js," + r.names;
    if (serverSentEvents) r.names = "CorvaneEventSource.js," + r.names;
  }
  return r;
}
}  // namespace

TkfxBuiltInRequest ClassifyBuiltInRequest(std::string_view getLine, bool flash, bool serverSentEvents) {
  return BuiltInRequestOf(getLine, DecidingMask(getLine), flash, serverSentEvents);
}

namespace {
std::string StripAll(std::string path, std::string_view what) {
  for (std::size_t at; (at = path.find(what)) != std::string::npos;) path.erase(at, what.size());
  return path;
}

using Rq = TkfxRouteRequest;
using Op = TkfxRouteOptions;
using Dc = TkfxRouteDecision;
struct Rule {
  TkfxRoute route;
  bool keptAlive;  // a kept-alive connection's later requests take it too
  char lead;       // the first character (lower case) line 0 must have for the rule to apply; 0: any
  // Writes the decision only when it applies (one decision serves every rule tried).
  bool (*applies)(const Rq&, const Op&, Dc&);
};
// Line 0's first character, lower case ('\0' for none): rules that need another one are not tried.
char LeadOf(std::string_view line) {
  if (line.empty()) return '\0';
  const char c = line[0];
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
// First match wins.
constexpr Rule kRules[] = {
    {TkfxRoute::rtUpgrade, false, 'g',  // a GET
     [](const Rq& r, const Op& o, Dc& d) {
       if (!IsWebSocketUpgradeRequest(r.lines)) return false;
       d.internal = o.watchDogMonitor && IsWatchDogMonitorRequest(r.lines, o.monitorSecret);
       return true;
     }},
    {TkfxRoute::rtSessionRequest, false, 'g',
     [](const Rq& r, const Op& o, Dc& d) {
       if (!o.sessionRequests || !IsSessionRequest(r.lines)) return false;
       d.target = GetGETPath(r.lines);
       return true;
     }},
    {TkfxRoute::rtXHRPost, true, 'p',  // a POST
     [](const Rq& r, const Op&, Dc& d) {
       if (!IsXHRRequest(r.lines)) return false;
       d.target = TkfxRouteTable::XHRTarget(GetPOSTPath(r.lines));
       return true;
     }},
    {TkfxRoute::rtProtocolPost, true, 'p',
     [](const Rq& r, const Op&, Dc& d) {
       if (!IsProtocolPostRequest(r.lines)) return false;
       d.target = TkfxRouteTable::ProtocolTarget(GetPOSTPath(r.lines));
       return true;
     }},
    {TkfxRoute::rtHTTP2, false, 0, [](const Rq& r, const Op& o, Dc&) { return o.http2 && IsHTTP2Preface(r.buffered); }},
    {TkfxRoute::rtBuiltInFile, true, 'g',
     [](const Rq& r, const Op& o, Dc& d) {
       TkfxBuiltInRequest files = TkfxRouteTable::BuiltInFiles(r.lines.empty() ? "" : r.lines[0], o);
       if (files.kind == TkfxBuiltInRequest::Kind::None) return false;
       d.builtIn = std::move(files);
       return true;
     }},
    {TkfxRoute::rtFlashPolicy, false, '<',  // "<policy-file-request/>"
     [](const Rq& r, const Op& o, Dc& d) {
       if (!IsFlashPolicyRequest(r.lines)) return false;
       d.allowed = o.flash;
       return true;
     }},
    {TkfxRoute::rtEventStream, true, 0,  // (any line may ask)
     [](const Rq& r, const Op& o, Dc& d) {
       if (!r.canTakeOver || !IsEventSourceRequest(r.lines)) return false;
       d.allowed = o.serverSentEvents;
       return true;
     }},
    // Whatever a kept-alive connection asks besides the fall-backs is its HTTP handlers'.
    {TkfxRoute::rtHTTP, true, 0, [](const Rq& r, const Op&, Dc&) { return r.keptAlive || IsHTTP1Request(r.lines); }},
    {TkfxRoute::rtUnknown, false, 0, [](const Rq&, const Op&, Dc&) { return true; }},
};
}  // namespace

TkfxRouteDecision TkfxRouteTable::Route(const TkfxRouteRequest& request, const TkfxRouteOptions& options,
                                        std::optional<TkfxRoute> after) {
  const char lead = request.lines.empty() ? '\0' : LeadOf(request.lines[0]);
  bool started = !after;
  TkfxRouteDecision d;
  for (const Rule& rule : kRules) {
    if (!started) {
      started = rule.route == *after;
      continue;
    }
    if ((request.keptAlive && !rule.keptAlive) || (rule.lead != 0 && rule.lead != lead)) continue;
    d.route = rule.route;
    if (rule.applies(request, options, d)) return d;
  }
  d.route = request.keptAlive ? TkfxRoute::rtHTTP : TkfxRoute::rtUnknown;
  return d;
}

bool TkfxRouteTable::LineMayTakeFallback(std::string_view requestLine, const TkfxRouteOptions& options,
                                         bool canTakeOver) {
  // The kept-alive rules before plain HTTP's, by their leads: the posts', the built-in files' (tried here, no
  // strings made); the event stream's rule reads every line, and a line alone takes it only by being that field.
  switch (LeadOf(requestLine)) {
    case 'g':
      return BuiltInFiles(requestLine, options).kind != TkfxBuiltInRequest::Kind::None;
    case 'p':
      return true;
    case 'a':
      return canTakeOver;
    default:
      return false;
  }
}

TkfxBuiltInRequest TkfxRouteTable::BuiltInFiles(std::string_view getLine, const TkfxRouteOptions& options) {
  const int mask = DecidingMask(getLine);
  const bool kept = mask >= 0 && mask < 3 && (kFiles[mask].javascript ? !options.javascriptFiles : !options.htmlFiles);
  // The favicon is the HTTP handler's.
  if (mask == kNoMask || kept || mask == kFaviconMask) return TkfxBuiltInRequest{};
  return BuiltInRequestOf(getLine, mask, options.flash, options.serverSentEvents);
}

bool TkfxRouteTable::IsFallbackPost(const TkfxLines& lines) {
  return IsXHRRequest(lines) || IsProtocolPostRequest(lines);
}

std::string TkfxRouteTable::XHRTarget(const std::string& path) { return StripAll(path, kKfxXHRPath); }
std::string TkfxRouteTable::ProtocolTarget(const std::string& path) { return StripAll(path, kKfxProtocolPath); }

}  // namespace corvane
