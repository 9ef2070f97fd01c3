#include "platform/http_server.h"

#include <sys/sendfile.h>
#include <strings.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <thread>
#include <openssl/evp.h>

#include "codec/http1_parser.h"
#include "support/exceptions.h"
#include "support/text.h"

namespace corvane {

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::int64_t kProgressStep = 1 << 20;
constexpr std::size_t kKeptHeadRoom = 64 * 1024;  // what a thread's answer-head buffer keeps between answers

}  // namespace

THTTPCommandType HTTPCommandType(std::string_view m) {
  if (m == "GET") return THTTPCommandType::hcGET;
  if (m == "HEAD") return THTTPCommandType::hcHEAD;
  if (m == "POST") return THTTPCommandType::hcPOST;
  if (m == "DELETE") return THTTPCommandType::hcDELETE;
  if (m == "PUT") return THTTPCommandType::hcPUT;
  if (m == "TRACE") return THTTPCommandType::hcTRACE;
  if (m == "OPTIONS") return THTTPCommandType::hcOPTION;
  return THTTPCommandType::hcUnknown;
}

// The date of an answer changes once a second: each thread formats it once a second, not once per answer.
const std::string& HTTPDate() {
  thread_local std::time_t last = 0;
  thread_local std::string text;
  const std::time_t t = std::time(nullptr);
  if (t != last || text.empty()) {
    char buf[64];
    std::tm tm{};
    gmtime_r(&t, &tm);
    std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    text = buf;
    last = t;
  }
  return text;
}

namespace {

std::string HtmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

void DecodeParams(std::string_view text, TkfxParamList& into) {
  while (!text.empty()) {
    auto amp = text.find('&');
    std::string_view pair = text.substr(0, amp);
    if (!pair.empty()) {
      auto eq = pair.find('=');
      into.Add(PercentDecode(pair.substr(0, eq), true),
               eq == std::string_view::npos ? std::string() : PercentDecode(pair.substr(eq + 1), true));
    }
    if (amp == std::string_view::npos) break;
    text.remove_prefix(amp + 1);
  }
}

std::string CookieValue(const TkfxHeaderList& headers, const std::string& name) {
  for (std::size_t i = 0; i < headers.Count(); ++i) {
    if (strcasecmp(headers.Name(i).c_str(), "Cookie") != 0) continue;
    std::string v = headers.Value(i);
    std::string_view sv(v);
    while (!sv.empty()) {
      auto semi = sv.find(';');
      std::string_view item = sv.substr(0, semi);
      while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
      auto eq = item.find('=');
      if (eq != std::string_view::npos && item.substr(0, eq) == name) return std::string(item.substr(eq + 1));
      if (semi == std::string_view::npos) break;
      sv.remove_prefix(semi + 1);
    }
  }
  return {};
}

// A big answer on a connection a loop serves waits here while the peer is behind by a few MiB, instead of
// piling up in the handler (whose backlog bound cuts a peer off).
void WaitForRoom(TkfxIOHandler& io) {
  constexpr std::size_t kRoom = 4 * 1024 * 1024;
  while (io.DeferredWrites() && io.PendingBytes() > kRoom && io.Connected())
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

}  // namespace

TkfxHTTPServer::TkfxHTTPServer() {
  OnExecute = [this](TkfxContext& ctx) { return ServeInLoop(ctx.shared_from_this()); };
}

TkfxHTTPServer::~TkfxHTTPServer() {
  if (Active()) {
    try {
      SetActive(false);
    } catch (...) {
    }
  }
}

void TkfxHTTPServer::Startup() {
  deadlines_.Reopen();
  TkfxTCPServer::Startup();
}

TkfxLifecycleLimits TkfxHTTPServer::LifecycleLimits() const {
  TkfxLifecycleLimits limits = TkfxTCPServer::LifecycleLimits();
  limits.headMs = HeadTimeOut;
  limits.keepAliveMs = KeepAliveTimeOut;
  limits.bodyIdleMs = BodyIdleTimeOut;
  return limits;
}

void TkfxHTTPServer::Shutdown() {
  // Time limits stop first: the loops they would wake are about to go (the sockets are closed anyway).
  deadlines_.Close();
  TkfxTCPServer::Shutdown();
  std::map<std::string, std::shared_ptr<TkfxHTTPSession>> ended;
  {
    std::lock_guard<std::mutex> g(sessionLock_);
    ended.swap(sessions_);
  }
  if (OnSessionEnd)
    for (auto& [id, s] : ended) OnSessionEnd(*s);
}

void TkfxHTTPServer::WriteError(TkfxContext& ctx, int code, const std::string& reason) {
  std::string body = "<HTML><BODY><B>" + std::to_string(code) + " " + reason + "</B></BODY></HTML>";
  std::string out = "HTTP/1.1 " + std::to_string(code) + " " + reason + "\r\nConnection: close\r\n" +
                    "Content-Type: text/html\r\nContent-Length: " + std::to_string(body.size()) + "\r\nDate: " +
                    HTTPDate() + "\r\n";
  if (!ServerSoftware.empty()) out += "Server: " + ServerSoftware + "\r\n";
  out += "\r\n" + body;
  try {
    ctx.Connection().IOHandler().Write(out);
  } catch (const EkfxException&) {
  }
}

// One request in progress: what the parser, the records and the body stream keep between arrivals of input,
// so that its driver (a loop, or the thread driver on its own thread) can serve it a piece at a time.
struct TkfxHTTPServer::Exchange : TkfxContextData {
  Exchange(TkfxHTTPServer& s, TkfxContext& c) : server(s), ctx(c), parser(s.Limits()) {}
  // Starts from a head parsed before (by the intake), whose bytes are consumed already.
  Exchange(TkfxHTTPServer& s, TkfxContext& c, http1::RequestParser&& p)
      : server(s), ctx(c), parser(std::move(p)), started(true), headParsed(true) {}
  ~Exchange() override { Done(); }
  // The done hook runs whatever happened, so a temporary body file is never left behind unowned. What fails in
  // it after the answer (the upload's extraction, say) ends the connection.
  void Done() {
    if (doneRun) return;
    doneRun = true;
    bool mayFree = true;
    if (req.PostStream && server.OnDoneWithPostStream) {
      try {
        server.OnDoneWithPostStream(ctx, req, mayFree);
      } catch (const std::exception& e) {
        if (server.OnHTTPException) server.OnHTTPException(ctx, e);
        ctx.Connection().IOHandler().Close();
      }
    }
    if (mayFree) req.PostStream.reset();
    else req.PostStream.release();  // the hook took it over
  }
  // Done, and back to a new exchange's state for the connection's next request: a loop's connection keeps one
  // instead of allocating the parser and records anew for every request.
  void Reset() {
    Done();
    parser.Reset();
    phase = Phase::Head;
    started = headParsed = false;
    req.Reset();
    resp.Reset();
    expect.clear();
    inMemory = authorizationField = false;
    received = reported = 0;
    doneRun = answered = false;
  }
  // Kept between requests only while it holds little: an idle connection should not sit on a large answer's room.
  bool WorthKeeping() const {
    constexpr std::size_t kRoom = 4096;
    return resp.ContentText.capacity() <= kRoom && req.RawHTTPCommand.capacity() + req.URI.capacity() +
                                                       req.Document.capacity() + req.QueryParams.capacity() <=
                                                   kRoom;
  }

  TkfxHTTPServer& server;
  TkfxContext& ctx;
  http1::RequestParser parser;
  enum class Phase { Head, HeadHooks, Body, Complete } phase = Phase::Head;
  bool started = false;        // a byte of the head has come
  bool headParsed = false;     // the parser holds the complete head (adopted)
  TkfxHTTPRequestInfo req;
  TkfxHTTPResponseInfo resp;
  std::string expect;
  bool inMemory = false;
  bool authorizationField = false;  // the head has a field named Authorization
  std::int64_t received = 0, reported = 0;
  bool doneRun = false;
  bool answered = false;  // by a work-operation step: only its memory is left, for the loop to free
};

// The connection's HTTP state between requests, for connections an event loop serves.
struct TkfxHTTPServer::Conversation : TkfxContextData {
  std::unique_ptr<Exchange> current;
  std::unique_ptr<Exchange> spare;  // the last answered exchange, reset, for a next request already here
  // The loop's wake-up for the nearest time limit: one at a time, however often the limit moves on.
  bool wakePending = false;
  Clock::time_point wakeAt;
  // The connection, kept alive by its work-operation step while the loop has it paused: the step's function object
  // then holds two plain pointers, small enough for std::function to keep without a heap allocation per step.
  TkfxContextPtr handedOver;
};

std::unique_ptr<http1::RequestParser> TkfxHTTPServer::ParseHead(std::string_view buffered,
                                                                std::size_t& headBytes) const {
  auto parser = std::make_unique<http1::RequestParser>(Limits());
  headBytes = 0;
  for (;;) {
    auto r = parser->Feed(buffered.substr(headBytes));
    headBytes += r.consumed;
    if (r.event == http1::RequestParser::Event::HeadComplete) return parser;
    if (r.event != http1::RequestParser::Event::NeedMore || r.consumed == 0) break;
  }
  headBytes = 0;
  return nullptr;
}

void TkfxHTTPServer::AdoptHead(TkfxContext& ctx, std::unique_ptr<http1::RequestParser> parser) {
  auto conv = std::make_unique<Conversation>();
  conv->current = std::make_unique<Exchange>(*this, ctx, std::move(*parser));
  ctx.Lifecycle.Enter(TkfxConnectionLifecycle::State::kHttp1First, Clock::now());
  ctx.Session = std::move(conv);
}

http1::Limits TkfxHTTPServer::Limits() const {
  http1::Limits limits;
  limits.maxHeadBytes = MaxHeadBytes;
  limits.maxHeaderCount = MaxHeaderCount;
  return limits;
}

TkfxHTTPServer::Step TkfxHTTPServer::Advance(Exchange& ex) {
  TkfxContext& ctx = ex.ctx;
  TkfxIOHandler& io = ctx.Connection().IOHandler();
  TkfxInputBuffer& in = io.InputBuffer();
  using Ev = http1::RequestParser::Event;
  if (ex.phase == Exchange::Phase::Head) {
    for (; !ex.headParsed;) {
      auto r = ex.parser.Feed(in.View());
      in.Consume(r.consumed);
      if (r.event == Ev::Error) {
        WriteError(ctx, ex.parser.ErrorStatus(), ex.parser.ErrorReason());
        return Step::Close;
      }
      if (!ex.started && (r.consumed > 0 || !in.IsEmpty())) {
        ex.started = true;
        ctx.Lifecycle.Enter(TkfxConnectionLifecycle::State::kHttp1Head, Clock::now());
      }
      if (r.event == Ev::HeadComplete) break;
      if (r.consumed == 0) return Step::NeedInput;
    }
    if (!BuildRequest(ex)) return Step::Close;
    ex.phase = Exchange::Phase::HeadHooks;
    return Step::HeadHooks;
  }
  if (ex.phase == Exchange::Phase::Body) {
    TkfxHTTPRequestInfo& req = ex.req;
    for (;;) {
      auto r = ex.parser.Feed(in.View());
      if (r.event == Ev::BodyData) {
        if (ex.inMemory && ex.received + static_cast<std::int64_t>(r.body.size()) > MaxMemoryPostSize) {
          WriteError(ctx, 413, "Payload Too Large");
          req.PostStreamComplete = false;
          return Step::Close;
        }
        try {
          req.PostStream->Write(r.body.data(), r.body.size());
        } catch (const std::exception& e) {
          // Disk full or the like: the request failed and must not be answered as if it succeeded.
          req.PostStreamComplete = false;
          req.PostStreamError = e.what();
          WriteError(ctx, 500, "Internal Server Error");
          if (OnHTTPException) OnHTTPException(ctx, e);
          return Step::Close;
        }
        ex.received += static_cast<std::int64_t>(r.body.size());
        in.Consume(r.consumed);
        if (OnPostStreamProgress && ex.received - ex.reported >= kProgressStep) {
          ex.reported = ex.received;
          OnPostStreamProgress(ctx, req, ex.received, false);
        }
        ctx.Lifecycle.Progress(Clock::now());
        continue;
      }
      in.Consume(r.consumed);
      if (r.event == Ev::MessageComplete) break;
      if (r.event == Ev::Error) {
        req.PostStreamComplete = false;
        WriteError(ctx, ex.parser.ErrorStatus(), ex.parser.ErrorReason());
        return Step::Close;
      }
      if (r.consumed > 0) continue;
      return Step::NeedInput;
    }
    io.SetBulkReceive(false);
    if (OnPostStreamProgress) OnPostStreamProgress(ctx, req, ex.received, true);
    req.PostStream->SetPosition(0);
    ex.phase = Exchange::Phase::Complete;
  }
  return ex.phase == Exchange::Phase::Complete ? Step::Dispatch : Step::NeedInput;
}

bool TkfxHTTPServer::BuildRequest(Exchange& ex) {
  TkfxContext& ctx = ex.ctx;
  const http1::RequestHead& head = ex.parser.Head();
  TkfxHTTPRequestInfo& req = ex.req;
  ex.resp.ServerSoftware = ServerSoftware;
  req.Command = head.method;
  req.CommandType = HTTPCommandType(head.method);
  if (head.versionMajor == 1 && head.versionMinor <= 1) {
    req.Version = head.versionMinor == 1 ? "HTTP/1.1" : "HTTP/1.0";
  } else {
    req.Version = "HTTP/" + std::to_string(head.versionMajor) + "." + std::to_string(head.versionMinor);
  }
  req.RawHTTPCommand.reserve(head.method.size() + head.target.size() + req.Version.size() + 2);
  req.RawHTTPCommand.append(head.method).append(" ").append(head.target).append(" ").append(req.Version);
  std::string_view target(head.target);
  auto q = target.find('?');
  req.URI = std::string(target.substr(0, q));
  if (q != std::string_view::npos) req.QueryParams = std::string(target.substr(q + 1));
  // Absolute-form targets ("http://host/path") carry the path after the authority.
  if (req.URI.find("://") != std::string::npos) {
    auto slash = req.URI.find('/', req.URI.find("://") + 3);
    req.URI = slash == std::string::npos ? "/" : req.URI.substr(slash);
  }
  req.Document = PercentDecode(req.URI);
  // One pass over the parsed fields fills the lines and the fields the record names (the first of each name, as
  // a look-up in the lines would find it; the parser has trimmed the values already).
  req.RawHeaders.Reserve(head.headers.size());
  const std::string *host = nullptr, *contentType = nullptr, *accept = nullptr, *userAgent = nullptr,
                    *connection = nullptr, *expect = nullptr, *authorization = nullptr;
  for (const auto& h : head.headers) {
    req.RawHeaders.Add(h.name, h.value);
    const std::string_view n = h.name;
    const auto is = [n](std::string_view name) {
      return n.size() == name.size() && strncasecmp(n.data(), name.data(), n.size()) == 0;
    };
    const std::string** slot = nullptr;
    switch (n.size()) {
      case 4: slot = is("Host") ? &host : nullptr; break;
      case 6: slot = is("Accept") ? &accept : is("Expect") ? &expect : nullptr; break;
      case 10: slot = is("User-Agent") ? &userAgent : is("Connection") ? &connection : nullptr; break;
      case 12: slot = is("Content-Type") ? &contentType : nullptr; break;
      case 13: slot = is("Authorization") ? &authorization : nullptr; break;
      default: break;
    }
    if (slot && !*slot) *slot = &h.value;
  }
  const auto valueOf = [](const std::string* v) { return v ? std::string_view(*v) : std::string_view(); };
  req.Host = valueOf(host);
  req.ContentType = valueOf(contentType);
  req.Accept = valueOf(accept);
  req.UserAgent = valueOf(userAgent);
  req.Connection = valueOf(connection);
  req.ContentLength = ex.parser.ContentLength();
  req.RemoteIP = ctx.Connection().PeerIP;
  req.RemotePort = ctx.Connection().PeerPort;

  if (head.versionMinor >= 1 && !host) {
    WriteError(ctx, 400, "Bad Request");
    return false;
  }
  ex.expect = valueOf(expect);
  ex.authorizationField = authorization != nullptr;
  if (!ex.expect.empty() && strcasecmp(ex.expect.c_str(), "100-continue") != 0) {
    WriteError(ctx, 417, "Expectation Failed");
    return false;
  }
  return true;
}

void TkfxHTTPServer::ParseAuthorization(TkfxContext& ctx, TkfxHTTPRequestInfo& req, bool authorizationField) {
  if (OnBeginRequest) OnBeginRequest(ctx, req);
  if (!authorizationField) return;
  std::string auth = req.RawHeaders.Values("Authorization");
  if (!auth.empty()) {
    auto sp = auth.find(' ');
    req.AuthType = auth.substr(0, sp);
    std::string data = sp == std::string::npos ? std::string() : auth.substr(sp + 1);
    bool handled = false;
    if (OnParseAuthentication) OnParseAuthentication(ctx, req.AuthType, data, req.AuthUsername, req.AuthPassword, handled);
    if (handled) {
      req.AuthExists = true;
    } else if (strcasecmp(req.AuthType.c_str(), "Basic") == 0) {
      std::string decoded = Base64Decode(Trim(data)).value_or(std::string());
      auto colon = decoded.find(':');  // the password may itself contain ':'
      if (colon != std::string::npos) {
        req.AuthUsername = decoded.substr(0, colon);
        req.AuthPassword = decoded.substr(colon + 1);
        req.AuthExists = true;
      }
    }
  }
}

bool TkfxHTTPServer::RunHeadHooks(Exchange& ex) {
  TkfxContext& ctx = ex.ctx;
  TkfxIOHandler& io = ctx.Connection().IOHandler();
  TkfxInputBuffer& in = io.InputBuffer();
  TkfxHTTPRequestInfo& req = ex.req;
  // Credentials come with the head, so a request can be refused before its body is read: nobody who fails
  // the gate gets to fill a disk or wait out an upload first.
  ParseAuthorization(ctx, req, ex.authorizationField);
  if (OnAuthorizeHead && !OnAuthorizeHead(ctx, req, ex.resp)) {
    WriteResponse(ctx, req, ex.resp, false);
    io.ShutdownWriteAndDrain(kDrainMs, kDrainMaxBytes);
    return false;
  }

  // The body, into the stream the hook chooses (a memory stream by default, bounded).
  const http1::RequestParser& parser = ex.parser;
  if (parser.Body() != http1::BodyKind::None && !(parser.Body() == http1::BodyKind::Length && parser.ContentLength() == 0)) {
    try {
      if (OnCreatePostStream) OnCreatePostStream(ctx, req.RawHeaders, req.PostStream);
    } catch (const std::exception& e) {
      WriteError(ctx, 500, "Internal Server Error");
      if (OnHTTPException) OnHTTPException(ctx, e);
      return false;
    }
    ex.inMemory = !req.PostStream;
    if (ex.inMemory) {
      if (parser.Body() == http1::BodyKind::Length && parser.ContentLength() > MaxMemoryPostSize) {
        WriteError(ctx, 413, "Payload Too Large");
        return false;
      }
      req.PostStream = std::make_unique<TkfxMemoryStream>();
    }
    if (!ex.expect.empty() && in.IsEmpty()) io.Write("HTTP/1.1 100 Continue\r\n\r\n");
    if (OnPostStreamProgress) OnPostStreamProgress(ctx, req, 0, false);  // the body begins: rates count from here
    ctx.Lifecycle.Enter(TkfxConnectionLifecycle::State::kHttp1Body, Clock::now());
    // A body going to a stream of its own (an upload's file) is read in large pieces; one kept in memory is small.
    io.SetBulkReceive(!ex.inMemory);
    ex.phase = Exchange::Phase::Body;
  } else {
    for (;;) {  // no body: let the parser finish the message
      auto r = ex.parser.Feed(in.View());
      in.Consume(r.consumed);
      if (r.event != http1::RequestParser::Event::BodyData) break;
    }
    ex.phase = Exchange::Phase::Complete;
  }
  return true;
}

void TkfxHTTPServer::RunCommand(TkfxContext& ctx, TkfxHTTPRequestInfo& req, TkfxHTTPResponseInfo& resp) {
  // Parameters, credentials, session.
  if (ParseParams) {
    DecodeParams(req.QueryParams, req.Params);
    if (auto* ms = dynamic_cast<TkfxMemoryStream*>(req.PostStream.get());
        ms && strncasecmp(req.ContentType.c_str(), "application/x-www-form-urlencoded", 33) == 0)
      DecodeParams(ms->DataString(), req.Params);
  }
  bool go = true;
  if (SessionState) ResolveSession(ctx, req, resp, go);

  // The command hooks; an exception becomes a 500 carrying its message.
  if (go) {
    try {
      bool get = req.CommandType == THTTPCommandType::hcGET || req.CommandType == THTTPCommandType::hcHEAD ||
                 req.CommandType == THTTPCommandType::hcPOST;
      auto& hook = get ? OnCommandGet : OnCommandOther;
      if (hook) hook(ctx, req, resp);
    } catch (const EkfxSilentException&) {
      throw;
    } catch (const std::exception& e) {
      resp = TkfxHTTPResponseInfo();
      resp.ServerSoftware = ServerSoftware;
      resp.ResponseNo = 500;
      resp.ContentType = "text/html";
      resp.ContentText = "<HTML><BODY><B>500 Internal Server Error</B><br>" + HtmlEscape(e.what()) + "</BODY></HTML>";
      if (OnHTTPException) OnHTTPException(ctx, e);
    }
  }
}

bool TkfxHTTPServer::Finish(Exchange& ex) {
  TkfxContext& ctx = ex.ctx;
  TkfxHTTPRequestInfo& req = ex.req;
  TkfxHTTPResponseInfo& resp = ex.resp;
  const http1::RequestHead& head = ex.parser.Head();
  bool keepAlive = false;
  if (KeepAlive) {
    if (head.versionMinor >= 1) keepAlive = strcasecmp(req.Connection.c_str(), "close") != 0;
    else keepAlive = strcasecmp(req.Connection.c_str(), "keep-alive") == 0;
  }
  RunCommand(ctx, req, resp);
  if (!ctx.Connection().Connected()) return false;  // a hook answered and closed the connection itself
  if (resp.TakenOver) {
    ex.Done();
    return false;
  }
  if (resp.CloseConnection) keepAlive = false;
  WriteResponse(ctx, req, resp, keepAlive);
  ex.Done();
  return keepAlive && ctx.Connection().Connected();
}

void TkfxHTTPServer::AbandonBody(Exchange& ex, const char* why) {
  ex.req.PostStreamComplete = false;
  ex.req.PostStreamError = why;
  if (OnPostStreamProgress) OnPostStreamProgress(ex.ctx, ex.req, ex.received, true);
}

TkfxHTTPServer::Step TkfxHTTPServer::Proceed(Exchange& ex, Clock::time_point now) {
  TkfxIOHandler& io = ex.ctx.Connection().IOHandler();
  // The head's and the body's time limits (a head trickling in, a body that stopped); a request begun is answered.
  if (ex.phase == Exchange::Phase::Head || ex.phase == Exchange::Phase::Body) {
    switch (ex.ctx.Lifecycle.Expired(now)) {
      case TkfxConnectionLifecycle::Expiry::kNone:
        break;
      case TkfxConnectionLifecycle::Expiry::kRequestTimeout:
        WriteError(ex.ctx, 408, "Request Timeout");
        return Step::Close;
      case TkfxConnectionLifecycle::Expiry::kAbandonBody:
        AbandonBody(ex, "Request body timed out");
        return Step::Close;
      default:
        return Step::Close;  // none of a request came: let go unanswered
    }
  }
  const Step step = Advance(ex);
  if (step == Step::NeedInput && (!io.Connected() || io.ClosedGracefully())) {
    if (ex.phase == Exchange::Phase::Body) AbandonBody(ex, "Connection closed during request body");
    return Step::Close;
  }
  return step;
}

bool TkfxHTTPServer::ServeInLoop(const TkfxContextPtr& ctxp) {
  TkfxContext& ctx = *ctxp;
  TkfxIOHandler& io = ctx.Connection().IOHandler();
  if (!ctx.Connection().Connected()) return false;
  // One look at the clock per pass (and one after a handler): the limits are in milliseconds, the pass in
  // microseconds.
  auto now = Clock::now();
  if (!ctx.Session) {
    ctx.Session = std::make_unique<Conversation>();
    ctx.Lifecycle.Enter(TkfxConnectionLifecycle::State::kHttp1First, now);
  }
  auto& conv = static_cast<Conversation&>(*ctx.Session);
  if (conv.current && conv.current->answered) Recycle(conv);
  if (conv.wakePending && now >= conv.wakeAt) conv.wakePending = false;
  for (;;) {
    if (!conv.current) {
      if (io.InputBufferIsEmpty()) {
        // Waiting for its next request, a connection holds only its small state: the spare exchange serves
        // requests that came together (pipelined), not an idle connection.
        conv.spare.reset();
        // kept alive long enough
        if (ctx.Lifecycle.Expired(now) != TkfxConnectionLifecycle::Expiry::kNone) return false;
        WakeAt(ctxp, conv, ctx.Lifecycle.Deadline());
        return true;
      }
      if (conv.spare) conv.current = std::move(conv.spare);
      else conv.current = std::make_unique<Exchange>(*this, ctx);
      conv.current->started = true;
      ctx.Lifecycle.Enter(TkfxConnectionLifecycle::State::kHttp1Head, now);
    }
    Exchange& ex = *conv.current;
    switch (Proceed(ex, now)) {
      case Step::Close:
        conv.current.reset();
        return false;
      case Step::NeedInput:
        WakeAt(ctxp, conv, ctx.Lifecycle.Deadline());  // the pass that limit brings acts on it
        return true;
      case Step::HeadHooks:
        if (HeadHooksInline) {
          if (!RunHeadHooks(ex)) {
            conv.current.reset();
            return false;
          }
          continue;
        }
        // Hooks that may block run on the connection's work-operation thread; the loop reads it again after.
        ctx.Pause();
        conv.handedOver = ctxp;
        RunOnWorkOp([this, raw = ctxp.get()] {
          auto& c = static_cast<Conversation&>(*raw->Session);
          const TkfxContextPtr ctxp = std::move(c.handedOver);
          bool waitsForBody = false;
          if (!RunHeadHooks(*c.current)) {
            c.current.reset();
            ctxp->Connection().IOHandler().Close();
          } else if (c.current->phase == Exchange::Phase::Body) {
            // Served on without a pass of its loop until the body comes, it needs the body's time limit first.
            waitsForBody = true;
            WakeAt(ctxp, c, ctxp->Lifecycle.Deadline());
          }
          if (!waitsForBody || !TryResumeInPlace(ctxp)) Resume(ctxp);
        });
        return true;
      case Step::Dispatch:
        if (HandlersInline) {
          bool keep = false;
          try {
            keep = Finish(ex);
          } catch (const EkfxSilentException&) {
          } catch (const std::exception& e) {
            if (OnHTTPException) OnHTTPException(ctx, e);
          }
          if (!keep) {
            conv.current.reset();
            return false;
          }
          Recycle(conv);
          now = Clock::now();
          ctx.Lifecycle.Enter(TkfxConnectionLifecycle::State::kHttp1KeepAlive, now);
          continue;
        }
        ctx.Pause();
        conv.handedOver = ctxp;
        RunOnWorkOp([this, raw = ctxp.get()] {
          auto& c = static_cast<Conversation&>(*raw->Session);
          const TkfxContextPtr ctxp = std::move(c.handedOver);
          bool keep = false;
          try {
            keep = Finish(*c.current);
          } catch (const EkfxSilentException&) {
          } catch (const std::exception& e) {
            if (OnHTTPException) OnHTTPException(*ctxp, e);
          }
          // The done hook runs here (it may block: an upload's extraction); the memory goes back on the loop that
          // took it, at its next pass, which spares the allocator a hand-over between threads.
          c.current->Done();
          c.current->answered = true;
          if (keep) {
            ctxp->Lifecycle.Enter(TkfxConnectionLifecycle::State::kHttp1KeepAlive, Clock::now());
            // Served on from here without a pass of its loop, it still needs the keep-alive limit's wake-up. With
            // no next request here, the connection waits idle: it holds no exchange meanwhile (the loop would
            // only free it at the next request's pass). A pipelined request reuses it on the loop instead.
            if (ctxp->Connection().IOHandler().InputBufferIsEmpty()) {
              c.current.reset();
              WakeAt(ctxp, c, ctxp->Lifecycle.Deadline());
            }
          } else if (c.current->resp.TakenOver) {
            c.current.reset();  // the connection is its new owner's; its loop serves that from the next pass
          } else {
            ctxp->Connection().IOHandler().Close();
          }
          if (!keep || !TryResumeInPlace(ctxp)) Resume(ctxp);
        });
        return true;
    }
  }
}

void TkfxHTTPServer::Recycle(Conversation& conv) {
  std::unique_ptr<Exchange> ex = std::move(conv.current);
  ex->Reset();  // runs the done hook if it has not run yet, frees the body and answer streams
  if (ex->WorthKeeping()) conv.spare = std::move(ex);
}

TkfxDeadlines::Ticket TkfxHTTPServer::WakeAfter(const TkfxContextPtr& ctx, int ms) {
  std::weak_ptr<TkfxContext> weak = ctx;
  return deadlines_.Schedule(std::chrono::milliseconds(ms + 1), [this, weak] {
    if (auto c = weak.lock()) Wake(c);
  });
}

void TkfxHTTPServer::WakeAt(const TkfxContextPtr& ctx, Conversation& conv, Clock::time_point when) {
  // The loop hears of a time limit when it runs out; the pass then finds the limit passed and acts on it (or, the
  // limit having moved on meanwhile, asks again).
  if (conv.wakePending && conv.wakeAt <= when) return;
  conv.wakePending = true;
  conv.wakeAt = when;
  std::weak_ptr<TkfxContext> weak = ctx;
  deadlines_.Schedule(when + std::chrono::milliseconds(1), [this, weak] {
    if (auto c = weak.lock()) Wake(c);
  });
}

TkfxHTTPServer::ResponseShape TkfxHTTPServer::ShapeResponse(TkfxHTTPResponseInfo& resp) {
  ResponseShape r;
  if (resp.IsUntouched()) {
    resp.ResponseNo = 404;
    resp.ContentType = "text/html";
    resp.ContentText = "<HTML><BODY><B>404 Not Found</B></BODY></HTML>";
  }
  r.code = resp.ResponseNo;
  r.noBody = r.code < 200 || r.code == 204 || r.code == 304;
  r.reason = resp.ResponseText.empty() ? HTTPReasonPhrase(r.code) : resp.ResponseText;
  if (r.code >= 400 && resp.ContentText.empty() && !resp.ContentStream && !r.noBody) {
    resp.ContentType = "text/html";
    resp.ContentText = "<HTML><BODY><B>" + std::to_string(r.code) + " " + HtmlEscape(r.reason) + "</B></BODY></HTML>";
  }
  r.length = resp.ContentLength;
  if (resp.ContentStream) {
    r.streamStart = resp.ContentStream->Position();
    if (r.length < 0) r.length = resp.ContentStream->Size() - r.streamStart;
  } else if (r.length < 0) {
    r.length = static_cast<std::int64_t>(resp.ContentText.size());
  }
  return r;
}

void TkfxHTTPServer::WriteResponse(TkfxContext& ctx, TkfxHTTPRequestInfo& req, TkfxHTTPResponseInfo& resp,
                                   bool keepAlive) {
  if (resp.HeaderHasBeenWritten) return;
  const ResponseShape shape = ShapeResponse(resp);
  const int code = shape.code;
  const bool noBody = shape.noBody;
  const std::string& reason = shape.reason;
  const std::int64_t length = shape.length;
  const std::int64_t streamStart = shape.streamStart;
  // One buffer per thread, appended in place and kept for the next answer: this runs once per answer, and a
  // small one then costs no allocation (a big one's room is let go after it).
  thread_local std::string tHead;
  struct Scratch {
    std::string& s;
    ~Scratch() {
      if (s.capacity() > kKeptHeadRoom) std::string().swap(s);
    }
  } scratch{tHead};
  std::string& h = scratch.s;
  h.clear();
  // Small bodies go in the same buffer (one send); bigger ones are sent from where they are, behind the head.
  // (A loop's connection takes the two pieces in one send; a thread's blocking writes keep to one buffer.)
  TkfxIOHandler& io = ctx.Connection().IOHandler();
  const bool bodyApart = resp.ContentText.size() > kKeptHeadRoom / 4 && io.DeferredWrites();
  h.reserve(256 + (bodyApart ? 0 : resp.ContentText.size()));
  char num[24];
  const auto decimal = [&num](std::int64_t v) {
    return std::string_view(num, static_cast<std::size_t>(std::to_chars(num, num + sizeof num, v).ptr - num));
  };
  const auto line = [&h](std::string_view name, std::string_view value) {
    h.append(name).append(": ").append(value).append("\r\n");
  };
  h.append("HTTP/1.1 ").append(decimal(code)).append(" ").append(reason).append("\r\n");
  if (!noBody) {
    if (!resp.ContentType.empty() || length > 0) {
      std::string_view type = resp.ContentType.empty() ? std::string_view("text/html") : resp.ContentType;
      h.append("Content-Type: ").append(type);
      if (!resp.CharSet.empty() && type.find("charset") == std::string_view::npos) h.append("; charset=").append(resp.CharSet);
      h.append("\r\n");
    }
    // (A body still arriving, of a length not known yet, goes in chunks; an HTTP/1.0 peer reads to the close.)
    if (length >= 0) line("Content-Length", decimal(length));
    else if (req.Version == "HTTP/1.1") line("Transfer-Encoding", "chunked");
  }
  h.append(keepAlive ? "Connection: keep-alive\r\n" : "Connection: close\r\n");
  line("Date", HTTPDate());
  if (!resp.ServerSoftware.empty()) line("Server", resp.ServerSoftware);
  if (!resp.Location.empty()) line("Location", resp.Location);
  if (code == 401 && !resp.AuthRealm.empty() && !resp.CustomHeaders.Has("WWW-Authenticate"))
    h.append("WWW-Authenticate: Basic realm=\"").append(resp.AuthRealm).append("\"\r\n");
  if (!resp.RawHeaders.IsEmpty()) h.append(resp.RawHeaders.Text());
  if (!resp.CustomHeaders.IsEmpty()) h.append(resp.CustomHeaders.Text());
  h += "\r\n";
  bool sendBody = !noBody && req.CommandType != THTTPCommandType::hcHEAD;
  resp.HeaderHasBeenWritten = true;
  if (!sendBody) {
    io.Write(h);
    return;
  }
  if (!resp.ContentStream) {
    if (bodyApart) {
      io.WriteV(h, resp.ContentText);
      return;
    }
    h += resp.ContentText;
    io.Write(h);
    return;
  }
  if (auto* fs = dynamic_cast<TkfxHandleFileStream*>(resp.ContentStream.get())) {
    // Files go from the page cache to the socket without a copy through user space.
    io.Write(h);
    off_t off = fs->PhysicalOffset(streamStart);
    std::int64_t left = length;
    // (A loop's connection keeps its output in order in the handler: no writing past it with sendfile.)
    bool plain = typeid(io) == typeid(TkfxIOHandler) && off >= 0 && !io.DeferredWrites() && !io.TLS();
    while (plain && left > 0) {
      ssize_t n = ::sendfile(io.Handle(), fs->Handle(), &off, static_cast<std::size_t>(std::min<std::int64_t>(left, 1 << 30)));
      if (n < 0 && errno == EINTR) continue;
      // The send time limit (SO_SNDTIMEO) ran out on a full buffer while the peer still took octets: wait on.
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && io.PeerTookOutput()) continue;
      if (n <= 0) throw EkfxConnClosedGracefully();
      left -= n;
    }
    if (!plain) {
      std::string buf(256 * 1024, '\0');
      fs->SetPosition(streamStart);
      while (left > 0) {
        WaitForRoom(io);
        std::size_t n = fs->Read(buf.data(), static_cast<std::size_t>(std::min<std::int64_t>(left, buf.size())));
        if (n == 0) break;
        io.Write(std::string_view(buf.data(), n));
        left -= static_cast<std::int64_t>(n);
      }
    }
    return;
  }
  std::string buf(64 * 1024, '\0');
  std::int64_t left = length;
  io.WriteBufferOpen();
  io.Write(h);
  if (length < 0) {
    // Sent as it comes, a bounded piece at a time: the writer waits for the peer (and the stream for its source).
    const bool chunked = req.Version == "HTTP/1.1";
    char size[24];
    for (;;) {
      WaitForRoom(io);
      std::size_t n = resp.ContentStream->Read(buf.data(), buf.size());
      if (n == 0) break;
      if (chunked) {
        const int len = std::snprintf(size, sizeof size, "%zx\r\n", n);
        io.Write(std::string_view(size, static_cast<std::size_t>(len)));
      }
      io.Write(std::string_view(buf.data(), n));
      if (chunked) io.Write("\r\n");
      io.WriteBufferFlush();
    }
    if (chunked) io.Write("0\r\n\r\n");
    io.WriteBufferClose();
    return;
  }
  while (left > 0) {
    WaitForRoom(io);
    std::size_t n = resp.ContentStream->Read(buf.data(), static_cast<std::size_t>(std::min<std::int64_t>(left, buf.size())));
    if (n == 0) break;
    io.Write(std::string_view(buf.data(), n));
    left -= static_cast<std::int64_t>(n);
    if (left > 0) io.WriteBufferFlush();
  }
  io.WriteBufferClose();
}

void TkfxHTTPServer::PurgeSessions() {
  if (SessionTimeOut <= 0) return;
  std::vector<std::shared_ptr<TkfxHTTPSession>> ended;
  {
    std::lock_guard<std::mutex> g(sessionLock_);
    auto now = Clock::now();
    for (auto it = sessions_.begin(); it != sessions_.end();) {
      if (now - it->second->LastTimeStamp > std::chrono::milliseconds(SessionTimeOut)) {
        ended.push_back(it->second);
        it = sessions_.erase(it);
      } else {
        ++it;
      }
    }
  }
  if (OnSessionEnd)
    for (auto& s : ended) OnSessionEnd(*s);
}

std::shared_ptr<TkfxHTTPSession> TkfxHTTPServer::CreateSession(TkfxContext& ctx, TkfxHTTPResponseInfo& resp,
                                                               TkfxHTTPRequestInfo& req) {
  std::shared_ptr<TkfxHTTPSession> s;
  if (OnCreateSession) OnCreateSession(ctx, s);
  if (!s) s = std::make_shared<TkfxHTTPSession>();
  if (s->SessionID.empty()) {
    s->SessionID = NewGUIDText();
  }
  s->RemoteHost = req.RemoteIP;
  {
    std::lock_guard<std::mutex> g(sessionLock_);
    sessions_[s->SessionID] = s;
  }
  resp.CustomHeaders.Add("Set-Cookie", SessionCookieName + "=" + s->SessionID + "; Path=/; HttpOnly");
  req.Session = s;
  if (OnSessionStart) OnSessionStart(*s);
  return s;
}

std::vector<std::shared_ptr<TkfxHTTPSession>> TkfxHTTPServer::SessionList() const {
  std::lock_guard<std::mutex> g(sessionLock_);
  std::vector<std::shared_ptr<TkfxHTTPSession>> out;
  out.reserve(sessions_.size());
  for (const auto& [id, s] : sessions_) out.push_back(s);
  return out;
}

std::size_t TkfxHTTPServer::SessionCount() const {
  std::lock_guard<std::mutex> g(sessionLock_);
  return sessions_.size();
}

void TkfxHTTPServer::EndSession(const std::string& id) {
  std::shared_ptr<TkfxHTTPSession> s;
  {
    std::lock_guard<std::mutex> g(sessionLock_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return;
    s = it->second;
    sessions_.erase(it);
  }
  if (OnSessionEnd) OnSessionEnd(*s);
}

void TkfxHTTPServer::ResolveSession(TkfxContext& ctx, TkfxHTTPRequestInfo& req, TkfxHTTPResponseInfo& resp,
                                    bool& go) {
  PurgeSessions();
  std::string id = CookieValue(req.RawHeaders, SessionCookieName);
  if (!id.empty()) {
    std::lock_guard<std::mutex> g(sessionLock_);
    auto it = sessions_.find(id);
    if (it != sessions_.end()) {
      req.Session = it->second;
      req.Session->LastTimeStamp = Clock::now();
    }
  }
  if (!req.Session && !id.empty() && OnInvalidSession) OnInvalidSession(ctx, req, resp, go, id);
  if (!req.Session && AutoStartSession && go) CreateSession(ctx, resp, req);
}

}  // namespace corvane
