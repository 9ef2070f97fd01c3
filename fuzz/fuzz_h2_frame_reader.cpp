// fuzz-sources: http2/frame_reader.cpp http2/frame_writer.cpp http2/frame_types.cpp
// Feeds arbitrary bytes to the HTTP/2 frame reader whole, byte by byte and in pieces chosen by the input. Besides
// memory errors it stops on any broken event contract, on any difference in outcome between the patterns (how a
// stream is cut into reads must never change what the reader decides), and on any frame that, written back
// through the frame writer, does not read back equal.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "http2/frame_reader.h"
#include "http2/frame_writer.h"

namespace {

using namespace corvane;
using Event = TkfxHTTP2_FrameReader::Event;

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "h2 frame reader contract broken: %s\n", what);
    std::abort();
  }
}

std::size_t PayloadSize(const TkfxHTTP2FrameRecord& r) {
  if (const auto* d = std::get_if<TkfxHTTP2_Frame_Data>(&r)) return d->Data.size();
  if (const auto* g = std::get_if<TkfxHTTP2_Frame_GoAway>(&r)) return g->AdditionalDebugData.size();
  return 0;
}

const std::string* Block(const TkfxHTTP2FrameRecord& r) {
  if (const auto* h = std::get_if<TkfxHTTP2_Frame_Headers>(&r)) return &h->HeaderBlock;
  if (const auto* p = std::get_if<TkfxHTTP2_Frame_PushPromise>(&r)) return &p->HeaderBlock;
  return nullptr;
}

// A frame written back alone must read back as the same record, whatever frames the writer cut it into.
void CheckRoundTrip(const TkfxHTTP2FrameRecord& frame, const TkfxHTTP2FrameReaderOptions& o,
                    const std::string& written) {
  TkfxHTTP2_FrameReader back(o);
  std::string_view rest = written;
  const auto res = back.Feed(rest);
  Check(res.event == Event::Frame, "written frame does not read back");
  Check(res.consumed == rest.size(), "written frame reads back with bytes to spare");
  Check(back.Frame() == frame, "written frame reads back different");
}

// Everything the reader decided, flattened so runs compare with ==: each frame as the writer writes it, each
// error with its code, answer, stream and message.
std::string Run(std::string_view stream, const std::vector<std::size_t>& cuts, const TkfxHTTP2FrameReaderOptions& o,
                bool roundTrip) {
  TkfxHTTP2_FrameReader r(o);
  TkfxHTTP2_FrameWriter w(o.MaxFrameSize);
  std::string log;
  std::size_t from = 0;
  for (std::size_t i = 0; i <= cuts.size(); ++i) {
    const std::size_t to = i < cuts.size() ? cuts[i] : stream.size();
    std::string_view piece = stream.substr(from, to - from);
    from = to;
    for (;;) {
      const auto res = r.Feed(piece);
      Check(res.consumed <= piece.size(), "consumed more than given");
      piece.remove_prefix(res.consumed);
      if (res.event == Event::NeedMore) {
        Check(piece.empty(), "NeedMore with input left");
        break;
      }
      if (res.event == Event::Frame) {
        const auto& f = r.Frame();
        Check(PayloadSize(f) <= o.MaxFrameSize, "payload over the max frame size");
        if (const auto* b = Block(f)) Check(b->size() <= o.MaxHeaderBlockSize, "header block over the cap");
        Check(!r.InHeaderBlock(), "frame delivered inside a header block");
        std::string written;
        w.Write(written, f);
        if (roundTrip) CheckRoundTrip(f, o, written);
        log += "F" + std::to_string(f.index()) + ":" + written + "|";
        continue;
      }
      const auto& e = r.Error();
      const bool goAway = e.ErrorResponse == Th2ErrorResponse::h2errGO_AWAY;
      Check(goAway == r.Failed(), "error scope and reader state disagree");
      Check(goAway ? e.StreamIdentifier == 0 : e.StreamIdentifier != 0, "error stream does not fit its scope");
      log += "E" + std::to_string(static_cast<int>(e.ErrorCode)) + (goAway ? "g" : "r") +
             std::to_string(e.StreamIdentifier) + ":" + e.Message + "@" + std::to_string(r.Position()) + "|";
      if (goAway) {
        Check(r.Feed(stream).event == Event::Error && r.Feed(stream).consumed == 0, "connection error not sticky");
        return log;
      }
    }
  }
  Check(r.Position() == stream.size(), "bytes lost");
  return log;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  // Two bytes of settings, then the stream.
  const std::uint8_t a = data[0], seed = data[1];
  const std::string_view stream(reinterpret_cast<const char*>(data + 2), size - 2);

  TkfxHTTP2FrameReaderOptions o;
  o.Role = (a & 1) ? Th2FrameRole::h2frClientRead : Th2FrameRole::h2frServerRead;
  // A larger frame size limit reaches the writer's other split points; a small block cap the ENHANCE_YOUR_CALM
  // paths.
  o.MaxFrameSize = (a & 2) ? 16384 + 1000 * (a >> 4) : kH2MinMaxFrameSize;
  o.MaxHeaderBlockSize = (a & 4) ? 16 + (a >> 3) * 97 : o.MaxHeaderBlockSize;

  // Cut patterns: one cut anywhere, pieces of a size chosen by the input, and byte by byte.
  std::vector<std::vector<std::size_t>> patterns;
  if (stream.size() > 1) patterns.push_back({1 + seed % (stream.size() - 1)});
  std::vector<std::size_t> pieces;
  for (std::size_t at = 1 + seed % 7; at < stream.size(); at += 1 + (at * 31 + seed) % 13) pieces.push_back(at);
  patterns.push_back(pieces);
  std::vector<std::size_t> each;
  for (std::size_t i = 1; i < stream.size(); ++i) each.push_back(i);
  patterns.push_back(each);

  const std::string whole = Run(stream, {}, o, true);
  for (const auto& cuts : patterns) Check(Run(stream, cuts, o, false) == whole, "outcome depends on the split");
  return 0;
}
