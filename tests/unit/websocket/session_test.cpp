/*
 * Feeds client frames to a TkfxWSSession and compares what it reports, such as messages,
 * fragments, closes and faults, as one text log, along with the answer bytes it wants sent back.
 * Reader holds the negotiated extensions and the session that reads through them, ReadAll imitates
 * a server's read loop, and EveryCut repeats an input split at each position and byte by byte. The
 * shared idea is that the result must not depend on how the stream was cut. Tables cover the
 * fragment modes, compression and the closing handshake.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/unit/websocket/wire_frames.h"
#include "tests/unit/websocket/zlib_peer.h"
#include "websocket/deflate.h"
#include "websocket/session.h"

namespace {

using namespace corvane;
using namespace corvane::testing;
using Ev = TkfxWSSession::Event;

// A session with what it reads through: the negotiated extensions live as long as it does.
struct Reader {
  explicit Reader(TkfxWSSessionOptions o, const char* offer = nullptr) {
    TkfxWSExtensions_Options eo;
    eo.PerMessage_Deflate.Enabled = true;
    eo.DeflateFrame.Enabled = true;
    ext = std::make_unique<TkfxWSExtensions>(eo);
    if (offer) ext->DecodeExtensions(offer);
    // Active() is asked after the offer has been decoded, because the negotiation decides what the
    // session reads through.
    session = std::make_unique<TkfxWSSession>(o, ext->Active());
  }
  // Must stay declared before session: members are destroyed in reverse order, so the extensions
  // outlive the session that uses them. Holding both by unique_ptr keeps their addresses unchanged
  // when a Reader is returned by value.
  std::unique_ptr<TkfxWSExtensions> ext;
  std::unique_ptr<TkfxWSSession> session;
};

// A payload longer than 40 bytes is shown by its length alone, which keeps the logs readable but
// leaves its content out of the comparison.
std::string Show(std::string_view p) { return p.size() > 40 ? "<" + std::to_string(p.size()) + " bytes>" : "'" + std::string(p) + "'"; }

// What the session made of the input, fed in the pieces given, as the server feeds it: unread bytes stay put
// until the session asks for more. Ends at the first close, handshake end or fault.
std::string ReadAll(TkfxWSSession& s, const std::vector<std::string>& pieces, std::string* answers = nullptr) {
  std::string log, buf;
  std::size_t start = 0;
  for (const auto& piece : pieces) {
    // Consumed bytes are dropped when the next piece comes and not after each Feed, so the buffer
    // stays unchanged while an event's data is being read. What was not consumed remains in front
    // of the new piece.
    buf.erase(0, start);
    start = 0;
    buf += piece;
    // One piece can hold several frames, so events that do not end the input continue with the
    // rest of the buffer. The break at the bottom leaves the loop when the session needs more.
    for (;;) {
      auto r = s.Feed(buf.data() + start, buf.size() - start);
      start += r.consumed;
      const char* kind = s.OpCode() == TOpcode::opText ? "text" : "binary";
      switch (r.event) {
        case Ev::NeedMore:
          break;
        case Ev::Message: {
          // The view is copied before TakeMessage hands the message out, since r.data need not
          // survive that call.
          const std::string seen(r.data);
          const std::string m = s.TakeMessage();
          EXPECT_EQ(m, seen);
          log += std::string("msg ") + kind + " " + Show(m) + "; ";
          continue;
        }
        case Ev::Fragment:
          log += std::string("frag ") + kind + " " + Show(r.data) + (r.more ? " more" : "") + (r.continuation ? " cont" : "") + "; ";
          continue;
        case Ev::Pong:
          log += "pong " + Show(r.data) + "; ";
          continue;
        case Ev::Close:
          log += "close " + std::to_string(s.CloseCode()) + " " + Show(s.CloseReason()) + "; ";
          break;
        case Ev::Closed:
          log += "closed; ";
          break;
        case Ev::Error:
          log += "error " + std::to_string(s.ErrorCode()) + " " + s.ErrorMessage() + "; ";
          break;
      }
      // Message, Fragment and Pong have already continued, so what gets past this test is a Close,
      // Closed or Error. These end the reading even if bytes are left over.
      if (r.event != Ev::NeedMore) {
        if (answers) *answers = s.Answers();
        return log;
      }
      break;
    }
  }
  if (answers) *answers = s.Answers();
  return log;
}

// Every way of cutting the input in two, and byte by byte, must read as the whole does.
void EveryCut(const std::function<Reader()>& make, const std::string& wire, const std::string& want,
              const std::string& wantAnswers) {
  std::string answers;
  Reader whole = make();
  EXPECT_EQ(ReadAll(*whole.session, {wire}, &answers), want);
  EXPECT_EQ(answers, wantAnswers);
  // Each cut gets a fresh Reader, because session and extensions carry state from one frame to the
  // next. ASSERT stops at the first bad cut, as the others would probably repeat the same failure.
  for (std::size_t cut = 1; cut < wire.size(); ++cut) {
    Reader r = make();
    ASSERT_EQ(ReadAll(*r.session, {wire.substr(0, cut), wire.substr(cut)}, &answers), want) << "cut at " << cut;
    ASSERT_EQ(answers, wantAnswers) << "cut at " << cut;
  }
  std::vector<std::string> bytes;
  for (char c : wire) bytes.emplace_back(1, c);
  Reader r = make();
  EXPECT_EQ(ReadAll(*r.session, bytes, &answers), want) << "byte by byte";
  EXPECT_EQ(answers, wantAnswers);
}

TkfxWSSessionOptions Opts(TwsFragmentedMessages f = TwsFragmentedMessages::frgOnlyBuffer, bool utf8 = true,
                          std::int64_t max = 1 << 20) {
  TkfxWSSessionOptions o;
  o.FragmentedMessages = f;
  o.ValidateUTF8 = utf8;
  o.MaxMessageSize = max;
  return o;
}

// 0x8A is a final frame with the pong opcode. Server frames are unmasked, and the single length
// byte limits the payload to 125 bytes.
std::string Pong(std::string_view p) { return std::string("\x8A", 1) + static_cast<char>(p.size()) + std::string(p); }

TEST(WSSession, PlainFramesInEveryFragmentMode) {
  // A message in two frames with a ping between them, then a one-frame binary message.
  const std::string wire = Fr(0x01, "hel") + Fr(0x89, "p1") + Fr(0x80, "lo") + Fr(0x82, "\x01\x02");
  // The first argument of Fr is the first header byte: 0x01 opens a text message without ending
  // it, 0x80 is its final continuation, 0x89 a ping and 0x82 a complete binary message. The ping
  // between the two halves is answered without disturbing the message. With frgAll the pieces are
  // reported first and the joined message after them.
  struct Case {
    TwsFragmentedMessages mode;
    const char* want;
  } cases[] = {
      {TwsFragmentedMessages::frgOnlyBuffer, "msg text 'hello'; msg binary '\x01\x02'; "},
      {TwsFragmentedMessages::frgOnlyFragmented, "frag text 'hel' more; frag text 'lo' cont; frag binary '\x01\x02'; "},
      {TwsFragmentedMessages::frgAll,
       "frag text 'hel' more; frag text 'lo' cont; msg text 'hello'; frag binary '\x01\x02'; msg binary '\x01\x02'; "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.mode));
    EveryCut([&] { return Reader(Opts(c.mode)); }, wire, c.want, Pong("p1"));
  }
}

TEST(WSSession, CompressedMessagesAreInflatedOnceAndChecked) {
  const std::string big = Pattern(3000, 7);
  struct Case {
    const char* name;
    const char* offer;
    std::function<std::string()> wire;
    TkfxWSSessionOptions options;
    std::string want;
  } cases[] = {
      {"permessage-deflate, two frames", "permessage-deflate",
       [] {
         // The peer is created inside the lambda so that each call of wire() starts from a new
         // compressor and gives the same bytes. Under permessage-deflate the compression bit 0x40
         // stands on the first frame alone, and the cut after five bytes falls inside the
         // compressed stream.
         ZlibPeer z;
         const std::string packed = z.Pack("hello hello hello");
         return Fr(0x41, packed.substr(0, 5)) + Fr(0x80, packed.substr(5));
       },
       Opts(), "msg text 'hello hello hello'; "},
      {"permessage-deflate, pieces and the whole", "permessage-deflate",
       [] {
         ZlibPeer z;
         const std::string packed = z.Pack("abcabcabc");
         return Fr(0x42, packed.substr(0, 4)) + Fr(0x80, packed.substr(4));
       },
       Opts(TwsFragmentedMessages::frgAll), ""},
      {"invalid UTF-8 after inflating", "permessage-deflate",
       [] {
         // 0xC3 announces a second byte that 0x28 cannot be. The text is compressed on the wire,
         // so the fault can be found only after inflating.
         ZlibPeer z;
         return Fr(0xC1, z.Pack("ok \xC3\x28 not"));
       },
       Opts(), "error 1007 Invalid UTF8 message; "},
      {"inflates past the limit", "permessage-deflate",
       [&big] {
         ZlibPeer z;
         return Fr(0xC2, z.Pack(big));
       },
       Opts(TwsFragmentedMessages::frgOnlyBuffer, true, 1000), "error 1009 Message exceeds the maximum message size; "},
      {"not deflate data", "permessage-deflate", [] { return Fr(0xC2, std::string("\xFF\xFF\xFF\xFF", 4)); }, Opts(),
       "error 1007 Error Inflating Frame.; "},
      {"deflate-frame: compressed then plain frame", "x-webkit-deflate-frame",
       [] {
         // With deflate-frame the bit applies to a single frame, so a compressed first frame may
         // be followed by a plain one within the same message.
         ZlibPeer z;
         return Fr(0x41, z.Pack("one ")) + Fr(0x80, "two");
       },
       Opts(), "msg text 'one two'; "},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string want = c.want;
    if (want.empty()) {
      // The pieces depend on how zlib cut the stream: read it whole once, then hold every cut to that.
      Reader once(c.options, c.offer);
      want = ReadAll(*once.session, {c.wire()});
      EXPECT_NE(want.find("msg binary 'abcabcabc'"), std::string::npos) << want;
      EXPECT_NE(want.find("frag binary"), std::string::npos) << want;
    }
    // No row holds a ping or a close, so no answer bytes are expected, not even after a fault.
    EveryCut([&] { return Reader(c.options, c.offer); }, c.wire(), want, "");
  }
}

TEST(WSSession, ClosesFaultsAndTheClosingHandshake) {
  struct Case {
    const char* name;
    std::string wire;
    // Marks rows in which the server has already sent its own close. Data and pings are then
    // dropped, and the peer's close, or a fault, ends the session as Closed.
    bool weClosed;
    // A close is answered with its code but without its reason, and an empty close, logged as code
    // 0, with an empty one. Faults leave no answer bytes.
    std::string want, answers;
  } cases[] = {
      {"close with code and reason", Fr(0x81, "hi") + Fr(0x88, Code(1001) + "bye") + Fr(0x81, "late"), false,
       "msg text 'hi'; close 1001 'bye'; ", std::string("\x88\x02", 2) + Code(1001)},
      {"empty close", Fr(0x88, ""), false, "close 0 ''; ", std::string("\x88\x00", 2)},
      {"unmasked client frame", Fr(0x81, "x", false), false, "error 1002 ", ""},
      {"invalid UTF-8 in a plain text frame", Fr(0x81, "\xC3\x28"), false, "error 1007 ", ""},
      {"after our close: data and pings dropped, the answer ends it",
       Fr(0x81, "dropped") + Fr(0x89, "p") + Fr(0x8A, "q") + Fr(0x88, Code(1000)), true, "closed; ", ""},
      {"after our close: a fault ends it too", Fr(0x81, "x", false), true, "closed; ", ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto make = [&] {
      Reader r(Opts());
      if (c.weClosed) r.session->ExpectCloseAnswer();
      return r;
    };
    std::string answers;
    Reader whole = make();
    const std::string got = ReadAll(*whole.session, {c.wire}, &answers);
    // Fault texts belong to the frame reader's own tables; the code is what matters here.
    EXPECT_EQ(got.substr(0, c.want.size()), c.want);
    EXPECT_EQ(answers, c.answers);
    for (std::size_t cut = 1; cut < c.wire.size(); ++cut) {
      Reader r = make();
      // Compared with the full result of the uncut run and not with the expected beginning, so the
      // fault text must agree for each cut too.
      ASSERT_EQ(ReadAll(*r.session, {c.wire.substr(0, cut), c.wire.substr(cut)}), got) << "cut at " << cut;
    }
  }
  // A session that failed stays failed, whatever comes next.
  Reader r(Opts());
  std::string wire = Fr(0x81, "x", false);
  EXPECT_EQ(r.session->Feed(wire.data(), wire.size()).event, Ev::Error);
  // This frame is well formed, so the second Error can only stem from the earlier fault.
  std::string more = Fr(0x81, "fine");
  EXPECT_EQ(r.session->Feed(more.data(), more.size()).event, Ev::Error);
}

}  // namespace
