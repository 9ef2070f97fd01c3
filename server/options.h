#pragma once
#include <cstdlib>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/engine.h"
#include "websocket/options.h"
#include "support/dispatcher.h"
#include "support/string_list.h"

namespace corvane {

// Option groups are plain values owned by the component; a setter copies into the owned group (Assign).

enum class TwsPostStreamType { pstMemoryStream, pstFileStream };
enum class TwsIOHandler { iohDefault, iohIOCP };
enum class TwsTLSVersions { tlsUndefined, tls1_0, tls1_1, tls1_2, tls1_3 };
enum class TwsOpenSSLAPIVersion { oslAPI_1_0, oslAPI_1_1 };
enum class TwsOpenSSLLibPath { oslpNone, oslpDefaultFolder };
enum class TwsServerType { wsTCP, wsHTTP };
enum class TwsSSLHandler { sslClient, sslServer, sslSession, sslProxy, sslLoadBalancer };

class TkfxWSOptionsServer {
 public:
  bool CleanDisconnect = false;
  TwsFragmentedMessages FragmentedMessages = TwsFragmentedMessages::frgOnlyBuffer;
  bool HTMLFiles = false;
  bool JavascriptFiles = true;
  bool RaiseDisconnectExceptions = true;
  bool ValidateUTF8 = false;
  int WriteTimeOut = 0;  // ms; 0: not set
  // Largest WebSocket message gathered in memory; beyond it the connection closes with 1009.
  std::int64_t MaxMessageSize = 16 * 1024 * 1024;
  // How long the peer's answer to a close we started may take before the connection is closed anyway (ms).
  int CloseTimeOut = 5000;

  // A stored value of 0 or less reads back (and is kept) as 1.
  int ReadTimeOut() {
    if (readTimeOut_ <= 0) readTimeOut_ = 1;
    return readTimeOut_;
  }
  void SetReadTimeOut(int v) { readTimeOut_ = v; }

 private:
  int readTimeOut_ = 10;
};

struct TkfxWSSecurityOptions {
  std::string OriginsAllowed;
};

struct TkfxWSDrafts_Options {
  bool Hixie76 = true;
};
// The WebSocket versions the server speaks. RFC8441 (WebSocket over HTTP/2 by extended CONNECT) is not served:
// switched on, activation fails.
struct TkfxWSSpecifications_Options {
  bool RFC6455 = true;
  TkfxWSDrafts_Options Drafts;
  bool RFC8441 = false;
};
using TkfxWSProtocolVersions_Options = TkfxWSSpecifications_Options;  // the earlier name

struct TkfxWSFallBackFlash {
  bool Enabled = false;
  std::string Domain = "*";
  std::string Ports = "*";
};
struct TkfxWSFallBackServerSentEvents {
  bool Enabled = false;
  int Retry = 3000;
};
struct TkfxWSFallBack_Options {
  TkfxWSFallBackFlash Flash;
  TkfxWSFallBackServerSentEvents ServerSentEvents;
};


struct TkfxWSHeartBeat_Options {
  bool Enabled = false;
  int Interval = 300;
  int Timeout = 0;
  // Takes "INTERVAL,TIMEOUT" in seconds (",TIMEOUT" may be left out: 0, never drop) and switches the heartbeat
  // on; false, changing nothing, unless INTERVAL is at least 1 and TIMEOUT not negative.
  bool Parse(const std::string& text) {
    const auto comma = text.find(',');
    const int interval = std::atoi(text.c_str());
    const int timeout = comma == std::string::npos ? 0 : std::atoi(text.c_str() + comma + 1);
    if (interval < 1 || timeout < 0) return false;
    Enabled = true;
    Interval = interval;
    Timeout = timeout;
    return true;
  }
};

struct TkfxWSWatchDogMonitor_Options {
  bool Enabled = false;
  int TimeOut = 10;
};
struct TkfxWSWatchDog_Options {
  bool Enabled = false;
  int Interval = 60;
  int Attempts = 0;
  TkfxWSWatchDogMonitor_Options Monitor;
};

class TkfxHTTPComponentServer_JWT;
class TkfxHTTPComponentServer_OAuth2;

struct TkfxWSAuthenticationServer_URL {
  bool Enabled = true;
};
struct TkfxWSAuthenticationServer_Session {
  bool Enabled = true;
};
struct TkfxWSAuthenticationServer_Basic {
  bool Enabled = false;
};
struct TkfxWSAuthenticationServer_JWT {
  TkfxHTTPComponentServer_JWT* JWT = nullptr;  // not owned
};
struct TkfxWSAuthenticationServer_OAuth {
  TkfxHTTPComponentServer_OAuth2* OAuth2 = nullptr;  // not owned
};
struct TkfxWSAuthentication_Options {
  bool Enabled = false;
};
struct TkfxWSAuthenticationServer_Options : TkfxWSAuthentication_Options {
  bool AllowNonAuth = false;
  TkfxDelimitedStringList AuthUsers;  // "name=value" lines: the user name, "=", the password
  TkfxWSAuthenticationServer_URL URL;
  TkfxWSAuthenticationServer_Session Session;
  TkfxWSAuthenticationServer_Basic Basic;
  TkfxWSAuthenticationServer_JWT JWT;
  TkfxWSAuthenticationServer_OAuth OAuth;
};

struct TkfxHTTP2AltSvc {
  bool Enabled = true;
};
struct TkfxHTTP2Events {
  bool OnConnect = false;
  bool OnDisconnect = false;
};
struct TkfxHTTP2_Options {
  bool Enabled = false;
  TkfxHTTP2AltSvc AltSvc;
  TkfxHTTP2Events Events;
  Th2FragmentedData FragmentedData = Th2FragmentedData::h2fdOnlyBuffer;
  TkfxHTTP2Settings Settings;
  // Streams a connection may have reset before their answer ended (by the client's RST_STREAM, or by us for its
  // faults and for streams past MaxConcurrentStreams) at once, and StreamResetsPerSecond more each second; past
  // them it gets GOAWAY ENHANCE_YOUR_CALM and is closed. 0: no limit.
  std::uint32_t MaxStreamResets = 200;
  std::uint32_t StreamResetsPerSecond = 100;
  // Request bodies kept in memory (those no file stream takes) for one connection's streams together, until their
  // handlers are done; a request whose body would pass it is answered 413. Bodies going to a file do not count.
  std::int64_t MaxConnectionMemoryPostSize = 4 * 1024 * 1024;
};

struct TkfxHTTPUploadFilesServer {
  std::int64_t MinSize = 0;
  bool RemoveBoundaries = true;
  std::string SaveDirectory;
  TwsPostStreamType StreamType = TwsPostStreamType::pstMemoryStream;
};

// Limits that keep a peer from holding the server, on threads and on the loops alike.
struct TkfxWSLimits_Options {
  int HeadTimeOut = 30000;       // ms from a request's first byte (or the connection's start) to its complete head
  int KeepAliveTimeOut = 15000;  // ms a kept-alive connection waits for its next request
  int BodyIdleTimeOut = 60000;   // ms without a body byte before the request is abandoned
  std::size_t MaxHeadBytes = 65536;
  std::size_t MaxHeaderCount = 100;
  // Bodies kept in memory (no file stream for them): larger ones are refused with 413.
  std::int64_t MaxMemoryPostSize = 16 * 1024 * 1024;
  // Output waiting for a peer that does not read (loops): beyond it the peer is cut off through the error path
  // (OnError), and whoever was writing (a broadcast) goes on.
  std::size_t MaxOutputPending = 16 * 1024 * 1024;
  // Forwarded requests: ms for the whole upstream exchange, and ms the upstream may stay silent (or a client may
  // take none of the answer) within it. Past either, the upstream call ends: 504 when its answer had not begun,
  // the answer cut short when it had. The silence is checked about once a second.
  int ForwardTimeOut = 300000;
  int ForwardIdleTimeOut = 30000;
  // Upstream transfers running at once (each a thread and an upstream connection, for as long as its answer is
  // being sent), per client connection and for the whole server; 0: no limit. A forwarded request past either is
  // answered 503 at once.
  int ForwardMaxPerConnection = 8;
  int ForwardMaxTransfers = 256;
};

struct TkfxWSIOCP_Options {
  int IOCPThreads = 8;
  int WorkOpThreads = 32;
  int TimeOut = 10000;
  // What the engine makes of the values: 0 the default, above 64 64, below 0 1.
  static int Effective(int v, int whenZero) { return v == 0 ? whenZero : v > 64 ? 64 : v < 0 ? 1 : v; }
  int EffectiveIOCPThreads() const { return Effective(IOCPThreads, 8); }
  int EffectiveWorkOpThreads() const { return Effective(WorkOpThreads, 32); }
  int EffectiveTimeOut() const { return TimeOut == 0 ? 10000 : TimeOut; }
  // The application's request handlers never block (no disk, no network, no long computation): they may then
  // run on the loop threads themselves, which saves a hand-over per request. Off: work-operation threads.
  bool InlineHandlers = false;
  // What the loop threads run on (io_uring falls back to epoll where the kernel refuses rings).
  TkfxEventLoopEngine Engine = TkfxEventLoopEngine::eleEpoll;
};
struct TkfxWSIOHandler_Options {
  TwsIOHandler IOHandlerType = TwsIOHandler::iohDefault;
  TkfxWSIOCP_Options IOCP;
};

struct TkfxWSLoadBalancer_Options {
  bool Enabled = false;
  bool AutoRegisterBindings = false;
  int AutoRestart = 0;
  std::string Host;
  int Port = 0;
  std::vector<std::string> Bindings;
  std::string Guid;
};

// OpenSSL 3 is linked at build time here: there is no API generation to pick and no library to load, so
// APIVersion and LibPath are accepted and kept for the application but change nothing (automatic curve selection,
// which oslAPI_1_0 with ECDHE asked for, is always on in OpenSSL 3).
struct TkfxOpenSSL_Options {
  TwsOpenSSLAPIVersion APIVersion = TwsOpenSSLAPIVersion::oslAPI_1_0;
  TwsOpenSSLLibPath LibPath = TwsOpenSSLLibPath::oslpNone;
  // TLS 1.2 and older negotiate only ephemeral-key AES ciphers (kECDHECipherList); TLS 1.3's suites are not
  // touched.
  bool ECDHE = false;
};
inline constexpr const char* kECDHECipherList = "EECDH+AESGCM:EDH+AESGCM:AES256+EECDH:AES256+EDH";
struct TkfxWSSSL_Options {
  // PEM files. KeyFile empty: the key is in CertFile. RootCertFile: the CAs client certificates are checked
  // against (with VerifyCertificate). Password: for an encrypted key, given to OpenSSL while the key is loaded.
  std::string CertFile, KeyFile, RootCertFile, Password;
  bool VerifyCertificate = false;  // require a client certificate that verifies
  int VerifyDepth = 0;             // the chain depth allowed with VerifyCertificate; negative: OpenSSL's default
  TwsTLSVersions Version = TwsTLSVersions::tlsUndefined;  // tlsUndefined negotiates; any other pins that version
  int Port = 0;  // 0: TLS on every binding; else only on connections accepted on this port (others clear text)
  TkfxOpenSSL_Options OpenSSL_Options;
};

struct TkfxWSThreadPool_Options {
  int MaxThreads = 0;
  int PoolSize = 32;
};

struct TkfxWSLogFile_Options {
  bool Enabled = false;
  std::string FileName;
  bool UnMaskFrames = true;
};

struct TkfxWSThrottle {
  bool Enabled = false;
  int BitsPerSec = 0;
};

struct TkfxWSTCPKeepAlive {
  bool Enabled = false;
  int Time = 7200000;
  int Interval = 1000;
};

struct TkfxWSOptimizationsConnections {
  bool Enabled = true;
  int CacheSize = 100;
  int GroupLevel = 1;
};
struct TkfxWSOptimizationsChannels {
  bool Enabled = true;
};
struct TkfxWSOptimizationsConnectionsFree {
  bool Enabled = true;
  int Interval = 60;
};
struct TkfxWSOptimizations {
  TkfxWSOptimizationsConnections Connections;
  TkfxWSOptimizationsChannels Channels;
  TkfxWSOptimizationsConnectionsFree ConnectionsFree;
};

}  // namespace corvane
