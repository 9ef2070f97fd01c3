#include "websocket/deflate.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {
namespace {

std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s += static_cast<char>(c);
  return s;
}

std::string Hex(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

std::string Unhex(std::string_view h) {
  std::string out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2)
    out += static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16));
  return out;
}

// Compresses a message in pieces of the given size (0: one piece).
std::string CompressMessage(TkfxWSDeflater& d, std::string_view msg, std::size_t piece = 0) {
  std::string out;
  if (piece == 0 || msg.empty()) {
    EXPECT_TRUE(d.Compress(msg, true, out));
    return out;
  }
  for (std::size_t pos = 0; pos < msg.size(); pos += piece) {
    const bool last = pos + piece >= msg.size();
    EXPECT_TRUE(d.Compress(msg.substr(pos, piece), last, out));
  }
  return out;
}

// Inflates a whole unit in chunks of the given size (0: one chunk).
TwsInflateResult InflateMessage(TkfxWSInflater& inf, std::string_view payload, std::string& out,
                                std::uint64_t limit = UINT64_MAX, std::size_t chunk = 0) {
  inf.Begin(limit);
  if (chunk == 0) chunk = payload.size() + 1;
  for (std::size_t pos = 0; pos < payload.size(); pos += chunk) {
    TwsInflateResult r = inf.Inflate(payload.substr(pos, chunk), out);
    if (r != TwsInflateResult::irOK) return r;
  }
  return inf.End(out);
}

std::string Text(std::size_t n, unsigned seed) {
  static const char* kWords[] = {"alpha ", "beta ", "gamma ", "delta ", "socket ", "frame ", "window ", "bits "};
  std::mt19937 rng(seed);
  std::string s;
  while (s.size() < n) s += kWords[rng() % 8];
  s.resize(n);
  return s;
}

std::string Random(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

// --- RFC 7692 section 7.2.3 examples ---------------------------------------------------------------------

TEST(WSDeflate, RfcExampleHelloAndContextTakeover) {
  TkfxWSDeflater d(15, true, 1, 8);
  const std::string first = CompressMessage(d, "Hello");
  const std::string second = CompressMessage(d, "Hello");
  EXPECT_EQ(Hex(first), "f248cdc9c90700");
  // The second message refers back to the first: shorter, and exactly the RFC's bytes.
  EXPECT_EQ(Hex(second), "f200110000");

  TkfxWSInflater inf(15, true);
  std::string out;
  ASSERT_EQ(InflateMessage(inf, first, out), TwsInflateResult::irOK);
  EXPECT_EQ(out, "Hello");
  out.clear();
  ASSERT_EQ(InflateMessage(inf, second, out), TwsInflateResult::irOK);
  EXPECT_EQ(out, "Hello");
}

TEST(WSDeflate, RfcExamplesDecodeToHello) {
  struct Case {
    const char* name;
    std::string payload;
  };
  const Case cases[] = {
      {"compressed", Bytes({0xf2, 0x48, 0xcd, 0xc9, 0xc9, 0x07, 0x00})},
      {"no compression", Bytes({0x00, 0x05, 0x00, 0xfa, 0xff, 0x48, 0x65, 0x6c, 0x6c, 0x6f, 0x00})},
      {"BFINAL set, then an empty block", Bytes({0xf3, 0x48, 0xcd, 0xc9, 0xc9, 0x07, 0x00, 0x00})},
      {"BFINAL set, nothing after", Bytes({0xf3, 0x48, 0xcd, 0xc9, 0xc9, 0x07, 0x00})},
  };
  for (const Case& c : cases) {
    TkfxWSInflater inf(15, true);
    // Twice on the same stream: whatever closed the first message must leave the stream usable.
    for (int round = 0; round < 2; ++round) {
      std::string out;
      EXPECT_EQ(InflateMessage(inf, c.payload, out), TwsInflateResult::irOK) << c.name;
      EXPECT_EQ(out, "Hello") << c.name << " round " << round;
    }
  }
  // The RFC's split example: one message in two frames, inflated chunk by chunk.
  TkfxWSInflater inf(15, true);
  std::string out;
  inf.Begin(100);
  EXPECT_EQ(inf.Inflate(Bytes({0xf2, 0x48, 0xcd}), out), TwsInflateResult::irOK);
  EXPECT_EQ(inf.Inflate(Bytes({0xc9, 0xc9, 0x07, 0x00}), out), TwsInflateResult::irOK);
  EXPECT_EQ(inf.End(out), TwsInflateResult::irOK);
  EXPECT_EQ(out, "Hello");
}

TEST(WSDeflate, AfterFinalBlockTheWindowCarriesOn) {
  // A peer that ends each message with a final block but keeps its window (zlib dictionary) for the next.
  z_stream z{};
  ASSERT_EQ(deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
  auto finish = [&](const std::string& in) {
    std::string out(256, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    out.resize(out.size() - z.avail_out);
    return out;
  };
  const std::string msg = "the same forty-odd characters, once more";
  const std::string first = finish(msg);
  deflateReset(&z);
  deflateSetDictionary(&z, reinterpret_cast<const Bytef*>(msg.data()), static_cast<uInt>(msg.size()));
  const std::string second = finish(msg);
  deflateEnd(&z);
  ASSERT_LT(second.size(), first.size());

  TkfxWSInflater inf(15, true);
  std::string out;
  ASSERT_EQ(InflateMessage(inf, first, out), TwsInflateResult::irOK);
  out.clear();
  ASSERT_EQ(InflateMessage(inf, second, out), TwsInflateResult::irOK);
  EXPECT_EQ(out, msg);
}

// --- Round trips -----------------------------------------------------------------------------------------

TEST(WSDeflate, RoundTripsEveryWindowWithAndWithoutContext) {
  const std::string messages[] = {
      "", "a", Text(100, 1), Text(5000, 2), Random(3000, 3), Text(70000, 4), std::string(40000, 'z')};
  for (int bits = 9; bits <= 15; ++bits) {
    for (bool takeover : {true, false}) {
      TkfxWSDeflater d(bits, takeover, 1, 8);
      TkfxWSInflater inf(bits, takeover);
      std::size_t pieceSizes[] = {0, 1, 7, 1000};
      int i = 0;
      for (const std::string& m : messages) {
        for (std::size_t piece : pieceSizes) {
          if (piece == 1 && m.size() > 5000) continue;
          const std::string wire = CompressMessage(d, m, piece);
          ASSERT_GE(wire.size(), 1u);
          if (wire.size() >= 4) {
            EXPECT_NE(wire.substr(wire.size() - 4), Bytes({0, 0, 0xff, 0xff}));
          }
          std::string out;
          const std::size_t chunk = (i++ % 3) * 5;  // whole, and chunks of 5 and 10 bytes
          ASSERT_EQ(InflateMessage(inf, wire, out, UINT64_MAX, chunk), TwsInflateResult::irOK)
              << bits << " " << takeover << " " << m.size() << " " << piece;
          ASSERT_EQ(out, m) << bits << " " << takeover << " " << m.size() << " " << piece;
          if (!takeover) {
            // Without context takeover every message stands alone.
            TkfxWSInflater fresh(bits, false);
            std::string alone;
            ASSERT_EQ(InflateMessage(fresh, wire, alone), TwsInflateResult::irOK);
            ASSERT_EQ(alone, m);
          }
        }
      }
    }
  }
}

TEST(WSDeflate, ContextTakeoverShrinksRepeatsAndItsAbsenceDoesNot) {
  const std::string m = Random(2000, 9);  // nothing to gain inside one message, everything across two
  TkfxWSDeflater with(15, true, 1, 8), without(15, false, 1, 8);
  const std::string w1 = CompressMessage(with, m), w2 = CompressMessage(with, m);
  const std::string n1 = CompressMessage(without, m), n2 = CompressMessage(without, m);
  EXPECT_GT(w1.size(), m.size());
  EXPECT_LT(w2.size(), 50u);
  EXPECT_EQ(n1, n2);
  // A receiver that drops its context cannot read a message that leaned on the previous one.
  TkfxWSInflater noCtx(15, false);
  std::string out;
  ASSERT_EQ(InflateMessage(noCtx, w1, out), TwsInflateResult::irOK);
  out.clear();
  EXPECT_NE(InflateMessage(noCtx, w2, out), TwsInflateResult::irOK);
}

TEST(WSDeflate, PiecesCarryTheTailOnlyAtTheEnd) {
  TkfxWSDeflater d(15, true, 1, 8);
  const std::string m = Random(200000, 5);  // incompressible: every piece yields output
  std::vector<std::string> frames;
  for (std::size_t pos = 0; pos < m.size(); pos += 65536) {
    std::string out;
    ASSERT_TRUE(d.Compress(std::string_view(m).substr(pos, 65536), pos + 65536 >= m.size(), out));
    frames.push_back(out);
  }
  ASSERT_EQ(frames.size(), 4u);
  std::string joined;
  for (auto& f : frames) joined += f;
  // Only the whole message, with the tail re-added once, is a sync-flushed stream.
  TkfxWSInflater inf(15, true);
  std::string out;
  inf.Begin(UINT64_MAX);
  for (auto& f : frames) ASSERT_EQ(inf.Inflate(f, out), TwsInflateResult::irOK);
  ASSERT_EQ(inf.End(out), TwsInflateResult::irOK);
  EXPECT_EQ(out, m);
}

// zlib's inflate may reach back into its own output buffer past the window; one output byte per call
// leaves it only the window, so this reader enforces the window size to the byte.
bool StrictInflate(int bits, const std::vector<std::string>& messages, std::string& out) {
  z_stream z{};
  if (inflateInit2(&z, -bits) != Z_OK) return false;
  bool ok = true;
  for (const std::string& m : messages) {
    const std::string in = m + Bytes({0, 0, 0xff, 0xff});
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    while (ok && z.avail_in > 0) {
      unsigned char c;
      z.next_out = &c;
      z.avail_out = 1;
      const int ret = inflate(&z, Z_NO_FLUSH);
      if (z.avail_out == 0) out += static_cast<char>(c);
      ok = ret == Z_OK || (ret == Z_BUF_ERROR && z.avail_out == 0);
    }
    unsigned char c;  // output still held after the input ran out
    do {
      z.next_out = &c;
      z.avail_out = 1;
      if (inflate(&z, Z_NO_FLUSH) == Z_DATA_ERROR) ok = false;
      if (z.avail_out == 0) out += static_cast<char>(c);
    } while (ok && z.avail_out == 0);
  }
  inflateEnd(&z);
  return ok;
}

TEST(WSDeflate, EightBitPromiseHoldsWithZlibsNineBitWindow) {
  // Repeats 300 bytes apart: only a deflater that reaches back 300 bytes can use them.
  std::string block = Random(300, 11), m;
  for (int i = 0; i < 20; ++i) m += block;

  // The reader has teeth: a 10-bit window's back-references break it.
  TkfxWSDeflater ten(10, true, 1, 8);
  const std::string far = CompressMessage(ten, m);
  ASSERT_LT(far.size(), m.size() / 4);
  std::string out;
  EXPECT_FALSE(StrictInflate(8, {far}, out));

  TkfxWSDeflater eight(8, true, 1, 8);
  EXPECT_EQ(eight.WindowBits(), 8);
  std::vector<std::string> wire;
  for (int round = 0; round < 3; ++round) wire.push_back(CompressMessage(eight, m));
  out.clear();
  EXPECT_TRUE(StrictInflate(8, wire, out));
  EXPECT_EQ(out, m + m + m);
  // Still compression: the repeats 300 bytes back are out of reach, text with near repeats is not.
  const std::string text = Text(5000, 12);
  EXPECT_LT(CompressMessage(eight, text).size(), text.size() / 2);
}

// --- Limits and malformed input --------------------------------------------------------------------------

TEST(WSDeflate, DeflateBombStopsAtTheLimit) {
  const std::string zeros(10 * 1024 * 1024, '\0');
  TkfxWSDeflater d(15, true, 9, 9);
  const std::string bomb = CompressMessage(d, zeros);
  ASSERT_LT(bomb.size(), 20000u);
  constexpr std::uint64_t kLimit = 1024 * 1024;

  TkfxWSInflater inf(15, true);
  std::string out;
  inf.Begin(kLimit);
  std::size_t fed = 0;
  TwsInflateResult r = TwsInflateResult::irOK;
  for (; fed < bomb.size() && r == TwsInflateResult::irOK; fed += 512)
    r = inf.Inflate(std::string_view(bomb).substr(fed, 512), out);
  EXPECT_EQ(r, TwsInflateResult::irTooBig);
  EXPECT_LT(fed, bomb.size() / 4);    // stopped early, not after reading everything
  EXPECT_LE(out.size(), kLimit + 1);  // never more than one byte past the limit
  EXPECT_LE(out.capacity(), 2 * kLimit + 65536);
  // A broken stream stays broken.
  EXPECT_EQ(inf.Inflate("x", out), TwsInflateResult::irError);
  EXPECT_EQ(inf.End(out), TwsInflateResult::irError);
}

TEST(WSDeflate, LimitIsInclusive) {
  const std::string m = Text(100000, 7);
  for (std::uint64_t limit : {std::uint64_t{100000}, std::uint64_t{99999}, std::uint64_t{0}}) {
    TkfxWSDeflater d(15, true, 1, 8);
    TkfxWSInflater inf(15, true);
    std::string out;
    const TwsInflateResult r = InflateMessage(inf, CompressMessage(d, m), out, limit, 333);
    EXPECT_EQ(r, limit >= m.size() ? TwsInflateResult::irOK : TwsInflateResult::irTooBig) << limit;
    EXPECT_LE(out.size(), limit + 1);
  }
}

TEST(WSDeflate, MalformedPayloadsAreErrors) {
  TkfxWSDeflater d(15, true, 1, 8);
  const std::string good = CompressMessage(d, Text(3000, 3));
  struct Case {
    const char* name;
    std::string payload;
  };
  const Case cases[] = {
      {"truncated", good.substr(0, good.size() / 2)},
      {"reserved block type", Bytes({0x07, 0x00})},
      {"stored length mismatch", Bytes({0x00, 0x05, 0x00, 0x00, 0x00, 'H'})},
      {"tail left on by the sender", Bytes({0xf2, 0x48, 0xcd, 0xc9, 0xc9, 0x07, 0x00, 0x00, 0x00, 0xff, 0xff})},
  };
  for (const Case& c : cases) {
    TkfxWSInflater inf(15, true);
    std::string out;
    EXPECT_EQ(InflateMessage(inf, c.payload, out), TwsInflateResult::irError) << c.name;
  }
}

TEST(WSDeflate, EmptyMessages) {
  TkfxWSDeflater d(15, true, 1, 8);
  EXPECT_EQ(Hex(CompressMessage(d, "")), "00");
  TkfxWSInflater inf(15, true);
  for (const std::string& payload : {Bytes({0x00}), std::string()}) {
    std::string out;
    EXPECT_EQ(InflateMessage(inf, payload, out), TwsInflateResult::irOK);
    EXPECT_EQ(out, "");
  }
  std::string out;
  ASSERT_EQ(InflateMessage(inf, CompressMessage(d, "after empties"), out), TwsInflateResult::irOK);
  EXPECT_EQ(out, "after empties");
}

// --- Cross-check with Python's zlib ----------------------------------------------------------------------

std::string RunPython(const std::string& script) {
  if (access("/usr/bin/python3", X_OK) != 0) return "SKIP";
  char path[] = "/tmp/corvane_deflate_XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return "SKIP";
  const bool written = write(fd, script.data(), script.size()) == static_cast<ssize_t>(script.size());
  close(fd);
  std::string out;
  if (written) {
    FILE* p = popen((std::string("/usr/bin/python3 ") + path).c_str(), "r");
    if (p) {
      char buf[4096];
      std::size_t n;
      while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
      if (pclose(p) != 0) out = "FAILED:" + out;
    }
  }
  unlink(path);
  return out;
}

TEST(WSDeflate, PythonZlibReadsOursAndWeReadPythons) {
  const std::vector<std::string> messages = {"Hello", Text(3000, 21), Text(3000, 21), Random(700, 22),
                                             "",      Text(50000, 23)};
  for (int bits : {9, 12, 15}) {
    for (bool takeover : {true, false}) {
      // Ours -> Python: each message with the tail appended, through one decompressobj (or one per message).
      TkfxWSDeflater d(bits, takeover, 1, 8);
      std::string script = "import zlib\nmsgs = [";
      for (const std::string& m : messages) script += "bytes.fromhex('" + Hex(CompressMessage(d, m)) + "'),";
      script += "]\nd = zlib.decompressobj(wbits=-" + std::to_string(bits) + ")\nfor m in msgs:\n";
      if (!takeover) script += "    d = zlib.decompressobj(wbits=-" + std::to_string(bits) + ")\n";
      script += "    print(d.decompress(m + b'\\x00\\x00\\xff\\xff').hex())\n";
      // Python -> ours.
      script += "c = zlib.compressobj(6, zlib.DEFLATED, -" + std::to_string(bits) + ")\n";
      for (const std::string& m : messages) {
        if (!takeover) script += "c = zlib.compressobj(6, zlib.DEFLATED, -" + std::to_string(bits) + ")\n";
        script += "print((c.compress(bytes.fromhex('" + Hex(m) + "')) + c.flush(zlib.Z_SYNC_FLUSH))[:-4].hex())\n";
      }
      const std::string result = RunPython(script);
      if (result == "SKIP") GTEST_SKIP() << "/usr/bin/python3 not available";
      std::vector<std::string> lines;
      std::size_t start = 0;
      for (std::size_t nl; (nl = result.find('\n', start)) != std::string::npos; start = nl + 1)
        lines.push_back(result.substr(start, nl - start));
      ASSERT_EQ(lines.size(), 2 * messages.size()) << result;
      TkfxWSInflater inf(bits, takeover);
      for (std::size_t i = 0; i < messages.size(); ++i) {
        EXPECT_EQ(Unhex(lines[i]), messages[i]) << "python read ours, bits " << bits << " message " << i;
        std::string out;
        ASSERT_EQ(InflateMessage(inf, Unhex(lines[messages.size() + i]), out), TwsInflateResult::irOK);
        EXPECT_EQ(out, messages[i]) << "we read python's, bits " << bits << " message " << i;
      }
    }
  }
}

// --- Negotiation -----------------------------------------------------------------------------------------

TkfxWSExtensions_Options Enabled(bool pmd, bool frame) {
  TkfxWSExtensions_Options o;
  o.PerMessage_Deflate.Enabled = pmd;
  o.DeflateFrame.Enabled = frame;
  return o;
}

std::string AnswerLine(const TkfxWSExtensions& e) {
  TkfxHeaderList h;
  e.WriteHeader(h);
  EXPECT_LE(h.Count(), 1u);
  return h.Count() ? h[0] : "declined";
}

TEST(WSExtensions, NegotiationTable) {
  struct Case {
    const char* offer;
    const char* answer;  // the whole answer line, or "declined"
  };
  const Case cases[] = {
      {"permessage-deflate", "Sec-WebSocket-Extensions: permessage-deflate"},
      {"permessage-deflate; client_max_window_bits",
       "Sec-WebSocket-Extensions: permessage-deflate;client_max_window_bits=15"},
      {"permessage-deflate; client_max_window_bits=10; server_no_context_takeover",
       "Sec-WebSocket-Extensions: permessage-deflate;client_max_window_bits=10;server_no_context_takeover"},
      {"permessage-deflate;server_max_window_bits=12",
       "Sec-WebSocket-Extensions: permessage-deflate;server_max_window_bits=12"},
      {"permessage-deflate; serv_max_window_bits=9",
       "Sec-WebSocket-Extensions: permessage-deflate;server_max_window_bits=9"},
      {"permessage-deflate; server_max_window_bits=\"10\"",
       "Sec-WebSocket-Extensions: permessage-deflate;server_max_window_bits=10"},
      {"PerMessage-Deflate ;client_no_context_takeover ; server_no_context_takeover",
       "Sec-WebSocket-Extensions: permessage-deflate;client_no_context_takeover;server_no_context_takeover"},
      // Declined offers: unknown, repeated, valueless or out-of-range parameters.
      {"permessage-deflate; client_max_window_bits=7", "declined"},
      {"permessage-deflate; client_max_window_bits=16", "declined"},
      {"permessage-deflate; client_max_window_bits=010", "declined"},
      {"permessage-deflate; client_max_window_bits=1a", "declined"},
      {"permessage-deflate; server_max_window_bits", "declined"},
      {"permessage-deflate; server_no_context_takeover=1", "declined"},
      {"permessage-deflate; server_no_context_takeover; server_no_context_takeover", "declined"},
      {"permessage-deflate; server_max_window_bits=10; serv_max_window_bits=10", "declined"},
      {"permessage-deflate; mystery", "declined"},
      {"permessage-deflate; =5", "declined"},
      {"deflate-stream", "declined"},
      {"", "declined"},
      // Several offers: the first acceptable one, in the client's order.
      {"permessage-deflate; server_max_window_bits=7, permessage-deflate; client_max_window_bits",
       "Sec-WebSocket-Extensions: permessage-deflate;client_max_window_bits=15"},
      {"foo; bar=\"a,permessage-deflate\", permessage-deflate; server_max_window_bits=11",
       "Sec-WebSocket-Extensions: permessage-deflate;server_max_window_bits=11"},
      // Both extensions: permessage-deflate only, wherever it stands.
      {"x-webkit-deflate-frame, permessage-deflate", "Sec-WebSocket-Extensions: permessage-deflate"},
      {"x-webkit-deflate-frame", "Sec-WebSocket-Extensions: x-webkit-deflate-frame"},
      {"x-webkit-deflate-frame; max_window_bits=10; no_context_takeover",
       "Sec-WebSocket-Extensions: x-webkit-deflate-frame"},
      {"permessage-deflate; bad, x-webkit-deflate-frame", "Sec-WebSocket-Extensions: x-webkit-deflate-frame"},
  };
  for (const Case& c : cases) {
    TkfxWSExtensions e(Enabled(true, true));
    e.DecodeExtensions(c.offer);
    EXPECT_EQ(AnswerLine(e), c.answer) << c.offer;
    EXPECT_EQ(e.ExtensionNegotiated(), std::string(c.answer) != "declined") << c.offer;
    EXPECT_LE(e.List().size(), 1u);
  }
}

TEST(WSExtensions, NegotiatedWindowsAndContexts) {
  TkfxWSExtensions_Options o = Enabled(true, false);
  o.PerMessage_Deflate.ClientMaxWindowBits = 12;
  o.PerMessage_Deflate.ServerMaxWindowBits = 11;
  struct Case {
    const char* offer;
    const char* answer;
    int server, client;
    bool serverNoCtx, clientNoCtx;
  };
  const Case cases[] = {
      // Our ceilings apply silently where the client left us free, and in the answer where it asked.
      {"permessage-deflate", "permessage-deflate", 11, 15, false, false},
      {"permessage-deflate; client_max_window_bits", "permessage-deflate;client_max_window_bits=12", 11, 12, false,
       false},
      {"permessage-deflate; client_max_window_bits=10", "permessage-deflate;client_max_window_bits=10", 11, 10, false,
       false},
      {"permessage-deflate; server_max_window_bits=14", "permessage-deflate;server_max_window_bits=11", 11, 15, false,
       false},
      {"permessage-deflate; server_max_window_bits=8; client_no_context_takeover",
       "permessage-deflate;server_max_window_bits=8;client_no_context_takeover", 8, 15, false, true},
  };
  for (const Case& c : cases) {
    TkfxWSExtensions e(o);
    e.DecodeExtensions(c.offer);
    ASSERT_TRUE(e.PerMessage_Deflate().Active()) << c.offer;
    EXPECT_EQ(e.PerMessage_Deflate().HeaderExtension(), c.answer);
    const auto& n = e.PerMessage_Deflate().Negotiated();
    EXPECT_EQ(n.ServerMaxWindowBits, c.server) << c.offer;
    EXPECT_EQ(n.ClientMaxWindowBits, c.client) << c.offer;
    EXPECT_EQ(n.ServerNoContextTakeOver, c.serverNoCtx) << c.offer;
    EXPECT_EQ(n.ClientNoContextTakeOver, c.clientNoCtx) << c.offer;
    EXPECT_EQ(e.PerMessage_Deflate().Deflater().WindowBits(), c.server);
    EXPECT_EQ(e.PerMessage_Deflate().Deflater().ContextTakeover(), !c.serverNoCtx);
    EXPECT_EQ(e.PerMessage_Deflate().Inflater().WindowBits(), std::max(9, c.client));
    EXPECT_EQ(e.PerMessage_Deflate().Inflater().ContextTakeover(), !c.clientNoCtx);
  }
}

TEST(WSExtensions, OwnNoContextWishesAreAnnounced) {
  TkfxWSExtensions_Options o = Enabled(true, false);
  o.PerMessage_Deflate.ServerNoContextTakeOver = true;
  o.PerMessage_Deflate.ClientNoContextTakeOver = true;
  TkfxWSExtensions e(o);
  e.DecodeExtensions("permessage-deflate; client_no_context_takeover");
  EXPECT_EQ(AnswerLine(e),
            "Sec-WebSocket-Extensions: permessage-deflate;client_no_context_takeover;server_no_context_takeover");
  EXPECT_FALSE(e.PerMessage_Deflate().Deflater().ContextTakeover());
  EXPECT_FALSE(e.PerMessage_Deflate().Inflater().ContextTakeover());
}

TEST(WSExtensions, DisabledOrOnlyOneEnabled) {
  TkfxWSExtensions none(Enabled(false, false));
  none.DecodeExtensions("permessage-deflate, x-webkit-deflate-frame");
  EXPECT_EQ(AnswerLine(none), "declined");
  EXPECT_FALSE(none.Compression());
  std::uint8_t b = 0x81;
  EXPECT_FALSE(none.DecodeHeader(0xC1, true));  // RSV1 without an extension
  none.EncodeHeader(b, true);
  EXPECT_EQ(b, 0x81);

  TkfxWSExtensions frameOnly(Enabled(false, true));
  frameOnly.DecodeExtensions("permessage-deflate, x-webkit-deflate-frame");
  EXPECT_EQ(AnswerLine(frameOnly), "Sec-WebSocket-Extensions: x-webkit-deflate-frame");
  EXPECT_EQ(frameOnly.List(), std::vector<std::string>{"x-webkit-deflate-frame"});

  TkfxWSExtensions pmdOnly(Enabled(true, false));
  pmdOnly.DecodeExtensions("x-webkit-deflate-frame");
  EXPECT_EQ(AnswerLine(pmdOnly), "declined");
}

TEST(WSExtensions, Rsv1Rules) {
  TkfxWSExtensions pmd(Enabled(true, false));
  pmd.DecodeExtensions("permessage-deflate");
  std::uint8_t first = 0x01, cont = 0x00;
  pmd.EncodeHeader(first, true);
  pmd.EncodeHeader(cont, false);
  EXPECT_EQ(first, 0x41);
  EXPECT_EQ(cont, 0x00);
  EXPECT_TRUE(pmd.DecodeHeader(0xC1, true));
  EXPECT_TRUE(pmd.MessageCompressed());
  EXPECT_FALSE(pmd.DecodeHeader(0xC0, false));  // RSV1 on a continuation frame
  EXPECT_TRUE(pmd.DecodeHeader(0x80, false));
  EXPECT_TRUE(pmd.DecodeHeader(0x81, true));
  EXPECT_FALSE(pmd.MessageCompressed());
  EXPECT_EQ(pmd.CompressionBit(), TwsCompressionBit::cbPerMessage);

  TkfxWSExtensions frame(Enabled(false, true));
  frame.DecodeExtensions("x-webkit-deflate-frame");
  first = 0x01;
  cont = 0x80;
  frame.EncodeHeader(first, true);
  frame.EncodeHeader(cont, false);
  EXPECT_EQ(first, 0x41);
  EXPECT_EQ(cont, 0xC0);
  EXPECT_TRUE(frame.DecodeHeader(0xC0, false));
  EXPECT_TRUE(frame.MessageCompressed());
  EXPECT_TRUE(frame.Active()->PerFrame());
  EXPECT_EQ(frame.CompressionBit(), TwsCompressionBit::cbPerFrame);
  EXPECT_EQ(TkfxWSExtensions().CompressionBit(), TwsCompressionBit::cbNone);
}

TEST(WSExtensions, InvalidWindowBitsSettings) {
  for (int bits : {7, 16, 0, -1}) {
    TkfxWSExtensions_Options o;
    o.PerMessage_Deflate.ClientMaxWindowBits = bits;
    try {
      TkfxWSExtensions e(o);
      ADD_FAILURE() << bits;
    } catch (const EkfxWSExtensionError& ex) {
      EXPECT_EQ(std::string(ex.what()), "Invalid Value for WindowBits " + std::to_string(bits));
    }
    TkfxWSExtensions_Options f;
    f.DeflateFrame.WindowBits = bits;
    EXPECT_THROW(TkfxWSExtensions{f}, EkfxWSExtensionError);
  }
  TkfxWSExtensions_Options ok;
  ok.PerMessage_Deflate.ServerMaxWindowBits = 8;
  ok.DeflateFrame.WindowBits = 8;
  EXPECT_NO_THROW(TkfxWSExtensions{ok});
}

TEST(WSExtensions, DeflateFrameCompressesEachFrameAlone) {
  TkfxWSExtensions server(Enabled(false, true));
  server.DecodeExtensions("x-webkit-deflate-frame");
  TkfxWSExtension_Base& ext = *server.Active();
  // Each frame is a unit: the receiver inflates frame by frame, context carried between frames.
  TkfxWSInflater peer(15, true);
  const std::string parts[] = {Text(500, 1), Text(500, 1), "tail"};
  for (const std::string& p : parts) {
    std::string wire, out;
    ASSERT_TRUE(ext.Deflater().Compress(p, true, wire));
    ASSERT_EQ(InflateMessage(peer, wire, out), TwsInflateResult::irOK);
    EXPECT_EQ(out, p);
  }
}

TEST(WSExtensions, ServerRoundTripAgainstAPeerWithTheNegotiatedSettings) {
  TkfxWSExtensions_Options o = Enabled(true, false);
  TkfxWSExtensions server(o);
  server.DecodeExtensions(
      "permessage-deflate; client_max_window_bits=9; server_max_window_bits=10; "
      "client_no_context_takeover");
  ASSERT_TRUE(server.Compression());
  TkfxWSExtension_Base& ext = *server.Active();
  // The client side: compresses with its 9-bit window and no context; reads our 10-bit stream with context.
  TkfxWSDeflater clientOut(9, false, 6, 8);
  TkfxWSInflater clientIn(10, true);
  for (int i = 0; i < 5; ++i) {
    const std::string m = Text(4000 + i, 30 + i % 2);
    std::string wire, out;
    wire = CompressMessage(clientOut, m, 1500);
    ASSERT_EQ(InflateMessage(ext.Inflater(), wire, out, 1 << 20, 100), TwsInflateResult::irOK);
    EXPECT_EQ(out, m);
    wire.clear();
    out.clear();
    ASSERT_TRUE(ext.Deflater().Compress(m, true, wire));
    ASSERT_EQ(InflateMessage(clientIn, wire, out), TwsInflateResult::irOK);
    EXPECT_EQ(out, m);
  }
}

}  // namespace
}  // namespace corvane
