#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include "tests/unit/server/server_fixture.h"
#include "tests/unit/server/ws_client.h"
#include "tests/unit/test_client.h"

namespace {

using namespace corvane;
using namespace corvane::testing;
using Ev = TkfxWSFrameReader::Event;
using Clock = std::chrono::steady_clock;

TEST_F(ServerTest, HeartBeatKeepsAnsweringClientsAndDropsSilentOnes) {
  // Interval 1 s, time-out 3 s: a client whose pings go unanswered for 3 s is dropped at the next check.
  server->HeartBeat.Enabled = true;
  server->HeartBeat.Interval = 1;
  server->HeartBeat.Timeout = 3;
  std::mutex lock;
  std::vector<std::string> guids, timedOut;
  std::string handledGuid;
  server->OnConnect = [&](TkfxWSConnection& c) {
    std::lock_guard<std::mutex> g(lock);
    guids.push_back(c.Guid());
  };
  server->OnException = [&](TkfxWSConnection& c, const std::exception& e) {
    std::lock_guard<std::mutex> g(lock);
    if (std::string(e.what()) == "HeartBeat Timeout exceeded.") timedOut.push_back(c.Guid());
  };
  // The application pings this one itself: the library neither pings nor times it out.
  server->OnBeforeHeartBeat = [&](TkfxWSServer_Indy_Base&, TkfxWSConnection& c, bool& handled) {
    std::lock_guard<std::mutex> g(lock);
    handled = c.Guid() == handledGuid;
  };
  const int port = Start();
  auto connected = [&](std::size_t n) {
    return WaitFor([&] {
      std::lock_guard<std::mutex> g(lock);
      return guids.size() == n;
    });
  };
  WSClient answering(port);
  ASSERT_TRUE(connected(1));
  WSClient silent(port);
  ASSERT_TRUE(connected(2));
  WSClient handled(port);
  ASSERT_TRUE(connected(3));
  {
    std::lock_guard<std::mutex> g(lock);
    handledGuid = guids[2];
  }
  // The answering client answers every ping for 6 s; the others read nothing.
  int pings = 0;
  const auto end = Clock::now() + std::chrono::seconds(6);
  for (std::string data; Clock::now() < end;) {
    const Ev e = answering.Next(data, 200);
    if (e == Ev::Ping) {
      ++pings;
      EXPECT_EQ(data.size(), 17u) << data;  // the time stamp
      answering.Send(TOpcode::opPong, data);
    } else if (e == Ev::Error || e == Ev::Close) {
      break;
    }
  }
  EXPECT_GE(pings, 4);
  EXPECT_TRUE(silent.WaitClosed()) << "a client that never answers is dropped";
  std::string data;
  Ev seen = answering.Next(data, 100);
  EXPECT_TRUE(seen == Ev::NeedMore || seen == Ev::Ping) << "the answering client is still connected";
  seen = handled.Next(data, 100);
  EXPECT_EQ(seen, Ev::NeedMore) << "the handled client got no ping and stays";
  std::lock_guard<std::mutex> g(lock);
  EXPECT_EQ(timedOut, std::vector<std::string>{guids[1]});
}

TEST_F(ServerTest, WatchDogStartsAStoppedServerAndCountsItsAttempts) {
  server->WatchDog.Enabled = true;
  server->WatchDog.Interval = 1;
  server->WatchDog.Attempts = 3;
  Start();
  // The listening part stops on its own (the component was not told to stop): the watchdog starts it again.
  server->InternalServer().SetActive(false);
  EXPECT_FALSE(server->Active());
  EXPECT_TRUE(WaitFor([&] { return server->Active(); }, 3000));
  RawClient c(Port());  // (bound to port 0: a new port)
  c.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(StatusLine(c.ReadAll()), "HTTP/1.1 404 Not Found");
  // Its ticks end after the third, whether or not they had anything to do.
  EXPECT_TRUE(WaitFor([&] { return server->WatchDogAttempts() == 3; }, 5000));
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(server->WatchDogAttempts(), 3);
}

}  // namespace
