#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "support/exceptions.h"
#include "websocket/frame_reader.h"
#include "websocket/frame_types.h"
#include "websocket/frame_writer.h"
#include "websocket/utf8.h"
#include "tests/unit/websocket/wire_frames.h"

namespace {

using namespace corvane;
using Event = TkfxWSFrameReader::Event;
using Options = TkfxWSFrameReaderOptions;
using namespace std::string_literals;
using namespace corvane::testing;

// ---------------------------------------------------------------------------------------------------------
// Event logs: what a reader decided, flattened to strings so runs compare with == and failures read well.

std::string Describe(std::string_view p) {
  // Payloads over 48 bytes shrink to their size and a 32-bit FNV-1a hash, so a mismatch in a
  // 65536-byte frame still prints one short line. Both sides of a comparison pass through here, so
  // equal payloads give equal text.
  if (p.size() > 48) {
    std::uint32_t h = 2166136261u;
    // The loop variable is unsigned on purpose: where char is signed, a byte such as 0xFF would be
    // sign-extended and alter the upper bits of the hash.
    for (unsigned char c : p) h = (h ^ c) * 16777619u;
    char buf[48];
    // The longest result is 1 + 20 + 8 + 8 + 1 = 38 characters, with a 20-digit size, so 48 bytes
    // leave room for the terminator.
    std::snprintf(buf, sizeof buf, "<%zu bytes #%08x>", p.size(), h);
    return buf;
  }
  std::string s = "'";
  for (unsigned char c : p) {
    // Quote and backslash are escaped along with unprintable bytes. A payload that holds the four
    // characters \x41 therefore can't be confused with an escaped byte, and the closing quote is
    // unambiguous.
    if (c >= 0x20 && c < 0x7F && c != '\\' && c != '\'') {
      s += static_cast<char>(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      s += buf;
    }
  }
  return s + "'";
}

// Gives the short names that Expect::Data takes as its op argument; the two must match letter for
// letter or each comparison fails. Control opcodes fall to "?", since Drive logs them by their
// events instead.
const char* Op(TOpcode op) {
  switch (op) {
    case TOpcode::opContinuation:
      return "cont";
    case TOpcode::opText:
      return "text";
    case TOpcode::opBinary:
      return "binary";
    default:
      return "?";
  }
}

// The log a reader should produce with every delivery on (chunks, fragments and messages).
struct Expect {
  // One line per event, in the order the reader must report them. The first word is the kind that
  // Filter looks at.
  std::vector<std::string> log;
  // Payload gathered over the frames of the current message. It is cleared when the next text or
  // binary frame starts, not when the final frame has been logged.
  std::string msg;
  // Type of the message as given by its first frame; continuation frames are logged as "frag" and
  // "msg" under this name.
  std::string msgOp;
  bool compressed = false;

  // Records one data frame as up to three lines in delivery order: the frame, its fragment, and
  // the whole message once fin is set. For example, Data("text", false, "Hel") then Data("cont",
  // true, "lo") ends with "frag text last 'lo'" and "msg text 'Hello'". The op of a continuation
  // must be spelled "cont", or the gathered message starts again.
  Expect& Data(const std::string& op, bool fin, std::string_view payload, int rsv = 0) {
    if (op != "cont") {
      msgOp = op;
      msg.clear();
      // 0x40 is the RSV1 bit at its place in the first header byte. The log prints it in decimal,
      // so a compressed frame shows as rsv64.
      compressed = (rsv & 0x40) != 0;
    } else if (rsv & 0x40) {
      // One marked continuation is enough to make the whole message count as compressed, which is
      // the deflate-frame case: "a" plain followed by "b" marked gives "msg text z 'ab'". The flag
      // is not lowered again by a later unmarked frame.
      compressed = true;
    }
    msg.append(payload);
    log.push_back("frame " + op + (fin ? " fin" : " more") + " rsv" + std::to_string(rsv) + " " + Describe(payload));
    log.push_back("frag " + msgOp + (fin ? " last " : " more ") + Describe(payload));
    if (fin) log.push_back("msg " + msgOp + (compressed ? " z " : " ") + Describe(msg));
    return *this;
  }
  // Control frames leave msg, msgOp and compressed alone, so they can be chained between two
  // fragments without breaking up the message. They add a single line and no "frame" line, even
  // with chunks on.
  Expect& Ping(std::string_view p) { return Add("ping " + Describe(p)); }
  Expect& Pong(std::string_view p) { return Add("pong " + Describe(p)); }
  Expect& Close(int code, std::string_view reason) {
    return Add("close " + std::to_string(code) + " " + Describe(reason));
  }
  // The position is a zero-based offset into the whole stream, not into the current read or frame.
  Expect& Error(int code, std::uint64_t pos, const std::string& text) {
    return Add("error " + std::to_string(code) + " @" + std::to_string(pos) + " " + text);
  }
  Expect& Add(std::string s) {
    log.push_back(std::move(s));
    return *this;
  }
};

Options AllOn(Options o) {
  o.GatherMessages = o.GatherFragments = o.EmitChunks = true;
  return o;
}

// Feeds `stream` cut at `cuts` the way a connection does: each read is handed in, events are acted on, and
// the read is dropped once the reader says NeedMore.
std::vector<std::string> Drive(std::string_view stream, const std::vector<std::size_t>& cuts, const Options& o) {
  // A new reader per call, so no parser state leaks from one cut pattern to the next.
  TkfxWSFrameReader r(o);
  std::vector<std::string> log;
  // Header text and payload are held back until FrameEnd. The sizes of Data pieces depend on the
  // cuts, so logging them one by one would make equal streams look different.
  std::string frame;
  std::string frameData;
  // Bytes of the declared payload length still to come. Data events count it down and FrameEnd
  // must find it at 0, which catches both lost and surplus bytes.
  std::uint64_t frameLeft = 0;
  std::size_t from = 0;
  // Runs once more than there are cuts: cuts {3} on a 10-byte stream gives the reads [0, 3) and
  // [3, 10). Cuts must be ascending and no larger than the stream.
  for (std::size_t i = 0; i <= cuts.size(); ++i) {
    const std::size_t to = i < cuts.size() ? cuts[i] : stream.size();
    std::string buf(stream.substr(from, to - from));  // a fresh read: the reader unmasks in place
    from = to;
    std::size_t off = 0;
    for (;;) {
      const auto res = r.Feed(buf.data() + off, buf.size() - off);
      // These are EXPECT checks because the ASSERT macros can only be used in functions returning
      // void.
      EXPECT_LE(res.consumed, buf.size() - off);
      off += res.consumed;
      switch (res.event) {
        case Event::NeedMore:
          EXPECT_EQ(off, buf.size()) << "NeedMore must mean everything was taken";
          break;
        case Event::FrameStart: {
          // Everything needed from the header is copied out here, before the next Feed call can
          // move the reader on.
          const auto& f = r.Frame();
          frame = std::string("frame ") + Op(f.OpCode) + (f.Fin ? " fin" : " more") + " rsv" + std::to_string(f.Rsv);
          frameData.clear();
          frameLeft = f.PayLoadLength;
          break;
        }
        case Event::Data:
          // A Data event with nothing in it is treated as a failure: an empty payload must go
          // straight from FrameStart to FrameEnd.
          EXPECT_FALSE(res.data.empty());
          EXPECT_LE(res.data.size(), frameLeft);
          frameLeft -= res.data.size();
          frameData.append(res.data);
          break;
        case Event::FrameEnd:
          EXPECT_EQ(frameLeft, 0u);
          log.push_back(frame + " " + Describe(frameData));
          break;
        case Event::Fragment:
          // Continuation() is read as "more fragments follow", so the last fragment of a message
          // is logged as "last" even though its frame carries the continuation opcode.
          log.push_back(std::string("frag ") + Op(r.MessageOpCode()) + (r.Continuation() ? " more " : " last ") +
                        Describe(res.data));
          break;
        case Event::Message:
          log.push_back(std::string("msg ") + Op(r.MessageOpCode()) + (r.MessageCompressed() ? " z " : " ") +
                        Describe(res.data));
          break;
        case Event::Ping:
          log.push_back("ping " + Describe(res.data));
          break;
        case Event::Pong:
          log.push_back("pong " + Describe(res.data));
          break;
        case Event::Close:
          // Code and reason come from the reader's accessors, not from res.data, which holds the
          // raw body with the two code bytes in front.
          log.push_back("close " + std::to_string(r.CloseCode()) + " " + Describe(r.CloseReason()));
          break;
        case Event::Error:
          log.push_back("error " + std::to_string(r.ErrorCode()) + " @" + std::to_string(r.ErrorPosition()) + " " +
                        r.ErrorMessage());
          // Sticky: nothing more is read.
          EXPECT_EQ(r.Feed(buf.data(), buf.size()).event, Event::Error);
          // Taking 0 bytes matters as much as repeating the event: a reader that consumed input
          // after an error would also move the position it reports.
          EXPECT_EQ(r.Feed(buf.data(), buf.size()).consumed, 0u);
          // Leaves the rest of the read and any later cuts unread, so an error is the last line of
          // its log.
          return log;
      }
      // The break inside the switch leaves only the switch. This second test is what ends the loop
      // and fetches the next read.
      if (res.event == Event::NeedMore) break;
    }
  }
  return log;
}

// Split patterns: whole, one cut at every position (sampled inside long payloads), byte by byte, and a few
// random multi-cut patterns.
std::vector<std::vector<std::size_t>> Splits(std::size_t n) {
  // Each entry is a list of ascending offsets for Drive. An 11-byte stream yields 1 whole + 10
  // single cuts + 1 byte by byte + 4 random = 16 lists, and CheckStream runs each of them in 8
  // modes.
  std::vector<std::vector<std::size_t>> out;
  out.push_back({});
  for (std::size_t i = 1; i < n; ++i) {
    // Over 4096 bytes only the first 63 and last 63 offsets, plus the multiples of 1021, are
    // tried. The ends hold the headers and frame borders of a single long frame. As 1021 is odd,
    // its multiples also land on different phases of the 4-byte masking key.
    if (n <= 4096 || i < 64 || n - i < 64 || i % 1021 == 0) out.push_back({i});
  }
  // The limit still lets the frames with 65535 and 65536 payload bytes be fed byte by byte, as
  // these are at most 65550 bytes long.
  if (n <= 70000) {
    std::vector<std::size_t> each;
    for (std::size_t i = 1; i < n; ++i) each.push_back(i);
    out.push_back(each);
  }
  // The fixed seed, set afresh on each call, gives the same cuts for the same length, so a failure
  // can be repeated.
  std::mt19937 rng(42);
  for (int k = 0; k < 4 && n > 1; ++k) {
    std::vector<std::size_t> cuts;
    std::size_t at = 0;
    while (true) {
      // Steps run from 1 to n / 7. Below 14 bytes that leaves only steps of 1, and the pattern
      // equals the byte-by-byte one; the max keeps the modulus from being 0 when n is under 7.
      at += 1 + rng() % std::max<std::size_t>(1, n / 7);
      if (at >= n) break;
      cuts.push_back(at);
    }
    out.push_back(cuts);
  }
  return out;
}

// Derives the log of a mode from the all-on log, keeping its order. Lines for ping, pong, close
// and error pass in each mode, since no option here turns them off.
std::vector<std::string> Filter(const std::vector<std::string>& log, const Options& o) {
  std::vector<std::string> out;
  for (const auto& e : log) {
    // The kind ends at the first space. A line without a space, such as a bare kind, is taken
    // whole because npos means "to the end".
    const std::string kind = e.substr(0, e.find(' '));
    if ((kind == "frame" && !o.EmitChunks) || (kind == "frag" && !o.GatherFragments) ||
        (kind == "msg" && !o.GatherMessages)) {
      continue;
    }
    out.push_back(e);
  }
  return out;
}

std::string Join(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& e : v) s += "  " + e + "\n";
  return s;
}

// The same stream must give the same events however it is cut, in every delivery mode, and each mode must see
// exactly its share of the all-on log.
void CheckStream(std::string_view stream, const Options& base, const std::vector<std::string>& expected) {
  // The three low bits of m are the three switches: m = 5 is messages and chunks without
  // fragments. With m = 0 only control and error lines remain, which still proves that framing is
  // followed when no data is delivered.
  for (int m = 0; m < 8; ++m) {
    Options o = base;
    o.GatherMessages = m & 1;
    o.GatherFragments = m & 2;
    o.EmitChunks = m & 4;
    const auto want = Filter(expected, o);
    for (const auto& cuts : Splits(stream.size())) {
      const auto got = Drive(stream, cuts, o);
      // A failed ASSERT returns from CheckStream only. The calling test goes on with its next
      // table row, so one run can report several bad rows.
      ASSERT_EQ(got, want) << "mode msg=" << o.GatherMessages << " frag=" << o.GatherFragments
                           << " chunks=" << o.EmitChunks << " cuts=" << cuts.size()
                           << (cuts.empty() ? std::string() : " first=" + std::to_string(cuts[0])) << "\ngot:\n"
                           << Join(got) << "want:\n"
                           << Join(want);
    }
  }
}

// ---------------------------------------------------------------------------------------------------------
// (1) Frame table: every split, every delivery mode, the same events.

struct FrameCase {
  // Shown through SCOPED_TRACE when the row fails, so it should tell the row apart from the
  // others.
  const char* name;
  Options options;
  std::string bytes;
  // Must be the full log with all deliveries on; CheckStream removes lines for the narrower modes
  // itself.
  Expect expect;
};

const Options kServer{};  // masked frames required, no extension
const Options kClient{.Masking = TwsMasking::mskForbidden};
const Options kAny{.Masking = TwsMasking::mskAny};
// The two deflate option sets and the UTF-8 one leave Masking at its default, so their rows need
// masked frames just as kServer does.
const Options kDeflate{.Compression = TwsCompressionBit::cbPerMessage};
const Options kDeflateFrame{.Compression = TwsCompressionBit::cbPerFrame};
const Options kUTF8{.ValidateUTF8 = true};

// Rows pair raw bytes with the events they must give. Literals that contain a zero byte are passed
// with an explicit length, since building a string from a plain char pointer would stop at the
// zero. In the first byte 0x80 is FIN and 0x40 is RSV1, so 0xC1 is a complete compressed text
// frame and 0x42 the first part of a compressed binary message.
std::vector<FrameCase> FrameTable() {
  // The sizes sit on both sides of the two places where the length field grows: 125 to 126 and
  // 65535 to 65536.
  const std::string big125 = Pattern(125, 1), big126 = Pattern(126, 2), big65535 = Pattern(65535, 3),
                    big65536 = Pattern(65536, 4), big300 = Pattern(300, 5);
  return {
      // RFC 6455 5.7 examples, byte for byte.
      {"rfc unmasked text", kClient, "\x81\x05Hello", Expect().Data("text", true, "Hello")},
      {"rfc masked text", kServer, "\x81\x85\x37\xfa\x21\x3d\x7f\x9f\x4d\x51\x58",
       Expect().Data("text", true, "Hello")},
      {"rfc fragmented text", kClient, std::string("\x01\x03Hel\x80\x02lo"),
       Expect().Data("text", false, "Hel").Data("cont", true, "lo")},
      {"rfc unmasked ping", kAny, "\x89\x05Hello", Expect().Ping("Hello")},
      {"rfc masked pong", kServer, "\x8a\x85\x37\xfa\x21\x3d\x7f\x9f\x4d\x51\x58", Expect().Pong("Hello")},
      {"rfc 256 bytes binary", kClient, std::string("\x82\x7e\x01\x00", 4) + big300.substr(0, 256),
       Expect().Data("binary", true, big300.substr(0, 256))},
      {"rfc 64KiB binary", kClient, std::string("\x82\x7f\x00\x00\x00\x00\x00\x01\x00\x00", 10) + big65536,
       Expect().Data("binary", true, big65536)},
      // Length encodings at their edges, masked.
      {"empty text", kServer, Fr(0x81, ""), Expect().Data("text", true, "")},
      {"empty binary", kServer, Fr(0x82, ""), Expect().Data("binary", true, "")},
      {"125 bytes in 7 bits", kServer, Fr(0x82, big125), Expect().Data("binary", true, big125)},
      {"126 bytes in 16 bits", kServer, Fr(0x82, big126), Expect().Data("binary", true, big126)},
      {"65535 bytes in 16 bits", kServer, Fr(0x82, big65535), Expect().Data("binary", true, big65535)},
      {"65536 bytes in 64 bits", kServer, Fr(0x82, big65536), Expect().Data("binary", true, big65536)},
      {"short payload in the 16-bit form", kServer, Fr(0x81, "abc", true, 16), Expect().Data("text", true, "abc")},
      {"short payload in the 64-bit form", kServer, Fr(0x81, "abc", true, 64), Expect().Data("text", true, "abc")},
      {"empty payload in the 64-bit form", kServer, Fr(0x82, "", true, 64), Expect().Data("binary", true, "")},
      // Fragmentation with control frames between the fragments.
      {"three fragments with ping and pong between", kServer,
       Fr(0x01, "one ") + Fr(0x89, "p1") + Fr(0x00, "two ") + Fr(0x8A, "") + Fr(0x80, "three"),
       Expect()
           .Data("text", false, "one ")
           .Ping("p1")
           .Data("cont", false, "two ")
           .Pong("")
           .Data("cont", true, "three")},
      {"binary fragments of mixed length forms", kServer,
       Fr(0x02, big300) + Fr(0x00, "x", true, 64) + Fr(0x89, big125) + Fr(0x80, big126),
       Expect().Data("binary", false, big300).Data("cont", false, "x").Ping(big125).Data("cont", true, big126)},
      {"empty fragments", kServer, Fr(0x01, "") + Fr(0x00, "mid") + Fr(0x80, ""),
       Expect().Data("text", false, "").Data("cont", false, "mid").Data("cont", true, "")},
      {"messages back to back", kServer, Fr(0x81, "a") + Fr(0x82, "bb") + Fr(0x01, "c") + Fr(0x80, "d") + Fr(0x81, ""),
       Expect()
           .Data("text", true, "a")
           .Data("binary", true, "bb")
           .Data("text", false, "c")
           .Data("cont", true, "d")
           .Data("text", true, "")},
      // Close frames; nothing after a close is read.
      {"close with code and reason", kServer, Fr(0x88, Code(1000) + "bye") + Fr(0x81, "ignored"),
       Expect().Close(1000, "bye")},
      {"close without body", kServer, Fr(0x88, "") + "garbage \xff\xff", Expect().Close(0, "")},
      {"close with code only", kServer, Fr(0x88, Code(4999)), Expect().Close(4999, "")},
      {"close with the longest reason", kServer, Fr(0x88, Code(1001) + std::string(123, 'r')),
       Expect().Close(1001, std::string(123, 'r'))},
      {"close between fragments", kServer, Fr(0x01, "half") + Fr(0x88, Code(1002) + "\xc3\xa9"),
       Expect().Data("text", false, "half").Close(1002, "\xc3\xa9")},
      // Compression: RSV1 reported on the message; only on the first frame for permessage-deflate.
      {"compressed message", kDeflate, Fr(0xC1, "zz") + Fr(0x89, "") + Fr(0x81, "plain"),
       Expect().Data("text", true, "zz", 0x40).Ping("").Data("text", true, "plain")},
      {"compressed fragments", kDeflate, Fr(0x42, "z1") + Fr(0x00, "z2") + Fr(0x80, "z3"),
       Expect().Data("binary", false, "z1", 0x40).Data("cont", false, "z2").Data("cont", true, "z3")},
      {"deflate-frame marks continuation frames", kDeflateFrame, Fr(0x01, "a") + Fr(0xC0, "b"),
       Expect().Data("text", false, "a").Data("cont", true, "b", 0x40)},
      // UTF-8 checked across fragment boundaries; compressed text is left to the inflater's caller.
      {"utf8 split across fragments", kUTF8, Fr(0x01, "\xe2") + Fr(0x00, "\x82") + Fr(0x80, "\xac\xf0\x9f\x98\x80"),
       Expect().Data("text", false, "\xe2").Data("cont", false, "\x82").Data("cont", true, "\xac\xf0\x9f\x98\x80")},
      {"invalid utf8 not checked when off", kServer, Fr(0x81, "\xc0\xaf\xe2\x82"),
       Expect().Data("text", true, "\xc0\xaf\xe2\x82")},
      {"binary is never checked", kUTF8, Fr(0x82, "\xff\xfe"), Expect().Data("binary", true, "\xff\xfe")},
      {"compressed text not checked", Options{.Compression = TwsCompressionBit::cbPerMessage, .ValidateUTF8 = true},
       Fr(0xC1, std::string("\xff\x00\xfe", 3)), Expect().Data("text", true, std::string("\xff\x00\xfe", 3), 0x40)},
  };
}

TEST(WSFrameReader, TableGivesTheSameEventsForEverySplitAndMode) {
  for (const auto& c : FrameTable()) {
    SCOPED_TRACE(c.name);
    CheckStream(c.bytes, c.options, c.expect.log);
  }
}

// ---------------------------------------------------------------------------------------------------------
// (2) Error table: each malformed input with its close code, message and the byte that gave it away.

struct ErrorCase {
  // Rows describe only the fault. What the reader delivers before it isn't listed and is taken
  // from an uncut run in the test.
  const char* name;
  Options options;
  std::string bytes;
  int code;
  const char* message;
  // Offset of the first byte at which the fault is certain. A bad opcode, RSV bit or missing FIN
  // shows at byte 0 of a frame, a masking or control-length fault at byte 1, and an oversized
  // length at its last length byte: 1, 3 or 9 depending on the form.
  std::uint64_t position;
};

// Positions follow from frame sizes: a short masked header is 6 bytes, so after Fr(0x01, "a") the
// next frame starts at 7. In "over the limit across fragments" the frames take 12 and 26 bytes, so
// the second length byte of the last one is at 39; the 20 ping bytes don't count, but 6 + 5 = 11
// exceeds 10. The literal "ab\xc0" is split from "cdefgh" because the hex escape would otherwise
// swallow the letters that are hex digits.
std::vector<ErrorCase> ErrorTable() {
  const Options max10{.MaxMessageSize = 10};
  const Options max256{.MaxMessageSize = 256};
  std::vector<ErrorCase> t = {
      {"reserved data opcode", kServer, Fr(0x83, ""), 1002, kMsgInvalidOpcode, 0},
      {"reserved control opcode", kServer, Fr(0x8B, ""), 1002, kMsgInvalidOpcode, 0},
      {"reserved opcode mid-message", kServer, Fr(0x01, "a") + Fr(0x8F, ""), 1002, kMsgInvalidOpcode, 7},
      {"continuation without a start", kServer, Fr(0x80, "x"), 1002, kMsgContinuationWithoutStart, 0},
      {"continuation after a finished message", kServer, Fr(0x81, "a") + Fr(0x80, "b"), 1002,
       kMsgContinuationWithoutStart, 7},
      {"text while a message is open", kServer, Fr(0x01, "a") + Fr(0x81, "b"), 1002, kMsgTextInsideFragmented, 7},
      {"binary while a message is open", kServer, Fr(0x02, "a") + Fr(0x82, "b"), 1002, kMsgBinaryInsideFragmented, 7},
      {"binary while a text message is open", kServer, Fr(0x01, "a") + Fr(0x89, "") + Fr(0x02, "b"), 1002,
       kMsgBinaryInsideFragmented, 13},
      {"RSV1 without extension", kServer, Fr(0xC1, "a"), 1002, kMsgRsvWithoutExtension, 0},
      {"RSV2 without extension", kServer, Fr(0xA1, "a"), 1002, kMsgRsvWithoutExtension, 0},
      {"RSV3 without extension", kServer, Fr(0x91, "a"), 1002, kMsgRsvWithoutExtension, 0},
      {"RSV1 on a continuation without extension", kServer, Fr(0x01, "a") + Fr(0xC0, "b"), 1002,
       kMsgRsvWithoutExtension, 7},
      {"RSV2 with deflate", kDeflate, Fr(0xA1, "a"), 1002, kMsgRsvNotAllowed, 0},
      {"RSV3 with deflate", kDeflate, Fr(0xD1, "a"), 1002, kMsgRsvNotAllowed, 0},
      {"RSV1 on a ping with deflate", kDeflate, Fr(0xC9, ""), 1002, kMsgRsvNotAllowed, 0},
      {"RSV1 on a close with deflate-frame", kDeflateFrame, Fr(0xC8, ""), 1002, kMsgRsvNotAllowed, 0},
      {"RSV1 on a continuation with permessage-deflate", kDeflate, Fr(0x41, "a") + Fr(0xC0, "b"), 1002,
       kMsgRsvNotAllowed, 7},
      {"fragmented ping", kServer, Fr(0x09, ""), 1002, kMsgControlFragmented, 0},
      {"fragmented close", kServer, Fr(0x08, Code(1000)), 1002, kMsgControlFragmented, 0},
      {"unmasked frame to a server", kServer, "\x81\x05Hello", 1002, kMsgNotMasked, 1},
      {"unmasked after a good frame", kServer, Fr(0x81, "ok") + std::string("\x89\x00", 2), 1002, kMsgNotMasked, 9},
      {"masked frame to a client", kClient, Fr(0x81, "Hello"), 1002, kMsgMasked, 1},
      {"ping with 126 bytes", kServer, Fr(0x89, std::string(126, 'p')), 1002, kMsgControlTooLong, 1},
      {"pong in the 64-bit form", kServer, Fr(0x8A, "", true, 64), 1002, kMsgControlTooLong, 1},
      {"64-bit length with top bit set", kServer, std::string("\x82\xff\x80\0\0\0\0\0\0\0", 10), 1002,
       kMsgInvalidPayloadLength, 2},
      {"64-bit length all ones", kClient, std::string("\x82\x7f\xff\xff\xff\xff\xff\xff\xff\xff", 10), 1002,
       kMsgInvalidPayloadLength, 2},
      {"over the limit in 7 bits", max10, Fr(0x81, std::string(11, 'a')), 1009, kMsgMessageTooBig, 1},
      {"at the limit is fine, one more is not", max10, Fr(0x82, std::string(10, 'a')) + Fr(0x82, std::string(11, 'a')),
       1009, kMsgMessageTooBig, 17},
      {"over the limit in 16 bits", max256, Fr(0x82, std::string(300, 'b')), 1009, kMsgMessageTooBig, 3},
      {"over the limit across fragments", max10,
       Fr(0x01, "123456") + Fr(0x89, std::string(20, 'p')) + Fr(0x80, "12345"), 1009, kMsgMessageTooBig, 39},
      {"a terabyte declared", kServer, std::string("\x82\xff\x00\x00\x01\x00\x00\x00\x00\x00", 10), 1009,
       kMsgMessageTooBig, 9},
      {"close with one byte", kServer, Fr(0x88, "\x03"), 1002, kMsgInvalidCloseLength, 6},
      {"close 1005 with a reason", kServer, Fr(0x88, Code(1005) + "x"), 1002, kMsgInvalidCloseCode, 7},
      {"close reason not UTF-8", kServer, Fr(0x88, Code(1000) + "ok\xff"), 1007, kMsgInvalidUTF8, 10},
      {"close reason cut in a character", kServer, Fr(0x88, Code(1000) + "ok\xe2\x82"), 1007, kMsgInvalidUTF8, 11},
      {"close reason with a surrogate", kServer, Fr(0x88, Code(1000) + "\xed\xa0\x80"), 1007, kMsgInvalidUTF8, 9},
      {"invalid text fails at the bad byte", kUTF8,
       Fr(0x81,
          "ab\xc0"
          "cdefgh"),
       1007, kMsgInvalidUTF8, 8},
      {"invalid text in a later fragment", kUTF8, Fr(0x01, "\xe2") + Fr(0x00, "\x28"), 1007, kMsgInvalidUTF8, 13},
      {"text ends inside a character", kUTF8, Fr(0x81, "ok\xe2\x82"), 1007, kMsgInvalidUTF8, 9},
      {"text ends with a lone F4", kUTF8, Fr(0x81, "ok\xf4"), 1007, kMsgInvalidUTF8, 8},
      {"fragmented text ends inside a character", kUTF8, Fr(0x01, "ok\xe2") + Fr(0x80, ""), 1007, kMsgInvalidUTF8, 14},
      {"text above U+10FFFF", kUTF8, Fr(0x81, "\xf4\x90\x80\x80"), 1007, kMsgInvalidUTF8, 7},
  };
  // Each of these bodies is just the code, so the fault shows at offset 7, the second code byte
  // after the 6-byte header. The list takes values from the gaps and edges around the accepted
  // ranges.
  for (int code : {0, 1, 999, 1004, 1005, 1006, 1015, 1016, 1100, 2000, 2999, 5000, 65535}) {
    t.push_back({"invalid close code", kServer, Fr(0x88, Code(code)), 1002, kMsgInvalidCloseCode, 7});
  }
  return t;
}

TEST(WSFrameReader, ErrorTableGivesCodeMessageAndPositionForEverySplit) {
  for (const auto& c : ErrorTable()) {
    SCOPED_TRACE(c.name);
    // The events before the fault come from a run with every delivery on; the fault itself must be the same.
    const auto whole = Drive(c.bytes, {}, AllOn(c.options));
    ASSERT_FALSE(whole.empty());
    // Built through Expect so that the format of an error line is defined in one place.
    const std::string want = Expect().Error(c.code, c.position, c.message).log[0];
    // The table decides the last line only. The lines before it become the reference that the cut
    // runs are held to, so this check has to pass first.
    ASSERT_EQ(whole.back(), want) << Join(whole);
    CheckStream(c.bytes, c.options, whole);
  }
}

TEST(WSFrameReader, ValidCloseCodesAreAcceptedOthersRefused) {
  // Runs past 65535 on purpose: the function takes an int, and values that don't fit the two bytes
  // on the wire must be refused as well.
  for (int code = 0; code <= 70000; ++code) {
    const bool valid =
        (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) || (code >= 3000 && code <= 4999);
    ASSERT_EQ(IsValidCloseCode(code), valid) << code;
  }
  // Repeats the accepted codes through a real close frame, to show that the reader applies the
  // same rule as the function.
  for (int code : {1000, 1001, 1002, 1003, 1007, 1008, 1009, 1010, 1011, 1012, 1013, 1014, 3000, 4000, 4999}) {
    const auto log = Drive(Fr(0x88, Code(code) + "why"), {}, kServer);
    ASSERT_EQ(log, Expect().Close(code, "why").log) << code;
  }
}

// Fail-fast: a bad byte is reported without waiting for the rest of the frame or message.
TEST(WSFrameReader, InvalidTextIsRefusedBeforeTheFrameEnds) {
  // The payload is 40 + 3 + 4000 = 4043 bytes, which needs the 16-bit length form. ED followed by
  // A0 would encode a surrogate, so the A0 proves the text wrong while ED alone doesn't.
  const std::string frame = Fr(0x81, std::string(40, 'a') + "\xed\xa0\x80" + std::string(4000, 'b'));
  // 42 payload bytes are 40 letters, ED and A0. The head is thus 50 bytes long and its last byte,
  // the culprit, has offset 49.
  const std::string head = frame.substr(0, 8 + 42);  // header (8 bytes) + up to the A0 byte
  const auto log = Drive(head, {}, kUTF8);
  EXPECT_EQ(log, Expect().Error(1007, 49, kMsgInvalidUTF8).log);
  // One byte short of the culprit there is nothing to report yet.
  EXPECT_TRUE(Drive(frame.substr(0, 49), {}, kUTF8).empty());
}

TEST(WSFrameReader, OversizeIsRefusedFromTheHeaderAlone) {
  // Only the header has arrived; the reader must not wait for (or buffer) 20 MiB.
  const std::string head("\x82\xff\x00\x00\x00\x00\x01\x40\x00\x00", 10);
  // The length bytes 01 40 00 00 stand for 20 MiB, which the default limit must refuse, while the
  // round-trip test sends 1 MiB under that same default. A changed default has to stay between the
  // two.
  EXPECT_EQ(Drive(head, {}, kServer), Expect().Error(1009, 9, kMsgMessageTooBig).log);
  Options zero;
  zero.MaxMessageSize = 0;
  // A limit of 0 still lets empty messages and control frames through.
  EXPECT_EQ(Drive(Fr(0x81, "") + Fr(0x89, "ping") + Fr(0x82, "x"), {}, zero),
            Filter(Expect().Data("text", true, "").Ping("ping").Error(1009, 17, kMsgMessageTooBig).log, zero));
}

// The three FragmentedMessages modes on a text message in three fragments.
TEST(WSFrameReader, FragmentedMessagesModes) {
  const std::string stream = Fr(0x01, "Hel") + Fr(0x00, "lo ") + Fr(0x80, "you");
  struct Row {
    TwsFragmentedMessages mode;
    std::vector<std::string> want;
  };
  const std::vector<Row> rows = {
      {TwsFragmentedMessages::frgOnlyBuffer, {"msg text 'Hello you'"}},
      {TwsFragmentedMessages::frgOnlyFragmented,
       {"frag text more 'Hel'", "frag text more 'lo '", "frag text last 'you'"}},
      {TwsFragmentedMessages::frgAll,
       {"frag text more 'Hel'", "frag text more 'lo '", "frag text last 'you'", "msg text 'Hello you'"}},
  };
  for (const auto& row : rows) {
    Options o;
    // The setter has to turn deliveries off as well as on: frgOnlyFragmented must give no "msg"
    // line and frgOnlyBuffer no "frag" line.
    o.SetFragmentedMessages(row.mode);
    for (const auto& cuts : Splits(stream.size())) ASSERT_EQ(Drive(stream, cuts, o), row.want);
  }
}

// A frame that is a whole message and already complete in the read is handed out where it lies: no copy.
TEST(WSFrameReader, WholeFramesAreDeliveredWithoutCopy) {
  const std::string frames = Fr(0x82, Pattern(1000)) + Fr(0x81, "tail");
  std::string buf = frames;
  TkfxWSFrameReader r;
  auto res = r.Feed(buf.data(), buf.size());
  ASSERT_EQ(res.event, Event::Message);
  EXPECT_EQ(res.data, Pattern(1000));
  // The first frame has a header of 2 + 2 + 4 = 8 bytes, so an equal pointer proves that the view
  // lies in the caller's buffer. Such a view is usable only as long as that buffer is alive and
  // unchanged.
  EXPECT_EQ(res.data.data(), buf.data() + 8) << "payload should be unmasked in place and not copied";
  res = r.Feed(buf.data() + res.consumed, buf.size() - res.consumed);
  ASSERT_EQ(res.event, Event::Message);
  EXPECT_EQ(res.data, "tail");
  // The second payload is the last four bytes of the buffer. This shows that in-place delivery
  // also works for a frame that doesn't begin at the start of the read.
  EXPECT_EQ(res.data.data(), buf.data() + buf.size() - 4);

  // Split over two reads, the reader keeps the bytes itself.
  std::string first = frames.substr(0, 500), second = frames.substr(500);
  TkfxWSFrameReader r2;
  // The cut at 500 falls inside the first payload. Its start has been taken from a read that a
  // caller may drop, so the message can't be a view into either read.
  EXPECT_EQ(r2.Feed(first.data(), first.size()).event, Event::NeedMore);
  res = r2.Feed(second.data(), second.size());
  ASSERT_EQ(res.event, Event::Message);
  EXPECT_EQ(res.data, Pattern(1000));
  // Checks that the view doesn't start inside the second read, which holds only the end of the
  // payload.
  EXPECT_FALSE(res.data.data() >= second.data() && res.data.data() < second.data() + second.size());
}

// Fragments that sit whole in the read are handed out in place too, frame after frame.
TEST(WSFrameReader, WholeFragmentsAreDeliveredWithoutCopy) {
  // The first fragment straddles two reads (so it is copied); the later ones arrive whole in the second read.
  const std::string frames = Fr(0x01, "first") + Fr(0x89, "p") + Fr(0x00, "second") + Fr(0x80, "third");
  // The first frame is 6 + 5 = 11 bytes, so a cut at 8 leaves "fi" in the first read and "rst" in
  // the second.
  std::string reads[2] = {frames.substr(0, 8), frames.substr(8)};
  Options o;
  o.SetFragmentedMessages(TwsFragmentedMessages::frgOnlyFragmented);
  TkfxWSFrameReader r(o);
  std::vector<std::string> got;
  for (std::string& buf : reads) {
    std::size_t off = 0;
    for (;;) {
      const auto res = r.Feed(buf.data() + off, buf.size() - off);
      off += res.consumed;
      if (res.event == Event::NeedMore) break;
      // Skips the ping, which comes between the first and second fragment and must not disturb
      // in-place delivery of the ones after it.
      if (res.event != Event::Fragment) continue;
      got.emplace_back(res.data);
      const bool inRead = res.data.data() >= buf.data() && res.data.data() + res.data.size() <= buf.data() + buf.size();
      // The fragment has already been added to got, so the size is 1 for the straddling "first",
      // which must lie outside the read, and 2 or 3 for the others, which must lie inside it.
      EXPECT_EQ(inRead, got.size() > 1) << got.back();
    }
  }
  EXPECT_EQ(got, (std::vector<std::string>{"first", "second", "third"}));
}

// A caller that hands in less than it did before (after FrameStart) still gets the whole frame.
TEST(WSFrameReader, ShorterInputAfterFrameStartIsGatheredAfterAll) {
  const std::string frames = Fr(0x81, "abcdefghij") + Fr(0x82, "k");
  std::string buf = frames;
  TkfxWSFrameReader r(AllOn(kServer));
  // At this point the reader can see the whole frame in the input. If it settled on in-place
  // delivery now, the short calls below would break it, so the choice has to depend on what each
  // later call hands in.
  auto res = r.Feed(buf.data(), buf.size());
  ASSERT_EQ(res.event, Event::FrameStart);
  std::size_t off = res.consumed;
  std::vector<std::string> log;
  // Hand over only four bytes at a time from here on.
  for (;;) {
    // Four bytes can't hold the ten-byte payload "abcdefghij", so the reader has to collect it.
    // Near the end fewer are left, and finally the call passes 0 bytes.
    const std::size_t give = std::min<std::size_t>(4, buf.size() - off);
    res = r.Feed(buf.data() + off, give);
    off += res.consumed;
    // NeedMore alone isn't the end here, because it also comes after a four-byte piece that
    // finishes nothing. The loop stops only when the buffer is used up too.
    if (res.event == Event::NeedMore && off == buf.size()) break;
    if (res.event == Event::Fragment) log.push_back("frag " + std::string(res.data));
    if (res.event == Event::Message) log.push_back("msg " + std::string(res.data));
  }
  EXPECT_EQ(log, (std::vector<std::string>{"frag abcdefghij", "msg abcdefghij", "frag k", "msg k"}));
}

TEST(WSFrameReader, CloseEndsReadingAndResetStartsOver) {
  std::string buf = Fr(0x88, Code(1001) + "away") + Fr(0x81, "late");
  TkfxWSFrameReader r;
  auto res = r.Feed(buf.data(), buf.size());
  ASSERT_EQ(res.event, Event::Close);
  EXPECT_EQ(r.CloseCode(), 1001);
  EXPECT_EQ(r.CloseReason(), "away");
  // The data of a Close event is the unmasked body as sent, two code bytes included, while
  // CloseReason() leaves them out.
  EXPECT_EQ(res.data, Code(1001) + "away");
  res = r.Feed(buf.data() + res.consumed, buf.size() - res.consumed);
  // The frame after the close is swallowed without an event, so a caller's loop ends normally and
  // needs no special case for late bytes.
  EXPECT_EQ(res.event, Event::NeedMore);
  EXPECT_TRUE(r.Closed());
  // Discarded bytes still count: the close takes 6 + 2 + 4 = 12 bytes and the late frame 10, so
  // the position ends at 22.
  EXPECT_EQ(r.Position(), buf.size());

  // Reset must clear the closed state as well as the stored close code. Without the first, "again"
  // would be swallowed like "late"; the second is checked at the end.
  r.Reset();
  std::string again = Fr(0x81, "again");
  res = r.Feed(again.data(), again.size());
  ASSERT_EQ(res.event, Event::Message);
  EXPECT_EQ(res.data, "again");
  EXPECT_EQ(r.CloseCode(), 0);
}

TEST(WSFrameReader, MessageUTF8CheckedTellsTheCallerWhatIsLeftToDo) {
  struct Row {
    Options options;
    std::string bytes;
    bool checked;
  };
  // True is expected only where the reader itself validated the complete text. Binary messages,
  // text without ValidateUTF8 and compressed text give false. In the deflate-frame row the first
  // fragment is plain, but one compressed continuation leaves the whole message unverified.
  const std::vector<Row> rows = {
      {kUTF8, Fr(0x81, "plain"), true},
      {kServer, Fr(0x81, "plain"), false},
      {Options{.Compression = TwsCompressionBit::cbPerMessage, .ValidateUTF8 = true}, Fr(0xC1, "zz"), false},
      {Options{.Compression = TwsCompressionBit::cbPerFrame, .ValidateUTF8 = true}, Fr(0x01, "a") + Fr(0xC0, "zz"),
       false},
      {kUTF8, Fr(0x82, "bin"), false},
  };
  for (auto row : rows) {
    TkfxWSFrameReader r(row.options);
    // Remembers that a message really arrived. Without the check after the loop, a reader that
    // reported none would pass, as the inner expectation would never run.
    Event last = Event::NeedMore;
    for (;;) {
      auto res = r.Feed(row.bytes.data(), row.bytes.size());
      row.bytes.erase(0, res.consumed);
      if (res.event == Event::Message) {
        last = res.event;
        EXPECT_EQ(r.MessageUTF8Checked(), row.checked) << Describe(res.data);
      }
      if (res.event == Event::NeedMore || res.event == Event::Error) break;
    }
    EXPECT_EQ(last, Event::Message);
  }
}

TEST(WSMask, WordAtATimeMatchesByteByByteAtEveryPhaseAndLength) {
  // The four key bytes differ from each other, so starting at a wrong phase can't give the right
  // result by chance.
  const TwsMaskKey key{0x01, 0x80, 0xFE, 0x5A};
  for (unsigned phase = 0; phase < 4; ++phase) {
    // Lengths 0 to 39 cover inputs shorter than a word, several whole words and each possible
    // tail. Length 0 must leave the phase as it was.
    for (std::size_t n = 0; n < 40; ++n) {
      std::string data = Pattern(n, static_cast<unsigned>(n + 7));
      std::string want = data;
      for (std::size_t i = 0; i < n; ++i) want[i] = static_cast<char>(want[i] ^ key[(phase + i) % 4]);
      const unsigned next = ApplyWSMask(reinterpret_cast<std::uint8_t*>(data.data()), n, key, phase);
      ASSERT_EQ(data, want) << phase << " " << n;
      // The returned phase lets a payload be unmasked in pieces: starting at phase 3, six bytes
      // lead to (3 + 6) % 4 = 1, the key byte for the next piece.
      ASSERT_EQ(next, (phase + n) % 4);
      // CopyWSMasked takes no phase and starts at key byte 0, so it can only be compared with the
      // phase 0 result.
      if (phase == 0) {
        std::string copy(n, '\0');
        const std::string src = Pattern(n, static_cast<unsigned>(n + 7));
        CopyWSMasked(reinterpret_cast<std::uint8_t*>(copy.data()), reinterpret_cast<const std::uint8_t*>(src.data()), n,
                     key);
        ASSERT_EQ(copy, want);
      }
    }
  }
}

// ---------------------------------------------------------------------------------------------------------
// (3) Writer: exact bytes, the streaming table, control frames, and round trips through the reader.

std::string Hex(std::string_view s) {
  std::string out;
  char buf[4];
  for (unsigned char c : s) {
    std::snprintf(buf, sizeof buf, "%02x", c);
    if (!out.empty()) out += ' ';
    out += buf;
  }
  return out;
}

// A masking writer that uses the same known key for each frame, which makes its output comparable
// byte for byte. Without the key source, keys would differ from run to run.
TkfxWSFrameWriter FixedKeyWriter() {
  TkfxWSFrameWriter w(true);
  w.SetKeySource([] { return kKey; });
  return w;
}

TEST(WSFrameWriter, MatchesTheRFCExamples) {
  TkfxWSFrameWriter server;
  std::string out;
  server.WriteFrame(out, TOpcode::opText, "Hello");
  EXPECT_EQ(out, "\x81\x05Hello");
  out.clear();
  // A chunk size of 3 splits "Hello" into "Hel" and "lo". Only the first frame names the opcode
  // and only the last carries FIN, hence 0x01 and then 0x80.
  server.WriteData(out, TOpcode::opText, "Hello", 3, TwsStreaming::stmNone);
  EXPECT_EQ(out, std::string("\x01\x03Hel\x80\x02lo"));
  out.clear();
  auto client = FixedKeyWriter();
  client.WriteFrame(out, TOpcode::opText, "Hello");
  // The key 37 fa 21 3d follows the length. 'H' is 0x48 ^ 0x37 = 0x7f, and the fifth letter starts
  // the key again: 0x6f ^ 0x37 = 0x58.
  EXPECT_EQ(out, "\x81\x85\x37\xfa\x21\x3d\x7f\x9f\x4d\x51\x58");
  out.clear();
  client.WritePong(out, "Hello");
  EXPECT_EQ(out, "\x8a\x85\x37\xfa\x21\x3d\x7f\x9f\x4d\x51\x58");
  out.clear();
  server.WriteFrame(out, TOpcode::opBinary, std::string(256, 'x'));
  // Only the header is compared, as the rest of the output is the payload.
  EXPECT_EQ(out.substr(0, 4), std::string("\x82\x7e\x01\x00", 4));
  out.clear();
  server.WriteFrame(out, TOpcode::opBinary, std::string(65536, 'x'));
  EXPECT_EQ(out.substr(0, 10), std::string("\x82\x7f\x00\x00\x00\x00\x00\x01\x00\x00", 10));
}

TEST(WSFrameWriter, LengthEncodings) {
  struct Row {
    std::size_t size;
    std::string header;  // unmasked
  };
  const std::vector<Row> rows = {
      {0, std::string("\x82\x00", 2)},
      {125, "\x82\x7d"},
      {126, std::string("\x82\x7e\x00\x7e", 4)},
      {65535, "\x82\x7e\xff\xff"},
      {65536, std::string("\x82\x7f\x00\x00\x00\x00\x00\x01\x00\x00", 10)},
  };
  for (const auto& row : rows) {
    // The buffer has to hold the largest header: 2 + 8 + 4 = 14 bytes for the 65536 row with a
    // key.
    std::uint8_t h[kWSMaxFrameHeader];
    std::size_t n = EncodeFrameHeader(h, TOpcode::opBinary, true, false, row.size, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(h), n), row.header) << row.size;
    n = EncodeFrameHeader(h, TOpcode::opBinary, true, false, row.size, &kKey);
    std::string masked = row.header;
    // A masked header differs from the unmasked one in two ways: the top bit of the length byte is
    // set, and the four key bytes come after the length field, whatever its form.
    masked[1] = static_cast<char>(masked[1] | 0x80);
    masked.append(reinterpret_cast<const char*>(kKey.data()), 4);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(h), n), masked) << row.size;
  }
  std::uint8_t h[kWSMaxFrameHeader];
  // Eight different length bytes make a wrong byte order visible; the wire order is most
  // significant first. The flags are fin = false and compressed = true, which gives 0x40 + 0x01 =
  // 0x41.
  const std::size_t n = EncodeFrameHeader(h, TOpcode::opText, false, true, 0x0102030405060708ULL, nullptr);
  EXPECT_EQ(Hex(std::string_view(reinterpret_cast<char*>(h), n)), "41 7f 01 02 03 04 05 06 07 08");
}

// The streaming table, each row with the frames it must give (server side, unmasked).
TEST(WSFrameWriter, StreamingTable) {
  struct Row {
    TwsStreaming mode;
    std::string payload;
    std::size_t size;
    bool compressed;
    std::string want;
  };
  // A size of 0 means no splitting. Compression sets RSV1 on the opening frame only, so a
  // stmContinue row with compressed = true still starts with 0x00. The last row cuts seven bytes
  // by 3 into "abc", "def" and "g", with FIN on the last: 5 + 5 + 3 = 13 bytes. Literals are split
  // after the header because digits and letters up to f would extend the hex escape.
  const std::vector<Row> rows = {
      {TwsStreaming::stmNone, "0123456789", 0, false,
       "\x81\x0a"
       "0123456789"},
      {TwsStreaming::stmNone, "0123456789", 10, false,
       "\x81\x0a"
       "0123456789"},
      {TwsStreaming::stmNone, "0123456789", 4, false,
       "\x01\x04"
       "0123"
       "\x00\x04"
       "4567"
       "\x80\x02"
       "89"s},
      {TwsStreaming::stmNone, "0123456789", 5, true,
       "\x41\x05"
       "01234"
       "\x80\x05"
       "56789"s},
      {TwsStreaming::stmNone, "", 4, false, std::string("\x81\x00", 2)},
      {TwsStreaming::stmFirst, "abc", 0, false,
       "\x01\x03"
       "abc"},
      {TwsStreaming::stmFirst, "abc", 0, true,
       "\x41\x03"
       "abc"},
      {TwsStreaming::stmContinue, "abc", 0, true,
       std::string("\x00\x03"
                   "abc",
                   5)},
      {TwsStreaming::stmLast, "abc", 0, true,
       "\x80\x03"
       "abc"},
      {TwsStreaming::stmContinueAndLast, "abc", 0, false,
       "\x80\x03"
       "abc"},
      {TwsStreaming::stmContinueAndLast, "abc", 3, false,
       "\x80\x03"
       "abc"},
      {TwsStreaming::stmContinueAndLast, "abcdefg", 3, true,
       std::string("\x00\x03"
                   "abc"
                   "\x00\x03"
                   "def"
                   "\x80\x01"
                   "g",
                   13)},
  };
  // One writer serves all the rows, although they don't form a proper message sequence. The frames
  // must depend on the mode passed in, not on what was written before.
  TkfxWSFrameWriter w;
  for (const auto& row : rows) {
    std::string out;
    w.WriteData(out, TOpcode::opText, row.payload, row.size, row.mode, row.compressed);
    EXPECT_EQ(Hex(out), Hex(row.want)) << static_cast<int>(row.mode) << " " << row.payload << " " << row.size;
  }
  std::string out;
  // Repeats stmFirst with a binary opcode, as the table uses text throughout: the opening frame
  // has to carry the type it was given.
  w.WriteData(out, TOpcode::opBinary, "abc", 0, TwsStreaming::stmFirst);
  EXPECT_EQ(out,
            "\x02\x03"
            "abc");
}

TEST(WSFrameWriter, ChunksAreReassembledByTheReader) {
  const std::string text = "\xe2\x82\xac uro and more text that is split in the middle of characters";
  // The text is 63 bytes long, so sizes 64 and 1000 give a single frame, while 1 and 2 cut the
  // three-byte euro sign. The reader validates UTF-8 here, so it has to carry a half-read
  // character across frames.
  for (std::size_t size : {1, 2, 3, 7, 64, 1000}) {
    std::string out;
    FixedKeyWriter().WriteData(out, TOpcode::opText, text, size, TwsStreaming::stmNone);
    const auto log = Drive(out, {}, kUTF8);
    ASSERT_EQ(log, std::vector<std::string>{"msg text " + Describe(text)}) << size;
  }
}

TEST(WSFrameWriter, ControlFrames) {
  TkfxWSFrameWriter w;
  std::string out;
  w.WriteClose(out, 1000);
  // The code is written most significant byte first: 1000 is 0x03e8. The length byte counts the
  // code, so a close without a reason has length 2.
  EXPECT_EQ(Hex(out), "88 02 03 e8");
  out.clear();
  w.WriteClose(out, 4001, "done");
  EXPECT_EQ(out,
            "\x88\x06\x0f\xa1"
            "done");
  // Codes that must not travel are sent as a close without a body.
  for (int code : {0, 1005, 1006, 1015, 2000}) {
    out.clear();
    w.WriteClose(out, code, "ignored");
    EXPECT_EQ(Hex(out), "88 00") << code;
  }
  // A long reason is cut to fit 125 bytes, never inside a character: 61 two-byte characters fill 122 bytes.
  std::string reason;
  for (int i = 0; i < 100; ++i) reason += "\xc3\xa9";
  out.clear();
  w.WriteClose(out, 1001, reason);
  // 2 header bytes, 2 code bytes and the 122 bytes of reason that fit; the one byte left over
  // can't hold half a character.
  ASSERT_EQ(out.size(), 2u + 2 + 122);
  EXPECT_EQ(Drive(out, {}, kClient), Expect().Close(1001, reason.substr(0, 122)).log);
  out.clear();
  w.WriteClose(out, 1001, std::string(200, 'r'));
  // With single-byte characters the reason fills its share completely: 123 bytes and the 2 code
  // bytes make 125.
  EXPECT_EQ(out.size(), 2u + 125);

  out.clear();
  w.WritePing(out, std::string(125, 'p'));
  EXPECT_EQ(out.size(), 127u);
  // A close reason is shortened, but a ping or pong payload over 125 bytes is refused with an
  // exception, so a caller has to check the size or be ready to catch.
  EXPECT_THROW(w.WritePing(out, std::string(126, 'p')), EkfxException);
  EXPECT_THROW(w.WritePong(out, std::string(126, 'p')), EkfxException);
}

TEST(WSFrameWriter, MaskingKeysComeFromTheGenerator) {
  TkfxWSFrameWriter w(true);
  std::vector<std::string> keys;
  for (int i = 0; i < 200; ++i) {  // crosses a refill of the key pool
    std::string out;
    w.WriteFrame(out, TOpcode::opBinary, "x");
    // 2 header bytes, 4 key bytes and 1 payload byte. The next check reads 0x81 as the mask bit
    // with length 1, and so the key lies at offsets 2 to 5.
    ASSERT_EQ(out.size(), 7u);
    ASSERT_EQ(static_cast<unsigned char>(out[1]), 0x81u);
    keys.push_back(out.substr(2, 4));
    // Reading the frame back proves that the key in the header is the one the payload was masked
    // with.
    ASSERT_EQ(Drive(out, {}, kServer), std::vector<std::string>{"msg binary 'x'"});
  }
  // std::unique drops only neighbouring duplicates, so the keys have to be sorted before distinct
  // ones can be counted.
  std::sort(keys.begin(), keys.end());
  // 200 random 32-bit keys: a handful of repeats would already mean a broken generator.
  EXPECT_GT(std::unique(keys.begin(), keys.end()) - keys.begin(), 190);
  const TwsMaskKey a = NewMaskKey(), b = NewMaskKey(), c = NewMaskKey();
  // Fails only if all three keys are equal; a single chance match between two of them is
  // tolerated.
  EXPECT_FALSE(a == b && b == c);
}

TEST(WSFrameWriter, RoundTripsThroughTheReader) {
  std::mt19937 rng(7);
  for (std::size_t size : {0u, 1u, 125u, 126u, 65535u, 65536u, 1u << 20}) {
    const std::string payload = Pattern(size, static_cast<unsigned>(size));
    for (bool masked : {false, true}) {
      TkfxWSFrameWriter w(masked);
      // The reader's masking rule has to follow the writer: a masking writer plays the client, so
      // its reader requires masks, and the other one forbids them.
      const Options o = AllOn(Options{.Masking = masked ? TwsMasking::mskRequired : TwsMasking::mskForbidden});
      // One frame: header size by length, then payload.
      std::string out;
      w.WriteFrame(out, TOpcode::opBinary, payload);
      // The shortest form must be chosen for each size. For 65536 bytes with a mask that is 10 + 4
      // = 14.
      const std::size_t header = (size < 126 ? 2 : size <= 65535 ? 4 : 10) + (masked ? 4 : 0);
      ASSERT_EQ(out.size(), header + size);
      // Random cuts, as reads would bring it.
      std::vector<std::size_t> cuts;
      for (std::size_t at = 0;;) {
        // Reads of 1 to 20000 bytes. The generator is shared by all rounds, so the cuts differ
        // between sizes but repeat from one test run to the next.
        at += 1 + rng() % 20000;
        if (at >= out.size()) break;
        cuts.push_back(at);
      }
      ASSERT_EQ(Drive(out, cuts, o), Expect().Data("binary", true, payload).log) << size << " " << masked;

      // The same payload chunked into 16 KiB frames, with a ping written in between.
      out.clear();
      w.WriteData(out, TOpcode::opBinary, payload, 16384, TwsStreaming::stmNone);
      w.WritePing(out, "between");
      Expect e;
      // Rebuilds the frames that the writer should have made. The "at == 0" part lets an empty
      // payload still give one final, empty frame. At 65536 bytes there are exactly four frames of
      // 16384, and the fourth carries FIN with no empty fifth after it.
      for (std::size_t at = 0; at < size || at == 0; at += 16384) {
        const std::size_t len = std::min<std::size_t>(16384, size - at);
        e.Data(at == 0 ? "binary" : "cont", at + len >= size, payload.substr(at, len));
        if (size == 0) break;
      }
      e.Ping("between");
      // The cuts were drawn for the single frame. They remain valid here because the chunked
      // stream, with its ping, is longer in each case, so no cut lies past its end.
      ASSERT_EQ(Drive(out, cuts, o), e.log) << size << " " << masked;
    }
  }
}

// ---------------------------------------------------------------------------------------------------------
// Hixie-76 framing.

std::vector<std::string> DriveHixie(std::string_view stream, const std::vector<std::size_t>& cuts, std::int64_t max,
                                    bool validate) {
  // Plays the part of Drive for the older framing. There is no masking to undo, so the reads can
  // be const, and the log keeps just message, close and error lines.
  TkfxHixie76Reader r(max, validate);
  std::vector<std::string> log;
  std::size_t from = 0;
  for (std::size_t i = 0; i <= cuts.size(); ++i) {
    const std::size_t to = i < cuts.size() ? cuts[i] : stream.size();
    const std::string buf(stream.substr(from, to - from));
    from = to;
    std::size_t off = 0;
    for (;;) {
      const auto res = r.Feed(buf.data() + off, buf.size() - off);
      off += res.consumed;
      if (res.event == TkfxHixie76Reader::Event::NeedMore) {
        EXPECT_EQ(off, buf.size());
        break;
      }
      if (res.event == TkfxHixie76Reader::Event::Message) log.push_back("msg " + Describe(res.data));
      if (res.event == TkfxHixie76Reader::Event::Close) log.push_back("close");
      if (res.event == TkfxHixie76Reader::Event::Error) {
        log.push_back("error " + std::to_string(r.ErrorCode()) + " @" + std::to_string(r.ErrorPosition()));
        // Stops at the first error, as Drive does, but logs only code and position and doesn't
        // probe the reader again.
        return log;
      }
    }
  }
  return log;
}

TEST(Hixie76, FramesSurviveEverySplit) {
  std::string plain = Pattern(300, 9);
  std::replace(plain.begin(), plain.end(), '\xff', 'x');  // any byte but the end marker
  std::string stream;
  AppendHixie76Text(stream, "first");
  // A text frame here runs from a 0x00 byte to a 0xFF byte. Bytes that arrive while no frame is
  // open must vanish without an event and without changing the next message.
  stream += "noise";  // between frames, ignored
  AppendHixie76Text(stream, "");
  AppendHixie76Text(stream, "\xc3\xa9t\xc3\xa9");
  stream += "\xff\x01";  // 0xFF not followed by 0x00 is not a close
  AppendHixie76Text(stream, plain);
  AppendHixie76Close(stream);
  AppendHixie76Text(stream, "after close");
  const std::vector<std::string> want = {"msg 'first'", "msg ''", "msg " + Describe("\xc3\xa9t\xc3\xa9"),
                                         "msg " + Describe(plain), "close"};
  // The cuts include the one between the 0xFF and 0x00 of the close, so the reader has to remember
  // a lone 0xFF from one read to the next. The text after the close must leave no line.
  for (const auto& cuts : Splits(stream.size())) ASSERT_EQ(DriveHixie(stream, cuts, 1 << 20, false), want);
}

TEST(Hixie76, BoundsAndValidation) {
  struct Row {
    std::string bytes;
    std::int64_t max;
    bool validate;
    std::vector<std::string> want;
  };
  // Positions count from the start of the stream, with the 0x00 marker included: with a limit of
  // 10 the eleventh text byte is at offset 11, or at 13 after two stray bytes. An unfinished
  // character shows only when the 0xFF marker arrives, so the marker's own offset is reported. The
  // frame reader knows the length beforehand and reports the last payload byte instead.
  const std::vector<Row> rows = {
      {std::string("\x00"
                   "0123456789\xff",
                   12),
       10,
       false,
       {"msg '0123456789'"}},
      {std::string("\x00"
                   "0123456789A\xff",
                   13),
       10,
       false,
       {"error 1009 @11"}},
      {std::string("ab\x00"
                   "0123456789A",
                   14),
       10,
       false,
       {"error 1009 @13"}},  // no end marker needed
      {std::string("\x00"
                   "ok\xc0\xaf\xff",
                   6),
       100,
       true,
       {"error 1007 @3"}},
      {std::string("\x00"
                   "ok\xc0\xaf\xff",
                   6),
       100,
       false,
       {"msg 'ok\\xc0\\xaf'"}},
      {std::string("\x00"
                   "ok\xe2\x82\xff",
                   6),
       100,
       true,
       {"error 1007 @5"}},
      {std::string("\x00"
                   "ok\xf4\xff",
                   5),
       100,
       true,
       {"error 1007 @4"}},
  };
  for (const auto& row : rows) {
    for (const auto& cuts : Splits(row.bytes.size())) {
      ASSERT_EQ(DriveHixie(row.bytes, cuts, row.max, row.validate), row.want) << Hex(row.bytes);
    }
  }
}

// ---------------------------------------------------------------------------------------------------------
// (4) UTF-8: the classic tricky cases, with the index of the byte that proves a text ill-formed.

struct UTF8Case {
  std::string bytes;
  // Index of the first byte after which no continuation could make the text valid. For E0 9F BF
  // that is 1: E0 may start a character, but the byte after it must be at least A0.
  long failAt;    // -1: no byte is wrong
  // Separates text that is merely cut short from text that is whole. E2 82 has no wrong byte, yet
  // it can't end there, so failAt is -1 and complete is false.
  bool complete;  // when failAt is -1: the text may end here
};

TEST(UTF8Validator, TableWithFailFastPositions) {
  const std::vector<UTF8Case> rows = {
      {"", -1, true},
      {"plain ascii, longer than a word", -1, true},
      {"\x7f", -1, true},
      {"\xc2\x80", -1, true},                                      // U+0080, smallest two-byte
      {"\xdf\xbf", -1, true},                                      // U+07FF
      {"\xe0\xa0\x80", -1, true},                                  // U+0800, smallest three-byte
      {"\xed\x9f\xbf", -1, true},                                  // U+D7FF, just below the surrogates
      {"\xee\x80\x80", -1, true},                                  // U+E000, just above them
      {"\xef\xbf\xbf", -1, true},                                  // U+FFFF (a noncharacter, still well-formed)
      {"\xf0\x90\x80\x80", -1, true},                              // U+10000, smallest four-byte
      {"\xf4\x8f\xbf\xbf", -1, true},                              // U+10FFFF, the last code point
      {"\xce\xba\xe1\xbd\xb9\xcf\x83\xce\xbc\xce\xb5", -1, true},  // kosme
      {"abc\xf0\x9f\x98\x80", -1, true},                           // a valid four-byte sequence at the very end
      {"\xc0\x80", 0, false},                                      // overlong NUL
      {"\xc1\xbf", 0, false},                                      // overlong two-byte
      {"\xe0\x80\xaf", 1, false},                                  // overlong three-byte
      {"\xe0\x9f\xbf", 1, false},                                  // overlong U+07FF
      {"\xf0\x80\x80\xaf", 1, false},                              // overlong four-byte
      {"\xf0\x8f\xbf\xbf", 1, false},                              // overlong U+FFFF
      {"\xed\xa0\x80", 1, false},                                  // U+D800
      {"\xed\xad\xbf", 1, false},                                  // U+DB7F
      {"\xed\xbf\xbf", 1, false},                                  // U+DFFF
      {"\xed\xa0\x80\xed\xb0\x80", 1, false},                      // a surrogate pair in CESU form
      {"\xf4\x90\x80\x80", 1, false},                              // U+110000
      {"\xf5\x80\x80\x80", 0, false},                              // lead byte that can only exceed U+10FFFF
      {"\xf7\xbf\xbf\xbf", 0, false},
      {"\xf8\x88\x80\x80\x80", 0, false},  // old five-byte form
      {"\xfe", 0, false},
      {"\xff", 0, false},
      {"\x80", 0, false},  // continuation without a lead
      {"ab\xbf", 2, false},
      {"\xc2\x41", 1, false},  // ASCII where a continuation belongs
      {"\xe1\x80\xc0", 2, false},
      {"\xf1\x80\x80\xe0", 3, false},
      {"aaaaaaaaaaaaaaaaaaaaaaa\x80", 23, false},  // found after the word-at-a-time ASCII run
      // Long ASCII runs are skipped in 32-byte steps: a fault in, at the edge of, or after a step is still found
      // on its own byte, and text that leaves ASCII inside a step is still checked from there.
      {std::string(40, 'a') + "\x80", 40, false},
      {std::string(31, 'a') + "\xff" + std::string(32, 'a'), 31, false},
      {std::string(32, 'a') + "\xc0\x80" + std::string(32, 'a'), 32, false},
      {std::string(33, 'a') + "\xc3\xa9" + std::string(64, 'b') + "\xe2\x82\xac", -1, true},
      {std::string(64, 'a') + "\xe2\x82", -1, false},
      {std::string(70, 'a') + "\xed\xa0\x80" + std::string(40, 'a'), 71, false},
      {"\xce\xba\xe1\xbd\xb9\xcf\x83\xce\xbc\xce\xb5\xed\xa0\x80"
       "edited",
       12, false},
      {"\xc2", -1, false},      // cut after the lead byte
      {"\xe2\x82", -1, false},  // a truncated three-byte sequence
      {"\xf0\x9f\x98", -1, false},
      {"\xf4", -1, false},  // a lone F4 at the end is ill-formed too
      {"ok\xf4\x8f\xbf", -1, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(Hex(row.bytes));
    const std::size_t want = row.failAt < 0 ? TkfxUTF8Validator::npos : static_cast<std::size_t>(row.failAt);
    // Whole.
    TkfxUTF8Validator whole;
    EXPECT_EQ(whole.Feed(row.bytes), want);
    EXPECT_EQ(whole.AtBoundary(), row.failAt < 0 && row.complete);
    EXPECT_EQ(IsValidUTF8(row.bytes), row.failAt < 0 && row.complete);
    // Byte by byte: the failure shows on exactly the byte that proves it.
    TkfxUTF8Validator each;
    std::size_t failedOn = TkfxUTF8Validator::npos;
    for (std::size_t i = 0; i < row.bytes.size() && failedOn == TkfxUTF8Validator::npos; ++i) {
      if (each.Feed(std::string_view(row.bytes).substr(i, 1)) != TkfxUTF8Validator::npos) failedOn = i;
    }
    EXPECT_EQ(failedOn, want);
    // Every two-piece split.
    for (std::size_t cut = 0; cut <= row.bytes.size(); ++cut) {
      TkfxUTF8Validator v;
      const std::size_t a = v.Feed(std::string_view(row.bytes).substr(0, cut));
      std::size_t at = a;
      if (a == TkfxUTF8Validator::npos) {
        const std::size_t b = v.Feed(std::string_view(row.bytes).substr(cut));
        at = b == TkfxUTF8Validator::npos ? b : cut + b;
      }
      EXPECT_EQ(at, want) << "cut " << cut;
      EXPECT_EQ(v.AtBoundary(), row.failAt < 0 && row.complete) << "cut " << cut;
    }
    // Once failed, it stays failed.
    if (row.failAt >= 0) {
      EXPECT_TRUE(whole.Failed());
      EXPECT_EQ(whole.Feed("a"), 0u);
      whole.Reset();
      EXPECT_EQ(whole.Feed("a"), TkfxUTF8Validator::npos);
    }
  }
}

TEST(UTF8Validator, TruncateKeepsWholeCharacters) {
  const std::string s = "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80";  // a, e-acute, euro, emoji: 1+2+3+4 bytes
  // Characters end after 1, 3, 6 and 10 bytes, and the result is the largest of these that fits. A
  // limit of 5 keeps 3, because the euro sign would need 6; a limit of 50 keeps the whole string.
  const std::vector<std::pair<std::size_t, std::size_t>> rows = {{0, 0}, {1, 1}, {2, 1}, {3, 3},   {4, 3},  {5, 3},
                                                                 {6, 6}, {7, 6}, {9, 6}, {10, 10}, {50, 10}};
  for (const auto& [maxBytes, keep] : rows) {
    EXPECT_EQ(TruncateUTF8(s, maxBytes), s.substr(0, keep)) << maxBytes;
    EXPECT_TRUE(IsValidUTF8(TruncateUTF8(s, maxBytes)));
  }
}

}  // namespace

namespace corvane::testing {
namespace {

TEST(WSMask, WideStepsMatchByteByByteForEveryLengthAndPhase) {
  // Lengths around the 8-, 32- and 64-byte steps (the widest from 512 bytes on), each started at every key phase
  // and at an odd address.
  for (std::size_t n : {0u, 1u, 7u, 8u, 15u, 31u, 32u, 33u, 63u, 64u, 65u, 100u, 511u, 512u, 575u, 577u, 4099u}) {
    for (unsigned phase = 0; phase < 4; ++phase) {
      // The extra byte in front moves the start off the vector's alignment and serves as a guard:
      // it belongs to the compared buffer, so a write just before the range is noticed.
      std::vector<std::uint8_t> buf(n + 1);
      for (std::size_t i = 0; i < buf.size(); ++i) buf[i] = static_cast<std::uint8_t>(i * 131 + 7);
      std::vector<std::uint8_t> want(buf);
      // The key phase counts from the first masked byte, not from the address, so index i + 1 in
      // the buffer uses key byte (phase + i) & 3.
      for (std::size_t i = 0; i < n; ++i) want[i + 1] ^= kKey[(phase + i) & 3];
      EXPECT_EQ(ApplyWSMask(buf.data() + 1, n, kKey, phase), (phase + n) & 3);
      EXPECT_EQ(buf, want) << n << " bytes from phase " << phase;
    }
  }
}

}  // namespace
}  // namespace corvane::testing
