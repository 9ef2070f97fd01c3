#include "websocket/deflate.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "tests/unit/websocket/zlib_peer.h"
#include "websocket/frame_reader.h"
#include "websocket/frame_writer.h"

namespace corvane {
namespace {

// Appends byte by byte, so zero bytes survive; a string built from a plain literal would stop at
// the first one, and many payloads here contain 0x00.
std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s += static_cast<char>(c);
  return s;
}

// Lower-case hex, two digits a byte, high half first: the byte 0xf2 gives "f2". Python's
// bytes.fromhex and Unhex read this form back.
std::string Hex(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (char ch : s) {
    // Where char is signed, 0xf2 is negative, and shifting it would index in front of kHex; the
    // unsigned copy keeps both indexes within 0 to 15.
    const auto c = static_cast<unsigned char>(ch);
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

// The reverse of Hex. An empty string gives an empty result, an odd last digit is dropped, and
// std::stoi throws when a pair does not start with a hex digit.
std::string Unhex(std::string_view h) {
  std::string out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2)
    out += static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16));
  return out;
}

// Compresses a message in pieces of the given size (0: one piece).
std::string CompressMessage(TkfxWSDeflater& d, std::string_view msg, std::size_t piece = 0) {
  std::string out;
  // An empty message would not enter the loop below, and then no call would end it; this branch
  // makes the one call with the last flag set.
  if (piece == 0 || msg.empty()) {
    EXPECT_TRUE(d.Compress(msg, true, out));
    return out;
  }
  for (std::size_t pos = 0; pos < msg.size(); pos += piece) {
    // The last piece is the one that reaches the end: with 10 bytes in pieces of 7, position 0
    // gives 7 (not last) and position 7 gives 14 (last, 3 bytes). An exact multiple leaves no
    // empty piece behind.
    const bool last = pos + piece >= msg.size();
    EXPECT_TRUE(d.Compress(msg.substr(pos, piece), last, out));
  }
  return out;
}

// Inflates a whole unit in chunks of the given size (0: one chunk).
TwsInflateResult InflateMessage(TkfxWSInflater& inf, std::string_view payload, std::string& out,
                                std::uint64_t limit = UINT64_MAX, std::size_t chunk = 0) {
  // Begin opens the unit and sets its output limit, End closes it; the Inflate calls between them
  // append to the same out. The caller clears out when it reuses the string.
  inf.Begin(limit);
  // A step beyond the payload's end makes the loop run once for a payload with bytes. An empty
  // payload skips the loop, so End alone decides its result.
  if (chunk == 0) chunk = payload.size() + 1;
  for (std::size_t pos = 0; pos < payload.size(); pos += chunk) {
    TwsInflateResult r = inf.Inflate(payload.substr(pos, chunk), out);
    // Leaves without calling End, so after a failure the inflater stays in the middle of a unit;
    // callers that expect errors use a new inflater for the next case.
    if (r != TwsInflateResult::irOK) return r;
  }
  return inf.End(out);
}

// Exactly n bytes of words drawn from a list of eight: text that compresses well. The standard
// fixes what mt19937 yields for a seed, so equal arguments give equal text, and a shorter text is
// a prefix of a longer one with the same seed.
std::string Text(std::size_t n, unsigned seed) {
  static const char* kWords[] = {"alpha ", "beta ", "gamma ", "delta ", "socket ", "frame ", "window ", "bits "};
  std::mt19937 rng(seed);
  std::string s;
  while (s.size() < n) s += kWords[rng() % 8];
  // The loop stops at or past n, usually inside a word; this cuts the surplus.
  s.resize(n);
  return s;
}

// Repeatable noise with practically no repeats inside, for cases where a gain may come only from
// an earlier copy of the same bytes.
std::string Random(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

// --- RFC 7692 section 7.2.3 examples ---------------------------------------------------------------------

TEST(WSDeflate, RfcExampleHelloAndContextTakeover) {
  // The first two arguments are the window bits and context takeover, which WindowBits() and
  // ContextTakeover() report in later tests.
  TkfxWSDeflater d(15, true, 1, 8);
  const std::string first = CompressMessage(d, "Hello");
  const std::string second = CompressMessage(d, "Hello");
  EXPECT_EQ(Hex(first), "f248cdc9c90700");
  // The second message refers back to the first: shorter, and exactly the RFC's bytes.
  EXPECT_EQ(Hex(second), "f200110000");

  // One inflater reads both messages in order. The five bytes of the second hold a reference to
  // the first "Hello", so a new inflater could not read them.
  TkfxWSInflater inf(15, true);
  std::string out;
  ASSERT_EQ(InflateMessage(inf, first, out), TwsInflateResult::irOK);
  EXPECT_EQ(out, "Hello");
  out.clear();
  ASSERT_EQ(InflateMessage(inf, second, out), TwsInflateResult::irOK);
  EXPECT_EQ(out, "Hello");
}

// Decodes hand-written payloads, so the inflater is checked without help from our deflater. 0xf2
// and 0xf3 differ in the lowest bit, BFINAL, which marks a block as the stream's last.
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
  // Each case has its own inflater; what an earlier case left in the window or the stream state
  // cannot help or harm the next.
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
  // Begin and End enclose the two frames together. The first chunk ends in the middle of the
  // compressed block, so the inflater has to keep a half-read block between calls.
  inf.Begin(100);
  EXPECT_EQ(inf.Inflate(Bytes({0xf2, 0x48, 0xcd}), out), TwsInflateResult::irOK);
  EXPECT_EQ(inf.Inflate(Bytes({0xc9, 0xc9, 0x07, 0x00}), out), TwsInflateResult::irOK);
  EXPECT_EQ(inf.End(out), TwsInflateResult::irOK);
  EXPECT_EQ(out, "Hello");
}

TEST(WSDeflate, AfterFinalBlockTheWindowCarriesOn) {
  // A peer that ends each message with a final block but keeps its window (zlib dictionary) for the next.
  z_stream z{};
  // Negative window bits ask zlib for raw deflate, without the zlib header and checksum, which is
  // the form WebSocket payloads have.
  ASSERT_EQ(deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // Compresses one message in a single call. The 256-byte buffer has ample room for the short
  // message; if it were too small, deflate would return Z_OK in place of Z_STREAM_END and the
  // check would fail.
  auto finish = [&](const std::string& in) {
    std::string out(256, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    // avail_out is now the unused room: the buffer's 256 bytes less that remainder is the
    // compressed size.
    out.resize(out.size() - z.avail_out);
    return out;
  };
  const std::string msg = "the same forty-odd characters, once more";
  const std::string first = finish(msg);
  // After Z_FINISH the stream takes no more input until it is reset, and the reset also forgets
  // the window. Setting the first message as dictionary afterwards restores what the peer would
  // have kept; in the other order the reset would wipe it.
  deflateReset(&z);
  deflateSetDictionary(&z, reinterpret_cast<const Bytef*>(msg.data()), static_cast<uInt>(msg.size()));
  const std::string second = finish(msg);
  deflateEnd(&z);
  // Proves that the second message really leans on the first. Were it not shorter, an inflater
  // that lost its window at the final block could pass the checks below.
  ASSERT_LT(second.size(), first.size());

  TkfxWSInflater inf(15, true);
  std::string out;
  // This message closes with BFINAL set. The inflater must start a new deflate stream after it and
  // still keep the text for the second message.
  ASSERT_EQ(InflateMessage(inf, first, out), TwsInflateResult::irOK);
  out.clear();
  ASSERT_EQ(InflateMessage(inf, second, out), TwsInflateResult::irOK);
  EXPECT_EQ(out, msg);
}

// --- Round trips -----------------------------------------------------------------------------------------

TEST(WSDeflate, RoundTripsEveryWindowWithAndWithoutContext) {
  // Empty, tiny, repetitive and incompressible messages. The larger ones exceed the 32768 bytes of
  // even a 15-bit window, so matching has to cope with a window that slides.
  const std::string messages[] = {
      "", "a", Text(100, 1), Text(5000, 2), Random(3000, 3), Text(70000, 4), std::string(40000, 'z')};
  // Starts at 9; the 8-bit window has a test of its own,
  // EightBitPromiseHoldsWithZlibsNineBitWindow.
  for (int bits = 9; bits <= 15; ++bits) {
    for (bool takeover : {true, false}) {
      // The pair lives through all messages and piece sizes of this setting. With takeover a
      // message may refer to the one before it, so a fault can come from an earlier round than the
      // one reported.
      TkfxWSDeflater d(bits, takeover, 1, 8);
      TkfxWSInflater inf(bits, takeover);
      std::size_t pieceSizes[] = {0, 1, 7, 1000};
      int i = 0;
      for (const std::string& m : messages) {
        for (std::size_t piece : pieceSizes) {
          // One Compress call per byte is kept to messages of at most 5000 bytes; the 40000 and
          // 70000 byte ones are left out.
          if (piece == 1 && m.size() > 5000) continue;
          const std::string wire = CompressMessage(d, m, piece);
          // Even an empty message has at least one byte on the wire; EmptyMessages shows which.
          ASSERT_GE(wire.size(), 1u);
          // The closing four bytes must have been taken off. The size test comes first because
          // size() - 4 would wrap around for shorter output and substr would throw.
          if (wire.size() >= 4) {
            EXPECT_NE(wire.substr(wire.size() - 4), Bytes({0, 0, 0xff, 0xff}));
          }
          std::string out;
          // The counter runs on across messages, and four piece sizes do not divide evenly into a
          // cycle of three. So the first message sees 0, 5, 10, 0 and the second 5, 10, 0, 5,
          // which varies the pairs of piece and chunk.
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
  // Random bytes do not shrink, and the block headers come on top, so the first message is longer
  // than its 2000 bytes.
  EXPECT_GT(w1.size(), m.size());
  // A deflate match covers at most 258 bytes, so 2000 repeated bytes need about eight matches of a
  // few bytes each, well under 50.
  EXPECT_LT(w2.size(), 50u);
  // From an empty window equal input gives equal bytes; any history left over would make the
  // second message shorter.
  EXPECT_EQ(n1, n2);
  // A receiver that drops its context cannot read a message that leaned on the previous one.
  TkfxWSInflater noCtx(15, false);
  std::string out;
  // The first message refers to nothing before it and must decode here, so that the failure below
  // can come only from the missing context.
  ASSERT_EQ(InflateMessage(noCtx, w1, out), TwsInflateResult::irOK);
  out.clear();
  // The matches point back before the start of what this inflater still holds, which inflate
  // reports as an error.
  EXPECT_NE(InflateMessage(noCtx, w2, out), TwsInflateResult::irOK);
}

TEST(WSDeflate, PiecesCarryTheTailOnlyAtTheEnd) {
  TkfxWSDeflater d(15, true, 1, 8);
  const std::string m = Random(200000, 5);  // incompressible: every piece yields output
  std::vector<std::string> frames;
  // 200000 bytes give pieces at 0, 65536, 131072 and 196608. The fourth has 3392 bytes and alone
  // satisfies the last test, since 196608 + 65536 passes the end.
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
  // A single Begin and End around the four frames. Ending after each frame would insert the
  // closing bytes in the middle of the stream.
  inf.Begin(UINT64_MAX);
  for (auto& f : frames) ASSERT_EQ(inf.Inflate(f, out), TwsInflateResult::irOK);
  ASSERT_EQ(inf.End(out), TwsInflateResult::irOK);
  EXPECT_EQ(out, m);
}

// zlib's inflate may reach back into its own output buffer past the window; one output byte per call
// leaves it only the window, so this reader enforces the window size to the byte.
bool StrictInflate(int bits, const std::vector<std::string>& messages, std::string& out) {
  z_stream z{};
  // Negative bits again mean raw deflate. The one stream serves the whole list, so its window
  // carries over from message to message as it would on a connection.
  if (inflateInit2(&z, -bits) != Z_OK) return false;
  bool ok = true;
  for (const std::string& m : messages) {
    // Puts back the bytes the sender left off, which completes the sync flush. The string has to
    // live through both loops below, because next_in points into it.
    const std::string in = m + Bytes({0, 0, 0xff, 0xff});
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    // Feeds the input while taking one output byte a call. A call may also use up input without
    // giving a byte, so the byte is stored only when avail_out has dropped to 0.
    while (ok && z.avail_in > 0) {
      unsigned char c;
      z.next_out = &c;
      z.avail_out = 1;
      const int ret = inflate(&z, Z_NO_FLUSH);
      if (z.avail_out == 0) out += static_cast<char>(c);
      // Z_STREAM_END is not accepted, so this reader takes only messages without a final block. A
      // reference beyond the window comes back as Z_DATA_ERROR and ends the loop with ok false.
      ok = ret == Z_OK || (ret == Z_BUF_ERROR && z.avail_out == 0);
    }
    unsigned char c;  // output still held after the input ran out
    // A match of up to 258 bytes may be half copied when the last input byte is taken. The loop
    // draws out the rest and stops at the first call that gives nothing. That call normally
    // returns Z_BUF_ERROR, which is why only Z_DATA_ERROR counts as failure here.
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
  // 20 copies of 300 random bytes make 6000 bytes. A 10-bit window spans 1024 bytes and reaches
  // the previous copy; an 8-bit window spans 256 and does not.
  for (int i = 0; i < 20; ++i) m += block;

  // The reader has teeth: a 10-bit window's back-references break it.
  TkfxWSDeflater ten(10, true, 1, 8);
  const std::string far = CompressMessage(ten, m);
  // Below 1500 of 6000 bytes: the deflater did use the copies 300 bytes back. Without this the
  // failure expected next would prove nothing.
  ASSERT_LT(far.size(), m.size() / 4);
  std::string out;
  EXPECT_FALSE(StrictInflate(8, {far}, out));

  TkfxWSDeflater eight(8, true, 1, 8);
  EXPECT_EQ(eight.WindowBits(), 8);
  std::vector<std::string> wire;
  // The same message three times through one deflater, so the 256-byte promise is also tested
  // across message borders, where context takeover supplies the history.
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
  // 10 MiB of zeros, ten times the limit used below, pack into less than 20000 bytes.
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
  // Deflate expands at most about 1032 to 1, so a 512-byte chunk opens to roughly half a MiB and
  // the 1 MiB limit falls within the first few chunks. The step runs before the condition is
  // tested again, so fed includes the chunk that failed.
  for (; fed < bomb.size() && r == TwsInflateResult::irOK; fed += 512)
    r = inf.Inflate(std::string_view(bomb).substr(fed, 512), out);
  EXPECT_EQ(r, TwsInflateResult::irTooBig);
  EXPECT_LT(fed, bomb.size() / 4);    // stopped early, not after reading everything
  EXPECT_LE(out.size(), kLimit + 1);  // never more than one byte past the limit
  // Bounds the memory too: the string may not have been grown far ahead of the limit, even if its
  // size stayed within it.
  EXPECT_LE(out.capacity(), 2 * kLimit + 65536);
  // A broken stream stays broken.
  EXPECT_EQ(inf.Inflate("x", out), TwsInflateResult::irError);
  // End reports the failure as well, so a caller that ignored the result of Inflate still learns
  // of it.
  EXPECT_EQ(inf.End(out), TwsInflateResult::irError);
}

TEST(WSDeflate, LimitIsInclusive) {
  const std::string m = Text(100000, 7);
  // With 100000 bytes of text, a limit of 100000 passes and 99999 fails. A limit of 0 also fails,
  // so zero is a real limit and does not mean unlimited.
  for (std::uint64_t limit : {std::uint64_t{100000}, std::uint64_t{99999}, std::uint64_t{0}}) {
    TkfxWSDeflater d(15, true, 1, 8);
    TkfxWSInflater inf(15, true);
    std::string out;
    // Chunks of 333 bytes make the inflater count output across calls; a limit checked per call
    // would let the message through.
    const TwsInflateResult r = InflateMessage(inf, CompressMessage(d, m), out, limit, 333);
    EXPECT_EQ(r, limit >= m.size() ? TwsInflateResult::irOK : TwsInflateResult::irTooBig) << limit;
    // One byte beyond the limit may appear: it is how a message that is too long is told from one
    // that fits exactly.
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
  // The reserved case starts with the bits 111: final block, type 3, which deflate does not
  // define. In the stored case the length 05 00 must be followed by its complement fa ff but has
  // 00 00. In the tail case the closing bytes come twice, and the second set starts a new stored
  // block and stops inside its header.
  const Case cases[] = {
      {"truncated", good.substr(0, good.size() / 2)},
      {"reserved block type", Bytes({0x07, 0x00})},
      {"stored length mismatch", Bytes({0x00, 0x05, 0x00, 0x00, 0x00, 'H'})},
      {"tail left on by the sender", Bytes({0xf2, 0x48, 0xcd, 0xc9, 0xc9, 0x07, 0x00, 0x00, 0x00, 0xff, 0xff})},
  };
  for (const Case& c : cases) {
    // A failed stream stays broken, as DeflateBombStopsAtTheLimit shows, so a shared inflater
    // would make the later cases pass without testing them.
    TkfxWSInflater inf(15, true);
    std::string out;
    EXPECT_EQ(InflateMessage(inf, c.payload, out), TwsInflateResult::irError) << c.name;
  }
}

TEST(WSDeflate, EmptyMessages) {
  TkfxWSDeflater d(15, true, 1, 8);
  // A sync flush without data is the empty stored block 00 00 00 ff ff; taking off the last four
  // bytes leaves one 00.
  EXPECT_EQ(Hex(CompressMessage(d, "")), "00");
  TkfxWSInflater inf(15, true);
  // Both forms count as an empty message: the single 00 our deflater writes, and no payload at
  // all.
  for (const std::string& payload : {Bytes({0x00}), std::string()}) {
    std::string out;
    EXPECT_EQ(InflateMessage(inf, payload, out), TwsInflateResult::irOK);
    EXPECT_EQ(out, "");
  }
  std::string out;
  // The same pair goes on after the empties: they must neither break the stream nor put the two
  // histories out of step.
  ASSERT_EQ(InflateMessage(inf, CompressMessage(d, "after empties"), out), TwsInflateResult::irOK);
  EXPECT_EQ(out, "after empties");
}

// --- Cross-check with Python's zlib ----------------------------------------------------------------------

std::string RunPython(const std::string& script) {
  // SKIP tells the caller that the script could not be run here, which is kept apart from a run
  // that failed.
  if (access("/usr/bin/python3", X_OK) != 0) return "SKIP";
  // mkstemp writes the chosen name over the XXXXXX, so this has to be a writable array and not a
  // pointer to a literal.
  char path[] = "/tmp/corvane_deflate_XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return "SKIP";
  // After a short write the script is not run and the result stays empty; the caller's check of
  // the line count then fails.
  const bool written = write(fd, script.data(), script.size()) == static_cast<ssize_t>(script.size());
  close(fd);
  std::string out;
  if (written) {
    FILE* p = popen((std::string("/usr/bin/python3 ") + path).c_str(), "r");
    if (p) {
      char buf[4096];
      std::size_t n;
      while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
      // popen in "r" mode passes on standard output only, so a traceback is not in the result. The
      // prefix marks a run with a nonzero exit status, in front of what was printed before.
      if (pclose(p) != 0) out = "FAILED:" + out;
    }
  }
  unlink(path);
  return out;
}

// Builds one script per setting. It first prints our messages as Python decompresses them, then
// Python's own compressed messages for us to read, all as lines of hex, so no byte value can upset
// the line format.
TEST(WSDeflate, PythonZlibReadsOursAndWeReadPythons) {
  // The equal texts follow each other so that the second can refer back to the first. The empty
  // message checks that an empty output line keeps its place.
  const std::vector<std::string> messages = {"Hello", Text(3000, 21), Text(3000, 21), Random(700, 22),
                                             "",      Text(50000, 23)};
  for (int bits : {9, 12, 15}) {
    for (bool takeover : {true, false}) {
      // Ours -> Python: each message with the tail appended, through one decompressobj (or one per message).
      TkfxWSDeflater d(bits, takeover, 1, 8);
      std::string script = "import zlib\nmsgs = [";
      for (const std::string& m : messages) script += "bytes.fromhex('" + Hex(CompressMessage(d, m)) + "'),";
      script += "]\nd = zlib.decompressobj(wbits=-" + std::to_string(bits) + ")\nfor m in msgs:\n";
      // The four spaces put the new decompressobj inside the Python loop, one for each message.
      // Without them the line would end the loop body before it has a statement and the script
      // would not parse.
      if (!takeover) script += "    d = zlib.decompressobj(wbits=-" + std::to_string(bits) + ")\n";
      // The doubled backslashes reach Python as escapes inside a bytes literal, where they become
      // the four closing bytes.
      script += "    print(d.decompress(m + b'\\x00\\x00\\xff\\xff').hex())\n";
      // Python -> ours.
      script += "c = zlib.compressobj(6, zlib.DEFLATED, -" + std::to_string(bits) + ")\n";
      for (const std::string& m : messages) {
        if (!takeover) script += "c = zlib.compressobj(6, zlib.DEFLATED, -" + std::to_string(bits) + ")\n";
        // Z_SYNC_FLUSH ends the output on a byte border with 00 00 ff ff, and [:-4] takes that
        // off, as a WebSocket sender does.
        script += "print((c.compress(bytes.fromhex('" + Hex(m) + "')) + c.flush(zlib.Z_SYNC_FLUSH))[:-4].hex())\n";
      }
      const std::string result = RunPython(script);
      if (result == "SKIP") GTEST_SKIP() << "/usr/bin/python3 not available";
      std::vector<std::string> lines;
      std::size_t start = 0;
      // A line counts once its newline is found, and two newlines in a row give an empty line.
      // That keeps the empty message at its index.
      for (std::size_t nl; (nl = result.find('\n', start)) != std::string::npos; start = nl + 1)
        lines.push_back(result.substr(start, nl - start));
      // Six messages give 12 lines: 0 to 5 are our messages as Python read them, 6 to 11 are
      // Python's compressed ones. The indexing below relies on this count.
      ASSERT_EQ(lines.size(), 2 * messages.size()) << result;
      // Kept over the six messages of this setting, in the order in which Python compressed them,
      // since its compressor may refer back when takeover is on.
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

// Gives the server's answer as one line, or "declined" when it writes none. A second line would
// mean that two extensions were accepted at once, hence the check on the count.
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
  // The accepted window range is 8 to 15, in plain digits without a leading zero; quotes around a
  // value are removed. The spelling serv_max_window_bits is read as server_max_window_bits, so
  // giving both counts as a repeat. A comma inside quotes does not separate offers: the row with
  // foo holds two offers, and the second is taken.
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
    // A new object for each offer, with both extensions enabled, so an earlier result cannot carry
    // over.
    TkfxWSExtensions e(Enabled(true, true));
    e.DecodeExtensions(c.offer);
    EXPECT_EQ(AnswerLine(e), c.answer) << c.offer;
    EXPECT_EQ(e.ExtensionNegotiated(), std::string(c.answer) != "declined") << c.offer;
    EXPECT_LE(e.List().size(), 1u);
  }
}

TEST(WSExtensions, NegotiatedWindowsAndContexts) {
  TkfxWSExtensions_Options o = Enabled(true, false);
  // Lower ceilings than the default, so that a window taken from the offer can be told from one
  // taken from these settings.
  o.PerMessage_Deflate.ClientMaxWindowBits = 12;
  o.PerMessage_Deflate.ServerMaxWindowBits = 11;
  struct Case {
    const char* offer;
    const char* answer;
    // The negotiated windows, the smaller of offer and ceiling: server 14 against 11 gives 11,
    // client 10 against 12 gives 10. A client that did not send client_max_window_bits cannot be
    // restricted, so it stays at 15 in spite of the ceiling of 12.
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
    // On the server side the deflater follows the server's parameters and the inflater the
    // client's; ClientReadsTheServersAnswer checks the reverse.
    EXPECT_EQ(e.PerMessage_Deflate().Deflater().WindowBits(), c.server);
    EXPECT_EQ(e.PerMessage_Deflate().Deflater().ContextTakeover(), !c.serverNoCtx);
    // The inflater's window does not go below 9 bits. The rows here stay at 10 or more, so for
    // them this equals the negotiated value.
    EXPECT_EQ(e.PerMessage_Deflate().Inflater().WindowBits(), std::max(9, c.client));
    EXPECT_EQ(e.PerMessage_Deflate().Inflater().ContextTakeover(), !c.clientNoCtx);
  }
}

TEST(WSExtensions, OwnNoContextWishesAreAnnounced) {
  TkfxWSExtensions_Options o = Enabled(true, false);
  o.PerMessage_Deflate.ServerNoContextTakeOver = true;
  o.PerMessage_Deflate.ClientNoContextTakeOver = true;
  TkfxWSExtensions e(o);
  // The client asks for only one of the two. The answer must also carry
  // server_no_context_takeover, which comes from the server's own settings.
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
  // 0xC1 is FIN (0x80), RSV1 (0x40) and the text opcode (1). Without an agreed extension a set
  // RSV1 must be refused.
  EXPECT_FALSE(none.DecodeHeader(0xC1, true));  // RSV1 without an extension
  none.EncodeHeader(b, true);
  // The header byte stays as it was: a receiver that agreed to nothing would have to reject a
  // frame with RSV1.
  EXPECT_EQ(b, 0x81);

  TkfxWSExtensions frameOnly(Enabled(false, true));
  // The offer of the disabled extension is passed over although it stands first.
  frameOnly.DecodeExtensions("permessage-deflate, x-webkit-deflate-frame");
  EXPECT_EQ(AnswerLine(frameOnly), "Sec-WebSocket-Extensions: x-webkit-deflate-frame");
  EXPECT_EQ(frameOnly.List(), std::vector<std::string>{"x-webkit-deflate-frame"});

  TkfxWSExtensions pmdOnly(Enabled(true, false));
  pmdOnly.DecodeExtensions("x-webkit-deflate-frame");
  EXPECT_EQ(AnswerLine(pmdOnly), "declined");
}

// An extension the options leave off has no object until asked for; made then, it has the options assigned.
TEST(WSExtensions, AnExtensionLeftOffIsMadeWhenAskedForWithTheAssignedOptions) {
  TkfxWSExtensions_Options o = Enabled(false, false);
  o.DeflateFrame.WindowBits = 10;
  o.PerMessage_Deflate.ServerMaxWindowBits = 11;
  o.ServerMode = true;
  TkfxWSExtensions e(o);
  e.DecodeExtensions("permessage-deflate, x-webkit-deflate-frame");
  EXPECT_FALSE(e.Compression());
  EXPECT_FALSE(e.HasCodecs());
  EXPECT_TRUE(e.List().empty());
  EXPECT_EQ(e.Mode(), TwsApplicationMode::appServer);
  EXPECT_EQ(e.DeflateFrame().WindowBits(), 10);
  EXPECT_EQ(e.DeflateFrame().Mode(), TwsApplicationMode::appServer);
  EXPECT_FALSE(e.DeflateFrame().Enabled());
  EXPECT_EQ(e.PerMessage_Deflate().Settings().ServerMaxWindowBits, 11);
  // Switched on through its accessor, it negotiates as if the options had enabled it.
  e.DeflateFrame().SetEnabled(true);
  e.DecodeExtensions("x-webkit-deflate-frame");
  EXPECT_EQ(e.List(), std::vector<std::string>{"x-webkit-deflate-frame"});
  EXPECT_EQ(AnswerLine(e), "Sec-WebSocket-Extensions: x-webkit-deflate-frame");
}

TEST(WSExtensions, Rsv1Rules) {
  TkfxWSExtensions pmd(Enabled(true, false));
  pmd.DecodeExtensions("permessage-deflate");
  // First frame and continuation of a text message, both without FIN. Per-message compression
  // marks just the first: 0x01 with 0x40 is 0x41, and the continuation stays 0x00.
  std::uint8_t first = 0x01, cont = 0x00;
  pmd.EncodeHeader(first, true);
  pmd.EncodeHeader(cont, false);
  EXPECT_EQ(first, 0x41);
  EXPECT_EQ(cont, 0x00);
  EXPECT_TRUE(pmd.DecodeHeader(0xC1, true));
  // DecodeHeader updates this state, so the checks depend on the order of the calls: the text
  // frame 0x81 without RSV1 further down has to turn it off again.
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
  // With per-frame compression a continuation is marked too: 0x80 with 0x40 is 0xC0. The same byte
  // is accepted on reading below, where permessage-deflate refused it.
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
      // Reached only if the constructor accepted the value; the catch block then has nothing to
      // check, so the failure has to be recorded here.
      ADD_FAILURE() << bits;
    } catch (const EkfxWSExtensionError& ex) {
      EXPECT_EQ(std::string(ex.what()), "Invalid Value for WindowBits " + std::to_string(bits));
    }
    TkfxWSExtensions_Options f;
    f.DeflateFrame.WindowBits = bits;
    // The braces matter: with parentheses the statement would declare a new variable f,
    // default-constructed, and the options would not be looked at.
    EXPECT_THROW(TkfxWSExtensions{f}, EkfxWSExtensionError);
  }
  TkfxWSExtensions_Options ok;
  // 8 is the lowest width accepted, just above the 7 refused in the loop.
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
  // The first two frames are equal, so the second can be packed as references to the first; the
  // peer can read it only by keeping its window.
  const std::string parts[] = {Text(500, 1), Text(500, 1), "tail"};
  for (const std::string& p : parts) {
    std::string wire, out;
    // The last flag is true for each frame, which makes it a unit with its closing bytes taken
    // off.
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
  // Kept for all five rounds, since the negotiated server stream uses context takeover; the 10
  // bits match the server_max_window_bits in the offer.
  TkfxWSInflater clientIn(10, true);
  for (int i = 0; i < 5; ++i) {
    // Lengths 4000 to 4004 with seeds 30 and 31 in turn, so neighbouring messages differ.
    const std::string m = Text(4000 + i, 30 + i % 2);
    std::string wire, out;
    // Three pieces on the way out, of 1500, 1500 and the rest, against chunks of 100 bytes on
    // reading: the borders of the two sides are unrelated.
    wire = CompressMessage(clientOut, m, 1500);
    ASSERT_EQ(InflateMessage(ext.Inflater(), wire, out, 1 << 20, 100), TwsInflateResult::irOK);
    EXPECT_EQ(out, m);
    // Compress and the inflating side append, so both strings have to be emptied before the other
    // direction is tested.
    wire.clear();
    out.clear();
    ASSERT_TRUE(ext.Deflater().Compress(m, true, wire));
    ASSERT_EQ(InflateMessage(clientIn, wire, out), TwsInflateResult::irOK);
    EXPECT_EQ(out, m);
  }
}

// --- deflate-frame: messages of several frames -----------------------------------------------------------

std::vector<std::string> Cut(const std::string& s, std::size_t n) {
  // Cut("0123456789", 3) gives 012, 345, 678 and 9. An empty string gives no pieces at all, which
  // is why the row for an empty message below lists its one empty frame by hand. n must not be 0,
  // or the loop would not advance.
  std::vector<std::string> out;
  for (std::size_t at = 0; at < s.size(); at += n) out.push_back(s.substr(at, n));
  return out;
}

TEST(WSDeflateFrame, WritesEveryFrameAsAUnitOfItsOwn) {
  TkfxWSExtensions server(Enabled(false, true));
  server.DecodeExtensions("x-webkit-deflate-frame");
  TkfxWSExtension_Base& ext = *server.Active();
  TkfxWSFrameWriter writer;
  // The writer calls this for the payload of a frame, and the last flag closes the unit there.
  // ASSERT_TRUE leaves just the lambda, not the test, on failure.
  const auto pack = [&](std::string_view plain, std::string& packed) {
    ASSERT_TRUE(ext.Deflater().Compress(plain, true, packed));
  };
  // The peer reads what the server sends: frame by frame, one inflate context for the connection.
  testing::ZlibPeer peer;
  TkfxWSFrameReaderOptions o;
  // Frames from a server are unmasked, so this reader plays the client's part.
  o.Masking = TwsMasking::mskForbidden;
  o.Compression = TwsCompressionBit::cbPerFrame;
  // The reader hands out whole frames without joining them into a message, so that each can be
  // inflated and compared on its own.
  o.GatherMessages = false;
  o.GatherFragments = true;
  TkfxWSFrameReader reader(o);

  struct Piece {
    TwsStreaming mode;
    std::string payload;
    // The frame size for cutting. In these rows it cuts a message sent in one go and the
    // stmContinueAndLast piece; "first" goes out as one frame although its size is 1.
    std::size_t size;
  };
  struct Row {
    const char* name;
    TOpcode op;
    std::vector<Piece> pieces;
    std::vector<std::string> frames;  // what each frame must inflate to, on its own
  };
  const std::string text = Text(5000, 40), bin = Random(3000, 41);
  // Writer, reader, deflater and peer live through all rows, so the order of the rows matters. The
  // last one repeats bytes sent about 5000 bytes earlier, well within a 32768-byte window.
  const std::vector<Row> rows = {
      {"chunked text", TOpcode::opText, {{TwsStreaming::stmNone, text, 1000}}, Cut(text, 1000)},
      {"chunk size not dividing", TOpcode::opBinary, {{TwsStreaming::stmNone, bin, 1024}}, Cut(bin, 1024)},
      {"fits one frame", TOpcode::opText, {{TwsStreaming::stmNone, "short", 100}}, {"short"}},
      {"empty", TOpcode::opBinary, {{TwsStreaming::stmNone, "", 4}}, {""}},
      {"streamed",
       TOpcode::opText,
       {{TwsStreaming::stmFirst, "first", 1},
        {TwsStreaming::stmContinue, "", 0},
        {TwsStreaming::stmContinue, text.substr(0, 2000), 0},
        {TwsStreaming::stmLast, "last", 0}},
       {"first", "", text.substr(0, 2000), "last"}},
      {"streamed, chunked end",
       TOpcode::opBinary,
       {{TwsStreaming::stmFirst, "xy", 0}, {TwsStreaming::stmContinueAndLast, "0123456789", 3}},
       {"xy", "012", "345", "678", "9"}},
      {"the random bytes again", TOpcode::opBinary, {{TwsStreaming::stmNone, bin, 1500}}, Cut(bin, 1500)},
  };
  for (const Row& row : rows) {
    std::string wire;
    for (const Piece& p : row.pieces) writer.WriteDataPacked(wire, row.op, p.payload, p.size, p.mode, pack);
    std::size_t at = 0, frame = 0, packedBytes = 0;
    for (;;) {
      auto r = reader.Feed(wire.data() + at, wire.size() - at);
      // Feed reports at most one event per call, together with how much it took, so the next call
      // continues right behind that frame.
      at += r.consumed;
      if (r.event == TkfxWSFrameReader::Event::NeedMore) break;
      ASSERT_EQ(r.event, TkfxWSFrameReader::Event::Fragment) << row.name;
      ASSERT_LT(frame, row.frames.size()) << row.name;
      const TkfxWSFrameInfo& f = reader.Frame();
      // RSV1 must be set on each frame, continuations included, since each is compressed on its
      // own.
      EXPECT_EQ(f.Rsv, kWSRsv1) << row.name << " frame " << frame;
      EXPECT_EQ(f.OpCode, frame == 0 ? row.op : TOpcode::opContinuation) << row.name << " frame " << frame;
      EXPECT_EQ(f.Fin, frame + 1 == row.frames.size()) << row.name << " frame " << frame;
      std::string out;
      EXPECT_TRUE(peer.Unpack(r.data, out)) << row.name << " frame " << frame;
      EXPECT_EQ(out, row.frames[frame]) << row.name << " frame " << frame;
      packedBytes += r.data.size();
      ++frame;
    }
    // The check in the loop catches a frame too many; this one catches a frame too few.
    EXPECT_EQ(frame, row.frames.size()) << row.name;
    if (std::string(row.name) == "the random bytes again") {
      // Less than 750 bytes for 3000 random ones is possible only with references to the earlier
      // copy.
      EXPECT_LT(packedBytes, bin.size() / 4);  // the context outlived the messages between
    }
  }
}

TEST(WSDeflateFrame, ReadsEveryFrameAsAUnitOfItsOwn) {
  struct Frame {
    std::string plain;
    bool compressed;
  };
  struct Msg {
    const char* name;
    std::vector<Frame> frames;
  };
  // Mixes compressed and plain frames within a message. Plain frames bypass the compressor on both
  // sides, so they must leave the inflater's history untouched for the next compressed frame.
  const std::vector<Msg> messages = {
      {"one compressed frame", {{"Hello", true}}},
      {"three compressed frames", {{Text(1000, 50), true}, {Text(1000, 50), true}, {"end", true}}},
      {"a plain frame between", {{Text(300, 51), true}, {"plain middle", false}, {Text(300, 52), true}}},
      {"a plain first frame", {{"plain start", false}, {Random(2000, 53), true}}},
      {"empty frames", {{"", true}, {"", false}, {"x", true}}},
      {"large frames", {{Random(100000, 54), true}, {std::string(200000, 'z'), true}, {Text(70000, 55), true}}},
  };
  TkfxWSExtensions server(Enabled(false, true));
  server.DecodeExtensions("x-webkit-deflate-frame");
  TkfxWSExtension_Base& ext = *server.Active();
  testing::ZlibPeer peer;
  for (const Msg& m : messages) {
    std::string whole;
    for (std::size_t i = 0; i < m.frames.size(); ++i) {
      const Frame& f = m.frames[i];
      const bool first = i == 0, last = i + 1 == m.frames.size();
      ASSERT_TRUE(ext.ReadsFrame(false, f.compressed, first, last) || (!f.compressed && first && last));
      std::string out;
      // Pack advances the peer's stream, so it is called once per compressed frame and in sending
      // order. The limit of 1 MiB covers a whole message, the largest here being 370000 bytes.
      ASSERT_EQ(ext.ReadFrame(f.compressed ? peer.Pack(f.plain) : f.plain, f.compressed, first, last, 1 << 20, out),
                TwsInflateResult::irOK)
          << m.name << " frame " << i;
      EXPECT_EQ(out, f.plain) << m.name << " frame " << i;
      whole += out;
    }
  }
  // Some senders give an empty compressed frame no payload at all.
  std::string out;
  // A limit of 10 right after far larger messages: the count starts anew with a message's first
  // frame.
  EXPECT_EQ(ext.ReadFrame("", true, true, true, 10, out), TwsInflateResult::irOK);
  EXPECT_EQ(out, "");

  // Only a message of one plain frame is left to the frame reader's gathering.
  EXPECT_FALSE(ext.ReadsFrame(false, false, true, true));
  EXPECT_TRUE(ext.ReadsFrame(false, false, true, false));
  EXPECT_TRUE(ext.ReadsFrame(true, false, false, true));

  // The limit holds for the whole message, whichever frame passes it.
  struct LimitCase {
    const char* name;
    std::vector<Frame> frames;
    std::uint64_t limit;
    TwsInflateResult want;
  };
  // 600 and 400 bytes make 1000 in either order. With a limit of 999 the frame that arrives second
  // is the one to exceed it, plain in one case and compressed in the other.
  const std::vector<Frame> zThenP = {{Text(600, 56), true}, {std::string(400, 'p'), false}};
  const std::vector<Frame> pThenZ = {{std::string(400, 'p'), false}, {Text(600, 56), true}};
  const LimitCase limits[] = {
      {"exactly the limit", zThenP, 1000, TwsInflateResult::irOK},
      {"a plain frame passes it", zThenP, 999, TwsInflateResult::irTooBig},
      {"a compressed frame passes it", pThenZ, 999, TwsInflateResult::irTooBig},
  };
  for (const LimitCase& c : limits) {
    TkfxWSExtensions s(Enabled(false, true));
    s.DecodeExtensions("x-webkit-deflate-frame");
    testing::ZlibPeer p;
    TwsInflateResult r = TwsInflateResult::irOK;
    // Stops at the first result that is not irOK, so the check after the loop sees the failure
    // itself and not what a later frame would return.
    for (std::size_t i = 0; i < c.frames.size() && r == TwsInflateResult::irOK; ++i) {
      const Frame& f = c.frames[i];
      std::string sink;
      r = s.Active()->ReadFrame(f.compressed ? p.Pack(f.plain) : f.plain, f.compressed, i == 0,
                                i + 1 == c.frames.size(), c.limit, sink);
      EXPECT_LE(sink.size(), c.limit + 1) << c.name;
    }
    EXPECT_EQ(r, c.want) << c.name;
  }

  // A continuation frame that does not inflate (block type 3 is reserved).
  TkfxWSExtensions s(Enabled(false, true));
  s.DecodeExtensions("x-webkit-deflate-frame");
  testing::ZlibPeer p;
  std::string sink;
  // Opens a message with a good compressed frame and leaves it unfinished, so that the bad frame
  // below arrives as a continuation.
  ASSERT_EQ(s.Active()->ReadFrame(p.Pack("good"), true, true, false, 1000, sink), TwsInflateResult::irOK);
  EXPECT_EQ(s.Active()->ReadFrame(Bytes({0xff, 0xff, 0xff, 0xff}), true, false, true, 1000, sink),
            TwsInflateResult::irError);
}

TEST(WSDeflateFrame, PerMessageDeflateReadsTheFramesOfAMessageAsOneUnit) {
  TkfxWSExtensions server(Enabled(true, false));
  server.DecodeExtensions("permessage-deflate");
  TkfxWSExtension_Base& ext = *server.Active();
  testing::ZlibPeer peer;
  const std::string m = Text(20000, 60);
  // Compressed in pieces that do not match the frames: only the message as a whole is a unit.
  std::string wire = peer.Pack(m.substr(0, 7000), false);
  // The first Pack call passes false and leaves the unit open; this one ends it. Wire bytes of
  // both calls may therefore share a frame.
  wire += peer.Pack(m.substr(7000));
  // Rounding the frame size up gives three frames: 10 bytes would be cut into 4, 4 and 2, where a
  // size of 10 / 3 = 3 would leave a fourth frame.
  const std::vector<std::string> frames = Cut(wire, wire.size() / 3 + 1);
  ASSERT_EQ(frames.size(), 3u);
  std::string out;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    // The second argument is true for frame 0 alone, as permessage-deflate marks just the first
    // frame; the later frames must be claimed all the same.
    EXPECT_TRUE(ext.ReadsFrame(true, i == 0, i == 0, i + 1 == frames.size()));
    // The plain text collects in out over the three frames, because one frame's share is not a
    // meaningful piece of the message.
    ASSERT_EQ(ext.ReadFrame(frames[i], i == 0, i == 0, i + 1 == frames.size(), 1 << 20, out),
              TwsInflateResult::irOK);
  }
  EXPECT_EQ(out, m);
  EXPECT_FALSE(ext.ReadsFrame(false, false, true, false));  // a plain message is the reader's
}

// --- Client mode -----------------------------------------------------------------------------------------

std::string OfferOf(const TkfxWSExtensions& client) {
  // Joins the client's header lines into one comma-separated value, the form DecodeExtensions
  // reads. HTTP gives several lines of a list header the same meaning. No lines give an empty
  // string.
  TkfxHeaderList h;
  client.WriteHeader(h);
  std::string value;
  for (std::size_t i = 0; i < h.Count(); ++i) {
    const std::string& line = h[i];
    EXPECT_EQ(line.rfind("Sec-WebSocket-Extensions: ", 0), 0u) << line;
    value += (value.empty() ? "" : ", ") + line.substr(std::strlen("Sec-WebSocket-Extensions: "));
  }
  return value;
}

TkfxWSExtensions Client(const TkfxWSExtensions_Options& o) {
  TkfxWSExtensions e;
  // The mode is set before the options are assigned, so Assign already works on an object in
  // client mode.
  e.SetMode(TwsApplicationMode::appClient);
  e.Assign(o);
  return e;
}

TEST(WSExtensions, ClientOffersWhatOurServerAccepts) {
  struct Case {
    TkfxWSExtensions_Options o;
    std::vector<std::string> lines;
  };
  // Arguments in order: client window, client without context, server window, server without
  // context.
  auto pmd = [](int c, bool cnc, int s, bool snc) {
    TkfxWSExtensions_Options o = Enabled(true, false);
    o.PerMessage_Deflate.ClientMaxWindowBits = c;
    o.PerMessage_Deflate.ClientNoContextTakeOver = cnc;
    o.PerMessage_Deflate.ServerMaxWindowBits = s;
    o.PerMessage_Deflate.ServerNoContextTakeOver = snc;
    return o;
  };
  // A client window of 15 is offered as a bare client_max_window_bits, which leaves the choice to
  // the server; a smaller one is sent with its value. A server window of 15 is the default and is
  // left out. Each enabled extension has a header line of its own.
  const Case cases[] = {
      {pmd(15, false, 15, false), {"Sec-WebSocket-Extensions: permessage-deflate; client_max_window_bits"}},
      {pmd(10, true, 12, true),
       {"Sec-WebSocket-Extensions: permessage-deflate; client_max_window_bits=10;client_no_context_takeover;"
        "server_max_window_bits=12;server_no_context_takeover"}},
      {pmd(15, false, 9, false),
       {"Sec-WebSocket-Extensions: permessage-deflate; client_max_window_bits;server_max_window_bits=9"}},
      {pmd(8, false, 15, true),
       {"Sec-WebSocket-Extensions: permessage-deflate; client_max_window_bits=8;server_no_context_takeover"}},
      {Enabled(false, true), {"Sec-WebSocket-Extensions: x-webkit-deflate-frame"}},
      {Enabled(true, true),
       {"Sec-WebSocket-Extensions: permessage-deflate; client_max_window_bits",
        "Sec-WebSocket-Extensions: x-webkit-deflate-frame"}},
      {Enabled(false, false), {}},
  };
  for (const Case& c : cases) {
    const TkfxWSExtensions client = Client(c.o);
    TkfxHeaderList h;
    client.WriteHeader(h);
    std::vector<std::string> lines;
    for (std::size_t i = 0; i < h.Count(); ++i) lines.push_back(h[i]);
    EXPECT_EQ(lines, c.lines);
    // Our own server takes every offer, with permessage-deflate first.
    TkfxWSExtensions server(Enabled(true, true));
    server.DecodeExtensions(OfferOf(client));
    // An offer without lines must leave the server without compression; any other must be
    // accepted.
    EXPECT_EQ(server.Compression(), !c.lines.empty()) << OfferOf(client);
    if (c.o.PerMessage_Deflate.Enabled) {
      EXPECT_TRUE(server.PerMessage_Deflate().Active()) << OfferOf(client);
    }
  }
}

TEST(WSExtensions, ClientReadsTheServersAnswer) {
  TkfxWSExtensions_Options o = Enabled(true, true);
  o.PerMessage_Deflate.ServerMaxWindowBits = 12;  // offered: server_max_window_bits=12
  struct Case {
    const char* answer;
    const char* active;  // "" none, "refused"
    // Both windows default to 15 and both flags to false, so the rows name just what the answer
    // changes.
    int server = 15, client = 15;
    bool serverNoCtx = false, clientNoCtx = false;
  };
  // An empty answer is valid and means no compression. The server may narrow the window it was
  // asked for (10 where 12 was offered) but not widen it (13).
  const Case cases[] = {
      {"", ""},
      {"permessage-deflate", "permessage-deflate"},
      {"PerMessage-Deflate ; server_max_window_bits=12", "permessage-deflate", 12},
      {"permessage-deflate;server_max_window_bits=10;client_max_window_bits=9;server_no_context_takeover;"
       "client_no_context_takeover",
       "permessage-deflate", 10, 9, true, true},
      {"permessage-deflate;client_max_window_bits=15", "permessage-deflate"},
      {"x-webkit-deflate-frame", "x-webkit-deflate-frame"},
      {"x-webkit-deflate-frame; max_window_bits=10; no_context_takeover", "x-webkit-deflate-frame"},
      // Refused: wider than offered, malformed, unknown or repeated parameters, unknown or two extensions.
      {"permessage-deflate; server_max_window_bits=13", "refused"},
      {"permessage-deflate; client_max_window_bits", "refused"},
      {"permessage-deflate; client_max_window_bits=7", "refused"},
      {"permessage-deflate; server_no_context_takeover=1", "refused"},
      {"permessage-deflate; server_no_context_takeover; server_no_context_takeover", "refused"},
      {"permessage-deflate; serv_max_window_bits=10", "refused"},
      {"permessage-deflate; mystery", "refused"},
      {"x-webkit-deflate-frame; max_window_bits=16", "refused"},
      {"x-webkit-deflate-frame; mystery", "refused"},
      {"permessage-deflate, x-webkit-deflate-frame", "refused"},
      {"permessage-deflate, permessage-deflate", "refused"},
      {"deflate-stream", "refused"},
  };
  for (const Case& c : cases) {
    TkfxWSExtensions client = Client(o);
    const bool ok = client.DecodeAnswer(c.answer);
    EXPECT_EQ(ok, std::string(c.active) != "refused") << c.answer;
    // Refused and empty answers both expect an empty list: a refusal must not leave an extension
    // half active.
    const std::vector<std::string> want =
        ok && *c.active ? std::vector<std::string>{c.active} : std::vector<std::string>{};
    EXPECT_EQ(client.List(), want) << c.answer;
    EXPECT_EQ(client.ExtensionNegotiated(), !want.empty()) << c.answer;
    if (!want.empty() && want[0] == "permessage-deflate") {
      const auto& n = client.PerMessage_Deflate().Negotiated();
      EXPECT_EQ(n.ServerMaxWindowBits, c.server) << c.answer;
      EXPECT_EQ(n.ClientMaxWindowBits, c.client) << c.answer;
      EXPECT_EQ(n.ServerNoContextTakeOver, c.serverNoCtx) << c.answer;
      EXPECT_EQ(n.ClientNoContextTakeOver, c.clientNoCtx) << c.answer;
      // A client compresses with the client's window and reads the server's.
      EXPECT_EQ(client.Active()->Deflater().WindowBits(), c.client) << c.answer;
      EXPECT_EQ(client.Active()->Deflater().ContextTakeover(), !c.clientNoCtx) << c.answer;
      EXPECT_EQ(client.Active()->Inflater().ContextTakeover(), !c.serverNoCtx) << c.answer;
    }
  }
  // The deflate-frame answer's parameters restrict what the client sends.
  TkfxWSExtensions frame = Client(o);
  ASSERT_TRUE(frame.DecodeAnswer("x-webkit-deflate-frame; max_window_bits=10; no_context_takeover"));
  EXPECT_EQ(frame.Active()->Deflater().WindowBits(), 10);
  EXPECT_FALSE(frame.Active()->Deflater().ContextTakeover());

  // Only what was offered, and only a client reads answers.
  TkfxWSExtensions_Options plain = Enabled(true, false);
  // With these options the offer does not name server_max_window_bits, so an answer that sets it
  // is refused.
  EXPECT_FALSE(Client(plain).DecodeAnswer("permessage-deflate; server_max_window_bits=10"));
  EXPECT_FALSE(Client(plain).DecodeAnswer("x-webkit-deflate-frame"));
  TkfxWSExtensions server(plain);
  // This object was not put in client mode, so it refuses even an answer that a client would
  // accept.
  EXPECT_FALSE(server.DecodeAnswer("permessage-deflate"));
}

TEST(WSExtensions, ClientAndServerInMemory) {
  struct Case {
    const char* name;
    bool frame;  // x-webkit-deflate-frame instead of permessage-deflate
    int clientBits, serverBits;
    bool clientNoCtx, serverNoCtx;
  };
  const Case cases[] = {
      {"defaults", false, 15, 15, false, false},
      {"no context takeover", false, 15, 15, true, true},
      {"10-bit windows", false, 10, 10, false, false},
      {"10-bit client without context, 12-bit server", false, 10, 12, true, false},
      {"deflate-frame", true, 15, 15, false, false},
  };
  std::string block = Random(1500, 70), far;  // repeats 1500 bytes apart: beyond a 10-bit window
  // 6000 bytes whose only repeats lie 1500 apart. A sender held to 1024 bytes must not use them,
  // while a 12-bit window (4096) may.
  for (int i = 0; i < 4; ++i) far += block;
  const std::vector<std::string> messages = {Text(3000, 71), Text(3000, 71), far, "", Random(2000, 72), "Hello"};

  for (const Case& c : cases) {
    TkfxWSExtensions_Options co = Enabled(!c.frame, c.frame);
    co.PerMessage_Deflate.ClientMaxWindowBits = c.clientBits;
    co.PerMessage_Deflate.ServerMaxWindowBits = c.serverBits;
    co.PerMessage_Deflate.ClientNoContextTakeOver = c.clientNoCtx;
    co.PerMessage_Deflate.ServerNoContextTakeOver = c.serverNoCtx;
    TkfxWSExtensions client = Client(co);
    TkfxWSExtensions_Options so = Enabled(true, true);
    so.ServerMode = true;
    TkfxWSExtensions server(so);
    EXPECT_EQ(server.Mode(), TwsApplicationMode::appServer);

    // The handshake without a network: the client's offer goes to the server, and the server's
    // answer goes back to the client without its header name. Both ends must be set up this way
    // before either codec is used.
    server.DecodeExtensions(OfferOf(client));
    const std::string answer = AnswerLine(server);
    ASSERT_NE(answer, "declined") << c.name;
    ASSERT_TRUE(client.DecodeAnswer(answer.substr(std::strlen("Sec-WebSocket-Extensions: ")))) << c.name << answer;
    ASSERT_EQ(client.List(), server.List()) << c.name;
    TkfxWSExtension_Base& cx = *client.Active();
    TkfxWSExtension_Base& sx = *server.Active();
    EXPECT_EQ(cx.Deflater().WindowBits(), c.clientBits) << c.name;
    EXPECT_EQ(sx.Deflater().WindowBits(), c.serverBits) << c.name;

    // Each direction: the receiving side inflates it, a reader that holds the sender to its window does too,
    // and without context takeover every message stands alone.
    const struct {
      // One row per direction, with the sender's agreed window and context rule; from and to refer
      // to the extensions of this case's client and server.
      const char* dir;
      TkfxWSExtension_Base& from;
      TkfxWSExtension_Base& to;
      int bits;
      bool noCtx;
    } directions[] = {{"client to server", cx, sx, c.clientBits, c.clientNoCtx},
                      {"server to client", sx, cx, c.serverBits, c.serverNoCtx}};
    for (const auto& d : directions) {
      std::vector<std::string> wires;
      std::string all;
      for (const std::string& m : messages) {
        std::string wire, out;
        ASSERT_TRUE(d.from.Deflater().Compress(m, true, wire)) << c.name << " " << d.dir;
        // Passed as a message of one compressed frame, first and last at once, which suits both
        // extensions.
        ASSERT_EQ(d.to.ReadFrame(wire, true, true, true, 1 << 20, out), TwsInflateResult::irOK)
            << c.name << " " << d.dir;
        EXPECT_EQ(out, m) << c.name << " " << d.dir;
        if (d.noCtx) {
          // A new inflater for each message, with the full 15 bits: this tests independence from
          // earlier messages, while StrictInflate below tests the window.
          TkfxWSInflater alone(15, false);
          std::string o2;
          EXPECT_EQ(InflateMessage(alone, wire, o2), TwsInflateResult::irOK) << c.name << " " << d.dir;
          EXPECT_EQ(o2, m) << c.name << " " << d.dir;
        }
        wires.push_back(wire);
        all += m;
      }
      std::string strict;
      // Reads the direction's messages through one window of exactly the agreed size. A sender on
      // a 10-bit window that referred back 1500 bytes would fail here. Messages packed without
      // context pass as well, since they do not use the history the reader keeps.
      EXPECT_TRUE(StrictInflate(d.bits, wires, strict)) << c.name << " " << d.dir;
      EXPECT_EQ(strict, all) << c.name << " " << d.dir;
    }
  }
}

}  // namespace
}  // namespace corvane
