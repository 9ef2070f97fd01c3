// fuzz-sources: codec/http1_parser.cpp
// Feeds arbitrary bytes to the request parser in several split patterns. Besides memory errors, it stops on any
// broken event contract and on any difference in outcome between the patterns: how a stream is cut into reads
// must never change what the parser decides.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "codec/http1_parser.h"

namespace {

using corvane::http1::Limits;
using corvane::http1::RequestParser;
using Event = RequestParser::Event;

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "http1 parser contract broken: %s\n", what);
    std::abort();
  }
}

// Everything the parser decided, flattened so two runs compare with ==.
std::string Run(std::string_view data, const std::vector<std::size_t>& cuts, const Limits& limits) {
  RequestParser parser(limits);
  std::string log;
  std::string pending;
  bool inMessage = false;
  std::uint64_t bodyBytes = 0;
  std::string body;  // logged whole: slice boundaries legitimately follow the reads
  std::size_t from = 0;
  for (std::size_t i = 0; i <= cuts.size(); ++i) {
    const std::size_t to = i < cuts.size() ? cuts[i] : data.size();
    pending.append(data.substr(from, to - from));
    from = to;
    for (int steps = 0;; ++steps) {
      Check(steps < 1000000, "no progress");
      const RequestParser::Result r = parser.Feed(pending);
      Check(r.consumed <= pending.size(), "consumed more than given");
      switch (r.event) {
        case Event::HeadComplete: {
          Check(!inMessage && r.consumed > 0, "HeadComplete out of order");
          inMessage = true;
          bodyBytes = 0;
          body.clear();
          const auto& h = parser.Head();
          Check(!h.method.empty() && !h.target.empty(), "empty method or target");
          Check(h.rawHead.size() <= limits.maxHeadBytes, "head over limit");
          Check(h.headers.size() <= limits.maxHeaderCount, "too many headers kept");
          log += "H" + h.method + " " + h.target + " " + std::to_string(h.versionMinor) + "|" + h.rawHead + "|";
          for (const auto& f : h.headers) log += f.name + ":" + f.value + "\n";
          log += "B" + std::to_string(static_cast<int>(parser.Body())) + "," + std::to_string(parser.ContentLength());
          break;
        }
        case Event::BodyData:
          Check(inMessage && !r.body.empty(), "bad BodyData");
          Check(r.body.data() >= pending.data() && r.body.data() + r.body.size() <= pending.data() + r.consumed,
                "body slice outside consumed input");
          bodyBytes += r.body.size();
          if (parser.ContentLength() >= 0) {
            Check(bodyBytes <= static_cast<std::uint64_t>(parser.ContentLength()), "body past Content-Length");
          }
          body.append(r.body);
          break;
        case Event::MessageComplete:
          Check(inMessage, "MessageComplete without head");
          if (parser.ContentLength() >= 0) {
            Check(bodyBytes == static_cast<std::uint64_t>(parser.ContentLength()), "short Content-Length body");
          }
          Check(parser.Feed(pending).consumed == 0, "consumed after MessageComplete");
          for (const auto& f : parser.Trailers()) log += "T" + f.name + ":" + f.value + "\n";
          log += "D" + body + "M";
          inMessage = false;
          parser.Reset();
          break;
        case Event::Error:
          Check(parser.ErrorStatus() >= 400 && !parser.ErrorReason().empty(), "error without status");
          Check(parser.Feed(pending).event == Event::Error, "error not sticky");
          return log + "D" + body + "E" + std::to_string(parser.ErrorStatus());
        case Event::NeedMore:
          break;
      }
      pending.erase(0, r.consumed);
      if (r.event == Event::NeedMore) break;
    }
  }
  return log + "D" + body + "N";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  if (size < 2) return 0;
  // The first byte picks the limits and the cut pattern; the rest is the stream.
  const std::uint8_t control = bytes[0];
  const std::string_view data(reinterpret_cast<const char*>(bytes + 1), size - 1);
  Limits limits;
  if (control & 1) {
    // Tiny limits so the fuzzer reaches every limit path with short inputs.
    limits = Limits{.maxRequestLine = 24,
                    .maxHeadBytes = 64,
                    .maxHeaderCount = 3,
                    .maxChunkExtBytes = 8,
                    .maxTrailerBytes = 16,
                    .maxLeadingEmptyLines = 2};
  }

  const std::string whole = Run(data, {}, limits);

  const std::size_t mid = data.size() * (control >> 1) / 127;
  Check(Run(data, {mid}, limits) == whole, "two-piece split changed the outcome");

  std::vector<std::size_t> uneven;  // 1, 2, 3, ... byte reads, then restart
  for (std::size_t at = 0, step = 1; at + step < data.size(); at += step, step = step % 7 + 1) {
    uneven.push_back(at + step);
  }
  Check(Run(data, uneven, limits) == whole, "uneven reads changed the outcome");

  if (data.size() <= 2048) {
    std::vector<std::size_t> each;
    for (std::size_t i = 1; i < data.size(); ++i) each.push_back(i);
    Check(Run(data, each, limits) == whole, "byte-at-a-time changed the outcome");
  }
  return 0;
}
