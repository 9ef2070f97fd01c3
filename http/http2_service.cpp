// The HTTP/2 service: the engine fed from the connection's reads, each request turned into the records HTTP/1.1
// fills, served by the same chain of handlers, and each response record turned into HEADERS and DATA.
#include "http/http2_service.h"

#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <limits>
#include <optional>
#include <typeinfo>

#include "platform/traffic_log.h"
#include "server/ws_server.h"
#include "support/component_base.h"
#include "support/exceptions.h"
#include "support/text.h"

namespace corvane {

namespace {

constexpr std::int64_t kProgressStep = 1 << 20;
// On a loop, body octets stop going to the socket's handler while this much waits there; the loop is woken to
// go on once it has been sent.
constexpr std::size_t kLoopBacklog = 1 << 20;
constexpr int kLoopResendMs = 1;

TkfxHTTP2EngineOptions EngineOptions(const TkfxHTTP2_Options& o) {
  TkfxHTTP2EngineOptions e;
  const TkfxHTTP2Settings bounded = DefaultH2ServerSettings();
  e.Settings = o.Settings;
  // Extended CONNECT is not served (activation refuses the option): never advertised, ":protocol" refused.
  e.Settings.EnableConnectProtocol = false;
  // Left at "no limit", these take the engine's bounds: a peer never decides how much state we keep.
  constexpr std::uint32_t kUnset = 2147483647;
  if (e.Settings.MaxConcurrentStreams >= kUnset) e.Settings.MaxConcurrentStreams = bounded.MaxConcurrentStreams;
  if (e.Settings.MaxHeaderListSize >= kUnset) e.Settings.MaxHeaderListSize = bounded.MaxHeaderListSize;
  // Bodies go to their post stream frame by frame (to disk for uploads): the engine never holds one whole.
  e.FragmentedData = Th2FragmentedData::h2fdOnlyFragmented;
  // For bodies going to a file as they come (OpenBodyWindow): the window bounds octets in flight, not octets held.
  e.StreamBodyWindowSize = 1024 * 1024;
  e.MaxStreamResets = o.MaxStreamResets;
  e.StreamResetsPerSecond = o.StreamResetsPerSecond;
  e.MaxBufferedBodies = static_cast<std::size_t>(std::max<std::int64_t>(0, o.MaxConnectionMemoryPostSize));
  return e;
}

std::int64_t ParseLength(std::string_view s) {
  if (s.empty() || s.size() > 18) return -1;
  std::int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return -1;
    v = v * 10 + (c - '0');
  }
  return v;
}

bool PeerStillSending(TkfxHTTP2_ServerEngine& engine, std::uint32_t sid) {
  const auto st = engine.StreamState(sid);
  return st == Th2StreamState::h2ssOpen || st == Th2StreamState::h2ssHalfClosedLocal;
}

}  // namespace

TkfxWSHTTPCustomServer& TkfxHTTP2Service::Internal() {
  return server_.InternalServer();
}

// --- Push links

void TkfxHTTP2Service::AddPreLoadLinks(const std::string& aPathMatch, const std::vector<std::string>& aLinks) {
  std::lock_guard<std::mutex> g(pushLock_);
  auto& links = pushLinks_[aPathMatch];
  for (const auto& l : aLinks)
    if (!l.empty() && std::find(links.begin(), links.end(), l) == links.end()) links.push_back(l);
}

void TkfxHTTP2Service::RemovePreLoadLinks(const std::string& aPathMatch) {
  std::lock_guard<std::mutex> g(pushLock_);
  pushLinks_.erase(aPathMatch);
}

std::vector<std::string> TkfxHTTP2Service::PreLoadLinks(const std::string& aPathMatch) {
  std::lock_guard<std::mutex> g(pushLock_);
  auto it = pushLinks_.find(aPathMatch);
  return it == pushLinks_.end() ? std::vector<std::string>{} : it->second;
}

// --- Start and reading

void TkfxHTTP2Service::Start(TkfxContext& ctx, TkfxWSConnectionServer& conn) {
  conn.Transport = TwsTransport::trpHTTP2;
  conn.NotifyConnection = server_.HTTP2Options.Events.OnConnect;
  conn.NotifyDisconnection = server_.HTTP2Options.Events.OnDisconnect;
  conn.HeadersRequest.Clear();
  // The write lock goes with the connection object that owns it (a source's thread may pump after it is gone).
  auto h2 = std::make_shared<TkfxHTTP2ServerConnection>(
      EngineOptions(server_.HTTP2Options), ctx.weak_from_this(),
      std::shared_ptr<std::recursive_mutex>(conn.shared_from_this(), &conn.WriteLock()));
  const bool uploadFiles = server_.HTTPUploadFiles.StreamType == TwsPostStreamType::pstFileStream;
  h2->OnAbandon = [uploadFiles](TkfxHTTPRequestInfo& req) {
    // As the done hook does with a body that did not arrive whole: the body file goes.
    auto* file = dynamic_cast<TkfxFileStream*>(req.PostStream.get());
    if (!uploadFiles || !file || typeid(*file) != typeid(TkfxFileStream)) return;
    const std::string name = file->FileName();
    req.PostStream.reset();
    ::unlink(name.c_str());
  };
  // The time limits of HTTP/1.1 hold here too; a response body stuck behind a window that never opens has the
  // write time limit, or without one the body's idle time.
  TkfxWSHTTPCustomServer& srv = Internal();
  h2->Limits = {srv.HeadTimeOut, srv.KeepAliveTimeOut, srv.BodyIdleTimeOut, server_.SendTimeOut()};
  h2->StartedAt = conn.FSetUpAt;
  conn.HTTP2 = h2;
  // Header blocks are logged as their fields, never as HPACK octets.
  if (auto* log = ctx.Connection().IOHandler().TrafficLog()) log->StartHTTP2();
  {
    // Our SETTINGS go out before anything the peer's input makes us say.
    std::lock_guard<std::mutex> g(h2->Lock);
    h2->FlushLocked();
  }
  conn.SetEnabled(true);
  server_.DoNotifyConnect(conn);
  if (conn.Disconnected()) return;
  // On a loop this runs on the connection's work-operation thread already: handlers run here too.
  Read(ctx, conn, true);
}

namespace {
// Adjacent DATA of one stream (a read brings several frames of an upload) become one, so that its body stream
// takes one write for them instead of one per frame.
void MergeBodyRuns(std::vector<TkfxHTTP2EngineEvent>& events) {
  std::size_t kept = 0;
  for (std::size_t i = 0; i < events.size(); ++i) {
    TkfxHTTP2EngineEvent& e = events[i];
    if (kept > 0 && e.Type == Th2EngineEventType::h2evRequestData) {
      TkfxHTTP2EngineEvent& last = events[kept - 1];
      if (last.Type == Th2EngineEventType::h2evRequestData && last.StreamIdentifier == e.StreamIdentifier) {
        last.Data.append(e.Data);
        continue;
      }
    }
    if (kept != i) events[kept] = std::move(e);
    ++kept;
  }
  events.resize(kept);
}
}  // namespace

void TkfxHTTP2Service::Read(TkfxContext& ctx, TkfxWSConnectionServer& conn) {
  Read(ctx, conn, Internal().HandlersInline);
}

void TkfxHTTP2Service::Read(TkfxContext& ctx, TkfxWSConnectionServer& conn, bool handlersHere) {
  TkfxInputBuffer& in = ctx.Connection().IOHandler().InputBuffer();
  auto h2 = conn.HTTP2;
  if (!h2) {
    in.Clear();
    return;
  }
  bool over = false, serve = false, behind = false;
  {
    std::lock_guard<std::mutex> g(h2->Lock);
    const auto now = std::chrono::steady_clock::now();
    h2->PassStart = now;
    if (!in.IsEmpty()) {
      h2->Engine.Feed(in.View());
      in.Clear();
    }
    // Request bodies are written as their events come, before the engine's WINDOW_UPDATEs leave: the peer gets
    // credit only for what has been stored.
    std::vector<TkfxHTTP2EngineEvent> events = h2->Engine.TakeEvents();
    MergeBodyRuns(events);
    for (auto& e : events) {
      OnEvent(ctx, conn, *h2, e);
      if (e.Fields.capacity() > 0) h2->Engine.RecycleFields(std::move(e.Fields));
    }
    over = ExpireLocked(ctx, *h2, now) || h2->Engine.Closed();
    // What needs no handler is answered here, in every mode: the handlers' path would give the same answer.
    if (!over && !h2->Serving && !h2->Ready.empty()) AnswerWithoutHandlersLocked(ctx, conn, *h2);
    if (!over && !h2->Serving) h2->PumpLocked(kLoopBacklog);
    h2->FlushLocked();
    if (over) h2->AbandonAllLocked();
    serve = !over && !h2->Ready.empty() && !h2->Serving;
    if (serve) h2->Serving = true;
    behind = !serve && !h2->Sending.empty() && h2->Backlog() > kLoopBacklog;
    if (!over) WatchLocked(ctx, *h2, now);
  }
  if (over) {
    // A connection error: the engine has said GOAWAY with the last stream it processed.
    conn.MarkDisconnected();
    conn.DisconnectPeer();
    return;
  }
  if (behind) Internal().WakeAfter(ctx.shared_from_this(), kLoopResendMs);
  if (!serve) return;
  if (handlersHere) {
    Serve(ctx, conn);
    return;
  }
  // Handlers may block: they run on the connection's work-operation thread, and its loop leaves it alone
  // meanwhile (one request at a time per connection on loops).
  ctx.Pause();
  auto ctxp = ctx.shared_from_this();
  auto connp = std::static_pointer_cast<TkfxWSConnectionServer>(conn.shared_from_this());
  Internal().RunOnWorkOp([this, ctxp, connp] {
    try {
      Serve(*ctxp, *connp);
    } catch (const EkfxSilentException&) {
      ctxp->Connection().IOHandler().Close();
    } catch (const std::exception& e) {
      server_.DoError(*connp, e.what());
    }
    // Nothing came meanwhile (the input was all read before the pause): the loop simply goes on serving it.
    if (!Internal().TryResumeInPlace(ctxp)) Internal().Resume(ctxp);
  });
}

void TkfxHTTP2Service::AnswerWithoutHandlersLocked(TkfxContext& ctx, TkfxWSConnectionServer& conn,
                                                   TkfxHTTP2ServerConnection& h2) {
  // Forwarding, the gate and sessions run application code first; a subclass may answer GETs its own way.
  const bool ownGets =
      typeid(server_) == typeid(TkfxWSHTTPServer) || typeid(server_) == typeid(TkfxWebSocketHTTPServer);
  if (!ownGets || server_.OnBeforeForwardHTTP || server_.Authentication.Enabled || Internal().SessionState) return;
  std::vector<TkfxHTTP2Request> pushes;
  for (auto it = h2.Ready.begin(); it != h2.Ready.end();) {
    TkfxHTTPRequestInfo& req = *it->Req;
    TkfxHTTPResponseInfo& resp = *it->Resp;
    // The order the handlers' path takes: the built-in files, then the document root.
    const bool answered =
        (req.CommandType == THTTPCommandType::hcGET || req.CommandType == THTTPCommandType::hcHEAD) &&
        !req.PostStream &&
        (server_.ServeFallbackRequest(ctx, &conn, req, resp) || server_.ServeDocumentRoot(req, resp, true));
    if (!answered) {
      ++it;
      continue;
    }
    RespondLocked(ctx, conn, h2, *it, it->Pushed ? nullptr : &pushes);
    h2.Engine.ReleaseStream(it->StreamIdentifier);
    h2.RecycleLocked(*it);
    it = h2.Ready.erase(it);
  }
  // The promised requests take the handlers' path.
  for (auto& p : pushes) h2.Ready.push_back(std::move(p));
}

void TkfxHTTP2Service::Serve(TkfxContext& ctx, TkfxWSConnectionServer& conn) {
  auto h2 = conn.HTTP2;
  TkfxWSHTTPCustomServer& srv = Internal();
  // Handlers that never block, on the loop: the answers of one read pass go out together. Otherwise each answer
  // is written as it is made (the next handler may take its time); from a work-operation thread on an epoll loop
  // the write is left to the loop, which sends what its connections have gathered meanwhile at once.
  const bool batch = srv.HandlersInline;
  std::optional<TkfxIOHandler::BulkWriteScope> loopSends;
  if (!batch && srv.EventLoopsRunning()) loopSends.emplace();
  try {
    std::optional<TkfxHTTP2Request> done;  // handled: its records go back under the lock, on the next turn
    for (;;) {
      std::unique_lock<std::mutex> g(h2->Lock);
      if (done) {
        // Until now the stream counted against the concurrency limit even if the peer reset it meanwhile.
        h2->Engine.ReleaseStream(done->StreamIdentifier);
        h2->Handling = 0;
        h2->RecycleLocked(*done);
        done.reset();
      }
      if (h2->Ready.empty() || conn.Disconnected()) break;
      done.emplace(std::move(h2->Ready.front()));
      h2->Ready.pop_front();
      h2->Handling = done->StreamIdentifier;
      h2->Engine.TakeStream(h2->Handling);
      g.unlock();
      Handle(ctx, conn, *done, !batch);
    }
  } catch (...) {
    std::lock_guard<std::mutex> g(h2->Lock);
    if (h2->Handling != 0) h2->Engine.ReleaseStream(h2->Handling);
    h2->Handling = 0;
    h2->Serving = false;
    throw;
  }
  std::lock_guard<std::mutex> g(h2->Lock);
  h2->Serving = false;
  h2->PumpLocked(kLoopBacklog);
  h2->FlushLocked();
  if (!h2->Sending.empty() && h2->Backlog() > kLoopBacklog)
    srv.WakeAfter(ctx.shared_from_this(), kLoopResendMs);
  WatchLocked(ctx, *h2, std::chrono::steady_clock::now());
}

bool TkfxHTTP2Service::ExpireLocked(TkfxContext& ctx, TkfxHTTP2ServerConnection& h2,
                                    std::chrono::steady_clock::time_point now) {
  if (h2.Engine.Closed()) return false;
  TkfxWSHTTPCustomServer& srv = Internal();
  for (const std::uint32_t sid : h2.StalledBodiesLocked(now)) {
    // As HTTP/1.1 abandons a body that stops: nothing is acted on, the progress hook hears the end, an upload's
    // file goes; the peer hears CANCEL.
    auto it = h2.Requests.find(sid);
    TkfxHTTP2Request& r = it->second;
    r.Req->PostStreamComplete = false;
    r.Req->PostStreamError = "Request body timed out";
    if (srv.OnPostStreamProgress && r.Req->PostStream) srv.OnPostStreamProgress(ctx, *r.Req, r.Received, true);
    h2.Abandon(r);
    h2.RemoveRequest(it);
    h2.Sending.erase(sid);
    h2.Engine.ResetStream(sid, Th2ErrorCodes::h2erCANCEL);
  }
  h2.NoteWaitsLocked(now);
  switch (h2.ExpiredLocked(now)) {
    case Th2TimeLimit::h2tlNone:
      return false;
    case Th2TimeLimit::h2tlPreface:
      h2.Engine.SendGoAway(Th2ErrorCodes::h2erSETTINGS_TIMEOUT, "Connection preface timed out");
      break;
    case Th2TimeLimit::h2tlHeaderBlock:
      h2.Engine.SendGoAway(Th2ErrorCodes::h2erPROTOCOL_ERROR, "Header block timed out");
      break;
    case Th2TimeLimit::h2tlIdle:
      h2.Engine.SendGoAway(Th2ErrorCodes::h2erNO_ERROR, "Idle timeout");
      break;
    case Th2TimeLimit::h2tlSend:
      h2.Engine.SendGoAway(Th2ErrorCodes::h2erCANCEL, "Send timed out");
      break;
  }
  return true;
}

void TkfxHTTP2Service::WatchLocked(TkfxContext& ctx, TkfxHTTP2ServerConnection& h2,
                                   std::chrono::steady_clock::time_point now) {
  h2.NoteWaitsLocked(now);
  // A pass comes at the earliest limit, which the read step then acts on.
  std::chrono::steady_clock::time_point when;
  if (!h2.WakeNeededLocked(now, when)) return;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(when - now).count();
  Internal().WakeAfter(ctx.shared_from_this(), static_cast<int>(std::max<std::int64_t>(ms, 0)));
}

void TkfxHTTP2Service::Handle(TkfxContext& ctx, TkfxWSConnectionServer& conn, TkfxHTTP2Request& r, bool flushEach) {
  TkfxHTTP2ServerConnection& h2 = *conn.HTTP2;
  TkfxHTTPRequestInfo& req = *r.Req;
  TkfxHTTPResponseInfo& resp = *r.Resp;
  // The connection's login state is this request's again (another stream's head may have changed it since).
  conn.Authentication() = r.Auth;
  Internal().RunCommand(ctx, req, resp);
  // The done hook (an upload's extraction) before the answer: a client that sees the answer finds its files.
  if (req.PostStream) {
    bool mayFree = true;
    try {
      server_.OnServerDoneWithPostStreamEvent(ctx, req, mayFree);
    } catch (const std::exception& e) {
      server_.NotifyException(conn, e);
      resp = TkfxHTTPResponseInfo();
      resp.ResponseNo = 500;
    }
    if (mayFree)
      req.PostStream.reset();
    else
      (void)req.PostStream.release();  // the hook took it over
  }
  std::vector<TkfxHTTP2Request> pushes;
  {
    std::lock_guard<std::mutex> g(h2.Lock);
    RespondLocked(ctx, conn, h2, r, r.Pushed ? nullptr : &pushes);
    h2.PumpLocked(Internal().EventLoopsRunning() ? kLoopBacklog : 0);
    if (flushEach) h2.FlushLocked();
  }
  for (auto& p : pushes) Handle(ctx, conn, p, flushEach);
}

// --- Engine events

TkfxHTTP2Request TkfxHTTP2Service::BuildRequest(TkfxContext& ctx, TkfxHTTP2ServerConnection& h2, std::uint32_t sid,
                                                const TkfxHTTP2Fields& fields, bool* authorizationField) {
  TkfxHTTP2Request r = h2.NewRequestLocked();
  r.StreamIdentifier = sid;
  TkfxHTTPRequestInfo& req = *r.Req;
  r.Resp->ServerSoftware = Internal().ServerSoftware;
  std::string_view method, path, authority;  // (the fields outlive the record's making)
  std::string cookies;
  // The fields the records name are picked up on the one pass (names arrive lower-case, values without outer
  // white space: the engine has checked both); as with HTTP/1.1 the first of each counts.
  const std::string *host = nullptr, *contentType = nullptr, *accept = nullptr, *userAgent = nullptr,
                    *contentLength = nullptr;
  auto first = [](const std::string*& slot, const std::string& v) {
    if (!slot) slot = &v;
  };
  req.RawHeaders.Reserve(fields.size() + 1);
  for (const auto& f : fields) {
    const std::string_view n = f.Name;  // (compared as a view: lengths first, no call for the others)
    if (n == ":method")
      method = f.Value;
    else if (n == ":path")
      path = f.Value;
    else if (n == ":authority")
      authority = f.Value;
    else if (n.starts_with(':'))
      continue;
    // Split cookie fields are one Cookie line again (RFC 9113 8.2.3), as the session code reads it.
    else if (n == "cookie")
      cookies += (cookies.empty() ? "" : "; ") + f.Value;
    else {
      if (n == "host")
        first(host, f.Value);
      else if (n == "content-type")
        first(contentType, f.Value);
      else if (n == "accept")
        first(accept, f.Value);
      else if (n == "user-agent")
        first(userAgent, f.Value);
      else if (n == "content-length")
        first(contentLength, f.Value);
      else if (n == "authorization" && authorizationField)
        *authorizationField = true;
      req.RawHeaders.Add(n, f.Value);
    }
  }
  if (!cookies.empty()) req.RawHeaders.Add("cookie", cookies);
  if (!authority.empty() && !host) req.RawHeaders.Add("host", authority);
  req.Command = method;
  req.CommandType = HTTPCommandType(method);
  req.Version = "HTTP/2";
  req.RawHTTPCommand.reserve(method.size() + path.size() + 8);
  req.RawHTTPCommand.append(method).append(" ").append(path).append(" HTTP/2");
  const auto q = path.find('?');
  req.URI = path.substr(0, q);
  if (q != std::string_view::npos) req.QueryParams = path.substr(q + 1);
  req.Document = PercentDecode(req.URI);
  if (!authority.empty())
    req.Host = authority;
  else if (host)
    req.Host = *host;
  if (contentType) req.ContentType = *contentType;
  if (accept) req.Accept = *accept;
  if (userAgent) req.UserAgent = *userAgent;
  req.ContentLength = contentLength ? ParseLength(*contentLength) : -1;
  req.RemoteIP = ctx.Connection().PeerIP;
  req.RemotePort = ctx.Connection().PeerPort;
  return r;
}

void TkfxHTTP2Service::OnEvent(TkfxContext& ctx, TkfxWSConnectionServer& conn, TkfxHTTP2ServerConnection& h2,
                               TkfxHTTP2EngineEvent& e) {
  using EV = Th2EngineEventType;
  TkfxWSHTTPCustomServer& srv = Internal();
  const std::uint32_t sid = e.StreamIdentifier;
  switch (e.Type) {
    case EV::h2evRequestHeaders: {
      if (auto* log = ctx.Connection().IOHandler().TrafficLog()) log->Fields(true, "headers", sid, e.Fields);
      bool authorizationField = false;
      TkfxHTTP2Request r = BuildRequest(ctx, h2, sid, e.Fields, &authorizationField);
      srv.ParseAuthorization(ctx, *r.Req, authorizationField);
      r.Auth = conn.Authentication();
      // The gate decides on the head, as for HTTP/1.1, so a refused upload is never stored: where the head hooks
      // may run on this thread (a thread of its own runs its steps inline), and unless forwarding (which comes
      // first) needs the handlers to have seen it.
      const bool gateNow = !server_.OnBeforeForwardHTTP && (srv.HeadHooksInline || !srv.EventLoopsRunning());
      if (gateNow && !server_.CheckHTTPAuthorization(ctx, *r.Req, *r.Resp)) {
        AnswerNowLocked(ctx, conn, h2, r);
        return;
      }
      r.LastBodyAt = h2.PassStart;
      h2.AddRequest(std::move(r));
      return;
    }
    case EV::h2evRequestData: {
      auto it = h2.Requests.find(sid);
      if (it == h2.Requests.end()) return;
      TkfxHTTP2Request& r = it->second;
      r.LastBodyAt = h2.PassStart;
      TkfxHTTPRequestInfo& req = *r.Req;
      if (!req.PostStream) {
        // The body's first octets: into the stream the hooks choose (an upload's file), else memory, bounded.
        try {
          server_.OnServerCreatePostStreamEvent(ctx, req.RawHeaders, req.PostStream);
        } catch (const std::exception& ex) {
          server_.NotifyException(conn, ex);
          r.Resp->ResponseNo = 500;
          AnswerNowLocked(ctx, conn, h2, r);
          h2.RemoveRequest(it);
          return;
        }
        r.InMemory = !req.PostStream;
        if (r.InMemory) {
          req.PostStream = std::make_unique<TkfxMemoryStream>();
        } else {
          // A body handed on as it comes may have a large window; one kept here stays at the initial one.
          h2.Engine.OpenBodyWindow(sid);
        }
        if (srv.OnPostStreamProgress) srv.OnPostStreamProgress(ctx, req, 0, false);
      }
      // In memory, the body is held to its own limit and to what the connection's other bodies leave.
      if (r.InMemory && (r.Received + static_cast<std::int64_t>(e.Data.size()) > srv.MaxMemoryPostSize ||
                         !h2.Engine.HoldBody(sid, e.Data.size()))) {
        r.Resp->ResponseNo = 413;
        AnswerNowLocked(ctx, conn, h2, r);
        h2.RemoveRequest(it);
        return;
      }
      try {
        req.PostStream->Write(e.Data.data(), e.Data.size());
      } catch (const std::exception& ex) {
        // Disk full or the like: the request failed and is not answered as if it had succeeded.
        req.PostStreamError = ex.what();
        server_.NotifyException(conn, ex);
        r.Resp->ResponseNo = 500;
        AnswerNowLocked(ctx, conn, h2, r);
        h2.RemoveRequest(it);
        return;
      }
      r.Received += static_cast<std::int64_t>(e.Data.size());
      if (srv.OnPostStreamProgress && r.Received - r.Reported >= kProgressStep) {
        r.Reported = r.Received;
        srv.OnPostStreamProgress(ctx, req, r.Received, false);
      }
      return;
    }
    case EV::h2evRequestComplete: {
      auto it = h2.Requests.find(sid);
      if (it == h2.Requests.end()) return;  // answered at its head already
      TkfxHTTP2Request r = std::move(it->second);
      h2.RemoveRequest(it);
      if (r.Req->PostStream) {
        if (srv.OnPostStreamProgress) srv.OnPostStreamProgress(ctx, *r.Req, r.Received, true);
        r.Req->PostStream->SetPosition(0);
      }
      h2.Ready.push_back(std::move(r));
      return;
    }
    case EV::h2evStreamReset:
    case EV::h2evStreamError: {
      if (auto it = h2.Requests.find(sid); it != h2.Requests.end()) {
        if (srv.OnPostStreamProgress && it->second.Req->PostStream)
          srv.OnPostStreamProgress(ctx, *it->second.Req, it->second.Received, true);
        h2.Abandon(it->second);
        h2.RemoveRequest(it);
      } else if (auto q = std::find_if(h2.Ready.begin(), h2.Ready.end(),
                                       [sid](const TkfxHTTP2Request& r) { return r.StreamIdentifier == sid; });
                 q != h2.Ready.end()) {
        // Complete but not yet handled: no handler runs for it now.
        h2.Abandon(*q);
        h2.RecycleLocked(*q);
        h2.Ready.erase(q);
      }
      h2.Sending.erase(sid);
      // A request whose handler runs now is released when it returns (Serve).
      if (sid != h2.Handling) h2.Engine.ReleaseStream(sid);
      return;
    }
    case EV::h2evRequestTrailers:
      if (auto* log = ctx.Connection().IOHandler().TrafficLog()) log->Fields(true, "trailers", sid, e.Fields);
      return;
    case EV::h2evPingAck:
      conn.MatchPong(std::string(reinterpret_cast<const char*>(e.Ping.data()), e.Ping.size()));
      return;
    default:
      return;  // trailers, the peer's GOAWAY, window news (the pump looks after every read), our own GOAWAY
  }
}

// --- Responses

void TkfxHTTP2Service::AnswerNowLocked(TkfxContext& ctx, TkfxWSConnectionServer& conn, TkfxHTTP2ServerConnection& h2,
                                       TkfxHTTP2Request& r) {
  r.Answered = true;
  r.Req->PostStreamComplete = false;
  RespondLocked(ctx, conn, h2, r, nullptr);
  h2.PumpLocked(0);
  // RFC 9113 8.1: the response is complete, the rest of the body is not wanted.
  if (PeerStillSending(h2.Engine, r.StreamIdentifier))
    h2.Engine.ResetStream(r.StreamIdentifier, Th2ErrorCodes::h2erNO_ERROR);
  h2.Abandon(r);
  h2.Engine.ReleaseStream(r.StreamIdentifier);
}

void TkfxHTTP2Service::RespondLocked(TkfxContext& ctx, TkfxWSConnectionServer& conn, TkfxHTTP2ServerConnection& h2,
                                     TkfxHTTP2Request& r, std::vector<TkfxHTTP2Request>* pushes) {
  TkfxHTTPRequestInfo& req = *r.Req;
  TkfxHTTPResponseInfo& resp = *r.Resp;
  const std::uint32_t sid = r.StreamIdentifier;
  const auto state = h2.Engine.StreamState(sid);
  if (resp.HeaderHasBeenWritten || !state || *state == Th2StreamState::h2ssClosed)
    return;  // reset by the peer meanwhile
  const TkfxHTTPServer::ResponseShape shape = TkfxHTTPServer::ShapeResponse(resp);
  // Written over the last response's fields, so that their strings' room serves again.
  TkfxHTTP2Fields& fields = h2.ResponseFields;
  std::size_t used = 0;
  // Whether the fields differ from the last response's: when they do not, the engine takes its checks and header
  // block of then again (a server's answers mostly repeat, the date changing once a second).
  bool changed = !h2.ResponseFieldsSent;
  auto put = [&](std::string_view name, std::string_view value) -> TkfxHTTP2_TableEntry& {
    if (used == fields.size()) {
      fields.emplace_back();
      changed = true;
    }
    TkfxHTTP2_TableEntry& f = fields[used++];
    // (Mostly the same as last time: comparing costs less than copying.)
    if (f.Name != name) {
      f.Name.assign(name);
      changed = true;
    }
    if (f.Value != value) {
      f.Value.assign(value);
      changed = true;
    }
    f.Sensitive = false;
    return f;
  };
  char digits[24];
  auto decimal = [&digits](std::int64_t v) {
    return std::string_view(digits,
                            static_cast<std::size_t>(std::to_chars(digits, digits + sizeof digits, v).ptr - digits));
  };
  put(":status", decimal(shape.code));
  if (!shape.noBody) {
    if (!resp.ContentType.empty() || shape.length > 0) {
      std::string& type =
          put("content-type", resp.ContentType.empty() ? std::string_view("text/html") : resp.ContentType).Value;
      if (!resp.CharSet.empty() && type.find("charset") == std::string::npos) {
        type.append("; charset=").append(resp.CharSet);
        changed = true;
      }
    }
    if (shape.length >= 0) put("content-length", decimal(shape.length));  // (a body still arriving: its DATA tell)
  }
  put("date", HTTPDate());
  put("server", resp.ServerSoftware.empty() ? std::string_view(kServerSoftware) : resp.ServerSoftware);
  if (!resp.Location.empty()) put("location", resp.Location);
  if (shape.code == 401 && !resp.AuthRealm.empty() && !resp.CustomHeaders.Has("WWW-Authenticate"))
    put("www-authenticate", "Basic realm=\"" + resp.AuthRealm + "\"");
  for (const TkfxHeaderList* list : {&resp.RawHeaders, &resp.CustomHeaders})
    for (std::size_t i = 0; i < list->Count(); ++i) {
      const std::string name = list->Name(i);
      if (name.empty()) continue;
      for (char& c : put(name, list->Value(i)).Name) {
        const char lower = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));  // as HTTP/2 sends names
        if (lower != c) {
          c = lower;
          changed = true;
        }
      }
    }
  if (used != fields.size()) {
    fields.resize(used);
    changed = true;
  }
  resp.HeaderHasBeenWritten = true;

  const bool body = !shape.noBody && req.CommandType != THTTPCommandType::hcHEAD && shape.length != 0;
  std::vector<std::string> links;
  if (pushes && req.CommandType == THTTPCommandType::hcGET && h2.Engine.PeerSettings().EnablePush)
    links = PreLoadLinks(req.Document);
  const bool endAtHeaders = !body && links.empty();
  TkfxWSIdLogFileServerConnection* log = ctx.Connection().IOHandler().TrafficLog();
  if (log) log->Fields(false, "headers", sid, fields);
  h2.ResponseFieldsSent = h2.Engine.SubmitResponse(sid, fields, endAtHeaders, !changed);
  if (!h2.ResponseFieldsSent) return;
  for (const auto& link : links) {
    const TkfxHTTP2Fields promised = {
        {":method", "GET"}, {":scheme", conn.ServerSSL ? "https" : "http"}, {":authority", req.Host}, {":path", link}};
    const std::uint32_t id = h2.Engine.SubmitPushPromise(sid, promised);
    if (id == 0) break;  // the peer takes no (more) pushes
    if (log) log->Fields(false, "push promise", id, promised);
    TkfxHTTP2Request p = BuildRequest(ctx, h2, id, promised);
    p.Pushed = true;
    pushes->push_back(std::move(p));
  }
  if (!body) {
    if (!endAtHeaders) h2.Engine.SubmitData(sid, {}, true);
    return;
  }
  if (!resp.ContentStream && static_cast<std::int64_t>(resp.ContentText.size()) >= shape.length &&
      h2.Engine.BodyRoom(sid) >= static_cast<std::size_t>(shape.length)) {
    // A text the windows take whole (most answers): straight to the engine.
    h2.Engine.SubmitData(sid, std::string_view(resp.ContentText).substr(0, static_cast<std::size_t>(shape.length)),
                         true);
    return;
  }
  TkfxHTTP2Sending s;
  if (resp.ContentStream) {
    s.Stream = std::move(resp.ContentStream);
    s.Stream->SetPosition(shape.streamStart);
    s.Left = shape.length;
    if (auto* live = dynamic_cast<TkfxLiveStream*>(s.Stream.get())) {
      // A body still arriving (a forwarded answer): what comes is pumped from its source's thread, and the loop
      // pumps the rest as the peer's windows open.
      const bool loops = Internal().EventLoopsRunning();
      const int idleMs = std::max(1, server_.Limits.ForwardIdleTimeOut);
      live->SetOnAvailable([weak = std::weak_ptr<TkfxHTTP2ServerConnection>(conn.HTTP2), loops, idleMs] {
        if (auto h2 = weak.lock()) h2->PumpFromSource(loops ? kLoopBacklog : 0, idleMs);
      });
    }
  } else {
    s.Text = std::move(resp.ContentText);
    if (static_cast<std::int64_t>(s.Text.size()) > shape.length) s.Text.resize(static_cast<std::size_t>(shape.length));
  }
  h2.Sending[sid] = std::move(s);
}

}  // namespace corvane
