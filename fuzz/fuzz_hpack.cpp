// fuzz-sources: http2/hpack.cpp
// Decodes arbitrary bytes as a run of HPACK header blocks on one connection, whole and in pieces chosen by the
// input, and stops when the outcome depends on the split. What decodes is then encoded again (each Huffman
// strategy, whole or into small buffers, with table size changes) and must decode back to the same fields.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "http2/hpack.h"

namespace {

using namespace corvane;
using Fields = std::vector<TkfxHTTP2_TableEntry>;

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "hpack contract broken: %s\n", what);
    std::abort();
  }
}

struct Settings {
  std::size_t tableLimit = kHPackDefaultTableSize;
  std::size_t maxString = kHPackDefaultMaxStringLength;
  std::size_t maxList = kHPackDefaultMaxHeaderListSize;
};

void Apply(TkfxHTTP2_HPACK& dec, const Settings& s) {
  dec.SetDynamicTableSizeLimit(s.tableLimit);
  dec.SetMaxStringLength(s.maxString);
  dec.SetMaxHeaderListSize(s.maxList);
}

std::string Describe(const Fields& fields) {
  std::string s;
  for (const auto& f : fields) {
    s += f.Name;
    s += '\0';
    s += f.Value;
    s += f.Sensitive ? "\1s|" : "\1-|";
  }
  return s;
}

// Everything the decoder decided, flattened: each block's fields and table state, or the error that ended it.
// The fields of each block that decoded are kept for the round trip.
std::string Run(const std::vector<std::span<const std::uint8_t>>& blocks, const Settings& settings,
                const std::vector<std::vector<std::size_t>>& cuts, std::vector<Fields>* decoded) {
  TkfxHTTP2_HPACK dec;
  Apply(dec, settings);
  std::string log;
  for (std::size_t b = 0; b < blocks.size(); ++b) {
    const auto block = blocks[b];
    Fields fields;
    try {
      dec.BeginHeaderBlock();
      std::size_t from = 0;
      for (std::size_t i = 0; i <= cuts[b].size(); ++i) {
        const std::size_t to = i < cuts[b].size() ? cuts[b][i] : block.size();
        dec.DecodeFragment(block.subspan(from, to - from), fields);
        from = to;
      }
      dec.EndHeaderBlock();
    } catch (const TkfxHTTP2Exception& e) {
      Check(e.ErrorCode() == Th2ErrorCodes::h2erCOMPRESSION_ERROR, "not a compression error");
      Check(dec.Failed(), "error not sticky");
      log += Describe(fields) + "E:" + e.what();
      return log;
    }
    const auto& table = dec.HeaderTable();
    Check(table.UsedDynamicTableSize() <= table.MaxDynamicTableSize(), "table over its size");
    // A lowered limit binds from the first field on: the block must open with a size update.
    if (!fields.empty()) Check(table.MaxDynamicTableSize() <= settings.tableLimit, "table over the limit");
    std::size_t listSize = 0;
    for (const auto& f : fields) {
      Check(!f.Name.empty(), "empty name delivered");
      // Literals are bounded; a static entry may be longer (27 octets at most).
      const std::size_t bound = std::max<std::size_t>(settings.maxString, 27);
      Check(f.Name.size() <= bound && f.Value.size() <= bound, "string over the limit");
      listSize += f.Size();
    }
    Check(listSize <= settings.maxList, "header list over the limit");
    log += Describe(fields) + "T" + std::to_string(table.UsedDynamicTableSize()) + "/" +
           std::to_string(table.DynamicTableLength()) + "#";
    if (decoded) decoded->push_back(std::move(fields));
  }
  return log;
}

void RoundTrip(const std::vector<Fields>& decoded, const Settings& settings, std::uint8_t mode, std::uint8_t seed) {
  TkfxHTTP2_HPACK enc, dec;
  // The string limit counts octets on the wire, and Huffman can stretch a short value past a small one (a 30-bit
  // code per octet), so the round trip keeps the default there; the other limits count decoded octets.
  Settings back = settings;
  back.maxString = kHPackDefaultMaxStringLength;
  Apply(dec, back);
  enc.SetDynamicTableSizeLimit(settings.tableLimit);
  enc.SetDynamicTableSize(settings.tableLimit);  // as the peer's SETTINGS would set it
  enc.SetHuffmanStrategy(static_cast<TkfxHPackHuffmanStrategy>(mode % 3));
  const bool smallBuffers = (mode & 4) != 0;
  std::vector<std::uint8_t> buffer(16 + seed % 48);
  for (std::size_t b = 0; b < decoded.size(); ++b) {
    if (mode & 8) enc.SetDynamicTableSize((seed * (b + 1) * 37) % (settings.tableLimit + 1));
    std::vector<std::uint8_t> block;
    if (!smallBuffers) {
      enc.Encode(decoded[b], block);
    } else {
      std::span<const TkfxHTTP2_TableEntry> rest(decoded[b]);
      for (;;) {
        std::size_t used = 0, count = 0;
        enc.Encode(buffer, 0, rest, used, count);
        block.insert(block.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(used));
        rest = rest.subspan(count);
        if (rest.empty()) break;
        // A field larger than the buffer needs a larger one; the encoder must have written nothing for it.
        if (count == 0 && used == 0) buffer.resize(buffer.size() * 2);
      }
    }
    Fields again;
    try {
      dec.Decode(block, 0, block.size(), again);
    } catch (const TkfxHTTP2Exception& e) {
      std::fprintf(stderr, "re-encoded block failed: %s\n", e.what());
      std::abort();
    }
    Check(Describe(again) == Describe(decoded[b]), "round trip changed the fields");
    Check(dec.HeaderTable().UsedDynamicTableSize() == enc.HeaderTable().UsedDynamicTableSize(), "tables drifted");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const std::uint8_t a = data[0], mode = data[1], seed = data[2];
  const std::span<const std::uint8_t> stream(data + 3, size - 3);

  // Small limits reach the limit paths; otherwise the defaults.
  Settings settings;
  if (a & 1) settings.tableLimit = 64 + (a >> 3) * 8;
  if (a & 2) settings.maxString = 4 + (a >> 4);
  if (a & 4) settings.maxList = 64 + (a >> 3) * 16;

  // Up to four blocks on one connection, so the table carries over and size updates meet block starts.
  const std::size_t count = 1 + (seed & 3);
  std::vector<std::span<const std::uint8_t>> blocks;
  for (std::size_t i = 0, from = 0; i < count; ++i) {
    const std::size_t to = i + 1 == count ? stream.size() : stream.size() * (i + 1) / count;
    blocks.push_back(stream.subspan(from, to - from));
    from = to;
  }

  // Cut patterns per block: none, one cut, pieces of a size chosen by the input, and octet by octet.
  auto pattern = [&](int kind) {
    std::vector<std::vector<std::size_t>> cuts(blocks.size());
    for (std::size_t b = 0; b < blocks.size(); ++b) {
      const std::size_t n = blocks[b].size();
      if (kind == 1 && n > 1) cuts[b].push_back(1 + (seed + b) % (n - 1));
      if (kind == 2) {
        for (std::size_t at = 1 + seed % 5; at < n; at += 1 + (at * 31 + seed) % 11) cuts[b].push_back(at);
      }
      if (kind == 3) {
        for (std::size_t i = 1; i < n; ++i) cuts[b].push_back(i);
      }
    }
    return cuts;
  };

  std::vector<Fields> decoded;
  const std::string whole = Run(blocks, settings, pattern(0), &decoded);
  for (int kind = 1; kind <= 3; ++kind) {
    Check(Run(blocks, settings, pattern(kind), nullptr) == whole, "outcome depends on the split");
  }
  RoundTrip(decoded, settings, mode, seed);
  return 0;
}
