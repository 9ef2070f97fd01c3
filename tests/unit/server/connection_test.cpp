// What a connection tells the application, how a close the server starts ends, raw TCP framing, and the paths
// that report failures.
#include <algorithm>
#include <future>
#include <iostream>
#include <stdexcept>
#include <thread>

#include "tests/unit/server/server_fixture.h"
#include "tests/unit/server/ws_client.h"

namespace corvane::testing {
namespace {

using Ev = TkfxWSFrameReader::Event;

// The cast is unchecked: it holds because the connections these tests pass in come from a server,
// and Close and WriteData are called on the derived type.
TkfxWSConnectionServer& Server(TkfxWSConnection& c) { return static_cast<TkfxWSConnectionServer&>(c); }

// Runs each case on a thread per connection and on both event-loop engines.
class ConnectionTest : public ServerTest, public ::testing::WithParamInterface<int> {
 protected:
  // Every handler and the engine choice are in place before a test calls Start. Parameter 0 leaves
  // the I/O handler as the base fixture set it.
  void SetUp() override {
    ServerTest::SetUp();
    server->OnConnect = [this](TkfxWSConnection& c) {
      std::lock_guard<std::mutex> g(lock);
      // Holding a shared_ptr keeps the connection object alive after its socket and context are
      // gone, which lets tests query it after a disconnect.
      last = std::static_pointer_cast<TkfxWSConnectionServer>(c.shared_from_this());
      ++connects;
    };
    // The counter is raised last on purpose. factsAtDisconnect is a plain string without a lock,
    // so tests first wait for disconnects to reach 1 and only then read what was stored before it.
    server->OnDisconnect = [this](TkfxWSConnection& c, int code) {
      lastCode = code;
      clientOpenAtDisconnect = clientOpen.load();
      factsAtDisconnect = c.IP() + ":" + std::to_string(c.Port());
      ++disconnects;
    };
    // The text "close" makes the server begin the closing handshake; other text is echoed with a
    // prefix. Both kinds count in messages.
    server->OnMessage = [this](TkfxWSConnection& c, const std::string& t) {
      ++messages;
      if (t == "close") Server(c).Close(1000, "done");
      else Server(c).WriteData("echo:" + t);
    };
    if (GetParam() > 0) {
      server->IOHandlerOptions.IOHandlerType = TwsIOHandler::iohIOCP;
      server->IOHandlerOptions.IOCP.IOCPThreads = 1;
      // Parameter 1 selects epoll and 2 selects io_uring.
      server->IOHandlerOptions.IOCP.Engine =
          GetParam() == 1 ? TkfxEventLoopEngine::eleEpoll : TkfxEventLoopEngine::eleIoUring;
    }
  }
  // Returns a copy made under the lock, so the caller owns a reference even if another connection
  // replaces last meanwhile.
  std::shared_ptr<TkfxWSConnectionServer> Last() {
    std::lock_guard<std::mutex> g(lock);
    return last;
  }
  std::mutex lock;
  std::shared_ptr<TkfxWSConnectionServer> last;
  // lastCode starts at -1 because 0 is a real result (no code received); a test expecting 0
  // therefore also proves that the event ran.
  std::atomic<int> connects{0}, disconnects{0}, messages{0}, lastCode{-1};
  // The test thread sets clientOpen while its client exists, and OnDisconnect takes a snapshot of
  // it. A true snapshot means that the connection ended before the client object went away.
  std::atomic<bool> clientOpen{false}, clientOpenAtDisconnect{false};
  std::string factsAtDisconnect;
};

TEST_P(ConnectionTest, ACloseTheServerStartsEndsWhenThePeerAnswers) {
  const int port = Start();
  {
    WSClient c(port);
    clientOpen = true;
    std::string data;
    c.Send(TOpcode::opText, "hi");
    ASSERT_EQ(c.Next(data), Ev::Message);
    c.Send(TOpcode::opText, "close");
    ASSERT_EQ(c.Next(data), Ev::Close);
    EXPECT_EQ(c.CloseCode(), 1000);
    // A close payload starts with a two-byte code, so the reason text begins at offset 2.
    EXPECT_EQ(data.substr(2), "done");
    // Data after the server's close is not delivered; the answer then ends the connection from the server's side.
    c.Send(TOpcode::opText, "late");
    // The bytes 03 E8 are 1000 in network byte order.
    c.Send(TOpcode::opClose, std::string("\x03\xe8", 2));
    EXPECT_TRUE(c.WaitClosed());
    ASSERT_TRUE(WaitFor([&] { return disconnects == 1; }));
    EXPECT_TRUE(clientOpenAtDisconnect);  // the server did not wait for the client to go
    // Lowered just before the scope ends and destroys the client, so a disconnect caused by that
    // destruction would have been recorded as false.
    clientOpen = false;
  }
  // "hi" and "close" make two; a delivered "late" would make it three.
  EXPECT_EQ(messages, 2);
  EXPECT_EQ(lastCode, 1000);
  EXPECT_EQ(factsAtDisconnect, "127.0.0.1:" + std::to_string(Last()->Port()));
}

TEST_P(ConnectionTest, APeerThatNeverAnswersTheCloseIsCutOffInTime) {
  // Shortens the wait for the peer's answer. The client reads the close frame but never replies,
  // and it lives to the end of the test, so only the server can end the connection.
  server->Options.CloseTimeOut = 300;
  const int port = Start();
  WSClient c(port);
  clientOpen = true;
  std::string data;
  c.Send(TOpcode::opText, "close");
  ASSERT_EQ(c.Next(data), Ev::Close);
  EXPECT_TRUE(c.WaitClosed());
  ASSERT_TRUE(WaitFor([&] { return disconnects == 1; }));
  EXPECT_TRUE(clientOpenAtDisconnect);
  EXPECT_EQ(lastCode, 0);  // no close frame came
}

TEST_P(ConnectionTest, AnEmptyCloseFromThePeerGivesCodeZero) {
  const int port = Start();
  WSClient c(port);
  c.Send(TOpcode::opClose, "");
  std::string data;
  ASSERT_EQ(c.Next(data), Ev::Close);
  EXPECT_TRUE(data.empty());  // answered with an empty close (1005 never goes on the wire)
  EXPECT_TRUE(c.WaitClosed());
  ASSERT_TRUE(WaitFor([&] { return disconnects == 1; }));
  // The event reports 0 rather than the initial -1, so it did run, with no code to pass on.
  EXPECT_EQ(lastCode, 0);
}

TEST_P(ConnectionTest, FactsStayReadableAfterTheSocketIsGone) {
  const int port = Start();
  std::int64_t answerSize = 0, recBefore = 0;
  {
    WSClient c(port, "", "/room/7?x=1");
    std::string data;
    c.Send(TOpcode::opText, "hello");
    ASSERT_EQ(c.Next(data), Ev::Message);
    auto conn = Last();
    ASSERT_TRUE(conn);
    EXPECT_TRUE(conn->Active());
    EXPECT_EQ(conn->IP(), "127.0.0.1");
    EXPECT_GT(conn->Port(), 0);
    EXPECT_EQ(conn->LocalIP(), "127.0.0.1");
    EXPECT_EQ(conn->LocalPort(), port);
    EXPECT_EQ(conn->URL, "/room/7?x=1");
    EXPECT_EQ(conn->GetURL(), "/room/7?x=1");
    {
      // The request lines wait packed after the handshake: a reader on another thread and the record's own
      // parse make them again at the same time.
      std::string line0, version;
      std::thread reader([&] {
        line0 = conn->HeadersRequest[0];
        version = conn->HeadersRequest.Values("Sec-WebSocket-Version");
      });
      ASSERT_NE(conn->HandShake(), nullptr);
      reader.join();
      EXPECT_EQ(line0, "GET /room/7?x=1 HTTP/1.1");
      EXPECT_EQ(version, "13");
    }
    ASSERT_NE(conn->HandShake(), nullptr);
    EXPECT_EQ(conn->HandShake()->Key(), "dGhlIHNhbXBsZSBub25jZQ==");
    ASSERT_GT(conn->HeadersResponse.Count(), 0u);
    EXPECT_EQ(conn->HeadersResponse[0], "HTTP/1.1 101 Switching Protocols");
    EXPECT_EQ(conn->MsgReceived(), "hello");
    answerSize = static_cast<std::int64_t>(c.Answer().size());
    recBefore = conn->RecBytes();  // the head and the "hello" frame
    EXPECT_GT(recBefore, 11);
    c.Send(TOpcode::opClose, std::string("\x03\xe8", 2));
    EXPECT_TRUE(c.WaitClosed());
  }
  ASSERT_TRUE(WaitFor([&] { return disconnects == 1; }));
  auto conn = Last();
  ASSERT_TRUE(WaitFor([&] { return !conn->Active(); }));
  server->SetActive(false);  // every context is gone now
  EXPECT_EQ(conn->IP(), "127.0.0.1");
  EXPECT_EQ(conn->LocalPort(), port);
  // In since then: the masked close frame (8). Out: the answer, the echo frame (12) and the close answer (4).
  EXPECT_EQ(conn->RecBytes(), recBefore + 8);
  EXPECT_EQ(conn->SendBytes(), answerSize + 12 + 4);
}

// The handshake record, first asked for once the connection has ended, by several threads at once: one record,
// the request's.
TEST_P(ConnectionTest, TheHandshakeIsReadableWhenFirstAskedForAfterTheEnd) {
  const int port = Start();
  {
    WSClient c(port, "", "/late/look");
    c.Send(TOpcode::opClose, std::string("\x03\xe8", 2));
    EXPECT_TRUE(c.WaitClosed());
  }
  ASSERT_TRUE(WaitFor([&] { return disconnects == 1; }));
  auto conn = Last();
  ASSERT_TRUE(conn);
  std::vector<const TkfxWSHandShakeServer*> seen(4, nullptr);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&, i] { seen[i] = conn->HandShake(); });
  for (auto& t : threads) t.join();
  ASSERT_NE(seen[0], nullptr);
  for (const auto* h : seen) EXPECT_EQ(h, seen[0]);
  EXPECT_EQ(seen[0]->Get(), "/late/look");
  EXPECT_EQ(seen[0]->Key(), "dGhlIHNhbXBsZSBub25jZQ==");
}

TEST_P(ConnectionTest, PingWithTimeOutAndWriteAndWaitData) {
  const int port = Start();
  WSClient c(port);
  std::string data;
  c.Send(TOpcode::opText, "hi");
  ASSERT_EQ(c.Next(data), Ev::Message);
  auto conn = Last();
  // The call returns false without waiting for a pong, yet the frame is still sent, as the next
  // read shows.
  EXPECT_FALSE(conn->Ping("now", 0));  // a time-out of 0 does not wait
  ASSERT_EQ(c.Next(data), Ev::Ping);
  // After a single ping both times must be the same; the comparison with a default TDateTime then
  // shows that they were set at all.
  EXPECT_EQ(conn->FirstPing(), conn->LastPing());
  EXPECT_NE(conn->FirstPing(), TkfxWSConnection::TDateTime{});
  // Ping blocks until the pong arrives, and this thread has to send that pong, so the call runs on
  // another one. If an ASSERT returns early, the future is destroyed before conn, and its
  // destructor waits for the call to finish, so the captured reference stays valid.
  auto pinged = std::async(std::launch::async, [&] { return conn->Ping("p2", 3000); });
  ASSERT_EQ(c.Next(data), Ev::Ping);
  EXPECT_EQ(data, "p2");
  c.Send(TOpcode::opPong, "p2");
  EXPECT_TRUE(pinged.get());
  EXPECT_NE(conn->LastPong(), TkfxWSConnection::TDateTime{});
  EXPECT_EQ(conn->WriteAndWaitData("q", 0), "");
  ASSERT_EQ(c.Next(data), Ev::Message);  // sent all the same
  EXPECT_EQ(data, "q");
  // Runs aside for the same reason as the ping: the next text from the peer becomes the return
  // value, and this thread supplies it.
  auto answered = std::async(std::launch::async, [&] { return conn->WriteAndWaitData("question?", 3000); });
  ASSERT_EQ(c.Next(data), Ev::Message);
  EXPECT_EQ(data, "question?");
  c.Send(TOpcode::opText, "answer!");
  EXPECT_EQ(answered.get(), "answer!");
}

TEST_P(ConnectionTest, ASwitchedOffProtocolVersionIsLetGoAfterItsHandshake) {
  server->ProtocolVersions.RFC6455 = false;
  const int port = Start();
  WSClient c(port);
  // The upgrade is still answered with 101; the connection is dropped afterwards, and neither
  // event is raised for it.
  EXPECT_EQ(StatusLine(c.Answer()), "HTTP/1.1 101 Switching Protocols");
  EXPECT_TRUE(c.WaitClosed());
  // Nothing signals an event that does not come, so the test allows some time for a stray one
  // before checking the counters.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(connects, 0);
  EXPECT_EQ(disconnects, 0);
}

TEST_P(ConnectionTest, NotifyConnectionOffSilencesTheConnectEvent) {
  // The switch belongs to one connection and is set before its connect event would be raised.
  server->OnTCPConnect = [](TkfxWSConnection& c, bool&) { c.NotifyConnection = false; };
  const int port = Start();
  WSClient c(port);
  std::string data;
  c.Send(TOpcode::opText, "x");
  // The echo proves that the connection is fully in service, so a connect event would have been
  // raised by now. The disconnect event is still expected below.
  ASSERT_EQ(c.Next(data), Ev::Message);
  c.Send(TOpcode::opClose, std::string("\x03\xe8", 2));
  EXPECT_TRUE(c.WaitClosed());
  ASSERT_TRUE(WaitFor([&] { return disconnects == 1; }));
  EXPECT_EQ(connects, 0);
}

TEST_P(ConnectionTest, AnAcceptedUnknownProtocolSpeaksFramesUnmasked) {
  server->OnUnknownProtocol = [](TkfxWSConnection&, bool& accept) { accept = true; };
  const int port = Start();
  RawClient c(port);
  // 0x81 is a final text frame and 0x05 its length with the mask bit clear.
  c.Send(std::string("\x81\x05hello", 7));  // an unmasked text frame, no handshake
  // The reply's length byte is 0x0a, for the 10 characters of "echo:hello". The literal is split
  // because a hex escape takes in every hex digit that follows, and the "e" of "echo" is one.
  EXPECT_EQ(c.ReadUntil("echo:hello"), std::string("\x81\x0a", 2) + "echo:hello");
  ASSERT_TRUE(WaitFor([&] { return connects == 1; }));
}

// One row of the raw TCP test: the chunks are sent as separate writes, and messages lists what
// must be delivered, delimiters included.
struct RawCase {
  const char* name;
  TtcpEOFScanBuffer mode;
  std::vector<std::string> chunks;
  std::vector<std::string> messages;
};

TEST_P(ConnectionTest, RawTCPMessagesEndAtTheirDelimiter) {
  // The delimiter is CR LF throughout. With "latest" it counts only at the end of what has
  // arrived, so the one inside "c\r\nd" does not split the message. With "all" it counts anywhere,
  // even across chunks: "ab\r" and "\ncd..." give "ab\r\n", and the final "\r\n\r\n" closes "ef"
  // and then yields a message that is only a delimiter.
  const RawCase cases[] = {
      {"none", TtcpEOFScanBuffer::eofScanNone, {"ab\r\n"}, {"ab\r\n"}},
      {"latest", TtcpEOFScanBuffer::eofScanLatestBytes, {"ab", "c\r\nd", "e\r\n"}, {"abc\r\nde\r\n"}},
      {"all", TtcpEOFScanBuffer::eofScanAllBytes, {"ab\r", "\ncd\r\nef", "\r\n\r\n"}, {"ab\r\n", "cd\r\n", "ef\r\n", "\r\n"}},
  };
  std::mutex got;
  std::vector<std::string> received;
  // Atomic because the server's side reads it when a connection arrives. It is set before the
  // client connects, so each connection takes the mode of its own case.
  std::atomic<TtcpEOFScanBuffer> mode{TtcpEOFScanBuffer::eofScanNone};
  server->OnUnknownProtocol = [&](TkfxWSConnection& c, bool& accept) {
    accept = true;
    c.Transport = TwsTransport::trpTCP;
    c.TCPEndOfFrameScanBuffer = mode.load();
    // Bytes are added one by one, and their order forms the two-byte delimiter.
    c.AddTCPEndOfFrame('\r');
    c.AddTCPEndOfFrame('\n');
  };
  // Messages over the raw transport arrive through the binary event, not the text one.
  server->OnBinary = [&](TkfxWSConnection&, TkfxMemoryStream& d) {
    std::lock_guard<std::mutex> g(got);
    received.push_back(d.DataString());
  };
  const int port = Start();
  for (const auto& tc : cases) {
    mode = tc.mode;
    {
      std::lock_guard<std::mutex> g(got);
      received.clear();
    }
    RawClient c(port);
    for (const auto& chunk : tc.chunks) {
      c.Send(chunk);
      // TCP keeps no write boundaries; without the pause chunks could arrive joined, and a
      // delimiter split between two reads would go untested.
      std::this_thread::sleep_for(std::chrono::milliseconds(60));  // each chunk arrives on its own
    }
    EXPECT_TRUE(WaitFor([&] {
      std::lock_guard<std::mutex> g(got);
      // Waiting for at least the expected number lets a surplus message through to the comparison
      // below, where it fails with the full list.
      return received.size() >= tc.messages.size();
    })) << tc.name;
    std::lock_guard<std::mutex> g(got);
    EXPECT_EQ(received, tc.messages) << tc.name;
  }
}

TEST_P(ConnectionTest, ARawTCPPeerThatNeverSendsTheDelimiterIsCutOff) {
  server->Options.MaxMessageSize = 1000;
  server->OnUnknownProtocol = [](TkfxWSConnection& c, bool& accept) {
    accept = true;
    c.Transport = TwsTransport::trpTCP;
    c.TCPEndOfFrameScanBuffer = TtcpEOFScanBuffer::eofScanAllBytes;
    c.AddTCPEndOfFrame('\n');
  };
  const int port = Start();
  RawClient c(port);
  // 600 bytes fit the limit of 1000; the second write makes 1200 with no delimiter seen. The limit
  // must therefore apply to the unfinished message, or a silent peer could make the buffer grow
  // without end.
  c.Send(std::string(600, 'x'));
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  c.Send(std::string(600, 'x'));
  EXPECT_TRUE(c.WaitClosed());
}

INSTANTIATE_TEST_SUITE_P(Serving, ConnectionTest, ::testing::Values(0, 1, 2),
                         [](const ::testing::TestParamInfo<int>& p) {
                           // The explicit std::string gives the whole conditional one type, since
                           // the other two branches are character arrays. Test names may hold only
                           // letters and digits here.
                           return p.param == 0 ? std::string("Threads") : p.param == 1 ? "Epoll" : "IoUring";
                         });

TEST(ConnectionUnit, SelectProtocolFromURLTakesTheFirstListedNameInTheURL) {
  // Works without a server or socket: the method needs only the list and the request line added
  // below.
  TkfxWSConnectionServer conn;
  conn.ProtocolList = "news,superchat,chat";
  conn.HeadersRequest.AddLine("GET /events/superchat/NEWS HTTP/1.1");
  conn.SelectProtocolFromURL();
  EXPECT_EQ(conn.Protocol, "news");  // the list's order decides, letter case aside
  conn.ProtocolList = "chat,superchat";
  conn.SelectProtocolFromURL();
  EXPECT_EQ(conn.Protocol, "chat");  // anywhere in the URL: inside "superchat" too
  conn.ProtocolList = "sports";
  conn.SelectProtocolFromURL();
  // No listed name occurs in the URL, so the earlier choice "chat" is cleared, not kept.
  EXPECT_EQ(conn.Protocol, "");
  conn.ProtocolList = "Chat";
  // With URL emptied, the request line is still in HeadersRequest. The result keeps the spelling
  // of the list, "Chat".
  conn.URL.clear();
  conn.SelectProtocolFromURL();
  EXPECT_EQ(conn.Protocol, "Chat");
}

// The numbered locks 1-5 are made on first use, by whichever thread comes first: every thread must get the
// same lock, and an index outside 0-5 is refused as before.
TEST(ConnectionUnit, NumberedLocksAreOneLockEachWhoeverMakesThem) {
  for (int round = 0; round < 20; ++round) {
    TkfxWSConnectionServer conn;
    int inside = 0, most = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
      threads.emplace_back([&] {
        for (int i = 0; i < 200; ++i) {
          conn.EnterCS(3);
          conn.EnterCS(3);  // recursive, as before
          most = std::max(most, ++inside);
          --inside;
          conn.LeaveCS(3);
          conn.LeaveCS(3);
        }
      });
    for (auto& t : threads) t.join();
    EXPECT_EQ(most, 1);
  }
  TkfxWSConnectionServer conn;
  EXPECT_THROW(conn.EnterCS(6), std::out_of_range);
  EXPECT_THROW(conn.EnterCS(-1), std::out_of_range);
  conn.EnterCS(0);  // lock 0 guards the subscriptions; it is the same lock they take
  std::thread other([&] { conn.DoSubscribe("news"); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(conn.Subscriptions().empty());  // (recursive: this thread may still read)
  conn.LeaveCS(0);
  other.join();
  EXPECT_EQ(conn.Subscriptions(), std::vector<std::string>{"news"});
}

// An exception that leaves the execute handler reaches OnException, and the connection ends.
class ThrowingServer : public TkfxWebSocketHTTPServer {
 public:
  // The server has to stop while this derived part still exists, since its threads call the
  // override below and read armed.
  ~ThrowingServer() override { StopForDestruction(); }
  void OnServerExecuteEvent(TkfxContext& ctx) override {
    TkfxWebSocketHTTPServer::OnServerExecuteEvent(ctx);
    // The base call runs first and delivers the message whose handler sets armed, so the throw
    // comes after it. The exchange clears the flag, so one arming causes one exception.
    if (armed.exchange(false)) throw std::runtime_error("boom");
  }
  std::atomic<bool> armed{false};
};

TEST(ConnectionErrors, AnExceptionEscapingAHandlerReachesOnException) {
  ThrowingServer s;
  s.SetNotifyEvents(neNoSync);
  // Port 0 lets the system choose a free port; BoundPorts gives the real one once the server is
  // active.
  s.SetPort(0);
  s.Bindings().push_back({"127.0.0.1", 0, TkfxIPVersion::Id_IPv4, false});
  std::mutex m;
  std::string what, where, msgException;
  s.OnException = [&](TkfxWSConnection& c, const std::exception& e) {
    std::lock_guard<std::mutex> g(m);
    what = e.what();
    where = c.IP();
    msgException = c.MsgException;
  };
  s.OnMessage = [&](TkfxWSConnection&, const std::string&) { s.armed = true; };
  s.SetActive(true);
  WSClient c(s.BoundPorts().at(0));
  c.Send(TOpcode::opText, "trip");
  EXPECT_TRUE(c.WaitClosed());
  // The client can see the close before the handler has run. The three strings are set under one
  // lock, so once what is filled the others are too.
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard<std::mutex> g(m);
    return !what.empty();
  }));
  std::lock_guard<std::mutex> g(m);
  EXPECT_EQ(what, "boom");
  EXPECT_EQ(where, "127.0.0.1");
  EXPECT_EQ(msgException, "boom");
}

TEST(ConnectionErrors, RawMessagesOfTheAPIObjectComeFirst) {
  auto s = std::make_unique<TkfxWebSocketHTTPServer>();
  s->SetNotifyEvents(neNoSync);
  s->SetPort(0);
  s->Bindings().push_back({"127.0.0.1", 0, TkfxIPVersion::Id_IPv4, false});
  TkfxWSAPI api;
  std::vector<std::string> seen;
  std::mutex m;
  auto note = [&](const std::string& what) {
    std::lock_guard<std::mutex> g(m);
    seen.push_back(what);
  };
  api.OnMessage = [&](TkfxWSConnection&, const std::string& t) { note("api:" + t); };
  api.OnRawMessage = [&](TkfxWSConnection&, const std::string& t, bool& handled) {
    note("raw:" + t);
    // Setting handled ends the delivery: "mine" gets no further than the raw event, while "b" goes
    // on to the component's OnMessage and skips the API object's own.
    handled = t == "mine";
  };
  s->OnMessage = [&](TkfxWSConnection& c, const std::string& t) {
    note("component:" + t);
    Server(c).WriteData("ok");
  };
  s->RegisterAPI(&api);
  s->SetActive(true);
  const int port = s->BoundPorts().at(0);
  std::string data;
  {
    WSClient c(port);
    c.Send(TOpcode::opText, "a");
    // Only the component's handler writes a reply, so silence for the whole wait shows that it was
    // not called.
    ASSERT_EQ(c.Next(data, 500), Ev::NeedMore);  // raw mode off: only the API object hears it
  }
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard<std::mutex> g(m);
    return seen.size() == 1;  // (and the option is read before that, on the connection's thread)
  }));
  // The first connection's teardown reads the option too: it is gone before the option changes.
  ASSERT_TRUE(WaitFor([&] { return s->Count() == 0; }));
  api.RawMessages = true;
  {
    WSClient c(port);
    c.Send(TOpcode::opText, "mine");
    c.Send(TOpcode::opText, "b");
    // The single "ok" belongs to "b", the second message, so both have been handled by the time it
    // arrives.
    ASSERT_EQ(c.Next(data), Ev::Message);
  }
  // The server is stopped while api and seen still exist; they are declared after it and so are
  // destroyed before it.
  s->SetActive(false);
  std::lock_guard<std::mutex> g(m);
  EXPECT_EQ(seen, (std::vector<std::string>{"api:a", "raw:mine", "raw:b", "component:b"}));
}

TEST(ConnectionErrors, AProtocolObjectTakesOnlyItsKindOfMessage) {
  auto s = std::make_unique<TkfxWebSocketHTTPServer>();
  s->SetNotifyEvents(neNoSync);
  s->SetPort(0);
  s->Bindings().push_back({"127.0.0.1", 0, TkfxIPVersion::Id_IPv4, false});
  TkfxWSProtocol texts, binaries;
  // Both objects carry the same protocol name, so the message type alone decides which of them
  // receives a message.
  texts.Protocol = binaries.Protocol = "feed";
  texts.MsgType = TwsProtocolMessage::msgText;
  binaries.MsgType = TwsProtocolMessage::msgBinary;
  std::atomic<int> t1{0}, b1{0}, t2{0}, b2{0};
  texts.OnMessage = [&](TkfxWSConnection& c, const std::string&) {
    ++t1;
    Server(c).WriteData("t");
  };
  // This handler and the text handler of the binary object must stay silent; they count calls but
  // send nothing.
  texts.OnBinary = [&](TkfxWSConnection&, TkfxMemoryStream&) { ++b1; };
  binaries.OnMessage = [&](TkfxWSConnection&, const std::string&) { ++t2; };
  binaries.OnBinary = [&](TkfxWSConnection& c, TkfxMemoryStream&) {
    ++b2;
    Server(c).WriteData("b");
  };
  s->RegisterProtocol(&texts);
  s->RegisterProtocol(&binaries);
  s->SetActive(true);
  WSClient c(s->BoundPorts().at(0), "Sec-WebSocket-Protocol: feed\r\n");
  std::string data;
  c.Send(TOpcode::opText, "x");
  ASSERT_EQ(c.Next(data), Ev::Message);
  c.Send(TOpcode::opBinary, "y");
  ASSERT_EQ(c.Next(data), Ev::Message);
  EXPECT_EQ(data, "b");
  s->SetActive(false);
  // The server was given pointers to these locals, so they are removed, after it has stopped,
  // before they go out of scope.
  s->UnRegisterProtocol(&texts);
  s->UnRegisterProtocol(&binaries);
  // A total of 2 with one text and one binary in the right places leaves zero for both wrong
  // handlers.
  EXPECT_EQ(t1 + b1 + t2 + b2, 2);
  EXPECT_EQ(t1, 1);
  EXPECT_EQ(b2, 1);
}

}  // namespace
}  // namespace corvane::testing
