/*
 * Checks that the traffic log records what went over the wire without the credentials in it. The
 * first test feeds single strings to the redaction function and compares the whole result. The
 * second runs a real server with logging on, logs in through the URL, sends one text message,
 * stops the server and searches the log file it left. It does so with decoded lines on and off,
 * because the message text may only show in one of the two.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>

#include "platform/traffic_log.h"
#include "tests/unit/server/server_fixture.h"
#include "tests/unit/server/ws_client.h"
#include "tests/unit/test_client.h"

namespace {

using namespace corvane;
using namespace corvane::testing;

// Whole strings are compared, so a case fails when too much is masked as well as when too little
// is. In "password=hunter2&x=1" the value ends at the "&", which gives "password=***&x=1". The
// "compass" and "passenger" case must come back unchanged. Cases are C strings, so a zero byte
// inside one would cut it short.
TEST(TrafficLog, CredentialsAreMaskedAndTheRestStays) {
  const std::deque<std::string> secrets{"S3CR3T-MONITOR"};
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"GET / HTTP/1.1\r\nAuthorization: Basic YWxpY2U6c2VjcmV0\r\nHost: x\r\n\r\n",
       "GET / HTTP/1.1\r\nAuthorization: Basic ***\r\nHost: x\r\n\r\n"},
      {"authorization: Bearer eyJ.abc.def\n", "authorization: Bearer ***\n"},
      {"Cookie: KFXSESSIONID=abc; theme=dark\r\n", "Cookie: KFXSESSIONID=***; theme=***\r\n"},
      {"Set-Cookie: KFXSESSIONID=abc; Path=/; HttpOnly\r\n", "Set-Cookie: KFXSESSIONID=***; Path=/; HttpOnly\r\n"},
      {"GET /kfx/auth/url/alice/pa55/chat HTTP/1.1", "GET /kfx/auth/url/***/***/chat HTTP/1.1"},
      {"GET /kfx/auth/session/0A1B2C HTTP/1.1", "GET /kfx/auth/session/*** HTTP/1.1"},
      {"GET /kfx/req/auth/session/bob/pw HTTP/1.1", "GET /kfx/req/auth/session/***/*** HTTP/1.1"},
      {"GET /login?user=bob&password=hunter2&x=1 HTTP/1.1", "GET /login?user=bob&password=***&x=1 HTTP/1.1"},
      {"grant_type=client_credentials&client_secret=abc&access_token=t0k",
       "grant_type=client_credentials&client_secret=***&access_token=***"},
      {"GET /?authorization=bearer%20eyJ HTTP/1.1", "GET /?authorization=*** HTTP/1.1"},
      {"GET /S3CR3T-MONITOR/probe HTTP/1.1", "GET /***/probe HTTP/1.1"},
      {"compass=north&passenger=3&topcode=1", "compass=north&passenger=3&topcode=1"},
      {"\x81\x85\x37\xfa\x21\x3d\x7f\x9f\x4d\x51\x58", "\x81\x85\x37\xfa\x21\x3d\x7f\x9f\x4d\x51\x58"},
  };
  for (const auto& c : cases) EXPECT_EQ(TkfxWSIdLogFileServer::Redact(c.in, secrets), c.out) << c.in;
}

// A file that cannot be opened gives an empty string, which the checks for expected log lines then
// report.
std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

TEST_F(ServerTest, TheTrafficLogHasRawAndDecodedLinesAndNoSecrets) {
  for (const bool unmask : {true, false}) {
    SCOPED_TRACE(unmask ? "decoded lines on" : "decoded lines off");
    SetUp();
    TempDir dir;
    const std::string path = dir.Dir() + "traffic.log";
    server->LogFile.Enabled = true;
    server->LogFile.FileName = path;
    server->LogFile.UnMaskFrames = unmask;
    server->Authentication.Enabled = true;
    server->Authentication.URL.Enabled = true;
    server->Authentication.AuthUsers.Add("alice=s3cret-pw");
    std::atomic<int> messages{0};
    // Counts and sends nothing back. Server frames are not masked, so an echo would put the text
    // into the raw lines and break the check for "decoded lines off".
    server->OnMessage = [&](TkfxWSConnection&, const std::string&) { ++messages; };
    const int port = Start();
    {
      WSClient c(port, "", "/kfx/auth/url/alice/s3cret-pw");
      ASSERT_NE(c.Answer().find("101"), std::string::npos) << c.Answer();
      c.Send(TOpcode::opText, "hello there");
      ASSERT_TRUE(WaitFor([&] { return messages == 1; }));
    }
    server->SetActive(false);
    const std::string log = ReadFile(path);
    EXPECT_NE(log.find("127.0.0.1:"), std::string::npos);
    EXPECT_NE(log.find(" Stat Connected\r\n"), std::string::npos);
    EXPECT_NE(log.find(" Recv "), std::string::npos);
    EXPECT_NE(log.find(" Sent "), std::string::npos);
    EXPECT_NE(log.find("HTTP/1.1 101"), std::string::npos) << "the handshake answer as sent";
    EXPECT_EQ(log.find("hello there") != std::string::npos, unmask) << "only decoded lines show the masked text";
    if (unmask) {
      EXPECT_NE(log.find(" <<-- "), std::string::npos);
      EXPECT_NE(log.find("[text] hello there\r\n"), std::string::npos);
    }
    EXPECT_EQ(log.find("s3cret-pw"), std::string::npos) << "the URL login's password";
    EXPECT_NE(log.find("/kfx/auth/url/***/***"), std::string::npos);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask drops the file type bits. What is left must be read and write for the owner and
    // nothing for others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    server->SetActive(false);
  }
}

}  // namespace
