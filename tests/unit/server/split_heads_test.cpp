// Requests whose head (or first frame) arrives in two writes with a pause far beyond ReadTimeOut: the intake
// gathers the rest before it classifies, on threads and on both loops (CORVANE_TEST_LOOPS), within the head
// size and time limits.
#include "tests/unit/server/server_fixture.h"
#include "websocket/frame_writer.h"

namespace corvane::testing {
namespace {

constexpr int kPauseMs = 150;

const std::string kUpgrade =
    "GET /chat HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
// The draft's own example; its eight challenge bytes follow the head.
const std::string kHixieHead =
    "GET /demo HTTP/1.1\r\nHost: example.com\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Key2: 12998 5 Y3 1  .P00\r\nUpgrade: WebSocket\r\n"
    "Sec-WebSocket-Key1: 4 @1  46546xW%0l 1 5\r\nOrigin: http://example.com\r\n\r\n";
const std::string kHixie = kHixieHead + "^n:ds[4U";
const std::string kGet = "GET /split HTTP/1.1\r\nHost: a\r\nX-Late: yes\r\nConnection: close\r\n\r\n";
const std::string kPreface = std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + std::string("\0\0\0\x04\0\0\0\0\0", 9);

std::string TextFrame(std::string_view text) {
  std::string out;
  TkfxWSFrameWriter(true).WriteFrame(out, TOpcode::opText, text, true);
  return out;
}

void SendSplit(RawClient& c, std::string_view bytes, std::size_t cut) {
  c.Send(bytes.substr(0, cut));
  std::this_thread::sleep_for(std::chrono::milliseconds(kPauseMs));
  c.Send(bytes.substr(cut));
}

class SplitHeadTest : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    server->HTTP2Options.Enabled = true;
    server->OnMessage = [](TkfxWSConnection& c, const std::string& t) {
      static_cast<TkfxWSConnectionServer&>(c).WriteData("echo:" + t);
    };
    // The answer tells that the head reached the handler whole: a header from its second piece.
    onGet = [](TkfxContext&, TkfxHTTPRequestInfo& rq, TkfxHTTPResponseInfo& rs) {
      rs.ContentText = rq.Document + " late=" + rq.RawHeaders.Values("X-Late");
    };
  }
};

TEST_F(SplitHeadTest, EveryKindOfRequestIsAnsweredWhateverTheSplit) {
  enum class Kind { kUpgrade, kHixie, kGet, kPreface };
  struct Case {
    const char* name;
    Kind kind;
    std::size_t cut;
  };
  const Case cases[] = {
      {"upgrade: after its request line", Kind::kUpgrade, kUpgrade.find("\r\n") + 2},
      {"upgrade: inside its Upgrade header", Kind::kUpgrade, kUpgrade.find("Upgrade:") + 4},
      {"upgrade: before its empty line", Kind::kUpgrade, kUpgrade.size() - 2},
      {"upgrade: before its last line feed", Kind::kUpgrade, kUpgrade.size() - 1},
      {"upgrade: its first frame split after the handshake", Kind::kUpgrade, kUpgrade.size() + 3},
      {"Hixie-76: challenge bytes late", Kind::kHixie, kHixieHead.size()},
      {"Hixie-76: part of the challenge late", Kind::kHixie, kHixieHead.size() + 3},
      {"Hixie-76: inside its head", Kind::kHixie, 60},
      {"GET: after its request line", Kind::kGet, kGet.find("\r\n") + 2},
      {"GET: inside a header", Kind::kGet, kGet.find("X-Late") + 3},
      {"GET: before its empty line", Kind::kGet, kGet.size() - 2},
      {"HTTP/2 preface: inside its first line", Kind::kPreface, 7},
      {"HTTP/2 preface: after its first line", Kind::kPreface, 16},
      {"HTTP/2 preface: before its SETTINGS", Kind::kPreface, 24},
  };
  int port = Start();
  int gets = 0;
  for (const auto& c : cases) {
    RawClient raw(port);
    switch (c.kind) {
      case Kind::kUpgrade: {
        const std::string frame = TextFrame("hi");
        if (c.cut <= kUpgrade.size()) {
          SendSplit(raw, kUpgrade, c.cut);
        } else {
          // The head whole, then its first frame in two writes once the handshake is answered.
          raw.Send(kUpgrade);
        }
        const std::string answer = raw.ReadUntil("\r\n\r\n");
        EXPECT_EQ(StatusLine(answer), "HTTP/1.1 101 Switching Protocols") << c.name;
        EXPECT_NE(answer.find("Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"), std::string::npos) << c.name;
        if (c.cut <= kUpgrade.size())
          raw.Send(frame);
        else
          SendSplit(raw, frame, c.cut - kUpgrade.size());
        const std::string echo = std::string("\x81\x07", 2) + "echo:hi";  // unmasked, FIN, text
        EXPECT_NE(raw.ReadUntil(echo).find(echo), std::string::npos) << c.name;
        break;
      }
      case Kind::kHixie: {
        SendSplit(raw, kHixie, c.cut);
        const std::string answer = raw.ReadUntil("8jKS'y:G*Co,Wxa-");
        EXPECT_EQ(StatusLine(answer), "HTTP/1.1 101 WebSocket Protocol Handshake") << c.name;
        EXPECT_TRUE(answer.ends_with("\r\n\r\n8jKS'y:G*Co,Wxa-")) << c.name;
        raw.Send(std::string(1, '\0') + "hello\xff");
        EXPECT_EQ(raw.ReadUntil("\xff"), std::string(1, '\0') + "echo:hello\xff") << c.name;
        break;
      }
      case Kind::kGet: {
        SendSplit(raw, kGet, c.cut);
        const std::string answer = raw.ReadAll();
        EXPECT_EQ(StatusLine(answer), "HTTP/1.1 200 OK") << c.name;
        EXPECT_TRUE(answer.ends_with("\r\n\r\n/split late=yes")) << c.name;
        EXPECT_EQ(commands, ++gets) << c.name;
        break;
      }
      case Kind::kPreface: {
        SendSplit(raw, kPreface, c.cut);
        // The server's own SETTINGS, then the acknowledgement of ours: HTTP/2 was started on the whole preface.
        const std::string ack("\0\0\0\x04\x01\0\0\0\0", 9);
        const std::string got = raw.ReadUntil(ack);
        EXPECT_EQ(got.substr(3, 2), std::string("\x04\0", 2)) << c.name;
        EXPECT_NE(got.find(ack), std::string::npos) << c.name;
        break;
      }
    }
  }
  EXPECT_EQ(unknowns, 0);
  EXPECT_EQ(commands, gets);  // no upgrade went to the HTTP handler
}

TEST_F(SplitHeadTest, HeadThatStopsComingIsDroppedAtTheHeadTimeLimit) {
  server->Limits.HeadTimeOut = 400;
  int port = Start();
  const std::string parts[] = {"GET / HTTP/1.1\r\nHost: a\r\n", kUpgrade.substr(0, kUpgrade.size() - 2), kHixieHead};
  for (const auto& p : parts) {
    RawClient raw(port);
    const auto t0 = std::chrono::steady_clock::now();
    raw.Send(p);
    EXPECT_EQ(raw.ReadAll(3000), "") << p;
    EXPECT_TRUE(raw.Closed()) << p;
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(took, std::chrono::milliseconds(350)) << p;  // gathered until then, not classified on a pause
    EXPECT_LT(took, std::chrono::milliseconds(2500)) << p;
  }
  EXPECT_EQ(commands, 0);
  EXPECT_EQ(unknowns, 0);
}

TEST_F(SplitHeadTest, HeadPastItsSizeLimitIsNotWaitedFor) {
  server->Limits.MaxHeadBytes = 4096;
  int port = Start();
  struct Case {
    const char* name;
    std::string first;
  };
  const std::string pad = "X-Pad: " + std::string(5000, 'a') + "\r\n";
  const Case cases[] = {
      {"plain GET", "GET / HTTP/1.1\r\nHost: a\r\n" + pad},
      {"upgrade", kUpgrade.substr(0, kUpgrade.size() - 2) + pad},
  };
  for (const auto& c : cases) {
    RawClient raw(port);
    raw.Send(c.first);  // and never the rest: refused on what came, long before the head time limit
    const std::string answer = raw.ReadAll(3000);
    EXPECT_TRUE(raw.Closed()) << c.name;
    if (c.name == std::string("plain GET"))
      EXPECT_EQ(StatusLine(answer), "HTTP/1.1 431 Request Header Fields Too Large") << c.name;
    else
      EXPECT_EQ(answer.find("101"), std::string::npos) << c.name;
  }
  EXPECT_EQ(commands, 0);
}

}  // namespace
}  // namespace corvane::testing
