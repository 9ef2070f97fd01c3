#include "http2/connection_engine.h"

#include <algorithm>
#include <utility>

namespace corvane {

namespace {

// The 24 octets every HTTP/2 client sends before its first frame.
constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
// Whatever SETTINGS_MAX_HEADER_LIST_SIZE is configured to, no request keeps more decoded fields than this.
constexpr std::size_t kHardHeaderListCap = 1024 * 1024;
// Streams we reset recently: DATA the peer had already sent on them is dropped without another RST_STREAM.
constexpr std::size_t kRecentResets = 128;
// Both sides start from this window. SETTINGS changes the initial window of streams; the
// connection's window can be raised by WINDOW_UPDATE alone.
constexpr std::int64_t kDefaultWindow = 65535;

using C = Th2ErrorCodes;
using T = Th2FrameType;
using EV = Th2EngineEventType;

}  // namespace

TkfxHTTP2Settings DefaultH2ServerSettings() {
  TkfxHTTP2Settings s;
  s.MaxConcurrentStreams = 100;
  s.MaxHeaderListSize = 64 * 1024;
  return s;
}

// Brings the options into the legal ranges before anything is announced, then queues SETTINGS. The
// server's first frame must be SETTINGS, so nothing may be written to out_ ahead of it.
TkfxHTTP2_ServerEngine::TkfxHTTP2_ServerEngine(TkfxHTTP2EngineOptions options) : options_(std::move(options)) {
  auto& st = options_.Settings;
  st.MaxFrameSize = std::clamp(st.MaxFrameSize, kH2MinMaxFrameSize, kH2MaxMaxFrameSize);
  st.InitialWindowSize = std::min(st.InitialWindowSize, kH2MaxWindowSize);
  // The lower bound is the protocol's default because WINDOW_UPDATE can add to the connection
  // window but not shrink it.
  options_.ConnectionWindowSize =
      std::clamp<std::uint32_t>(options_.ConnectionWindowSize, kDefaultWindow, kH2MaxWindowSize);

  TkfxHTTP2FrameReaderOptions ro;
  ro.Role = Th2FrameRole::h2frServerRead;
  ro.MaxFrameSize = kH2MinMaxFrameSize;  // ours applies once the peer has acknowledged it
  ro.MaxHeaderBlockSize = options_.MaxHeaderBlockSize;
  reader_ = TkfxHTTP2_FrameReader(ro);

  decoder_.SetDynamicTableSizeLimit(st.HeaderTableSize);
  // The list limit is ours to apply field by field (DecodeBlock), so the decoder never fails on it.
  decoder_.SetMaxHeaderListSize(SIZE_MAX);
  // Huffman coding can expand a string: its shortest code has 5 bits, so 1000 coded octets give at
  // most 1600. Twice the block limit covers that, and a block limit of 1000 would be lifted to the
  // floor of 4096.
  decoder_.SetMaxStringLength(std::max<std::size_t>(options_.MaxHeaderBlockSize * 2, 4096));

  writer_.WriteSettings(out_, TkfxHTTP2_Frame_Settings{0, false, st.Entries()});
  connRecvWindow_ = options_.ConnectionWindowSize;
  // The peer starts from 65535, so the difference is granted at once: a configured window of
  // 1000000 sends an increment of 934465. Counting the larger window before the peer has read the
  // update is harmless, as the peer merely uses less until then.
  if (connRecvWindow_ > kDefaultWindow) {
    writer_.WriteWindowUpdate(out_, {0, static_cast<std::uint32_t>(connRecvWindow_ - kDefaultWindow)});
  }
}

// ---------------------------------------------------------------------------------------------------------
// Input

bool TkfxHTTP2_ServerEngine::Feed(std::string_view input) {
  if (dead_) return false;
  // (TakeEvents hands them over.) Room for two events (head and end) of a usual read of 10-16 requests.
  if (events_.capacity() == 0) events_.reserve(32);
  if (phase_ == Phase::Preface && !input.empty()) {
    // A first frame never starts with 'P' (its length would be far above any frame size), so both starts work.
    if (prefaceMatched_ == 0 && input[0] != 'P') {
      phase_ = Phase::Frames;
    } else {
      const std::size_t n = std::min(input.size(), kPreface.size() - prefaceMatched_);
      if (input.substr(0, n) != kPreface.substr(prefaceMatched_, n)) {
        ConnectionError(C::h2erPROTOCOL_ERROR, "Invalid connection preface.");
        return false;
      }
      prefaceMatched_ += n;
      input.remove_prefix(n);
      if (prefaceMatched_ == kPreface.size()) phase_ = Phase::Frames;
    }
  }
  while (!dead_ && phase_ == Phase::Frames && !input.empty()) {
    const auto r = reader_.Feed(input);
    input.remove_prefix(r.consumed);
    if (r.event == TkfxHTTP2_FrameReader::Event::Frame) {
      OnFrame();
    } else if (r.event == TkfxHTTP2_FrameReader::Event::Error) {
      const auto& e = reader_.Error();
      if (e.ErrorResponse == Th2ErrorResponse::h2errGO_AWAY) {
        ConnectionError(e.ErrorCode, e.Message);
      } else if (!settingsReceived_) {
        ConnectionError(C::h2erPROTOCOL_ERROR, "First frame received must be SETTINGS.");
      } else {
        StreamError(e.StreamIdentifier, e.ErrorCode, e.Message);
      }
    } else {
      break;
    }
  }
  Flush(true);
  return !dead_;
}

void TkfxHTTP2_ServerEngine::RecycleFields(TkfxHTTP2Fields&& fields) {
  // A read decodes a run of requests before any is handled: room for a run of them.
  if (spareFields_.size() < kSpareFieldLists && fields.capacity() <= kSpareFieldsCapacity)
    spareFields_.push_back(std::move(fields));
}

// The swap leaves an empty list without room, which is why Feed reserves again when it finds no
// capacity.
std::vector<TkfxHTTP2EngineEvent> TkfxHTTP2_ServerEngine::TakeEvents() {
  std::vector<TkfxHTTP2EngineEvent> e;
  e.swap(events_);
  return e;
}

// Restarts the control frame count, so MaxQueuedControlFrames limits what gathers between two
// calls. It restrains a peer that does not read only if the caller takes output when it can send
// it.
std::string TkfxHTTP2_ServerEngine::TakeOutput() {
  std::string o;
  o.swap(out_);
  controlQueued_ = 0;
  return o;
}

// The frame belongs to the reader and is used by reference, so a handler must not feed the reader
// while it works on one.
void TkfxHTTP2_ServerEngine::OnFrame() {
  const auto& fr = reader_.Frame();
  const T type = RecordType(fr);
  // RFC 9113 3.4: the preface ends with the client's SETTINGS.
  if (!settingsReceived_ && (type != T::h2ftSETTINGS || std::get<TkfxHTTP2_Frame_Settings>(fr).ACK)) {
    ConnectionError(C::h2erPROTOCOL_ERROR, "First frame received must be SETTINGS.");
    return;
  }
  switch (type) {
    case T::h2ftSETTINGS:
      OnSettings(std::get<TkfxHTTP2_Frame_Settings>(fr));
      break;
    case T::h2ftHEADERS:
      OnHeaders(std::get<TkfxHTTP2_Frame_Headers>(fr));
      break;
    case T::h2ftDATA:
      // The length comes from the frame header, not from the data, because padding counts against
      // flow control too. The frame is passed as modifiable so that its data can be moved out.
      OnData(std::get<TkfxHTTP2_Frame_Data>(reader_.Frame()), reader_.Header().Length);
      break;
    case T::h2ftWINDOW_UPDATE:
      OnWindowUpdate(std::get<TkfxHTTP2_Frame_WindowUpdate>(fr));
      break;
    case T::h2ftRST_STREAM:
      OnRstStream(std::get<TkfxHTTP2_Frame_RSTStream>(fr));
      break;
    case T::h2ftPING:
      OnPing(std::get<TkfxHTTP2_Frame_Ping>(fr));
      break;
    case T::h2ftGOAWAY:
      OnGoAway(std::get<TkfxHTTP2_Frame_GoAway>(fr));
      break;
    default:
      // PRIORITY is advisory (RFC 9113 5.3.2), on any stream, idle ones included; the reader refuses
      // PUSH_PROMISE from a client.
      break;
  }
}

void TkfxHTTP2_ServerEngine::OnSettings(const TkfxHTTP2_Frame_Settings& f) {
  if (f.ACK) {
    // The constructor sends the one SETTINGS frame that needs an acknowledgement, so a further ACK
    // must not shift the windows again.
    if (settingsAcked_) return;
    // What we announced binds the peer only from now on (RFC 9113 6.5.3).
    const std::int64_t before = LocalInitialWindow();
    settingsAcked_ = true;
    // Zero or negative. With an announced window of 16384, streams were counted from 65535 until
    // now and lose 49151; with 1000000 they had the announced window from the start and the
    // difference is 0.
    const std::int64_t delta = LocalInitialWindow() - before;
    for (auto& [id, s] : streams_) s.RecvWindow += delta;
    reader_.SetMaxFrameSize(options_.Settings.MaxFrameSize);
    return;
  }
  settingsReceived_ = true;
  // Entries apply in the order received, so a repeated identifier ends up with its last value.
  for (const auto& e : f.Entries) {
    switch (e.Identifier) {
      case kH2SettingsHeaderTableSize:
        peer_.HeaderTableSize = e.Value;
        // The peer's decoder keeps a table of this limit, and our encoder may not refer to entries
        // beyond it.
        encoder_.SetDynamicTableSize(e.Value);
        break;
      case kH2SettingsEnablePush:
        peer_.EnablePush = e.Value != 0;
        break;
      case kH2SettingsMaxConcurrentStreams:
        peer_.MaxConcurrentStreams = e.Value;
        break;
      case kH2SettingsInitialWindowSize: {
        // RFC 9113 6.9.2: every stream window moves by the difference; one pushed past 2^31-1 ends the
        // connection.
        const std::int64_t delta = std::int64_t{e.Value} - peer_.InitialWindowSize;
        peer_.InitialWindowSize = e.Value;
        for (auto& [id, s] : streams_) {
          // The window may go negative, which is legal. A stream that has sent 60000 of 65535
          // octets has 5535 left; a new initial size of 1000 moves it by -64535 to -59000, and it
          // sends no data until updates bring it above zero.
          s.SendWindow += delta;
          if (s.SendWindow > kH2MaxWindowSize) {
            ConnectionError(C::h2erFLOW_CONTROL_ERROR, "SETTINGS_INITIAL_WINDOW_SIZE overflows a stream window.");
            // ConnectionError has cleared streams_, so this loop's iterator is gone: leave the
            // method at once, without an ACK.
            return;
          }
        }
        break;
      }
      case kH2SettingsMaxFrameSize:
        peer_.MaxFrameSize = e.Value;
        writer_.SetMaxFrameSize(e.Value);
        break;
      case kH2SettingsMaxHeaderListSize:
        peer_.MaxHeaderListSize = e.Value;
        break;
      case kH2SettingsEnableConnectProtocol:
        peer_.EnableConnectProtocol = e.Value != 0;
        break;
      // Unknown identifiers must be ignored, so that extensions can add settings.
      default:
        break;
    }
  }
  // The acknowledgement says that all values are in effect, so it follows the loop.
  if (RoomForControlFrame()) writer_.WriteSettings(out_, TkfxHTTP2_Frame_Settings{0, true, {}});
}

void TkfxHTTP2_ServerEngine::OnPing(const TkfxHTTP2_Frame_Ping& f) {
  if (!f.ACK) {
    // The answer must carry the same payload. It counts as a control frame because the peer
    // decides how many answers it provokes.
    if (RoomForControlFrame()) writer_.WritePing(out_, TkfxHTTP2_Frame_Ping{0, true, f.PayLoad});
    return;
  }
  const auto it = std::find(pings_.begin(), pings_.end(), f.PayLoad);
  if (it == pings_.end()) return;  // not ours: nothing to match it with
  // One ACK settles one ping: if two were sent with equal payloads, the other stays outstanding.
  pings_.erase(it);
  TkfxHTTP2EngineEvent e;
  e.Type = EV::h2evPingAck;
  e.Ping = f.PayLoad;
  Emit(std::move(e));
}

// Existing requests go on after the peer's GOAWAY; goAwayReceived_ just stops further pushes. The
// last stream it names refers to streams this side opened.
void TkfxHTTP2_ServerEngine::OnGoAway(const TkfxHTTP2_Frame_GoAway& f) {
  goAwayReceived_ = true;
  TkfxHTTP2EngineEvent e;
  e.Type = EV::h2evGoAway;
  e.LastStreamid = f.LastStreamid;
  e.ErrorCode = f.ErrorCode;
  e.Message = f.AdditionalDebugData;
  Emit(std::move(e));
  // Pushed streams above the peer's last stream will never be processed by it (RFC 9113 6.8).
  std::vector<std::uint32_t> drop;
  // Identifiers are collected first because Free takes records out of the map being walked. With
  // pushed streams 2, 4 and 6 and a last stream of 4, stream 6 is dropped.
  for (const auto& [id, s] : streams_) {
    if (s.Pushed && id > f.LastStreamid) drop.push_back(id);
  }
  for (auto id : drop) Free(id, false);
}

void TkfxHTTP2_ServerEngine::OnRstStream(const TkfxHTTP2_Frame_RSTStream& f) {
  const std::uint32_t sid = f.StreamIdentifier;
  if (const auto* s = Find(sid)) {
    // A request reset before its answer ended: its work was for nothing (a client refusing a push costs us
    // little and is not counted).
    const bool wasted = !s->Pushed && !s->LocalClosed;
    TkfxHTTP2EngineEvent e;
    e.Type = EV::h2evStreamReset;
    e.StreamIdentifier = sid;
    e.ErrorCode = f.ErrorCode;
    Emit(std::move(e));
    Free(sid, false, wasted);
    if (wasted) SpendReset();
  } else if (IsIdle(sid)) {
    ConnectionError(C::h2erPROTOCOL_ERROR, "RST_STREAM on an idle stream.");
  }
}

void TkfxHTTP2_ServerEngine::OnWindowUpdate(const TkfxHTTP2_Frame_WindowUpdate& f) {
  const std::uint32_t sid = f.StreamIdentifier;
  if (sid == 0) {
    // The counter has 64 bits, so the sum can pass 2^31-1 without wrapping and be checked
    // afterwards.
    connSendWindow_ += f.WindowSizeIncrement;
    if (connSendWindow_ > kH2MaxWindowSize) {
      ConnectionError(C::h2erFLOW_CONTROL_ERROR, "Connection window exceeds 2^31-1.");
    }
    return;
  }
  // Allowed on any stream we may send on, a promised one included.
  if (auto* s = Find(sid)) {
    s->SendWindow += f.WindowSizeIncrement;
    if (s->SendWindow > kH2MaxWindowSize) StreamError(sid, C::h2erFLOW_CONTROL_ERROR, "Stream window exceeds 2^31-1.");
  } else if (IsIdle(sid)) {
    // An update for a closed stream falls through without effect, as it may have been on its way
    // when the stream ended.
    ConnectionError(C::h2erPROTOCOL_ERROR, "WINDOW_UPDATE on an idle stream.");
  }
}

TkfxHTTP2Fields TkfxHTTP2_ServerEngine::DecodeBlock(const std::string& block, bool& oversized) {
  // Written over a list handed back (RecycleFields), so that its strings' room serves again.
  TkfxHTTP2Fields fields;
  if (!spareFields_.empty()) {
    fields = std::move(spareFields_.back());
    spareFields_.pop_back();
  }
  std::size_t used = 0;
  // A browser's request has about a dozen; 14 entries still come from the allocator's per-thread cache.
  fields.reserve(14);
  oversized = false;
  const std::size_t cap = std::min<std::size_t>(options_.Settings.MaxHeaderListSize, kHardHeaderListCap);
  std::size_t listSize = 0;
  TkfxHTTP2_TableEntry dropped;  // where fields past the limit go
  try {
    decoder_.BeginHeaderBlock();
    const std::span<const std::uint8_t> in(reinterpret_cast<const std::uint8_t*>(block.data()), block.size());
    std::size_t pos = 0;
    while (pos < in.size()) {
      // Decoded straight into the list's next entry, in the room it had for the last request's field.
      if (!oversized && used == fields.size()) fields.emplace_back();
      pos += decoder_.Decode(in, pos, oversized ? dropped : fields[used]);
      if (!decoder_.DecoderDone()) continue;
      // Fields past the limit are decoded (the table must stay in step) but not kept.
      listSize += decoder_.DecoderHeaderSize();
      if (listSize > cap) oversized = true;
      if (oversized) continue;
      ++used;
    }
    decoder_.EndHeaderBlock();
  } catch (const TkfxHTTP2Exception& e) {
    ConnectionError(e.ErrorCode(), e.what());
    used = 0;
  }
  fields.resize(oversized ? 0 : used);
  return fields;
}

void TkfxHTTP2_ServerEngine::OnHeaders(const TkfxHTTP2_Frame_Headers& f) {
  bool oversized = false;
  TkfxHTTP2Fields fields = DecodeBlock(f.HeaderBlock, oversized);
  if (dead_) return;
  const std::uint32_t sid = f.StreamIdentifier;
  if (sid % 2 == 0) {
    ConnectionError(C::h2erPROTOCOL_ERROR, "HEADERS on a stream identifier a client cannot use.");
    return;
  }

  if (auto* s = Find(sid)) {
    // A second block on a stream: trailers (RFC 9113 8.1).
    if (s->RemoteClosed) {
      StreamError(sid, C::h2erSTREAM_CLOSED, "HEADERS on a half-closed stream.");
      return;
    }
    if (!f.EndStream) {
      StreamError(sid, C::h2erPROTOCOL_ERROR, "Trailers must end the stream.");
      return;
    }
    if (oversized) {
      s->RemoteClosed = true;
      AnswerStatus(*s, 431, "Request header fields too large.");
      return;
    }
    if (auto why = H2CheckTrailerFields(fields); !why.empty()) {
      StreamError(sid, C::h2erPROTOCOL_ERROR, why);
      return;
    }
    TkfxHTTP2EngineEvent t;
    t.Type = EV::h2evRequestTrailers;
    t.StreamIdentifier = sid;
    t.Fields = std::move(fields);
    s->RemoteClosed = true;
    EndOfRequest(*s, &t);
    return;
  }

  // RFC 9113 5.1.1: only HEADERS opens a stream, with an identifier above every one used before. The last one
  // used, no longer live, is closed (5.1).
  if (sid < lastPeerStream_) {
    ConnectionError(C::h2erPROTOCOL_ERROR, "Stream identifier lower than one already used.");
    return;
  }
  if (sid == lastPeerStream_) {
    ConnectionError(C::h2erSTREAM_CLOSED, "HEADERS on a closed stream.");
    return;
  }
  lastPeerStream_ = sid;
  if (goAwaySent_) {
    RememberReset(sid);  // RFC 9113 6.8: after our GOAWAY new streams are ignored
    return;
  }
  if (peerStreams_ + heldStreams_.size() >= options_.Settings.MaxConcurrentStreams) {
    StreamError(sid, C::h2erREFUSED_STREAM, "Concurrent stream limit reached.");
    return;
  }
  std::optional<std::uint64_t> contentLength;
  if (!oversized) {
    if (auto why = H2CheckRequestFields(fields, options_.Settings.EnableConnectProtocol, contentLength); !why.empty()) {
      StreamError(sid, C::h2erPROTOCOL_ERROR, why);
      return;
    }
  }
  TkfxHTTP2_Stream& s = NewStream(sid);
  s.RecvWindow = LocalInitialWindow();
  s.SendWindow = peer_.InitialWindowSize;
  s.ContentLength = contentLength;
  ++peerStreams_;
  lastProcessed_ = sid;
  if (oversized) {
    s.RemoteClosed = f.EndStream;
    AnswerStatus(s, 431, "Request header fields too large.");
    return;
  }
  // Made where it stays (an event moved in costs copies of its empty strings' octets).
  TkfxHTTP2EngineEvent& e = events_.emplace_back();
  e.Type = EV::h2evRequestHeaders;
  e.StreamIdentifier = sid;
  e.Fields = std::move(fields);
  if (f.EndStream) EndOfRequest(s);
}

void TkfxHTTP2_ServerEngine::OpenBodyWindow(std::uint32_t sid) {
  auto* s = Find(sid);
  if (dead_ || s == nullptr || s->Pushed || s->RemoteClosed || s->BodyWindowOpen) return;
  s->BodyWindowOpen = true;
  if (options_.StreamBodyWindowSize <= LocalInitialWindow()) return;
  s->RecvTarget = options_.StreamBodyWindowSize;
  // The raise covers what was consumed and not yet credited as well: the window becomes the target.
  const std::int64_t raise = std::int64_t{options_.StreamBodyWindowSize} - s->RecvWindow;
  if (raise <= 0) return;
  writer_.WriteWindowUpdate(out_, {sid, static_cast<std::uint32_t>(raise)});
  s->RecvWindow += raise;
  s->RecvUnacked = 0;
}

bool TkfxHTTP2_ServerEngine::HoldBody(std::uint32_t sid, std::size_t octets) {
  auto* s = Find(sid);
  if (dead_ || s == nullptr) return false;
  if (options_.MaxBufferedBodies > 0 && heldBodies_ + octets > options_.MaxBufferedBodies) return false;
  s->HeldBody += octets;
  heldBodies_ += octets;
  return true;
}

void TkfxHTTP2_ServerEngine::TakeStream(std::uint32_t sid) {
  if (auto* s = Find(sid)) s->Taken = true;
}

void TkfxHTTP2_ServerEngine::ReleaseStream(std::uint32_t sid) {
  if (const auto it = heldStreams_.find(sid); it != heldStreams_.end()) {
    heldBodies_ -= it->second;
    heldStreams_.erase(it);
  } else if (auto* s = Find(sid)) {
    heldBodies_ -= s->HeldBody;
    s->HeldBody = 0;
  }
}

bool TkfxHTTP2_ServerEngine::SpendReset() {
  if (options_.MaxStreamResets == 0 || dead_) return !dead_;
  const auto now = options_.Clock ? options_.Clock() : std::chrono::steady_clock::now();
  const double burst = options_.MaxStreamResets;
  if (resetTokens_ < 0) {
    resetTokens_ = burst;
  } else {
    const double seconds = std::chrono::duration<double>(now - resetAt_).count();
    if (seconds > 0) resetTokens_ = std::min(burst, resetTokens_ + seconds * options_.StreamResetsPerSecond);
  }
  resetAt_ = now;
  if (resetTokens_ < 1) {
    ConnectionError(C::h2erENHANCE_YOUR_CALM, "Too many streams reset.");
    return false;
  }
  resetTokens_ -= 1;
  return true;
}

void TkfxHTTP2_ServerEngine::EndOfRequest(TkfxHTTP2_Stream& s, TkfxHTTP2EngineEvent* trailers) {
  const std::uint32_t sid = s.StreamIdentifier;
  s.RemoteClosed = true;
  if (s.ContentLength && *s.ContentLength != s.BodyReceived) {
    StreamError(sid, C::h2erPROTOCOL_ERROR, "content-length does not match the DATA received.");
    return;
  }
  if (options_.FragmentedData != Th2FragmentedData::h2fdOnlyFragmented && s.BodyReceived > 0) {
    TkfxHTTP2EngineEvent b;
    b.Type = EV::h2evRequestBody;
    b.StreamIdentifier = sid;
    b.Data.swap(s.Body);
    Emit(std::move(b));
  }
  if (trailers != nullptr) Emit(std::move(*trailers));
  TkfxHTTP2EngineEvent& c = events_.emplace_back();
  c.Type = EV::h2evRequestComplete;
  c.StreamIdentifier = sid;
  FreeIfDone(s);
}

void TkfxHTTP2_ServerEngine::OnData(TkfxHTTP2_Frame_Data& f, std::uint32_t frameLength) {
  const std::uint32_t sid = f.StreamIdentifier;
  // Every DATA frame counts against the connection window, whatever becomes of its stream (RFC 9113 6.9).
  if (frameLength > connRecvWindow_) {
    ConnectionError(C::h2erFLOW_CONTROL_ERROR, "DATA exceeds the connection window.");
    return;
  }
  connRecvWindow_ -= frameLength;
  auto* s = Find(sid);
  if (s == nullptr) {
    if (IsIdle(sid)) {
      ConnectionError(C::h2erPROTOCOL_ERROR, "DATA on an idle stream.");
      return;
    }
    Credit(nullptr, frameLength);
    if (!RecentlyReset(sid)) StreamError(sid, C::h2erSTREAM_CLOSED, "DATA on a closed stream.");
    return;
  }
  if (s->RemoteClosed) {
    Credit(nullptr, frameLength);
    StreamError(sid, C::h2erSTREAM_CLOSED, "DATA on a half-closed stream.");
    return;
  }
  if (frameLength > s->RecvWindow) {
    Credit(nullptr, frameLength);
    StreamError(sid, C::h2erFLOW_CONTROL_ERROR, "DATA exceeds the stream window.");
    return;
  }
  s->RecvWindow -= frameLength;
  s->BodyReceived += f.Data.size();
  if (s->ContentLength && s->BodyReceived > *s->ContentLength) {
    Credit(nullptr, frameLength);
    StreamError(sid, C::h2erPROTOCOL_ERROR, "DATA exceeds content-length.");
    return;
  }
  if (options_.FragmentedData != Th2FragmentedData::h2fdOnlyBuffer && !f.Data.empty()) {
    TkfxHTTP2EngineEvent e;
    e.Type = EV::h2evRequestData;
    e.StreamIdentifier = sid;
    // An upload's octets are copied once, into the post stream, not also here.
    if (options_.FragmentedData == Th2FragmentedData::h2fdOnlyFragmented) e.Data = std::move(f.Data);
    else e.Data = f.Data;
    Emit(std::move(e));
  }
  if (options_.FragmentedData != Th2FragmentedData::h2fdOnlyFragmented) {
    if (s->Body.size() + f.Data.size() > options_.MaxBufferedBody ||
        (options_.MaxBufferedBodies > 0 && heldBodies_ + f.Data.size() > options_.MaxBufferedBodies)) {
      Credit(nullptr, frameLength);
      AnswerStatus(*s, 413, "Request body too large.");
      return;
    }
    s->Body.append(f.Data);
    s->HeldBody += f.Data.size();
    heldBodies_ += f.Data.size();
  }
  if (f.EndStream) {
    Credit(nullptr, frameLength);  // a closed stream needs no more window
    EndOfRequest(*s);
  } else {
    Credit(s, frameLength);
  }
}

// Pass a null stream when just the connection is to be credited, as for a stream that is closed or
// about to be.
void TkfxHTTP2_ServerEngine::Credit(TkfxHTTP2_Stream* s, std::uint32_t octets) {
  // The octets are consumed (delivered or dropped): give back exactly them, batched to half a window so that
  // a stream of small frames does not cost one WINDOW_UPDATE each.
  connRecvUnacked_ += octets;
  // With a window of 65535 the threshold is 32767: one frame of 16384 waits, and the second sends
  // an update of 32768. The window is raised together with the update, so it never counts room the
  // peer has not been granted.
  if (connRecvUnacked_ > 0 && connRecvUnacked_ >= options_.ConnectionWindowSize / 2) {
    writer_.WriteWindowUpdate(out_, {0, connRecvUnacked_});
    connRecvWindow_ += connRecvUnacked_;
    connRecvUnacked_ = 0;
  }
  if (s == nullptr) return;
  s->RecvUnacked += octets;
  const std::uint32_t target = s->RecvTarget > 0 ? s->RecvTarget : options_.Settings.InitialWindowSize;
  // The lower bound of 1 keeps a threshold of zero from arising when the target is 0 or 1.
  if (s->RecvUnacked > 0 && s->RecvUnacked >= std::max<std::uint32_t>(1, target / 2)) {
    writer_.WriteWindowUpdate(out_, {s->StreamIdentifier, s->RecvUnacked});
    s->RecvWindow += s->RecvUnacked;
    s->RecvUnacked = 0;
  }
}

// ---------------------------------------------------------------------------------------------------------
// Streams

TkfxHTTP2_Stream* TkfxHTTP2_ServerEngine::Find(std::uint32_t sid) {
  // The pointer holds until Free or ConnectionError removes the stream, so look it up again after
  // a call that may report an error.
  const auto it = streams_.find(sid);
  return it == streams_.end() ? nullptr : &it->second;
}

const TkfxHTTP2_Stream* TkfxHTTP2_ServerEngine::Find(std::uint32_t sid) const {
  const auto it = streams_.find(sid);
  return it == streams_.end() ? nullptr : &it->second;
}

bool TkfxHTTP2_ServerEngine::IsIdle(std::uint32_t sid) const {
  // Odd identifiers belong to the client, even ones to our pushes. If the client has reached 5,
  // stream 7 is idle, while 3 counts as closed even if it was skipped.
  return sid % 2 == 1 ? sid > lastPeerStream_ : sid > lastPushed_;
}

void TkfxHTTP2_ServerEngine::Free(std::uint32_t sid, bool resetByUs, bool hold) {
  const auto it = streams_.find(sid);
  if (it == streams_.end()) return;
  if (it->second.Pushed) {
    --pushedStreams_;
  } else {
    --peerStreams_;
  }
  if (hold && it->second.Taken && !it->second.Pushed) {
    heldStreams_[sid] = it->second.HeldBody;  // (still counted in heldBodies_)
  } else {
    heldBodies_ -= it->second.HeldBody;
  }
  // (A stale entry in ready_ is skipped by Flush.) The record's memory serves the next stream.
  auto node = streams_.extract(it);
  if (spareStreams_.size() < kSpareStreams) spareStreams_.push_back(std::move(node));
  if (resetByUs) RememberReset(sid);
}

TkfxHTTP2_Stream& TkfxHTTP2_ServerEngine::NewStream(std::uint32_t sid) {
  if (spareStreams_.empty()) {
    TkfxHTTP2_Stream& s = streams_[sid];
    s.StreamIdentifier = sid;
    return s;
  }
  auto node = std::move(spareStreams_.back());
  spareStreams_.pop_back();
  // The key can be changed here because the node is outside the map.
  node.key() = sid;
  // Wipes the windows, flags and buffers of the stream that used the record before.
  node.mapped() = TkfxHTTP2_Stream{};
  node.mapped().StreamIdentifier = sid;
  auto placed = streams_.insert(std::move(node));
  // An identifier already present would hand the node back. Both callers pass identifiers above
  // all earlier ones of their kind.
  if (!placed.inserted) spareStreams_.push_back(std::move(placed.node));
  return placed.position->second;
}

// Both directions must have ended. The reference may be stale after this call.
void TkfxHTTP2_ServerEngine::FreeIfDone(TkfxHTTP2_Stream& s) {
  if (s.RemoteClosed && s.LocalClosed) Free(s.StreamIdentifier, false);
}

void TkfxHTTP2_ServerEngine::RememberReset(std::uint32_t sid) {
  // The oldest entry makes room, so DATA arriving for a stream more than 128 resets back is
  // answered with STREAM_CLOSED again.
  if (recentResets_.size() == kRecentResets) recentResets_.pop_front();
  recentResets_.push_back(sid);
}

bool TkfxHTTP2_ServerEngine::RecentlyReset(std::uint32_t sid) const {
  return std::find(recentResets_.begin(), recentResets_.end(), sid) != recentResets_.end();
}

std::int64_t TkfxHTTP2_ServerEngine::LocalInitialWindow() const {
  // Until the peer acknowledges our SETTINGS it may still count from the default.
  const std::int64_t announced = options_.Settings.InitialWindowSize;
  return settingsAcked_ ? announced : std::max(kDefaultWindow, announced);
}

std::optional<Th2StreamState> TkfxHTTP2_ServerEngine::StreamState(std::uint32_t sid) const {
  if (const auto* s = Find(sid)) return s->State();
  return IsIdle(sid) ? Th2StreamState::h2ssIdle : Th2StreamState::h2ssClosed;
}

std::optional<std::int64_t> TkfxHTTP2_ServerEngine::StreamSendWindow(std::uint32_t sid) const {
  if (const auto* s = Find(sid)) return s->SendWindow;
  return std::nullopt;
}

// Sums request bodies held for delivery and response data waiting for window. Output already
// written to out_ is not included.
std::size_t TkfxHTTP2_ServerEngine::BufferedOctets() const {
  std::size_t n = 0;
  for (const auto& [id, s] : streams_) n += s.Body.size() + s.PendingSize();
  return n;
}

bool TkfxHTTP2_ServerEngine::InHeaderBlock() const {
  if (dead_ || phase_ != Phase::Frames) return false;
  if (reader_.InHeaderBlock()) return true;
  switch (reader_.ReadState()) {
    case TkfxHTTP2ReadState::h2rsHeaderWait:
      return true;  // part of a frame header: its type is not known yet
    case TkfxHTTP2ReadState::h2rsPayload:
    case TkfxHTTP2ReadState::h2rsPayloadWait:
      return reader_.Header().FrameType != T::h2ftDATA;
    default:
      return false;
  }
}

// ---------------------------------------------------------------------------------------------------------
// Errors

bool TkfxHTTP2_ServerEngine::RoomForControlFrame() {
  // Counts SETTINGS and PING acknowledgements and the resets of StreamError and AnswerStatus;
  // window updates and the caller's own pings and resets are left out. With a limit of 100, the
  // 101st such frame before a TakeOutput ends the connection.
  if (controlQueued_ >= options_.MaxQueuedControlFrames) {
    ConnectionError(C::h2erENHANCE_YOUR_CALM, "Too many control frames queued.");
    return false;
  }
  ++controlQueued_;
  return true;
}

void TkfxHTTP2_ServerEngine::StreamError(std::uint32_t sid, Th2ErrorCodes code, std::string message) {
  if (!RoomForControlFrame()) return;
  writer_.WriteRSTStream(out_, {sid, H2ErrorWireValue(code)});
  // Every stream error answers a fault of the peer's (or a stream it opened past our limit): it counts as a
  // reset, and a taken request it cuts short stays on the application's hands until released.
  if (const auto* s = Find(sid)) {
    Free(sid, true, !s->Pushed && !s->LocalClosed);
  } else {
    RememberReset(sid);
  }
  TkfxHTTP2EngineEvent e;
  e.Type = EV::h2evStreamError;
  e.StreamIdentifier = sid;
  e.ErrorCode = H2ErrorWireValue(code);
  e.Message = std::move(message);
  Emit(std::move(e));
  SpendReset();
}

void TkfxHTTP2_ServerEngine::ConnectionError(Th2ErrorCodes code, std::string message) {
  if (dead_) return;
  writer_.WriteGoAway(out_, {0, lastProcessed_, H2ErrorWireValue(code), message});
  dead_ = true;
  phase_ = Phase::Dead;
  streams_.clear();
  ready_.clear();
  heldStreams_.clear();
  heldBodies_ = 0;
  peerStreams_ = pushedStreams_ = 0;
  TkfxHTTP2EngineEvent e;
  e.Type = EV::h2evConnectionError;
  e.ErrorCode = H2ErrorWireValue(code);
  e.LastStreamid = lastProcessed_;
  e.Message = std::move(message);
  Emit(std::move(e));
}

void TkfxHTTP2_ServerEngine::AnswerStatus(TkfxHTTP2_Stream& s, int status, std::string message) {
  const std::uint32_t sid = s.StreamIdentifier;
  if (s.HeadersSent) {
    StreamError(sid, C::h2erCANCEL, std::move(message));
    return;
  }
  const TkfxHTTP2_TableEntry fields[] = {{":status", std::to_string(status)}, {"content-length", "0"}};
  std::vector<std::uint8_t> block;
  encoder_.Encode(fields, block);
  lastResponseEncoded_ = false;
  writer_.WriteHeaders(
      out_, TkfxHTTP2_Frame_Headers{sid, true, false, 0, false, 0, 0, std::string(block.begin(), block.end())});
  s.HeadersSent = true;
  s.LocalClosed = true;
  s.EndQueued = true;
  s.Body.clear();
  TkfxHTTP2EngineEvent e;
  e.Type = EV::h2evStreamError;
  e.StreamIdentifier = sid;
  e.Status = status;
  e.Message = std::move(message);
  Emit(std::move(e));
  if (s.RemoteClosed) {
    FreeIfDone(s);
    return;
  }
  // RFC 9113 8.1: the response is complete; ask the client to stop sending, without error.
  Free(sid, true);
  if (RoomForControlFrame()) writer_.WriteRSTStream(out_, {sid, H2ErrorWireValue(C::h2erNO_ERROR)});
}

// ---------------------------------------------------------------------------------------------------------
// Output

bool TkfxHTTP2_ServerEngine::SubmitResponse(std::uint32_t sid, std::span<const TkfxHTTP2_TableEntry> fields,
                                            bool endStream, bool sameAsLast) {
  // Only the fields of a call that got as far as encoding them count as the last ones.
  const bool repeat = sameAsLast && lastResponseEncoded_;
  lastResponseEncoded_ = false;
  if (dead_) return false;
  auto* s = Find(sid);
  if (s == nullptr || s->HeadersSent || s->LocalClosed) return false;
  TkfxHTTP2Fields shaped;
  const bool ready = repeat || H2OutgoingFieldsReady(fields);
  if (!ready) shaped = H2OutgoingFields(fields);
  const std::span<const TkfxHTTP2_TableEntry> out = ready ? fields : std::span<const TkfxHTTP2_TableEntry>(shaped);
  if (out.empty() || out[0].Name != ":status") return false;
  for (std::size_t i = 1; i < out.size(); ++i) {
    if (out[i].Name[0] == ':') return false;  // responses carry ":status" only
  }
  blockOut_.clear();
  encoder_.Encode(out, blockOut_, repeat);
  lastResponseEncoded_ = ready;
  // Answers come in runs (one per request of a read): room for a run at once instead of growing by doubling.
  // (TakeOutput hands the buffer over, so an idle connection keeps none.)
  if (out_.capacity() < kOutputReserve) out_.reserve(kOutputReserve);
  writer_.WriteHeaderBlock(out_, sid, endStream,
                           std::string_view(reinterpret_cast<const char*>(blockOut_.data()), blockOut_.size()));
  s->HeadersSent = true;
  if (endStream) {
    s->EndQueued = true;
    s->LocalClosed = true;
    FreeIfDone(*s);
  }
  return true;
}

bool TkfxHTTP2_ServerEngine::SubmitData(std::uint32_t sid, std::string_view data, bool endStream) {
  if (dead_) return false;
  auto* s = Find(sid);
  // Data needs its headers first, and nothing may follow the end of the body.
  if (s == nullptr || !s->HeadersSent || s->EndQueued) return false;
  if (!data.empty() && ready_.empty() && !s->Scheduled && s->PendingSize() == 0 &&
      static_cast<std::int64_t>(data.size()) <=
          std::min({connSendWindow_, s->SendWindow, std::int64_t{writer_.MaxFrameSize()}})) {
    // The usual small body, with no stream waiting its turn: the one frame the turns would send, written at once
    // instead of being queued on the stream first.
    AppendH2FrameHeader(out_, static_cast<std::uint32_t>(data.size()), T::h2ftDATA, endStream ? kH2FlagEndStream : 0,
                        sid);
    out_.append(data);
    connSendWindow_ -= static_cast<std::int64_t>(data.size());
    s->SendWindow -= static_cast<std::int64_t>(data.size());
    if (endStream) {
      s->EndQueued = true;
      s->LocalClosed = true;
      FreeIfDone(*s);
    }
    return true;
  }
  // Removes the part already sent before appending: with 100 octets stored and 60 sent, the
  // remaining 40 move to the front.
  if (s->PendingOffset > 0) {
    s->Pending.erase(0, s->PendingOffset);
    s->PendingOffset = 0;
  }
  s->Pending.append(data);
  s->EndQueued = endStream;
  // An empty call that ends the stream is queued as well, since a frame must still carry the end
  // flag. Flush sends that one even when the windows are closed.
  if (!s->Pending.empty() || endStream) {
    if (!s->Scheduled) {
      s->Scheduled = true;
      ready_.push_back(sid);
    }
    // Without notice, as the caller is writing right now; writable events come from the flush in
    // Feed.
    Flush(false);
  }
  return true;
}

std::size_t TkfxHTTP2_ServerEngine::BodyRoom(std::uint32_t sid) const {
  const auto* s = Find(sid);
  if (dead_ || s == nullptr || !s->HeadersSent || s->EndQueued) return 0;
  // The inner minimum keeps the unsigned subtraction from wrapping: with a limit of 1000, 300
  // pending octets leave 700 and 1500 leave 0.
  return options_.MaxPendingSend - std::min(options_.MaxPendingSend, s->PendingSize());
}

void TkfxHTTP2_ServerEngine::Flush(bool notify) {
  if (dead_) return;
  std::vector<std::uint32_t> progressed;
  bool progress = true;
  // Streams take turns one frame at a time; one without window keeps its turn without holding up the others.
  while (progress && !ready_.empty()) {
    progress = false;
    for (std::size_t n = ready_.size(); n > 0 && !ready_.empty(); --n) {
      const std::uint32_t sid = ready_.front();
      ready_.pop_front();
      auto* s = Find(sid);
      if (s == nullptr || !s->Scheduled) continue;
      const std::size_t pending = s->PendingSize();
      std::size_t take = 0;
      if (pending > 0) {
        const std::int64_t allow =
            std::min({connSendWindow_, s->SendWindow, std::int64_t{writer_.MaxFrameSize()}, std::int64_t(pending)});
        if (allow <= 0) {
          ready_.push_back(sid);
          continue;
        }
        take = static_cast<std::size_t>(allow);
      } else if (!s->EndQueued || s->LocalClosed) {
        s->Scheduled = false;
        continue;
      }
      const bool last = take == pending && s->EndQueued;
      AppendH2FrameHeader(out_, static_cast<std::uint32_t>(take), T::h2ftDATA, last ? kH2FlagEndStream : 0, sid);
      out_.append(s->Pending, s->PendingOffset, take);
      s->PendingOffset += take;
      if (s->PendingOffset == s->Pending.size()) {
        s->Pending.clear();
        s->PendingOffset = 0;
      }
      connSendWindow_ -= static_cast<std::int64_t>(take);
      s->SendWindow -= static_cast<std::int64_t>(take);
      dataSent_ += take;
      progress = true;
      if (notify && take > 0 && (progressed.empty() || progressed.back() != sid)) progressed.push_back(sid);
      if (last) {
        s->Scheduled = false;
        s->LocalClosed = true;
        FreeIfDone(*s);
      } else if (s->PendingSize() > 0) {
        ready_.push_back(sid);
      } else {
        s->Scheduled = false;
      }
    }
  }
  if (!notify) return;
  std::sort(progressed.begin(), progressed.end());
  progressed.erase(std::unique(progressed.begin(), progressed.end()), progressed.end());
  for (auto sid : progressed) {
    const auto* s = Find(sid);
    if (s == nullptr || s->EndQueued) continue;
    TkfxHTTP2EngineEvent e;
    e.Type = EV::h2evWritable;
    e.StreamIdentifier = sid;
    Emit(std::move(e));
  }
}

std::uint32_t TkfxHTTP2_ServerEngine::SubmitPushPromise(std::uint32_t assoc,
                                                        std::span<const TkfxHTTP2_TableEntry> request) {
  if (dead_ || goAwayReceived_ || goAwaySent_ || !peer_.EnablePush) return 0;
  const auto* s = Find(assoc);
  // RFC 9113 8.4: promised on a stream the client opened and we still send on.
  if (s == nullptr || s->Pushed || s->LocalClosed) return 0;
  if (pushedStreams_ >= peer_.MaxConcurrentStreams || lastPushed_ + 2 > kH2StreamIdMask) return 0;
  const TkfxHTTP2Fields fields = H2OutgoingFields(request);
  const auto method = H2FieldValue(fields, ":method");
  const auto scheme = H2FieldValue(fields, ":scheme");
  const auto authority = H2FieldValue(fields, ":authority");
  const auto path = H2FieldValue(fields, ":path");
  // 8.4: a promised request is safe and cacheable and carries no body.
  if (!method || (*method != "GET" && *method != "HEAD") || !scheme || scheme->empty() || !authority ||
      authority->empty() || !path || path->empty()) {
    return 0;
  }
  const std::uint32_t id = lastPushed_ + 2;
  std::vector<std::uint8_t> block;
  encoder_.Encode(fields, block);
  lastResponseEncoded_ = false;
  writer_.WritePushPromise(out_,
                           TkfxHTTP2_Frame_PushPromise{assoc, false, 0, id, std::string(block.begin(), block.end())});
  lastPushed_ = id;
  TkfxHTTP2_Stream& p = NewStream(id);
  p.Pushed = true;
  p.RemoteClosed = true;
  p.SendWindow = peer_.InitialWindowSize;
  ++pushedStreams_;
  return id;
}

// Unsent data goes with the stream, and no event is emitted because the caller asked for this
// itself. DATA still on its way is tolerated.
bool TkfxHTTP2_ServerEngine::ResetStream(std::uint32_t sid, Th2ErrorCodes code) {
  if (dead_ || Find(sid) == nullptr) return false;
  writer_.WriteRSTStream(out_, {sid, H2ErrorWireValue(code)});
  Free(sid, true);
  return true;
}

bool TkfxHTTP2_ServerEngine::SendPing(const TkfxHTTP2PingPayload& payload) {
  // An entry leaves the list when OnPing sees its ACK, so a peer that does not answer soon stops
  // further pings.
  if (dead_ || pings_.size() >= options_.MaxOutstandingPings) return false;
  writer_.WritePing(out_, TkfxHTTP2_Frame_Ping{0, false, payload});
  pings_.push_back(payload);
  return true;
}

void TkfxHTTP2_ServerEngine::SendGoAway(Th2ErrorCodes code, std::string_view debugData) {
  if (dead_) return;
  // With an error code the connection ends at once. With NO_ERROR running streams may finish,
  // while new requests are ignored and pushes are refused.
  if (code != C::h2erNO_ERROR) {
    ConnectionError(code, std::string(debugData));
    return;
  }
  goAwaySent_ = true;
  writer_.WriteGoAway(out_, {0, lastProcessed_, H2ErrorWireValue(code), std::string(debugData)});
}

}  // namespace corvane
