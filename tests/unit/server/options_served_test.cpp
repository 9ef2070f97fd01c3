// Options either do what they say or stop the start with a message naming them.
#include <dirent.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "tests/unit/server/server_fixture.h"
#include "tests/unit/server/ws_client.h"

namespace corvane::testing {
namespace {

using Ev = TkfxWSFrameReader::Event;

TEST_F(ServerTest, OptionsThatAreNotServedFailActivationNamingThemselves) {
  struct Case {
    const char* option;
    std::function<void(TkfxWebSocketHTTPServer&, bool on)> set;
    const char* message;
  } cases[] = {
      {"Specifications.RFC8441", [](auto& s, bool on) { s.Specifications.RFC8441 = on; },
       "Specifications.RFC8441 is not served: WebSocket over HTTP/2 (extended CONNECT) is not built in."},
      {"HTTP2Options.Settings.EnableConnectProtocol",
       [](auto& s, bool on) {
         s.HTTP2Options.Enabled = on;
         s.HTTP2Options.Settings.EnableConnectProtocol = on;
       },
       "HTTP2Options.Settings.EnableConnectProtocol is not served: extended CONNECT (WebSocket over HTTP/2) is not "
       "built in, so it is never advertised."},
      {"HTTP2Options.FragmentedData (h2fdOnlyFragmented)",
       [](auto& s, bool on) {
         s.HTTP2Options.FragmentedData = on ? Th2FragmentedData::h2fdOnlyFragmented : Th2FragmentedData::h2fdOnlyBuffer;
       },
       "HTTP2Options.FragmentedData: only h2fdOnlyBuffer is served (a request body reaches the handlers whole; "
       "OnCreatePostStream takes it as it arrives)."},
      {"HTTP2Options.FragmentedData (h2fdAll)",
       [](auto& s, bool on) {
         s.HTTP2Options.Enabled = on;
         s.HTTP2Options.FragmentedData = on ? Th2FragmentedData::h2fdAll : Th2FragmentedData::h2fdOnlyBuffer;
       },
       "HTTP2Options.FragmentedData: only h2fdOnlyBuffer is served (a request body reaches the handlers whole; "
       "OnCreatePostStream takes it as it arrives)."},
      {"LoadBalancer.Enabled without a link", [](auto& s, bool on) { s.LoadBalancer.Enabled = on; },
       "LoadBalancer.Enabled needs a load-balancer link, and none is built in: broadcasts would reach nobody."},
  };
  for (const auto& k : cases) {
    k.set(*server, true);
    try {
      server->SetActive(true);
      ADD_FAILURE() << "activated with " << k.option;
    } catch (const EkfxException& e) {
      EXPECT_STREQ(e.what(), k.message) << k.option;
    }
    EXPECT_FALSE(server->Active()) << k.option;
    EXPECT_EQ(startups, 0) << k.option;  // refused before anything was bound
    k.set(*server, false);
  }
  // Every default passes: a server left as constructed starts and serves.
  server->SetActive(true);
  ASSERT_TRUE(server->Active());
  RawClient c(Port());
  c.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(StatusLine(c.ReadAll()), "HTTP/1.1 404 Not Found");
  // With a link in place the balancer is served.
  server->SetActive(false);
  server->LoadBalancer.Enabled = true;
  server->FBalancerBroadcast = [](const std::string&, const std::string&, const std::string&, const std::string&,
                                  const std::string&) {};
  server->SetActive(true);
  EXPECT_TRUE(server->Active());
}

// Switched on while running (no activation to refuse it), the balancer without a link leaves broadcasts local.
TEST_F(ServerTest, ABroadcastWithoutABalancerLinkStaysLocal) {
  std::atomic<int> connects{0};
  server->OnConnect = [&](TkfxWSConnection&) { ++connects; };
  const int port = Start();
  WSClient a(port);
  ASSERT_TRUE(WaitFor([&] { return connects == 1; }));
  server->LoadBalancer.Enabled = true;
  server->Broadcast("still here");
  TkfxMemoryStream bytes;
  bytes.Write("as a stream", 11);
  bytes.SetPosition(0);
  server->Broadcast(bytes);
  server->LoadBalancer.Enabled = false;
  std::string data;
  ASSERT_EQ(a.Next(data), Ev::Message);
  EXPECT_EQ(data, "still here");
  ASSERT_EQ(a.Next(data), Ev::Message);
  EXPECT_EQ(data, "as a stream");
}

// Sleeps the loop threads ("Thread IOCP n") of this process have taken so far: each ends one wait of theirs.
long LoopThreadSleeps() {
  long total = 0;
  DIR* dir = ::opendir("/proc/self/task");
  if (!dir) return -1;
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    const std::string task = std::string("/proc/self/task/") + e->d_name;
    std::string comm;
    std::getline(std::ifstream(task + "/comm"), comm);
    if (comm.rfind("Thread IOCP", 0) != 0) continue;
    std::ifstream status(task + "/status");
    for (std::string line; std::getline(status, line);)
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) total += std::atol(line.c_str() + 24);
  }
  ::closedir(dir);
  return total;
}

// IOCP.TimeOut is how long an idle loop thread waits before it looks again: long waits cost an idle server no
// wake-ups, short ones wake it as often as asked, and neither holds up a stop.
TEST_F(ServerTest, IOCPTimeOutIsTheIdleLoopsWait) {
  server->IOHandlerOptions.IOHandlerType = TwsIOHandler::iohIOCP;
  server->IOHandlerOptions.IOCP.IOCPThreads = 1;
  const char* loops = std::getenv("CORVANE_TEST_LOOPS");
  server->IOHandlerOptions.IOCP.Engine =
      loops && std::string(loops) == "uring" ? TkfxEventLoopEngine::eleIoUring : TkfxEventLoopEngine::eleEpoll;
  // The loop thread's sleeps over an idle second; a TimeOut of 0 is the default's 10000.
  struct Case {
    int timeOut;
    long atLeast, atMost;
  } cases[] = {{0, 0, 3}, {10000, 0, 3}, {25, 20, 70}};
  for (const auto& k : cases) {
    server->IOHandlerOptions.IOCP.TimeOut = k.timeOut;
    Start();
    // One request first, so that the loop has served something before it idles.
    {
      RawClient c(Port());
      c.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
      ASSERT_EQ(StatusLine(c.ReadAll()), "HTTP/1.1 404 Not Found");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const long before = LoopThreadSleeps();
    ASSERT_GE(before, 0);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const long slept = LoopThreadSleeps() - before;
    EXPECT_GE(slept, k.atLeast) << "TimeOut " << k.timeOut;
    EXPECT_LE(slept, k.atMost) << "TimeOut " << k.timeOut;
    const auto stop = std::chrono::steady_clock::now();
    server->SetActive(false);
    EXPECT_LT(std::chrono::steady_clock::now() - stop, std::chrono::seconds(2)) << "TimeOut " << k.timeOut;
  }
}

}  // namespace
}  // namespace corvane::testing
