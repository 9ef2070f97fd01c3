#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/headers.h"
#include "platform/tcp_server.h"
#include "server/options.h"
#include "support/streams.h"
#include "websocket/handshake.h"

namespace corvane {

enum class TwsTransport {
  trpUndefined, trpRFC6455, trpHixie76, trpFlash, trpSSE, trpTCP, trpHTTP, trpRFC8441, trpHTTP2, trpUDP, trpQUIC
};

class TkfxTLSOptions {
 public:
  bool VerifyCertificate = false;
  std::string CAFile;
  std::string CertFile, KeyFile;
};

// Where a request is forwarded to; created on first use by the connection.
class TkfxWSServerForwardBase {
 public:
  bool Enabled = false;
};

class TkfxWSServerForwardHTTP : public TkfxWSServerForwardBase {
 public:
  std::string URL;       // scheme, host and port of the upstream server
  std::string Document;  // the path requested upstream
  TkfxTLSOptions& TLSOptions() {
    if (!tls_) tls_ = std::make_unique<TkfxTLSOptions>();
    return *tls_;
  }
  bool HasTLSOptions() const { return tls_ != nullptr; }
  std::string GetForwardURL() const { return URL + Document; }

 private:
  std::unique_ptr<TkfxTLSOptions> tls_;
};

// One peer connection. Reached from several threads (intake, broadcasts, timers), so it is shared-owned and
// its state flags are atomics.
class TkfxWSConnection : public TkfxContextData {
 public:
  TkfxWSConnection();
  ~TkfxWSConnection() override;

  const std::string& Guid() const { return guid_; }

  bool Enabled() const { return enabled_.load(); }
  void SetEnabled(bool v) { enabled_.store(v); }
  bool Disconnected() const { return disconnected_.load(); }
  // True only for the first caller: the one that gets to run the disconnect.
  bool MarkDisconnected() { return !disconnected_.exchange(true); }
  bool MarkDoDisconnect() { return !doDisconnect_.exchange(true); }

  std::atomic<TwsTransport> Transport{TwsTransport::trpUndefined};
  TwsSpecification Specification = TwsSpecification::spRFC6455;
  std::string SubProtocol;
  std::string LastError;
  int CloseCode = 0;
  std::string CloseReason;

  // The request head text: line 0 is the request line.
  TkfxHeaderList HeadersRequest;

  // The context is owned by the TCP server; other threads reach the socket only through the weak reference.
  std::weak_ptr<TkfxContext> FContext;
  TkfxTCPConnection* TCPConnection() const {
    auto c = FContext.lock();
    return c ? &c->Connection() : nullptr;
  }
  TkfxIPVersion FIPVersion = TkfxIPVersion::Id_IPv4;

  // Options copied from the server at set-up.
  bool ServerSSL = false;
  std::string ServerOriginsAllowed;
  bool ValidateUTF8 = false;
  bool CleanDisconnect = false;
  bool RaiseDisconnectExceptions = true;
  TwsFragmentedMessages FragmentedMessages = TwsFragmentedMessages::frgOnlyBuffer;
  TkfxWSQueue_Options QueueOptions;
  TkfxWSExtensions_Options Extensions;
  TkfxHTTP2Settings HTTP2Settings;
  Th2FragmentedData HTTP2FragmentedData = Th2FragmentedData::h2fdOnlyBuffer;
  bool Masked = false;
  std::string ProtocolList;
  int ReadTimeOut = 10;
  std::int64_t MaxMessageSize = 16 * 1024 * 1024;

  // Intake state.
  bool FIsInternal = false;
  int FReadCount = 0;
  int FReadStartSSLCount = 0;
  int FAuthenticationCloseCode = 1000;
  std::string AltSvcHeader;  // "Alt-Svc: ..." when TLS and HTTP/2 announce it

  TkfxWSServerForwardHTTP& Forward_HTTP();

  // Writes are serialised per connection; any thread may write.
  std::recursive_mutex& WriteLock() { return writeLock_; }

  // Raw answers written straight to the connection in one flush.
  void WriteHTTPStatus(int code, const std::string& text);
  void WriteHTTPRedirect(const std::string& url);
  void WriteHTTPStream(TkfxStream& stream, const std::string& contentType);

  // Closes the TCP connection; the peer gets no goodbye beyond the socket closing.
  void DisconnectPeer();

 private:
  std::string guid_;
  std::atomic<bool> enabled_{false};
  std::atomic<bool> disconnected_{false};
  std::atomic<bool> doDisconnect_{false};
  std::unique_ptr<TkfxWSServerForwardHTTP> forward_;
  std::recursive_mutex writeLock_;
};

class TkfxWSConnectionServer : public TkfxWSConnection {
 public:
  void SendResponseHTTP(const std::string& aContent, const std::string& aContentType);
};

using TkfxWSConnectionPtr = std::shared_ptr<TkfxWSConnectionServer>;

}  // namespace corvane
