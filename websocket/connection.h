#pragma once
#include <any>
#include <array>
#include <chrono>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <deque>
#include <list>
#include <mutex>
#include <string>

#include "codec/headers.h"
#include "codec/http1_parser.h"
#include "platform/tcp_server.h"
#include "security/authentication.h"
#include "websocket/options.h"
#include "support/deadlines.h"
#include "support/lazy.h"
#include "support/shared_event.h"
#include "support/sparse_text.h"
#include "support/streams.h"
#include "websocket/deflate.h"
#include "websocket/frame_reader.h"
#include "websocket/session.h"
#include "websocket/frame_types.h"
#include "websocket/frame_writer.h"
#include "websocket/handshake.h"
#include "websocket/queues.h"

namespace corvane {

class TkfxHTTP2ServerConnection;

enum class TwsTransport {
  trpUndefined, trpRFC6455, trpHixie76, trpFlash, trpSSE, trpTCP, trpHTTP, trpRFC8441, trpHTTP2, trpUDP, trpQUIC
};

class TkfxTLSOptions {
 public:
  bool VerifyCertificate = false;
  std::string CAFile;
  std::string CertFile, KeyFile;
};

// Where a request is forwarded to; created on first use by the connection.
class TkfxWSServerForwardBase {
 public:
  bool Enabled = false;
};

class TkfxWSServerForwardHTTP : public TkfxWSServerForwardBase {
 public:
  std::string URL;       // scheme, host and port of the upstream server
  std::string Document;  // the path requested upstream
  TkfxTLSOptions& TLSOptions() {
    if (!tls_) tls_ = std::make_unique<TkfxTLSOptions>();
    return *tls_;
  }
  bool HasTLSOptions() const { return tls_ != nullptr; }
  std::string GetForwardURL() const { return URL + Document; }

 private:
  std::unique_ptr<TkfxTLSOptions> tls_;
};

// One peer connection. Reached from several threads (intake, broadcasts, timers), so it is shared-owned and
// its state flags are atomics.
class TkfxWSConnection : public TkfxContextData, public std::enable_shared_from_this<TkfxWSConnection> {
 public:
  TkfxWSConnection();
  ~TkfxWSConnection() override;

  const std::string& Guid() const { return guid_; }

  // --- Facts about the peer, taken when the connection is set up and kept after the socket is gone, so that
  // OnDisconnect (which may run on the main thread later) can still read them.
  std::string IP() const { return ip_; }
  int Port() const { return port_; }
  std::string LocalIP() const { return localIP_; }
  int LocalPort() const { return localPort_; }
  // Bytes read from and written to the peer (frames, heads and bodies alike).
  std::int64_t RecBytes() const;
  std::int64_t SendBytes() const;
  // The TCP connection is still connected.
  bool Active() const;
  // Takes the socket's facts (addresses now, byte counters while it lives).
  void SetSocketFacts(TkfxTCPConnection& tcp);
  // Keeps the byte counters' last values once the socket is about to go.
  void KeepByteCounts();

  // --- The application's locks: EnterCS/LeaveCS is the write lock (frames of one message never interleave);
  // the six numbered locks are free for the application (index 0 also guards subscriptions).
  void EnterCS() { writeLock_.lock(); }
  void LeaveCS() { writeLock_.unlock(); }
  void EnterCS(int aIndex) { CSLock(aIndex).lock(); }
  void LeaveCS(int aIndex) { CSLock(aIndex).unlock(); }

  // Whether connect and disconnect events are raised for this connection.
  std::atomic<bool> NotifyConnection{true};
  std::atomic<bool> NotifyDisconnection{true};
  // Called once the protocol is established (aType 1: handshake done); the server hooks its connect step here
  // (one handler shared by all its connections).
  TkfxSharedEvent<void(TkfxWSConnection&, int aType)> OnUpdate;

  // The request path of the upgrade or request (kept once read); "" before a request arrived.
  std::string URL;
  std::string GetURL();
  // The lines of the handshake's answer as sent (after OnHandshake); packed once sent.
  TkfxPackedHeaderList HeadersResponse;

  // The last text message received (stored before the message events run; WriteAndWaitData waits for it).
  std::string MsgReceived() const;
  void SetMsgReceived(std::string text);
  // The same text the message event gets, shared rather than copied.
  void SetMsgReceived(std::shared_ptr<const std::string> text);
  // The last exception reported through OnException, as text and as the exception itself.
  TkfxSparseText MsgException;
  std::exception_ptr RawException;

  // Ping times: the latest ping sent, the latest pong received, and the first ping ever sent (zero: never).
  using TDateTime = std::chrono::system_clock::time_point;
  TDateTime LastPing() const;
  TDateTime LastPong() const;
  TDateTime FirstPing() const;
  // The pings sent so far were answered: the next ping starts the count of unanswered time again.
  void ClearFirstPing();

  bool Enabled() const { return enabled_.load(); }
  void SetEnabled(bool v) { enabled_.store(v); }
  bool Disconnected() const { return disconnected_.load(); }
  // True only for the first caller. Queued messages are never sent once the peer is gone.
  bool MarkDisconnected() {
    if (disconnected_.exchange(true)) return false;
    Queues.Discard();
    return true;
  }
  // Outgoing messages held at their priority level until the read loop flushes them.
  TkfxWSConnectionQueues Queues;
  bool MarkDoDisconnect() { return !doDisconnect_.exchange(true); }

  std::atomic<TwsTransport> Transport{TwsTransport::trpUndefined};
  // End-of-frame scanning of raw TCP input: none (each chunk is a message), the latest bytes of a chunk, or
  // every byte received; the delimiter is built byte by byte.
  TtcpEOFScanBuffer TCPEndOfFrameScanBuffer = TtcpEOFScanBuffer::eofScanNone;
  void AddTCPEndOfFrame(std::uint8_t aByte) { FTCPEndOfFrame.push_back(static_cast<char>(aByte)); }
  void ClearTCPEndOfFrame() { FTCPEndOfFrame.clear(); }
  const std::string& TCPEndOfFrame() const { return FTCPEndOfFrame; }
  // A raw TCP message gathered until its delimiter.
  TkfxSparseText FTCPMessage;
  TwsSpecification Specification = TwsSpecification::spRFC6455;
  TwsSpecification& ProtocolVersion = Specification;  // the earlier name
  TkfxSparseText SubProtocol;
  TkfxSparseText MsgError;  // the text of the last error reported for this connection
  std::any Data;  // the application's own value for this connection
  int CloseCode = 0;
  TkfxSparseText CloseReason;

  // The request head text: line 0 is the request line. Packed into one text once the connection's protocol is
  // settled (an idle connection keeps one buffer); made into lines again when something asks for them.
  TkfxPackedHeaderList HeadersRequest;

  // The context is owned by the TCP server; other threads reach the socket only through the weak reference.
  std::weak_ptr<TkfxContext> FContext;
  TkfxTCPConnection* TCPConnection() const {
    auto c = FContext.lock();
    return c ? &c->Connection() : nullptr;
  }
  TkfxIPVersion FIPVersion = TkfxIPVersion::Id_IPv4;

  // Options copied from the server at set-up.
  bool ServerSSL = false;
  TkfxSparseText ServerOriginsAllowed;
  bool ValidateUTF8 = false;
  bool CleanDisconnect = false;
  bool RaiseDisconnectExceptions = true;
  TwsFragmentedMessages FragmentedMessages = TwsFragmentedMessages::frgOnlyBuffer;
  TkfxWSQueueOptions QueueOptions;
  TkfxWSExtensions_Options Extensions;
  TkfxHTTP2Settings HTTP2Settings;
  Th2FragmentedData HTTP2FragmentedData = Th2FragmentedData::h2fdOnlyBuffer;
  bool Masked = false;
  TkfxSparseText ProtocolList;
  int ReadTimeOut = 10;
  std::int64_t MaxMessageSize = 16 * 1024 * 1024;

  // Intake state.
  std::chrono::steady_clock::time_point FSetUpAt{};  // when the connection was set up (classification's clock)
  std::size_t FGathered = 0;                           // bytes seen by the last classification pass (loops)
  std::size_t FHeadBytes = 0;  // length of the request head classification parsed (0: none was parsed)
  // A post to "/kfx/xhr/" or "/kfx/protocol/" is served whole: its loop gathers the body before handing it on.
  // Its head is parsed once, there (FParsedHead, kept for the classification; null when no parser took it), and
  // FPostBytes is what the head and its body fill (0: nothing to gather).
  bool FPostChecked = false;
  std::unique_ptr<http1::RequestParser> FParsedHead;
  std::size_t FParsedHeadBytes = 0;
  std::size_t FPostBytes = 0;
  std::chrono::steady_clock::time_point FPostWakeAt{};  // when the loop comes back for the body time limit
  // The head time limit's wake-up, dropped once the connection is upgraded (it would otherwise wait out the limit).
  TkfxDeadlines::Ticket FHeadWake;
  bool FIsInternal = false;
  int FReadCount = 0;
  int FAuthenticationCloseCode = 1000;
  // A code other than 1000 lets a refused client complete the handshake and then closes with this code.
  void SetAuthenticationCloseCode(int aCloseCode) { FAuthenticationCloseCode = aCloseCode; }
  TkfxSparseText AltSvcHeader;  // "Alt-Svc: ..." when TLS and HTTP/2 announce it

  TkfxWSServerForwardHTTP& Forward_HTTP();
  // Forwarded requests of this connection whose upstream transfer still runs (shared with the transfers' threads,
  // which may outlive the connection); made by the connection's first forward (null before: none ran).
  std::shared_ptr<std::atomic<int>> ForwardsRunning;
  // ForwardsRunning, made first if need be (several streams of one connection may forward at once).
  std::shared_ptr<std::atomic<int>> ForwardsCounter();

  // Writes are serialised per connection; any thread may write.
  std::recursive_mutex& WriteLock() { return writeLock_; }

  // Raw answers written straight to the connection in one flush.
  void WriteHTTPStatus(int code, const std::string& text);
  void WriteHTTPRedirect(const std::string& url);
  // A 200 with the whole stream as its body, exactly (nothing after it): the connection's close ends the body.
  void WriteHTTPStream(TkfxStream& stream, const std::string& contentType);

  // Closes the TCP connection; the peer gets no goodbye beyond the socket closing.
  void DisconnectPeer();

  // --- Channels. Names are split at commas as they stand (blanks belong to the names; empty names are passed
  // over) and compared without regard to case, under lock 0, which no callback runs under.
  void DoSubscribe(const std::string& aChannels);
  void DoUnSubscribe(const std::string& aChannels);
  // True for an empty name, else when any of the comma-separated names is subscribed.
  bool Subscribed(const std::string& aChannel);
  std::vector<std::string> Subscriptions();  // a copy, in order of subscription
  // The server's channel registry hears of each name added or removed (bound at set-up).
  using TkfxSubscriptionEvent = TkfxSharedEvent<void(TkfxWSConnection&, const std::string& channel)>;
  TkfxSubscriptionEvent FOnSubscription, FOnUnSubscription;
  // Free for the application; the operations above leave them as they are.
  TkfxSparseText LastSubscription, LastUnSubscription;
  // Set by each heartbeat ping: the application's OnBeforeHeartBeat handled it.
  std::atomic<bool> FCustomHeartBeat{false};

 protected:
  void StampPing();
  void StampPong();
  // The peer facts below (last message, ping times) and the derived class's ping records: short sections only.
  mutable std::mutex factsLock_;

 private:
  std::string guid_;
  std::string ip_, localIP_;
  int port_ = 0, localPort_ = 0;
  std::atomic<std::int64_t> recBytes_{0}, sendBytes_{0};
  TkfxSparseText FTCPEndOfFrame;
  // Lock 0 (subscriptions) is always there; locks 1-5, which few applications use, are made on first use (any
  // thread may be first: the array is published with a compare-exchange).
  std::recursive_mutex& CSLock(int aIndex);
  std::recursive_mutex FCS0;
  std::atomic<std::array<std::recursive_mutex, 5>*> FCSArray{nullptr};
  std::vector<std::string> subscriptions_;  // under FCS0
  std::shared_ptr<const std::string> msgReceived_;
  TDateTime lastPing_{}, lastPong_{}, firstPing_{};
  std::atomic<bool> enabled_{false};
  std::atomic<bool> disconnected_{false};
  std::atomic<bool> doDisconnect_{false};
  std::unique_ptr<TkfxWSServerForwardHTTP> forward_;
  std::recursive_mutex writeLock_;
};

// A protocol violation or refused operation on a WebSocket connection; the text is the fixed message.
class EkfxWebSocketException : public EkfxException {
 public:
  using EkfxException::EkfxException;
};

class TkfxWSConnectionServer : public TkfxWSConnection {
 public:
  TkfxWSConnectionServer();
  void SendResponseHTTP(const std::string& aContent, const std::string& aContentType);

  // --- Authentication (created on first use).
  TkfxWSConnectionAuthentication& Authentication();
  // What an earlier request on this connection proved is forgotten (HTTP/1.1 keep-alive decides per request);
  // makes nothing when nothing was ever asked.
  void ResetAuthentication();
  using TkfxWSAuthenticationEvent =
      std::function<void(TkfxWSConnection&, const std::string& user, const std::string& password, bool& authenticated)>;
  // Bound to the server's credential check when authentication is on (the server's one handler, shared).
  TkfxSharedEvent<void(TkfxWSConnection&, const std::string&, const std::string&, bool&)> FOnAuthentication;
  // Runs the bound credential check on the stored user and password and stores its verdict.
  virtual void DoAuthentication();

  // --- After the handshake.
  // The parsed upgrade request, readable for the connection's life; nullptr before a handshake. An RFC 6455
  // handshake's record is parsed again from HeadersRequest when first asked for (any thread): an idle connection
  // keeps the lines only. Hixie-76's stays as made (its challenge bytes are not among the lines).
  const TkfxWSHandShakeServer* HandShake() const;
  mutable std::unique_ptr<TkfxWSHandShakeServer> FHandshake;
  bool FHandshakeDone = false;  // a handshake was answered (FHandshake may still wait to be asked for)
  // The first of the server's sub-protocols (ProtocolList) named anywhere in the URL becomes Protocol ("" when
  // none is): how an event stream, which has no handshake, picks its sub-protocol.
  void SelectProtocolFromURL();
  TkfxSparseText Protocol;  // the sub-protocol chosen, "" when none
  std::string Resource;  // the request path of the upgrade
  std::string Origin, Host;
  TkfxWSExtensions Ext;  // what the handshake negotiated
  // The frames' reading side (messages, fragments, owed answers); Hixie-76 has its own reader.
  std::unique_ptr<TkfxWSSession> FrameSession;
  std::unique_ptr<TkfxHixie76Reader> Hixie76Reader;
  // The HTTP/2 side, set when the connection switches to trpHTTP2 (before it is enabled), gone again once it ended:
  // other threads read it with std::atomic_load.
  std::shared_ptr<TkfxHTTP2ServerConnection> HTTP2;

  // --- Sending; any thread. Each message's frames leave together under the write lock, in one write.
  // With a queue level set for the kind, the message waits in the connection's queue instead.
  void WriteData(std::string_view text, std::size_t aSize = 0, TwsStreaming streaming = TwsStreaming::stmNone);
  void WriteBinary(std::string_view data, std::size_t aSize = 0, TwsStreaming streaming = TwsStreaming::stmNone);
  // The same for a message many connections get (a broadcast): frame is its one unfragmented, uncompressed frame,
  // made once for all of them (SharedFrame). A connection that would send exactly that frame at once refers to
  // it; any other (queued, compressed, another transport, fragments) sends its own, as WriteData does.
  void WriteDataShared(std::string_view text, const TkfxSharedFrame& frame);
  void WriteBinaryShared(std::string_view data, std::size_t aSize, TwsStreaming streaming, const TkfxSharedFrame& frame);
  // The frame WriteDataShared takes for a text (opText) or binary (opBinary) message, made in the pool (the
  // broadcasting server's, so that its consecutive frames sit one after the other).
  static TkfxSharedFrame SharedFrame(TkfxSharedFramePool& pool, TOpcode op, std::string_view payload);
  void Ping(std::string_view text);
  // Sends the text, then waits up to aTimeOut ms for the next text message from the peer; "" when none came
  // (at once, after sending, for a time-out of 0 or less).
  std::string WriteAndWaitData(std::string_view aText, int aTimeOut);
  // Sends a ping, then waits up to aTimeOut ms for the pong that echoes aText; false at once for 0 or less.
  bool Ping(std::string_view aText, int aTimeOut);
  void DoWriteData(std::string_view text, std::size_t aSize, TwsStreaming streaming);
  void DoWriteBinary(std::string_view data, std::size_t aSize, TwsStreaming streaming);
  void DoPing(std::string_view text);
  TkfxQueueSender QueueSender();
  // A message went to a queue: the connection's own thread (its loop) is to come and send it.
  TkfxSharedEvent<void()> FOnQueued;
  void Pong(std::string_view payload);
  // One event on an event stream (the response head again, then the text as "data: " lines, one per line of
  // it, so that no text can end the event early or add fields), in one write under the write lock.
  void WriteSSE(std::string_view text);
  // The same, but the text goes out as the event's own field lines as it stands ("event: x\ndata: y",
  // "retry: 5000"): for an application that writes fields on purpose. Every CR or LF in it starts a new field,
  // so it must never carry text a peer chose.
  void WriteSSEFieldsRaw(std::string_view fields);
  // Texts posted to this event stream by other connections, waiting for its message handlers: whichever poster
  // finds no delivery running delivers them, one at a time in arrival order, holding no lock while a handler
  // runs (handlers write to streams, and may wait for the main thread).
  struct TkfxPostedTexts {
    std::mutex lock;
    std::list<std::shared_ptr<const std::string>> texts;  // (a list: an empty one holds no memory, a deque does)
    std::size_t bytes = 0;
    bool delivering = false;
  };
  // Made when the first text is posted (any thread may be first): only event streams get any.
  TkfxPostedTexts& FPosted() { return FPostedBox.Get(); }
  // Frames the reading side owes the peer (pongs, the answer to its close), in one write under the write lock;
  // after the close answer (last) nothing may stay behind in a write buffer.
  void SendAnswers(const std::string& frames, bool last = false);
  // The transport frames as RFC 6455 does, close frames included.
  bool SpeaksCloseFrames() const {
    return Transport == TwsTransport::trpRFC6455 || Transport == TwsTransport::trpFlash ||
           Transport == TwsTransport::trpRFC8441;
  }
  // Starts the closing handshake: sends a close frame and reads on (discarding data) until the peer's close
  // answer arrives or CloseTimeOut ms pass, then closes the TCP connection itself. Transports without a close
  // frame are disconnected at once.
  void Close(int aCloseCode = kCloseNormal, std::string_view reason = {});
  // Our close frame is out and the peer's answer is awaited.
  bool AwaitingCloseAnswer() const { return closing_.load(); }
  // The peer's close answer arrived (or it never will): the TCP connection ends now.
  void EndClosingHandshake();
  int CloseTimeOut = 5000;  // ms the peer's close answer may take
  // Where the close time limit is kept (the server's; none: only the reading thread's own checks apply).
  std::weak_ptr<TkfxDeadlines> FDeadlines;
  // Marks the connection disconnected and drops it (a close frame first when CleanDisconnect is on).
  void Disconnect(int aCloseCode = kCloseNormal);
  // The first caller wins. With a message and RaiseDisconnectExceptions, raises EkfxWebSocketException.
  void DoDisconnect(const char* aMessage, int aCloseCode);
  // No close frame in any case.
  void ForceDisconnect();
  void WriteClose(int aCloseCode, std::string_view reason = {});

  // Outstanding pings (their payloads), oldest first; a pong matching one removes the oldest.
  bool MatchPong(std::string_view payload);
  std::string LastPongText() const;
  std::size_t PendingPings() const;

  // The connection has ended and its reading thread is done with it: what it held to read, write and compress
  // (readers and their buffers, codecs and their windows, the HTTP/2 engine, queued messages, pings) goes now,
  // whoever still holds the object. What stays is a shell with the facts the application may read: GUID,
  // addresses, codes, headers. Writes to it do nothing, as to any disconnected connection. Call on the
  // connection's own thread.
  void ReleaseEnded();

 private:
  TkfxLazy<TkfxPostedTexts> FPostedBox;
  void SendFrames(const std::string& bytes);
  // Sends the shared frame when this connection sends data frames as they stand; false: it needs its own.
  bool SendSharedFrame(const TkfxSharedFrame& frame);
  void WriteSSEEvent(std::string_view text, bool raw);
  void WriteMessage(TOpcode op, std::string_view payload, std::size_t aSize, TwsStreaming streaming);

  TkfxWSFrameWriter writer_{false};
  // pings_ and lastPong_ are under factsLock_ (never held with anything else).
  std::list<std::string> pings_;  // (not a deque: every idle connection would hold its first block)
  TkfxSparseText lastPong_;
  bool streamingCompressed_ = false;
  std::atomic<bool> closing_{false};  // a streamed message in progress was compressed
  mutable std::once_flag handshakeOnce_;
  TkfxLazy<TkfxWSConnectionAuthentication> authentication_;
};

using TkfxWSConnectionPtr = std::shared_ptr<TkfxWSConnectionServer>;

}  // namespace corvane
