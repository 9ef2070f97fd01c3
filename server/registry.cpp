#include "server/registry.h"

#include <optional>

#include <algorithm>
#include <chrono>
#include <ctime>

#include "server/ws_server.h"
#include "support/text.h"

namespace corvane {

// Appends to the list without clearing it, one entry per matching item. Each queue is locked while
// the outer list is still locked, so code that takes both must keep that order to avoid a
// deadlock.
void TkfxQueueListChannels::GetChannels(std::string_view aID, std::vector<std::shared_ptr<TkfxQueueItemChannel>>& list) {
  auto queues = Locked();
  for (auto it = queues->rbegin(); it != queues->rend(); ++it) {
    auto items = (*it)->Locked();
    for (const auto& item : *items)
      if (item->ID() == aID) list.push_back(item);
  }
}

// An unknown channel leaves the list as it was. Items whose Connection() is null are skipped, and
// the shared pointers keep the others alive after the queue's lock is released.
void TkfxQueueListChannels::GetConnections(std::string_view aChannel,
                                           std::vector<std::shared_ptr<TkfxWSConnection>>& list) {
  auto queue = GetQueueByName(aChannel);
  if (!queue) return;
  auto items = queue->Locked();
  for (auto it = items->rbegin(); it != items->rend(); ++it)
    if (auto c = (*it)->Connection()) list.push_back(std::move(c));
}

namespace {
bool Listed(const std::vector<std::string>& list, const std::string& guid) {
  return std::any_of(list.begin(), list.end(), [&](const std::string& g) { return SameText(g, guid); });
}
// The stream's bytes from where it stands, which is where it is left: read once, sent to each from the same bytes.
std::string Remaining(TkfxStream& s) {
  const std::int64_t at = s.Position();
  std::string data = s.ReadAllText();
  s.SetPosition(at);
  return data;
}
// "yyyymmddhhnnsszzz", local time.
std::string PingStamp() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  // The remainder keeps just the milliseconds within the second: 12345 ms gives 345.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[64];
  // tm_year counts from 1900 and tm_mon from 0, hence the two additions: 99 and 0 print as 199901.
  // Zero padding keeps every field at a fixed width.
  std::snprintf(buf, sizeof buf, "%04d%02d%02d%02d%02d%02d%03d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms));
  return buf;
}
}  // namespace

TkfxCacheQueueListConnections& TkfxWSServerRegistry::Connections() {
  std::lock_guard<std::mutex> g(lock_);
  if (!connections_)
    connections_ = std::make_unique<TkfxCacheQueueListConnections>(options_.Connections.CacheSize,
                                                                   options_.Connections.GroupLevel);
  return *connections_;
}

TkfxQueueListChannels& TkfxWSServerRegistry::Channels() {
  std::lock_guard<std::mutex> g(lock_);
  if (!channels_) channels_ = std::make_unique<TkfxQueueListChannels>();
  return *channels_;
}

void TkfxWSServerRegistry::BindSubscriptions(TkfxWSConnection& conn) {
  if (!options_.Channels.Enabled) return;
  // The registry lives as long as the server, which outlives every connection's events.
  conn.FOnSubscription = onSubscription_;
  conn.FOnUnSubscription = onUnSubscription_;
}

void TkfxWSServerRegistry::DoSubscription(TkfxWSConnection& conn, const std::string& channel) {
  if (!options_.Channels.Enabled || destroying_()) return;
  Channels().AddItem(std::make_shared<TkfxQueueItemChannel>(conn.shared_from_this(), channel));
}

void TkfxWSServerRegistry::DoUnSubscription(TkfxWSConnection& conn, const std::string& channel) {
  if (!options_.Channels.Enabled || destroying_()) return;
  Channels().DeleteItem(channel, conn.Guid());
}

void TkfxWSServerRegistry::Register(TkfxWSConnection& conn) {
  if (!options_.Connections.Enabled || conn.Disconnected()) return;
  Connections().AddItem(std::make_shared<TkfxQueueItemConnection>(conn.shared_from_this()));
  Join(conn);
}

void TkfxWSServerRegistry::Join(TkfxWSConnection& conn) {
  if (!options_.Connections.Enabled) return;
  if (auto typed = std::dynamic_pointer_cast<TkfxWSConnectionServer>(conn.shared_from_this())) {
    std::shared_ptr<const Members> old;  // let go outside the lock
    std::lock_guard<std::mutex> g(membersLock_);
    if (!memberSeq_.emplace(&conn, nextSeq_).second) return;
    members_.emplace(nextSeq_++, std::move(typed));
    old = std::move(everyone_);
  }
}

void TkfxWSServerRegistry::Forget(TkfxWSConnection& conn) {
  if (options_.Channels.Enabled) Channels().DeleteItem(conn.Guid());
  if (options_.Connections.Enabled) Connections().DeleteItem(conn.Guid());
  Leave(conn);
}

void TkfxWSServerRegistry::Leave(TkfxWSConnection& conn) {
  std::shared_ptr<const Members> old;  // let go outside the lock: it may hold the last reference of others
  std::lock_guard<std::mutex> g(membersLock_);
  auto it = memberSeq_.find(&conn);
  if (it == memberSeq_.end()) return;
  members_.erase(it->second);
  memberSeq_.erase(it);
  old = std::move(everyone_);
}

std::shared_ptr<const TkfxWSServerRegistry::Members> TkfxWSServerRegistry::Everyone() {
  std::lock_guard<std::mutex> g(membersLock_);
  if (!everyone_) {
    auto list = std::make_shared<Members>();
    list->reserve(members_.size());
    for (auto it = members_.rbegin(); it != members_.rend(); ++it)
      if (auto c = it->second.lock()) list->push_back(std::move(c));
    everyone_ = std::move(list);
  }
  return everyone_;
}

// The broadcasts below reach the registry through these.
TkfxCacheQueueListConnections& TkfxWSServer_Indy_Base::Connections() { return FRegistry.Connections(); }
TkfxQueueListChannels& TkfxWSServer_Indy_Base::Channels() { return FRegistry.Channels(); }

void TkfxWSServer_Indy_Base::Broadcast(const std::string& aMessage, const std::string& aChannel,
                                       const std::string& aProtocol, const std::string& Exclude,
                                       const std::string& Include) {
  if (LoadBalancer.Enabled && FBalancerBroadcast) {
    FBalancerBroadcast(aMessage, aChannel, aProtocol, Exclude, Include);
    return;
  }
  LocalBroadcast(TCastKind::ckText, aMessage, aChannel, aProtocol, Exclude, Include, 0, TwsStreaming::stmNone);
}

void TkfxWSServer_Indy_Base::Broadcast(TkfxStream& aStream, const std::string& aChannel, const std::string& aProtocol,
                                       const std::string& Exclude, const std::string& Include, std::size_t aSize,
                                       TwsStreaming aStreaming) {
  const std::string data = Remaining(aStream);
  if (LoadBalancer.Enabled && FBalancerBroadcast) {
    FBalancerBroadcast(data, aChannel, aProtocol, Exclude, Include);
    return;
  }
  LocalBroadcast(TCastKind::ckStream, data, aChannel, aProtocol, Exclude, Include, aSize, aStreaming);
}

// Goes straight to LocalBroadcast even when the balancer is enabled. The channel and protocol are
// left empty because the ping branch there never tests them.
void TkfxWSServer_Indy_Base::Ping(const std::string& aText) {
  LocalBroadcast(TCastKind::ckPing, aText.empty() ? PingStamp() : aText, "", "", "", "", 0, TwsStreaming::stmNone);
}

void TkfxWSServer_Indy_Base::LocalBroadcast(TCastKind kind, std::string_view data, const std::string& aChannel,
                                            const std::string& aProtocol, const std::string& Exclude,
                                            const std::string& Include, std::size_t aSize, TwsStreaming aStreaming) {
  const auto exclude = SplitString(Exclude, ','), include = SplitString(Include, ',');
  // Typed once as they are gathered (each keeps its own reference, no second count): the loop below then
  // touches each connection without a cast.
  std::vector<std::shared_ptr<TkfxWSConnectionServer>> targets;
  // Everyone, as the registry keeps them typed: shared, not copied (a ping also visits connections that have
  // ended, which the registry has let go, so it walks the contexts).
  std::shared_ptr<const TkfxWSServerRegistry::Members> everyone;
  const auto take = [&targets](std::shared_ptr<TkfxContextData> d) {
    if (auto* c = dynamic_cast<TkfxWSConnectionServer*>(d.get())) targets.emplace_back(std::move(d), c);
  };
  // The channel's own queue when the registry keeps channels: its members need no further test.
  const bool viaChannel = !aChannel.empty() && Optimizations.Channels.Enabled;
  if (viaChannel) {
    std::vector<std::shared_ptr<TkfxWSConnection>> members;
    Channels().GetConnections(aChannel, members);
    targets.reserve(members.size());
    for (auto& m : members)
      if (auto* c = dynamic_cast<TkfxWSConnectionServer*>(m.get())) targets.emplace_back(std::move(m), c);
  } else if (kind != TCastKind::ckPing && Optimizations.Connections.Enabled) {
    everyone = FRegistry.Everyone();
  } else {
    auto contexts = LockList();
    targets.reserve(contexts.size());
    for (auto it = contexts.rbegin(); it != contexts.rend(); ++it) take((*it)->SharedData());
  }
  const auto& visit = everyone ? *everyone : targets;
  // Many sockets: on epoll loops their loops send (fewer wake-ups, and texts coalesced for clients the
  // publisher outpaces). One target is written at once.
  std::optional<TkfxIOHandler::BulkWriteScope> bulk;
  if (visit.size() > 1) bulk.emplace();
  // The frame is made once: every connection that sends it as it stands refers to it (compressed ones, queued
  // ones and other transports make their own).
  TkfxSharedFrame frame;
  if (visit.size() > 1 && kind == TCastKind::ckText)
    frame = TkfxWSConnectionServer::SharedFrame(FFramePool, TOpcode::opText, data);
  if (visit.size() > 1 && kind == TCastKind::ckStream && aStreaming == TwsStreaming::stmNone &&
      (aSize == 0 || data.size() <= aSize))
    frame = TkfxWSConnectionServer::SharedFrame(FFramePool, TOpcode::opBinary, data);
  // Copies: a heartbeat handler may destroy the server, and the handler's own closure with it.
  decltype(OnBeforeHeartBeat) beforeHeartBeat;
  std::shared_ptr<TickGate> gate;
  if (kind == TCastKind::ckPing) {
    beforeHeartBeat = OnBeforeHeartBeat;
    gate = tickGate_;
  }
  for (const auto& c : visit) {
    TkfxWSConnectionServer* conn = c.get();
    if (!conn->Enabled()) continue;
    if (conn->Disconnected() && kind != TCastKind::ckPing) continue;
    if (Listed(exclude, conn->Guid()) || (!include.empty() && !Listed(include, conn->Guid()))) continue;
    try {
      if (kind == TCastKind::ckPing) {
        bool handled = false;
        if (beforeHeartBeat) {
          beforeHeartBeat(*this, *conn, handled);
          if (TicksEnded(*gate)) return;  // the handler destroyed the server (from a heartbeat tick)
        }
        conn->FCustomHeartBeat = handled;
        if (!handled) conn->Ping(data);
        continue;
      }
      if (conn->Transport == TwsTransport::trpHTTP2 || !SameText(conn->Protocol, aProtocol)) continue;
      if (!viaChannel && !conn->Subscribed(aChannel)) continue;
      if (kind == TCastKind::ckText) conn->WriteDataShared(data, frame);
      else conn->WriteBinaryShared(data, aSize, aStreaming, frame);
    } catch (const EkfxSilentException&) {
    } catch (const std::exception& e) {
      DoException(*conn, e);  // the others still get theirs
    }
  }
}

bool TkfxWSServer_Indy_Base::WriteData(const std::string& aGuid, const std::string& aMessage) {
  return SendToGuid(aGuid, aMessage, [&](TkfxWSConnectionServer& c) { c.WriteData(aMessage); });
}

bool TkfxWSServer_Indy_Base::WriteData(const std::string& aGuid, TkfxStream& aStream, std::size_t aSize,
                                       TwsStreaming aStreaming) {
  const std::string data = Remaining(aStream);
  return SendToGuid(aGuid, data, [&](TkfxWSConnectionServer& c) { c.WriteBinary(data, aSize, aStreaming); });
}

// Returns true when the local send finished without throwing, or else whatever the balancer hook
// returns. A local failure is reported through DoError and then still falls through to the hook.
bool TkfxWSServer_Indy_Base::SendToGuid(const std::string& aGuid, const std::string& data,
                                        const std::function<void(TkfxWSConnectionServer&)>& send) {
  bool sent = false;
  auto c = std::dynamic_pointer_cast<TkfxWSConnectionServer>(GetConnectionByGuid(aGuid));
  if (c && c->Enabled() && !c->Disconnected()) {
    try {
      send(*c);
      sent = true;
    } catch (const std::exception& e) {
      DoError(*c, e.what());
    }
  }
  // Not sent here: the balancer link may know where that GUID lives.
  if (!sent && LoadBalancer.Enabled && FBalancerWriteData) sent = FBalancerWriteData(aGuid, data);
  return sent;
}

// Uses the connection registry when it is enabled, otherwise a linear scan that compares GUIDs
// exactly. Returns null when nothing matches.
std::shared_ptr<TkfxWSConnection> TkfxWSServer_Indy_Base::GetConnectionByGuid(const std::string& aGuid) {
  if (Optimizations.Connections.Enabled) return Connections().GetConnection(aGuid);
  for (const auto& ctx : LockList()) {
    auto c = std::dynamic_pointer_cast<TkfxWSConnection>(ctx->SharedData());
    if (c && c->Guid() == aGuid) return c;
  }
  return nullptr;
}

// Null means either an index past the end or a context whose data is not a TkfxWSConnection.
// Positions can shift as clients come and go, so an index should not be kept between calls.
std::shared_ptr<TkfxWSConnection> TkfxWSServer_Indy_Base::GetConnectionByIndex(std::size_t Index) {
  auto contexts = LockList();
  if (Index >= contexts.size()) return nullptr;
  return std::dynamic_pointer_cast<TkfxWSConnection>(contexts[Index]->SharedData());
}

// Walks from the last context to the first, passing over connections that are inactive or already
// disconnected. Each one is marked before its peer is disconnected, so the mark stands even if
// DisconnectPeer throws.
void TkfxWSServer_Indy_Base::DisconnectAll() {
  auto contexts = LockList();
  for (auto it = contexts.rbegin(); it != contexts.rend(); ++it) {
    auto c = std::dynamic_pointer_cast<TkfxWSConnection>((*it)->SharedData());
    if (!c || !c->Active() || c->Disconnected()) continue;
    try {
      c->MarkDisconnected();
      c->DisconnectPeer();
    } catch (const std::exception& e) {
      DoException(*c, e);
    }
  }
}

}  // namespace corvane
