#include "http/builtin_files.h"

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

}  // namespace corvane
