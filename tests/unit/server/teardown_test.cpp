// What an ended connection and a destroyed server leave behind: a connection that ends gives back what it held to
// read, write and compress at once (the free list keeps a shell), and a server destroyed while a timer tick runs
// waits for that tick instead of freeing what it uses.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "support/dispatcher.h"
#include "tests/unit/server/server_fixture.h"
#include "tests/unit/server/ws_client.h"

namespace corvane::testing {
namespace {

using Ev = TkfxWSFrameReader::Event;

// What a connection held, looked at from its own handlers and after its end.
struct Held {
  bool reader = false;
  bool codecs = false;
  std::size_t message = 0;
  std::size_t pings = 0;
};

Held HeldBy(TkfxWSConnection& c) {
  auto& s = static_cast<TkfxWSConnectionServer&>(c);
  return {s.FrameSession != nullptr, s.Ext.HasCodecs(), s.MsgReceived().size(), s.PendingPings()};
}

class ConnectionEndTest : public ServerTest, public ::testing::WithParamInterface<bool> {};

TEST_P(ConnectionEndTest, GivesBackItsBuffersAndCodecsAtOnceAndTheFreeListKeepsAShell) {
  const bool deflate = GetParam();
  server->Extensions.PerMessage_Deflate.Enabled = deflate;
  ASSERT_TRUE(server->Optimizations.ConnectionsFree.Enabled);  // a minute by default: longer than this test
  std::mutex m;
  Held during;
  std::weak_ptr<TkfxWSConnection> shell;
  server->OnMessage = [&](TkfxWSConnection& c, const std::string& text) {
    auto& s = static_cast<TkfxWSConnectionServer&>(c);
    s.WriteData(text);
    s.Ping("unanswered");  // the client never answers: the ping stays outstanding
    std::lock_guard<std::mutex> g(m);
    during = HeldBy(c);
  };
  server->OnDisconnect = [&](TkfxWSConnection& c, int) {
    std::lock_guard<std::mutex> g(m);
    shell = c.weak_from_this();
  };
  const int port = Start();
  const std::string text(60 * 1024, 'x');
  {
    WSClient c(port, deflate ? "Sec-WebSocket-Extensions: permessage-deflate\r\n" : "");
    ASSERT_EQ(c.Answer().find("permessage-deflate") != std::string::npos, deflate) << c.Answer();
    c.Send(TOpcode::opText, text);  // (uncompressed: RSV1 off is allowed with the extension)
    std::string echo;
    Ev e;
    while ((e = c.Next(echo)) == Ev::Ping) {
    }
    ASSERT_EQ(e, Ev::Message);
    if (!deflate) {
      EXPECT_EQ(echo, text);
    }
    c.Send(TOpcode::opClose, std::string("\x03\xe8", 2));
    EXPECT_TRUE(c.WaitClosed());
  }
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard<std::mutex> g(m);
    return !shell.expired() && server->Count() == 0;
  }));
  std::shared_ptr<TkfxWSConnection> kept;
  {
    std::lock_guard<std::mutex> g(m);
    // While it lived it held them all (else the checks below prove nothing).
    EXPECT_TRUE(during.reader);
    EXPECT_EQ(during.codecs, deflate);
    EXPECT_EQ(during.message, text.size());
    EXPECT_EQ(during.pings, 1u);
    kept = shell.lock();
  }
  ASSERT_TRUE(kept) << "the free list keeps the object until its tick";
  const Held after = HeldBy(*kept);
  EXPECT_FALSE(after.reader);
  EXPECT_FALSE(after.codecs);
  EXPECT_EQ(after.message, 0u);
  EXPECT_EQ(after.pings, 0u);
  // The shell still says who it was, and takes writes as any disconnected connection does: it ignores them.
  auto& s = static_cast<TkfxWSConnectionServer&>(*kept);
  EXPECT_EQ(s.Guid().size(), 32u);
  EXPECT_EQ(s.IP(), "127.0.0.1");
  EXPECT_EQ(s.Ext.List().empty(), !deflate);
  s.WriteData(text);
  s.Ping("again");
  EXPECT_FALSE(s.Ext.HasCodecs());
  EXPECT_EQ(s.PendingPings(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Plain, ConnectionEndTest, ::testing::Values(false));
INSTANTIATE_TEST_SUITE_P(PerMessageDeflate, ConnectionEndTest, ::testing::Values(true));

// An HTTP/2 connection's engine (header tables, stream records in reserve) goes when it ends, though the
// application still holds the connection.
TEST_F(ServerTest, AnEndedHTTP2ConnectionLetsGoOfItsEngine) {
  server->HTTP2Options.Enabled = true;
  const int port = Start();
  std::shared_ptr<TkfxWSConnectionServer> held;
  {
    RawClient c(port);
    // The prior-knowledge preface and an empty SETTINGS frame.
    c.Send(std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + std::string("\0\0\0\x04\0\0\0\0\0", 9));
    ASSERT_TRUE(WaitFor([&] {
      held = std::dynamic_pointer_cast<TkfxWSConnectionServer>(server->GetConnectionByIndex(0));
      return held && held->Enabled() && std::atomic_load(&held->HTTP2) != nullptr;  // (set before it is enabled)
    }));
  }
  ASSERT_TRUE(WaitFor([&] { return server->Count() == 0; }));
  EXPECT_TRUE(WaitFor([&] { return std::atomic_load(&held->HTTP2) == nullptr; }, 1000));
  held->Ping("after");  // an ended HTTP/2 connection takes a ping as any ended one: nothing happens
}

// The server is destroyed (here, on the test's thread) while a heartbeat tick is inside OnBeforeHeartBeat: the
// destruction waits for the tick, which still finds the server whole. On the timer's thread (neNoSync), and queued
// to a main thread that runs elsewhere (neAsynchronous).
class DestroyDuringTickTest : public ServerTest, public ::testing::WithParamInterface<TwsNotifyEvent> {};

TEST_P(DestroyDuringTickTest, WaitsForTheRunningTick) {
  TkfxMainLoop loop;
  std::thread mainThread;
  if (GetParam() != neNoSync) {
    SetMainThreadDispatcher(&loop);
    mainThread = std::thread([&] { loop.Run(); });
  }
  server->SetNotifyEvents(GetParam());
  server->HeartBeat.Enabled = true;
  server->HeartBeat.Interval = 1;
  server->HeartBeat.Timeout = 5;  // the tick goes on to start the time-out timer after the pings
  std::atomic<bool> connected{false}, inTick{false}, tickDone{false};
  server->OnConnect = [&](TkfxWSConnection&) { connected = true; };
  server->OnBeforeHeartBeat = [&](TkfxWSServer_Indy_Base& sender, TkfxWSConnection& c, bool& handled) {
    if (inTick.exchange(true)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    // Still the whole server: its options, its internal server's connections, this connection.
    handled = sender.HeartBeat.Enabled && sender.Count() == 1 && !c.Guid().empty();
    tickDone = true;
  };
  const int port = Start();
  WSClient client(port);
  ASSERT_TRUE(WaitFor([&] { return connected.load(); }));
  ASSERT_TRUE(WaitFor([&] { return inTick.load(); }, 3000));
  server.reset();
  EXPECT_TRUE(tickDone) << "the destruction returned while the tick was still running";
  if (mainThread.joinable()) {
    loop.Quit();
    mainThread.join();
    SetMainThreadDispatcher(nullptr);
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, DestroyDuringTickTest, ::testing::Values(neNoSync, neAsynchronous),
                         [](const ::testing::TestParamInfo<TwsNotifyEvent>& i) {
                           return i.param == neNoSync ? std::string("OnTheTimersThread") : std::string("Queued");
                         });

// A tick whose handler destroys the server cannot wait for itself: the destruction finishes, the tick touches
// nothing of the server afterwards (the sanitizer builds see it), and the timer frees itself.
TEST_F(ServerTest, ATickThatDestroysTheServerNeitherDeadlocksNorTouchesItAfterwards) {
  server->HeartBeat.Enabled = true;
  server->HeartBeat.Interval = 1;
  server->HeartBeat.Timeout = 5;
  std::atomic<bool> connected{false}, destroyed{false};
  server->OnConnect = [&](TkfxWSConnection&) { connected = true; };
  server->OnBeforeHeartBeat = [&](TkfxWSServer_Indy_Base&, TkfxWSConnection&, bool& handled) {
    handled = true;
    server.reset();
    destroyed = true;
  };
  const int port = Start();
  WSClient a(port);
  ASSERT_TRUE(WaitFor([&] { return connected.load(); }));
  WSClient b(port);  // a second connection the broadcast would go on to
  ASSERT_TRUE(WaitFor([&] { return destroyed.load(); }, 5000)) << "the destruction from the tick hung";
  EXPECT_TRUE(a.WaitClosed());
  EXPECT_TRUE(b.WaitClosed());
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the tick returns and its timer frees itself
}

}  // namespace
}  // namespace corvane::testing
