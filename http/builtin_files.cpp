#include "http/builtin_files.h"

#include <array>
#include <mutex>
#include <vector>

#include "resources/resources.h"
#include "support/text.h"

namespace corvane {

namespace {

struct Registered {
  TkfxWSHTTPResponse::NameOf name;
  TkfxWSHTTPResponse::Factory make;
};

// Made on first use rather than by static initialisers, which a static library's unreferenced objects would
// never run; the library's own files come first, in their fixed order.
struct Registry {
  std::mutex lock;
  std::vector<Registered> list;
  Registry() {
    auto add = [this](auto* tag) {
      using T = std::remove_pointer_t<decltype(tag)>;
      list.push_back({&T::GetFileName, [] { return std::unique_ptr<TkfxWSHTTPResponse_Base>(new T()); }});
    };
    add(static_cast<TkfxWSProtocol_JS_Base*>(nullptr));
    add(static_cast<TkfxWSProtocol_JS_Flash*>(nullptr));
    add(static_cast<TkfxWSProtocol_JS_EventSource*>(nullptr));
    add(static_cast<TkfxWSProtocol_HTML_Base*>(nullptr));
  }
};

Registry& TheRegistry() {
  static Registry r;
  return r;
}

std::string Resource(std::string_view name) {
  auto data = resources::Find(name);
  return data ? std::string(*data) : std::string();
}

void ReplaceAllText(std::string& text, std::string_view what, std::string_view with) {
  for (std::size_t at = 0; at + what.size() <= text.size();) {
    if (SameText(std::string_view(text).substr(at, what.size()), what)) {
      text.replace(at, what.size(), with);
      at += with.size();
    } else {
      ++at;
    }
  }
}

}  // namespace

void TkfxWSHTTPResponse::Register(NameOf name, Factory make) {
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> g(r.lock);
  r.list.push_back({name, make});
}

std::string TkfxWSHTTPResponse::GetResponseMessage(const std::string& aFileName) {
  // Only the factories of the names asked for leave the lock (a document-root script asks for none).
  std::vector<Factory> makes;
  {
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> g(r.lock);
    for (const std::string& name : SplitString(aFileName, ',')) {
      for (const Registered& reg : r.list) {
        if (!SameText(reg.name(), name)) continue;
        makes.push_back(reg.make);
        break;
      }
    }
  }
  std::string out;
  for (const Factory& make : makes) {
    out += make()->GetContent();
    out += "\r\n";
  }
  return out;
}

std::string TkfxWSProtocol_JS_Base::GetContent() const { return Resource("Corvane.js"); }
std::string TkfxWSProtocol_JS_Flash::GetContent() const { return Resource("CorvaneFlash.js"); }
std::string TkfxWSProtocol_JS_EventSource::GetContent() const { return Resource("CorvaneEventSource.js"); }
std::string TkfxWSProtocol_HTML_Base::GetContent() const { return Resource("Corvane.html"); }

std::string ReplaceBuiltInPlaceholders(std::string text, const std::string& localIP, int localPort, bool ssl) {
  const std::string host = localIP.find(':') != std::string::npos ? "[" + localIP + "]" : localIP;
  ReplaceAllText(text, "{%host%}", host);
  ReplaceAllText(text, "{%port%}", std::to_string(localPort));
  ReplaceAllText(text, "{%ssl%}", ssl ? "s" : "");
  return text;
}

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

}  // namespace corvane
