#include <algorithm>
#include <chrono>
#include <limits>
#include <thread>
#include <utility>

#include "codec/detectors.h"
#include "codec/routes.h"
#include "platform/traffic_log.h"
#include "server/ws_server.h"
#include "support/exceptions.h"
#include "support/text.h"

namespace corvane {

namespace {
// The connect handler is the only writer of Data, and it stores this type.
std::shared_ptr<TkfxWSConnectionServer> ConnOf(TkfxContext& ctx) {
  return std::static_pointer_cast<TkfxWSConnectionServer>(ctx.Data);
}
constexpr std::string_view kH2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// Enough has arrived to tell what the peer speaks: a whole head (with a Hixie-76 challenge, its eight bytes), or
// bytes that cannot be the start of one. rdMore: too little to tell yet, classified once the input pauses for
// ReadTimeOut. rdHead: an HTTP/1 request line whose head is still coming, and rdChallenge: a Hixie-76 head
// without its eight bytes; both wait for the rest (within the head size and time limits), since the header
// lines still to come decide the kind (an upgrade, an event stream) and the handshake needs all of them.
enum class TReadiness { rdReady, rdMore, rdHead, rdChallenge };
TReadiness Readiness(std::string_view b) {
  using R = TReadiness;
  if (b.find('\0') != std::string_view::npos) return R::rdReady;  // binary, or a Flash policy request
  if (b.size() < kH2Preface.size() && kH2Preface.substr(0, b.size()) == b) return R::rdMore;
  if (b.substr(0, 14) == kH2Preface.substr(0, 14)) return R::rdReady;
  std::size_t end = b.find("\r\n\r\n"), endLen = 4;
  if (end == std::string_view::npos) {
    end = b.find("\n\n");
    endLen = 2;
  }
  if (end != std::string_view::npos) {
    const std::string_view head = b.substr(0, end);
    if (TextContains(head, "Sec-WebSocket-Key1:") && b.size() < end + endLen + 8) return R::rdChallenge;
    return R::rdReady;
  }
  const std::size_t lf = b.find('\n');
  if (lf != std::string_view::npos) return TextMatchesMask(b.substr(0, lf), "*HTTP/1.*") ? R::rdHead : R::rdReady;
  // The request line so far: a method (token characters) and what follows its blank.
  const std::size_t sp = b.find(' ');
  const std::string_view method = b.substr(0, sp);
  for (char c : method) {
    const bool token = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                       std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    if (!token) return R::rdReady;
  }
  return R::rdMore;
}
}  // namespace

void TkfxWSServer_Indy_Base::DoError(TkfxWSConnection& conn, const std::string& text) {
  conn.MsgError = text;
  if (!IsDestroying()) {
    try {
      Route(conn, false, [text](TkfxWSComponent_Base& t, TkfxWSConnection& c) {
        if (t.OnError) t.OnError(c, text);
      });
    } catch (...) {
    }
  }
  conn.MarkDoDisconnect();
  conn.MarkDisconnected();
  conn.DisconnectPeer();
}

void TkfxWSServer_Indy_Base::DoException(TkfxWSConnection& conn, const std::exception& e) {
  NotifyException(conn, e);
  conn.MarkDoDisconnect();
  conn.MarkDisconnected();
  conn.DisconnectPeer();
}

void TkfxWSServer_Indy_Base::NotifyException(TkfxWSConnection& conn, const std::exception& e) {
  if (IsDestroying()) return;
  conn.MsgException = e.what();
  // Queued notifications keep their own copy: the original exception is gone by the time they run.
  auto copy = std::make_shared<std::runtime_error>(e.what());
  conn.RawException = std::make_exception_ptr(*copy);
  try {
    Route(conn, false, [copy](TkfxWSComponent_Base& t, TkfxWSConnection& c) {
      if (t.OnException) t.OnException(c, *copy);
    });
  } catch (...) {
  }
}

void TkfxWSServer_Indy_Base::OnServerExceptionEvent(TkfxContext& ctx, const std::exception& e) {
  auto conn = std::dynamic_pointer_cast<TkfxWSConnection>(ctx.Data);
  if (!conn) {
    // The connection object was already let go (or never made): a bare one carries the peer's facts.
    auto bare = std::make_shared<TkfxWSConnectionServer>();
    bare->SetSocketFacts(ctx.Connection());
    conn = bare;
  }
  DoException(*conn, e);
}

void TkfxWSServer_Indy_Base::OnServerConnectEvent(TkfxContext& ctx) {
  if (IsDestroying()) return;
  TkfxIOHandler& io = ctx.Connection().IOHandler();
  if (SendTimeOut() > 0) io.SetSendTimeout(SendTimeOut());
  if (TCPKeepAlive.Enabled) io.SetKeepAlive(true, TCPKeepAlive.Time, TCPKeepAlive.Interval);
  if (Throttle.Enabled && Throttle.BitsPerSec > 0) io.SetThrottle(Throttle.BitsPerSec);
  io.MaxPendingBytes = Limits.MaxOutputPending;
  if (auto log = std::atomic_load(&FLogFile)) {
    const std::string peer = ctx.Connection().PeerIP + ":" + std::to_string(ctx.Connection().PeerPort);
    log->Stat(peer, "Connected");
    io.SetTrafficLog(std::move(log), peer);
  }
  auto conn = std::make_shared<TkfxWSConnectionServer>();
  try {
    conn->ServerSSL = FSSL;
    conn->ServerOriginsAllowed = SecurityOptions.OriginsAllowed;
    conn->ValidateUTF8 = Options.ValidateUTF8;
    conn->CleanDisconnect = Options.CleanDisconnect;
    conn->RaiseDisconnectExceptions = Options.RaiseDisconnectExceptions;
    conn->FragmentedMessages = Options.FragmentedMessages;
    conn->QueueOptions = QueueOptions;
    conn->Extensions = Extensions;
    conn->Extensions.ServerMode = true;
    conn->Masked = false;
    conn->ProtocolList = GetProtocolList();
    conn->ReadTimeOut = Options.ReadTimeOut();
    conn->MaxMessageSize = Options.MaxMessageSize;
    conn->CloseTimeOut = Options.CloseTimeOut;
    conn->FDeadlines = FDeadlines;
    conn->FContext = ctx.shared_from_this();
    conn->FSetUpAt = std::chrono::steady_clock::now();
    // The intake's limits join the HTTP server's, given when the connection was accepted.
    ctx.Lifecycle.Limits().readPauseMs = Options.ReadTimeOut();
    ctx.Lifecycle.Limits().emptyPasses = ReadEmptySourceCount();
    ctx.Lifecycle.Enter(TkfxConnectionLifecycle::State::kAccepting, conn->FSetUpAt);
    conn->SetSocketFacts(ctx.Connection());
    conn->OnUpdate = FConnectionUpdate;
    FRegistry.BindSubscriptions(*conn);
    if (Authentication.Enabled)
      conn->FOnAuthentication = FConnectionAuthentication;
    conn->HTTP2Settings = HTTP2Options.Settings;
    conn->HTTP2FragmentedData = HTTP2Options.FragmentedData;
    if (FSSL && HTTP2Options.AltSvc.Enabled)
      // (SSLOptions.Port 0 means TLS on every port: then the one this connection came in on.)
      conn->AltSvcHeader = "Alt-Svc: h2=\":" +
                           std::to_string(SSLOptions.Port != 0 ? SSLOptions.Port : ctx.Connection().LocalPort) + "\"";
    ctx.SetData(conn);
    conn->FIPVersion = ctx.Connection().IPVersion;
    {
      // Queued messages are sent by a pass of the connection (on a loop, or by the thread driver): its driver is
      // told when one is queued.
      std::weak_ptr<TkfxContext> weak = ctx.shared_from_this();
      if (QueueOptions.AnyQueued())
        conn->FOnQueued = [this, weak] {
          if (auto c = weak.lock()) InternalServer().Wake(c);
        };
      // Nothing waits with a connection that has not yet said what it speaks: its loop is told when the head
      // time limit (and ReadEmptySource's empty passes) run out.
      conn->FHeadWake = InternalServer().WakeAfter(ctx.shared_from_this(), InternalServer().HeadTimeOut);
      if (ReadEmptySourceCount() > 0)
        InternalServer().WakeAfter(ctx.shared_from_this(), ReadEmptySourceCount() * Options.ReadTimeOut());
    }
    if (OnTCPConnect) {
      bool accept = true;
      OnTCPConnect(*conn, accept);
      if (!accept) throw EkfxException("Connection rejected by server.");
    }
  } catch (const std::exception& e) {
    DoError(*conn, e.what());
  }
}

void TkfxWSServer_Indy_Base::DetachConnection(TkfxWSConnection& /*conn*/, TkfxContext& ctx) {
  ctx.Connection().OnDisconnected = nullptr;
  ctx.Connection().IOHandler().Close();
}

void TkfxWSServer_Indy_Base::ReleaseConnection(TkfxContext& ctx) {
  auto conn = ConnOf(ctx);
  if (!conn) return;
  ctx.Connection().IOHandler().InputBuffer().Clear();
  ctx.SetData(nullptr);
  DetachConnection(*conn, ctx);
}

void TkfxWSServer_Indy_Base::ConsumeRequestHead(TkfxWSConnectionServer& conn, TkfxContext& ctx) {
  TkfxIOHandler& io = ctx.Connection().IOHandler();
  if (conn.FHeadBytes > 0) {
    // Parsed when the connection was classified: its lines are in HeadersRequest already.
    io.InputBuffer().Consume(conn.FHeadBytes);
    conn.FHeadBytes = 0;
    return;
  }
  conn.HeadersRequest.Clear();
  // Only what is buffered: the intake gathered the head before classifying it, and a head it had to take
  // incomplete (past the head size limit, or cut off by the peer) ends here instead of waiting for the peer.
  for (;;) {
    std::string line = io.ReadLn(0);
    if (line.empty()) break;
    conn.HeadersRequest.AddLine(line);
  }
}

void TkfxWSServer_Indy_Base::OnServerExecuteEvent(TkfxContext& ctx) {
  if (IsDestroying()) return;
  TkfxIOHandler& io = ctx.Connection().IOHandler();
  TkfxInputBuffer& in = io.InputBuffer();
  auto conn = ConnOf(ctx);
  // Every connection is served a pass at a time (by its loop, or by the thread driver on its own thread): the
  // pass is called because input is there or a time limit ran out, so it takes what there is and never waits.
  io.CheckForDataOnSource(0);
  if (conn && !conn->Enabled() && conn->Transport == TwsTransport::trpHTTP && !conn->Disconnected()) {
    // An HTTP connection's requests, a piece at a time as they arrive (its hooks run on its work-operation
    // thread, or inline on a thread of its own); the common case, so it comes first.
    // Over, unless a request made it another protocol's (an event stream), served below from the next pass.
    if (!InternalServer().ServeInLoop(ctx.shared_from_this()) && conn->Transport == TwsTransport::trpHTTP)
      ReleaseConnection(ctx);
    return;
  }
  if (!conn) {
    in.Clear();
    ctx.Connection().IOHandler().Close();
    return;
  }
  if (io.TLSFailed() && !io.TLSHandshakeDone()) {
    // Not a TLS client (clear-text HTTP on the TLS port, garbage), or a hello dribbled over more receives than
    // ReadStartSSL: the TLS layer gave up, and the connection ends now instead of waiting out the head time limit.
    conn->HeadersRequest.Clear();
    in.Clear();
    throw EkfxException("Error starting SSL connection.");
  }
  if (conn->Disconnected() && !conn->AwaitingCloseAnswer()) {
    in.Clear();  // (a pass comes only when input came: a peer that keeps sending cannot make it spin)
    return;
  }
  if (!conn->Enabled()) {
    Intake(ctx, conn);
    return;
  }
  if (QueueOptions.AnyQueued()) {
    try {
      ProcessQueuedWrites(*conn);
    } catch (const EkfxSilentException&) {
      throw;
    } catch (const std::exception& e) {
      DoError(*conn, e.what());  // a failed flush ends the connection; its remaining queue is discarded
      return;
    }
  }
  // With nothing read, only an HTTP/2 connection has a step to take: it is woken to keep its time limits, and on a
  // loop to go on sending once its socket has caught up.
  if (in.IsEmpty() && (!io.Connected() || conn->Transport != TwsTransport::trpHTTP2)) return;
  try {
    ReadStep(ctx, *conn, true);
  } catch (const EkfxSilentException&) {
    throw;
  } catch (const std::exception& e) {
    DoError(*conn, e.what());
  }
}

void TkfxWSServer_Indy_Base::Intake(TkfxContext& ctx, const std::shared_ptr<TkfxWSConnectionServer>& conn) {
  using std::chrono::milliseconds;
  using State = TkfxConnectionLifecycle::State;
  using Expiry = TkfxConnectionLifecycle::Expiry;
  TkfxIOHandler& io = ctx.Connection().IOHandler();
  TkfxInputBuffer& in = io.InputBuffer();
  const auto now = std::chrono::steady_clock::now();
  TkfxConnectionLifecycle& life = ctx.Lifecycle;
  // Each pass finds the stage again from what is buffered; a stage's clock runs on while the pass finds it again.
  auto stage = [&](State s) {
    if (life.Current() != s) life.Enter(s, now);
  };
  // The input moved since the last pass.
  auto gathered = [&] {
    if (in.Size() == conn->FGathered) return false;
    conn->FGathered = in.Size();
    life.Progress(now);
    return true;
  };
  const bool ended = !io.Connected() || io.ClosedGracefully();
  // Not yet: come back at `until` (or when more input comes). The connection has a wake for the head time limit
  // and the empty passes from the connect handler; for the others (arm) it asks for one now.
  auto wait = [&](std::chrono::steady_clock::time_point until, bool arm) {
    if (arm)
      InternalServer().WakeAfter(ctx.shared_from_this(),
                                 static_cast<int>(std::chrono::ceil<milliseconds>(until - now).count()));
  };
  if (in.IsEmpty()) {
    // Nothing classified within the head time limit: a peer that only connects is let go, and with
    // ReadEmptySource after that many empty passes of ReadTimeOut each.
    if (life.Expired(now) != Expiry::kNone || ended) return ReleaseConnection(ctx);
    return wait(life.Deadline(), false);
  }
  const bool h2ByALPN = HTTP2Options.Enabled && io.TLS() && io.ALPNProtocol() == "h2";
  const TReadiness readiness = h2ByALPN ? TReadiness::rdReady : Readiness(in.View());
  if (!h2ByALPN && !ended && HeadStillComing(in.View())) {
    // An HTTP/1 head still coming, or a Hixie-76 head waiting for the eight challenge bytes that follow it: the
    // rest is gathered (up to the head size limit) within the head time limit, else it is dropped unanswered.
    stage(State::kClassifying);
    if (life.Expired(now) != Expiry::kNone) return ReleaseConnection(ctx);
    return wait(life.Deadline(), false);
  }
  if (readiness == TReadiness::rdMore && HTTP2Options.Enabled && !ended &&
      kH2Preface.substr(0, std::min(in.Size(), kH2Preface.size())) == in.View()) {
    stage(State::kClassifying);
    // The start of an HTTP/2 preface waits for the rest of it (within the head time limit).
    if (life.Expired(now) == Expiry::kNone) return wait(life.Deadline(), false);
  }
  if (readiness == TReadiness::rdMore && in.Size() <= static_cast<std::size_t>(MaxReadBufferSize) && !ended) {
    // What has come is classified once the input pauses for ReadTimeOut.
    stage(State::kGathering);
    if (gathered()) return wait(life.Deadline(), true);
    // (its wake was asked for when the size last changed)
    if (life.Expired(now) == Expiry::kNone) return wait(life.Deadline(), false);
  }
  if (readiness == TReadiness::rdReady && !ended) {
    // A post from an event-stream client (or to a protocol) waits here for its whole body (bounded by its length
    // limit and the body time limit), so that the step that serves it never waits for a peer.
    const std::size_t need = FallbackPostBytes(*conn, in.View());
    if (need > in.Size()) {
      stage(State::kPostBody);
      gathered();
      const auto deadline = life.Deadline();
      // Its body stopped short for the body time limit: dropped unread, unanswered.
      if (life.Expired(now) != Expiry::kNone) return ReleaseConnection(ctx);
      // One wake at a time, however the body dribbles in: it comes back for the limit as last moved on.
      const bool arm = conn->FPostWakeAt <= now;
      if (arm) conn->FPostWakeAt = deadline;
      return wait(deadline, arm);
    }
  }
  conn->FReadCount = 0;
  // Classifying may run application code (authentication, unknown protocols, the handshake's and connect
  // events): on the connection's work-operation thread (inline on a thread of its own), while its loop leaves it
  // alone.
  ctx.Pause();
  auto ctxp = ctx.shared_from_this();
  InternalServer().RunOnWorkOp([this, ctxp, conn] {
    TkfxContext& c = *ctxp;
    try {
      Classify(c, conn, c.Connection().IOHandler().InputBuffer().View());
    } catch (const EkfxSilentException&) {
      ReleaseConnection(c);
    } catch (const std::exception& e) {
      DoError(*conn, e.what());
    }
    InternalServer().Resume(ctxp);
  });
}

bool TkfxWSServer_Indy_Base::HeadStillComing(std::string_view buffered) {
  const TReadiness r = Readiness(buffered);
  const std::size_t bound = std::min(InternalServer().MaxHeadBytes, static_cast<std::size_t>(MaxReadBufferSize));
  return r == TReadiness::rdChallenge || (r == TReadiness::rdHead && buffered.size() <= bound);
}

std::size_t TkfxWSServer_Indy_Base::FallbackPostBytes(TkfxWSConnectionServer& conn, std::string_view buffered) {
  if (conn.FPostChecked) return conn.FPostBytes;
  if (!StartsText("POST ", buffered)) return 0;
  conn.FPostChecked = true;
  conn.FParsedHead = InternalServer().ParseHead(buffered, conn.FParsedHeadBytes);
  if (!conn.FParsedHead) return 0;  // no head the parser takes: classified (and refused) as it stands
  const auto length = FallbackPostBodyLength(SplitRequestLines(conn.FParsedHead->Head().rawHead));
  if (length) conn.FPostBytes = conn.FParsedHeadBytes + static_cast<std::size_t>(*length);
  return conn.FPostBytes;
}

void TkfxWSServer_Indy_Base::Classify(TkfxContext& ctx, const std::shared_ptr<TkfxWSConnectionServer>& conn,
                                      std::string_view buffered) {
  TkfxIOHandler& io = ctx.Connection().IOHandler();
  // Bytes the HTTP parser does not take as a head (a Flash policy request, an HTTP/2 preface, a head it refuses)
  // are split into lines as they stand, for the detectors and for the error answers of whatever takes them.
  if (HTTP2Options.Enabled && HTTP2Supported() && io.TLS() && io.ALPNProtocol() == "h2") {
    // ALPN settled it: the engine checks the preface itself, however it is split.
    ctx.Lifecycle.Enter(TkfxConnectionLifecycle::State::kHttp2, std::chrono::steady_clock::now());
    StartHTTP2(ctx, *conn);
    return;
  }
  std::size_t headBytes = 0;
  std::unique_ptr<http1::RequestParser> parsed;
  if (conn->FPostChecked) {
    // Parsed already, by the loop that gathered a post's body.
    parsed = std::move(conn->FParsedHead);
    headBytes = conn->FParsedHeadBytes;
  } else if (!IsHTTP2Preface(buffered)) {
    parsed = InternalServer().ParseHead(buffered, headBytes);
  }
  const TkfxLines lines = SplitRequestLines(parsed ? std::string_view(parsed->Head().rawHead) : buffered);
  conn->FHeadBytes = headBytes;
  conn->HeadersRequest.Clear();
  for (auto& l : lines) conn->HeadersRequest.AddLine(l);
  // Kinds that are recognised but whose serving code this build lacks go where unknown protocols go.
  auto unknown = [&] {
    bool accept = false;
    if (OnUnknownProtocol && !conn->FIsInternal) OnUnknownProtocol(*conn, accept);
    if (accept) {
      conn->SetEnabled(true);
      if (conn->OnUpdate) conn->OnUpdate(*conn, 1);
      if (!conn->Disconnected()) ReadStep(ctx, *conn, false);
    } else {
      ReleaseConnection(ctx);
    }
  };
  const TkfxRouteOptions routeOptions = RouteOptions();
  TkfxRouteDecision route = TkfxRouteTable::Route({lines, buffered}, routeOptions);
  if (route.route == TkfxRoute::rtUpgrade) {
    if (!UpgradeSupported()) return unknown();
    if (route.internal) conn->FIsInternal = true;
    if (Authentication.Enabled && !conn->FIsInternal && !AuthenticateUpgrade(ctx, *conn, lines) &&
        !Authentication.AllowNonAuth && conn->FAuthenticationCloseCode == kCloseNormal) {
      conn->HeadersRequest.Clear();
      io.InputBuffer().Clear();
      throw EkfxException("Authentication Denied");
    }
    ConsumeRequestHead(*conn, ctx);
    ctx.Lifecycle.Enter(TkfxConnectionLifecycle::State::kUpgraded, std::chrono::steady_clock::now());
    InternalServer().CancelWake(std::exchange(conn->FHeadWake, {}));
    ReadStep(ctx, *conn, true);
    return;
  }
  if (route.route == TkfxRoute::rtSessionRequest) {
    if (!SessionSupported()) return unknown();
    ConsumeRequestHead(*conn, ctx);
    AnswerSessionRequest(ctx, *conn, route.target);
    ReleaseConnection(ctx);
    return;
  }
  if (route.route == TkfxRoute::rtXHRPost || route.route == TkfxRoute::rtProtocolPost) {
    if (!FallbackPostsSupported()) return unknown();
    conn->Transport = TwsTransport::trpHTTP;
    bool xhr = route.route == TkfxRoute::rtXHRPost;
    ConsumeRequestHead(*conn, ctx);
    ServeFallbackPost(ctx, *conn, xhr);
    ReleaseConnection(ctx);
    return;
  }
  if (route.route == TkfxRoute::rtHTTP2) {
    if (!HTTP2Supported()) return unknown();
    ctx.Lifecycle.Enter(TkfxConnectionLifecycle::State::kHttp2, std::chrono::steady_clock::now());
    StartHTTP2(ctx, *conn);  // the preface and whatever came with it go to the engine
    return;
  }
  if (route.route == TkfxRoute::rtBuiltInFile) {
    if (ServeBuiltInFile(ctx, GetGETRequestLine(lines))) {
      ConsumeRequestHead(*conn, ctx);
      ReleaseConnection(ctx);
      return;
    }
    // No built-in file of that name: the rules after it decide.
    route = TkfxRouteTable::Route({lines, buffered}, routeOptions, TkfxRoute::rtBuiltInFile);
  }
  if (route.route == TkfxRoute::rtFlashPolicy) {
    conn->Transport = TwsTransport::trpFlash;
    conn->HeadersRequest.Clear();
    io.InputBuffer().Clear();
    if (route.allowed) WriteFlashPolicy(*conn);
    else ReleaseConnection(ctx);
    return;
  }
  if (route.route == TkfxRoute::rtEventStream) {
    conn->Transport = TwsTransport::trpSSE;
    if (!route.allowed) {
      ConsumeRequestHead(*conn, ctx);
      ReleaseConnection(ctx);
      return;
    }
    if (!EventSourceSupported()) return unknown();
    if (EventStreamRefused(ctx, *conn, lines)) {
      conn->HeadersRequest.Clear();
      io.InputBuffer().Clear();
      throw EkfxException("Authentication Denied");
    }
    ConsumeRequestHead(*conn, ctx);
    ctx.Lifecycle.Enter(TkfxConnectionLifecycle::State::kEventStream, std::chrono::steady_clock::now());
    OpenEventStream(ctx, *conn);
    conn->SetEnabled(true);
    return;
  }
  if (route.route == TkfxRoute::rtHTTP) {
    conn->Transport = TwsTransport::trpHTTP;
    if (parsed) {
      // The first exchange starts from this head. (On a loop this runs on the work-operation thread of a paused
      // connection; its loop takes the exchange over when it resumes the connection.)
      io.InputBuffer().Consume(headBytes);
      conn->FHeadBytes = 0;
      InternalServer().AdoptHead(ctx, std::move(parsed));
    }
    conn->HeadersRequest.Pack();  // the exchanges have their own records; these lines wait as one text
    return;  // its passes serve the requests from here on, a piece at a time
  }
  unknown();
}

TkfxRouteOptions TkfxWSServer_Indy_Base::RouteOptions() {
  TkfxRouteOptions o;
  o.sessionRequests = Authentication.Enabled && Authentication.Session.Enabled;
  o.http2 = HTTP2Options.Enabled;
  o.watchDogMonitor = WatchDog.Enabled && WatchDog.Monitor.Enabled;
  if (o.watchDogMonitor) o.monitorSecret = WatchDogMonitorSecret();
  o.flash = FallBack.Flash.Enabled;
  o.serverSentEvents = FallBack.ServerSentEvents.Enabled;
  o.javascriptFiles = Options.JavascriptFiles;
  o.htmlFiles = Options.HTMLFiles;
  return o;
}

bool TkfxWSServer_Indy_Base::EventStreamRefused(TkfxContext& ctx, TkfxWSConnectionServer& conn,
                                                const TkfxLines& lines) {
  // A stream receives what WebSocket clients receive: it passes the same authentication rules as an upgrade
  // (a refusal with a close code of its own is a refusal here, as a stream has no close frame).
  return Authentication.Enabled && !conn.FIsInternal && !AuthenticateUpgrade(ctx, conn, lines) &&
         !Authentication.AllowNonAuth;
}

void TkfxWSServer_Indy_Base::OnServerDisconnectEvent(TkfxContext& ctx) {
  if (auto* log = ctx.Connection().IOHandler().TrafficLog()) log->Stat("Disconnected");
  auto conn = ConnOf(ctx);
  if (conn && ctx.Connection().IOHandler().OutputLimitHit()) {
    // Cut off by its own output limit (on whichever thread was writing): said here, on its own thread, where no
    // lock of its writers is held.
    DoError(*conn, kMsgOutputLimit);
  }
  if (conn) conn->KeepByteCounts();  // the socket goes with the context; the counts stay readable
  if (conn && conn->HTTP2) {
    // Uploads cut short leave no body file behind.
    std::lock_guard<std::mutex> g(conn->HTTP2->Lock);
    conn->HTTP2->AbandonAllLocked();
  }
  if (conn && conn->Enabled()) {
    conn->MarkDisconnected();
    if (IsDestroying()) {
      conn->ReleaseEnded();
      ctx.SetData(nullptr);
      return;
    }
    try {
      NotifyDisconnect(*conn);
    } catch (const std::exception& e) {
      DoError(*conn, e.what());
    }
  }
  // Its buffers, codecs and queues go now, whoever still holds the object (the free list keeps only a shell).
  if (conn) conn->ReleaseEnded();
  // A connection whose protocol was never established is simply let go; shared owners keep it alive as needed.
  ctx.SetData(nullptr);
}

void TkfxWSServer_Indy_Base::WriteFlashPolicy(TkfxWSConnection& conn) {
  auto ctx = conn.FContext.lock();
  if (!ctx) return;
  std::string policy = "<cross-domain-policy><allow-access-from domain=\"" + FallBack.Flash.Domain +
                       "\" to-ports=\"" + FallBack.Flash.Ports + "\" /></cross-domain-policy>";
  policy.push_back('\0');
  std::lock_guard<std::recursive_mutex> g(conn.WriteLock());
  ctx->Connection().IOHandler().Write(policy);
}

}  // namespace corvane
