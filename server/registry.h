#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "server/options.h"
#include "support/queue_containers.h"
#include "websocket/connection.h"

namespace corvane {

// The GUID registry's item: one live connection under its GUID. The registry does not keep the connection
// alive: forgetting the item forgets the connection, and a connection gone meanwhile is simply not found.
class TkfxQueueItemConnection : public TkfxQueueItemBase {
 public:
  explicit TkfxQueueItemConnection(const std::shared_ptr<TkfxWSConnection>& c) { SetConnection(c); }
  std::shared_ptr<TkfxWSConnection> Connection() const { return connection_.lock(); }
  // Also sets the id to the connection's GUID (before the item is added anywhere).
  void SetConnection(const std::shared_ptr<TkfxWSConnection>& c) {
    connection_ = c;
    SetID(c ? c->Guid() : std::string());
  }

 private:
  std::weak_ptr<TkfxWSConnection> connection_;
};

// Live connections by GUID, in buckets of GUIDs that share their first GroupLevel characters.
class TkfxCacheQueueListConnections : public TkfxCacheQueueList<TkfxQueueItemConnection> {
 public:
  TkfxCacheQueueListConnections(int cacheSize, int groupLevel) {
    SetCacheSize(cacheSize);
    SetGroupLevel(groupLevel);
  }
  std::shared_ptr<TkfxWSConnection> GetConnection(std::string_view aGuid) {
    auto item = GetItem(aGuid);
    return item ? item->Connection() : nullptr;
  }
};

// A connection's membership of one channel: id = its GUID, queue = the channel name.
class TkfxQueueItemChannel : public TkfxQueueNameItemBase {
 public:
  TkfxQueueItemChannel(const std::shared_ptr<TkfxWSConnection>& c, std::string channel)
      : TkfxQueueNameItemBase(c->Guid(), std::move(channel)), connection_(c) {}
  std::shared_ptr<TkfxWSConnection> Connection() const { return connection_.lock(); }

 private:
  std::weak_ptr<TkfxWSConnection> connection_;
};

// One named queue per channel (names compared exactly), holding its members.
class TkfxQueueListChannels : public TkfxQueueNameListBase<TkfxQueueItemChannel> {
 public:
  // The membership items of that connection id, from every channel, last channel first.
  void GetChannels(std::string_view aID, std::vector<std::shared_ptr<TkfxQueueItemChannel>>& list);
  // The members of that channel (its queue is created when absent), last member first. The members are copied
  // under the channel's lock, so what is done with them afterwards holds no registry lock.
  void GetConnections(std::string_view aChannel, std::vector<std::shared_ptr<TkfxWSConnection>>& list);
};

// The server's registries: live connections by GUID and channel memberships, each made on first use (with the
// sizes the options have then). The connections' subscribe and unsubscribe events are bound to its channel
// handlers, so a membership changes here and nowhere else.
class TkfxWSServerRegistry {
 public:
  // options: the server's Optimizations, read at each use; destroying: the server is being taken apart (its
  // connections' events then change nothing).
  TkfxWSServerRegistry(const TkfxWSOptimizations& options, std::function<bool()> destroying)
      : options_(options), destroying_(std::move(destroying)) {}
  TkfxWSServerRegistry(const TkfxWSServerRegistry&) = delete;
  TkfxWSServerRegistry& operator=(const TkfxWSServerRegistry&) = delete;

  TkfxCacheQueueListConnections& Connections();
  TkfxQueueListChannels& Channels();
  // At connection set-up, with Channels.Enabled: the connection's FOnSubscription and FOnUnSubscription raise
  // DoSubscription and DoUnSubscription here. Without it they stay unset and subscriptions stay the connection's.
  void BindSubscriptions(TkfxWSConnection& conn);
  // The channel-registry handlers: the connection joins (once; a second join is refused without effect) or leaves
  // the channel's queue.
  void DoSubscription(TkfxWSConnection& conn, const std::string& channel);
  void DoUnSubscription(TkfxWSConnection& conn, const std::string& channel);
  // The connect notification: reachable by its GUID (with Connections.Enabled) until Forget; joins too.
  void Register(TkfxWSConnection& conn);
  // In the list a broadcast to everyone walks (once; with Connections.Enabled), from the moment the connection
  // opens: its handshake answer may reach the peer before the connect notification runs, and what the peer is
  // sent from then on must reach it. Leave takes it out again when the answer never left; Forget does otherwise.
  void Join(TkfxWSConnection& conn);
  void Leave(TkfxWSConnection& conn);
  // The disconnect notification: out of every channel and the GUID registry (the connection itself stays).
  void Forget(TkfxWSConnection& conn);
  // With Connections.Enabled: every registered connection, the latest first, typed, as a broadcast to all walks
  // them. The list is made once after each change and shared by the broadcasts until the next one, so a
  // broadcast costs no copy, cast or reference count per connection; it keeps its connections alive only while a
  // broadcast holds it (a change lets the registry's own copy go).
  using Members = std::vector<std::shared_ptr<TkfxWSConnectionServer>>;
  std::shared_ptr<const Members> Everyone();

 private:
  const TkfxWSOptimizations& options_;
  std::function<bool()> destroying_;
  // What BindSubscriptions gives each connection: one pair for all of them (the registry outlives their events).
  const TkfxWSConnection::TkfxSubscriptionEvent::Shared onSubscription_ =
      TkfxWSConnection::TkfxSubscriptionEvent::MakeShared(
          [this](TkfxWSConnection& c, const std::string& channel) { DoSubscription(c, channel); });
  const TkfxWSConnection::TkfxSubscriptionEvent::Shared onUnSubscription_ =
      TkfxWSConnection::TkfxSubscriptionEvent::MakeShared(
          [this](TkfxWSConnection& c, const std::string& channel) { DoUnSubscription(c, channel); });
  std::mutex lock_;  // guards making the two lists, not their contents (each has its own locks)
  std::unique_ptr<TkfxCacheQueueListConnections> connections_;
  std::unique_ptr<TkfxQueueListChannels> channels_;
  std::mutex membersLock_;  // guards the three below
  std::map<std::uint64_t, std::weak_ptr<TkfxWSConnectionServer>> members_;  // by registration, oldest first
  std::unordered_map<const TkfxWSConnection*, std::uint64_t> memberSeq_;
  std::uint64_t nextSeq_ = 0;
  std::shared_ptr<const Members> everyone_;  // made from members_ when first asked for after a change
};

}  // namespace corvane
