#include "codec/routes.h"

#include <array>

#include "support/text.h"

namespace corvane {

TkfxBuiltInRequest ClassifyBuiltInRequest(const std::string& getLine, bool flash, bool serverSentEvents) {
  TkfxBuiltInRequest r;
  if (getLine.empty()) return r;
  // The file name: what follows the path's last "/" up to the protocol.
  auto fileName = [&] {
    std::size_t end = getLine.rfind(" HTTP");
    std::string_view path = std::string_view(getLine).substr(
        4, end == std::string::npos || end < 4 ? std::string::npos : end - 4);
    std::size_t slash = path.rfind('/');
    return std::string(slash == std::string::npos ? path : path.substr(slash + 1));
  };
  // Every mask is "GET *<literal>*": the line starts "GET " and holds the literal after it. Tested as that, in
  // one pass over the line that notes which literals it holds (this runs for every GET a server answers); the
  // literal of the first mask in order decides. Pages and style sheets are the HTML files.
  if (!StartsText("GET ", getLine)) return r;
  const std::string_view rest = std::string_view(getLine).substr(4);
  static constexpr struct {
    std::string_view literal;
    const char* contentType;
    bool javascript;
  } kFiles[] = {{".js ", "text/javascript; charset=utf-8", true},  //
                {".html ", "text/html", false},
                {".css ", "text/css", false}};
  constexpr std::string_view kMovie = "WebSocketMain.swf ", kFavicon = "favicon";
  auto at = [&rest](std::size_t i, std::string_view literal) {
    return rest.size() - i >= literal.size() && SameText(rest.substr(i, literal.size()), literal);
  };
  // Which literal may start at an octet: by its first character.
  static constexpr auto kStarts = [] {
    std::array<unsigned char, 256> t{};
    t['.'] = 1;
    t['W'] = t['w'] = 2;
    t['F'] = t['f'] = 3;
    return t;
  }();
  bool files[3] = {false, false, false}, movie = false, favicon = false;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    switch (kStarts[static_cast<unsigned char>(rest[i])]) {
      case 0:
        break;
      case 1:
        for (std::size_t k = 0; k < 3; ++k) files[k] = files[k] || at(i, kFiles[k].literal);
        break;
      case 2:
        movie = movie || at(i, kMovie);
        break;
      default:
        favicon = favicon || at(i, kFavicon);
        break;
    }
  }
  for (std::size_t k = 0; k < 3; ++k) {
    if (!files[k]) continue;
    const auto& f = kFiles[k];
    r.kind = TkfxBuiltInRequest::Kind::Files;
    r.isJavascript = f.javascript;
    r.isHTML = !f.javascript;
    r.contentType = f.contentType;
    r.names = fileName();
    // A comma would make one requested name a list (and reach files its option keeps back): it names nothing.
    if (r.names.find(',') != std::string::npos) return TkfxBuiltInRequest{};
    // The library alone by its exact name: the fall-back scripts it may need come first, in one answer.
    if (r.names == "Corvane.js") {
      if (flash) r.names = "CorvaneFlash.js," + r.names;
      if (serverSentEvents) r.names = "CorvaneEventSource.js," + r.names;
    }
    return r;
  }
  if (movie) {
    r.kind = TkfxBuiltInRequest::Kind::Movie;
    r.contentType = "application/x-shockwave-flash";
  } else if (favicon) {
    r.kind = TkfxBuiltInRequest::Kind::Favicon;
  }
  return r;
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
  bool (*applies)(const Rq&, const Op&, Dc&);
};
// First match wins.
constexpr Rule kRules[] = {
    {TkfxRoute::rtUpgrade, false,
     [](const Rq& r, const Op& o, Dc& d) {
       if (!IsWebSocketUpgradeRequest(r.lines)) return false;
       d.internal = o.watchDogMonitor && IsWatchDogMonitorRequest(r.lines, o.monitorSecret);
       return true;
     }},
    {TkfxRoute::rtSessionRequest, false,
     [](const Rq& r, const Op& o, Dc& d) {
       if (!o.sessionRequests || !IsSessionRequest(r.lines)) return false;
       d.target = GetGETPath(r.lines);
       return true;
     }},
    {TkfxRoute::rtXHRPost, true,
     [](const Rq& r, const Op&, Dc& d) {
       if (!IsXHRRequest(r.lines)) return false;
       d.target = TkfxRouteTable::XHRTarget(GetPOSTPath(r.lines));
       return true;
     }},
    {TkfxRoute::rtProtocolPost, true,
     [](const Rq& r, const Op&, Dc& d) {
       if (!IsProtocolPostRequest(r.lines)) return false;
       d.target = TkfxRouteTable::ProtocolTarget(GetPOSTPath(r.lines));
       return true;
     }},
    {TkfxRoute::rtHTTP2, false, [](const Rq& r, const Op& o, Dc&) { return o.http2 && IsHTTP2Preface(r.buffered); }},
    {TkfxRoute::rtBuiltInFile, true,
     [](const Rq& r, const Op& o, Dc& d) {
       // The request line itself, not a copy: the classification answers nothing for a line not a GET.
       static const std::string kNoLine;
       d.builtIn = TkfxRouteTable::BuiltInFiles(r.lines.empty() ? kNoLine : r.lines[0], o);
       return d.builtIn.kind != TkfxBuiltInRequest::Kind::None;
     }},
    {TkfxRoute::rtFlashPolicy, false,
     [](const Rq& r, const Op& o, Dc& d) {
       if (!IsFlashPolicyRequest(r.lines)) return false;
       d.allowed = o.flash;
       return true;
     }},
    {TkfxRoute::rtEventStream, true,
     [](const Rq& r, const Op& o, Dc& d) {
       if (!r.canTakeOver || !IsEventSourceRequest(r.lines)) return false;
       d.allowed = o.serverSentEvents;
       return true;
     }},
    // Whatever a kept-alive connection asks besides the fall-backs is its HTTP handlers'.
    {TkfxRoute::rtHTTP, true, [](const Rq& r, const Op&, Dc&) { return r.keptAlive || IsHTTP1Request(r.lines); }},
    {TkfxRoute::rtUnknown, false, [](const Rq&, const Op&, Dc&) { return true; }},
};
}  // namespace

TkfxRouteDecision TkfxRouteTable::Route(const TkfxRouteRequest& request, const TkfxRouteOptions& options,
                                        std::optional<TkfxRoute> after) {
  bool started = !after;
  for (const Rule& rule : kRules) {
    if (!started) {
      started = rule.route == *after;
      continue;
    }
    if (request.keptAlive && !rule.keptAlive) continue;
    TkfxRouteDecision d;
    d.route = rule.route;
    if (rule.applies(request, options, d)) return d;
  }
  TkfxRouteDecision d;
  d.route = request.keptAlive ? TkfxRoute::rtHTTP : TkfxRoute::rtUnknown;
  return d;
}

TkfxBuiltInRequest TkfxRouteTable::BuiltInFiles(const std::string& getLine, const TkfxRouteOptions& options) {
  TkfxBuiltInRequest r = ClassifyBuiltInRequest(getLine, options.flash, options.serverSentEvents);
  const bool kept = r.kind == TkfxBuiltInRequest::Kind::Files &&
                    ((r.isJavascript && !options.javascriptFiles) || (r.isHTML && !options.htmlFiles));
  // The favicon is the HTTP handler's.
  if (kept || r.kind == TkfxBuiltInRequest::Kind::Favicon) return TkfxBuiltInRequest{};
  return r;
}

bool TkfxRouteTable::IsFallbackPost(const TkfxLines& lines) {
  return IsXHRRequest(lines) || IsProtocolPostRequest(lines);
}

std::string TkfxRouteTable::XHRTarget(const std::string& path) { return StripAll(path, kKfxXHRPath); }
std::string TkfxRouteTable::ProtocolTarget(const std::string& path) { return StripAll(path, kKfxProtocolPath); }

}  // namespace corvane
