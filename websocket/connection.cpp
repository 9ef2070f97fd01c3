#include "websocket/connection.h"

#include <algorithm>
#include <stdexcept>

#include <thread>

#include "http2/server_connection.h"
#include "support/component_base.h"
#include "support/exceptions.h"
#include "support/text.h"

namespace corvane {

TkfxWSConnection::TkfxWSConnection() : guid_(NewGUIDText()) {}

TkfxWSConnection::~TkfxWSConnection() { delete FCSArray.load(); }

std::recursive_mutex& TkfxWSConnection::CSLock(int aIndex) {
  if (aIndex < 0 || aIndex > 5) throw std::out_of_range("TkfxWSConnection::EnterCS: lock index");
  if (aIndex == 0) return FCS0;
  auto* more = FCSArray.load(std::memory_order_acquire);
  if (!more) {
    auto made = std::make_unique<std::array<std::recursive_mutex, 5>>();
    if (FCSArray.compare_exchange_strong(more, made.get(), std::memory_order_acq_rel)) more = made.release();
  }
  return (*more)[static_cast<std::size_t>(aIndex - 1)];
}

void TkfxWSConnection::SetSocketFacts(TkfxTCPConnection& tcp) {
  ip_ = tcp.PeerIP;
  port_ = tcp.PeerPort;
  localIP_ = tcp.LocalIP;
  localPort_ = tcp.LocalPort;
}

// Reads the live counter while the context can still be locked, then falls back to the value
// KeepByteCounts stored, which is 0 if that was not called in time.
std::int64_t TkfxWSConnection::RecBytes() const {
  if (auto ctx = FContext.lock()) return static_cast<std::int64_t>(ctx->Connection().IOHandler().BytesReceived());
  return recBytes_.load();
}

std::int64_t TkfxWSConnection::SendBytes() const {
  if (auto ctx = FContext.lock()) return static_cast<std::int64_t>(ctx->Connection().IOHandler().BytesSent());
  return sendBytes_.load();
}

// Must run while FContext still locks: once the context is gone this changes nothing and the
// earlier values stand.
void TkfxWSConnection::KeepByteCounts() {
  if (auto ctx = FContext.lock()) {
    recBytes_ = static_cast<std::int64_t>(ctx->Connection().IOHandler().BytesReceived());
    sendBytes_ = static_cast<std::int64_t>(ctx->Connection().IOHandler().BytesSent());
  }
}

// Asks the socket, not the disconnected mark. During a closing handshake Disconnected() is already
// true while this still returns true.
bool TkfxWSConnection::Active() const {
  auto ctx = FContext.lock();
  return ctx && ctx->Connection().Connected();
}

std::shared_ptr<std::atomic<int>> TkfxWSConnection::ForwardsCounter() {
  if (auto counter = std::atomic_load(&ForwardsRunning)) return counter;
  auto made = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<int>> found;
  return std::atomic_compare_exchange_strong(&ForwardsRunning, &found, made) ? made : found;
}

std::string TkfxWSConnection::GetURL() {
  // An empty result is not final: as long as URL is empty, each call looks at the request lines
  // again, so asking before the head has arrived does no harm.
  if (URL.empty() && HeadersRequest.Count() > 0) {
    // The target of the request line ("GET /path HTTP/1.1"); the absolute form keeps its scheme and host.
    const std::string& line = HeadersRequest[0];
    // For "GET /chat HTTP/1.1" from is 3 and to is 9, so five characters from index 4 are taken:
    // "/chat". Searching for " HTTP" from the right keeps a target that contains the same text
    // whole. A line without both marks leaves URL empty.
    std::size_t from = line.find(' ');
    std::size_t to = line.rfind(" HTTP");
    if (from != std::string::npos && to != std::string::npos && to > from) URL = Trim(line.substr(from + 1, to - from - 1));
  }
  return URL;
}

// Returns a copy made under the lock, so a message stored by another thread meanwhile cannot
// change the text the caller holds.
std::string TkfxWSConnection::MsgReceived() const {
  std::lock_guard<std::mutex> g(factsLock_);
  return msgReceived_ ? *msgReceived_ : std::string();
}

void TkfxWSConnection::SetMsgReceived(std::string text) {
  SetMsgReceived(std::make_shared<const std::string>(std::move(text)));
}

void TkfxWSConnection::SetMsgReceived(std::shared_ptr<const std::string> text) {
  std::lock_guard<std::mutex> g(factsLock_);
  msgReceived_ = std::move(text);
}

namespace {
// Names split at commas as they stand; empty ones are passed over.
std::vector<std::string> ChannelNames(const std::string& text) {
  // "a,,b" gives "a" and "b", while "a, b" gives "a" and " b" with its blank, which is a different
  // channel from "b".
  auto names = SplitString(text, ',');
  std::erase_if(names, [](const std::string& n) { return n.empty(); });
  return names;
}
bool HasName(const std::vector<std::string>& list, const std::string& name) {
  return std::any_of(list.begin(), list.end(), [&](const std::string& n) { return SameText(n, name); });
}
}  // namespace

void TkfxWSConnection::DoSubscribe(const std::string& aChannels) {
  for (const std::string& name : ChannelNames(aChannels)) {
    {
      std::lock_guard<std::recursive_mutex> g(FCS0);
      if (HasName(subscriptions_, name)) continue;  // twice changes nothing and tells nobody
      subscriptions_.push_back(name);
    }
    if (FOnSubscription) FOnSubscription(*this, name);
  }
}

void TkfxWSConnection::DoUnSubscribe(const std::string& aChannels) {
  for (const std::string& name : ChannelNames(aChannels)) {
    {
      std::lock_guard<std::recursive_mutex> g(FCS0);
      auto it = std::find_if(subscriptions_.begin(), subscriptions_.end(),
                             [&](const std::string& n) { return SameText(n, name); });
      if (it == subscriptions_.end()) continue;
      subscriptions_.erase(it);
    }
    if (FOnUnSubscription) FOnUnSubscription(*this, name);
  }
}

bool TkfxWSConnection::Subscribed(const std::string& aChannel) {
  if (aChannel.empty()) return true;
  const auto names = ChannelNames(aChannel);
  std::lock_guard<std::recursive_mutex> g(FCS0);
  return std::any_of(names.begin(), names.end(), [&](const std::string& n) { return HasName(subscriptions_, n); });
}

std::vector<std::string> TkfxWSConnection::Subscriptions() {
  std::lock_guard<std::recursive_mutex> g(FCS0);
  return subscriptions_;
}

TkfxWSConnection::TDateTime TkfxWSConnection::LastPing() const {
  std::lock_guard<std::mutex> g(factsLock_);
  return lastPing_;
}

TkfxWSConnection::TDateTime TkfxWSConnection::LastPong() const {
  std::lock_guard<std::mutex> g(factsLock_);
  return lastPong_;
}

TkfxWSConnection::TDateTime TkfxWSConnection::FirstPing() const {
  std::lock_guard<std::mutex> g(factsLock_);
  return firstPing_;
}

void TkfxWSConnection::StampPing() {
  std::lock_guard<std::mutex> g(factsLock_);
  lastPing_ = std::chrono::system_clock::now();
  // Set only when it is zero, so it marks the start of the current unanswered span and later pings
  // do not move it. ClearFirstPing returns it to zero, and the next ping starts a new span.
  if (firstPing_ == TDateTime{}) firstPing_ = lastPing_;
}

void TkfxWSConnection::ClearFirstPing() {
  std::lock_guard<std::mutex> g(factsLock_);
  firstPing_ = TDateTime{};
}

void TkfxWSConnection::StampPong() {
  std::lock_guard<std::mutex> g(factsLock_);
  lastPong_ = std::chrono::system_clock::now();
}

TkfxWSServerForwardHTTP& TkfxWSConnection::Forward_HTTP() {
  if (!forward_) forward_ = std::make_unique<TkfxWSServerForwardHTTP>();
  return *forward_;
}

void TkfxWSConnection::WriteHTTPStatus(int code, const std::string& text) {
  auto ctx = FContext.lock();
  if (!ctx) return;
  // Held from opening the buffer to closing it, so that another writer using this lock cannot put
  // bytes between the parts of the answer.
  std::lock_guard<std::recursive_mutex> g(writeLock_);
  auto& io = ctx->Connection().IOHandler();
  io.WriteBufferOpen();
  io.Write("HTTP/1.1 " + std::to_string(code) + " " + text + "\r\n\r\n");
  io.WriteBufferClose();
}

void TkfxWSConnection::WriteHTTPRedirect(const std::string& url) {
  auto ctx = FContext.lock();
  if (!ctx) return;
  std::lock_guard<std::recursive_mutex> g(writeLock_);
  auto& io = ctx->Connection().IOHandler();
  io.WriteBufferOpen();
  io.Write("HTTP/1.1 302 Moved Temporarily\r\nConnection: close\r\nLocation: " + url + "\r\nServer: " +
           kServerSoftware + "\r\n\r\n");
  io.WriteBufferClose();
}

void TkfxWSConnection::WriteHTTPStream(TkfxStream& stream, const std::string& contentType) {
  auto ctx = FContext.lock();
  if (!ctx) return;
  std::lock_guard<std::recursive_mutex> g(writeLock_);
  auto& io = ctx->Connection().IOHandler();
  std::string head = "HTTP/1.1 200 OK\r\nCache-Control: no-cache\r\nContent-Type: " + contentType + "\r\n";
  if (!AltSvcHeader.empty()) head += AltSvcHeader + "\r\n";
  head += std::string("Server: ") + kServerSoftware + "\r\n\r\n";
  io.WriteBufferOpen();
  io.Write(head);
  stream.SetPosition(0);
  char buf[65536];
  for (;;) {
    std::size_t n = stream.Read(buf, sizeof buf);
    if (n == 0) break;
    io.Write(std::string_view(buf, n));
  }
  io.WriteBufferClose();
}

// Closes the socket only and sets none of the state marks; callers set those first. Without a
// context it does nothing, so repeated calls are harmless.
void TkfxWSConnection::DisconnectPeer() {
  if (auto ctx = FContext.lock()) ctx->Connection().IOHandler().Close();
}

void TkfxWSConnectionServer::SendResponseHTTP(const std::string& aContent, const std::string& aContentType) {
  TkfxStringStream s(aContent);
  WriteHTTPStream(s, aContentType);
}

}  // namespace corvane

namespace corvane {

TkfxWSConnectionServer::TkfxWSConnectionServer() = default;

const TkfxWSHandShakeServer* TkfxWSConnectionServer::HandShake() const {
  if (!FHandshakeDone) return FHandshake.get();
  std::call_once(handshakeOnce_, [this] {
    if (!FHandshake) FHandshake = std::make_unique<TkfxWSHandShakeServer>(HeadersRequest);
  });
  return FHandshake.get();
}

namespace {
// One write through the connection's socket layer: a connection already gone ends the caller gracefully, and any
// other failure (but a silent end) becomes the WebSocket error the application sees.
template <class Write>
void WriteThrough(const std::weak_ptr<TkfxContext>& weak, Write write) {
  auto ctx = weak.lock();
  if (!ctx) throw EkfxConnClosedGracefully();
  try {
    write(ctx->Connection().IOHandler());
  } catch (const EkfxSilentException&) {
    throw;
  } catch (const std::exception& e) {
    throw EkfxWebSocketException(std::string("Error writing message ") + e.what() + ".");
  }
}
}  // namespace

void TkfxWSConnectionServer::SendFrames(const std::string& bytes) {
  WriteThrough(FContext, [&](TkfxIOHandler& io) { io.Write(bytes); });
}

void TkfxWSConnectionServer::WriteMessage(TOpcode op, std::string_view payload, std::size_t aSize,
                                          TwsStreaming streaming) {
  if (!Enabled() || Disconnected()) return;
  std::string out;
  std::lock_guard<std::recursive_mutex> g(WriteLock());
  if (Disconnected()) return;  // ended meanwhile: its codecs may be gone
  TkfxWSExtension_Base* ext = Ext.Active();
  // A failed compression is a failed write; nothing of the message has been sent.
  const auto deflateFailed = [] {
    return EkfxWebSocketException(std::string("Error writing message ") + kErrorDeflatingFrame + ".");
  };
  if (ext && ext->PerFrame()) {
    // Every frame is a deflate unit of its own with RSV1, so the plain payload is cut into frames first.
    writer_.WriteDataPacked(out, op, payload, aSize, streaming, [&](std::string_view plain, std::string& packed) {
      if (!ext->Deflater().Compress(plain, true, packed)) throw deflateFailed();
    });
  } else if (ext && streaming == TwsStreaming::stmNone) {
    // One deflate stream per message; the frame writer puts RSV1 on its first frame only.
    std::string packed;
    if (!ext->Deflater().Compress(payload, true, packed)) throw deflateFailed();
    writer_.WriteData(out, op, packed, aSize, streaming, true);
  } else if (ext) {
    // Streamed pieces of one message share its deflate stream; the tail goes with the last piece.
    bool first = streaming == TwsStreaming::stmFirst;
    bool last = streaming == TwsStreaming::stmLast || streaming == TwsStreaming::stmContinueAndLast;
    std::string packed;
    if (!ext->Deflater().Compress(payload, last, packed)) throw deflateFailed();
    writer_.WriteData(out, op, packed, aSize, streaming, first);
  } else if (streaming == TwsStreaming::stmNone && (aSize == 0 || payload.size() <= aSize)) {
    // One frame: its header and the payload leave together without copying the payload.
    std::uint8_t header[kWSMaxFrameHeader];
    std::size_t n = EncodeFrameHeader(header, op, true, false, payload.size(), nullptr);
    WriteThrough(FContext, [&](TkfxIOHandler& io) {
      io.WriteV(std::string_view(reinterpret_cast<char*>(header), n), payload);
    });
    return;
  } else {
    writer_.WriteData(out, op, payload, aSize, streaming, false);
  }
  SendFrames(out);
}

namespace {
// One "data: " line per line of the text (CR LF, CR or LF end a line).
void AppendDataLines(std::string& out, std::string_view text) {
  for (std::size_t from = 0;;) {
    const std::size_t br = text.find_first_of("\r\n", from);
    out.append("data: ").append(text.substr(from, br - from));  // (npos: to the end)
    if (br == std::string_view::npos) break;
    from = br + (text.compare(br, 2, "\r\n") == 0 ? 2 : 1);
    out.append("\r\n");
  }
}
}  // namespace

void TkfxWSConnectionServer::WriteSSE(std::string_view text) { WriteSSEEvent(text, false); }

void TkfxWSConnectionServer::WriteSSEFieldsRaw(std::string_view fields) { WriteSSEEvent(fields, true); }

void TkfxWSConnectionServer::WriteSSEEvent(std::string_view text, bool raw) {
  // Every line of the stream comes behind the response head again: clients read its lines as fields they ignore,
  // and the empty line that ends it ends the event before.
  static constexpr std::string_view kHead =
      "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"
      "Cache-Control: no-cache, no-store, max-age=0, must-revalidate\r\n"
      "Expires: Fri, 01 Jan 1990 00:00:00 GMT\r\nPragma: no-cache\r\nConnection: close\r\n\r\n";
  std::string out(kHead);
  // Texts are split alike whatever they begin with: one that looks like a field ("data: ...") and carries CR or
  // LF would otherwise add events and fields of the sender's choosing.
  if (raw) out.append(text);
  else AppendDataLines(out, text);
  // The empty line ends this event now: left to the next head, a browser would hold each event back until the
  // server next wrote. The head that follows then ends an empty event, which clients drop.
  out.append("\r\n\r\n");
  std::lock_guard<std::recursive_mutex> g(WriteLock());
  SendFrames(out);
  if (auto ctx = FContext.lock()) ctx->Connection().IOHandler().WriteBufferFlush();
}

// Sends now, without looking at the queue. aSize and streaming matter only to framed transports;
// event streams, raw TCP and Hixie-76 send the text as one piece and ignore both.
void TkfxWSConnectionServer::DoWriteData(std::string_view text, std::size_t aSize, TwsStreaming streaming) {
  if (Transport == TwsTransport::trpSSE) {
    if (Enabled() && !Disconnected()) WriteSSE(text);
    return;
  }
  if (Transport == TwsTransport::trpTCP) {
    if (Enabled()) SendFrames(std::string(text));
    return;
  }
  if (Transport == TwsTransport::trpHixie76) {
    if (!Enabled() || Disconnected()) return;
    std::string out;
    AppendHixie76Text(out, text);
    std::lock_guard<std::recursive_mutex> g(WriteLock());
    SendFrames(out);
    return;
  }
  WriteMessage(TOpcode::opText, text, aSize, streaming);
}

void TkfxWSConnectionServer::DoWriteBinary(std::string_view data, std::size_t aSize, TwsStreaming streaming) {
  if (Transport == TwsTransport::trpTCP) {
    if (Enabled()) SendFrames(std::string(data));
    return;
  }
  // Hixie-76 and event streams carry no binary messages.
  if (Transport == TwsTransport::trpHixie76 || Transport == TwsTransport::trpSSE) return;
  WriteMessage(TOpcode::opBinary, data, aSize, streaming);
}

void TkfxWSConnectionServer::SelectProtocolFromURL() {
  const std::string url = GetURL();
  Protocol.clear();
  // The order of ProtocolList decides, not the order in the URL: with "chat,news" and "/news/chat"
  // the result is "chat". The match is on any part of the URL, so an entry contained in a longer
  // one wins if it is listed first.
  for (const auto& entry : SplitString(ProtocolList, ',')) {
    if (!entry.empty() && TextContains(url, entry)) {
      Protocol = entry;
      break;
    }
  }
  SubProtocol = Protocol;
}

// Clears the stored message before sending, so an older one cannot be taken for the answer. This
// thread only sleeps and looks, so another thread must read the answer from the socket. An empty
// message from the peer cannot be told from none and does not end the wait.
std::string TkfxWSConnectionServer::WriteAndWaitData(std::string_view aText, int aTimeOut) {
  SetMsgReceived(std::string());
  WriteData(aText);
  if (aTimeOut <= 0) return {};
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(aTimeOut);
  for (;;) {
    std::string got = MsgReceived();
    // Checked ahead of the deadline, so a message that arrived during the last sleep is still
    // returned.
    if (!got.empty()) return got;
    if (std::chrono::steady_clock::now() >= end) return {};
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Compares with the payload of the last pong MatchPong accepted, so another thread has to keep
// reading while this one sleeps in steps of 1 ms.
bool TkfxWSConnectionServer::Ping(std::string_view aText, int aTimeOut) {
  Ping(aText);
  if (aTimeOut <= 0) return false;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(aTimeOut);
  for (;;) {
    if (LastPongText() == aText) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void TkfxWSConnectionServer::DoPing(std::string_view text) {
  if (!Enabled() || Disconnected()) return;
  StampPing();
  if (Transport == TwsTransport::trpTCP) {
    SendFrames(std::string(text));
    return;
  }
  if (Transport == TwsTransport::trpHixie76) return;
  if (Transport == TwsTransport::trpSSE) {
    // A field of our own; the ping text (an option's) still cannot add lines to it.
    std::string fields = "event: Ping\n";
    AppendDataLines(fields, text);
    WriteSSEFieldsRaw(fields);
    return;
  }
  if (Transport == TwsTransport::trpHTTP2) {
    // An HTTP/2 PING carries 8 octets: the text's first ones, which its ACK echoes.
    const auto h2 = std::atomic_load(&HTTP2);  // (an ended connection lets go of its engine meanwhile)
    if (!h2) return;
    TkfxHTTP2PingPayload payload{};
    std::copy_n(text.begin(), std::min(text.size(), payload.size()), payload.begin());
    {
      std::lock_guard<std::mutex> g(factsLock_);
      pings_.emplace_back(reinterpret_cast<const char*>(payload.data()), payload.size());
      if (pings_.size() > 64) pings_.pop_front();
    }
    h2->Ping(payload);
    return;
  }
  std::string out;
  writer_.WritePing(out, text);
  {
    std::lock_guard<std::mutex> g(factsLock_);
    pings_.emplace_back(text);
    if (pings_.size() > 64) pings_.pop_front();  // a peer that never answers must not grow this list
  }
  std::lock_guard<std::recursive_mutex> g(WriteLock());
  SendFrames(out);
}

// Either sends on the calling thread or leaves the message in the queue and calls FOnQueued, so
// that the connection's loop comes to flush it. In the queued case a return does not mean that
// anything was sent.
void TkfxWSConnectionServer::WriteData(std::string_view text, std::size_t aSize, TwsStreaming streaming) {
  if (!TakenByQueue(Queues.QueueText(QueueOptions.Text.Level, text, aSize, streaming))) DoWriteData(text, aSize, streaming);
  else if (FOnQueued) FOnQueued();
}

void TkfxWSConnectionServer::WriteBinary(std::string_view data, std::size_t aSize, TwsStreaming streaming) {
  if (!TakenByQueue(Queues.QueueBinary(QueueOptions.Binary.Level, data, aSize, streaming))) DoWriteBinary(data, aSize, streaming);
  else if (FOnQueued) FOnQueued();
}

TkfxSharedFrame TkfxWSConnectionServer::SharedFrame(TkfxSharedFramePool& pool, TOpcode op, std::string_view payload) {
  std::uint8_t header[kWSMaxFrameHeader];
  const std::size_t n = EncodeFrameHeader(header, op, true, false, payload.size(), nullptr);
  return pool.Make(std::string_view(reinterpret_cast<const char*>(header), n), payload);
}

bool TkfxWSConnectionServer::SendSharedFrame(const TkfxSharedFrame& frame) {
  // What WriteMessage would send for one unfragmented message without compression: the same octets.
  if (!frame || Transport != TwsTransport::trpRFC6455) return false;
  if (!Enabled() || Disconnected()) return true;  // as WriteMessage: nothing goes to an ended connection
  std::lock_guard<std::recursive_mutex> g(WriteLock());
  if (Disconnected()) return true;
  if (Ext.Active()) return false;  // compressed per connection, with its own deflate state
  WriteThrough(FContext, [&](TkfxIOHandler& io) { io.WriteShared(frame); });
  return true;
}

void TkfxWSConnectionServer::WriteDataShared(std::string_view text, const TkfxSharedFrame& frame) {
  if (QueueOptions.Text.Level == TwsQueueMsgLevels::qmNone && SendSharedFrame(frame)) return;
  WriteData(text);
}

void TkfxWSConnectionServer::WriteBinaryShared(std::string_view data, std::size_t aSize, TwsStreaming streaming,
                                               const TkfxSharedFrame& frame) {
  if (QueueOptions.Binary.Level == TwsQueueMsgLevels::qmNone && streaming == TwsStreaming::stmNone &&
      (aSize == 0 || data.size() <= aSize) && SendSharedFrame(frame))
    return;
  WriteBinary(data, aSize, streaming);
}

void TkfxWSConnectionServer::Ping(std::string_view text) {
  if (!TakenByQueue(Queues.QueuePing(QueueOptions.Ping.Level, text))) DoPing(text);
  else if (FOnQueued) FOnQueued();
}

TkfxQueueSender TkfxWSConnectionServer::QueueSender() {
  // These call the Do methods directly; going through WriteData and its siblings would offer each
  // flushed message to the queue again. They capture the bare pointer, so the sender must not
  // outlive this connection.
  return {[this](std::string_view t, std::size_t n, TwsStreaming s) { DoWriteData(t, n, s); },
          [this](std::string_view d, std::size_t n, TwsStreaming s) { DoWriteBinary(d, n, s); },
          [this](std::string_view t) { DoPing(t); }};
}

// Goes straight to the socket, past the queue and the Enabled and Disconnected checks. A lost
// context raises an exception here.
void TkfxWSConnectionServer::Pong(std::string_view payload) {
  std::string out;
  writer_.WritePong(out, payload);
  std::lock_guard<std::recursive_mutex> g(WriteLock());
  SendFrames(out);
}

void TkfxWSConnectionServer::SendAnswers(const std::string& frames, bool last) {
  std::lock_guard<std::recursive_mutex> g(WriteLock());
  SendFrames(frames);
  if (auto ctx = FContext.lock(); last && ctx) ctx->Connection().IOHandler().WriteBufferFlush();
}

bool TkfxWSConnectionServer::MatchPong(std::string_view payload) {
  StampPong();
  std::lock_guard<std::mutex> g(factsLock_);
  for (const auto& p : pings_) {
    if (p == payload) {
      pings_.pop_front();
      lastPong_ = std::string(payload);
      return true;
    }
  }
  return false;  // unsolicited or unknown pongs are allowed and ignored
}

std::string TkfxWSConnectionServer::LastPongText() const {
  std::lock_guard<std::mutex> g(factsLock_);
  return lastPong_;
}

std::size_t TkfxWSConnectionServer::PendingPings() const {
  std::lock_guard<std::mutex> g(factsLock_);
  return pings_.size();
}

void TkfxWSConnectionServer::ReleaseEnded() {
  MarkDisconnected();  // discards the queues, and every writer from here on returns at once
  // The reading side is this thread's alone.
  FrameSession.reset();
  Hixie76Reader.reset();
  FTCPMessage.clear();  // (its memory too)
  {
    // Writers compress under the write lock, and look at the disconnected mark there again.
    std::lock_guard<std::recursive_mutex> g(WriteLock());
    Ext.ReleaseCodecs();
  }
  // The HTTP/2 engine (header tables, stream records kept in reserve): its streams were abandoned already.
  std::atomic_store(&HTTP2, std::shared_ptr<TkfxHTTP2ServerConnection>());
  decltype(pings_) pings;
  {
    std::lock_guard<std::mutex> g(factsLock_);
    pings.swap(pings_);
  }
}

void TkfxWSConnectionServer::WriteClose(int aCloseCode, std::string_view reason) {
  // Input still buffered is dropped by the reader, which stops at the disconnected mark: another thread may be
  // reading that buffer right now, so it is not touched here.
  MarkDisconnected();
  if (!SpeaksCloseFrames()) {
    if (Transport == TwsTransport::trpHixie76) {
      std::string out;
      AppendHixie76Close(out);
      std::lock_guard<std::recursive_mutex> g(WriteLock());
      SendFrames(out);
    }
    return;
  }
  std::string out;
  writer_.WriteClose(out, aCloseCode, reason);
  std::lock_guard<std::recursive_mutex> g(WriteLock());
  SendFrames(out);
  // A close is the last thing sent: nothing may stay behind in a write buffer when the socket closes.
  if (auto ctx = FContext.lock()) ctx->Connection().IOHandler().WriteBufferFlush();
}

void TkfxWSConnectionServer::Close(int aCloseCode, std::string_view reason) {
  const TwsTransport t = Transport;
  if (t == TwsTransport::trpRFC6455 || t == TwsTransport::trpFlash || t == TwsTransport::trpRFC8441) {
    if (Disconnected()) return;  // closing already, or gone
    // Set before the frame leaves: the answer may be read before this thread runs on.
    closing_ = true;
    try {
      WriteClose(aCloseCode, reason);
    } catch (const EkfxException&) {
      // The close frame could not be sent, so no answer will come: the connection is ended now and
      // not left waiting for the time limit.
      EndClosingHandshake();
      return;
    }
    // A peer that never answers must not keep the connection: the time limit ends it.
    if (auto deadlines = FDeadlines.lock()) {
      // A weak reference, so the pending timer does not keep a finished connection alive. If the
      // peer answered in time, closing_ is already false and the late call does nothing.
      std::weak_ptr<TkfxWSConnection> weak = weak_from_this();
      deadlines->Schedule(std::chrono::milliseconds(CloseTimeOut), [weak] {
        if (auto c = weak.lock()) static_cast<TkfxWSConnectionServer&>(*c).EndClosingHandshake();
      });
    }
    return;
  }
  // Transports without a close frame (Hixie-76 included) end at once; HTTP/2 says GOAWAY first.
  if (t == TwsTransport::trpHTTP2 && HTTP2 && !Disconnected()) HTTP2->GoAway(Th2ErrorCodes::h2erNO_ERROR);
  MarkDisconnected();
  DoDisconnect(nullptr, aCloseCode);
}

void TkfxWSConnectionServer::EndClosingHandshake() {
  // The peer's answer and the time limit can both arrive here; the exchange lets exactly one of
  // them through. It also makes the call do nothing when no closing handshake is under way.
  if (!closing_.exchange(false)) return;
  // Claims the teardown, so a later DoDisconnect returns at its first check without sending
  // another close frame or raising an exception.
  MarkDoDisconnect();
  DisconnectPeer();
}

void TkfxWSConnectionServer::Disconnect(int aCloseCode) {
  MarkDisconnected();
  DoDisconnect(nullptr, aCloseCode);
}

void TkfxWSConnectionServer::DoDisconnect(const char* aMessage, int aCloseCode) {
  auto ctx = FContext.lock();
  // Whoever sets the mark first does the teardown; later callers return here and get no exception,
  // even if they passed a message.
  if (!MarkDoDisconnect()) return;
  MarkDisconnected();
  if (CleanDisconnect && ctx && ctx->Connection().Connected()) {
    // The goodbye is a courtesy: if it cannot be written, the error is dropped so that the socket
    // below is closed regardless.
    try {
      WriteClose(aCloseCode);
    } catch (const EkfxException&) {
    }
  }
  DisconnectPeer();
  // Raised last, when the socket has been closed. Close and Disconnect pass no message and so do
  // not raise here.
  if (aMessage && RaiseDisconnectExceptions) throw EkfxWebSocketException(aMessage);
}

void TkfxWSConnectionServer::ForceDisconnect() {
  // The result is ignored on purpose: the socket is closed even if another caller claimed the
  // teardown. Setting the mark first keeps a DoDisconnect that starts later from sending a close
  // frame.
  MarkDoDisconnect();
  MarkDisconnected();
  DisconnectPeer();
}

TkfxWSConnectionAuthentication& TkfxWSConnectionServer::Authentication() { return authentication_.Get(); }

void TkfxWSConnectionServer::ResetAuthentication() {
  // One never made has nothing to forget (a new one starts as Reset leaves it).
  if (auto* a = authentication_.IfMade()) a->Reset();
}

void TkfxWSConnectionServer::DoAuthentication() {
  if (!FOnAuthentication) return;
  auto& a = Authentication();
  // Starts from the stored verdict, so a handler that leaves the flag alone keeps it. The result
  // is stored only after the handler returns, so one that throws changes nothing.
  bool ok = a.Authenticated;
  FOnAuthentication(*this, a.User, a.Password, ok);
  a.Authenticated = ok;
}

}  // namespace corvane
