// fuzz-sources: websocket/frame_reader.cpp websocket/utf8.cpp
// Feeds arbitrary bytes to the WebSocket frame reader (and the Hixie-76 reader) with compression off and on,
// whole, byte by byte and in pieces chosen by the input. Besides memory errors it stops on any broken event
// contract and on any difference in outcome between the patterns: how a stream is cut into reads must never
// change what the reader decides.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "websocket/frame_reader.h"
#include "websocket/utf8.h"

namespace {

using namespace corvane;
using Event = TkfxWSFrameReader::Event;

// The message goes to stderr before the abort, so a crash report names the broken rule as well as
// the stack.
void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "frame reader contract broken: %s\n", what);
    std::abort();
  }
}

// Everything the reader decided, flattened so runs compare with ==. Chunked payload is logged per frame, and a
// frame cut short by an error is not logged, since how much of it was seen legitimately follows the reads.
std::string Run(std::string_view stream, const std::vector<std::size_t>& cuts, const TkfxWSFrameReaderOptions& o) {
  TkfxWSFrameReader r(o);
  std::string log, frameData;
  std::uint64_t frameLeft = 0;
  bool inFrame = false;
  std::size_t from = 0;
  // One pass more than there are cuts, because the last piece runs from the final cut to the end
  // of the stream. With cuts {3} and 10 bytes the pieces are [0,3) and [3,10); with no cuts the
  // stream goes in whole.
  for (std::size_t i = 0; i <= cuts.size(); ++i) {
    const std::size_t to = i < cuts.size() ? cuts[i] : stream.size();
    // Each piece gets its own buffer, and nothing unread is carried into the next one. The reader
    // must therefore take every byte before it asks for more, which the NeedMore case checks.
    std::string buf(stream.substr(from, to - from));
    from = to;
    std::size_t off = 0;
    // One Feed call reports one event, so a piece is fed again from the new offset until NeedMore,
    // even when no bytes are left: an event may still be due.
    for (;;) {
      const auto res = r.Feed(buf.data() + off, buf.size() - off);
      Check(res.consumed <= buf.size() - off, "consumed more than given");
      off += res.consumed;
      const auto& f = r.Frame();
      switch (res.event) {
        case Event::NeedMore:
          Check(off == buf.size(), "NeedMore with input left");
          break;
        case Event::FrameStart:
          Check(o.EmitChunks && !inFrame, "FrameStart out of place");
          Check(!IsControlOpcode(f.OpCode), "FrameStart for a control frame");
          inFrame = true;
          frameLeft = f.PayLoadLength;
          frameData.clear();
          break;
        case Event::Data:
          Check(inFrame && !res.data.empty() && res.data.size() <= frameLeft, "Data out of bounds");
          // Cannot wrap below zero, since the check above bounds the chunk by what is left of the
          // frame.
          frameLeft -= res.data.size();
          frameData.append(res.data);
          break;
        case Event::FrameEnd:
          Check(inFrame && frameLeft == 0, "FrameEnd before the payload ended");
          inFrame = false;
          // A final frame with opcode value 1, Rsv 0 and payload "hi" is logged as "F1f0:hi|",
          // however many Data events delivered it.
          log += "F" + std::to_string(static_cast<int>(f.OpCode)) + (f.Fin ? "f" : "m") + std::to_string(f.Rsv) + ":" +
                 frameData + "|";
          break;
        case Event::Fragment:
          Check(o.GatherFragments, "Fragment not asked for");
          Check(res.data.size() == f.PayLoadLength, "Fragment is not the whole frame");
          log += "G" + std::to_string(static_cast<int>(r.MessageOpCode())) + (r.Continuation() ? "m" : "f") + ":" +
                 std::string(res.data) + "|";
          break;
        case Event::Message:
          Check(o.GatherMessages && f.Fin, "Message not asked for or not final");
          Check(res.data.size() <= static_cast<std::uint64_t>(o.MaxMessageSize), "Message over the limit");
          if (r.MessageUTF8Checked()) Check(IsValidUTF8(res.data), "checked text is not UTF-8");
          // Plain text must have been checked when validation is on. Compressed text is exempt
          // from that duty, but if the reader claims to have checked it, the line above still
          // verifies the claim.
          if (!r.MessageCompressed() && o.ValidateUTF8 && r.MessageOpCode() == TOpcode::opText) {
            Check(r.MessageUTF8Checked(), "plain text was not checked");
          }
          log += "M" + std::to_string(static_cast<int>(r.MessageOpCode())) + (r.MessageCompressed() ? "z" : "") + ":" +
                 std::string(res.data) + "|";
          break;
        case Event::Ping:
        case Event::Pong:
          Check(res.data.size() <= kWSMaxControlPayload, "control payload too long");
          log += (res.event == Event::Ping ? "P:" : "Q:") + std::string(res.data) + "|";
          break;
        // A close does not end the run: the bytes after it are still fed and must be accounted for
        // like the rest.
        case Event::Close:
          Check(r.CloseCode() == 0 || IsValidCloseCode(r.CloseCode()), "close code not valid");
          Check(IsValidUTF8(r.CloseReason()), "close reason not UTF-8");
          log += "C" + std::to_string(r.CloseCode()) + ":" + r.CloseReason() + "|";
          break;
        case Event::Error:
          Check(r.ErrorCode() == kCloseProtocolError || r.ErrorCode() == kCloseInvalidPayload ||
                    r.ErrorCode() == kCloseMessageTooBig,
                "unexpected close code");
          // The position counts from the start of the stream, not of the piece, or the logs of
          // differently cut runs could not match.
          Check(r.ErrorPosition() < stream.size(), "error position past the input");
          // Feeds the piece again from its start; the log line below then records the error as it
          // stands after this extra call.
          Check(r.Feed(buf.data(), buf.size()).event == Event::Error, "error not sticky");
          log += "E" + std::to_string(r.ErrorCode()) + "@" + std::to_string(r.ErrorPosition()) + ":" +
                 r.ErrorMessage() + "|";
          // Leaves before the final position check, as the bytes after an error need not be
          // consumed.
          return log;
      }
      // The break inside the switch leaves only the switch; this one ends the piece.
      if (res.event == Event::NeedMore) break;
    }
  }
  Check(r.Position() == stream.size(), "bytes lost");
  return log;
}

// Same cutting and feeding as Run, with fewer event kinds: whatever is not NeedMore, Message or
// Close is logged as an error and ends the run.
std::string RunHixie(std::string_view stream, const std::vector<std::size_t>& cuts, std::int64_t max, bool validate) {
  TkfxHixie76Reader r(max, validate);
  std::string log;
  std::size_t from = 0;
  for (std::size_t i = 0; i <= cuts.size(); ++i) {
    const std::size_t to = i < cuts.size() ? cuts[i] : stream.size();
    const std::string buf(stream.substr(from, to - from));
    from = to;
    std::size_t off = 0;
    for (;;) {
      const auto res = r.Feed(buf.data() + off, buf.size() - off);
      Check(res.consumed <= buf.size() - off, "hixie consumed more than given");
      off += res.consumed;
      if (res.event == TkfxHixie76Reader::Event::NeedMore) {
        Check(off == buf.size(), "hixie NeedMore with input left");
        break;
      }
      if (res.event == TkfxHixie76Reader::Event::Message) {
        Check(res.data.size() <= static_cast<std::uint64_t>(max), "hixie message over the limit");
        Check(!validate || IsValidUTF8(res.data), "hixie text not UTF-8");
        log += "M:" + std::string(res.data) + "|";
      } else if (res.event == TkfxHixie76Reader::Event::Close) {
        log += "C|";
      } else {
        log += "E" + std::to_string(r.ErrorCode()) + "@" + std::to_string(r.ErrorPosition()) + "|";
        return log;
      }
    }
  }
  return log;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  // Three bytes of settings, then the stream.
  const std::uint8_t a = data[0], b = data[1], seed = data[2];
  const std::string_view stream(reinterpret_cast<const char*>(data + 3), size - 3);

  TkfxWSFrameReaderOptions o;
  // The values 2 and 3 both accept any masking, so half of all inputs do.
  o.Masking = (a & 3) == 0 ? TwsMasking::mskRequired : (a & 3) == 1 ? TwsMasking::mskForbidden : TwsMasking::mskAny;
  const TwsCompressionBit on = (a & 4) ? TwsCompressionBit::cbPerFrame : TwsCompressionBit::cbPerMessage;
  o.ValidateUTF8 = (a & 8) != 0;
  o.GatherMessages = (a & 16) != 0;
  o.GatherFragments = (a & 32) != 0;
  o.EmitChunks = (a & 64) != 0;
  // Small limits reach the 1009 paths; 0xFF keeps the default.
  o.MaxMessageSize = b == 0xFF ? o.MaxMessageSize : static_cast<std::int64_t>(b) * 3;

  // Cut patterns: one cut anywhere, pieces of a size chosen by the input, and byte by byte.
  std::vector<std::vector<std::size_t>> patterns;
  // The size test keeps the modulus above zero, and the cut leaves both sides non-empty: 10 bytes
  // with seed 200 give 1 + 200 % 9 = 3.
  if (stream.size() > 1) patterns.push_back({1 + seed % (stream.size() - 1)});
  std::vector<std::size_t> pieces;
  // Steps are 1 to 13 bytes, so the cuts strictly rise, as the subtraction of offsets in Run
  // needs. Seed 10 starts at 4 and goes on to 9 and 13.
  for (std::size_t at = 1 + seed % 7; at < stream.size(); at += 1 + (at * 31 + seed) % 13) pieces.push_back(at);
  patterns.push_back(pieces);
  std::vector<std::size_t> each;
  for (std::size_t i = 1; i < stream.size(); ++i) each.push_back(i);
  patterns.push_back(each);

  // Both settings run for every input, so bit 4 of the first byte only picks which compression the
  // second round uses.
  for (TwsCompressionBit compression : {TwsCompressionBit::cbNone, on}) {
    o.Compression = compression;
    const std::string whole = Run(stream, {}, o);
    for (const auto& cuts : patterns) Check(Run(stream, cuts, o) == whole, "outcome depends on the split");
  }

  // The Hixie reader takes only a limit and the UTF-8 switch, so it runs once, outside the
  // compression loop.
  const std::int64_t hixieMax = b == 0xFF ? 16 * 1024 * 1024 : b * 3;
  const std::string hixie = RunHixie(stream, {}, hixieMax, o.ValidateUTF8);
  for (const auto& cuts : patterns) {
    Check(RunHixie(stream, cuts, hixieMax, o.ValidateUTF8) == hixie, "hixie outcome depends on the split");
  }
  return 0;
}
