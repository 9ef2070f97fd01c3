#include "http2/server_connection.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <thread>

#include "support/exceptions.h"

namespace corvane {

namespace {
// One read from a content stream: a few frames' worth, so a large file never sits in memory.
constexpr std::size_t kChunk = 64 * 1024;
}  // namespace

TkfxHTTP2ServerConnection::TkfxHTTP2ServerConnection(TkfxHTTP2EngineOptions options, std::weak_ptr<TkfxContext> ctx,
                                                     std::weak_ptr<std::recursive_mutex> writeLock)
    : Engine(std::move(options)), ctx_(std::move(ctx)), writeLock_(std::move(writeLock)) {}

TkfxHTTP2ServerConnection::~TkfxHTTP2ServerConnection() { AbandonAllLocked(); }

void TkfxHTTP2ServerConnection::AddRequest(TkfxHTTP2Request&& r) {
  if (spareRequests_.empty()) {
    const std::uint32_t sid = r.StreamIdentifier;
    Requests.emplace(sid, std::move(r));
    return;
  }
  auto node = std::move(spareRequests_.back());
  spareRequests_.pop_back();
  // A map key can only be changed while its node is outside the map, so the new identifier is set
  // before the insert. The node still carries the identifier of the request it held before.
  node.key() = r.StreamIdentifier;
  node.mapped() = std::move(r);
  Requests.insert(std::move(node));
}

TkfxHTTP2Request TkfxHTTP2ServerConnection::NewRequestLocked() {
  // The two pools grow and shrink together, so a request gets either two reused records or two new
  // ones.
  if (spareReq_.empty() || spareResp_.empty()) return TkfxHTTP2Request();
  TkfxHTTP2Request r(std::move(spareReq_.back()), std::move(spareResp_.back()));
  spareReq_.pop_back();
  spareResp_.pop_back();
  return r;
}

void TkfxHTTP2ServerConnection::RecycleLocked(TkfxHTTP2Request& r) {
  // Checking one pool's size bounds both. Records beyond the 16 kept stay with r and go when it
  // does.
  if (!r.Req || !r.Resp || spareReq_.size() >= kSpareRequests) return;
  r.Req->Reset();
  r.Resp->Reset();
  spareReq_.push_back(std::move(r.Req));
  spareResp_.push_back(std::move(r.Resp));
}

void TkfxHTTP2ServerConnection::RemoveRequest(std::map<std::uint32_t, TkfxHTTP2Request>::iterator it) {
  auto node = Requests.extract(it);
  if (spareRequests_.size() < kSpareRequests) {
    // What the request held goes now; the node keeps no record of its own (the next request brings its own).
    node.mapped().Req.reset();
    node.mapped().Resp.reset();
    node.mapped().Auth = {};
    spareRequests_.push_back(std::move(node));
  }
}

// --- Time limits

namespace {
using Clock = std::chrono::steady_clock;
constexpr Clock::time_point kNever = Clock::time_point::max();
Clock::time_point Plus(Clock::time_point since, int ms) {
  return since == kNever || ms <= 0 ? kNever : since + std::chrono::milliseconds(ms);
}
}  // namespace

void TkfxHTTP2ServerConnection::NoteWaitsLocked(Clock::time_point now) {
  // Idle: nothing of any stream is left to do, in either direction. (The preface and a begun header block have
  // the head time limit of their own.)
  const bool inBlock = Engine.InHeaderBlock();
  const bool busy = Engine.StreamCount() > 0 || !Requests.empty() || !Ready.empty() || !Sending.empty() || Serving;
  if (busy || inBlock || !Engine.SettingsReceived()) idleSince_ = kNever;
  else if (idleSince_ == kNever) idleSince_ = now;
  if (!inBlock) headSince_ = kNever;
  else if (headSince_ == kNever) headSince_ = now;
  // A stall: a response body is held back by the peer and not one DATA octet has left since it was last seen
  // moving. A body whose live source has nothing yet waits on its upstream, which the forwarding limits bound.
  recheckAt_ = kNever;
  if (!HeldBackLocked()) {
    stallSince_ = kNever;
    if (!Sending.empty()) recheckAt_ = Plus(now, Limits.SendTimeOut);
  } else if (stallSince_ == kNever || Engine.DataOctetsSent() != sentAtStall_) {
    stallSince_ = now;
    sentAtStall_ = Engine.DataOctetsSent();
  }
}

bool TkfxHTTP2ServerConnection::HeldBackLocked() const {
  if (Engine.SendBlocked()) return true;
  return std::any_of(Sending.begin(), Sending.end(), [](const auto& s) { return !s.second.SourceWaits; });
}

Th2TimeLimit TkfxHTTP2ServerConnection::ExpiredLocked(Clock::time_point now) const {
  if (Engine.Closed()) return Th2TimeLimit::h2tlNone;
  if (!Engine.SettingsReceived() && now >= Plus(StartedAt, Limits.HeadTimeOut)) return Th2TimeLimit::h2tlPreface;
  if (now >= Plus(headSince_, Limits.HeadTimeOut)) return Th2TimeLimit::h2tlHeaderBlock;
  if (now >= Plus(idleSince_, Limits.KeepAliveTimeOut)) return Th2TimeLimit::h2tlIdle;
  if (now >= Plus(stallSince_, Limits.SendTimeOut)) return Th2TimeLimit::h2tlSend;
  return Th2TimeLimit::h2tlNone;
}

std::vector<std::uint32_t> TkfxHTTP2ServerConnection::StalledBodiesLocked(Clock::time_point now) const {
  std::vector<std::uint32_t> stalled;
  if (Limits.BodyIdleTimeOut <= 0) return stalled;
  for (const auto& [sid, r] : Requests)
    if (!r.Answered && now >= Plus(r.LastBodyAt, Limits.BodyIdleTimeOut)) stalled.push_back(sid);
  return stalled;
}

Clock::time_point TkfxHTTP2ServerConnection::NextLimitLocked() const {
  if (Engine.Closed()) return kNever;
  Clock::time_point next = std::min({Plus(headSince_, Limits.HeadTimeOut), Plus(idleSince_, Limits.KeepAliveTimeOut),
                                     Plus(stallSince_, Limits.SendTimeOut), recheckAt_});
  if (!Engine.SettingsReceived()) next = std::min(next, Plus(StartedAt, Limits.HeadTimeOut));
  if (Limits.BodyIdleTimeOut > 0)
    for (const auto& [sid, r] : Requests)
      if (!r.Answered) next = std::min(next, Plus(r.LastBodyAt, Limits.BodyIdleTimeOut));
  return next;
}

bool TkfxHTTP2ServerConnection::WakeNeededLocked(Clock::time_point now, Clock::time_point& when) {
  if (wakeAt_ <= now) wakeAt_ = kNever;  // the pass asked for has come (or its wake was lost to a pause)
  when = NextLimitLocked();
  if (when == kNever || when >= wakeAt_) return false;
  wakeAt_ = when;
  return true;
}

void TkfxHTTP2ServerConnection::FlushLocked() {
  if (Engine.OutputSize() == 0) return;
  std::string out = Engine.TakeOutput();
  auto ctx = ctx_.lock();
  auto writeLock = writeLock_.lock();
  if (!ctx || !writeLock) return;
  std::lock_guard<std::recursive_mutex> g(*writeLock);
  ctx->Connection().IOHandler().Write(out);
}

void TkfxHTTP2ServerConnection::FlushIfBigLocked() {
  if (Engine.OutputSize() >= kChunk) FlushLocked();
}

std::size_t TkfxHTTP2ServerConnection::Backlog() const {
  auto ctx = ctx_.lock();
  return ctx ? ctx->Connection().IOHandler().PendingBytes() : 0;
}

bool TkfxHTTP2ServerConnection::PumpLocked(std::size_t maxBacklog) {
  std::string chunk;
  for (auto it = Sending.begin(); it != Sending.end();) {
    const std::uint32_t sid = it->first;
    TkfxHTTP2Sending& s = it->second;
    bool gone = false;
    s.SourceWaits = false;
    for (;;) {
      const std::size_t room = Engine.BodyRoom(sid);
      if (room == 0) {
        // Ended, reset by the peer, or its pending octets wait for window.
        gone = !Engine.StreamState(sid) || Engine.StreamState(sid) == Th2StreamState::h2ssClosed;
        break;
      }
      if (maxBacklog > 0 && Backlog() > maxBacklog) break;
      if (!s.Stream) {
        const std::size_t n = std::min(room, s.Text.size() - s.Offset);
        const bool last = s.Offset + n == s.Text.size();
        Engine.SubmitData(sid, std::string_view(s.Text).substr(s.Offset, n), last);
        s.Offset += n;
        FlushIfBigLocked();
        if (last) {
          gone = true;
          break;
        }
        continue;
      }
      if (auto* live = dynamic_cast<TkfxLiveStream*>(s.Stream.get())) {
        // Its length may be unknown (Left < 0): it ends where its source ends.
        std::size_t want = std::min(room, kChunk);
        if (s.Left >= 0) want = static_cast<std::size_t>(std::min(s.Left, static_cast<std::int64_t>(want)));
        chunk.resize(want);
        std::size_t n = 0;
        const auto a = want > 0 ? live->ReadAvailable(chunk.data(), want, n) : TkfxLiveStream::TAvailable::avEnd;
        if (a == TkfxLiveStream::TAvailable::avNotYet) {
          s.SourceWaits = true;  // its source calls back when there is more
          break;
        }
        if (a == TkfxLiveStream::TAvailable::avFailed) {
          // Broken off at its source: the peer must not take what it got for the whole body.
          Engine.ResetStream(sid, Th2ErrorCodes::h2erINTERNAL_ERROR);
          gone = true;
          break;
        }
        if (s.Left >= 0) s.Left -= static_cast<std::int64_t>(n);
        const bool last = a == TkfxLiveStream::TAvailable::avEnd || s.Left == 0;
        Engine.SubmitData(sid, std::string_view(chunk.data(), n), last);
        FlushIfBigLocked();
        if (last) {
          gone = true;
          break;
        }
        continue;
      }
      const std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(
          s.Left, static_cast<std::int64_t>(std::min(room, kChunk))));
      chunk.resize(want);
      const std::size_t n = want > 0 ? s.Stream->ReadFully(chunk.data(), want) : 0;
      s.Left -= static_cast<std::int64_t>(n);
      // A stream shorter than it said ends the body where it ends.
      const bool last = s.Left <= 0 || n < want;
      Engine.SubmitData(sid, std::string_view(chunk.data(), n), last);
      FlushIfBigLocked();
      if (last) {
        gone = true;
        break;
      }
    }
    it = gone ? Sending.erase(it) : std::next(it);
  }
  return !Sending.empty();
}

void TkfxHTTP2ServerConnection::PumpFromSource(std::size_t maxBacklog, int idleMs) {
  // On the source's thread, which may wait: while the socket's output is behind, it waits for it to go (nothing
  // else pumps a body whose peer has window to spare), as long as the output moves.
  auto moved = std::chrono::steady_clock::now();
  std::size_t least = SIZE_MAX;
  for (;;) {
    std::size_t backlog = 0;
    try {
      std::lock_guard<std::mutex> g(Lock);
      const bool more = PumpLocked(maxBacklog);
      FlushLocked();
      // A body held back from now on starts its stall now, not at the connection's next pass.
      NoteWaitsLocked(std::chrono::steady_clock::now());
      backlog = Backlog();
      if (!more || maxBacklog == 0 || backlog <= maxBacklog) return;  // windows or the source call again
    } catch (const EkfxException&) {
      return;  // the socket failed: its reader ends the connection
    }
    const auto now = std::chrono::steady_clock::now();
    if (backlog < least) {
      least = backlog;
      moved = now;
    } else if (now - moved > std::chrono::milliseconds(idleMs)) {
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

bool TkfxHTTP2ServerConnection::Ping(const TkfxHTTP2PingPayload& payload) {
  std::lock_guard<std::mutex> g(Lock);
  if (!Engine.SendPing(payload)) return false;
  FlushLocked();
  return true;
}

void TkfxHTTP2ServerConnection::GoAway(Th2ErrorCodes code, std::string_view debug) {
  std::lock_guard<std::mutex> g(Lock);
  Engine.SendGoAway(code, debug);
  // Only EkfxException is swallowed here; Ping lets a failed flush reach its caller.
  try {
    FlushLocked();
  } catch (const EkfxException&) {
  }
}

void TkfxHTTP2ServerConnection::Abandon(TkfxHTTP2Request& r) {
  if (!r.Req->PostStream) return;
  // The flag is cleared before the hook runs, and the stream is released after it, so the hook
  // sees an incomplete body with its stream still there. A second call finds no stream and does
  // nothing.
  r.Req->PostStreamComplete = false;
  if (OnAbandon) OnAbandon(*r.Req);
  r.Req->PostStream.reset();
}

void TkfxHTTP2ServerConnection::AbandonAllLocked() {
  for (auto& [sid, r] : Requests) Abandon(r);
  Requests.clear();
  for (auto& r : Ready) Abandon(r);
  Ready.clear();
  Sending.clear();
}

}  // namespace corvane
