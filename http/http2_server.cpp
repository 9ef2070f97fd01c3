// The server's HTTP/2 entry points and preload links: each is a forward to its HTTP/2 service
// (http/http2_service.cpp), which serves the connections.
#include <mutex>

#include "http/http2_service.h"
#include "server/ws_server.h"

namespace corvane {

void TkfxHTTP2ServiceDeleter::operator()(TkfxHTTP2Service* service) const {
  delete service;
}

TkfxHTTP2Service& TkfxWSHTTPServer::HTTP2Service() {
  // Made with the first HTTP/2 connection or preload link; connection threads may ask at once.
  std::call_once(http2ServiceOnce_, [this] { http2Service_.reset(new TkfxHTTP2Service(*this)); });
  return *http2Service_;
}

void TkfxWSHTTPServer::PushPromiseAddPreLoadLinks(const std::string& aPathMatch,
                                                  const std::vector<std::string>& aLinks) {
  HTTP2Service().AddPreLoadLinks(aPathMatch, aLinks);
}

void TkfxWSHTTPServer::PushPromiseRemovePreLoadLinks(const std::string& aPathMatch) {
  HTTP2Service().RemovePreLoadLinks(aPathMatch);
}

std::vector<std::string> TkfxWSHTTPServer::PushPromisePreLoadLinks(const std::string& aPathMatch) {
  return HTTP2Service().PreLoadLinks(aPathMatch);
}

void TkfxWSHTTPServer::StartHTTP2(TkfxContext& ctx, TkfxWSConnectionServer& conn) {
  HTTP2Service().Start(ctx, conn);
}

void TkfxWSHTTPServer::ReadHTTP2(TkfxContext& ctx, TkfxWSConnectionServer& conn) {
  HTTP2Service().Read(ctx, conn);
}

}  // namespace corvane
