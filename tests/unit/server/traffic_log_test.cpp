#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>

#include "http2/hpack.h"
#include "platform/traffic_log.h"
#include "tests/unit/server/server_fixture.h"
#include "tests/unit/server/ws_client.h"
#include "tests/unit/test_client.h"

namespace {

using namespace corvane;
using namespace corvane::testing;

TEST(TrafficLog, CredentialsAreMaskedAndTheRestStays) {
  const std::deque<std::string> secrets{"S3CR3T-MONITOR"};
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"GET / HTTP/1.1\r\nAuthorization: Basic YWxpY2U6c2VjcmV0\r\nHost: x\r\n\r\n",
       "GET / HTTP/1.1\r\nAuthorization: Basic ***\r\nHost: x\r\n\r\n"},
      {"authorization: Bearer eyJ.abc.def\n", "authorization: Bearer ***\n"},
      {"Authorization: Basic\tYWxp \r\n", "Authorization: Basic\t***\r\n"},  // a tab, trailing blanks
      {"Authorization: t0k3n \r\n", "Authorization: ***\r\n"},               // a lone word is the credential
      {"Cookie: KFXSESSIONID=abc; theme=dark\r\n", "Cookie: KFXSESSIONID=***; theme=***\r\n"},
      {"Set-Cookie: KFXSESSIONID=abc; Path=/; HttpOnly\r\n", "Set-Cookie: KFXSESSIONID=***; Path=/; HttpOnly\r\n"},
      {"Cookie: a=b; nameless\r\n", "Cookie: a=***; ***\r\n"},  // a cookie without '=' is all value
      {"Set-Cookie: nameless; Path=/\r\n", "Set-Cookie: ***; Path=/\r\n"},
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

// --- A connection's bytes arrive in reads of any size

// A text fed to a stream in pieces cut at `cuts`: what each piece is written as.
std::vector<std::string> InPieces(std::string_view text, const std::vector<std::size_t>& cuts,
                                  const std::deque<std::string>& secrets = {}) {
  TkfxLogStreamState state;
  std::vector<std::string> out;
  std::size_t from = 0;
  for (std::size_t cut : cuts) {
    out.push_back(TkfxWSIdLogFileServer::RedactStream(state, text.substr(from, cut - from), secrets));
    from = cut;
  }
  out.push_back(TkfxWSIdLogFileServer::RedactStream(state, text.substr(from), secrets));
  return out;
}

// Whether any two adjacent characters of the secret show in any written piece (the secrets below are made of
// characters that occur nowhere else in their texts).
std::string Leak(const std::vector<std::string>& pieces, std::string_view secret) {
  for (const std::string& p : pieces)
    for (std::size_t i = 0; i + 2 <= secret.size(); ++i)
      if (p.find(secret.substr(i, 2)) != std::string::npos) return p;
  return {};
}

std::string Joined(const std::vector<std::string>& pieces) {
  std::string all;
  for (const auto& p : pieces) all += p;
  return all;
}

// Every credential rule holds however the reads cut its line: at every point, at every pair of points, and one
// octet per read; what is not a credential stays readable.
TEST(TrafficLog, CredentialsSplitAcrossReadsAreMaskedAtEverySplitPoint) {
  const std::string secret = "QZ7XW9VKJ";
  const std::string tail = "\r\nHost: example\r\n\r\n";
  const std::string cases[] = {
      "GET / HTTP/1.1\r\nAuthorization: Basic " + secret + tail,
      "GET / HTTP/1.1\r\nproxy-authorization: Bearer " + secret + tail,
      "GET / HTTP/1.1\r\nAuthorization:\tBearer\t" + secret + " " + tail,
      "GET / HTTP/1.1\r\nAuthorization: " + secret + "  " + tail,
      "GET / HTTP/1.1\r\nCookie: a=b; " + secret + tail,  // a cookie without a name
      "GET / HTTP/1.1\r\nCookie: theme=dark; KFXSESSIONID=" + secret + tail,
      "HTTP/1.1 200 OK\r\nSet-Cookie: KFXSESSIONID=" + secret + "; Path=/" + tail,
      "GET /login?user=bob&password=" + secret + " HTTP/1.1" + tail,
      "GET /kfx/auth/url/alice/" + secret + "/chat HTTP/1.1" + tail,
      "GET /chat HTTP/1.1\r\nUpgrade: websocket\r\nAuthorization: Basic\r\n " + secret + tail,  // folded
      "POST /token HTTP/1.1\r\nContent-Length: 40\r\n\r\ngrant_type=x&client_secret=" + secret + "&a=1" + tail,
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    std::vector<std::vector<std::size_t>> splits;
    for (std::size_t i = 1; i < text.size(); ++i) {
      splits.push_back({i});
      for (std::size_t j = i + 1; j < text.size(); ++j) splits.push_back({i, j});
    }
    std::vector<std::size_t> each;
    for (std::size_t i = 1; i < text.size(); ++i) each.push_back(i);
    splits.push_back(each);
    for (const auto& cuts : splits) {
      const auto pieces = InPieces(text, cuts);
      ASSERT_EQ(Leak(pieces, secret), "") << "cut at " << cuts.front() << (cuts.size() > 1 ? " and more" : "");
      ASSERT_NE(Joined(pieces).find("Host: example"), std::string::npos) << cuts.front();
    }
    // Whole, a stream masks as a single text does.
    EXPECT_EQ(InPieces(text, {}).front(), TkfxWSIdLogFileServer::Redact(text, {}));
  }
}

// A named secret (a session id) split over two reads: the end of the first read that begins it is masked too.
TEST(TrafficLog, ANamedSecretSplitAcrossReadsIsMasked) {
  const std::string secret = "0A1B2C3D4E5F60718293A4B5C6D7E8F9";
  const std::string text = "GET /app/" + secret + "/x HTTP/1.1\r\n";
  const std::size_t at = text.find(secret);
  for (std::size_t cut = at + 8; cut < at + secret.size(); ++cut) {
    const auto pieces = InPieces(text, {cut}, {secret});
    EXPECT_EQ(pieces[0], "GET /app/***") << cut;
    EXPECT_EQ(pieces[1], "***/x HTTP/1.1\r\n") << cut;
  }
}

// A line without end (a peer that never ends its header line) keeps the state bounded; a long credential line
// stays masked to its end, and the lines after it are read as lines again.
TEST(TrafficLog, LongLinesKeepTheStateBoundedAndCredentialsMasked) {
  for (const std::string head : {"Cookie: sid=", "Authorization: Bearer ", "X-Padding: "}) {
    SCOPED_TRACE(head);
    const bool credential = head[0] != 'X';
    TkfxLogStreamState state;
    std::string written = TkfxWSIdLogFileServer::RedactStream(state, head, {});
    for (int i = 0; i < 200; ++i) {
      written += TkfxWSIdLogFileServer::RedactStream(state, std::string(1000, 'Q'), {});
      ASSERT_LE(state.line.size(), TkfxLogStreamState::kKeepLine);
    }
    written += TkfxWSIdLogFileServer::RedactStream(state, "QQ\r\nHost: example\r\nAuthoriz", {});
    written += TkfxWSIdLogFileServer::RedactStream(state, "ation: Basic QZ7XW9VKJ\r\n", {});
    EXPECT_EQ(written.find("QQ") == std::string::npos, credential);
    EXPECT_NE(written.find("\r\nHost: example\r\n"), std::string::npos);
    EXPECT_EQ(written.find("QZ7X"), std::string::npos);
    EXPECT_LE(state.line.size(), TkfxLogStreamState::kKeepLine);
  }
  // Blanks before the colon past what is kept whole: the name so far decides.
  TkfxLogStreamState state;
  std::string written = TkfxWSIdLogFileServer::RedactStream(state, "Cookie" + std::string(5000, ' '), {});
  written += TkfxWSIdLogFileServer::RedactStream(state, ": sid=QZ7XW9VKJ\r\nHost: example\r\n", {});
  EXPECT_EQ(written.find("QZ7X"), std::string::npos);
  EXPECT_NE(written.find("\r\nHost: example\r\n"), std::string::npos);
}

// HTTP/2 frames, for the masking of a stream that starts with the preface.
std::string Frame(std::uint8_t type, std::uint8_t flags, std::uint32_t sid, std::string_view payload) {
  std::string f;
  const auto n = static_cast<std::uint32_t>(payload.size());
  f += static_cast<char>(n >> 16);
  f += static_cast<char>(n >> 8);
  f += static_cast<char>(n);
  f += static_cast<char>(type);
  f += static_cast<char>(flags);
  for (int shift : {24, 16, 8, 0}) f += static_cast<char>(sid >> shift);
  return f + std::string(payload);
}

// An HPACK literal field with a new name, without Huffman coding, added to the dynamic table (0x40) or never to
// be indexed (0x10).
std::string Literal(std::string_view name, std::string_view value, std::uint8_t kind = 0x40) {
  std::vector<std::uint8_t> out{kind};
  TkfxHTTP2_HPACK::EncodeInteger(out, name.size(), 7, 0);
  out.insert(out.end(), name.begin(), name.end());
  TkfxHTTP2_HPACK::EncodeInteger(out, value.size(), 7, 0);
  out.insert(out.end(), value.begin(), value.end());
  return std::string(out.begin(), out.end());
}

// Header block fragments (HEADERS, CONTINUATION, PUSH_PROMISE) never show, wherever the reads cut the frames;
// the other frames' octets do.
TEST(TrafficLog, HTTP2HeaderBlockFragmentsAreMaskedAtEverySplitPoint) {
  const std::string secret = "QZ7XW9VKJ";
  const std::string stream =
      "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + Frame(0x4, 0, 0, "") +
      Frame(0x1, 0x0, 1, "\x82\x86\x84" + Literal("authorization", "Basic " + secret)) +
      Frame(0x9, 0x4, 1, Literal("cookie", "a=" + secret)) + Frame(0x0, 0x1, 1, "body-octets-stay") +
      Frame(0x5, 0x4, 1, std::string("\0\0\0\2", 4) + Literal("x-promised", secret));
  for (std::size_t cut = 1; cut < stream.size(); ++cut) {
    const auto pieces = InPieces(stream, {cut});
    ASSERT_EQ(Leak(pieces, secret), "") << cut;
    ASSERT_NE(Joined(pieces).find("-octets-"), std::string::npos) << cut;
  }
  std::vector<std::size_t> each;
  for (std::size_t i = 1; i < stream.size(); ++i) each.push_back(i);
  EXPECT_EQ(Leak(InPieces(stream, each), secret), "");
  // Without the preface the same octets are not taken for frames (a WebSocket's bytes, say).
  const std::string ws = "GET / HTTP/1.1\r\n\r\n" + Frame(0x0, 0, 1, "abc-octets-def");
  EXPECT_EQ(InPieces(ws, {5}).back().substr(InPieces(ws, {5}).back().size() - 14), "abc-octets-def");
}

// --- The writer: callers never wait for the disk

TEST(TrafficLog, ASlowDiskNeverHoldsACallerAndDroppedLinesAreCounted) {
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  std::string written;
  constexpr std::size_t kBound = 4096;
  TkfxWSIdLogFileServer log("unused", false, kBound);
  log.Open([&](std::string_view lines) {
    std::unique_lock<std::mutex> g(m);
    cv.wait(g, [&] { return release; });  // a disk that hangs until told
    written.append(lines);
  });
  constexpr int kLines = 2000;
  // The calls must come back while the disk hangs (guarded, so that a blocking log fails instead of hanging).
  auto calls = std::async(std::launch::async, [&] {
    for (int i = 0; i < kLines; ++i) log.Stat("1.2.3.4:5", "line " + std::to_string(i));
  });
  ASSERT_EQ(calls.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "a caller waited for the disk";
  calls.get();
  const std::uint64_t dropped = log.DroppedLines();
  EXPECT_GT(dropped, 0u);
  // What waits is bounded: the batch the writer holds and the queue behind it, kBound octets each.
  const std::size_t shortest = std::string("1.2.3.4:5 Stat line 0\r\n").size();
  EXPECT_LE((static_cast<std::size_t>(kLines) - dropped) * shortest, 2 * kBound + shortest);
  {
    std::lock_guard<std::mutex> g(m);
    release = true;
  }
  cv.notify_all();
  ASSERT_TRUE(log.Flush(10000));
  // Each gap is said where it is; together they count every line dropped.
  std::string all;
  {
    std::lock_guard<std::mutex> g(m);
    all = written;
  }
  std::uint64_t said = 0;
  const std::string note = "0.0.0.0:0 Stat ";
  for (std::size_t at = all.find(note); at != std::string::npos; at = all.find(note, at + 1)) {
    const std::size_t end = all.find(" lines dropped\r\n", at);
    ASSERT_NE(end, std::string::npos) << all.substr(at, 60);
    said += std::stoull(all.substr(at + note.size(), end - at - note.size()));
  }
  EXPECT_EQ(said, dropped);
  std::size_t kept = 0;
  for (std::size_t at = all.find(" Stat line "); at != std::string::npos; at = all.find(" Stat line ", at + 1)) ++kept;
  EXPECT_EQ(kept + dropped, static_cast<std::size_t>(kLines));
  EXPECT_NE(all.find("1.2.3.4:5 Stat line 0\r\n"), std::string::npos) << "lines are dropped, never the first";
  // After the gap the log goes on.
  log.Stat("1.2.3.4:5", "after");
  ASSERT_TRUE(log.Flush(10000));
  std::lock_guard<std::mutex> g(m);
  EXPECT_NE(written.find("1.2.3.4:5 Stat after\r\n"), std::string::npos);
}

// --- Through the server

std::string LogOf(TkfxWebSocketHTTPServer& server, const std::string& path) {
  server.SetActive(false);  // (written out by then)
  return ReadFile(path);
}

// HTTP/1.1 requests and a WebSocket handshake whose credentials come in two TCP writes.
TEST_F(ServerTest, CredentialsSentInTwoWritesNeverReachTheLog) {
  TempDir dir;
  const std::string path = dir.Dir() + "traffic.log";
  server->LogFile.Enabled = true;
  server->LogFile.FileName = path;
  onGet = [](TkfxContext&, TkfxHTTPRequestInfo&, TkfxHTTPResponseInfo& rs) {
    rs.ContentText = "ok";
    rs.CustomHeaders.Add("Set-Cookie", "sid=QZ7XW9VKJsetcookie; Path=/");
  };
  const int port = Start();
  const std::pair<std::string, std::string> requests[] = {
      {"GET /a HTTP/1.1\r\nHost: x\r\nAuthorization: Basic QZ7X", "W9VKJbasic\r\n\r\n"},
      {"GET /b HTTP/1.1\r\nHost: x\r\nCookie: sid=QZ", "7XW9VKJcookie\r\n\r\n"},
      {"POST /c HTTP/1.1\r\nHost: x\r\nContent-Length: 26\r\n\r\npassword=QZ7XW", "9VKJbody&x=1"},
      {"GET /chat HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: "
       "dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\nProxy-Authorization: Basic QZ7XW9",
       "VKJproxy\r\n\r\n"},
  };
  for (const auto& [first, second] : requests) {
    RawClient c(port);
    c.Send(first);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // two reads on the server
    c.Send(second);
    c.ReadUntil("\r\n\r\n", 1000);  // (the answer itself is not what is tested here)
  }
  const std::string log = LogOf(*server, path);
  EXPECT_NE(log.find("Authorization: Basic ***"), std::string::npos) << log;
  EXPECT_NE(log.find("Set-Cookie: sid=***; Path=/"), std::string::npos) << log;
  for (const char* part : {"QZ7X", "7XW9", "W9VKJ", "VKJ"}) EXPECT_EQ(log.find(part), std::string::npos) << log;
}

// HTTP/2 header fields, as literals without Huffman coding, Huffman-coded, indexed from the dynamic table by a
// later request, split over HEADERS and CONTINUATION, and a Set-Cookie we send: none shows, the decoded fields
// are written masked.
TEST_F(ServerTest, HTTP2HeaderFieldsAreLoggedDecodedAndMasked) {
  TempDir dir;
  const std::string path = dir.Dir() + "traffic.log";
  server->LogFile.Enabled = true;
  server->LogFile.FileName = path;
  server->HTTP2Options.Enabled = true;
  onGet = [](TkfxContext&, TkfxHTTPRequestInfo&, TkfxHTTPResponseInfo& rs) {
    rs.ContentText = "ok";
    rs.CustomHeaders.Add("Set-Cookie", "sid=QZ7XW9VKJsetcookie; Path=/");
  };
  const int port = Start();
  const std::string get = "\x82\x86\x84\x01\x09localhost";  // GET http / at localhost
  std::vector<std::uint8_t> huff{0x57};                        // authorization, Huffman value, indexed
  const std::string huffValue = "Bearer QZ7XW9VKJhuffman";
  TkfxHTTP2_HPACK::EncodeInteger(huff, TkfxHTTP2_HPACK::HuffmanLength(huffValue), 7, 0x80);
  std::vector<std::uint8_t> huffBytes;
  TkfxHTTP2_HPACK::HuffmanEncode(huffValue, huffBytes);
  huff.insert(huff.end(), huffBytes.begin(), huffBytes.end());
  const std::string first = get + Literal("authorization", "Basic QZ7XW9VKJplain");
  const std::string out =
      "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + Frame(0x4, 0, 0, "") +
      // stream 1: the credentials as literals (indexed), the cookie in a CONTINUATION
      Frame(0x1, 0x1, 1, first) + Frame(0x9, 0x4, 1, Literal("cookie", "sid=QZ7XW9VKJcookie")) +
      // stream 3: both from the dynamic table (62: cookie, 63: authorization)
      Frame(0x1, 0x5, 3, get + "\xbe\xbf") +
      // stream 5: a Huffman-coded credential, and a field its client marked never to be indexed
      Frame(0x1, 0x5, 5, get + std::string(huff.begin(), huff.end()) + Literal("x-key", "QZ7XW9VKJnever", 0x10));
  RawClient c(port);
  c.Send(out.substr(0, 60));  // the first HEADERS frame's block in two reads
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  c.Send(out.substr(60));
  ASSERT_TRUE(WaitFor([&] {
    c.ReadSome(50);
    return commands == 3;
  }));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the answers written
  const std::string log = LogOf(*server, path);
  for (int sid : {1, 3}) {
    const std::size_t at = log.find("[headers, stream " + std::to_string(sid) + "]");
    ASSERT_NE(at, std::string::npos) << log;
    const std::string fields = log.substr(at, log.find("\r\n127.0.0.1:", at) - at) + "\r\n";  // one record
    EXPECT_NE(fields.find("\r\n:path: /\r\n"), std::string::npos) << fields;
    EXPECT_NE(fields.find("\r\nauthorization: Basic ***"), std::string::npos) << fields;
    EXPECT_NE(fields.find("\r\ncookie: sid=***\r\n"), std::string::npos) << fields;
  }
  EXPECT_NE(log.find("\r\nauthorization: Bearer ***\r\nx-key: ***\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find("\r\nset-cookie: sid=***; Path=/"), std::string::npos) << log;
  EXPECT_EQ(log.find("QZ7X"), std::string::npos) << log;
  EXPECT_EQ(log.find("W9VKJ"), std::string::npos) << log;
  EXPECT_EQ(log.find(std::string(huffBytes.begin(), huffBytes.begin() + 6)), std::string::npos) << log;
}

}  // namespace
