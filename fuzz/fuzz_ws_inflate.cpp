// fuzz-sources: websocket/deflate.cpp support/text.cpp codec/headers.cpp
// Input: byte 0 picks window bits (8..15), context takeover, the mode and the chunk size; byte 1 the output
// limit; the rest is a series of messages, each behind a 2-byte little-endian length.
// Mode 0 inflates the messages as sent by a peer, once whole and once chunk by chunk: both must agree, and
// no unit may ever yield more than its limit + 1 bytes. Mode 1 compresses them in pieces and inflates them
// back: every message within the limit must come back unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "websocket/deflate.h"

namespace {

using corvane::TkfxWSDeflater;
using corvane::TkfxWSInflater;
using corvane::TwsInflateResult;

constexpr std::uint64_t kLimits[] = {0, 1, 100, 4096, 65536, 1 << 20};
constexpr std::size_t kChunks[] = {1, 3, 64, 100000};

void Check(bool ok) {
  if (!ok) std::abort();
}

TwsInflateResult InflateUnit(TkfxWSInflater& inf, std::string_view payload, std::size_t chunk, std::uint64_t limit,
                             std::string& out) {
  inf.Begin(limit);
  for (std::size_t pos = 0; pos < payload.size(); pos += chunk) {
    TwsInflateResult r = inf.Inflate(payload.substr(pos, chunk), out);
    Check(out.size() <= limit + 1);
    if (r != TwsInflateResult::irOK) return r;
  }
  TwsInflateResult r = inf.End(out);
  Check(out.size() <= limit + 1);
  Check(r != TwsInflateResult::irOK || out.size() <= limit);
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const int bits = 8 + (data[0] & 7);
  const bool takeover = (data[0] & 8) != 0;
  const int mode = (data[0] >> 4) & 1;
  const std::size_t chunk = kChunks[(data[0] >> 5) & 3];
  const std::uint64_t limit = kLimits[data[1] % 6];

  std::vector<std::string_view> messages;
  std::string_view rest(reinterpret_cast<const char*>(data) + 2, size - 2);
  while (rest.size() >= 2 && messages.size() < 64) {
    std::size_t len =
        static_cast<std::uint8_t>(rest[0]) | (static_cast<std::size_t>(static_cast<std::uint8_t>(rest[1])) << 8);
    rest.remove_prefix(2);
    if (len > rest.size()) len = rest.size();
    messages.push_back(rest.substr(0, len));
    rest.remove_prefix(len);
  }

  if (mode == 0) {
    TkfxWSInflater whole(bits, takeover), pieces(bits, takeover);
    for (std::string_view m : messages) {
      std::string a, b;
      const TwsInflateResult ra = InflateUnit(whole, m, m.size() + 1, limit, a);
      const TwsInflateResult rb = InflateUnit(pieces, m, chunk, limit, b);
      Check(ra == rb);
      if (ra != TwsInflateResult::irError) Check(a == b);
      if (ra != TwsInflateResult::irOK) break;  // the caller closes the connection here
    }
    return 0;
  }

  TkfxWSDeflater deflater(bits, takeover, 1, 8);
  TkfxWSInflater inflater(bits, takeover);
  for (std::string_view m : messages) {
    std::string wire;
    if (m.empty()) {
      Check(deflater.Compress(m, true, wire));
    } else {
      for (std::size_t pos = 0; pos < m.size(); pos += chunk)
        Check(deflater.Compress(m.substr(pos, chunk), pos + chunk >= m.size(), wire));
    }
    std::string out;
    const TwsInflateResult r = InflateUnit(inflater, wire, chunk, limit, out);
    if (m.size() <= limit) {
      Check(r == TwsInflateResult::irOK && out == m);
    } else {
      Check(r == TwsInflateResult::irTooBig);
      break;
    }
  }
  return 0;
}
