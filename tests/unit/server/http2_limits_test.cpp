// HTTP/2 connections keep the time limits of HTTP/1.1: a peer that stops half-way through its preface, a header
// block or a body, stays idle, or never opens its window, is let go within the limits, on threads and on loops
// (CORVANE_TEST_LOOPS). A raw client writes the frames and reads the server's.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "http2/frame_reader.h"
#include "http2/frame_writer.h"
#include "http2/hpack.h"
#include "tests/unit/server/server_fixture.h"

namespace corvane::testing {
namespace {

using Clock = std::chrono::steady_clock;
const std::string kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
constexpr int kLimitMs = 400;

// What a peer saw of the server, with the time each thing came (ms since the client connected).
class LimitsClient {
 public:
  explicit LimitsClient(int port) : raw_(port), start_(Clock::now()) {
    TkfxHTTP2FrameReaderOptions o;
    o.Role = Th2FrameRole::h2frClientRead;
    reader_ = TkfxHTTP2_FrameReader(o);
  }
  std::string Settings(std::vector<TkfxHTTP2Setting> entries = {}) {
    std::string out;
    writer_.WriteSettings(out, {0, false, std::move(entries)});
    return out;
  }
  std::string Headers(std::uint32_t sid, const TkfxHTTP2Fields& fields, bool endStream, bool endHeaders = true) {
    std::vector<std::uint8_t> block;
    enc_.Encode(fields, block);
    std::string out;
    writer_.WriteHeaders(out, {sid, endStream, false, 0, false, 0, 0, std::string(block.begin(), block.end())});
    if (!endHeaders) out[4] = static_cast<char>(out[4] & ~kH2FlagEndHeaders);
    return out;
  }
  std::string Data(std::uint32_t sid, std::string data, bool endStream) {
    std::string out;
    writer_.WriteData(out, {sid, endStream, false, 0, std::move(data)});
    return out;
  }
  void Send(const std::string& bytes) { raw_.Send(bytes); }
  // Reads until cond holds, the server closes, or ms pass.
  template <class F>
  bool ReadUntil(F cond, int ms) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    while (!cond() && !closedAt && Clock::now() < deadline) {
      std::string got = raw_.ReadSome(50);
      if (got.empty()) {
        if (raw_.Closed()) closedAt = Since();
        continue;
      }
      in_ += got;
      std::string_view v = in_;
      for (;;) {
        auto r = reader_.Feed(v);
        v.remove_prefix(r.consumed);
        if (r.event != TkfxHTTP2_FrameReader::Event::Frame) break;
        Handle(reader_.Frame());
      }
      in_.erase(0, in_.size() - v.size());
    }
    return cond();
  }
  bool ReadUntilClosed(int ms) {
    return ReadUntil([] { return false; }, ms), closedAt.has_value();
  }
  long Since() const {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start_).count());
  }

  std::optional<TkfxHTTP2_Frame_GoAway> goAway;
  std::optional<long> goAwayAt, closedAt, endedAt;  // ended: stream 1's response complete
  std::optional<std::uint32_t> reset1;              // RST_STREAM on stream 1
  long resetAt = -1;
  std::string body1;

 private:
  void Handle(const TkfxHTTP2FrameRecord& fr) {
    // (The server's SETTINGS go unacknowledged: an ACK would land inside the half-sent parts the tests leave.)
    if (auto* h = std::get_if<TkfxHTTP2_Frame_Headers>(&fr)) {
      if (h->StreamIdentifier == 1 && h->EndStream) endedAt = Since();
    } else if (auto* d = std::get_if<TkfxHTTP2_Frame_Data>(&fr)) {
      if (d->StreamIdentifier == 1) body1 += d->Data;
      if (d->StreamIdentifier == 1 && d->EndStream) endedAt = Since();
    } else if (auto* rs = std::get_if<TkfxHTTP2_Frame_RSTStream>(&fr)) {
      if (rs->StreamIdentifier == 1) {
        reset1 = rs->ErrorCode;
        resetAt = Since();
      }
    } else if (auto* g = std::get_if<TkfxHTTP2_Frame_GoAway>(&fr)) {
      goAway = *g;
      goAwayAt = Since();
    }
  }

  RawClient raw_;
  Clock::time_point start_;
  TkfxHTTP2_FrameWriter writer_;
  TkfxHTTP2_FrameReader reader_;
  TkfxHTTP2_HPACK enc_;
  std::string in_;
};

TkfxHTTP2Fields Req(std::string method, std::string path, TkfxHTTP2Fields extra = {}) {
  TkfxHTTP2Fields f = {{":method", method}, {":scheme", "http"}, {":authority", "t"}, {":path", path}};
  f.insert(f.end(), extra.begin(), extra.end());
  return f;
}

class Http2LimitsTest : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    server->HTTP2Options.Enabled = true;
    server->Limits.HeadTimeOut = kLimitMs;
    server->Limits.KeepAliveTimeOut = kLimitMs;
    server->Limits.BodyIdleTimeOut = kLimitMs;
    onGet = [](TkfxContext&, TkfxHTTPRequestInfo& rq, TkfxHTTPResponseInfo& rs) {
      rs.ContentType = "text/plain";
      rs.ContentText = rq.Document == "/big" ? std::string(100000, 'x') : "ok";
    };
  }
  static std::uint32_t Code(Th2ErrorCodes c) { return H2ErrorWireValue(c); }
};

// A peer that stops before its part is whole gets GOAWAY and the connection closes, once the head time limit has
// run (not before), whether it stopped in the preface, before its SETTINGS, or inside a header block. The part
// left half-sent comes a moment after the rest: the connection is not idle meanwhile, it owes a header block.
TEST_F(Http2LimitsTest, HalfSentPrefaceOrHeaderBlockIsClosedAtTheHeadTimeLimit) {
  const int port = Start();
  using Parts = std::pair<std::string, std::string>;  // sent at once, sent a moment later
  struct Case {
    const char* what;
    std::function<Parts(LimitsClient&)> bytes;
    Th2ErrorCodes code;
  };
  const Case cases[] = {
      {"preface only", [](LimitsClient&) { return Parts{kPreface, ""}; }, Th2ErrorCodes::h2erSETTINGS_TIMEOUT},
      {"half the SETTINGS frame", [](LimitsClient& c) { return Parts{kPreface, c.Settings().substr(0, 5)}; },
       Th2ErrorCodes::h2erSETTINGS_TIMEOUT},
      {"HEADERS without END_HEADERS",
       [](LimitsClient& c) { return Parts{kPreface + c.Settings(), c.Headers(1, Req("GET", "/"), true, false)}; },
       Th2ErrorCodes::h2erPROTOCOL_ERROR},
      {"half a HEADERS frame",
       [](LimitsClient& c) {
         const std::string h = c.Headers(1, Req("GET", "/"), true);
         return Parts{kPreface + c.Settings(), h.substr(0, h.size() - 3)};
       },
       Th2ErrorCodes::h2erPROTOCOL_ERROR},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    LimitsClient c(port);
    const Parts parts = k.bytes(c);
    c.Send(parts.first);
    std::this_thread::sleep_for(std::chrono::milliseconds(kLimitMs / 4));
    if (!parts.second.empty()) c.Send(parts.second);
    ASSERT_TRUE(c.ReadUntilClosed(kLimitMs + 3000));
    ASSERT_TRUE(c.goAway.has_value());
    EXPECT_EQ(c.goAway->ErrorCode, Code(k.code));
    EXPECT_GE(*c.goAwayAt, kLimitMs - 50);
    EXPECT_LT(*c.goAwayAt, kLimitMs + 1500);
    EXPECT_EQ(commands.load(), 0);
  }
}

// Idle after a request: GOAWAY NO_ERROR with the request as the last one processed, once the keep-alive time
// has passed since the answer; a connection that keeps asking, or a body that keeps coming, is not cut.
TEST_F(Http2LimitsTest, IdleConnectionGetsGoAwayAndActivityKeepsItOpen) {
  const int port = Start();
  {
    LimitsClient c(port);
    c.Send(kPreface + c.Settings() + c.Headers(1, Req("GET", "/"), true));
    ASSERT_TRUE(c.ReadUntil([&] { return c.endedAt.has_value(); }, 3000));
    EXPECT_EQ(c.body1, "ok");
    ASSERT_TRUE(c.ReadUntilClosed(kLimitMs + 3000));
    ASSERT_TRUE(c.goAway.has_value());
    EXPECT_EQ(c.goAway->ErrorCode, Code(Th2ErrorCodes::h2erNO_ERROR));
    EXPECT_EQ(c.goAway->LastStreamid, 1u);
    EXPECT_GE(*c.goAwayAt - *c.endedAt, kLimitMs - 50);
    EXPECT_LT(*c.goAwayAt - *c.endedAt, kLimitMs + 1500);
  }
  {
    // A body in pieces a quarter of the limit apart, then requests as far apart: three limits' time in all.
    LimitsClient c(port);
    c.Send(kPreface + c.Settings() + c.Headers(1, Req("POST", "/slow", {{"content-length", "6"}}), false));
    std::uint32_t sid = 3;
    for (int i = 0; i < 12; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(kLimitMs / 4));
      if (i < 6) {
        c.Send(c.Data(1, "x", i == 5));
      } else {
        c.Send(c.Headers(sid, Req("GET", "/"), true));
        sid += 2;
      }
      c.ReadUntil([] { return false; }, 1);
    }
    ASSERT_TRUE(c.ReadUntil([&] { return c.endedAt.has_value(); }, 3000));
    EXPECT_FALSE(c.goAway.has_value()) << "GOAWAY after " << c.goAwayAt.value_or(-1) << " ms";
    EXPECT_FALSE(c.reset1.has_value());
    EXPECT_FALSE(c.closedAt.has_value());
  }
}

// A body that stops arriving: the stream is reset with CANCEL after the body's idle time, the upload hook hears
// the end of an incomplete body, no handler runs, and the connection, idle then, goes after its own limit.
TEST_F(Http2LimitsTest, StalledBodyIsResetAndItsRequestDropped) {
  std::mutex m;
  std::string heard;
  server->OnUploadProgress = [&](TkfxContext&, TkfxHTTPRequestInfo& rq, std::int64_t n, bool done) {
    std::lock_guard<std::mutex> g(m);
    if (done) heard = std::to_string(n) + " " + (rq.PostStreamComplete ? "complete" : rq.PostStreamError);
  };
  const int port = Start();
  LimitsClient c(port);
  c.Send(kPreface + c.Settings() + c.Headers(1, Req("POST", "/up", {{"content-length", "100"}}), false) +
         c.Data(1, "abc", false));
  ASSERT_TRUE(c.ReadUntil([&] { return c.reset1.has_value(); }, kLimitMs + 3000));
  EXPECT_EQ(*c.reset1, Code(Th2ErrorCodes::h2erCANCEL));
  EXPECT_GE(c.resetAt, kLimitMs - 50);
  {
    std::lock_guard<std::mutex> g(m);
    EXPECT_EQ(heard, "3 Request body timed out");
  }
  ASSERT_TRUE(c.ReadUntilClosed(kLimitMs + 3000));
  ASSERT_TRUE(c.goAway.has_value());
  EXPECT_EQ(c.goAway->ErrorCode, Code(Th2ErrorCodes::h2erNO_ERROR));
  EXPECT_GE(*c.goAwayAt - c.resetAt, kLimitMs - 50);
  EXPECT_EQ(commands.load(), 0);
}

// A response the peer's window never lets out (initial window 0, no WINDOW_UPDATE): the connection is let go
// after the write time limit when one is set, else after the body's idle time.
TEST_F(Http2LimitsTest, ResponseBlockedByAWindowThatNeverOpensEnds) {
  struct Case {
    int writeTimeOut, expectMs;
  };
  for (const Case k : {Case{0, kLimitMs}, Case{2 * kLimitMs, 2 * kLimitMs}}) {
    SCOPED_TRACE(k.writeTimeOut);
    server->SetActive(false);
    server->Options.WriteTimeOut = k.writeTimeOut;
    const int port = Start();
    LimitsClient c(port);
    c.Send(kPreface + c.Settings({{kH2SettingsInitialWindowSize, 0}}) + c.Headers(1, Req("GET", "/big"), true));
    ASSERT_TRUE(c.ReadUntilClosed(k.expectMs + 3000));
    ASSERT_TRUE(c.goAway.has_value());
    EXPECT_EQ(c.goAway->ErrorCode, Code(Th2ErrorCodes::h2erCANCEL));
    EXPECT_GE(*c.goAwayAt, k.expectMs - 50);
    EXPECT_TRUE(c.body1.empty());
  }
}

}  // namespace
}  // namespace corvane::testing
