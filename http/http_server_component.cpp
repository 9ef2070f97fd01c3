#include <sys/stat.h>
#include <strings.h>


#include "http/builtin_files.h"
#include "resources/resources.h"
#include "server/ws_server.h"
#include "codec/detectors.h"
#include "codec/routes.h"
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
  // A tick reaches the internal server and the connections: it ends before they go.
  EndTimers();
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
      if (auto* conn = dynamic_cast<TkfxWSConnectionServer*>(c.Data.get())) conn->ResetAuthentication();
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

void TkfxWSHTTPServer::SetDocumentRoot(const std::string& v) {
  FDocumentRoot = v;
  if (!FDocumentRoot.empty() && (FDocumentRoot.back() == '/' || FDocumentRoot.back() == '\\')) FDocumentRoot.pop_back();
}


void TkfxWSHTTPServer::OpenEventStream(TkfxContext& /*ctx*/, TkfxWSConnectionServer& conn) {
  conn.SelectProtocolFromURL();
  DoNotifyConnect(conn);
  // The reconnection delay in milliseconds, as the option holds it.
  conn.WriteSSEFieldsRaw("retry: " + std::to_string(FallBack.ServerSentEvents.Retry));
  // Enabled before the client learns its id: a post (or a send to it) that follows at once must find it open.
  conn.SetEnabled(true);
  // The client takes the first message as its id for the posts it sends with; the second is for clients that
  // missed the first.
  conn.WriteSSE(conn.Guid());
  conn.WriteSSE(conn.Guid());
}

void TkfxWSHTTPServer::ServeFallbackPost(TkfxContext& ctx, TkfxWSConnectionServer& conn, bool xhr) {
  if (xhr) ServeXHRPost(ctx, conn);
  else ServeProtocolPost(ctx, conn);
}

std::optional<std::int64_t> TkfxWSHTTPServer::PostBodyLength(const std::string& lengthText) const {
  const std::string t = Trim(lengthText);
  if (t.empty() || t.size() > 18 || t.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  const long long length = std::stoll(t);
  if (length > MaxReadBufferSize) return std::nullopt;
  return length;
}

std::optional<std::int64_t> TkfxWSHTTPServer::FallbackPostBodyLength(const TkfxLines& lines) const {
  if (!TkfxRouteTable::IsFallbackPost(lines)) return std::nullopt;
  TkfxHeaderList headers;
  for (std::size_t i = 1; i < lines.size(); ++i) headers.AddLine(lines[i]);
  return PostBodyLength(headers.Values("Content-Length"));
}

namespace {
// A post's body of a length already checked, which the intake gathered before this step (within the body time
// limit). Nothing when it stopped short (the post is dropped).
std::optional<std::string> ReadBody(TkfxContext& ctx, std::int64_t length) {
  if (length <= 0) return std::string();
  TkfxInputBuffer& in = ctx.Connection().IOHandler().InputBuffer();
  const auto n = static_cast<std::size_t>(length);
  if (in.Size() < n) return std::nullopt;
  return in.Extract(n);
}

// What one event stream may have waiting for its handlers, from posts whose senders were answered already.
constexpr std::size_t kMaxPostedTexts = 256;
constexpr std::size_t kMaxPostedBytes = 16 * 1024 * 1024;

// The body a kept-alive connection's request brought, when it is whole and within the bound.
std::optional<std::string> BodyOf(TkfxHTTPRequestInfo& req, std::int64_t bound) {
  if (!req.PostStreamComplete) return std::nullopt;
  if (!req.PostStream) return std::string();
  if (req.PostStream->Size() > bound) return std::nullopt;
  std::string body(static_cast<std::size_t>(req.PostStream->Size()), '\0');
  req.PostStream->SetPosition(0);
  std::size_t got = 0;
  while (got < body.size()) {
    std::size_t n = req.PostStream->Read(body.data() + got, body.size() - got);
    if (n == 0) break;
    got += n;
  }
  body.resize(got);
  return body;
}
}  // namespace

std::shared_ptr<TkfxWSConnectionServer> TkfxWSHTTPServer::EventStreamOf(const std::string& guid) {
  // Any other kind of connection speaks for itself.
  auto target = std::dynamic_pointer_cast<TkfxWSConnectionServer>(GetConnectionByGuid(guid));
  if (!target || target->Transport != TwsTransport::trpSSE || !target->Enabled() || target->Disconnected())
    return nullptr;
  return target;
}

bool TkfxWSHTTPServer::DeliverXHR(TkfxWSConnectionServer& stream, std::string text) {
  // Posts from several connections reach one stream's handlers one at a time and in the order they came, as its
  // own messages would; no lock is held while a handler runs, so handlers may write to any stream (this one
  // too, from the main thread while this thread waits for it).
  auto& box = stream.FPosted();
  {
    std::lock_guard<std::mutex> g(box.lock);
    if (box.texts.size() >= kMaxPostedTexts || box.bytes + text.size() > kMaxPostedBytes) return false;
    box.bytes += text.size();
    box.texts.push_back(std::make_shared<const std::string>(std::move(text)));
    if (box.delivering) return true;  // the poster delivering now takes this one too, in its turn
    box.delivering = true;
  }
  std::exception_ptr failed;
  for (;;) {
    std::shared_ptr<const std::string> next;
    {
      std::lock_guard<std::mutex> g(box.lock);
      if (box.texts.empty() || stream.Disconnected()) {
        box.texts.clear();
        box.bytes = 0;
        box.delivering = false;
        break;
      }
      next = std::move(box.texts.front());
      box.texts.pop_front();
      box.bytes -= next->size();
    }
    try {
      stream.SetMsgReceived(next);
      DoNotifyMessage(stream, next);
    } catch (...) {
      // Reported on this post's own path once the texts of the others that wait have been delivered.
      if (!failed) failed = std::current_exception();
    }
  }
  if (failed) std::rethrow_exception(failed);
  return true;
}

void TkfxWSHTTPServer::ServeXHRPost(TkfxContext& ctx, TkfxWSConnectionServer& conn) {
  auto length = PostBodyLength(conn.HeadersRequest.Values("Content-Length"));
  if (!length || *length == 0) return;
  auto stream = EventStreamOf(TkfxRouteTable::XHRTarget(GetPOSTPath(conn.HeadersRequest.Lines())));
  if (!stream) return;
  auto body = ReadBody(ctx, *length);
  if (!body || !DeliverXHR(*stream, std::move(*body))) return;
  conn.SendResponseHTTP("", "text/html");
}

std::vector<TkfxWSProtocol*> TkfxWSHTTPServer::ProtocolPostTargets(const std::string& path, std::string& rest) const {
  const std::string named = TkfxRouteTable::ProtocolTarget(path);
  const std::size_t slash = named.find('/');
  rest = slash == std::string::npos ? std::string() : named.substr(slash + 1);
  const std::string name = named.substr(0, slash);
  if (name.empty()) return {};
  return MatchingProtocols(name);
}

namespace {
// The body is read once; each handler sees it and may add to (or replace) the one answer.
std::string AnswerOf(const std::vector<TkfxWSProtocol*>& objects, TkfxWSConnection& conn, const std::string& rest,
                     const std::string& body) {
  std::string answer;
  for (TkfxWSProtocol* p : objects)
    if (p->OnHTTPRequest) p->OnHTTPRequest(conn, rest, answer, body);
  return answer;
}
}  // namespace

void TkfxWSHTTPServer::ServeProtocolPost(TkfxContext& ctx, TkfxWSConnectionServer& conn) {
  auto length = PostBodyLength(conn.HeadersRequest.Values("Content-Length"));
  if (!length) return;
  std::string rest;
  // Named protocols only: a post to nothing registered is not read.
  const auto objects = ProtocolPostTargets(GetPOSTPath(conn.HeadersRequest.Lines()), rest);
  if (objects.empty()) return;
  const auto body = ReadBody(ctx, *length);
  if (!body) return;
  conn.SendResponseHTTP(AnswerOf(objects, conn, rest, *body), "text/html");
}

std::string TkfxWSHTTPServer::BuiltInText(TkfxContext& ctx, const std::string& names) {
  return ReplaceBuiltInPlaceholders(TkfxWSHTTPResponse::GetResponseMessage(names), ctx.Connection().LocalIP,
                                    ctx.Connection().LocalPort, SSL());
}

bool TkfxWSHTTPServer::ServeBuiltInFile(TkfxContext& ctx, const std::string& getLine) {
  const TkfxBuiltInRequest r = TkfxRouteTable::BuiltInFiles(getLine, RouteOptions());
  if (r.kind == TkfxBuiltInRequest::Kind::None) return false;
  auto conn = std::static_pointer_cast<TkfxWSConnectionServer>(ctx.Data);
  if (!conn) return false;
  if (conn->Transport == TwsTransport::trpUndefined) conn->Transport = TwsTransport::trpHTTP;
  switch (r.kind) {
    case TkfxBuiltInRequest::Kind::Files:
      return SendBuiltInFile(ctx, *conn, r.names, r.contentType, false);
    case TkfxBuiltInRequest::Kind::Movie:
      // We ship no movie: without one the request is answered with nothing, and closed.
      if (auto movie = resources::Find("WebSocketMain.swf")) {
        TkfxStringStream s{std::string(*movie)};
        conn->WriteHTTPStream(s, r.contentType);
      }
      return true;
    default:
      return false;  // the favicon goes on to the HTTP handler
  }
}

bool TkfxWSHTTPServer::SendBuiltInFile(TkfxContext& ctx, TkfxWSConnectionServer& conn, const std::string& names,
                                       const std::string& contentType, bool answer404) {
  const std::string text = BuiltInText(ctx, names);
  if (text.empty() && !answer404) return false;
  if (text.empty()) conn.WriteHTTPStatus(404, "Not Found");
  else conn.SendResponseHTTP(text, contentType);
  // One answer per connection: it ends with the close (the connection never became one of the server's).
  if (conn.Transport == TwsTransport::trpHTTP) DetachConnection(conn, ctx);
  return true;
}

bool TkfxWSHTTPServer::ServeFallbackRequest(TkfxContext& ctx, TkfxWSConnectionServer* conn, TkfxHTTPRequestInfo& req,
                                            TkfxHTTPResponseInfo& resp) {
  if (!conn) return false;
  if (req.CommandType != THTTPCommandType::hcGET && req.CommandType != THTTPCommandType::hcPOST) return false;
  // An event stream takes a connection over: an HTTP/2 stream cannot become one (nor do its header lines count).
  const bool h2 = conn->Transport == TwsTransport::trpHTTP2;
  // Of the header lines only the event-stream rule reads any, so they are gathered (copied) only for a request
  // that asks for a stream (the request line, ending in its version, never matches): this runs for every GET.
  const bool gatherHeaders = !h2 && IsEventSourceRequest(req.RawHeaders.Lines());
  const TkfxRouteOptions options = RouteOptions();
  // Most requests can take no fall-back by their line alone: they are not routed (nor their line copied).
  if (!gatherHeaders && !TkfxRouteTable::LineMayTakeFallback(req.RawHTTPCommand, options, !h2)) return false;
  TkfxLines lines;
  lines.reserve(1 + (gatherHeaders ? req.RawHeaders.Lines().size() : 0));
  lines.push_back(req.RawHTTPCommand);
  if (gatherHeaders) lines.insert(lines.end(), req.RawHeaders.Lines().begin(), req.RawHeaders.Lines().end());
  TkfxRouteRequest request{lines, {}, true, !h2};
  TkfxRouteDecision route = TkfxRouteTable::Route(request, options);
  if (route.route == TkfxRoute::rtBuiltInFile) {
    const TkfxBuiltInRequest& r = route.builtIn;
    if (r.kind == TkfxBuiltInRequest::Kind::Movie) {
      auto movie = resources::Find("WebSocketMain.swf");
      resp.ResponseNo = movie ? 200 : 404;
      if (movie) resp.ContentText = std::string(*movie);
      resp.ContentType = r.contentType;
      return true;
    }
    std::string text = BuiltInText(ctx, r.names);
    if (!text.empty()) {
      resp.ContentText = std::move(text);
      resp.ContentType = r.contentType;
      return true;
    }
    // No built-in file of that name: the rules after it decide, as for a first request.
    route = TkfxRouteTable::Route(request, options, TkfxRoute::rtBuiltInFile);
  }
  // As on a new connection, what is refused (or names nothing live) gets no answer.
  auto refuse = [&] {
    ctx.Connection().IOHandler().Close();
    return true;
  };
  switch (route.route) {
    case TkfxRoute::rtEventStream: {
      if (!route.allowed || EventStreamRefused(ctx, *conn, lines)) return refuse();
      // The connection stops being HTTP's: it is this stream from here on.
      conn->HeadersRequest.Clear();
      for (const auto& l : lines) conn->HeadersRequest.AddLine(l);
      conn->Transport = TwsTransport::trpSSE;
      resp.TakenOver = true;
      OpenEventStream(ctx, *conn);
      return true;
    }
    case TkfxRoute::rtXHRPost:
    case TkfxRoute::rtProtocolPost:
      break;
    default:
      return false;
  }
  auto body = BodyOf(req, MaxReadBufferSize);
  if (!body) return refuse();
  resp.ContentType = "text/html";
  if (route.route == TkfxRoute::rtXHRPost) {
    // The target from the parsed path (no query), as the HTTP handlers see it.
    auto stream = req.ContentLength > 0 ? EventStreamOf(TkfxRouteTable::XHRTarget(req.URI)) : nullptr;
    if (!stream || !DeliverXHR(*stream, std::move(*body))) return refuse();
    return true;
  }
  std::string rest;
  const auto objects = ProtocolPostTargets(req.URI, rest);
  if (objects.empty()) return refuse();
  resp.ContentText = AnswerOf(objects, *conn, rest, *body);
  return true;
}

void TkfxWSHTTPServer::OnServerCommandGetEvent(TkfxContext& ctx, TkfxHTTPRequestInfo& req,
                                               TkfxHTTPResponseInfo& resp) {
  // (One type test for both uses: the server's connections are all of the one kind.)
  auto* server = dynamic_cast<TkfxWSConnectionServer*>(ctx.Data.get());
  auto* conn = server ? server : dynamic_cast<TkfxWSConnection*>(ctx.Data.get());
  // What a new connection's intake would have served comes first; then forwarding (the upstream server answers
  // for what it serves), then the gate for the rest.
  if (ServeFallbackRequest(ctx, server, req, resp)) return;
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
  if (!conn.AltSvcHeader.empty() && conn.Transport != TwsTransport::trpHTTP2)
    resp.CustomHeaders.AddLine(conn.AltSvcHeader);
}

bool TkfxWSHTTPServer::ServeDocumentRootFile(TkfxContext& /*ctx*/, TkfxHTTPRequestInfo& req,
                                             TkfxHTTPResponseInfo& resp) {
  return ServeDocumentRoot(req, resp, false);
}

bool TkfxWSHTTPServer::ServeDocumentRoot(TkfxHTTPRequestInfo& req, TkfxHTTPResponseInfo& resp, bool cachedOnly) {
  if (req.CommandType != THTTPCommandType::hcGET && req.CommandType != THTTPCommandType::hcHEAD &&
      req.CommandType != THTTPCommandType::hcPOST)
    return false;
  const std::string& root = DocumentRoot();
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
  TkfxRootFile file = documentRootDir_.Open(root, std::string_view(doc).substr(1), kInMemoryFileSize, cachedOnly);
  if (!file.Found) return false;
  resp.CharSet = Charset;
  resp.ContentType.assign(MIMETypeOfFile(doc));
  resp.ResponseNo = 200;
  if (file.Content) {
    // A small file, kept in memory: copying it costs less than a stream's seeks and reads along the way.
    resp.ContentText = *file.Content;
    return true;
  }
  // Served from the file itself (sent without copying), not loaded into memory.
  resp.ContentStream = std::move(file.Stream);
  return true;
}

TkfxWebSocketHTTPServer::TkfxWebSocketHTTPServer() {}

// Connection threads call virtual members until the server has stopped, so it stops here, before any base
// destructor starts taking the object apart.
TkfxWebSocketHTTPServer::~TkfxWebSocketHTTPServer() { StopForDestruction(); }

}  // namespace corvane
