/*
 * Checks an HTTP/2 frame reader, frame writer and settings object against bytes built by hand and
 * against each other. For reading, Raw builds a stream, Drive feeds it to a reader in the pieces
 * Splits chose, and Describe flattens what comes out into one text that must be the same however
 * the stream was cut. For writing, records go through a writer and the bytes are compared with
 * hand-built frames, parsed by Heads, or turned back into records by ReadBack. The tests share
 * constants and helpers but no mutable state: each builds its own objects, so their order does not
 * matter.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "http2/errors.h"
#include "http2/frame_reader.h"
#include "http2/frame_types.h"
#include "http2/frame_writer.h"
#include "tests/unit/http2/replay.h"

namespace {

using namespace corvane;
using corvane::testing::ReadH2Fixture;
using namespace std::string_literals;
using Event = TkfxHTTP2_FrameReader::Event;
using Options = TkfxHTTP2FrameReaderOptions;
using C = Th2ErrorCodes;
using T = Th2FrameType;
// The two answers to a refused frame: after kGoAway the reader stays failed, after kRst it goes on
// with the next frame.
constexpr auto kGoAway = Th2ErrorResponse::h2errGO_AWAY;
constexpr auto kRst = Th2ErrorResponse::h2errRST_STREAM;
constexpr auto kServer = Th2FrameRole::h2frServerRead;
// The role names the side that reads, so a kClient reader is given what a server sends and accepts
// PUSH_PROMISE.
constexpr auto kClient = Th2FrameRole::h2frClientRead;

// ---------------------------------------------------------------------------------------------------------
// Wire bytes built by hand, so the reader is never checked only against our own writer.

std::string U32(std::uint32_t v) {
  // Big-endian, highest octet first; each cast keeps the low 8 bits of its shift, so 0x10000
  // becomes 00 01 00 00.
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

// One SETTINGS entry of 6 octets, a 16-bit identifier and then a 32-bit value: Setting(3, 100)
// gives 00 03 00 00 00 64.
std::string Setting(std::uint16_t id, std::uint32_t v) {
  return std::string{static_cast<char>(id >> 8), static_cast<char>(id)} + U32(v);
}

// Nothing is validated here, so broken frames can be built on purpose. The length always matches
// the payload and is written in 24 bits, so a payload must stay below 2^24 octets. The stream
// number goes out with its top bit untouched, which the reserved-bit cases depend on.
std::string Raw(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, std::string_view payload) {
  const auto n = static_cast<std::uint32_t>(payload.size());
  std::string s{static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n), static_cast<char>(type),
                static_cast<char>(flags)};
  return s + U32(stream) + std::string(payload);
}

// The pattern repeats every 23 octets, which does not divide 16384, so a chunk lost, repeated or
// swapped at a frame boundary changes the content. With the default seed octet 16384 is 'i' (16384
// % 23 = 8), not 'a' again.
std::string Fill(std::size_t n, char seed = 'a') {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i % 23);
  return s;
}

// The implicit values 0 to 9 are the type codes on the wire, so the order must not change.
enum : std::uint8_t { DATA, HEADERS, PRIORITY, RST_STREAM, SETTINGS, PUSH_PROMISE, PING, GOAWAY, WINDOW_UPDATE, CONT };
// ES and ACK are the same bit; which one it means depends on the frame type it is used with.
enum : std::uint8_t { ES = 0x1, ACK = 0x1, EH = 0x4, PAD = 0x8, PRIO = 0x20 };
const std::string kPing8 = "\x01\x02\x03\x04\x05\x06\x07\x08";

// ---------------------------------------------------------------------------------------------------------
// Reader logs: every frame and error flattened to text, so runs compare with == and failures read well.

std::string Bytes(std::string_view p) {
  // Up to 40 octets are shown in full; longer data is cut down to its length and a hash, so a
  // failure on a 16384-octet payload stays readable.
  if (p.size() > 40) {
    std::uint32_t h = 2166136261u;  // FNV-1a
    // The multiplication wraps at 32 bits, as the hash requires. Going through unsigned char
    // matters: a signed 0xff would widen to 0xffffffff and change the result.
    for (unsigned char c : p) h = (h ^ c) * 16777619u;
    // The longest text is 39 characters, with a 20-digit size and 8 hash digits, so it fits with
    // its terminator.
    char buf[48];
    std::snprintf(buf, sizeof buf, "<%zu octets #%08x>", p.size(), h);
    return buf;
  }
  std::string s = "'";
  for (unsigned char c : p) {
    if (c >= 0x20 && c < 0x7F) {
      s += static_cast<char>(c);
    } else {
      char buf[8];
      // Because c is unsigned this gives exactly two digits, so 0xff prints as \xff and needs 5 of
      // the 8 characters with the terminator.
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      s += buf;
    }
  }
  return s + "'";
}

// Fields that are absent leave no text, so an unexpected flag, padding or priority shows up as
// extra words in the log. std::visit needs a call operator for each alternative of the record, so
// a new frame type does not compile until it gets one here.
std::string Describe(const TkfxHTTP2FrameRecord& r) {
  struct V {
    std::string operator()(const TkfxHTTP2_Frame_Data& f) const {
      return "DATA " + std::to_string(f.StreamIdentifier) + (f.EndStream ? " es" : "") +
             (f.Padded ? " pad" + std::to_string(f.PadLength) : "") + " " + Bytes(f.Data);
    }
    // The dependency is printed as the full 32-bit field with the exclusive bit on top: 0x80000003
    // reads dep2147483651. The weight is the raw octet from the wire, so 0x10 reads w16.
    std::string operator()(const TkfxHTTP2_Frame_Headers& f) const {
      return "HEADERS " + std::to_string(f.StreamIdentifier) + (f.EndStream ? " es" : "") +
             (f.Padded ? " pad" + std::to_string(f.PadLength) : "") +
             (f.Priority ? " dep" + std::to_string(f.StreamDependency) + "/w" + std::to_string(f.Weight) : "") + " " +
             Bytes(f.HeaderBlock);
    }
    std::string operator()(const TkfxHTTP2_Frame_Priority& f) const {
      return "PRIORITY " + std::to_string(f.StreamIdentifier) + " dep" + std::to_string(f.StreamDependency) + "/w" +
             std::to_string(f.Weight);
    }
    std::string operator()(const TkfxHTTP2_Frame_RSTStream& f) const {
      return "RST_STREAM " + std::to_string(f.StreamIdentifier) + " code" + std::to_string(f.ErrorCode);
    }
    std::string operator()(const TkfxHTTP2_Frame_Settings& f) const {
      std::string s = f.ACK ? "SETTINGS ack" : "SETTINGS";
      // Entries are printed for an ACK too, so one that wrongly carried some would not match a
      // plain "SETTINGS ack".
      for (const auto& e : f.Entries) s += " " + std::to_string(e.Identifier) + "=" + std::to_string(e.Value);
      return s;
    }
    std::string operator()(const TkfxHTTP2_Frame_PushPromise& f) const {
      return "PUSH_PROMISE " + std::to_string(f.StreamIdentifier) +
             (f.Padded ? " pad" + std::to_string(f.PadLength) : "") + " promised" + std::to_string(f.PromisedStreamid) +
             " " + Bytes(f.HeaderBlock);
    }
    std::string operator()(const TkfxHTTP2_Frame_Ping& f) const {
      // The view is built from pointer and size, so zero octets in the payload do not end it
      // early.
      return std::string(f.ACK ? "PING ack " : "PING ") +
             Bytes({reinterpret_cast<const char*>(f.PayLoad.data()), f.PayLoad.size()});
    }
    std::string operator()(const TkfxHTTP2_Frame_GoAway& f) const {
      return "GOAWAY last" + std::to_string(f.LastStreamid) + " code" + std::to_string(f.ErrorCode) + " " +
             Bytes(f.AdditionalDebugData);
    }
    std::string operator()(const TkfxHTTP2_Frame_WindowUpdate& f) const {
      return "WINDOW_UPDATE " + std::to_string(f.StreamIdentifier) + " +" + std::to_string(f.WindowSizeIncrement);
    }
  };
  return std::visit(V{}, r);
}

// Feeds the stream in pieces ending at the cuts and logs what the reader decided. Stops at a connection error,
// after checking that it sticks.
std::string Drive(std::string_view stream, const std::vector<std::size_t>& cuts, const Options& o) {
  TkfxHTTP2_FrameReader r(o);
  std::string log;
  std::size_t from = 0;
  // n cuts give n + 1 pieces, the last one running to the end of the stream. Cuts must ascend and
  // stay within the stream, because each piece starts where the one before it ended.
  for (std::size_t i = 0; i <= cuts.size(); ++i) {
    const std::size_t to = i < cuts.size() ? cuts[i] : stream.size();
    std::string_view piece = stream.substr(from, to - from);
    from = to;
    // One Feed reports at most one event, so a piece holding several frames is offered again, less
    // what was consumed, until the reader asks for more.
    for (;;) {
      const auto res = r.Feed(piece);
      EXPECT_LE(res.consumed, piece.size());
      piece.remove_prefix(res.consumed);
      if (res.event == Event::NeedMore) {
        // The next piece starts at the cut, so octets the reader left behind here would be lost to
        // it.
        EXPECT_TRUE(piece.empty()) << "NeedMore with input left";
        break;
      }
      if (res.event == Event::Frame) {
        log += Describe(r.Frame()) + "|";
        continue;
      }
      const auto& e = r.Error();
      // The table tests build their expected text in this same form, "E", code, answer and stream,
      // so the two must change together.
      log += std::string("E") + std::to_string(static_cast<int>(e.ErrorCode)) +
             (e.ErrorResponse == kGoAway ? "/GOAWAY/" : "/RST/") + std::to_string(e.StreamIdentifier) + "|";
      // A stream error falls through to the next Feed on the rest of the piece; only a connection
      // error ends the run.
      if (r.Failed()) {
        EXPECT_EQ(e.ErrorResponse, kGoAway);
        // The whole stream is offered again from its start, so even input that was accepted before
        // must now give the error and consume nothing.
        EXPECT_EQ(r.Feed(stream).event, Event::Error) << "connection error not sticky";
        EXPECT_EQ(r.Feed(stream).consumed, 0u);
        return log;
      }
    }
  }
  // Reached only without a connection error. Position must then count each octet fed, including
  // padding and skipped unknown frames that left nothing in the log.
  EXPECT_EQ(r.Position(), stream.size());
  return log;
}

// Every single cut, byte by byte, and pieces of a few fixed sizes.
std::vector<std::vector<std::size_t>> Splits(std::size_t n) {
  std::vector<std::vector<std::size_t>> out;
  for (std::size_t c = 1; c < n; ++c) out.push_back({c});
  std::vector<std::size_t> each;
  for (std::size_t c = 1; c < n; ++c) each.push_back(c);
  out.push_back(each);
  // A step of 9 is the size of a frame header, so the first cut falls exactly between the first
  // header and its payload; 7 cuts inside that header and 10 one octet past it.
  for (std::size_t step : {2, 7, 9, 10, 64}) {
    std::vector<std::size_t> v;
    for (std::size_t c = step; c < n; c += step) v.push_back(c);
    out.push_back(v);
  }
  return out;
}

// Everything but the role keeps its default. Cases that pass no options count on that default
// refusing PUSH_PROMISE, as a server does.
Options Role(Th2FrameRole role) {
  Options o;
  o.Role = role;
  return o;
}

// ---------------------------------------------------------------------------------------------------------
// Reading

// A client's view of a server connection: every frame type, a header block over CONTINUATION, a padded DATA,
// zero-length frames and an unknown frame between them.
TEST(H2FrameReaderTest, EverySplitGivesTheSameFrames) {
  // The s suffix or an explicit std::string keeps the zero octets of the padding, where a plain
  // literal would end at the first one. The unknown frame 0x42 comes after END_HEADERS because
  // inside an open header block it would be a connection error.
  const std::string stream =
      Raw(SETTINGS, 0, 0, Setting(3, 100) + Setting(4, 1 << 20) + Setting(7, 9)) + Raw(SETTINGS, ACK, 0, "") +
      Raw(WINDOW_UPDATE, 0, 0, U32(0x10000)) +
      Raw(HEADERS, PAD | PRIO, 1, "\x03" + U32(0x80000000 | 3) + "\x10" + "blk1" + std::string(3, '\0')) +
      Raw(CONT, 0, 1, "-blk2") + Raw(CONT, EH | ES, 1, "-blk3") + Raw(0x42, 0xFF, 9, "ignored") +
      Raw(DATA, PAD, 1, "\x02hello\0\0"s) + Raw(DATA, ES, 1, "") + Raw(PRIORITY, 0, 5, U32(1) + "\x20") +
      Raw(PUSH_PROMISE, EH, 1, U32(2) + "promise") + Raw(PING, ACK, 0, kPing8) + Raw(RST_STREAM, 0, 1, U32(8)) +
      Raw(GOAWAY, 0, 0, U32(0x80000001) + U32(2) + "bye");
  // The 14 frames on the wire give 11 entries: two CONTINUATIONs merge into their HEADERS and the
  // unknown frame leaves no trace. The top bit is dropped from GOAWAY's last stream (0x80000001
  // reads last1) but kept in the dependency, where it is the exclusive flag.
  const std::string want =
      "SETTINGS 3=100 4=1048576 7=9|SETTINGS ack|WINDOW_UPDATE 0 +65536|"
      "HEADERS 1 pad3 dep2147483651/w16 'blk1-blk2-blk3'|DATA 1 pad2 'hello'|DATA 1 es ''|PRIORITY 5 dep1/w32|"
      "PUSH_PROMISE 1 promised2 'promise'|PING ack '\\x01\\x02\\x03\\x04\\x05\\x06\\x07\\x08'|RST_STREAM 1 code8|"
      "GOAWAY last1 code2 'bye'|";
  const Options o = Role(kClient);
  // The uncut run comes first, so a wrong expectation fails here and not as a problem with some
  // split.
  ASSERT_EQ(Drive(stream, {}, o), want);
  for (const auto& cuts : Splits(stream.size())) ASSERT_EQ(Drive(stream, cuts, o), want);
}

// Frames serialised by an independent implementation (fixtures/make_hyperframe_frames.py), checked against
// what that implementation parses back from the same bytes.
TEST(H2FrameReaderTest, ReadsFramesOfAnotherImplementation) {
  const std::string stream = ReadH2Fixture("hyperframe_frames.bin");
  std::string want = ReadH2Fixture("hyperframe_frames.txt");
  // An empty text would equal the log of an empty stream, so the test has to fail here rather than
  // pass without checking a frame.
  ASSERT_FALSE(want.empty());
  // The text holds one record per line and Drive ends each entry with '|', so the last line needs
  // its newline too.
  for (char& c : want) c = c == '\n' ? '|' : c;
  Options o = Role(kClient);
  // Lets frames of up to 65536 octets through, where the default limit is 16384.
  o.MaxFrameSize = 1 << 16;
  EXPECT_EQ(Drive(stream, {}, o), want);
  // Fixed steps add three runs, where Splits would add more than one for each octet of the
  // fixture.
  for (std::size_t step : {1, 9, 1000}) {
    std::vector<std::size_t> cuts;
    for (std::size_t c = step; c < stream.size(); c += step) cuts.push_back(c);
    EXPECT_EQ(Drive(stream, cuts, o), want) << step;
  }
}

// The END_STREAM of a header block is the HEADERS frame's flag, not the CONTINUATION's (where 0x1 means
// nothing), and the frame header of the block's last frame is what the reader shows.
TEST(H2FrameReaderTest, HeaderBlockTakesItsFlagsFromTheHeadersFrame) {
  TkfxHTTP2_FrameReader r;
  const std::string s = Raw(HEADERS, 0, 3, "ab") + Raw(CONT, EH | ES, 3, "cd");
  // 11 octets are the 9-octet header and "ab", a complete frame, yet the reader reports nothing
  // because END_HEADERS is not set. The piece is a temporary that is gone after this statement, so
  // the "ab" found later has to come from the reader's own copy.
  auto res = r.Feed(s.substr(0, 11));
  EXPECT_EQ(res.event, Event::NeedMore);
  EXPECT_TRUE(r.InHeaderBlock());
  EXPECT_EQ(r.LastFrame().StreamIdentifier, 3u);
  res = r.Feed(std::string_view(s).substr(11));
  ASSERT_EQ(res.event, Event::Frame);
  EXPECT_EQ(Describe(r.Frame()), "HEADERS 3 'abcd'");
  EXPECT_EQ(r.Header().FrameType, T::h2ftCONTINUATION);
  EXPECT_FALSE(r.InHeaderBlock());
}

// Walks one 17-octet PING through the reader with cuts at 4, 9 and 12. The Wait states mean a
// header or payload has been started but not finished; a cut exactly after the header gives
// h2rsPayload, with no payload octet seen yet. A finished frame leads back to h2rsHeader.
TEST(H2FrameReaderTest, ReadStateFollowsTheMachine) {
  TkfxHTTP2_FrameReader r;
  const std::string s = Raw(PING, 0, 0, kPing8);
  EXPECT_EQ(r.ReadState(), TkfxHTTP2ReadState::h2rsHeader);
  r.Feed(s.substr(0, 4));
  EXPECT_EQ(r.ReadState(), TkfxHTTP2ReadState::h2rsHeaderWait);
  r.Feed(s.substr(4, 5));
  EXPECT_EQ(r.ReadState(), TkfxHTTP2ReadState::h2rsPayload);
  // The parsed header can be read as soon as its 9 octets are in, before any payload.
  EXPECT_EQ(r.Header().FrameType, T::h2ftPING);
  EXPECT_EQ(r.Header().Length, 8u);
  r.Feed(s.substr(9, 3));
  EXPECT_EQ(r.ReadState(), TkfxHTTP2ReadState::h2rsPayloadWait);
  EXPECT_EQ(r.Feed(s.substr(12)).event, Event::Frame);
  EXPECT_EQ(r.ReadState(), TkfxHTTP2ReadState::h2rsHeader);
}

// One row of the table: the input and the exact log expected from it. The rows are filled by
// position, so the member order matters, and options comes last so that a row can leave it out.
struct AcceptCase {
  const char* name;
  std::string bytes;
  std::string want;
  Options options = {};
};

// What sits just inside each rule, and what this layer leaves to the stream layer, reads as frames.
TEST(H2FrameReaderTest, AcceptsTheEdgesOfEachRule) {
  Options bigFrames;
  bigFrames.MaxFrameSize = 20000;
  Options smallBlocks;
  // A cap of 10 lets "1234567890" through; the matching error rows send one octet more.
  smallBlocks.MaxHeaderBlockSize = 10;
  // The numbers in the names are RFC sections. In the row on undefined flags each value sets only
  // bits its type has no meaning for: 0xF6 leaves 0x1 and 0x8 clear for DATA, and 0xD2 leaves 0x1,
  // 0x4, 0x8 and 0x20 clear for HEADERS. That HEADERS therefore leaves its block open, and the
  // CONTINUATION with 0xFF closes it.
  const std::vector<AcceptCase> cases = {
      {"4.2 a frame of exactly the max frame size", Raw(DATA, 0, 1, Fill(16384)), "DATA 1 " + Bytes(Fill(16384)) + "|"},
      {"4.2 a raised max frame size", Raw(DATA, 0, 1, Fill(20000)), "DATA 1 " + Bytes(Fill(20000)) + "|", bigFrames},
      {"4.1 the reserved bit of the stream identifier is ignored", Raw(DATA, 0, 0x80000007, "x"), "DATA 7 'x'|"},
      {"4.1 flags a type does not define are ignored",
       Raw(DATA, 0xF6, 1, "x") + Raw(SETTINGS, 0xFE, 0, Setting(3, 1)) + Raw(PING, 0xFE, 0, kPing8) +
           Raw(PRIORITY, 0xFF, 1, U32(0) + "\x01") + Raw(WINDOW_UPDATE, 0xFF, 1, U32(1)) +
           Raw(GOAWAY, 0xFF, 0, U32(0) + U32(0)) + Raw(RST_STREAM, 0xFF, 1, U32(0)) + Raw(HEADERS, 0xD2, 1, "") +
           Raw(CONT, 0xFF, 1, "h"),
       "DATA 1 'x'|SETTINGS 3=1|PING '\\x01\\x02\\x03\\x04\\x05\\x06\\x07\\x08'|PRIORITY 1 dep0/w1|"
       "WINDOW_UPDATE 1 +1|GOAWAY last0 code0 ''|RST_STREAM 1 code0|HEADERS 1 'h'|"},
      {"5.5 unknown frame types are skipped", Raw(0xFA, 0, 0, "abc") + Raw(DATA, 0, 1, "x"), "DATA 1 'x'|"},
      {"6.1 padding taking the whole payload", Raw(DATA, PAD, 1, "\x03\0\0\0"s), "DATA 1 pad3 ''|"},
      {"6.1 a padded frame with pad length 0", Raw(DATA, PAD, 1, "\0x"s), "DATA 1 pad0 'x'|"},
      {"6.2 padding taking all after the priority fields",
       Raw(HEADERS, EH | PAD | PRIO, 1, "\x02" + U32(0) + "\xff" + "\0\0"s), "HEADERS 1 pad2 dep0/w255 ''|"},
      {"6.2 an empty CONTINUATION", Raw(HEADERS, 0, 1, "ab") + Raw(CONT, 0, 1, "") + Raw(CONT, EH, 1, ""),
       "HEADERS 1 'ab'|"},
      {"6.2 a header block exactly at the cap", Raw(HEADERS, 0, 1, "12345") + Raw(CONT, EH, 1, "67890"),
       "HEADERS 1 '1234567890'|", smallBlocks},
      {"5.1.1 identifier order is the stream layer's", Raw(HEADERS, EH, 3, "") + Raw(DATA, 0, 1, "late"),
       "HEADERS 3 ''|DATA 1 'late'|"},
      {"5.3.1 a stream may depend on another, exclusively", Raw(PRIORITY, 0, 3, U32(0x80000001) + "\x00"s),
       "PRIORITY 3 dep2147483649/w0|"},
      {"6.3 PRIORITY for a stream never opened", Raw(PRIORITY, 0, 99, U32(0) + "\x07"), "PRIORITY 99 dep0/w7|"},
      {"6.5 an empty SETTINGS", Raw(SETTINGS, 0, 0, ""), "SETTINGS|"},
      {"6.5.2 the bounds of each value",
       Raw(SETTINGS, 0, 0,
           Setting(2, 0) + Setting(2, 1) + Setting(4, 0x7FFFFFFF) + Setting(5, 16384) + Setting(5, 16777215) +
               Setting(8, 1) + Setting(0xFFFF, 0xFFFFFFFF)),
       "SETTINGS 2=0 2=1 4=2147483647 5=16384 5=16777215 8=1 65535=4294967295|"},
      {"6.8 GOAWAY without debug data", Raw(GOAWAY, 0, 0, U32(5) + U32(0)), "GOAWAY last5 code0 ''|"},
      {"6.9 the largest increment", Raw(WINDOW_UPDATE, 0, 1, U32(0x7FFFFFFF)), "WINDOW_UPDATE 1 +2147483647|"},
      {"6.9 the reserved bit of the increment is ignored", Raw(WINDOW_UPDATE, 0, 0, U32(0x80000001)),
       "WINDOW_UPDATE 0 +1|"},
      {"7 an error code this side does not know", Raw(RST_STREAM, 0, 1, U32(0xABCDEF)), "RST_STREAM 1 code11259375|"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Drive(c.bytes, {}, c.options), c.want) << c.name;
    // The assertion stops at the first bad split; with thousands of splits for one case, going on
    // would bury the cause.
    for (const auto& cuts : Splits(c.bytes.size())) ASSERT_EQ(Drive(c.bytes, cuts, c.options), c.want) << c.name;
  }
}

// Drive must log before, then the error made of code, response and stream. For connection errors
// stream is 0 even when the faulty frame named another one. A row that needs before has to write
// out options as {} first.
struct ErrorCase {
  const char* name;
  std::string bytes;
  C code;
  Th2ErrorResponse response;
  std::uint32_t stream;  // of a stream error
  Options options = {};
  std::string before = "";  // frames delivered ahead of the faulty one
};

// One row per rule, by RFC 9113 section. Each row gives the exact code and answer; a stream error leaves the
// reader going (the PING after it arrives), a connection error is final.
TEST(H2FrameReaderTest, RefusesEachRuleWithItsCodeAndScope) {
  // A reader with the default role refuses PUSH_PROMISE outright, so the rows on its stream,
  // length and padding need this one to get as far as those rules.
  Options client = Role(kClient);
  Options smallBlocks;
  smallBlocks.MaxHeaderBlockSize = 10;
  const std::string open = Raw(HEADERS, 0, 1, "ab");  // a header block left open on stream 1
  // Many rows sit one octet past an accepted one: pad length 4 with only 3 octets after it fails,
  // while 3 with 3 passes. The padded PUSH_PROMISE has 5 octets, and its pad length octet and one
  // of padding leave 3 for a 4-octet identifier. Self-dependency is tested with the exclusive bit
  // set, so it must be masked before comparing; it is a connection error in HEADERS but a stream
  // error in PRIORITY.
  const std::vector<ErrorCase> cases = {
      {"4.2 DATA over the max frame size", Raw(DATA, 0, 1, Fill(16385)), C::h2erFRAME_SIZE_ERROR, kGoAway, 0},
      {"4.2 unknown type over the max frame size", Raw(0x30, 0, 1, Fill(16385)), C::h2erFRAME_SIZE_ERROR, kGoAway, 0},
      {"6.1 DATA on stream 0", Raw(DATA, 0, 0, "x"), C::h2erPROTOCOL_ERROR, kGoAway, 0},
      {"6.1 padded DATA without a pad length", Raw(DATA, PAD, 1, ""), C::h2erFRAME_SIZE_ERROR, kGoAway, 0},
      {"6.1 padding as long as the payload", Raw(DATA, PAD, 1, "\x04xyz"), C::h2erPROTOCOL_ERROR, kGoAway, 0},
      {"6.2 HEADERS on stream 0", Raw(HEADERS, EH, 0, "x"), C::h2erPROTOCOL_ERROR, kGoAway, 0},
      {"6.2 HEADERS too short for its priority", Raw(HEADERS, EH | PRIO, 1, U32(0)), C::h2erFRAME_SIZE_ERROR, kGoAway,
       0},
      {"6.2 HEADERS padding into the priority fields", Raw(HEADERS, EH | PAD | PRIO, 1, "\x01" + U32(0) + "\x10"),
       C::h2erPROTOCOL_ERROR, kGoAway, 0},
      {"6.2 HEADERS depending on its own stream", Raw(HEADERS, EH | PRIO, 3, U32(0x80000003) + "\x10"),
       C::h2erPROTOCOL_ERROR, kGoAway, 0},
      {"6.2 DATA inside a header block", open + Raw(DATA, 0, 1, "x"), C::h2erPROTOCOL_ERROR, kGoAway, 0},
      {"6.2 HEADERS inside a header block", open + Raw(HEADERS, EH, 3, "x"), C::h2erPROTOCOL_ERROR, kGoAway, 0},
      {"6.2 PING inside a header block", open + Raw(PING, 0, 0, kPing8), C::h2erPROTOCOL_ERROR, kGoAway, 0},
      {"6.2 unknown frame inside a header block", open + Raw(0xBB, 0, 1, ""), C::h2erPROTOCOL_ERROR, kGoAway, 0},
      {"6.2 CONTINUATION on another stream", open + Raw(CONT, EH, 3, "x"), C::h2erPROTOCOL_ERROR, kGoAway, 0},
      {"6.2 a header block over the cap in CONTINUATION", Raw(HEADERS, 0, 1, "12345") + Raw(CONT, EH, 1, "678901"),
       C::h2erENHANCE_YOUR_CALM, kGoAway, 0, smallBlocks},
      {"6.2 a header block over the cap in HEADERS", Raw(HEADERS, EH, 1, "12345678901"), C::h2erENHANCE_YOUR_CALM,
       kGoAway, 0, smallBlocks},
      {"6.3 PRIORITY on stream 0", Raw(PRIORITY, 0, 0, U32(1) + "\x10"), C::h2erPROTOCOL_ERROR, kGoAway, 0},
      {"6.3 PRIORITY of 4 octets", Raw(PRIORITY, 0, 5, U32(1)), C::h2erFRAME_SIZE_ERROR, kRst, 5},
      {"6.3 PRIORITY of 6 octets", Raw(PRIORITY, 0, 5, U32(1) + "\x10\x10"), C::h2erFRAME_SIZE_ERROR, kRst, 5},
      {"5.3.1 PRIORITY depending on its own stream", Raw(PRIORITY, 0, 5, U32(0x80000005) + "\x10"),
       C::h2erPROTOCOL_ERROR, kRst, 5},
      {"6.4 RST_STREAM on stream 0", Raw(RST_STREAM, 0, 0, U32(8)), C::h2erPROTOCOL_ERROR, kGoAway, 0},
      {"6.4 RST_STREAM of 3 octets", Raw(RST_STREAM, 0, 1, "\0\0\x08"s), C::h2erFRAME_SIZE_ERROR, kGoAway, 0},
      {"6.4 RST_STREAM of 5 octets", Raw(RST_STREAM, 0, 1, U32(8) + "x"), C::h2erFRAME_SIZE_ERROR, kGoAway, 0},
      {"6.5 SETTINGS on stream 1", Raw(SETTINGS, 0, 1, ""), C::h2erPROTOCOL_ERROR, kGoAway, 0},
      {"6.5 SETTINGS ACK with a payload", Raw(SETTINGS, ACK, 0, Setting(3, 1)), C::h2erFRAME_SIZE_ERROR, kGoAway, 0},
      {"6.5 SETTINGS not a multiple of 6", Raw(SETTINGS, 0, 0, Setting(3, 1) + "x"), C::h2erFRAME_SIZE_ERROR, kGoAway,
       0},
      {"6.5.2 ENABLE_PUSH of 2", Raw(SETTINGS, 0, 0, Setting(2, 2)), C::h2erPROTOCOL_ERROR, kGoAway, 0},
      {"6.5.2 ENABLE_PUSH of 1 sent by a server", Raw(SETTINGS, 0, 0, Setting(2, 1)), C::h2erPROTOCOL_ERROR, kGoAway, 0,
       client},
      {"6.5.2 INITIAL_WINDOW_SIZE of 2^31", Raw(SETTINGS, 0, 0, Setting(4, 0x80000000)), C::h2erFLOW_CONTROL_ERROR,
       kGoAway, 0},
      {"6.5.2 MAX_FRAME_SIZE below 2^14", Raw(SETTINGS, 0, 0, Setting(5, 16383)), C::h2erPROTOCOL_ERROR, kGoAway, 0},
      {"6.5.2 MAX_FRAME_SIZE above 2^24-1", Raw(SETTINGS, 0, 0, Setting(5, 16777216)), C::h2erPROTOCOL_ERROR, kGoAway,
       0},
      {"RFC 8441 ENABLE_CONNECT_PROTOCOL of 2", Raw(SETTINGS, 0, 0, Setting(8, 2)), C::h2erPROTOCOL_ERROR, kGoAway, 0},
      {"8.4 PUSH_PROMISE sent by a client", Raw(PUSH_PROMISE, EH, 1, U32(2)), C::h2erPROTOCOL_ERROR, kGoAway, 0},
      {"6.6 PUSH_PROMISE on stream 0", Raw(PUSH_PROMISE, EH, 0, U32(2)), C::h2erPROTOCOL_ERROR, kGoAway, 0, client},
      {"6.6 PUSH_PROMISE promising stream 0", Raw(PUSH_PROMISE, EH, 1, U32(0x80000000)), C::h2erPROTOCOL_ERROR, kGoAway,
       0, client},
      {"6.6 PUSH_PROMISE without a promised stream", Raw(PUSH_PROMISE, EH, 1, "\0\0\x02"s), C::h2erFRAME_SIZE_ERROR,
       kGoAway, 0, client},
      {"6.6 PUSH_PROMISE padding into the promised stream", Raw(PUSH_PROMISE, EH | PAD, 1, "\x01" + U32(2)),
       C::h2erPROTOCOL_ERROR, kGoAway, 0, client},
      {"6.7 PING on stream 1", Raw(PING, 0, 1, kPing8), C::h2erPROTOCOL_ERROR, kGoAway, 0},
      {"6.7 PING of 7 octets", Raw(PING, 0, 0, kPing8.substr(1)), C::h2erFRAME_SIZE_ERROR, kGoAway, 0},
      {"6.7 PING of 9 octets", Raw(PING, 0, 0, kPing8 + "x"), C::h2erFRAME_SIZE_ERROR, kGoAway, 0},
      {"6.8 GOAWAY on stream 1", Raw(GOAWAY, 0, 1, U32(0) + U32(0)), C::h2erPROTOCOL_ERROR, kGoAway, 0},
      {"6.8 GOAWAY of 7 octets", Raw(GOAWAY, 0, 0, U32(0) + "\0\0\0"s), C::h2erFRAME_SIZE_ERROR, kGoAway, 0},
      {"6.9 WINDOW_UPDATE of 3 octets", Raw(WINDOW_UPDATE, 0, 1, "\0\0\x01"s), C::h2erFRAME_SIZE_ERROR, kGoAway, 0},
      {"6.9 WINDOW_UPDATE of 8 octets", Raw(WINDOW_UPDATE, 0, 1, U32(1) + U32(1)), C::h2erFRAME_SIZE_ERROR, kGoAway, 0},
      {"6.9 increment 0 on the connection", Raw(WINDOW_UPDATE, 0, 0, U32(0)), C::h2erPROTOCOL_ERROR, kGoAway, 0},
      {"6.9 increment 0 on a stream", Raw(WINDOW_UPDATE, 0, 7, U32(0)), C::h2erPROTOCOL_ERROR, kRst, 7},
      {"6.9 only the reserved bit set on a stream", Raw(WINDOW_UPDATE, 0, 9, U32(0x80000000)), C::h2erPROTOCOL_ERROR,
       kRst, 9},
      {"6.10 CONTINUATION with no block open", Raw(CONT, EH, 1, "x"), C::h2erPROTOCOL_ERROR, kGoAway, 0},
      {"6.10 CONTINUATION after END_HEADERS",
       Raw(HEADERS, EH, 1, "ab") + Raw(CONT, EH, 1, "x"),
       C::h2erPROTOCOL_ERROR,
       kGoAway,
       0,
       {},
       "HEADERS 1 'ab'|"},
      {"6.10 CONTINUATION on stream 0", open + Raw(CONT, EH, 0, "x"), C::h2erPROTOCOL_ERROR, kGoAway, 0},
  };
  const std::string ping = Raw(PING, 0, 0, kPing8);
  for (const auto& c : cases) {
    const std::string stream = c.bytes + ping;
    // The PING is expected only after a stream error. For "PRIORITY of 4 octets" the text is the
    // error with /RST/5 and then the PING, which also shows that the reader found the end of the
    // bad frame.
    const std::string want = c.before + "E" + std::to_string(static_cast<int>(c.code)) +
                             (c.response == kGoAway ? "/GOAWAY/" : "/RST/") + std::to_string(c.stream) + "|" +
                             (c.response == kRst ? "PING '\\x01\\x02\\x03\\x04\\x05\\x06\\x07\\x08'|" : "");
    EXPECT_EQ(Drive(stream, {}, c.options), want) << c.name;
    for (const auto& cuts : Splits(stream.size())) ASSERT_EQ(Drive(stream, cuts, c.options), want) << c.name;

    // The same verdict as the exception the connection acts on.
    TkfxHTTP2_FrameReader r(c.options);
    std::string_view rest = stream;
    for (auto res = r.Feed(rest); res.event != Event::Error; res = r.Feed(rest)) {
      // If the stream ran out without an error, Feed would consume nothing and this loop would
      // never end.
      ASSERT_NE(res.consumed, 0u) << c.name;
      rest.remove_prefix(res.consumed);
    }
    try {
      r.RaiseError();
      // Reached only when RaiseError returns normally; an exception of another type is not caught
      // here and makes the test fail.
      ADD_FAILURE() << c.name << ": no exception";
    } catch (const TkfxHTTP2Exception& e) {
      EXPECT_EQ(e.ErrorCode(), c.code) << c.name;
      EXPECT_EQ(e.ErrorResponse(), c.response) << c.name;
      // The exception holds the identifier as a signed number; stream numbers have 31 bits, so the
      // cast keeps the value.
      EXPECT_EQ(e.StreamIdentifier(), static_cast<std::int32_t>(c.stream)) << c.name;
      EXPECT_STRNE(e.what(), "") << c.name;
    }
  }
}

TEST(H2FrameReaderTest, MessagesOfTheFrameSizeRuleNameTheLimit) {
  Options o;
  // Different from the default of 16384, so the message has to name the configured limit and not a
  // fixed one.
  o.MaxFrameSize = 20000;
  TkfxHTTP2_FrameReader r(o);
  // One octet over the limit. The whole frame is offered at once, so the position of 9 checked
  // below shows that the reader stopped by itself and not for lack of input.
  ASSERT_EQ(r.Feed(Raw(DATA, 0, 1, Fill(20001))).event, Event::Error);
  EXPECT_EQ(r.Error().Message, "Frame size greater than MaxFrameSize: 20000");
  // Refused at the header: the payload was never buffered.
  EXPECT_EQ(r.Position(), kH2FrameHeaderSize);
}

// ---------------------------------------------------------------------------------------------------------
// Writing

// Reads back everything written, as a client would (so PUSH_PROMISE is allowed).
std::vector<TkfxHTTP2FrameRecord> ReadBack(std::string_view bytes, std::uint32_t maxFrameSize = 16384) {
  Options o = Role(kClient);
  o.MaxFrameSize = maxFrameSize;
  // Leaves room for the largest block the tests write, 40000 octets once its CONTINUATIONs are
  // joined.
  o.MaxHeaderBlockSize = 1 << 20;
  TkfxHTTP2_FrameReader r(o);
  std::vector<TkfxHTTP2FrameRecord> out;
  for (;;) {
    const auto res = r.Feed(bytes);
    bytes.remove_prefix(res.consumed);
    if (res.event == Event::NeedMore) break;
    EXPECT_EQ(res.event, Event::Frame) << r.Error().Message;
    // An assertion that returns cannot be used in a function with a result, so the loop has to
    // leave by itself; a connection error would otherwise be reported again forever.
    if (res.event != Event::Frame) break;
    out.push_back(r.Frame());
  }
  return out;
}

struct FrameHead {
  std::uint32_t length;
  std::uint8_t type, flags;
  std::uint32_t stream;
};

// The frame headers of written bytes, parsed by hand.
std::vector<FrameHead> Heads(std::string_view b) {
  std::vector<FrameHead> out;
  while (b.size() >= 9) {
    // Without unsigned char an octet of 0x80 or more would widen to a negative number and set all
    // the higher bits of the sums below.
    const auto u = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(b[i])); };
    // The length is 24 bits, so 00 40 00 reads 16384. The stream is not masked: a reserved bit set
    // by the writer would show up as a wrong stream number.
    FrameHead h{(u(0) << 16) | (u(1) << 8) | u(2), static_cast<std::uint8_t>(u(3)), static_cast<std::uint8_t>(u(4)),
                (u(5) << 24) | (u(6) << 16) | (u(7) << 8) | u(8)};
    out.push_back(h);
    // remove_prefix must not go past the end, so a length larger than what is left is clamped.
    b.remove_prefix(std::min<std::size_t>(b.size(), 9 + h.length));
  }
  // Catches 1 to 8 stray octets at the end, too few for another header.
  EXPECT_TRUE(b.empty());
  return out;
}

TkfxHTTP2_Frame_Headers HeadersRecord(std::uint32_t stream, std::string block) {
  TkfxHTTP2_Frame_Headers h;
  h.StreamIdentifier = stream;
  h.HeaderBlock = std::move(block);
  return h;
}

// Each record's exact bytes, against hand-built frames.
TEST(H2FrameWriterTest, WritesTheWireLayoutOfEachType) {
  TkfxHTTP2_Frame_Headers h = HeadersRecord(3, "blk");
  // All three optional parts are on, so the row checks their order: pad length, dependency,
  // weight, block, padding.
  h.EndStream = h.Padded = h.Priority = true;
  h.PadLength = 2;
  h.StreamDependency = 0x80000001;
  h.Weight = 15;
  // The promised stream has its reserved bit set and must go out as 4, while the dependency above
  // keeps its top bit as the exclusive flag.
  TkfxHTTP2_Frame_PushPromise pp{1, true, 1, 0x80000004, "pp"};
  TkfxHTTP2_Frame_Ping ping{0, true, {1, 2, 3, 4, 5, 6, 7, 8}};
  // Some literals are split because a hex escape takes in all the hex digits after it: "\x03abc"
  // would be a single escape. The ACK row lists an entry that must not be written, as an
  // acknowledgement has no payload.
  const std::vector<std::pair<TkfxHTTP2FrameRecord, std::string>> cases = {
      {TkfxHTTP2_Frame_Data{1, true, true, 3, "abc"}, Raw(DATA, ES | PAD, 1,
                                                          "\x03"
                                                          "abc\0\0\0"s)},
      {TkfxHTTP2_Frame_Data{0x80000005, false, false, 0, ""}, Raw(DATA, 0, 5, "")},
      {h, Raw(HEADERS, ES | EH | PAD | PRIO, 3,
              "\x02" + U32(0x80000001) +
                  "\x0f"
                  "blk\0\0"s)},
      {TkfxHTTP2_Frame_Priority{3, 1, 200}, Raw(PRIORITY, 0, 3, U32(1) + "\xc8")},
      {TkfxHTTP2_Frame_RSTStream{7, 8}, Raw(RST_STREAM, 0, 7, U32(8))},
      {TkfxHTTP2_Frame_Settings{0, false, {{3, 100}, {4, 0}}}, Raw(SETTINGS, 0, 0, Setting(3, 100) + Setting(4, 0))},
      // SETTINGS, PING and GOAWAY go on stream 0 whatever the record says.
      {TkfxHTTP2_Frame_Settings{5, true, {{3, 100}}}, Raw(SETTINGS, ACK, 0, "")},
      {pp, Raw(PUSH_PROMISE, EH | PAD, 1, "\x01" + U32(4) + "pp" + "\0"s)},
      {ping, Raw(PING, ACK, 0, kPing8)},
      {TkfxHTTP2_Frame_GoAway{0, 0x80000009, 2, "why"}, Raw(GOAWAY, 0, 0, U32(9) + U32(2) + "why")},
      {TkfxHTTP2_Frame_WindowUpdate{0, 65535}, Raw(WINDOW_UPDATE, 0, 0, U32(65535))},
  };
  TkfxHTTP2_FrameWriter w;
  for (const auto& [record, want] : cases) {
    // Write appends to the string, so each record starts with an empty one.
    std::string out;
    w.Write(out, record);
    // This one gives a readable failure; the next compares the raw bytes, because for long data
    // the text is only a length and a hash.
    EXPECT_EQ(Bytes(out), Bytes(want)) << Describe(record);
    EXPECT_EQ(out, want) << Describe(record);
  }
}

TEST(H2FrameWriterTest, EveryTypeRoundTripsThroughTheReader) {
  TkfxHTTP2_Frame_Headers h = HeadersRecord(3, Fill(300));
  h.Padded = h.Priority = true;
  // The largest pad length one octet can hold.
  h.PadLength = 255;
  h.StreamDependency = 0x80000001;
  h.Weight = 255;
  // The values sit at the limits of their fields. The first DATA fills a frame exactly, 1 + 16128
  // + 255 = 16384; one octet more would split it in two and the lists would no longer match.
  // ENABLE_PUSH is 0 because ReadBack reads as a client, which refuses 1 from a server. The debug
  // data passes its length because it starts with a zero octet.
  const std::vector<TkfxHTTP2FrameRecord> records = {
      TkfxHTTP2_Frame_Data{1, false, true, 255, Fill(16384 - 256)},
      TkfxHTTP2_Frame_Data{1, true, false, 0, ""},
      h,
      HeadersRecord(5, ""),
      TkfxHTTP2_Frame_Priority{3, 0x80000005, 0},
      TkfxHTTP2_Frame_RSTStream{3, 0xFFFFFFFF},
      TkfxHTTP2_Frame_Settings{
          0, false, {{1, 0}, {2, 0}, {3, 1}, {4, 0x7FFFFFFF}, {5, 16777215}, {6, 1}, {8, 1}, {42, 7}}},
      TkfxHTTP2_Frame_Settings{0, true, {}},
      TkfxHTTP2_Frame_PushPromise{3, true, 0, 0x7FFFFFFE, "promise"},
      TkfxHTTP2_Frame_Ping{0, false, {0xFF, 0, 0xFF, 0, 1, 2, 3, 4}},
      TkfxHTTP2_Frame_GoAway{0, 0x7FFFFFFF, 13, std::string("\0\xff debug", 8)},
      TkfxHTTP2_Frame_WindowUpdate{0x7FFFFFFF, 0x7FFFFFFF},
  };
  TkfxHTTP2_FrameWriter w;
  std::string out;
  // All records go into one string, so a wrong length in one frame also spoils those after it.
  for (const auto& r : records) w.Write(out, r);
  EXPECT_EQ(ReadBack(out), records);
}

// A block far over the frame size leaves as HEADERS (or PUSH_PROMISE) and CONTINUATION frames that each fill
// the frame, with END_HEADERS only on the last, and reads back whole.
TEST(H2FrameWriterTest, SplitsLargeHeaderBlocksOverContinuation) {
  TkfxHTTP2_Frame_Headers h = HeadersRecord(1, Fill(40000));
  h.EndStream = h.Padded = h.Priority = true;
  h.PadLength = 10;
  // With the 4 octets of the promised stream this makes 32768, exactly two full frames, so an
  // extra empty CONTINUATION would be noticed. The seed 'A' keeps the two blocks apart.
  const TkfxHTTP2_Frame_PushPromise pp{1, false, 0, 2, Fill(32768 - 4, 'A')};
  TkfxHTTP2_FrameWriter w;
  std::string out;
  w.WriteHeaders(out, h);
  w.WritePushPromise(out, pp);

  const auto heads = Heads(out);
  // The padding stays whole in the HEADERS frame, as CONTINUATION has none, and END_STREAM is set
  // there only. The third frame carries the remaining 7248 octets.
  const std::vector<std::tuple<std::uint32_t, std::uint8_t, std::uint8_t>> want = {
      {16384, HEADERS, ES | PAD | PRIO},  // 1 + 5 + 16368 + 10
      {16384, CONT, 0},
      {40000 - 16368 - 16384, CONT, EH},
      {16384, PUSH_PROMISE, 0},  // 4 + 16380
      {16384, CONT, EH},
  };
  // The loop indexes heads by the size of want, so a different count has to stop the test here.
  ASSERT_EQ(heads.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(std::tie(heads[i].length, heads[i].type, heads[i].flags), want[i]) << "frame " << i;
    EXPECT_EQ(heads[i].stream, 1u) << "frame " << i;
  }
  // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ(ReadBack(out), (std::vector<TkfxHTTP2FrameRecord>{h, pp}));

  // A block that exactly fills the HEADERS frame needs no CONTINUATION.
  out.clear();
  w.WriteHeaders(out, HeadersRecord(1, Fill(16384)));
  ASSERT_EQ(Heads(out).size(), 1u);
  EXPECT_EQ(Heads(out)[0].flags, EH);
}

TEST(H2FrameWriterTest, SplitsDataAtTheMaxFrameSizeWithEndStreamOnTheLast) {
  struct Case {
    std::size_t size;
    bool padded;
    std::vector<std::pair<std::uint32_t, std::uint8_t>> frames;  // length, flags
  };
  // Padding goes on the last frame only and is never divided. 40000 leaves 7232 after two full
  // frames; 16385 padded leaves one octet, giving 1 + 1 + 10 = 12. Data that fills a frame exactly
  // gets no empty frame after it, but empty data still sends one, to carry END_STREAM.
  const std::vector<Case> cases = {
      {40000, false, {{16384, 0}, {16384, 0}, {7232, ES}}},
      {16384, false, {{16384, ES}}},
      {16384 - 11, true, {{16384, ES | PAD}}},           // data, pad length octet and 10 octets of padding
      {16384 - 10, true, {{16374, 0}, {11, ES | PAD}}},  // the padding does not fit: a frame of its own
      {16385, true, {{16384, 0}, {12, ES | PAD}}},
      {0, false, {{0, ES}}},
  };
  TkfxHTTP2_FrameWriter w;
  for (const auto& c : cases) {
    const TkfxHTTP2_Frame_Data d{9, true, c.padded, static_cast<std::uint8_t>(c.padded ? 10 : 0), Fill(c.size)};
    std::string out;
    w.WriteData(out, d);
    std::vector<std::pair<std::uint32_t, std::uint8_t>> got;
    for (const auto& h : Heads(out)) got.emplace_back(h.length, h.flags);
    EXPECT_EQ(got, c.frames) << c.size;
    std::string data;
    bool endStream = false;
    for (const auto& r : ReadBack(out)) {
      const auto& f = std::get<TkfxHTTP2_Frame_Data>(r);
      // endStream still holds the flag of the frame before, so this fails if anything follows the
      // frame that ended the stream.
      EXPECT_FALSE(endStream) << "END_STREAM before the last frame";
      data += f.Data;
      endStream = f.EndStream;
    }
    EXPECT_EQ(data, d.Data);
    EXPECT_TRUE(endStream);
  }
}

// The peer's MAX_FRAME_SIZE applies to the next frame written; an ACK or an out-of-range value cannot take the
// writer outside the RFC range.
TEST(H2FrameWriterTest, FollowsThePeersMaxFrameSize) {
  TkfxHTTP2_FrameWriter w;
  // Identifier 5 is the maximum frame size; the entry with identifier 3 must leave the writer's
  // limit alone.
  w.ApplyPeerSettings(TkfxHTTP2_Frame_Settings{0, false, {{3, 10}, {5, 20000}}});
  EXPECT_EQ(w.MaxFrameSize(), 20000u);
  std::string out;
  w.WriteData(out, TkfxHTTP2_Frame_Data{1, false, false, 0, Fill(30000)});
  w.WriteHeaders(out, HeadersRecord(1, Fill(30000)));
  std::vector<std::uint32_t> lengths;
  for (const auto& h : Heads(out)) lengths.push_back(h.length);
  // DATA and header blocks follow the same limit: each 30000 octets leave as 20000 and 10000.
  EXPECT_EQ(lengths, (std::vector<std::uint32_t>{20000, 10000, 20000, 10000}));
  // Four frames but three records, as the CONTINUATION joins its HEADERS. The reader needs the
  // raised limit too, or it would refuse the first frame.
  EXPECT_EQ(ReadBack(out, 20000).size(), 3u);

  w.ApplyPeerSettings(TkfxHTTP2_Frame_Settings{0, true, {}});
  EXPECT_EQ(w.MaxFrameSize(), 20000u);
  // Values outside the range are moved to the nearest bound, not refused: 100 goes up to the
  // minimum and 2^30 down to the maximum.
  w.SetMaxFrameSize(100);
  EXPECT_EQ(w.MaxFrameSize(), kH2MinMaxFrameSize);
  w.SetMaxFrameSize(1u << 30);
  EXPECT_EQ(w.MaxFrameSize(), kH2MaxMaxFrameSize);
}

// ---------------------------------------------------------------------------------------------------------
// Settings values

// A SETTINGS frame changes only what it names; a later entry wins; unknown identifiers change nothing.
TEST(H2SettingsTest, AppliesOnlyTheNamedEntriesInOrder) {
  TkfxHTTP2Settings s;
  // Identifier 4 appears twice and must end at 2000; 7 matches no field and leaves no trace.
  s.Apply({0, false, {{4, 1000}, {4, 2000}, {7, 1}}});
  // A second frame adds to the first, so the window of 2000 has to survive it.
  s.Apply({0, false, {{5, 20000}}});
  s.Apply({0, true, {}});
  TkfxHTTP2Settings want;
  want.InitialWindowSize = 2000;
  want.MaxFrameSize = 20000;
  EXPECT_EQ(s, want);

  TkfxHTTP2Settings all{1, false, 2, 3, 16385, 4, true};
  TkfxHTTP2Settings back;
  // back starts from the defaults, so it can equal all only if Entries carries each field that
  // differs from them.
  back.Apply({0, false, all.Entries()});
  EXPECT_EQ(back, all);
  // With these values all seven fields are listed, while a default-built object lists none.
  EXPECT_EQ(all.Entries().size(), 7u);
  EXPECT_TRUE(TkfxHTTP2Settings{}.Entries().empty());
}

}  // namespace
