#pragma once
#include <cstddef>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "http2/errors.h"
#include "http2/frame_reader.h"
#include "http2/frame_types.h"
#include "http2/frame_writer.h"
#include "http2/hpack.h"
#include "http2/streams.h"

namespace corvane {

// What we announce by default: a bounded number of streams and a bounded header list, so that one client cannot
// make a connection hold unbounded state.
TkfxHTTP2Settings DefaultH2ServerSettings();

struct TkfxHTTP2EngineOptions {
  // Announced in our SETTINGS. MaxConcurrentStreams is enforced (REFUSED_STREAM past it); MaxHeaderListSize is
  // the decoded size (RFC 9113 6.5.2) beyond which a request is answered 431; InitialWindowSize and
  // MaxFrameSize are what the peer may send.
  TkfxHTTP2Settings Settings = DefaultH2ServerSettings();
  Th2FragmentedData FragmentedData = Th2FragmentedData::h2fdOnlyBuffer;
  // Our connection receive window; raised from 65535 by a WINDOW_UPDATE right after our SETTINGS.
  std::uint32_t ConnectionWindowSize = 1024 * 1024;
  // A request whose body the application hands on as it arrives (OpenBodyWindow) gets this receive window (a
  // WINDOW_UPDATE on its stream), when it is above SETTINGS_INITIAL_WINDOW_SIZE: an upload is not held to a small
  // window in flight, and is credited in larger steps. 0: the SETTINGS value only.
  std::uint32_t StreamBodyWindowSize = 0;
  // Largest compressed header block (HEADERS + CONTINUATION); beyond it: GOAWAY ENHANCE_YOUR_CALM.
  std::size_t MaxHeaderBlockSize = 64 * 1024;
  // h2fdOnlyBuffer and h2fdAll: largest body kept for one request; a larger one is answered 413.
  std::size_t MaxBufferedBody = 16 * 1024 * 1024;
  // Body octets the engine keeps per stream waiting for send window; BodyRoom() tells the caller what is left.
  std::size_t MaxPendingSend = 256 * 1024;
  // Control frames we answer (SETTINGS ACK, PING ACK, RST_STREAM) waiting in the output since the last
  // TakeOutput; beyond it the peer is flooding us: GOAWAY ENHANCE_YOUR_CALM.
  std::size_t MaxQueuedControlFrames = 1000;
  // PINGs of ours awaiting their ACK.
  std::size_t MaxOutstandingPings = 8;
  // Streams reset before their response ended (by the peer's RST_STREAM, or by us for the peer's faults,
  // refusals included) cost us their request's work for nothing: the connection may reset MaxStreamResets at
  // once and StreamResetsPerSecond more each second; past that, GOAWAY ENHANCE_YOUR_CALM. 0: no limit.
  std::uint32_t MaxStreamResets = 200;
  std::uint32_t StreamResetsPerSecond = 100;
  // Request bodies held in memory for all the connection's streams together: those the engine buffers
  // (h2fdOnlyBuffer, h2fdAll) and those the application says it holds (HoldBody). A body that would pass it is
  // answered 413 (by the engine for its own buffers; HoldBody says false to the application). 0: no limit.
  std::size_t MaxBufferedBodies = 4 * 1024 * 1024;
  // Where the reset budget reads the time (a test sets its own); empty: the steady clock.
  std::function<std::chrono::steady_clock::time_point()> Clock;
};

enum class Th2EngineEventType {
  h2evRequestHeaders,   // Fields: a new request's header list, in order
  h2evRequestData,      // Data: one DATA frame's octets (h2fdOnlyFragmented, h2fdAll)
  h2evRequestBody,      // Data: the whole body, once the request ends (h2fdOnlyBuffer, h2fdAll; not when empty)
  h2evRequestTrailers,  // Fields: the trailer fields
  h2evRequestComplete,  // the request ended (END_STREAM) and its content length matched
  h2evStreamReset,      // the peer reset the stream (ErrorCode); nothing more is sent on it
  h2evStreamError,      // we reset the stream (ErrorCode) or answered it ourselves (Status 431 or 413)
  h2evGoAway,           // the peer's GOAWAY: LastStreamid, ErrorCode, Message = debug data
  h2evPingAck,          // the ACK of one of our PINGs: Ping
  h2evWritable,         // window opened for a stream with body to send: BodyRoom() may have grown
  h2evConnectionError   // we sent GOAWAY (ErrorCode, Message); the connection is over
};

struct TkfxHTTP2EngineEvent {
  Th2EngineEventType Type = Th2EngineEventType::h2evRequestHeaders;
  std::uint32_t StreamIdentifier = 0;
  TkfxHTTP2Fields Fields;
  std::string Data;
  std::uint32_t ErrorCode = 0;  // raw: a peer may send codes we do not know
  std::uint32_t LastStreamid = 0;
  int Status = 0;
  TkfxHTTP2PingPayload Ping{};
  std::string Message;
};

// Server side of an HTTP/2 connection with no I/O of its own: Feed it the octets that arrived (with or
// without the 24-octet client preface in front), act on TakeEvents(), write TakeOutput() to the socket. Any
// split of the input gives the same events and output. Responses are submitted per stream; DATA leaves as far
// as both the stream's and the connection's send windows allow, streams taking turns frame by frame, the rest
// as the peer's WINDOW_UPDATEs arrive.
//
// Memory is bounded by the options, never by the peer: header blocks and lists, buffered bodies (and the
// receive windows behind them), pending response bodies, queued control frames. A stream's record is freed
// as soon as it is closed both ways.
//
// Not thread-safe: one engine per connection, driven under the connection's lock.
class TkfxHTTP2_ServerEngine {
 public:
  explicit TkfxHTTP2_ServerEngine(TkfxHTTP2EngineOptions options = {});

  // ---- input ----
  // False once the connection is over (a GOAWAY with an error went out); later input is ignored.
  bool Feed(std::string_view input);
  std::vector<TkfxHTTP2EngineEvent> TakeEvents();
  // A field list an event brought, once read: the next request's fields are decoded into its room.
  void RecycleFields(TkfxHTTP2Fields&& fields);

  // ---- output ----
  std::string TakeOutput();
  std::size_t OutputSize() const { return out_.size(); }

  // ---- responses ----
  // HEADERS (and CONTINUATION) for a request stream or a promised one; ":status" is required. Names are
  // lower-cased and connection-specific fields dropped. False when the stream cannot take a response.
  // sameAsLast: the caller vouches that the fields equal, in order, those of its previous SubmitResponse call on
  // this engine; that call's checks and header block (where the HPACK table allows) serve again.
  bool SubmitResponse(std::uint32_t streamIdentifier, std::span<const TkfxHTTP2_TableEntry> fields, bool endStream,
                      bool sameAsLast = false);
  // Body octets after SubmitResponse; endStream with the last of them (empty data may end the stream). Keep to
  // BodyRoom() to bound memory: what exceeds the windows waits here. False when the stream cannot take data.
  bool SubmitData(std::uint32_t streamIdentifier, std::string_view data, bool endStream);
  // How many body octets the stream takes now; 0 for a stream that is gone or ended. h2evWritable tells when it
  // may have grown.
  std::size_t BodyRoom(std::uint32_t streamIdentifier) const;
  // The application keeps `octets` more of this stream's request body in memory; they count against
  // MaxBufferedBodies until the stream's response has ended or ReleaseStream. False, counting nothing, when the
  // budget would be passed (the application answers the request, 413) or the stream is gone.
  bool HoldBody(std::uint32_t streamIdentifier, std::size_t octets);
  // The application has started on the request of this stream (its handler runs): reset from now on, the
  // stream still counts against MaxConcurrentStreams until ReleaseStream, so that a peer cannot have more
  // requests on our hands than the limit by resetting them. A request reset before it was taken is dropped by
  // the application and frees its slot at once.
  void TakeStream(std::uint32_t streamIdentifier);
  // The application is done with the request on this stream (its handler returned, or it dropped the request):
  // the body octets it held no longer count, and a taken stream reset meanwhile stops counting against
  // MaxConcurrentStreams. Harmless for any other stream.
  void ReleaseStream(std::uint32_t streamIdentifier);
  // The larger receive window (StreamBodyWindowSize) for a request whose body the application hands on as it
  // arrives (to a file): given here rather than to every body, since one kept in memory must not be invited in
  // faster than MaxBufferedBodies lets it stay.
  void OpenBodyWindow(std::uint32_t streamIdentifier);
  // PUSH_PROMISE on a request stream we may still send on; returns the promised stream (2, 4, ...) to answer
  // with SubmitResponse, or 0 when the peer refuses pushes, has gone away, its concurrency limit is reached, or
  // the request is not a GET or HEAD with ":scheme", ":authority" and ":path".
  std::uint32_t SubmitPushPromise(std::uint32_t associatedStream, std::span<const TkfxHTTP2_TableEntry> request);
  bool ResetStream(std::uint32_t streamIdentifier, Th2ErrorCodes code);

  // ---- connection ----
  // False when too many PINGs await their ACK.
  bool SendPing(const TkfxHTTP2PingPayload& payload);
  // NO_ERROR: graceful, streams up to the last processed one go on, new ones are ignored. Any other code ends
  // the connection.
  void SendGoAway(Th2ErrorCodes code, std::string_view debugData = {});

  // ---- state ----
  bool Closed() const { return dead_; }
  bool GoAwayReceived() const { return goAwayReceived_; }
  const TkfxHTTP2Settings& PeerSettings() const { return peer_; }
  const TkfxHTTP2EngineOptions& Options() const { return options_; }
  std::uint32_t LastProcessedStream() const { return lastProcessed_; }
  std::size_t StreamCount() const { return streams_.size(); }
  std::optional<Th2StreamState> StreamState(std::uint32_t streamIdentifier) const;
  std::int64_t ConnectionSendWindow() const { return connSendWindow_; }
  std::optional<std::int64_t> StreamSendWindow(std::uint32_t streamIdentifier) const;
  // Octets held for streams: buffered request bodies and response bodies waiting for window.
  std::size_t BufferedOctets() const;
  // For the connection's time limits: the client's SETTINGS (the end of its preface) have come; a header block,
  // or a frame other than DATA, has begun and not ended; response body octets wait for the peer's window; the
  // DATA octets sent so far.
  bool SettingsReceived() const { return settingsReceived_; }
  bool InHeaderBlock() const;
  bool SendBlocked() const { return !ready_.empty(); }
  std::uint64_t DataOctetsSent() const { return dataSent_; }
  // Request body octets counted against MaxBufferedBodies.
  std::size_t HeldBodyOctets() const { return heldBodies_; }
  // Taken streams reset before the application released them (they count against MaxConcurrentStreams).
  std::size_t HeldStreamCount() const { return heldStreams_.size(); }

 private:
  enum class Phase { Preface, Frames, Dead };

  void OnFrame();
  void OnSettings(const TkfxHTTP2_Frame_Settings& f);
  void OnHeaders(const TkfxHTTP2_Frame_Headers& f);
  // (Takes the frame's octets when only fragments are handed on.)
  void OnData(TkfxHTTP2_Frame_Data& f, std::uint32_t frameLength);
  void OnWindowUpdate(const TkfxHTTP2_Frame_WindowUpdate& f);
  void OnRstStream(const TkfxHTTP2_Frame_RSTStream& f);
  void OnGoAway(const TkfxHTTP2_Frame_GoAway& f);
  void OnPing(const TkfxHTTP2_Frame_Ping& f);
  // Decodes a block whatever becomes of its stream, so the HPACK context stays in step. `oversized` is set when
  // the decoded list exceeds our MaxHeaderListSize; the fields past it are dropped.
  TkfxHTTP2Fields DecodeBlock(const std::string& block, bool& oversized);
  // The request ended: content length checked, body and trailers (if any) reported, then completion.
  void EndOfRequest(TkfxHTTP2_Stream& s, TkfxHTTP2EngineEvent* trailers = nullptr);

  TkfxHTTP2_Stream* Find(std::uint32_t streamIdentifier);
  const TkfxHTTP2_Stream* Find(std::uint32_t streamIdentifier) const;
  // Stream ids at or below the highest one opened in their parity that are not live are closed (RFC 9113
  // 5.1.1); those above are idle.
  bool IsIdle(std::uint32_t streamIdentifier) const;
  // `resetByUs`: remembered so that DATA in flight is dropped quietly. `hold`: reset before its response ended;
  // a taken stream is then held until ReleaseStream.
  void Free(std::uint32_t streamIdentifier, bool resetByUs, bool hold = false);
  // A stream reset before its response ended: counted against the reset budget; false (GOAWAY sent) past it.
  bool SpendReset();
  void FreeIfDone(TkfxHTTP2_Stream& s);
  TkfxHTTP2_Stream& NewStream(std::uint32_t streamIdentifier);  // a fresh record, from a freed one when there is one
  void RememberReset(std::uint32_t streamIdentifier);
  bool RecentlyReset(std::uint32_t streamIdentifier) const;

  void StreamError(std::uint32_t streamIdentifier, Th2ErrorCodes code, std::string message);
  void ConnectionError(Th2ErrorCodes code, std::string message);
  // Answers a request ourselves with a bare status and ends it (RST_STREAM NO_ERROR when the peer is still
  // sending, RFC 9113 8.1).
  void AnswerStatus(TkfxHTTP2_Stream& s, int status, std::string message);
  void Credit(TkfxHTTP2_Stream* s, std::uint32_t octets);
  // Sends what the windows allow; `notify` reports streams that got room (h2evWritable).
  void Flush(bool notify);
  // Counts a control frame we answer with; false (and GOAWAY ENHANCE_YOUR_CALM) past the cap.
  bool RoomForControlFrame();
  void Emit(TkfxHTTP2EngineEvent e) { events_.push_back(std::move(e)); }
  std::int64_t LocalInitialWindow() const;

  TkfxHTTP2EngineOptions options_;
  Phase phase_ = Phase::Preface;
  std::size_t prefaceMatched_ = 0;
  TkfxHTTP2_FrameReader reader_;
  TkfxHTTP2_FrameWriter writer_;
  TkfxHTTP2_HPACK decoder_;
  TkfxHTTP2_HPACK encoder_;
  std::vector<std::uint8_t> blockOut_;  // the last response's encoded fields (kept for its capacity)
  // The encoder's last block was the previous SubmitResponse call's, whose fields needed no shaping: a caller's
  // sameAsLast may be taken at its word.
  bool lastResponseEncoded_ = false;
  TkfxHTTP2Settings peer_;
  bool settingsReceived_ = false;
  bool settingsAcked_ = false;
  bool dead_ = false;
  bool goAwaySent_ = false;
  bool goAwayReceived_ = false;
  std::uint32_t lastPeerStream_ = 0;  // highest stream id the peer opened (or tried to)
  std::uint32_t lastProcessed_ = 0;   // highest stream id handed to the layer above
  std::uint32_t lastPushed_ = 0;      // highest promised stream id
  std::size_t peerStreams_ = 0;       // live streams the peer opened
  std::size_t pushedStreams_ = 0;     // live pushed streams
  std::map<std::uint32_t, TkfxHTTP2_Stream> streams_;
  std::vector<std::map<std::uint32_t, TkfxHTTP2_Stream>::node_type> spareStreams_;  // freed records, for new ones
  static constexpr std::size_t kSpareStreams = 16;
  std::vector<TkfxHTTP2Fields> spareFields_;  // lists handed back, for the next requests' fields
  static constexpr std::size_t kSpareFieldLists = 16;
  static constexpr std::size_t kSpareFieldsCapacity = 64;
  std::deque<std::uint32_t> ready_;         // streams with body to send, in turn order
  std::deque<std::uint32_t> recentResets_;  // bounded: DATA in flight on them is dropped quietly
  std::uint64_t dataSent_ = 0;
  std::int64_t connSendWindow_ = 65535;
  std::int64_t connRecvWindow_ = 65535;
  std::uint32_t connRecvUnacked_ = 0;
  std::size_t controlQueued_ = 0;
  std::deque<TkfxHTTP2PingPayload> pings_;
  // Freed streams still held by the application, with the body octets it held for them (bounded: a stream is
  // held only once it was live, and the live and held together stay within MaxConcurrentStreams).
  std::map<std::uint32_t, std::size_t> heldStreams_;
  std::size_t heldBodies_ = 0;  // over live and held streams
  double resetTokens_ = -1;     // the reset budget left (-1: full, not yet used)
  std::chrono::steady_clock::time_point resetAt_{};
  std::string out_;
  static constexpr std::size_t kOutputReserve = 16 * 1024;
  std::vector<TkfxHTTP2EngineEvent> events_;
};

}  // namespace corvane
