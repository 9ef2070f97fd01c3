#include <sys/stat.h>
#include <strings.h>

#include <climits>
#include <cstdlib>

#include "server/ws_server.h"
#include "support/detectors.h"
#include "support/text.h"
#include "support/component_base.h"
#include "support/exceptions.h"

namespace corvane {

TkfxWSHTTPServer::TkfxWSHTTPServer() {
  SetPort(80);  // creates the internal server
  FServerType = TwsServerType::wsHTTP;
  InternalServer().ServerSoftware = kServerSoftware;
  ReadEmptySource = 0;
  ReadStartSSL = 10;
}

TkfxWSHTTPServer::~TkfxWSHTTPServer() {
  StopForDestruction();
  FHTTPServer.reset();
}

void TkfxWSHTTPServer::StopForDestruction() {
  EndServerThreads();
  SetDestroying();
  if (FHTTPServer && FHTTPServer->Active()) {
    try {
      // Runs OnShutdown once more, as a freed component deactivates itself first.
      FHTTPServer->SetActive(false);
    } catch (...) {
    }
  }
}

TkfxWSHTTPCustomServer& TkfxWSHTTPServer::InternalServer() {
  if (!FHTTPServer) {
    FHTTPServer = std::make_unique<TkfxWSHTTPCustomServer>();
    auto& s = *FHTTPServer;
    s.DefaultPort = FPort;
    s.OnConnect = [this](TkfxContext& ctx) { OnServerConnectEvent(ctx); };
    s.OnDisconnect = [this](TkfxContext& ctx) { OnServerDisconnectEvent(ctx); };
    s.OnExecuteHook = [this](TkfxContext& ctx) { OnServerExecuteEvent(ctx); };
    s.OnStartup = [this] { OnServerStartupEvent(); };
    s.OnShutdown = [this] { OnServerShutdownEvent(); };
    s.OnQuerySSLPort = [this](int port, bool& useSSL) { OnServerQuerySSLPortEvent(port, useSSL); };
    s.OnCommandGet = [this](TkfxContext& c, TkfxHTTPRequestInfo& rq, TkfxHTTPResponseInfo& rs) {
      OnServerCommandGetEvent(c, rq, rs);
    };
    s.OnCommandOther = [this](TkfxContext& c, TkfxHTTPRequestInfo& rq, TkfxHTTPResponseInfo& rs) {
      OnServerCommandOtherEvent(c, rq, rs);
    };
    s.OnCreatePostStream = [this](TkfxContext& c, const TkfxHeaderList& h, std::unique_ptr<TkfxStream>& st) {
      OnServerCreatePostStreamEvent(c, h, st);
    };
    s.OnDoneWithPostStream = [this](TkfxContext& c, TkfxHTTPRequestInfo& rq, bool& mayFree) {
      OnServerDoneWithPostStreamEvent(c, rq, mayFree);
    };
    s.OnPostStreamProgress = [this](TkfxContext& c, TkfxHTTPRequestInfo& rq, std::int64_t n, bool done) {
      if (OnUploadProgress) OnUploadProgress(c, rq, n, done);
    };
    s.OnCreateSession = [this](TkfxContext& c, std::shared_ptr<TkfxHTTPSession>& sess) {
      if (OnCreateSession) OnCreateSession(c, sess);
    };
    s.OnInvalidSession = [this](TkfxContext& c, TkfxHTTPRequestInfo& rq, TkfxHTTPResponseInfo& rs, bool& go,
                                const std::string& id) {
      if (OnInvalidSession) OnInvalidSession(c, rq, rs, go, id);
    };
    s.OnSessionStart = [this](TkfxHTTPSession& sess) {
      if (OnSessionStart) OnSessionStart(sess);
    };
    s.OnSessionEnd = [this](TkfxHTTPSession& sess) {
      if (OnSessionEnd) OnSessionEnd(sess);
    };
    s.OnBeginRequest = [this](TkfxContext& c, TkfxHTTPRequestInfo&) {
      // Keep-alive requests share the connection, but each one proves itself.
      if (auto* conn = dynamic_cast<TkfxWSConnectionServer*>(c.Data.get())) conn->Authentication().Reset();
    };
    s.OnAuthorizeHead = [this](TkfxContext& c, TkfxHTTPRequestInfo& rq, TkfxHTTPResponseInfo& rs) {
      // Forwarding comes before the gate, and whether a request is forwarded is known only once its handler
      // has seen it: with a forwarding hook the gate waits for the command step.
      if (OnBeforeForwardHTTP) return true;
      return CheckHTTPAuthorization(c, rq, rs);
    };
    s.OnParseAuthentication = [this](TkfxContext& c, const std::string& type, const std::string& data,
                                     std::string& user, std::string& password, bool& handled) {
      OnServerParseAuthenticationEvent(c, type, data, user, password, handled);
    };
    s.OnHTTPException = [this](TkfxContext& c, const std::exception& e) {
      // The loop answers these itself (500) and decides whether the connection goes on.
      if (auto conn = std::dynamic_pointer_cast<TkfxWSConnection>(c.Data)) NotifyException(*conn, e);
    };
    s.OnException = [this](TkfxContext& c, const std::exception& e) { OnServerExceptionEvent(c, e); };
  }
  return *FHTTPServer;
}

std::string TkfxWSHTTPServer::DocumentRoot() {
  if (!FDocumentRoot.empty() && FDocumentRoot.back() == '/') FDocumentRoot.pop_back();
  else if (!FDocumentRoot.empty() && FDocumentRoot.back() == '\\') FDocumentRoot.pop_back();
  return FDocumentRoot;
}

void TkfxWSHTTPServer::ServeHTTP(TkfxContext& ctx) { InternalServer().DoExecuteHTTP(ctx); }

void TkfxWSHTTPServer::OpenEventStream(TkfxContext& /*ctx*/, TkfxWSConnectionServer& conn) {
  conn.SelectProtocolFromURL();
  DoNotifyConnect(conn);
  // The reconnection delay in milliseconds, as the option holds it.
  conn.WriteSSE("retry: " + std::to_string(FallBack.ServerSentEvents.Retry));
  // Enabled before the client learns its id: a post (or a send to it) that follows at once must find it open.
  conn.SetEnabled(true);
  // The client takes the first message as its id for the posts it sends with; the second is for clients that
  // missed the first.
  conn.WriteSSE(conn.Guid());
  conn.WriteSSE(conn.Guid());
}

void TkfxWSHTTPServer::ServeFallbackPost(TkfxContext& ctx, TkfxWSConnectionServer& conn, bool xhr) {
  // Posts to a protocol's HTTP handler are not served: no answer, and intake closes the connection.
  if (!xhr) return;
  std::string path = GetPOSTPath(conn.HeadersRequest.Lines());
  for (std::size_t at; (at = path.find("/kfx/xhr/")) != std::string::npos;) path.erase(at, 9);
  if (path.empty()) return;
  // Only an event stream takes posted messages, and only with a sound length within the read buffer's bound.
  auto target = std::dynamic_pointer_cast<TkfxWSConnectionServer>(GetConnectionByGuid(path));
  if (!target || target->Transport != TwsTransport::trpSSE || !target->Enabled() || target->Disconnected()) return;
  const std::string lengthText = Trim(conn.HeadersRequest.Values("Content-Length"));
  if (lengthText.empty() || lengthText.size() > 18 ||
      lengthText.find_first_not_of("0123456789") != std::string::npos)
    return;
  const long long length = std::stoll(lengthText);
  if (length <= 0 || length > MaxReadBufferSize) return;
  TkfxIOHandler& io = ctx.Connection().IOHandler();
  io.ReadToBuffer(static_cast<std::size_t>(length), Options.ReadTimeOut() * 100 + 1000);
  auto text = std::make_shared<const std::string>(io.InputBuffer().Extract(static_cast<std::size_t>(length)));
  {
    // Posts from several connections reach one stream's handlers one at a time, as its own messages would.
    std::lock_guard<std::recursive_mutex> g(target->WriteLock());
    target->SetMsgReceived(text);
    DoNotifyMessage(*target, text);
  }
  conn.SendResponseHTTP("", "text/html");
}

bool TkfxWSHTTPServer::ServeBuiltInFile(TkfxContext& /*ctx*/, const std::string& /*getLine*/) { return false; }

void TkfxWSHTTPServer::OnServerCommandGetEvent(TkfxContext& ctx, TkfxHTTPRequestInfo& req,
                                               TkfxHTTPResponseInfo& resp) {
  auto* conn = dynamic_cast<TkfxWSConnection*>(ctx.Data.get());
  // Forwarding first (the upstream server answers for what it serves), then the gate for the rest.
  if (conn && ForwardHTTPRequest(*conn, req, resp)) return;
  if (!CheckHTTPAuthorization(ctx, req, resp)) return;
  if (ServeDocumentRootFile(ctx, req, resp)) return;
  if (OnCommandGet) {
    OnCommandGet(ctx, req, resp);
    if (conn) AddAltSvcHeader(*conn, resp);
  }
}

void TkfxWSHTTPServer::OnServerCommandOtherEvent(TkfxContext& ctx, TkfxHTTPRequestInfo& req,
                                                 TkfxHTTPResponseInfo& resp) {
  auto* conn = dynamic_cast<TkfxWSConnection*>(ctx.Data.get());
  if (conn && ForwardHTTPRequest(*conn, req, resp)) return;
  if (!CheckHTTPAuthorization(ctx, req, resp)) return;
  if (OnCommandOther) {
    OnCommandOther(ctx, req, resp);
    if (conn) AddAltSvcHeader(*conn, resp);
  }
}

bool TkfxWSHTTPServer::CheckHTTPAuthorization(TkfxContext& ctx, TkfxHTTPRequestInfo& req,
                                              TkfxHTTPResponseInfo& resp) {
  if (!Authentication.Enabled) return true;
  // Decided once per request (on its head, or else here): OnAuthentication is not asked twice.
  if (req.AuthorizationChecked) return req.AuthorizationPassed;
  req.AuthorizationChecked = true;
  auto refuse = [&](bool basic) {
    req.AuthorizationPassed = false;  // its body is not acted on either
    resp.ResponseNo = 401;
    resp.ResponseText = "Unauthorized";
    if (basic) resp.AuthRealm = kServerSoftware;
    resp.CloseConnection = true;
    return false;
  };
  auto conn = std::dynamic_pointer_cast<TkfxWSConnectionServer>(ctx.Data);
  if (!conn) return refuse(false);
  auto& a = conn->Authentication();
  const bool oauth = FSSL && Authentication.OAuth.OAuth2;
  const bool jwt = Authentication.JWT.JWT != nullptr;
  if (oauth || jwt) {
    // A token component in use: the request must carry a token one of them accepted.
    const bool tokenOK = a.Authenticated && ((oauth && a.AuthType == TwsAuthentication::authOAuth2) ||
                                             (jwt && a.AuthType == TwsAuthentication::authJWT));
    if (!tokenOK) return refuse(false);
    return true;  // one Authorization header cannot carry a token and Basic credentials both
  }
  if (!Authentication.Basic.Enabled) return true;
  if (!CheckHTTPBasicCredentials(ctx, req, resp)) return refuse(true);
  return true;
}

bool TkfxWSHTTPServer::CheckHTTPBasicCredentials(TkfxContext& ctx, TkfxHTTPRequestInfo& req,
                                                 TkfxHTTPResponseInfo& /*resp*/) {
  if (!req.AuthExists) return false;
  if (CheckAuthUser(req.AuthUsername, req.AuthPassword)) return true;
  bool ok = false;
  auto conn = std::dynamic_pointer_cast<TkfxWSConnectionServer>(ctx.Data);
  if (OnAuthentication && conn) OnAuthentication(*conn, req.AuthUsername, req.AuthPassword, ok);
  return ok;
}

void TkfxWSHTTPServer::AddAltSvcHeader(TkfxWSConnection& conn, TkfxHTTPResponseInfo& resp) {
  if (!conn.AltSvcHeader.empty()) resp.CustomHeaders.AddLine(conn.AltSvcHeader);
}

bool TkfxWSHTTPServer::ServeDocumentRootFile(TkfxContext& /*ctx*/, TkfxHTTPRequestInfo& req,
                                             TkfxHTTPResponseInfo& resp) {
  if (req.CommandType != THTTPCommandType::hcGET && req.CommandType != THTTPCommandType::hcHEAD &&
      req.CommandType != THTTPCommandType::hcPOST)
    return false;
  std::string root = DocumentRoot();
  if (root.empty()) return false;
  const std::string& doc = req.Document;  // already percent-decoded
  if (doc.empty() || doc[0] != '/' || doc.find('\0') != std::string::npos) return false;
  // No ".." segment, and no backslash games: this is a POSIX path.
  std::size_t pos = 0;
  while (pos <= doc.size()) {
    std::size_t next = doc.find('/', pos);
    if (next == std::string::npos) next = doc.size();
    if (doc.compare(pos, next - pos, "..") == 0) return false;
    pos = next + 1;
  }
  char realRoot[PATH_MAX], realFile[PATH_MAX];
  if (!::realpath(root.c_str(), realRoot)) return false;
  std::string path = root + doc;
  if (!::realpath(path.c_str(), realFile)) return false;
  // Symbolic links may point anywhere: the resolved file must still sit under the resolved root.
  std::string r(realRoot), f(realFile);
  if (r != "/" && (f.size() <= r.size() || f.compare(0, r.size(), r) != 0 || f[r.size()] != '/')) return false;
  struct stat st {};
  if (::stat(realFile, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  resp.CharSet = Charset;
  resp.ContentType = GetMIMETypeFromFile(f);
  // Served from the file itself (sent without copying), not loaded into memory.
  resp.ContentStream = std::make_unique<TkfxHandleFileStream>(f, TkfxFileMode::fmOpenRead);
  resp.ResponseNo = 200;
  return true;
}

TkfxWebSocketHTTPServer::TkfxWebSocketHTTPServer() {}

// Connection threads call virtual members until the server has stopped, so it stops here, before any base
// destructor starts taking the object apart.
TkfxWebSocketHTTPServer::~TkfxWebSocketHTTPServer() { StopForDestruction(); }

}  // namespace corvane
