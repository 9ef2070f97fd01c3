#include "support/text.h"
#include "tests/unit/server/server_fixture.h"
#include "tests/unit/server/ws_client.h"
#include "websocket/frame_reader.h"
#include "websocket/frame_writer.h"

namespace corvane::testing {
namespace {

class WebSocketTest : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    server->Options.CleanDisconnect = true;
    server->OnMessage = [this](TkfxWSConnection& c, const std::string& t) {
      ++messages;
      static_cast<TkfxWSConnectionServer&>(c).WriteData("echo:" + t);
    };
    server->OnBinary = [](TkfxWSConnection& c, TkfxMemoryStream& d) {
      static_cast<TkfxWSConnectionServer&>(c).WriteBinary(d.DataString());
    };
    server->OnConnect = [this](TkfxWSConnection&) { ++connects; };
    server->OnDisconnect = [this](TkfxWSConnection&, int code) {
      lastCode = code;
      ++disconnects;
    };
  }
  std::atomic<int> messages{0}, connects{0}, disconnects{0}, lastCode{0};
};

using Ev = TkfxWSFrameReader::Event;

// With a thread per connection (or a pooled one) a handler that blocks holds up its own connection only: another
// WebSocket's echo and another connection's GET are answered meanwhile. (On a loop, message handlers run on it.)
TEST_F(WebSocketTest, BlockingHandlerHoldsUpOnlyItsOwnConnection) {
  if (const char* loops = std::getenv("CORVANE_TEST_LOOPS"); loops && *loops) GTEST_SKIP() << "thread mode only";
  for (const bool pool : {false, true}) {
    SCOPED_TRACE(pool ? "thread pool" : "a thread per connection");
    server->SetActive(false);
    server->SetThreadPool(pool);
    server->OnMessage = [](TkfxWSConnection& c, const std::string& t) {
      if (t == "sleep") std::this_thread::sleep_for(std::chrono::seconds(2));
      static_cast<TkfxWSConnectionServer&>(c).WriteData("echo:" + t);
    };
    onGet = [](TkfxContext&, TkfxHTTPRequestInfo&, TkfxHTTPResponseInfo& rs) { rs.ContentText = "fast"; };
    const int port = Start();
    WSClient sleeper(port), other(port);
    ASSERT_NE(sleeper.Answer().find(" 101 "), std::string::npos);
    ASSERT_NE(other.Answer().find(" 101 "), std::string::npos);
    sleeper.Send(TOpcode::opText, "sleep");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // its handler is asleep now
    const auto start = std::chrono::steady_clock::now();
    std::string data;
    other.Send(TOpcode::opText, "hi");
    EXPECT_EQ(other.Next(data, 1500), Ev::Message);
    EXPECT_EQ(data, "echo:hi");
    RawClient http(port);
    http.Send("GET /x HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_NE(http.ReadAll(1500).find("fast"), std::string::npos);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
    // The sleeper's own answer comes once its handler is done.
    EXPECT_EQ(sleeper.Next(data, 5000), Ev::Message);
    EXPECT_EQ(data, "echo:sleep");
  }
}

// A client that has its handshake's answer is open for the server: a broadcast made the moment the answer arrives
// reaches it (the connection counts as open before its answer leaves, not just after).
TEST_F(WebSocketTest, BroadcastRightAfterTheHandshakeReachesTheClient) {
  const int port = Start();
  for (int i = 0; i < 300; ++i) {
    WSClient c(port);
    ASSERT_NE(c.Answer().find(" 101 "), std::string::npos);
    server->Broadcast("now");
    std::string data;
    ASSERT_EQ(c.Next(data, 2000), Ev::Message) << "attempt " << i << ": the broadcast did not reach it";
    EXPECT_EQ(data, "now");
  }
}

TEST_F(WebSocketTest, HandshakeEchoPingAndClose) {
  int port = Start();
  WSClient c(port);
  EXPECT_EQ(StatusLine(c.Answer()), "HTTP/1.1 101 Switching Protocols");
  EXPECT_NE(c.Answer().find("Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"), std::string::npos);
  ASSERT_TRUE(WaitFor([&] { return connects == 1; }));
  std::string data;
  c.Send(TOpcode::opText, "hello");
  ASSERT_EQ(c.Next(data), Ev::Message);
  EXPECT_EQ(data, "echo:hello");
  // A fragmented message with a ping between its parts: the pong comes first, then the whole message.
  c.Send(TOpcode::opText, "ab", false);
  c.Send(TOpcode::opPing, "p1");
  c.Send(TOpcode::opContinuation, "cd", true);
  ASSERT_EQ(c.Next(data), Ev::Pong);
  EXPECT_EQ(data, "p1");
  ASSERT_EQ(c.Next(data), Ev::Message);
  EXPECT_EQ(data, "echo:abcd");
  c.Send(TOpcode::opPong, "unsolicited");  // allowed and ignored
  std::string big(70000, 'b');
  c.Send(TOpcode::opBinary, big);
  ASSERT_EQ(c.Next(data), Ev::Message);
  EXPECT_EQ(data, big);
  std::string closeBody("\x0b\xb8", 2);  // 3000
  c.Send(TOpcode::opClose, closeBody + "bye");
  ASSERT_EQ(c.Next(data), Ev::Close);
  EXPECT_EQ(c.CloseCode(), 3000);  // a peer's close is answered with its code
  EXPECT_TRUE(c.WaitClosed());
  EXPECT_TRUE(WaitFor([&] { return disconnects == 1; }));
  EXPECT_EQ(lastCode, 3000);
}

TEST_F(WebSocketTest, ProtocolErrorsCloseWithTheirCode) {
  int port = Start();
  struct Case {
    std::string frame;
    int code;
  } cases[] = {
      {std::string("\x81\x05hello", 7), 1002},                 // not masked
      {std::string("\xc1\x80\x00\x00\x00\x00", 6), 1002},      // RSV1 without an extension
      {std::string("\x83\x80\x00\x00\x00\x00", 6), 1002},      // reserved opcode
      {std::string("\x09\x80\x00\x00\x00\x00", 6), 1002},      // fragmented ping
      {std::string("\x88\x81\x00\x00\x00\x00\x03", 7), 1002},  // 1-byte close body
      {std::string("\x88\x82\x00\x00\x00\x00\x03\xed", 8), 1002},  // close code 1005 on the wire
  };
  for (auto& tc : cases) {
    WSClient c(port);
    c.SendRaw(tc.frame);
    std::string data;
    EXPECT_EQ(c.Next(data), Ev::Close) << tc.code;
    EXPECT_EQ(c.CloseCode(), tc.code);
    EXPECT_TRUE(c.WaitClosed());
  }
}

TEST_F(WebSocketTest, InvalidUTF8IsRefusedWhenValidating) {
  server->Options.ValidateUTF8 = true;
  int port = Start();
  WSClient c(port);
  c.Send(TOpcode::opText, std::string("\xce\xba\xe1\xbd", 4));
  std::string data;
  EXPECT_EQ(c.Next(data), Ev::Close);
  EXPECT_EQ(c.CloseCode(), 1007);
}

TEST_F(WebSocketTest, SubProtocolsRouteToTheirObjects) {
  TkfxWSProtocol chat;
  chat.Protocol = "chat,superchat";
  chat.Guid = "G1";
  std::atomic<int> chatMessages{0};
  chat.OnMessage = [&](TkfxWSConnection& c, const std::string& t) {
    ++chatMessages;
    static_cast<TkfxWSConnectionServer&>(c).WriteData("chat:" + t);
  };
  server->RegisterProtocol(&chat);
  EXPECT_EQ(server->GetProtocolList(), "G1.chat,G1.superchat");
  EXPECT_TRUE(TkfxWSComponent::IsProtocolMatch("SUPERCHAT", chat));
  EXPECT_TRUE(TkfxWSComponent::IsProtocolMatch("g1.chat", chat));
  EXPECT_FALSE(TkfxWSComponent::IsProtocolMatch("other.chat", chat));
  int port = Start();
  WSClient c(port, "Sec-WebSocket-Protocol: nothing, G1.superchat\r\n");
  EXPECT_NE(c.Answer().find("Sec-WebSocket-Protocol: G1.superchat\r\n"), std::string::npos);
  std::string data;
  c.Send(TOpcode::opText, "hi");
  ASSERT_EQ(c.Next(data), Ev::Message);
  EXPECT_EQ(data, "chat:hi");
  EXPECT_EQ(chatMessages, 1);
  EXPECT_EQ(messages, 0);
  EXPECT_EQ(connects, 0);  // the component's own events stay quiet for routed connections
  server->SetActive(false);
  server->UnRegisterProtocol(&chat);
}

TEST_F(WebSocketTest, HeldBackMessagesArriveInOrderWhenReleased) {
  std::vector<std::string> seen;
  std::mutex m;
  server->OnMessage = [&](TkfxWSConnection&, const std::string& t) {
    std::lock_guard<std::mutex> g(m);
    seen.push_back("t:" + t);
  };
  server->OnBinary = [&](TkfxWSConnection&, TkfxMemoryStream& d) {
    std::lock_guard<std::mutex> g(m);
    seen.push_back("b:" + d.DataString());
  };
  server->SetQueueMessages(true);
  int port = Start();
  WSClient c(port);
  c.Send(TOpcode::opText, "1");
  c.Send(TOpcode::opBinary, "B");
  c.Send(TOpcode::opText, "2");
  c.Send(TOpcode::opText, "3");
  c.Send(TOpcode::opPing, "sync");  // the pong tells that every frame before it was read
  std::string data;
  ASSERT_EQ(c.Next(data), Ev::Pong);
  {
    std::lock_guard<std::mutex> g(m);
    EXPECT_TRUE(seen.empty());
  }
  server->SetQueueMessages(false);
  std::lock_guard<std::mutex> g(m);
  EXPECT_EQ(seen, (std::vector<std::string>{"t:1", "t:2", "t:3", "b:B"}));
}

TEST_F(WebSocketTest, AsynchronousModeDeliversOnTheMainThread) {
  TkfxMainLoop loop;
  SetMainThreadDispatcher(&loop);
  server->SetNotifyEvents(neAsynchronous);
  std::atomic<bool> onMain{false};
  server->OnMessage = [&](TkfxWSConnection& c, const std::string& t) {
    onMain = loop.IsMainThread();
    static_cast<TkfxWSConnectionServer&>(c).WriteData(t);
  };
  int port = Start();
  WSClient c(port);
  c.Send(TOpcode::opText, "queued");
  ASSERT_TRUE(WaitFor([&] {
    loop.ProcessPending();
    return onMain.load();
  }));
  std::string data;
  ASSERT_EQ(c.Next(data), Ev::Message);
  EXPECT_EQ(data, "queued");
  server->SetActive(false);
  loop.ProcessPending();
  SetMainThreadDispatcher(nullptr);
}

std::string HexOf(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) out.append({digits[b >> 4], digits[b & 15]});
  return out;
}

// A connection without a sub-protocol has one target for its messages: the API object, or the component when there
// is none or the API object takes raw messages. Text and binary (with every byte value) reach it whole, on the
// connection's thread or, asynchronously, on the main thread.
TEST_F(WebSocketTest, MessagesReachTheirOneTargetInEachNotifyMode) {
  enum class Api { kNone, kPlain, kRaw };
  struct Row {
    TwsNotifyEvent mode;
    Api api;
    std::string want;
  };
  const Row rows[] = {
      {neNoSync, Api::kNone, "component"},  {neNoSync, Api::kPlain, "api"},
      {neNoSync, Api::kRaw, "component"},   {neAsynchronous, Api::kNone, "component"},
      {neAsynchronous, Api::kPlain, "api"}, {neAsynchronous, Api::kRaw, "component"},
  };
  const std::string bytes("b\x00\xff\x80", 4);
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.mode == neNoSync ? "nosync " : "async ") + std::to_string(static_cast<int>(row.api)));
    TearDown();
    SetUp();
    TkfxMainLoop loop;
    SetMainThreadDispatcher(&loop);
    const bool async = row.mode == neAsynchronous;
    std::vector<std::string> seen;
    std::mutex m;
    auto note = [&](const char* who, const char* kind, const std::string& data) {
      std::lock_guard<std::mutex> g(m);
      seen.push_back(std::string(who) + " " + kind + " " + HexOf(data) + (loop.IsMainThread() ? " main" : ""));
    };
    auto take = [&](TkfxWSComponent_Base& target, const char* who) {
      target.SetNotifyEvents(row.mode);
      target.OnMessage = [&, who](TkfxWSConnection& c, const std::string& t) {
        note(who, "text", t);
        static_cast<TkfxWSConnectionServer&>(c).WriteData(t);
      };
      target.OnBinary = [&, who](TkfxWSConnection& c, TkfxMemoryStream& d) {
        note(who, "binary", d.DataString());
        static_cast<TkfxWSConnectionServer&>(c).WriteBinary(d.DataString());
      };
    };
    TkfxWSAPI api;
    take(*server, "component");
    take(api, "api");
    if (row.api != Api::kNone) {
      api.RawMessages = row.api == Api::kRaw;
      server->RegisterAPI(&api);
    }
    WSClient c(Start());
    c.Send(TOpcode::opText, "t1");
    c.Send(TOpcode::opBinary, bytes);
    ASSERT_TRUE(WaitFor([&] {
      loop.ProcessPending();
      std::lock_guard<std::mutex> g(m);
      return seen.size() >= 2;
    }));
    std::string data;
    ASSERT_EQ(c.Next(data), Ev::Message);
    EXPECT_EQ(data, "t1");
    ASSERT_EQ(c.Next(data), Ev::Message);
    EXPECT_EQ(data, bytes);
    server->SetActive(false);
    loop.ProcessPending();
    server->UnRegisterAPI();
    SetMainThreadDispatcher(nullptr);
    const std::string where = async ? " main" : "";
    std::lock_guard<std::mutex> g(m);
    EXPECT_EQ(seen, (std::vector<std::string>{row.want + " text " + HexOf("t1") + where,
                                              row.want + " binary " + HexOf(bytes) + where}));
  }
}

TEST_F(WebSocketTest, QueuedWritesLeaveFromTheReadLoopInLevelOrder) {
  server->QueueOptions.Text.Level = TwsQueueMsgLevels::qmLevel2;
  server->QueueOptions.Binary.Level = TwsQueueMsgLevels::qmLevel0;
  server->OnMessage = [](TkfxWSConnection& c, const std::string& t) {
    auto& w = static_cast<TkfxWSConnectionServer&>(c);
    w.WriteData("text:" + t);     // level 2: after the binary below
    w.WriteBinary("binary:" + t);  // level 0: first
  };
  int port = Start();
  WSClient c(port);
  c.Send(TOpcode::opText, "x");
  std::string first, second;
  ASSERT_EQ(c.Next(first), Ev::Message);
  ASSERT_EQ(c.Next(second), Ev::Message);
  EXPECT_EQ(first, "binary:x");
  EXPECT_EQ(second, "text:x");
}

TEST_F(WebSocketTest, Hixie76HandshakeMessagesAndClose) {
  int port = Start();
  RawClient c(port);
  // The draft's own example, with the eight challenge bytes sent a little after the head.
  c.Send("GET /demo HTTP/1.1\r\nHost: example.com\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Key2: 12998 5 Y3 1  .P00\r\nUpgrade: WebSocket\r\n"
         "Sec-WebSocket-Key1: 4 @1  46546xW%0l 1 5\r\nOrigin: http://example.com\r\n\r\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  c.Send("^n:ds[4U");
  std::string answer = c.ReadUntil("8jKS'y:G*Co,Wxa-");
  EXPECT_EQ(StatusLine(answer), "HTTP/1.1 101 WebSocket Protocol Handshake");
  EXPECT_NE(answer.find("8jKS'y:G*Co,Wxa-"), std::string::npos);
  c.Send(std::string(1, '\0') + "hello\xff");
  EXPECT_EQ(c.ReadUntil(std::string("\xff", 1)), std::string(1, '\0') + "echo:hello\xff");
  c.Send(std::string("\xff\x00", 2));
  EXPECT_EQ(c.ReadAll(), std::string("\xff\x00", 2));
  EXPECT_TRUE(c.Closed());
}

}  // namespace
}  // namespace corvane::testing

namespace corvane::testing {
namespace {

// The event-loop cases run on both loop engines.
class EventLoopTest : public WebSocketTest, public ::testing::WithParamInterface<TkfxEventLoopEngine> {
 protected:
  void UseLoop(int threads) {
    server->IOHandlerOptions.IOHandlerType = TwsIOHandler::iohIOCP;
    server->IOHandlerOptions.IOCP.IOCPThreads = threads;
    server->IOHandlerOptions.IOCP.Engine = GetParam();
  }
  int StartLoop() {
    const int port = Start();
    if (GetParam() == TkfxEventLoopEngine::eleIoUring && server->RunningEventLoopEngine() != GetParam())
      std::cout << "[ note ] io_uring refused here: this case ran on epoll" << std::endl;
    return port;
  }
};

TEST_P(EventLoopTest, AReaderThatStallsHoldsUpNobodyElse) {
  // One loop thread serves both clients; the first stops reading while 32 MiB are sent to it.
  UseLoop(1);
  server->Limits.MaxOutputPending = 64 * 1024 * 1024;  // room for the whole flood: this is about fairness
  // Shared with the handler: the loop may still be writing the flood when the test body ends.
  const auto mib = std::make_shared<const std::string>(1024 * 1024, 'm');
  server->OnMessage = [mib](TkfxWSConnection& c, const std::string& t) {
    auto& conn = static_cast<TkfxWSConnectionServer&>(c);
    if (t != "flood") return conn.WriteData("echo:" + t);
    for (int i = 0; i < 32; ++i) conn.WriteBinary(std::string(1, static_cast<char>('A' + i)) + *mib);
  };
  const int port = StartLoop();
  WSClient slow(port);
  slow.Send(TOpcode::opText, "flood");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the loop thread has written all it could
  WSClient other(port);
  other.Send(TOpcode::opText, "hi");
  std::string data;
  // Generous: under the sanitizers, merely building the 32 MiB of output takes the loop seconds.
  ASSERT_EQ(other.Next(data, 15000), Ev::Message);
  EXPECT_EQ(data, "echo:hi");
  for (int i = 0; i < 32; ++i) {
    ASSERT_EQ(slow.Next(data, 10000), Ev::Message) << i;
    ASSERT_EQ(data.size(), mib->size() + 1);
    EXPECT_EQ(data[0], static_cast<char>('A' + i));
  }
}

TEST_P(EventLoopTest, TheCloseReplyFollowsAnEchoThePeerIsSlowToRead) {
  UseLoop(1);
  const int port = StartLoop();
  WSClient c(port);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // parked by now
  const std::string big(8 * 1024 * 1024, 'b');
  c.Send(TOpcode::opBinary, big);
  c.Send(TOpcode::opClose, std::string("\x03\xe8", 2));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the server has closed, its output still waits
  std::string data;
  ASSERT_EQ(c.Next(data, 10000), Ev::Message);
  EXPECT_TRUE(data == big);
  EXPECT_EQ(c.Next(data, 5000), Ev::Close);
  EXPECT_EQ(c.CloseCode(), 1000);
  EXPECT_TRUE(c.WaitClosed());
}

TEST_P(EventLoopTest, WritesFromOtherThreadsKeepTheirOrderBesideTheEchoes) {
  // Two application threads write to parked connections while the loop echoes; each stream stays in order.
  UseLoop(2);
  const int port = StartLoop();
  WSClient a(port), b(port);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  auto conns = server->LockList();
  ASSERT_EQ(conns.size(), 2u);
  std::vector<std::thread> writers;
  for (auto& ctx : conns) {
    auto conn = std::dynamic_pointer_cast<TkfxWSConnectionServer>(ctx->Data);
    ASSERT_TRUE(conn);
    writers.emplace_back([conn] {
      for (int i = 0; i < 200; ++i) conn->WriteData("push:" + std::to_string(i));
    });
  }
  for (int i = 0; i < 50; ++i) {
    a.Send(TOpcode::opText, "a" + std::to_string(i));
    b.Send(TOpcode::opText, "b" + std::to_string(i));
  }
  for (auto& w : writers) w.join();
  for (WSClient* c : {&a, &b}) {
    int pushes = 0, echoes = 0;
    std::string data;
    while (pushes < 200 || echoes < 50) {
      ASSERT_EQ(c->Next(data, 5000), Ev::Message) << pushes << " pushes, " << echoes << " echoes";
      if (data.rfind("push:", 0) == 0) EXPECT_EQ(data, "push:" + std::to_string(pushes++));
      else EXPECT_EQ(data.substr(6), std::to_string(echoes++));  // "echo:a7" or "echo:b7"
    }
  }
}

TEST_P(EventLoopTest, APeerThatVanishesMidOutputIsLetGoOnce) {
  UseLoop(1);
  server->OnMessage = [](TkfxWSConnection& c, const std::string&) {
    static_cast<TkfxWSConnectionServer&>(c).WriteBinary(std::string(4 * 1024 * 1024, 'x'));
  };
  const int port = StartLoop();
  {
    WSClient c(port);
    c.Send(TOpcode::opText, "go");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }  // gone without reading or closing
  for (int i = 0; i < 100 && disconnects.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(disconnects.load(), 1);
  WSClient next(port);  // the loop still serves others
  next.Send(TOpcode::opText, "again");
  std::string data;
  EXPECT_EQ(next.Next(data, 3000), Ev::Message);
}

TEST_P(EventLoopTest, ClosedFromAnotherThreadWithOutputAPeerNeverReadsIsLetGoInTime) {
  UseLoop(1);
  server->OnMessage = [](TkfxWSConnection& c, const std::string&) {
    for (int i = 0; i < 16; ++i) static_cast<TkfxWSConnectionServer&>(c).WriteBinary(std::string(1024 * 1024, 'x'));
  };
  const int port = StartLoop();
  WSClient c(port);
  c.Send(TOpcode::opText, "flood");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // its output is stuck in the backlog
  auto conns = server->LockList();
  ASSERT_EQ(conns.size(), 1u);
  auto conn = std::dynamic_pointer_cast<TkfxWSConnectionServer>(conns[0]->Data);
  ASSERT_TRUE(conn);
  std::thread([conn] { conn->TCPConnection()->Disconnect(); }).join();
  // The backlog is owed for a while, then given up: the connection is let go and the loop serves others.
  for (int i = 0; i < 250 && disconnects.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(disconnects.load(), 1);
  WSClient next(port);
  next.Send(TOpcode::opText, "hi");
  std::string data;
  EXPECT_EQ(next.Next(data, 3000), Ev::Message);
}

TEST_P(EventLoopTest, APeerThatEndsItsSideStillGetsTheAnswerOwed) {
  UseLoop(1);
  const int port = StartLoop();
  WSClient c(port);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const std::string big(8 * 1024 * 1024, 'h');
  c.Send(TOpcode::opBinary, big);
  c.ShutdownWrite();  // half-closed: the echo is still owed
  // Not reading for a while: the server sees the end of stream while most of the echo still waits on its side.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::string data;
  ASSERT_EQ(c.Next(data, 10000), Ev::Message);
  EXPECT_TRUE(data == big);
}

TEST_P(EventLoopTest, InputForMoreConnectionsThanTheLoopHasBuffersAllArrives) {
  // While a handler holds the loop, 12 connections send 4 MiB each: far more than the loop's 8 MiB of shared
  // receive buffers, so receives come back without a buffer and must be armed again; every echo still comes whole.
  UseLoop(1);
  server->OnMessage = [](TkfxWSConnection& c, const std::string& t) {
    if (t == "hold") std::this_thread::sleep_for(std::chrono::milliseconds(300));
    static_cast<TkfxWSConnectionServer&>(c).WriteData("echo:" + t);
  };
  const int port = StartLoop();
  WSClient holder(port);
  std::vector<std::unique_ptr<WSClient>> clients;
  for (int i = 0; i < 12; ++i) clients.push_back(std::make_unique<WSClient>(port));
  ASSERT_TRUE(WaitFor([&] { return connects == 13; }, 10000));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // all parked by now
  holder.Send(TOpcode::opText, "hold");
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the handler holds the loop
  auto payload = [](int i) { return std::string(4 * 1024 * 1024, static_cast<char>('a' + i)) + std::to_string(i); };
  std::vector<std::thread> senders;
  for (int i = 0; i < 12; ++i) senders.emplace_back([&, i] { clients[i]->Send(TOpcode::opBinary, payload(i)); });
  std::string data;
  ASSERT_EQ(holder.Next(data, 10000), Ev::Message);
  EXPECT_EQ(data, "echo:hold");
  for (int i = 0; i < 12; ++i) {
    ASSERT_EQ(clients[i]->Next(data, 20000), Ev::Message) << i;
    EXPECT_TRUE(data == payload(i)) << i;
  }
  for (auto& t : senders) t.join();
}

INSTANTIATE_TEST_SUITE_P(Engines, EventLoopTest,
                         ::testing::Values(TkfxEventLoopEngine::eleEpoll, TkfxEventLoopEngine::eleIoUring),
                         [](const auto& info) {
                           return info.param == TkfxEventLoopEngine::eleEpoll ? "epoll" : "io_uring";
                         });

}  // namespace
}  // namespace corvane::testing
