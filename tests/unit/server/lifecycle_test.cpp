/*
 * Exercises a server's life from construction through activation, failed starts, restart and
 * destruction, along with the options that take effect on activation. The tests mostly drive the
 * fixture's server with SetActive or Start and compare the startups and shutdowns counters, then
 * send a plain request to prove that it really serves. A 404 is the expected answer when no onGet
 * handler is set, so it counts as success here. Connecting and disconnecting finish on the
 * server's side at their own pace, so tests wait on Count() or on a flag before the next step.
 */
#include <netinet/in.h>
#include <fstream>
#include <sys/socket.h>

#include "support/dispatcher.h"
#include "tests/unit/server/server_fixture.h"
#include "tests/unit/server/ws_client.h"

namespace corvane::testing {
namespace {

TEST_F(ServerTest, DefaultsAfterConstruction) {
  // A fresh object instead of the fixture's server, so that no setup made there hides a default.
  // It is never activated, so port 80 is not opened.
  TkfxWebSocketHTTPServer s;
  EXPECT_EQ(s.Version(), "4.4.9");
  EXPECT_EQ(s.Port(), 80);
  EXPECT_FALSE(s.Active());
  EXPECT_EQ(s.MaxReadBufferSize, 1024000);
  EXPECT_EQ(s.ReadStartSSL, 10);
  EXPECT_EQ(s.ReadEmptySource, 0);
  EXPECT_EQ(s.ServerType(), TwsServerType::wsHTTP);
  EXPECT_TRUE(s.Options.JavascriptFiles);
  EXPECT_EQ(s.Options.ReadTimeOut(), 10);
  EXPECT_TRUE(s.Authentication.URL.Enabled);
  EXPECT_TRUE(s.Authentication.Session.Enabled);
  EXPECT_FALSE(s.Authentication.Basic.Enabled);
  EXPECT_EQ(s.HTTP2Options.Settings.InitialWindowSize, 65535u);
  EXPECT_EQ(s.ThreadPoolOptions.PoolSize, 32);
  EXPECT_EQ(s.HTTPUploadFiles.StreamType, TwsPostStreamType::pstMemoryStream);
  EXPECT_TRUE(s.Optimizations.ConnectionsFree.Enabled);
  EXPECT_EQ(s.Optimizations.Connections.CacheSize, 100);
  EXPECT_FALSE(s.KeepAlive());
  EXPECT_TRUE(s.ParseParams());
}

// Values below 1 are raised to 1, so neither zero nor a negative number can be stored as a
// timeout.
TEST_F(ServerTest, ReadTimeOutOfZeroReadsBackAsOne) {
  server->Options.SetReadTimeOut(0);
  EXPECT_EQ(server->Options.ReadTimeOut(), 1);
  server->Options.SetReadTimeOut(-5);
  EXPECT_EQ(server->Options.ReadTimeOut(), 1);
}

TEST_F(ServerTest, DocumentRootLosesOneTrailingSeparator) {
  struct Case {
    const char* in;
    // Slash and backslash both count as separators, and just one is removed: "/a//" becomes "/a/".
    // An empty root stays empty.
    const char* out;
  } cases[] = {{"/srv/www/", "/srv/www"}, {"/srv/www", "/srv/www"}, {"C:\\www\\", "C:\\www"}, {"/a//", "/a/"}, {"", ""}};
  for (auto& c : cases) {
    server->SetDocumentRoot(c.in);
    EXPECT_EQ(server->DocumentRoot(), c.out) << c.in;
  }
}

// SetActive(true) on an active server is not a no-op: it drops the clients but is no new start, so
// neither counter moves. The second client uses the old port, which shows that listening goes on
// there.
TEST_F(ServerTest, ReactivationDropsClientsKeepsListeningWithoutSecondStartup) {
  int port = Start();
  EXPECT_EQ(startups, 1);
  RawClient idle(port);
  // A finished connect on the client's side does not mean that the server has registered it;
  // without this wait the re-activation could come before there is anything to drop.
  ASSERT_TRUE(WaitFor([&] { return server->Count() == 1; }));
  server->SetActive(true);
  EXPECT_TRUE(idle.WaitClosed(3000)) << "re-activation must drop connected clients";
  EXPECT_EQ(startups, 1);
  EXPECT_EQ(shutdowns, 0);
  EXPECT_TRUE(server->Active());
  RawClient again(port);
  again.Send("GET /x HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_EQ(StatusLine(again.ReadAll()), "HTTP/1.1 404 Not Found");
}

TEST_F(ServerTest, DeactivatingTwiceFiresShutdownOnce) {
  Start();
  server->SetActive(false);
  server->SetActive(false);
  EXPECT_EQ(shutdowns, 1);
  EXPECT_FALSE(server->Active());
}

// A failed start still fires the shutdown event although startup was never reported, so handlers
// cannot rely on the two coming in pairs.
TEST_F(ServerTest, FailedBindLeavesServerInactiveAndFiresShutdown) {
  int blocker = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(blocker, 1), 0);
  // The port was left 0, so the system picked a free one; getsockname tells which, and the server
  // is then pointed at this occupied port.
  socklen_t len = sizeof a;
  ::getsockname(blocker, reinterpret_cast<sockaddr*>(&a), &len);
  server->Bindings().clear();
  server->Bindings().push_back({"127.0.0.1", ntohs(a.sin_port), TkfxIPVersion::Id_IPv4, false});
  EXPECT_THROW(server->SetActive(true), EkfxSocketError);
  EXPECT_FALSE(server->Active());
  EXPECT_EQ(startups, 0);
  EXPECT_EQ(shutdowns, 1);
  ::close(blocker);
  // The same server starts once the port is free.
  server->SetActive(true);
  EXPECT_TRUE(server->Active());
  EXPECT_EQ(startups, 1);
}

TEST_F(ServerTest, StartStopAndRestartRunOnTheirOwnThreads) {
  server->ReStart();  // on an inactive server: only starts it
  ASSERT_TRUE(WaitFor([&] { return server->Active(); }));
  EXPECT_EQ(startups, 1);
  EXPECT_EQ(shutdowns, 0);
  server->ReStart();
  // Waits for both conditions: the count shows that the second start happened, while Active()
  // alone could still be true from the first run.
  ASSERT_TRUE(WaitFor([&] { return startups == 2 && server->Active(); }));
  EXPECT_EQ(shutdowns, 1);
  server->Stop();
  ASSERT_TRUE(WaitFor([&] { return shutdowns == 2; }));
  EXPECT_FALSE(server->Active());
  // Destroying the server while a start may be running on its own thread: it is waited for, or never runs.
  server->Start();
  server.reset();
  // Holds whichever way the race ends: 2 and 2 if the last start never ran, 3 and 3 if it did and
  // the destructor then shut the server down.
  EXPECT_EQ(startups + 0, shutdowns + 0);
}

TEST_F(ServerTest, DestroyingAnActiveServerShutsItDown) {
  Start();
  RawClient c(Port());
  ASSERT_TRUE(WaitFor([&] { return server->Count() == 1; }));
  server.reset();
  // Read without waiting, as the destructor must have finished the shutdown by the time reset()
  // returns.
  EXPECT_EQ(shutdowns, 1);
  EXPECT_TRUE(c.WaitClosed(2000));
}

// The secret lives only while the server is active. An empty one makes IsWatchDogMonitorRequest
// answer false, so a stopped server's value cannot match a monitor request.
TEST_F(ServerTest, MonitorSecretIsFreshPerStartAndClearedOnStop) {
  EXPECT_EQ(server->WatchDogMonitorSecret(), "");
  Start();
  std::string first = server->WatchDogMonitorSecret();
  EXPECT_EQ(first.size(), 32u);
  server->SetActive(false);
  EXPECT_EQ(server->WatchDogMonitorSecret(), "");
  server->SetActive(true);
  EXPECT_NE(server->WatchDogMonitorSecret(), first);
}

TEST_F(ServerTest, EmptyBindingsListenOnIPv4AndIPv6) {
  server->Bindings().clear();
  server->SetActive(true);
  auto ports = server->BoundPorts();
  // At least one rather than exactly two, since a host may have no IPv6. If both are bound, they
  // must share one port number.
  ASSERT_GE(ports.size(), 1u);
  RawClient v4(ports[0], "127.0.0.1");
  v4.Send("GET / HTTP/1.0\r\n\r\n");
  EXPECT_EQ(StatusLine(v4.ReadAll()), "HTTP/1.1 404 Not Found");
  if (ports.size() > 1) {
    EXPECT_EQ(ports[1], ports[0]);
  }
}

// With an empty list, activation fills in what was really opened: IPv4 first, then IPv6 where
// there is one, each with the actual port and with Overlapped set under this handler type.
TEST_F(ServerTest, TheEnginesBindingsAreWrittenBack) {
  server->Bindings().clear();
  server->IOHandlerOptions.IOHandlerType = TwsIOHandler::iohIOCP;
  server->IOHandlerOptions.IOCP.IOCPThreads = 0;  // 0: the default, 8
  server->SetActive(true);
  const TkfxBindings& b = server->Bindings();
  ASSERT_GE(b.size(), 1u);
  EXPECT_EQ(b[0].IPVersion, TkfxIPVersion::Id_IPv4);
  if (b.size() > 1) {
    EXPECT_EQ(b[1].IPVersion, TkfxIPVersion::Id_IPv6);
  }
  for (const auto& binding : b) {
    EXPECT_TRUE(binding.Overlapped);
    EXPECT_EQ(binding.Port, server->BoundPorts().at(0));
  }
  // Each loop thread carries its name (given as it starts).
  auto loops = [] {
    int n = 0;
    // On Linux each entry here is one thread of the process, and its comm file holds the thread's
    // name. The kernel keeps 15 characters of a name, so the 12-character prefix tested below
    // fits.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
      std::ifstream comm(entry.path() / "comm");
      std::string name;
      std::getline(comm, name);
      if (name.rfind("Thread IOCP ", 0) == 0) ++n;
    }
    return n;
  };
  EXPECT_TRUE(WaitFor([&] { return loops() == 8; })) << loops();
  server->SetActive(false);
  server->SetActive(true);  // the written-back bindings serve again
  RawClient c(server->BoundPorts().at(0));
  c.Send("GET / HTTP/1.0\r\n\r\n");
  EXPECT_EQ(StatusLine(c.ReadAll()), "HTTP/1.1 404 Not Found");
}

TEST(IOCPOptions, EffectiveValues) {
  struct Case {
    // One given value is tried on both settings. They differ in what 0 stands for, 8 and 32;
    // otherwise both are held within 1 to 64, so 100 gives 64, -5 gives 1 and 3 stays 3.
    int given, threads, workOps;
  } cases[] = {{0, 8, 32}, {100, 64, 64}, {-5, 1, 1}, {3, 3, 3}, {64, 64, 64}};
  for (const auto& c : cases) {
    TkfxWSIOCP_Options o;
    o.IOCPThreads = o.WorkOpThreads = c.given;
    EXPECT_EQ(o.EffectiveIOCPThreads(), c.threads) << c.given;
    EXPECT_EQ(o.EffectiveWorkOpThreads(), c.workOps) << c.given;
  }
  TkfxWSIOCP_Options o;
  o.TimeOut = 0;
  EXPECT_EQ(o.EffectiveTimeOut(), 10000);
}

TEST_F(ServerTest, MaxConnectionsRefusesTheExtraOnes) {
  server->SetMaxConnections(1);
  int port = Start();
  RawClient first(port);
  // The first client must be counted before the second connects, or the second might take the only
  // place. The request at the end shows that refusing one client leaves the other served.
  ASSERT_TRUE(WaitFor([&] { return server->Count() == 1; }));
  RawClient second(port);
  EXPECT_TRUE(second.WaitClosed(2000));
  first.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(StatusLine(first.ReadAll()), "HTTP/1.1 404 Not Found");
}

TEST_F(ServerTest, ThreadPoolServesConnections) {
  server->SetThreadPool(true);
  server->ThreadPoolOptions.PoolSize = 2;
  int port = Start();
  onGet = [](TkfxContext&, TkfxHTTPRequestInfo&, TkfxHTTPResponseInfo& rs) { rs.ContentText = "pooled"; };
  // Five connections in turn against a pool size of 2, so serving has to go on after the first two
  // are finished.
  for (int i = 0; i < 5; ++i) {
    RawClient c(port);
    c.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string r = c.ReadAll();
    EXPECT_NE(r.find("pooled"), std::string::npos);
  }
}

// Between BeginLoading and Loaded, setters only record their values: Active() already reads true
// while no startup has fired. Loaded then performs the real start, once.
TEST_F(ServerTest, LoadedAppliesWhatWasRecordedWhileLoading) {
  server->BeginLoading();
  server->SetThreadPool(true);
  server->SetActive(true);
  EXPECT_TRUE(server->Active());  // reads back what was recorded
  EXPECT_EQ(startups, 0);
  server->Loaded();
  EXPECT_TRUE(server->Active());
  EXPECT_EQ(startups, 1);
  RawClient c(Port());
  c.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(StatusLine(c.ReadAll()), "HTTP/1.1 404 Not Found");
}

TEST_F(ServerTest, OptionsThatCannotBeHonouredFailOnActivation) {
  server->SetSSL(true);  // without a certificate: never a silent clear-text start
  try {
    server->SetActive(true);
    // Records the failure without leaving the test, so the checks below still run. The try block
    // is there to compare the exact message, which EXPECT_THROW cannot do.
    ADD_FAILURE() << "activated with SSL on and no certificate";
  } catch (const EkfxException& e) {
    EXPECT_STREQ(e.what(), "No TLS certificate file given (SSLOptions.CertFile).");
  }
  EXPECT_FALSE(server->Active());
  // SSL is switched off first so that the next failure can come only from the log file. The final
  // activation shows that the failed attempts left the server able to start.
  server->SetSSL(false);
  server->LogFile.Enabled = true;
  server->LogFile.FileName = "/nonexistent-folder/traffic.log";  // a log that cannot be written
  EXPECT_THROW(server->SetActive(true), EkfxException);
  EXPECT_FALSE(server->Active());
  server->LogFile.Enabled = false;
  server->SetActive(true);
  EXPECT_TRUE(server->Active());
}

TEST_F(ServerTest, DeactivationLetsGoOfDisconnectedConnectionObjects) {
  std::mutex m;
  // A weak pointer watches the object without keeping it alive, which a shared one would do.
  std::weak_ptr<TkfxWSConnection> gone;
  auto expired = [&] {
    std::lock_guard<std::mutex> g(m);
    return gone.expired();
  };
  server->OnDisconnect = [&](TkfxWSConnection& c, int) {
    std::lock_guard<std::mutex> g(m);
    gone = c.weak_from_this();
  };
  const int port = Start();
  {
    WSClient c(port);
    // The two bytes are the close code in network order: 0x03E8 is 1000, a normal closure.
    c.Send(TOpcode::opClose, std::string("\x03\xe8", 2));
    EXPECT_TRUE(c.WaitClosed());
  }
  // An unset weak pointer also counts as expired, so !expired() turns true only once OnDisconnect
  // has stored the connection. A count of 0 with the object still alive shows that leaving the
  // list and being freed are separate steps.
  ASSERT_TRUE(WaitFor([&] { return !expired() && server->Count() == 0; }));
  EXPECT_FALSE(expired());  // kept for the free-connections timer (a minute by default)
  server->SetActive(false);
  EXPECT_TRUE(expired());
}

TEST_F(ServerTest, TimerTicksFollowTheNotificationMode) {
  TkfxMainLoop loop;
  SetMainThreadDispatcher(&loop);
  // In this mode events are queued for the main thread, whose part the test plays by calling
  // ProcessPending; without those calls OnDisconnect would not run. The handler is thus run by the
  // test's own thread, and gone needs no lock here, unlike in the previous test.
  server->SetNotifyEvents(neAsynchronous);
  server->Optimizations.ConnectionsFree.Interval = 1;
  std::weak_ptr<TkfxWSConnection> gone;
  std::atomic<bool> told{false};
  server->OnDisconnect = [&](TkfxWSConnection& c, int) {
    gone = c.weak_from_this();
    told = true;
  };
  const int port = Start();
  {
    WSClient c(port);
    c.Send(TOpcode::opClose, std::string("\x03\xe8", 2));
    EXPECT_TRUE(c.WaitClosed());
  }
  ASSERT_TRUE(WaitFor([&] {
    loop.ProcessPending();
    return told.load() && server->Count() == 0;
  }));
  // The free-connections tick is queued to the main thread, so the object lives until that thread runs it.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_FALSE(gone.expired());
  loop.ProcessPending();
  EXPECT_TRUE(gone.expired());
  server->SetActive(false);
  // The dispatcher points at the local loop, so it is cleared before loop goes out of scope, and
  // after the server has stopped.
  SetMainThreadDispatcher(nullptr);
}

TEST_F(ServerTest, ThrottleLimitsBothDirections) {
  // 40,000 bits/s is 5,000 bytes/s: a 10,000-byte body takes about two seconds in, the 10,000-byte answer two out.
  server->Throttle.Enabled = true;
  server->Throttle.BitsPerSec = 40000;
  onGet = [](TkfxContext&, TkfxHTTPRequestInfo&, TkfxHTTPResponseInfo& rs) { rs.ContentText = std::string(10000, 'a'); };
  const int port = Start();
  RawClient c(port);
  const auto start = std::chrono::steady_clock::now();
  c.Send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 10000\r\n\r\n" + std::string(10000, 'b'));
  const std::string answer = c.ReadAll(10000);
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_NE(answer.find(std::string(10000, 'a')), std::string::npos);
  // Expected is about four seconds. If just one direction were limited it would take about two, so
  // a bound of 3 tells the cases apart and leaves room for timing differences.
  EXPECT_GT(took, 3.0);  // unthrottled this is a few milliseconds
}

TEST_F(ServerTest, SessionListShowsTheLiveSessions) {
  server->SetSessionState(true);
  server->SetAutoStartSession(true);
  const int port = Start();
  // Neither client sends a session cookie, so each request starts a session of its own, and both
  // remain listed after their connections have ended.
  for (int i = 0; i < 2; ++i) {
    RawClient c(port);
    c.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    c.ReadAll();
  }
  auto sessions = server->SessionList();
  ASSERT_EQ(sessions.size(), 2u);
  EXPECT_NE(sessions[0]->SessionID, sessions[1]->SessionID);
}

}  // namespace
}  // namespace corvane::testing
