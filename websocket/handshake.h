#pragma once
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "codec/headers.h"
#include "websocket/options.h"
#include "support/exceptions.h"
#include "websocket/deflate.h"

namespace corvane {

// Which WebSocket specification a connection speaks.
enum class TwsSpecification { spRFC6455, spHixie76, spRFC8441 };
using TwsProtocolVersion = TwsSpecification;  // the earlier name

// A refused upgrade request; the text is one of the fixed handshake messages.
class EkfxWSHandshakeError : public EkfxException {
 public:
  using EkfxException::EkfxException;
};

// What client and server handshakes share: the offered sub-protocols and extensions, as sent.
class TkfxWSHandshake_Base {
 public:
  const std::string& Protocols() const { return FProtocols; }
  const std::string& Extensions() const { return FExtensions; }

 protected:
  std::string FProtocols;
  std::string FExtensions;
};
using TkfxWSHandshake = TkfxWSHandshake_Base;

// The parsed upgrade request. Values are the text after "Name: " with surrounding blanks and tabs removed.
class TkfxWSHandShakeServer_Base : public TkfxWSHandshake {
 public:
  const std::string& Get() const { return FGet; }  // the resource path of the request line
  const std::string& Host() const { return FHost; }
  const std::string& Origin() const { return FOrigin; }
  const std::string& Key() const { return FKey; }
  const std::string& Version() const { return FVersion; }
  const std::string& Key1() const { return FKey1; }
  const std::string& Key2() const { return FKey2; }
  const std::string& Key3() const { return FKey3; }  // the 8 challenge bytes as 16 upper-case hex digits

  bool IsConnection() const { return FIsConnection; }
  bool IsGET() const { return FIsGET; }
  bool IsHost() const { return FIsHost; }
  bool IsKey() const { return FIsKey; }
  bool IsOrigin() const { return FIsOrigin; }
  bool IsProtocols() const { return FIsProtocols; }
  bool IsUpgrade() const { return FIsUpgrade; }
  bool IsVersion() const { return FIsVersion; }
  bool IsExtensions() const { return FIsExtensions; }
  bool IsKey1() const { return FIsKey1; }
  bool IsKey2() const { return FIsKey2; }

  // Hixie-76 when a Key1 was sent, RFC 6455 otherwise.
  TwsSpecification GetSpecification() const;
  TwsSpecification Specification() const { return GetSpecification(); }
  // The earlier names.
  TwsSpecification GetProtocolVersion() const { return GetSpecification(); }
  TwsSpecification ProtocolVersion() const { return GetSpecification(); }

 protected:
  std::string FGet, FHost, FOrigin, FKey, FVersion;
  bool FIsConnection = false, FIsGET = false, FIsHost = false, FIsKey = false, FIsOrigin = false;
  bool FIsProtocols = false, FIsUpgrade = false, FIsVersion = false, FIsExtensions = false;
  bool FIsKey1 = false, FIsKey2 = false;
  std::string FKey1, FKey2, FKey3;
};

// Parses an upgrade request at construction and raises EkfxWSHandshakeError on a malformed line.
class TkfxWSHandShakeServer : public TkfxWSHandShakeServer_Base {
 public:
  static constexpr std::size_t kKey3Size = 8;

  // lines: the request head, line 0 the request line, without the empty line. afterHead: the bytes that
  // followed the empty line. A Hixie-76 request takes its 8 challenge bytes from there when at least 8 are
  // waiting; when 1..7 are, WantsKey3() stays true and the caller hands all 8 to SetKey3 once they arrive.
  explicit TkfxWSHandShakeServer(const std::vector<std::string>& lines, std::string_view afterHead = {});
  explicit TkfxWSHandShakeServer(const TkfxHeaderList& headers, std::string_view afterHead = {});

  // Both Hixie-76 keys were sent and the challenge bytes are still missing.
  bool WantsKey3() const;
  // How many bytes of afterHead the constructor took (0 or 8).
  std::size_t Key3Consumed() const { return key3Consumed_; }
  // Takes exactly 8 challenge bytes; std::invalid_argument for any other size.
  void SetKey3(std::string_view bytes);

 private:
  void Parse(const std::vector<std::string>& lines, std::string_view afterHead);
  std::size_t key3Consumed_ = 0;
};

// SHA-1 over the key and the RFC 6455 GUID, in standard Base64.
std::string GetWebSocketAccept(std::string_view key);

// The 16-byte Hixie-76 challenge answer; key3Hex is the challenge as hex digits (16, or none when the client
// sent no challenge bytes). Raises "Error decoding sec-webSocket-key." for a key without blanks.
std::string GetHixie76Answer(std::string_view key1, std::string_view key2, std::string_view key3Hex);

// The client's first offered sub-protocol that the server supports (both comma-separated lists, blanks
// around entries ignored, names compared case-insensitively); "" when the client offered none. Raises
// "Error Protocol: %s not supported." listing the client's entries, each followed by CR LF.
std::string SelectProtocol(std::string_view offered, std::string_view supported);

// Checks a non-empty origin against a non-empty comma-separated list of case-insensitive wildcard masks;
// raises "Origin %s not allowed". An empty list or origin passes.
void CheckOrigins(std::string_view origin, std::string_view originsAllowed);

// The answer lines, in the order clients see them.
void BuildResponseRFC6455(TkfxHeaderList& headers, std::string_view protocol, std::string_view key,
                          const TkfxWSExtensions& extensions);
void BuildResponseHixie76(TkfxHeaderList& headers, const TkfxWSHandShakeServer_Base& request,
                          std::string_view protocol);

// What the server brings to a handshake.
struct TkfxWSServerHandshakeConfig {
  std::string Protocols;       // the server's sub-protocols, comma-separated
  std::string OriginsAllowed;  // the security option; empty admits every origin
  TkfxWSExtensions_Options Extensions;
  // Sees the answer lines before they are sent; may change, add or remove lines.
  std::function<void(TkfxHeaderList& headers)> OnHandshake;
};

struct TkfxWSHandshakeResult {
  explicit TkfxWSHandshakeResult(const TkfxWSHandShakeServer& request) : HandShake(request) {}

  TkfxWSHandShakeServer HandShake;
  TwsSpecification Specification = TwsSpecification::spRFC6455;
  std::string Resource;  // the request path
  std::string Host;
  std::string Origin;
  std::string Protocol;            // the chosen sub-protocol, "" when none
  TkfxWSExtensions Extensions;     // negotiated; RFC 6455 only (Hixie-76 frames have no RSV bits)
  TkfxHeaderList HeadersResponse;  // after OnHandshake
  std::string Answer;              // the bytes to send in one write: lines, empty line, Hixie-76 body
};

// Runs the server side of a parsed request: sub-protocol, origin, extensions, answer lines, OnHandshake,
// answer bytes. Raises EkfxWSHandshakeError (or EkfxWSExtensionError for bad extension settings).
TkfxWSHandshakeResult DoServerHandshake(const TkfxWSHandShakeServer& request,
                                        const TkfxWSServerHandshakeConfig& config);

}  // namespace corvane
