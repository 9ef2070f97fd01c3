#pragma once
#include <memory>
#include <string>
#include <string_view>

#include "codec/routes.h"  // TkfxBuiltInRequest, ClassifyBuiltInRequest

namespace corvane {

// A client file compiled into the program and served by name.
class TkfxWSHTTPResponse_Base {
 public:
  virtual ~TkfxWSHTTPResponse_Base() = default;
  virtual std::string GetContent() const = 0;
  static std::string GetFileName() { return {}; }
};

// The process-wide list of served files. The four files of the library are registered before anything else;
// RegisterFileName appends (an application's file of the same name never shadows them: the first match wins).
class TkfxWSHTTPResponse {
 public:
  using Factory = std::unique_ptr<TkfxWSHTTPResponse_Base> (*)();
  using NameOf = std::string (*)();
  template <class T>
  static void RegisterFileName() {
    Register(&T::GetFileName, [] { return std::unique_ptr<TkfxWSHTTPResponse_Base>(new T()); });
  }
  static void Register(NameOf name, Factory make);
  // The contents of the named files (comma-separated, names as given) each followed by CR LF, in the order
  // named; names of no registered file add nothing.
  static std::string GetResponseMessage(const std::string& aFileName);
};

// The library's own files.
class TkfxWSProtocol_JS_Base : public TkfxWSHTTPResponse_Base {
 public:
  std::string GetContent() const override;
  static std::string GetFileName() { return "Corvane.js"; }
};
class TkfxWSProtocol_JS_Flash : public TkfxWSHTTPResponse_Base {
 public:
  std::string GetContent() const override;
  static std::string GetFileName() { return "CorvaneFlash.js"; }
};
class TkfxWSProtocol_JS_EventSource : public TkfxWSHTTPResponse_Base {
 public:
  std::string GetContent() const override;
  static std::string GetFileName() { return "CorvaneEventSource.js"; }
};
class TkfxWSProtocol_HTML_Base : public TkfxWSHTTPResponse_Base {
 public:
  std::string GetContent() const override;
  static std::string GetFileName() { return "Corvane.html"; }
};

// Replaces "{%host%}", "{%port%}" and "{%ssl%}" (any case, every occurrence) with the address and port a client
// connected to and "s" when the server speaks TLS. An IPv6 address is put in brackets.
std::string ReplaceBuiltInPlaceholders(std::string text, const std::string& localIP, int localPort, bool ssl);

}  // namespace corvane
