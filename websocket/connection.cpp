#include "websocket/connection.h"

#include "support/component_base.h"
#include "support/exceptions.h"
#include "support/text.h"

namespace corvane {

TkfxWSConnection::TkfxWSConnection() : guid_(NewGUIDText()) {}

TkfxWSConnection::~TkfxWSConnection() = default;

TkfxWSServerForwardHTTP& TkfxWSConnection::Forward_HTTP() {
  if (!forward_) forward_ = std::make_unique<TkfxWSServerForwardHTTP>();
  return *forward_;
}

void TkfxWSConnection::WriteHTTPStatus(int code, const std::string& text) {
  auto ctx = FContext.lock();
  if (!ctx) return;
  std::lock_guard<std::recursive_mutex> g(writeLock_);
  auto& io = ctx->Connection().IOHandler();
  io.WriteBufferOpen();
  io.Write("HTTP/1.1 " + std::to_string(code) + " " + text + "\r\n\r\n");
  io.WriteBufferClose();
}

void TkfxWSConnection::WriteHTTPRedirect(const std::string& url) {
  auto ctx = FContext.lock();
  if (!ctx) return;
  std::lock_guard<std::recursive_mutex> g(writeLock_);
  auto& io = ctx->Connection().IOHandler();
  io.WriteBufferOpen();
  io.Write("HTTP/1.1 302 Moved Temporarily\r\nConnection: close\r\nLocation: " + url + "\r\nServer: " +
           kServerSoftware + "\r\n\r\n");
  io.WriteBufferClose();
}

void TkfxWSConnection::WriteHTTPStream(TkfxStream& stream, const std::string& contentType) {
  auto ctx = FContext.lock();
  if (!ctx) return;
  std::lock_guard<std::recursive_mutex> g(writeLock_);
  auto& io = ctx->Connection().IOHandler();
  std::string head = "HTTP/1.1 200 OK\r\nCache-Control: no-cache\r\nContent-Type: " + contentType + "\r\n";
  if (!AltSvcHeader.empty()) head += AltSvcHeader + "\r\n";
  head += std::string("Server: ") + kServerSoftware + "\r\n\r\n";
  io.WriteBufferOpen();
  io.Write(head);
  stream.SetPosition(0);
  char buf[65536];
  for (;;) {
    std::size_t n = stream.Read(buf, sizeof buf);
    if (n == 0) break;
    io.Write(std::string_view(buf, n));
  }
  io.Write("\r\n");
  io.WriteBufferClose();
}

void TkfxWSConnection::DisconnectPeer() {
  if (auto ctx = FContext.lock()) ctx->Connection().IOHandler().Close();
}

void TkfxWSConnectionServer::SendResponseHTTP(const std::string& aContent, const std::string& aContentType) {
  TkfxStringStream s(aContent);
  WriteHTTPStream(s, aContentType);
}

}  // namespace corvane
