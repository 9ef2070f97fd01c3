// The WebSocket side of a server connection: handshake, reading frames, and carrying events to the application.
#include <chrono>
#include <thread>

#include "server/ws_server.h"

#include "platform/memory.h"
#include "platform/traffic_log.h"
#include "support/exceptions.h"
#include "websocket/utf8.h"

namespace corvane {

namespace {
// How long the eight Hixie-76 challenge bytes may take to follow the request head.
constexpr int kKey3WaitMs = 5000;
}  // namespace

// --- Notifications

void TkfxWSServer_Indy_Base::Via(TkfxWSComponent_Base& target, TkfxWSConnection& conn, const RaiseFn& raise) {
  if (IsDestroying()) return;
  switch (target.NotifyEvents()) {
    case neNoSync:
      raise(target, conn);
      break;
    case neAsynchronous: {
      // The notification holds its own reference and copies, so the connection thread goes on at once.
      auto self = conn.shared_from_this();
      QueueMethod([this, self, &target, raise, life = std::weak_ptr<Life>(life_)] {
        if (life.expired() || IsDestroying()) return;
        raise(target, *self);
      });
      break;
    }
    case neSynchronous: {
      // Waits for the main thread, unless the server is being stopped there (which waits for this thread).
      auto self = conn.shared_from_this();
      SynchronizeMethodUntil([this, self, &target, raise, life = std::weak_ptr<Life>(life_)] {
        if (life.expired() || IsDestroying()) return;
        raise(target, *self);
      }, [this] { return FStopping.load(); });
      break;
    }
  }
}

std::vector<TkfxWSComponent_Base*> TkfxWSServer_Indy_Base::Targets(TkfxWSConnection& conn, bool isConnect) {
  std::vector<TkfxWSComponent_Base*> out;
  if (IsDestroying() || conn.FIsInternal) return out;
  if (!conn.SubProtocol.empty()) {
    // A negotiated sub-protocol belongs to its protocol objects; the component itself stays out of it.
    for (auto* p : MatchingProtocols(conn.SubProtocol)) out.push_back(p);
    return out;
  }
  if (TkfxWSAPI* api = API()) {
    if (isConnect) {
      out.push_back(api);
      if (api->RawMessages) out.push_back(this);
    } else {
      out.push_back(api->RawMessages ? static_cast<TkfxWSComponent_Base*>(this) : api);
    }
    return out;
  }
  out.push_back(this);
  return out;
}

void TkfxWSServer_Indy_Base::Route(TkfxWSConnection& conn, bool isConnect, const RaiseFn& raise) {
  for (auto* t : Targets(conn, isConnect)) Via(*t, conn, raise);
}

void TkfxWSServer_Indy_Base::DoNotifyConnect(TkfxWSConnection& conn) {
  // Reachable by its GUID from now on, until its disconnect notification.
  FRegistry.Register(conn);
  if (!conn.NotifyConnection) return;
  Route(conn, true, [](TkfxWSComponent_Base& t, TkfxWSConnection& c) {
    if (t.OnConnect) t.OnConnect(c);
  });
}

namespace {
// A protocol object that takes only the other kind of message is passed over.
bool Takes(const TkfxWSComponent_Base* target, bool text) {
  auto* p = dynamic_cast<const TkfxWSProtocol*>(target);
  return !p || (text ? p->TakesText() : p->TakesBinary());
}
}  // namespace

TkfxWSComponent_Base* TkfxWSServer_Indy_Base::MessageTarget(TkfxWSConnection& conn) {
  // As Targets gives it for a connection without a sub-protocol: no protocol object, so one target that takes
  // both kinds of message, found without a list or a type check (this runs for every message).
  if (IsDestroying() || conn.FIsInternal) return nullptr;
  TkfxWSAPI* api = API();
  if (api && !api->RawMessages) return api;
  return this;
}

void TkfxWSServer_Indy_Base::DoNotifyMessage(TkfxWSConnection& conn, std::shared_ptr<const std::string> shared) {
  // With an API object in raw mode, its hook sees a text message before the component's own event does.
  TkfxWSAPI* api = API();
  TkfxWSAPI* raw = conn.SubProtocol.empty() && api && api->RawMessages && api->OnRawMessage ? api : nullptr;
  if (conn.SubProtocol.empty()) {
    TkfxWSComponent_Base* t = MessageTarget(conn);
    if (t && t->NotifyEvents() == neNoSync) {
      // Raised here and now, as Via would, without wrapping the call in a function object.
      if (raw) {
        bool handled = false;
        raw->OnRawMessage(conn, *shared, handled);
        if (handled) return;
      }
      t->RaiseMessage(conn, *shared);
      return;
    }
  }
  for (auto* t : Targets(conn, false)) {
    if (!Takes(t, true)) continue;
    Via(*t, conn, [shared, raw](TkfxWSComponent_Base& target, TkfxWSConnection& c) {
      if (raw) {
        bool handled = false;
        raw->OnRawMessage(c, *shared, handled);
        if (handled) return;
      }
      target.RaiseMessage(c, *shared);
    });
  }
}

void TkfxWSServer_Indy_Base::DoNotifyBinary(TkfxWSConnection& conn, std::string data) {
  if (conn.SubProtocol.empty()) {
    TkfxWSComponent_Base* t = MessageTarget(conn);
    if (!t) return;
    if (t->NotifyEvents() == neNoSync) {
      TkfxMemoryStream s(std::move(data));
      t->RaiseBinary(conn, s);
      return;
    }
    Via(*t, conn, [data = std::move(data)](TkfxWSComponent_Base& target, TkfxWSConnection& c) mutable {
      TkfxMemoryStream s(std::move(data));
      target.RaiseBinary(c, s);
    });
    return;
  }
  // Every target gets a stream of its own (a handler may change it); the last one takes the bytes themselves,
  // so the usual single target costs no copy.
  auto targets = Targets(conn, false);
  std::erase_if(targets, [](TkfxWSComponent_Base* t) { return !Takes(t, false); });
  for (std::size_t i = 0; i < targets.size(); ++i) {
    std::string mine = i + 1 == targets.size() ? std::move(data) : data;
    Via(*targets[i], conn, [mine = std::move(mine)](TkfxWSComponent_Base& t, TkfxWSConnection& c) mutable {
      TkfxMemoryStream s(std::move(mine));
      t.RaiseBinary(c, s);
    });
  }
}

void TkfxWSServer_Indy_Base::DoNotifyFragmented(TkfxWSConnection& conn, std::string data, TOpcode opCode,
                                                bool continuation) {
  const bool text = opCode == TOpcode::opText;
  for (auto* t : Targets(conn, false)) {
    if (!Takes(t, text)) continue;
    Via(*t, conn, [data, opCode, continuation](TkfxWSComponent_Base& target, TkfxWSConnection& c) {
      TkfxMemoryStream s(data);
      target.RaiseFragmented(c, s, opCode, continuation);
    });
  }
}

void TkfxWSServer_Indy_Base::DoNotifyDisconnect(TkfxWSConnection& conn) {
  auto self = conn.shared_from_this();
  // Out of every channel and the GUID registry first: nothing sent from now on is meant for it.
  FRegistry.Forget(conn);
  if (conn.FIsInternal || IsDestroying() || !conn.NotifyDisconnection) {
    DisposeConnection(self);
    return;
  }
  int code = conn.CloseCode;
  auto raise = [this, code](TkfxWSComponent_Base& t, TkfxWSConnection& c) {
    if (t.OnDisconnect) t.OnDisconnect(c, code);
    DisposeConnection(c.shared_from_this());
  };
  if (!conn.SubProtocol.empty()) {
    auto matches = MatchingProtocols(conn.SubProtocol);
    if (!matches.empty()) {
      Via(*matches.front(), conn, raise);  // the first matching object owns the disconnect
      return;
    }
  } else if (TkfxWSAPI* api = API()) {
    Via(*api, conn, raise);
    if (!api->RawMessages) return;
  }
  Via(*this, conn, raise);
}

void TkfxWSServer_Indy_Base::NotifyDisconnect(TkfxWSConnection& conn) { DoNotifyDisconnect(conn); }

void TkfxWSServer_Indy_Base::OnConnectionUpdate(TkfxWSConnection& conn) {
  const bool off = (conn.ProtocolVersion == TwsProtocolVersion::spRFC6455 && !ProtocolVersions.RFC6455) ||
                   (conn.ProtocolVersion == TwsProtocolVersion::spHixie76 && !ProtocolVersions.Drafts.Hixie76);
  if (off) {
    // The protocol version this client speaks is switched off: it is let go after the handshake, and the
    // application, which never heard it connect, does not hear it leave either.
    conn.NotifyDisconnection = false;
    if (auto* server = dynamic_cast<TkfxWSConnectionServer*>(&conn)) server->Disconnect(kCloseNormal);
    else conn.DisconnectPeer();
    return;
  }
  DoNotifyConnect(conn);
}

void TkfxWSServer_Indy_Base::DisposeConnection(const std::shared_ptr<TkfxWSConnection>& conn) {
  // Its disconnect handlers have run: the last message goes too (the rest went when the connection ended).
  conn->SetMsgReceived(std::shared_ptr<const std::string>());
  if (!Optimizations.ConnectionsFree.Enabled) return;  // the last reference going away frees it
  std::lock_guard<std::mutex> g(freeLock_);
  FConnectionsFree.push_back(conn);
}

void TkfxWSServer_Indy_Base::OnConnectionsFreeTimer() {
  std::vector<std::shared_ptr<TkfxWSConnection>> gone;
  {
    std::lock_guard<std::mutex> g(freeLock_);
    gone.swap(FConnectionsFree);
  }
  const bool batch = gone.size() >= kReturnMemoryAfter;
  gone.clear();  // (the last owner frees each here, outside the lock)
  // Shells freed by many threads leave their memory in the allocator's arenas: it goes back to the system here,
  // once a tick, rather than with each connection.
  if (batch) ReturnFreedMemory();
}

void TkfxWSServer_Indy_Base::ProcessQueuedWrites(TkfxWSConnectionServer& conn) {
  if (!conn.Enabled() || conn.Queues.IsEmpty()) return;  // a connection not yet enabled keeps its queue
  conn.Queues.ProcessQueuedWrites(conn.QueueSender());
}

// --- Reading

namespace {
TkfxWSSessionOptions SessionOptions(const TkfxWSConnectionServer& conn) {
  TkfxWSSessionOptions o;
  o.ValidateUTF8 = conn.ValidateUTF8;
  o.MaxMessageSize = conn.MaxMessageSize;
  o.FragmentedMessages = conn.FragmentedMessages;
  return o;
}
}  // namespace

void TkfxWSServer_Indy_Base::ReadStep(TkfxContext& ctx, TkfxWSConnectionServer& conn, bool flag) {
  TkfxIOHandler& io = ctx.Connection().IOHandler();
  TkfxInputBuffer& in = io.InputBuffer();
  if (!conn.Enabled()) {
    DoHandshake(ctx, conn);
    return;
  }
  const TwsTransport t = conn.Transport;
  if (t == TwsTransport::trpTCP) {
    ReadRawTCP(ctx, conn);
    return;
  }
  if (t == TwsTransport::trpHTTP2) {
    ReadHTTP2(ctx, conn);
    return;
  }
  if (t == TwsTransport::trpRFC8441 || t == TwsTransport::trpSSE) {
    in.Clear();  // streams of this kind are not read here (an event stream's client only listens)
    return;
  }
  // (An accepted unknown protocol is read by its protocol version.)
  const bool hixie76 = t == TwsTransport::trpHixie76 ||
                       (t != TwsTransport::trpRFC6455 && conn.ProtocolVersion == TwsProtocolVersion::spHixie76);
  if (hixie76) {
    if (!conn.Hixie76Reader)
      conn.Hixie76Reader = std::make_unique<TkfxHixie76Reader>(conn.MaxMessageSize, conn.ValidateUTF8);
    ReadHixie76(ctx, conn);
    return;
  }
  if (!conn.FrameSession && conn.FHandshakeDone) {
    // Made when the peer first sends: a subscriber that only listens never holds a frame reader.
    conn.FrameSession = std::make_unique<TkfxWSSession>(SessionOptions(conn), conn.Ext.Active());
  } else if (!conn.FrameSession) {
    // A protocol accepted without a handshake (OnUnknownProtocol) speaks WebSocket frames; masking is then the
    // peer's choice, as no handshake made it a client.
    TkfxWSSessionOptions o = SessionOptions(conn);
    o.Masking = flag ? TwsMasking::mskRequired : TwsMasking::mskAny;
    conn.FrameSession = std::make_unique<TkfxWSSession>(o, nullptr);
  }
  ReadFrames(ctx, conn);
}

void TkfxWSServer_Indy_Base::ReadRawTCP(TkfxContext& ctx, TkfxWSConnectionServer& conn) {
  TkfxInputBuffer& in = ctx.Connection().IOHandler().InputBuffer();
  if (in.IsEmpty()) return;
  const std::string& eof = conn.TCPEndOfFrame();
  const TtcpEOFScanBuffer mode = eof.empty() ? TtcpEOFScanBuffer::eofScanNone : conn.TCPEndOfFrameScanBuffer;
  if (mode == TtcpEOFScanBuffer::eofScanNone) {
    // Every chunk that arrives is one binary message.
    std::string chunk(in.View());
    in.Clear();
    DoNotifyBinary(conn, std::move(chunk));
    return;
  }
  std::string chunk(in.View());
  in.Clear();
  std::string& msg = conn.FTCPMessage.Mutable();
  if (mode == TtcpEOFScanBuffer::eofScanLatestBytes) {
    // A message ends with a chunk whose last bytes are the delimiter.
    msg += chunk;
    if (chunk.size() >= eof.size() && chunk.compare(chunk.size() - eof.size(), eof.size(), eof) == 0) {
      std::string whole;
      whole.swap(msg);
      DoNotifyBinary(conn, std::move(whole));
      return;
    }
  } else {
    // Every delimiter ends a message, wherever it stands; the search resumes where the last one left off.
    const std::size_t before = msg.size();
    msg += chunk;
    std::size_t from = 0, scan = before >= eof.size() ? before - eof.size() + 1 : 0;
    for (;;) {
      const std::size_t at = msg.find(eof, scan);
      if (at == std::string::npos) break;
      DoNotifyBinary(conn, msg.substr(from, at + eof.size() - from));
      if (conn.Disconnected()) return;
      from = scan = at + eof.size();
    }
    msg.erase(0, from);
  }
  // A peer that never sends the delimiter must not grow this without end.
  if (static_cast<std::int64_t>(msg.size()) > conn.MaxMessageSize) {
    msg.clear();
    conn.CloseCode = kCloseMessageTooBig;
    conn.DoDisconnect(kMsgMessageTooBig, kCloseMessageTooBig);
  }
}

void TkfxWSServer_Indy_Base::DoHandshake(TkfxContext& ctx, TkfxWSConnectionServer& conn) {
  TkfxIOHandler& io = ctx.Connection().IOHandler();
  TkfxInputBuffer& in = io.InputBuffer();
  TkfxWSHandShakeServer request(conn.HeadersRequest, in.View());
  if (request.WantsKey3()) {
    io.ReadToBuffer(8, kKey3WaitMs);
    request.SetKey3(in.View().substr(0, 8));
  }
  in.Consume(request.Key3Consumed());
  TkfxWSServerHandshakeConfig config;
  config.Protocols = conn.ProtocolList;
  config.OriginsAllowed = conn.ServerOriginsAllowed;
  config.Extensions = conn.Extensions;
  if (OnHandshake) config.OnHandshake = [this, &conn](TkfxHeaderList& h) { OnHandshake(conn, h); };
  TkfxWSHandshakeResult result = DoServerHandshake(request, config);
  conn.Specification = result.Specification;
  conn.Protocol = result.Protocol;
  conn.SubProtocol = result.Protocol;
  conn.Resource = result.Resource;
  conn.URL = result.Resource;
  conn.HeadersResponse = std::move(result.HeadersResponse);
  // An RFC 6455 record is made again from HeadersRequest if the application asks for it (HandShake).
  if (result.Specification == TwsSpecification::spHixie76)
    conn.FHandshake = std::make_unique<TkfxWSHandShakeServer>(std::move(result.HandShake));
  conn.FHandshakeDone = true;
  conn.Origin = result.Origin;
  conn.Host = result.Host;
  conn.Ext = std::move(result.Extensions);
  // Nothing of ours reads the lines again (HandShake() makes them anew if asked): one text each from here on.
  conn.HeadersRequest.Pack();
  conn.HeadersResponse.Pack();
  if (result.Specification == TwsSpecification::spHixie76) {
    conn.Transport = TwsTransport::trpHixie76;
    conn.Hixie76Reader = std::make_unique<TkfxHixie76Reader>(conn.MaxMessageSize, conn.ValidateUTF8);
  } else {
    conn.Transport = TwsTransport::trpRFC6455;  // (its frame reader is made when the first frame comes)
  }
  // A client the application refused with a code of its choice hears the code; the application never sees it as
  // connected.
  const bool refused = conn.FAuthenticationCloseCode != kCloseNormal;
  {
    std::lock_guard<std::recursive_mutex> g(conn.WriteLock());
    // Open before its answer leaves, under the write lock: a peer that has the answer may at once be sent to (a
    // broadcast), and whatever is sent queues behind the answer.
    if (!refused) {
      FRegistry.Join(conn);
      conn.SetEnabled(true);
    }
    try {
      io.Write(result.Answer);
    } catch (...) {
      conn.SetEnabled(false);  // never connected: no disconnect event either
      FRegistry.Leave(conn);
      throw;
    }
  }
  if (refused) {
    CloseAfterHandshake(ctx, conn, conn.FAuthenticationCloseCode);
    return;
  }
  if (conn.OnUpdate) conn.OnUpdate(conn, 1);
  if (conn.Disconnected()) return;
  if (!in.IsEmpty()) ReadStep(ctx, conn, true);
  // A head handed to another thread was copied into the connection's own buffer: read, it leaves no room held.
  else in.ReleaseStorage();
}

void TkfxWSServer_Indy_Base::LogDecoded(TkfxContext& ctx, TOpcode op, std::string_view payload) {
  TkfxIOHandler& io = ctx.Connection().IOHandler();
  TkfxWSIdLogFileServerConnection* log = io.TrafficLog();
  if (!log || !log->UnMaskFrames()) return;
  const char* name = op == TOpcode::opContinuation ? "continuation"
                     : op == TOpcode::opText      ? "text"
                     : op == TOpcode::opBinary    ? "binary"
                     : op == TOpcode::opClose     ? "close"
                     : op == TOpcode::opPing      ? "ping"
                     : op == TOpcode::opPong      ? "pong"
                                                  : "none";
  log->Decoded(name, payload);
}

void TkfxWSServer_Indy_Base::ReadFrames(TkfxContext& ctx, TkfxWSConnectionServer& conn) {
  TkfxInputBuffer& in = ctx.Connection().IOHandler().InputBuffer();
  TkfxWSSession& session = *conn.FrameSession;
  // Answers written while this read is handled (echoes, pongs) leave together in one write at its end.
  struct Batch {
    TkfxWSConnectionServer& conn;
    TkfxIOHandler& io;
    Batch(TkfxWSConnectionServer& c, TkfxIOHandler& h) : conn(c), io(h) {
      std::lock_guard<std::recursive_mutex> g(conn.WriteLock());
      io.WriteBufferOpen();
    }
    ~Batch() {
      std::lock_guard<std::recursive_mutex> g(conn.WriteLock());
      try {
        io.WriteBufferClose();
      } catch (const std::exception&) {
        io.WriteBufferCancel();  // the peer is gone; the read side will notice
      }
    }
  } batch(conn, ctx.Connection().IOHandler());
  if (conn.AwaitingCloseAnswer()) session.ExpectCloseAnswer();
  // Events may still be pending once all input is taken: feed until the session asks for more. After a close we
  // started, reading goes on for the peer's answer only.
  while (!conn.Disconnected() || conn.AwaitingCloseAnswer()) {
    std::string_view view = in.View();
    auto r = session.Feed(const_cast<char*>(view.data()), view.size());
    using Ev = TkfxWSSession::Event;
    if (!session.Answers().empty() && r.event != Ev::Close) {
      std::string out;
      out.swap(session.Answers());
      conn.SendAnswers(out);
    }
    switch (r.event) {
      case Ev::NeedMore:
        in.Consume(r.consumed);
        return;
      case Ev::Fragment:
        DoNotifyFragmented(conn, std::string(r.data), session.OpCode(), r.more);
        break;
      case Ev::Message:
        LogDecoded(ctx, session.OpCode(), r.data);
        if (session.OpCode() == TOpcode::opText) {
          auto text = std::make_shared<const std::string>(session.TakeMessage());
          conn.SetMsgReceived(text);
          DoNotifyMessage(conn, std::move(text));
        } else {
          DoNotifyBinary(conn, session.TakeMessage());
        }
        if (conn.Disconnected()) return;
        break;
      case Ev::Pong:
        conn.MatchPong(r.data);
        break;
      case Ev::Close: {
        conn.CloseCode = session.CloseCode();  // 0: the frame had no body
        conn.CloseReason = session.CloseReason();
        in.Clear();
        // A peer's close is always answered (echoing its code), then the connection ends.
        std::string out;
        out.swap(session.Answers());
        conn.MarkDisconnected();
        if (conn.SpeaksCloseFrames()) {
          try {
            conn.SendAnswers(out, true);
          } catch (const EkfxException&) {
          }
        }
        conn.MarkDoDisconnect();
        conn.DisconnectPeer();
        return;
      }
      case Ev::Closed:
        // The answer to our close: the handshake is complete and the server closes the TCP connection first.
        if (session.PeerClosed()) {
          conn.CloseCode = session.CloseCode();
          conn.CloseReason = session.CloseReason();
        }
        in.Clear();
        conn.EndClosingHandshake();
        return;
      case Ev::Error:
        in.Clear();
        conn.CloseCode = session.ErrorCode();
        conn.DoDisconnect(session.ErrorMessage(), session.ErrorCode());
        return;
    }
    in.Consume(r.consumed);
  }
}

void TkfxWSServer_Indy_Base::ReadHixie76(TkfxContext& ctx, TkfxWSConnectionServer& conn) {
  TkfxInputBuffer& in = ctx.Connection().IOHandler().InputBuffer();
  TkfxHixie76Reader& reader = *conn.Hixie76Reader;
  while (!conn.Disconnected()) {
    std::string_view view = in.View();
    auto r = reader.Feed(view.data(), view.size());
    using Ev = TkfxHixie76Reader::Event;
    if (r.event == Ev::NeedMore) {
      in.Consume(r.consumed);
      return;
    }
    if (r.event == Ev::Message) {
      LogDecoded(ctx, TOpcode::opText, r.data);
      auto text = std::make_shared<const std::string>(r.data);
      in.Consume(r.consumed);
      conn.SetMsgReceived(text);
      DoNotifyMessage(conn, std::move(text));
      continue;
    }
    in.Clear();
    if (r.event == Ev::Close) {
      try {
        conn.WriteClose(kCloseNormal);
      } catch (const EkfxException&) {
      }
      conn.MarkDoDisconnect();
      conn.DisconnectPeer();
      return;
    }
    conn.DoDisconnect(reader.ErrorMessage(), reader.ErrorCode());
    return;
  }
}

}  // namespace corvane
