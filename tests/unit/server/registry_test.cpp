#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/streams.h"
#include "tests/unit/server/server_fixture.h"
#include "tests/unit/server/ws_client.h"
#include "tests/unit/test_client.h"

namespace {

using namespace corvane;
using namespace corvane::testing;
using Ev = TkfxWSFrameReader::Event;

// Connections in the order they connected, as the server sees them.
struct Seen {
  std::mutex lock;
  std::vector<std::shared_ptr<TkfxWSConnection>> conns;
  void Add(TkfxWSConnection& c) {
    std::lock_guard<std::mutex> g(lock);
    conns.push_back(c.shared_from_this());
  }
  std::size_t Count() {
    std::lock_guard<std::mutex> g(lock);
    return conns.size();
  }
  TkfxWSConnection& operator[](std::size_t i) {
    std::lock_guard<std::mutex> g(lock);
    return *conns.at(i);
  }
};

// Messages (and pings, as "ping:<payload>") a client gets until the text "end".
std::vector<std::string> Received(WSClient& c) {
  std::vector<std::string> got;
  for (std::string data;;) {
    const Ev e = c.Next(data);
    if (e == Ev::Message && data == "end") return got;
    if (e == Ev::Message) got.push_back(data);
    else if (e == Ev::Ping) got.push_back("ping:" + data);
    else if (e != Ev::Pong) return got;  // time-out or close: what came so far
  }
}

TEST_F(ServerTest, BroadcastsReachWhomTheirRulesSay) {
  for (const bool channels : {true, false}) {
    SCOPED_TRACE(channels ? "channel registry on" : "channel registry off");
    SetUp();
    server->Optimizations.Channels.Enabled = channels;
    Seen seen;
    server->OnConnect = [&](TkfxWSConnection& c) { seen.Add(c); };
    server->RegisterProtocol("chat");  // after OnConnect: the protocol object carries a copy of it
    const int port = Start();
    // a: no sub-protocol, in "Room"; b: "chat", in "room"; c: no sub-protocol, in no channel.
    WSClient a(port);
    ASSERT_TRUE(WaitFor([&] { return seen.Count() == 1; }));
    WSClient b(port, "Sec-WebSocket-Protocol: chat\r\n");
    ASSERT_TRUE(WaitFor([&] { return seen.Count() == 2; }));
    WSClient c(port);
    ASSERT_TRUE(WaitFor([&] { return seen.Count() == 3; }));
    seen[0].DoSubscribe("Room");
    seen[1].DoSubscribe("room");
    seen[1].DoSubscribe("room");  // twice is once
    const std::string ga = seen[0].Guid(), gc = seen[2].Guid();

    server->Broadcast("all without a sub-protocol");
    server->Broadcast("chat only", "", "chat");
    server->Broadcast("room", "room");
    server->Broadcast("room in chat", "room", "CHAT");
    server->Broadcast("two names", "Room,Other");
    server->Broadcast("included but excluded", "", "", ga, ga + "," + gc);
    TkfxStringStream stream("streamed");
    server->Broadcast(stream, "", "chat");
    EXPECT_TRUE(server->WriteData(gc, "to c"));
    EXPECT_FALSE(server->WriteData("{00000000-0000-0000-0000-000000000000}", "to nobody"));
    server->Ping();
    for (std::size_t i = 0; i < 3; ++i) EXPECT_TRUE(server->WriteData(seen[i].Guid(), "end"));

    // The channel registry matches the one queue named exactly so; without it each name of the list is
    // matched against the connection's subscriptions, regardless of case.
    const std::vector<std::string> wantA =
        channels ? std::vector<std::string>{"all without a sub-protocol"}
                 : std::vector<std::string>{"all without a sub-protocol", "room", "two names"};
    std::vector<std::string> got = Received(a);
    ASSERT_FALSE(got.empty());
    ASSERT_EQ(got.back().substr(0, 5), "ping:");
    EXPECT_EQ(got.back().size(), 5u + 17u) << got.back();  // a 17-digit time stamp
    got.pop_back();
    EXPECT_EQ(got, wantA);
    got = Received(b);
    ASSERT_FALSE(got.empty());
    got.pop_back();
    EXPECT_EQ(got, (std::vector<std::string>{"chat only", "room in chat", "streamed"}));
    got = Received(c);
    ASSERT_FALSE(got.empty());
    got.pop_back();
    EXPECT_EQ(got, (std::vector<std::string>{"all without a sub-protocol", "included but excluded", "to c"}));

    // Gone from the registries with the connection.
    a.ShutdownWrite();
    EXPECT_TRUE(WaitFor([&] { return !server->GetConnectionByGuid(ga) || !server->GetConnectionByGuid(ga)->Active(); }));
    EXPECT_TRUE(WaitFor([&] { return !server->WriteData(ga, "late"); }));
    server->SetActive(false);
  }
}

TEST_F(ServerTest, GuidSendsDisconnectAllAndTheBalancerSeam) {
  Seen seen;
  server->OnConnect = [&](TkfxWSConnection& c) { seen.Add(c); };
  std::atomic<int> disconnects{0};
  server->OnDisconnect = [&](TkfxWSConnection&, int) { ++disconnects; };
  server->SetKeepAlive(true);
  const int port = Start();
  // A kept-alive HTTP connection is in the context list but not in the GUID registry.
  RawClient http(port);
  http.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  http.ReadUntil("404");
  auto plain = server->GetConnectionByIndex(0);
  ASSERT_TRUE(plain);
  EXPECT_FALSE(server->WriteData(plain->Guid(), "not for plain HTTP"));
  EXPECT_FALSE(server->GetConnectionByIndex(5));

  WSClient a(port), b(port);
  ASSERT_TRUE(WaitFor([&] { return seen.Count() == 2; }));
  EXPECT_EQ(server->GetConnectionByGuid(seen[1].Guid()).get(), &seen[1]);
  EXPECT_EQ(server->Count(), 3u);

  // With the load balancer on, broadcasts go to its link only.
  std::vector<std::string> relayed;
  server->FBalancerBroadcast = [&](const std::string& m, const std::string&, const std::string&, const std::string&,
                                   const std::string&) { relayed.push_back(m); };
  server->LoadBalancer.Enabled = true;
  server->Broadcast("via the balancer");
  server->LoadBalancer.Enabled = false;
  EXPECT_EQ(relayed, std::vector<std::string>{"via the balancer"});
  std::string data;
  EXPECT_EQ(a.Next(data, 300), Ev::NeedMore);

  server->DisconnectAll();
  EXPECT_TRUE(a.WaitClosed());
  EXPECT_TRUE(b.WaitClosed());
  EXPECT_TRUE(http.WaitClosed());
  EXPECT_TRUE(WaitFor([&] { return disconnects == 2; }));
  server->DisconnectAll();  // the ones marked already are passed over
  EXPECT_EQ(disconnects, 2);
}

}  // namespace

namespace {

TEST_F(ServerTest, AClientThatDoesNotReadIsCutOffAndTheBroadcastGoesOn) {
  // A broadcast never waits for a reader (on threads of their own as on the loops); past the output limit the
  // reader that does not read is dropped through the error path.
  server->Limits.MaxOutputPending = 256 * 1024;
  Seen seen;
  server->OnConnect = [&](TkfxWSConnection& c) { seen.Add(c); };
  std::mutex lock;
  std::vector<std::string> errors;
  server->OnError = [&](TkfxWSConnection& c, const std::string& e) {
    std::lock_guard<std::mutex> g(lock);
    errors.push_back(c.Guid() + " " + e);
  };
  const int port = Start();
  WSClient reader(port);
  ASSERT_TRUE(WaitFor([&] { return seen.Count() == 1; }));
  WSClient stalled(port);
  ASSERT_TRUE(WaitFor([&] { return seen.Count() == 2; }));
  const std::string stalledGuid = seen[1].Guid();
  constexpr int kMessages = 200;  // 12.5 MiB in all: more than the kernel holds for a peer that never reads
  const std::string big(64 * 1024, 'b');
  std::atomic<int> got{0};
  std::atomic<bool> readerGone{false};  // the reading client stopped getting messages: the publisher stops too
  std::thread publisher([&] {
    // At the pace of the client that reads, as a healthy reader is served: only the stalled one piles up.
    for (int i = 0; i < kMessages && !readerGone; ++i) {
      WaitFor([&] { return got >= i - 4 || readerGone; }, 10000);
      server->Broadcast(big);
    }
  });
  for (std::string data; got < kMessages;) {
    if (reader.Next(data, 10000) != Ev::Message) break;
    if (data == big) ++got;
  }
  readerGone = true;
  publisher.join();
  EXPECT_EQ(got, kMessages) << "the reading client got every message";
  EXPECT_TRUE(stalled.WaitClosed()) << "the one that does not read is cut off";
  EXPECT_TRUE(WaitFor([&] {
    std::lock_guard<std::mutex> g(lock);
    return errors.size() == 1;
  }));
  std::lock_guard<std::mutex> g(lock);
  ASSERT_EQ(errors.size(), 1u) << errors.back();
  EXPECT_EQ(errors[0], stalledGuid + " Output limit exceeded: the peer does not read what it is sent");
}

TEST_F(ServerTest, ASubscriberThatNeverReadsThroughTenThousandBroadcastsHoldsBoundedOutputAndIsDropped) {
  // Broadcast frames are shared, but what a subscriber that never reads has waiting still counts against the
  // output limit (the frames' octets and a record for each): it is cut off at the limit, and the subscribers
  // that read get every message, in order.
  constexpr std::size_t kLimit = 1024 * 1024;
  server->Limits.MaxOutputPending = kLimit;
  Seen seen;
  server->OnConnect = [&](TkfxWSConnection& c) { seen.Add(c); };
  std::mutex lock;
  std::vector<std::string> errors;
  server->OnError = [&](TkfxWSConnection& c, const std::string& e) {
    std::lock_guard<std::mutex> g(lock);
    errors.push_back(c.Guid() + " " + e);
  };
  const int port = Start();
  WSClient reader1(port);
  ASSERT_TRUE(WaitFor([&] { return seen.Count() == 1; }));
  WSClient stalled(port);
  ASSERT_TRUE(WaitFor([&] { return seen.Count() == 2; }));
  WSClient reader2(port);
  ASSERT_TRUE(WaitFor([&] { return seen.Count() == 3; }));
  const std::string stalledGuid = seen[1].Guid();
  // 10,000 messages of 2 KiB: 20 MiB for the one that never reads, far beyond what the kernel holds for it.
  constexpr int kMessages = 10000;
  auto text = [](int i) {
    std::string t = std::to_string(i) + ":";
    t.resize(2048, 'x');
    return t;
  };
  std::atomic<int> got1{0}, got2{0};
  std::atomic<bool> outOfOrder{false}, readerGaveUp{false};
  std::atomic<std::size_t> mostWaiting{0};
  std::atomic<bool> publishing{true};
  std::thread watcher([&] {
    // The stalled subscriber's waiting output, as often as it can be looked at (the context lives as long as
    // its connection object, which Seen holds).
    while (publishing) {
      if (auto c = seen[1].FContext.lock()) {
        const std::size_t n = c->Connection().IOHandler().PendingBytes();
        if (n > mostWaiting) mostWaiting = n;
      }
      std::this_thread::yield();
    }
  });
  auto read = [&](WSClient& c, std::atomic<int>& got) {
    for (std::string data; got < kMessages;) {
      if (c.Next(data, 10000) != Ev::Message) {
        readerGaveUp = true;  // (dropped, or nothing came): the publisher stops too
        break;
      }
      if (data != text(got)) outOfOrder = true;
      ++got;
    }
  };
  std::thread r1([&] { read(reader1, got1); });
  std::thread r2([&] { read(reader2, got2); });
  for (int i = 0; i < kMessages && !readerGaveUp; ++i) {
    // At the pace of the readers (100 messages, 200 KiB, ahead at most; a ring loop sends a burst only once it
    // gets its turn): only the stalled one piles up.
    if (i % 50 == 0) WaitFor([&] { return readerGaveUp || std::min(got1.load(), got2.load()) >= i - 100; }, 10000);
    server->Broadcast(text(i));
  }
  r1.join();
  r2.join();
  publishing = false;
  watcher.join();
  EXPECT_EQ(got1, kMessages);
  EXPECT_EQ(got2, kMessages);
  EXPECT_FALSE(outOfOrder);
  EXPECT_LE(mostWaiting.load(), kLimit) << "what waits for the one that does not read stays within the limit";
  EXPECT_TRUE(stalled.WaitClosed()) << "the one that does not read is cut off";
  EXPECT_TRUE(WaitFor([&] {
    std::lock_guard<std::mutex> g(lock);
    return errors.size() == 1;
  }));
  std::lock_guard<std::mutex> g(lock);
  ASSERT_EQ(errors.size(), 1u) << errors.back();
  EXPECT_EQ(errors[0], stalledGuid + " Output limit exceeded: the peer does not read what it is sent");
}

}  // namespace

// The registry on its own: the connections' subscription events reach its channel queues, and the options and
// the server's destruction are what its handlers obey.
TEST(ServerRegistryTest, SubscriptionEventsKeepTheChannelQueues) {
  TkfxWSOptimizations options;
  bool destroying = false;
  TkfxWSServerRegistry registry(options, [&] { return destroying; });
  auto a = std::make_shared<TkfxWSConnectionServer>(), b = std::make_shared<TkfxWSConnectionServer>();
  registry.BindSubscriptions(*a);
  registry.BindSubscriptions(*b);
  auto members = [&](const std::string& channel) {
    std::vector<std::shared_ptr<TkfxWSConnection>> list;
    registry.Channels().GetConnections(channel, list);
    std::vector<std::string> guids;
    for (auto& c : list) guids.push_back(c->Guid());
    return guids;
  };
  a->DoSubscribe("room,news");
  a->DoSubscribe("room");  // twice is once: no second event, no second member
  b->DoSubscribe("room");
  EXPECT_EQ(members("room"), (std::vector<std::string>{b->Guid(), a->Guid()}));  // last member first
  EXPECT_EQ(members("news"), std::vector<std::string>{a->Guid()});
  EXPECT_TRUE(members("Room").empty());  // queue names are compared exactly
  b->DoUnSubscribe("room");
  EXPECT_EQ(members("room"), std::vector<std::string>{a->Guid()});

  // Registered by GUID at its connect notification; forgotten, with all its channels, at its disconnect.
  registry.Register(*a);
  EXPECT_EQ(registry.Connections().GetConnection(a->Guid()), a);
  registry.Forget(*a);
  EXPECT_EQ(registry.Connections().GetConnection(a->Guid()), nullptr);
  EXPECT_TRUE(members("room").empty());
  EXPECT_TRUE(members("news").empty());

  // A server being taken apart changes nothing any more.
  destroying = true;
  b->DoSubscribe("late");
  EXPECT_TRUE(members("late").empty());
  EXPECT_EQ(b->Subscriptions(), std::vector<std::string>{"late"});  // the connection's own list still changes
}

TEST(ServerRegistryTest, WithoutTheChannelRegistryConnectionsKeepTheirOwnSubscriptions) {
  TkfxWSOptimizations options;
  options.Channels.Enabled = false;
  options.Connections.Enabled = false;
  TkfxWSServerRegistry registry(options, [] { return false; });
  auto a = std::make_shared<TkfxWSConnectionServer>();
  registry.BindSubscriptions(*a);
  EXPECT_FALSE(a->FOnSubscription);
  EXPECT_FALSE(a->FOnUnSubscription);
  a->DoSubscribe("room");
  EXPECT_TRUE(a->Subscribed("ROOM"));  // the connection's own list ignores case
  registry.Register(*a);
  EXPECT_EQ(registry.Connections().GetConnection(a->Guid()), nullptr);
}
