// Compressed messages of several frames through a running server: x-webkit-deflate-frame (every frame its own
// deflate unit, RSV1 on each) both ways, and permessage-deflate's chunked and streamed writes beside it. The
// client side compresses and inflates with zlib directly.
#include <mutex>
#include <vector>

#include "support/streams.h"
#include "tests/unit/server/server_fixture.h"
#include "tests/unit/server/ws_client.h"
#include "tests/unit/websocket/zlib_peer.h"
#include "websocket/frame_reader.h"
#include "websocket/frame_writer.h"

namespace corvane::testing {
namespace {

// A frame as Next reports it. The payload is still compressed when rsv1 is set, so tests inflate
// it themselves.
struct WireFrame {
  TOpcode op = TOpcode::opNone;  // opClose: the server closed (CloseCode)
  bool fin = false;
  bool rsv1 = false;
  std::string payload;  // as on the wire
};

// A client that shows single frames instead of joined messages, so tests can check opcode, FIN and
// RSV1 of each. It does not inflate what it receives; that is left to the test through Zlib().
class DeflateClient {
 public:
  DeflateClient(int port, const std::string& offer, TwsCompressionBit bit) : raw_(port), writer_(true) {
    TkfxWSFrameReaderOptions o;
    o.Masking = TwsMasking::mskForbidden;
    o.Compression = bit;
    // Next waits for Fragment events, so the reader must hand over each frame as a whole but leave
    // the message unjoined.
    o.GatherMessages = false;
    o.GatherFragments = true;
    reader_.Reset(o);
    raw_.Send("GET / HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
              "Sec-WebSocket-Extensions: " + offer + "\r\n\r\n");
    rest_ = raw_.ReadUntil("\r\n\r\n");
    const auto end = rest_.find("\r\n\r\n");
    // Without a full header block answer_ stays empty, and a search in Answer() finds nothing.
    if (end == std::string::npos) return;
    answer_ = rest_.substr(0, end + 4);
    rest_.erase(0, end + 4);
  }
  const std::string& Answer() const { return answer_; }
  // One peer serves the whole connection and its inflate side keeps its window between calls, so
  // received payloads have to be unpacked in order of arrival with none left out.
  ZlibPeer& Zlib() { return zlib_; }

  // One data frame; compressed frames go through zlib as units of their own and carry RSV1.
  void Send(TOpcode op, std::string_view plain, bool fin, bool compress) {
    std::string out;
    writer_.WriteFrame(out, op, compress ? zlib_.Pack(plain) : std::string(plain), fin, compress);
    raw_.Send(out);
  }
  // Sends the payload as it is, with RSV1 chosen apart from it: for pieces of a message packed
  // beforehand, or for bytes that are not valid deflate data.
  void SendPayload(TOpcode op, std::string_view payload, bool fin, bool rsv1) {
    std::string out;
    writer_.WriteFrame(out, op, payload, fin, rsv1);
    raw_.Send(out);
  }

  // The next data frame, or the server's close; false on time-out, a dropped connection or a protocol error.
  bool Next(WireFrame& f, int timeoutMs = 5000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      // One read can bring several frames, so rest_ is worked through before the socket is asked
      // again. Events that are neither data nor close, such as pings, are passed over here.
      while (!rest_.empty()) {
        auto r = reader_.Feed(rest_.data(), rest_.size());
        const std::string data(r.data);
        // Erased for NeedMore too: bytes the reader has consumed must not be fed to it twice.
        rest_.erase(0, r.consumed);
        if (r.event == TkfxWSFrameReader::Event::NeedMore) break;
        if (r.event == TkfxWSFrameReader::Event::Error) return false;
        if (r.event == TkfxWSFrameReader::Event::Close) {
          // The close comes back as a frame, not as false, so a test can tell a proper close from
          // a dropped connection. Its code is then in CloseCode().
          f = {TOpcode::opClose, true, false, data};
          return true;
        }
        if (r.event == TkfxWSFrameReader::Event::Fragment) {
          // Frame() describes the frame just reported, so its header is copied before another Feed
          // moves the reader on.
          const TkfxWSFrameInfo& h = reader_.Frame();
          f = {h.OpCode, h.Fin, (h.Rsv & kWSRsv1) != 0, data};
          return true;
        }
      }
      const int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                            deadline - std::chrono::steady_clock::now())
                                            .count());
      if (left <= 0) return false;
      std::string more = raw_.ReadSome(std::min(left, 200));
      if (more.empty() && raw_.Closed()) return false;
      rest_ += more;
    }
  }
  int CloseCode() const { return reader_.CloseCode(); }

 private:
  RawClient raw_;
  TkfxWSFrameWriter writer_;
  TkfxWSFrameReader reader_;
  ZlibPeer zlib_;
  std::string answer_, rest_;
};

// Text of exactly n bytes, the same for the same seed, so a test can build its expected content
// again. With seven words to draw from it compresses well.
std::string Words(std::size_t n, unsigned seed) {
  static const char* kWords[] = {"alpha ", "beta ", "socket ", "frame ", "window ", "deflate ", "κόσμε "};
  unsigned x = seed;
  std::string s;
  while (s.size() < n) {
    x = x * 1103515245 + 12345;
    // Unsigned overflow in the step above wraps by definition. The high bits pick the word because
    // the low bits of such a generator repeat after a few steps.
    s += kWords[(x >> 16) % 7];
  }
  // The loop can overshoot by part of a word: for n = 10, "alpha beta " has 11 bytes and loses the
  // last one.
  s.resize(n);
  return s;
}

// Repeatable bytes that deflate can hardly shrink by themselves. A small payload for them
// therefore shows that the compressor referred back to an earlier copy.
std::string Noise(std::size_t n, unsigned seed) {
  unsigned x = seed;
  std::string s(n, '\0');
  for (char& c : s) {
    x = x * 1103515245 + 12345;
    c = static_cast<char>(x >> 16);
  }
  return s;
}

// A frame to send: its content before compression, and whether it goes out compressed.
struct Frame {
  std::string plain;
  bool compressed;
};

// Echoes messages and records the frames the server reports. The callbacks may run on another
// thread than the test, hence the lock around fragments and the atomic mode. onGo has no such
// guard, so set it before Start().
class DeflateServerTest : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    server->Options.CleanDisconnect = true;
    // With frgAll the server reports the single frames through OnFragmented and also the joined
    // message through OnMessage or OnBinary; the first test checks both.
    server->Options.FragmentedMessages = TwsFragmentedMessages::frgAll;
    server->OnMessage = [this](TkfxWSConnection& c, const std::string& t) { Arrived(c, TOpcode::opText, t); };
    server->OnBinary = [this](TkfxWSConnection& c, TkfxMemoryStream& d) {
      Arrived(c, TOpcode::opBinary, d.DataString());
    };
    server->OnFragmented = [this](TkfxWSConnection&, TkfxMemoryStream& d, TOpcode, bool) {
      std::lock_guard<std::mutex> g(lock);
      fragments.push_back(d.DataString());
    };
  }
  // "go" starts the writes under test; anything else is echoed whole.
  void Arrived(TkfxWSConnection& c, TOpcode op, const std::string& data) {
    // The mode and the write calls used here are reached through the server's connection type. The
    // cast is unchecked, so this fits only connections of that type.
    auto& conn = static_cast<TkfxWSConnectionServer&>(c);
    mode = conn.Ext.Mode();
    // Without an onGo even "go" is echoed like other data.
    if (data == "go" && onGo) {
      onGo(conn);
    } else if (op == TOpcode::opText) {
      conn.WriteData(data);
    } else {
      conn.WriteBinary(data);
    }
  }
  // Empties the record as it returns it, so each case starts afresh. Calling it once the echo is
  // in relies on the server reporting frames before it delivers the joined message.
  std::vector<std::string> TakeFragments() {
    std::lock_guard<std::mutex> g(lock);
    std::vector<std::string> out;
    out.swap(fragments);
    return out;
  }

  std::mutex lock;
  std::vector<std::string> fragments;
  std::function<void(TkfxWSConnectionServer&)> onGo;
  std::atomic<TwsApplicationMode> mode{TwsApplicationMode::appNone};
};

// The writes the "go" message triggers, and the frames each must give: (opcode, FIN, what it inflates to).
struct Expected {
  TOpcode op;
  bool fin;
  std::string plain;
};
constexpr std::size_t kTextChunk = 1000;
// These must stay above kTextFrames, which reads kText while being initialised: in one source
// file, namespace-scope objects are initialised in order of definition.
const std::string kText = Words(20000, 1), kBin = Noise(3000, 2), kBin2 = Noise(700, 3);

// The second argument is the chunk size, where 0 leaves the data in one frame. The order of the
// calls is the order of the expected lists in both tests, so change them together.
void WriteTheSequence(TkfxWSConnectionServer& c) {
  // 20000 bytes in chunks of 1000 give 20 frames, the last with FIN.
  c.WriteData(kText, kTextChunk);  // chunked
  c.WriteBinary(kBin, 0, TwsStreaming::stmFirst);
  // An empty part still sends a frame of its own: a continuation without FIN.
  c.WriteBinary("", 0, TwsStreaming::stmContinue);
  c.WriteBinary(kBin2, 0, TwsStreaming::stmLast);
  c.WriteData("ab", 0, TwsStreaming::stmFirst);
  // Ten characters in chunks of three give 012, 345, 678 and 9. All are continuations, as "ab"
  // opened the message, and just the 9 carries FIN.
  c.WriteData("0123456789", 3, TwsStreaming::stmContinueAndLast);
  c.WriteData("done");
}

// One entry per chunk, starting at 0, 1000 and so on to 19000. The opcode is opText at 0 alone,
// and FIN is set at 19000, where 19000 + 1000 reaches the end.
const std::vector<Expected> kTextFrames = [] {
  std::vector<Expected> v;
  for (std::size_t at = 0; at < kText.size(); at += kTextChunk)
    v.push_back({at == 0 ? TOpcode::opText : TOpcode::opContinuation, at + kTextChunk >= kText.size(),
                 kText.substr(at, kTextChunk)});
  return v;
}();

TEST_F(DeflateServerTest, DeflateFrameJoinsAndDeliversMessagesOfSeveralFrames) {
  server->Extensions.DeflateFrame.Enabled = true;
  const int port = Start();
  DeflateClient c(port, "x-webkit-deflate-frame", TwsCompressionBit::cbPerFrame);
  // The line break at the end of the search string makes this fail if the server adds parameters
  // to the extension.
  ASSERT_NE(c.Answer().find("\r\nSec-WebSocket-Extensions: x-webkit-deflate-frame\r\n"), std::string::npos)
      << c.Answer();
  struct Case {
    const char* name;
    TOpcode op;
    std::vector<Frame> frames;
  };
  const Case cases[] = {
      {"three compressed frames", TOpcode::opText,
       {{Words(1000, 10), true}, {Words(1000, 10), true}, {"end", true}}},
      {"a plain frame between", TOpcode::opText, {{Words(300, 11), true}, {"plain middle", false}, {"z", true}}},
      {"a plain first frame", TOpcode::opBinary, {{"plain start", false}, {Noise(2000, 12), true}}},
      {"plain frames only", TOpcode::opBinary, {{"one", false}, {"two", false}}},
      {"one plain frame", TOpcode::opText, {{"just plain", false}}},
      {"empty frames", TOpcode::opBinary, {{"", true}, {"", false}, {"x", true}}},
      {"large frames", TOpcode::opBinary, {{Noise(100000, 13), true}, {std::string(200000, 'z'), true}}},
  };
  // The cases share one connection, so both compression contexts run on from case to case, and a
  // wrong frame can also upset those after it.
  for (const Case& k : cases) {
    std::string whole;
    std::vector<std::string> plains;
    for (std::size_t i = 0; i < k.frames.size(); ++i) {
      // The first frame names the type and the last has FIN; in a case of one frame, i = 0 is
      // both.
      c.Send(i == 0 ? k.op : TOpcode::opContinuation, k.frames[i].plain, i + 1 == k.frames.size(),
             k.frames[i].compressed);
      whole += k.frames[i].plain;
      plains.push_back(k.frames[i].plain);
    }
    // The echo is the joined message, compressed as one frame.
    WireFrame f;
    ASSERT_TRUE(c.Next(f)) << k.name;
    ASSERT_EQ(f.op, k.op) << k.name;
    // RSV1 is expected for the cases sent wholly in plain frames too: the echo is compressed
    // because the extension is on, not because the incoming message was.
    EXPECT_TRUE(f.fin && f.rsv1) << k.name;
    std::string echo;
    ASSERT_TRUE(c.Zlib().Unpack(f.payload, echo)) << k.name;
    EXPECT_EQ(echo, whole) << k.name;
    // The application's fragments are the frames' inflated contents.
    EXPECT_EQ(TakeFragments(), plains) << k.name;
  }
  EXPECT_EQ(mode, TwsApplicationMode::appServer);  // the server's connections compress as a server
  // A continuation frame that does not inflate (block type 3 is reserved) closes with 1007.
  c.Send(TOpcode::opText, "good start", false, true);
  // Deflate reads bits from the low end, so 0xff starts with a final-block bit of 1 and type bits
  // 11. The frame before it was good, so the close is due to this one.
  c.SendPayload(TOpcode::opContinuation, "\xff\xff\xff\xff", true, true);
  WireFrame f;
  ASSERT_TRUE(c.Next(f));
  EXPECT_EQ(f.op, TOpcode::opClose);
  EXPECT_EQ(c.CloseCode(), 1007);
}

TEST_F(DeflateServerTest, DeflateFrameSendsEveryFrameCompressedOnItsOwn) {
  server->Extensions.DeflateFrame.Enabled = true;
  onGo = WriteTheSequence;
  const int port = Start();
  DeflateClient c(port, "x-webkit-deflate-frame", TwsCompressionBit::cbPerFrame);
  std::vector<Expected> want = kTextFrames;
  // Follows WriteTheSequence call by call after the chunked text.
  want.insert(want.end(), {{TOpcode::opBinary, false, kBin},
                           {TOpcode::opContinuation, false, ""},
                           {TOpcode::opContinuation, true, kBin2},
                           {TOpcode::opText, false, "ab"},
                           {TOpcode::opContinuation, false, "012"},
                           {TOpcode::opContinuation, false, "345"},
                           {TOpcode::opContinuation, false, "678"},
                           {TOpcode::opContinuation, true, "9"},
                           {TOpcode::opText, true, "done"}});
  // Twice: the second round leans on the context the first left.
  for (int round = 0; round < 2; ++round) {
    c.Send(TOpcode::opText, "go", true, true);
    for (std::size_t i = 0; i < want.size(); ++i) {
      WireFrame f;
      ASSERT_TRUE(c.Next(f)) << round << " frame " << i;
      EXPECT_EQ(f.op, want[i].op) << round << " frame " << i;
      EXPECT_EQ(f.fin, want[i].fin) << round << " frame " << i;
      EXPECT_TRUE(f.rsv1) << round << " frame " << i;
      std::string plain;
      EXPECT_TRUE(c.Zlib().Unpack(f.payload, plain)) << round << " frame " << i;
      EXPECT_EQ(plain, want[i].plain) << round << " frame " << i;
      // Index 20 is kBin, after the 20 text frames. From its first copy to this one lie 3000 + 700
      // + 2 + 10 + 4 + 20000 = 23716 bytes, within deflate's largest window of 32768, so the
      // compressor can refer back to it. A context reset for each message would give about 3000
      // bytes, not under 750.
      if (round == 1 && i == kTextFrames.size()) {
        EXPECT_LT(f.payload.size(), kBin.size() / 4);  // the random bytes are in the context
      }
    }
  }
}

TEST_F(DeflateServerTest, PerMessageDeflateChunkedAndStreamedMessages) {
  server->Extensions.PerMessage_Deflate.Enabled = true;
  onGo = WriteTheSequence;
  const int port = Start();
  DeflateClient c(port, "permessage-deflate; client_max_window_bits", TwsCompressionBit::cbPerMessage);
  // No line break ends the search string here, since the answer may carry parameters.
  ASSERT_NE(c.Answer().find("\r\nSec-WebSocket-Extensions: permessage-deflate"), std::string::npos) << c.Answer();
  // A compressed message of three frames, RSV1 on the first only: one deflate stream across them.
  const std::string m = Words(6000, 20);
  std::string packed = c.Zlib().Pack(m);
  // Rounded down, with the remainder in the last piece: 100 bytes would split into 33, 33 and 34.
  // The cuts ignore deflate's block borders, so the server has to treat the pieces as one stream.
  const std::size_t third = packed.size() / 3;
  c.SendPayload(TOpcode::opText, packed.substr(0, third), false, true);
  c.SendPayload(TOpcode::opContinuation, packed.substr(third, third), false, false);
  c.SendPayload(TOpcode::opContinuation, packed.substr(2 * third), true, false);
  // Sent without waiting for the echo of m. The server must answer in order, so that echo comes
  // first in the list below.
  c.Send(TOpcode::opText, "go", true, true);
  // Each message the server sends: RSV1 on its first frame only, its frames' payloads one deflate unit.
  const std::vector<std::pair<TOpcode, std::string>> messages = {
      {TOpcode::opText, m}, {TOpcode::opText, kText}, {TOpcode::opBinary, kBin + kBin2},
      {TOpcode::opText, "ab0123456789"}, {TOpcode::opText, "done"}};
  for (const auto& [op, whole] : messages) {
    std::string joined;
    std::size_t frames = 0;
    for (;;) {
      WireFrame f;
      ASSERT_TRUE(c.Next(f)) << whole.substr(0, 20);
      EXPECT_EQ(f.op, frames == 0 ? op : TOpcode::opContinuation);
      EXPECT_EQ(f.rsv1, frames == 0);
      joined += f.payload;
      ++frames;
      if (f.fin) break;
    }
    std::string plain;
    // Unpacked once after the last frame, because a single frame's payload need not be a complete
    // deflate unit.
    EXPECT_TRUE(c.Zlib().Unpack(joined, plain));
    EXPECT_EQ(plain, whole);
    // Shows that chunking took place without fixing the number of frames, which the deflate-frame
    // test does.
    if (whole == kText) {
      EXPECT_GT(frames, 1u);
    }
  }
}

TEST_F(DeflateServerTest, BroadcastsReachPlainAndCompressedClientsInOrderWithTheirOwnWrites) {
  // A broadcast's frame is made once and shared by the clients that take it as it stands; a compressed client
  // still gets its own deflated frames. Each client's messages keep the order they were written in, broadcasts
  // (text and binary) and writes to that client alike.
  server->Extensions.PerMessage_Deflate.Enabled = true;
  std::mutex seenLock;
  std::vector<std::string> guids;
  server->OnConnect = [&](TkfxWSConnection& c) {
    std::lock_guard<std::mutex> g(seenLock);
    guids.push_back(c.Guid());
  };
  auto connected = [&] {
    std::lock_guard<std::mutex> g(seenLock);
    return guids.size();
  };
  const int port = Start();
  WSClient plain(port);
  ASSERT_TRUE(WaitFor([&] { return connected() == 1; }));
  DeflateClient packed(port, "permessage-deflate", TwsCompressionBit::cbPerMessage);
  ASSERT_NE(packed.Answer().find("permessage-deflate"), std::string::npos) << packed.Answer();
  ASSERT_TRUE(WaitFor([&] { return connected() == 2; }));
  // What each client is owed, in the order written.
  std::vector<std::pair<TOpcode, std::string>> owed[2];
  for (int i = 0; i < 300; ++i) {
    const std::string text = "b" + std::to_string(i) + " " + Words(static_cast<std::size_t>(i * 37 % 3000), i);
    if (i % 7 == 3) {
      TkfxMemoryStream stream(Noise(static_cast<std::size_t>(i * 11), i));
      server->Broadcast(stream);
      for (auto& o : owed) o.emplace_back(TOpcode::opBinary, stream.DataString());
    } else {
      server->Broadcast(text);
      for (auto& o : owed) o.emplace_back(TOpcode::opText, text);
    }
    if (i % 3 == 0) {
      for (int k = 0; k < 2; ++k) {
        const std::string own = "to " + std::to_string(k) + " after " + std::to_string(i);
        ASSERT_TRUE(server->WriteData(guids[static_cast<std::size_t>(k)], own));
        owed[k].emplace_back(TOpcode::opText, own);
      }
    }
  }
  for (const auto& [op, whole] : owed[0]) {
    std::string data;
    ASSERT_EQ(plain.Next(data, 5000), TkfxWSFrameReader::Event::Message) << whole.substr(0, 20);
    ASSERT_EQ(data, whole);
  }
  for (const auto& [op, whole] : owed[1]) {
    WireFrame f;
    ASSERT_TRUE(packed.Next(f)) << whole.substr(0, 20);
    EXPECT_EQ(f.op, op);
    EXPECT_TRUE(f.fin);
    EXPECT_TRUE(f.rsv1) << "compressed for this client: " << whole.substr(0, 20);
    std::string inflated;
    ASSERT_TRUE(packed.Zlib().Unpack(f.payload, inflated));
    ASSERT_EQ(inflated, whole);
  }
}

}  // namespace
}  // namespace corvane::testing
