// The WebSocket side of a server connection: handshake, reading frames, and carrying events to the application.
#include <chrono>
#include <thread>

#include "server/ws_server.h"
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
  Route(conn, true, [](TkfxWSComponent_Base& t, TkfxWSConnection& c) {
    if (t.OnConnect) t.OnConnect(c);
  });
}

void TkfxWSServer_Indy_Base::DoNotifyMessage(TkfxWSConnection& conn, std::string text) {
  Route(conn, false, [text = std::move(text)](TkfxWSComponent_Base& t, TkfxWSConnection& c) {
    t.RaiseMessage(c, text);
  });
}

void TkfxWSServer_Indy_Base::DoNotifyBinary(TkfxWSConnection& conn, std::string data) {
  // Every target gets a stream of its own (a handler may change it); the last one takes the bytes themselves,
  // so the usual single target costs no copy.
  const auto targets = Targets(conn, false);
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
  Route(conn, false, [data = std::move(data), opCode, continuation](TkfxWSComponent_Base& t, TkfxWSConnection& c) {
    TkfxMemoryStream s(data);
    t.RaiseFragmented(c, s, opCode, continuation);
  });
}

void TkfxWSServer_Indy_Base::DoNotifyDisconnect(TkfxWSConnection& conn) {
  auto self = conn.shared_from_this();
  if (conn.FIsInternal || IsDestroying()) {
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

void TkfxWSServer_Indy_Base::AfterHandshake(TkfxContext& /*ctx*/, TkfxWSConnection& conn) { DoNotifyConnect(conn); }

void TkfxWSServer_Indy_Base::DisposeConnection(const std::shared_ptr<TkfxWSConnection>& conn) {
  if (!Optimizations.ConnectionsFree.Enabled) return;  // the last reference going away frees it
  std::lock_guard<std::mutex> g(freeLock_);
  FConnectionsFree.push_back(conn);
}

void TkfxWSServer_Indy_Base::OnConnectionsFreeTimer() {
  std::vector<std::shared_ptr<TkfxWSConnection>> gone;
  std::lock_guard<std::mutex> g(freeLock_);
  gone.swap(FConnectionsFree);
}

void TkfxWSServer_Indy_Base::ProcessQueuedWrites(TkfxWSConnectionServer& conn) {
  if (!conn.Enabled() || conn.Queues.IsEmpty()) return;  // a connection not yet enabled keeps its queue
  conn.Queues.ProcessQueuedWrites(conn.QueueSender());
}

// --- Reading

void TkfxWSServer_Indy_Base::ReadStep(TkfxContext& ctx, TkfxWSConnectionServer& conn, bool /*flag*/) {
  TkfxIOHandler& io = ctx.Connection().IOHandler();
  TkfxInputBuffer& in = io.InputBuffer();
  if (!conn.Enabled()) {
    DoHandshake(ctx, conn);
    return;
  }
  if (conn.Transport == TwsTransport::trpTCP) {
    // Raw TCP: every chunk that arrives is one binary message.
    if (in.IsEmpty()) return;
    std::string chunk(in.View());
    in.Clear();
    DoNotifyBinary(conn, std::move(chunk));
    return;
  }
  if (conn.Transport == TwsTransport::trpHixie76) {
    ReadHixie76(ctx, conn);
    return;
  }
  if (conn.Transport == TwsTransport::trpRFC6455 && conn.Reader) {
    ReadFrames(ctx, conn);
    return;
  }
  // Frames of a kind this server does not read: end the connection rather than let input pile up.
  in.Clear();
  DoError(conn, "Unsupported protocol");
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
  if ((request.Specification() == TwsSpecification::spRFC6455 && !Specifications.RFC6455) ||
      (request.Specification() == TwsSpecification::spHixie76 && !Specifications.Drafts.Hixie76)) {
    // The protocol version the client speaks is switched off.
    conn.ForceDisconnect();
    return;
  }
  TkfxWSServerHandshakeConfig config;
  config.Protocols = conn.ProtocolList;
  config.OriginsAllowed = conn.ServerOriginsAllowed;
  config.Extensions = conn.Extensions;
  if (OnHandshake) config.OnHandshake = [this, &conn](TkfxHeaderList& h) { OnHandshake(conn, h); };
  TkfxWSHandshakeResult result = DoServerHandshake(request, config);
  {
    std::lock_guard<std::recursive_mutex> g(conn.WriteLock());
    io.Write(result.Answer);
  }
  conn.Specification = result.Specification;
  conn.Protocol = result.Protocol;
  conn.SubProtocol = result.Protocol;
  conn.Resource = result.Resource;
  conn.Origin = result.Origin;
  conn.Host = result.Host;
  conn.Ext = std::move(result.Extensions);
  if (result.Specification == TwsSpecification::spHixie76) {
    conn.Transport = TwsTransport::trpHixie76;
    conn.Hixie76Reader = std::make_unique<TkfxHixie76Reader>(conn.MaxMessageSize, conn.ValidateUTF8);
  } else {
    conn.Transport = TwsTransport::trpRFC6455;
    TkfxWSFrameReaderOptions o;
    o.Masking = TwsMasking::mskRequired;
    o.Compression = conn.Ext.CompressionBit();
    o.ValidateUTF8 = conn.ValidateUTF8;
    o.MaxMessageSize = conn.MaxMessageSize;
    o.SetFragmentedMessages(conn.FragmentedMessages);
    // Compressed messages are inflated fragment by fragment, so fragments are needed whatever the mode; the
    // limit then applies to the inflated size, and the wire may carry a little more (incompressible data).
    if (conn.Ext.Compression()) {
      o.GatherFragments = true;
      o.MaxMessageSize = conn.MaxMessageSize + conn.MaxMessageSize / 256 + 4096;
    }
    conn.Reader = std::make_unique<TkfxWSFrameReader>(o);
  }
  if (conn.FAuthenticationCloseCode != kCloseNormal) {
    // A client the application refused with a code of its choice: it hears the code, the application never
    // sees it as connected.
    CloseAfterHandshake(ctx, conn, conn.FAuthenticationCloseCode);
    return;
  }
  conn.SetEnabled(true);
  AfterHandshake(ctx, conn);
  if (!in.IsEmpty()) ReadStep(ctx, conn, true);
  ParkIfServedByEventLoop(ctx, conn);
}

void TkfxWSServer_Indy_Base::DeliverData(TkfxWSConnectionServer& conn, TOpcode op, std::string_view data,
                                         bool fragment, bool continuation) {
  bool text = op == TOpcode::opText;
  if (!fragment && static_cast<std::int64_t>(data.size()) > conn.MaxMessageSize) {
    conn.CloseCode = kCloseMessageTooBig;
    conn.DoDisconnect(kMsgMessageTooBig, kCloseMessageTooBig);
    return;
  }
  if (fragment) {
    if (conn.FragmentedMessages != TwsFragmentedMessages::frgOnlyBuffer)
      DoNotifyFragmented(conn, std::string(data), op, continuation);
    return;
  }
  if (text) {
    if (conn.ValidateUTF8 && !IsValidUTF8(data)) {
      conn.DoDisconnect(kMsgInvalidUTF8, kCloseInvalidPayload);
      return;
    }
    DoNotifyMessage(conn, std::string(data));
  } else {
    DoNotifyBinary(conn, std::string(data));
  }
}

void TkfxWSServer_Indy_Base::ReadFrames(TkfxContext& ctx, TkfxWSConnectionServer& conn) {
  TkfxInputBuffer& in = ctx.Connection().IOHandler().InputBuffer();
  TkfxWSFrameReader& reader = *conn.Reader;
  TkfxWSExtension_Base* ext = conn.Ext.Active();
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
  // Events may still be pending once all input is taken: feed until the reader asks for more.
  while (!conn.Disconnected()) {
    std::string_view view = in.View();
    auto r = reader.Feed(const_cast<char*>(view.data()), view.size());
    using Ev = TkfxWSFrameReader::Event;
    switch (r.event) {
      case Ev::NeedMore:
        in.Consume(r.consumed);
        return;
      case Ev::Fragment: {
        TOpcode op = reader.MessageOpCode();
        bool more = reader.Continuation();
        if (ext && reader.MessageCompressed()) {
          // Inflate once, fragment by fragment; the whole message is then the joined output.
          if (!conn.Inflating) {
            ext->Inflater().Begin(static_cast<std::uint64_t>(conn.MaxMessageSize));
            conn.InflatedMessage.clear();
            conn.Inflating = true;
          }
          std::string out;
          TwsInflateResult ir = ext->Inflater().Inflate(r.data, out);
          if (ir == TwsInflateResult::irOK && !more) ir = ext->Inflater().End(out);
          if (ir != TwsInflateResult::irOK) {
            in.Clear();
            conn.CloseCode = ir == TwsInflateResult::irTooBig ? kCloseMessageTooBig : kCloseInvalidPayload;
            conn.DoDisconnect(ir == TwsInflateResult::irTooBig ? kMsgMessageTooBig : kErrorInflatingFrame,
                              conn.CloseCode);
            return;
          }
          if (conn.FragmentedMessages != TwsFragmentedMessages::frgOnlyBuffer) DeliverData(conn, op, out, true, more);
          if (conn.FragmentedMessages != TwsFragmentedMessages::frgOnlyFragmented) conn.InflatedMessage += out;
          if (!more) {
            conn.Inflating = false;
            if (conn.FragmentedMessages != TwsFragmentedMessages::frgOnlyFragmented) {
              std::string whole;
              whole.swap(conn.InflatedMessage);
              DeliverData(conn, op, whole, false, false);
            }
          }
        } else if (conn.FragmentedMessages != TwsFragmentedMessages::frgOnlyBuffer) {
          DeliverData(conn, op, r.data, true, more);
        }
        break;
      }
      case Ev::Message:
        // Compressed messages were completed from their fragments.
        if (!(ext && reader.MessageCompressed())) DeliverData(conn, reader.MessageOpCode(), r.data, false, false);
        if (conn.Disconnected()) return;
        break;
      case Ev::Ping: {
        std::string payload(r.data);
        in.Consume(r.consumed);
        conn.Pong(payload);
        continue;
      }
      case Ev::Pong:
        conn.MatchPong(r.data);
        break;
      case Ev::Close: {
        int code = reader.CloseCode();
        conn.CloseCode = code == 0 ? kCloseNoStatus : code;
        conn.CloseReason = reader.CloseReason();
        in.Clear();
        // A peer's close is always answered (echoing its code), then the connection ends.
        try {
          conn.WriteClose(code == 0 ? kCloseNoStatus : code);
        } catch (const EkfxException&) {
        }
        conn.MarkDoDisconnect();
        conn.DisconnectPeer();
        return;
      }
      case Ev::Error:
        in.Clear();
        conn.CloseCode = reader.ErrorCode();
        conn.DoDisconnect(reader.ErrorMessage(), reader.ErrorCode());
        return;
      default:
        break;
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
      std::string text(r.data);
      in.Consume(r.consumed);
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
