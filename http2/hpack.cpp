#include "http2/hpack.h"

#include <algorithm>
#include <stdexcept>

namespace corvane {

namespace {

// The length is part of the code, since leading zeros count: '0' is the value 0 in 5 bits, and '1'
// is the value 1 in 5 bits.
struct HuffmanCode {
  std::uint32_t code;  // right-aligned
  std::uint8_t bits;
};

// RFC 7541 Appendix B, in symbol order; the last entry is EOS.
constexpr std::array<HuffmanCode, 257> kHuffmanCodes = {{
    {0x1ff8, 13},    {0x7fffd8, 23},   {0xfffffe2, 28}, {0xfffffe3, 28}, {0xfffffe4, 28},  {0xfffffe5, 28},
    {0xfffffe6, 28}, {0xfffffe7, 28},  {0xfffffe8, 28}, {0xffffea, 24},  {0x3ffffffc, 30}, {0xfffffe9, 28},
    {0xfffffea, 28}, {0x3ffffffd, 30}, {0xfffffeb, 28}, {0xfffffec, 28}, {0xfffffed, 28},  {0xfffffee, 28},
    {0xfffffef, 28}, {0xffffff0, 28},  {0xffffff1, 28}, {0xffffff2, 28}, {0x3ffffffe, 30}, {0xffffff3, 28},
    {0xffffff4, 28}, {0xffffff5, 28},  {0xffffff6, 28}, {0xffffff7, 28}, {0xffffff8, 28},  {0xffffff9, 28},
    {0xffffffa, 28}, {0xffffffb, 28},  {0x14, 6},       {0x3f8, 10},     {0x3f9, 10},      {0xffa, 12},
    {0x1ff9, 13},    {0x15, 6},        {0xf8, 8},       {0x7fa, 11},     {0x3fa, 10},      {0x3fb, 10},
    {0xf9, 8},       {0x7fb, 11},      {0xfa, 8},       {0x16, 6},       {0x17, 6},        {0x18, 6},
    {0x0, 5},        {0x1, 5},         {0x2, 5},        {0x19, 6},       {0x1a, 6},        {0x1b, 6},
    {0x1c, 6},       {0x1d, 6},        {0x1e, 6},       {0x1f, 6},       {0x5c, 7},        {0xfb, 8},
    {0x7ffc, 15},    {0x20, 6},        {0xffb, 12},     {0x3fc, 10},     {0x1ffa, 13},     {0x21, 6},
    {0x5d, 7},       {0x5e, 7},        {0x5f, 7},       {0x60, 7},       {0x61, 7},        {0x62, 7},
    {0x63, 7},       {0x64, 7},        {0x65, 7},       {0x66, 7},       {0x67, 7},        {0x68, 7},
    {0x69, 7},       {0x6a, 7},        {0x6b, 7},       {0x6c, 7},       {0x6d, 7},        {0x6e, 7},
    {0x6f, 7},       {0x70, 7},        {0x71, 7},       {0x72, 7},       {0xfc, 8},        {0x73, 7},
    {0xfd, 8},       {0x1ffb, 13},     {0x7fff0, 19},   {0x1ffc, 13},    {0x3ffc, 14},     {0x22, 6},
    {0x7ffd, 15},    {0x3, 5},         {0x23, 6},       {0x4, 5},        {0x24, 6},        {0x5, 5},
    {0x25, 6},       {0x26, 6},        {0x27, 6},       {0x6, 5},        {0x74, 7},        {0x75, 7},
    {0x28, 6},       {0x29, 6},        {0x2a, 6},       {0x7, 5},        {0x2b, 6},        {0x76, 7},
    {0x2c, 6},       {0x8, 5},         {0x9, 5},        {0x2d, 6},       {0x77, 7},        {0x78, 7},
    {0x79, 7},       {0x7a, 7},        {0x7b, 7},       {0x7ffe, 15},    {0x7fc, 11},      {0x3ffd, 14},
    {0x1ffd, 13},    {0xffffffc, 28},  {0xfffe6, 20},   {0x3fffd2, 22},  {0xfffe7, 20},    {0xfffe8, 20},
    {0x3fffd3, 22},  {0x3fffd4, 22},   {0x3fffd5, 22},  {0x7fffd9, 23},  {0x3fffd6, 22},   {0x7fffda, 23},
    {0x7fffdb, 23},  {0x7fffdc, 23},   {0x7fffdd, 23},  {0x7fffde, 23},  {0xffffeb, 24},   {0x7fffdf, 23},
    {0xffffec, 24},  {0xffffed, 24},   {0x3fffd7, 22},  {0x7fffe0, 23},  {0xffffee, 24},   {0x7fffe1, 23},
    {0x7fffe2, 23},  {0x7fffe3, 23},   {0x7fffe4, 23},  {0x1fffdc, 21},  {0x3fffd8, 22},   {0x7fffe5, 23},
    {0x3fffd9, 22},  {0x7fffe6, 23},   {0x7fffe7, 23},  {0xffffef, 24},  {0x3fffda, 22},   {0x1fffdd, 21},
    {0xfffe9, 20},   {0x3fffdb, 22},   {0x3fffdc, 22},  {0x7fffe8, 23},  {0x7fffe9, 23},   {0x1fffde, 21},
    {0x7fffea, 23},  {0x3fffdd, 22},   {0x3fffde, 22},  {0xfffff0, 24},  {0x1fffdf, 21},   {0x3fffdf, 22},
    {0x7fffeb, 23},  {0x7fffec, 23},   {0x1fffe0, 21},  {0x1fffe1, 21},  {0x3fffe0, 22},   {0x1fffe2, 21},
    {0x7fffed, 23},  {0x3fffe1, 22},   {0x7fffee, 23},  {0x7fffef, 23},  {0xfffea, 20},    {0x3fffe2, 22},
    {0x3fffe3, 22},  {0x3fffe4, 22},   {0x7ffff0, 23},  {0x3fffe5, 22},  {0x3fffe6, 22},   {0x7ffff1, 23},
    {0x3ffffe0, 26}, {0x3ffffe1, 26},  {0xfffeb, 20},   {0x7fff1, 19},   {0x3fffe7, 22},   {0x7ffff2, 23},
    {0x3fffe8, 22},  {0x1ffffec, 25},  {0x3ffffe2, 26}, {0x3ffffe3, 26}, {0x3ffffe4, 26},  {0x7ffffde, 27},
    {0x7ffffdf, 27}, {0x3ffffe5, 26},  {0xfffff1, 24},  {0x1ffffed, 25}, {0x7fff2, 19},    {0x1fffe3, 21},
    {0x3ffffe6, 26}, {0x7ffffe0, 27},  {0x7ffffe1, 27}, {0x3ffffe7, 26}, {0x7ffffe2, 27},  {0xfffff2, 24},
    {0x1fffe4, 21},  {0x1fffe5, 21},   {0x3ffffe8, 26}, {0x3ffffe9, 26}, {0xffffffd, 28},  {0x7ffffe3, 27},
    {0x7ffffe4, 27}, {0x7ffffe5, 27},  {0xfffec, 20},   {0xfffff3, 24},  {0xfffed, 20},    {0x1fffe6, 21},
    {0x3fffe9, 22},  {0x1fffe7, 21},   {0x1fffe8, 21},  {0x7ffff3, 23},  {0x3fffea, 22},   {0x3fffeb, 22},
    {0x1ffffee, 25}, {0x1ffffef, 25},  {0xfffff4, 24},  {0xfffff5, 24},  {0x3ffffea, 26},  {0x7ffff4, 23},
    {0x3ffffeb, 26}, {0x7ffffe6, 27},  {0x3ffffec, 26}, {0x3ffffed, 26}, {0x7ffffe7, 27},  {0x7ffffe8, 27},
    {0x7ffffe9, 27}, {0x7ffffea, 27},  {0x7ffffeb, 27}, {0xffffffe, 28}, {0x7ffffec, 27},  {0x7ffffed, 27},
    {0x7ffffee, 27}, {0x7ffffef, 27},  {0x7fffff0, 27}, {0x3ffffee, 26}, {0x3fffffff, 30},
}};
// Lies just past the octet values 0 to 255, so encoding, which indexes the table by unsigned char,
// cannot produce it; only the decoder can run into it.
constexpr int kEOS = 256;

// RFC 7541 Appendix A, in index order.
const std::array<TkfxHTTP2_TableEntry, kHPackStaticTableLength>& StaticTable() {
  // Built on the first call and kept for the life of the program, so pointers and views into its
  // entries can be handed out. The array counts from 0 while HPACK indices count from 1:
  // {":method", "GET"} is element 1 and index 2.
  static const std::array<TkfxHTTP2_TableEntry, kHPackStaticTableLength> table = {{
      {":authority", ""},
      {":method", "GET"},
      {":method", "POST"},
      {":path", "/"},
      {":path", "/index.html"},
      {":scheme", "http"},
      {":scheme", "https"},
      {":status", "200"},
      {":status", "204"},
      {":status", "206"},
      {":status", "304"},
      {":status", "400"},
      {":status", "404"},
      {":status", "500"},
      {"accept-charset", ""},
      {"accept-encoding", "gzip, deflate"},
      {"accept-language", ""},
      {"accept-ranges", ""},
      {"accept", ""},
      {"access-control-allow-origin", ""},
      {"age", ""},
      {"allow", ""},
      {"authorization", ""},
      {"cache-control", ""},
      {"content-disposition", ""},
      {"content-encoding", ""},
      {"content-language", ""},
      {"content-length", ""},
      {"content-location", ""},
      {"content-range", ""},
      {"content-type", ""},
      {"cookie", ""},
      {"date", ""},
      {"etag", ""},
      {"expect", ""},
      {"expires", ""},
      {"from", ""},
      {"host", ""},
      {"if-match", ""},
      {"if-modified-since", ""},
      {"if-none-match", ""},
      {"if-range", ""},
      {"if-unmodified-since", ""},
      {"last-modified", ""},
      {"link", ""},
      {"location", ""},
      {"max-forwards", ""},
      {"proxy-authenticate", ""},
      {"proxy-authorization", ""},
      {"range", ""},
      {"referer", ""},
      {"refresh", ""},
      {"retry-after", ""},
      {"server", ""},
      {"set-cookie", ""},
      {"strict-transport-security", ""},
      {"transfer-encoding", ""},
      {"user-agent", ""},
      {"vary", ""},
      {"via", ""},
      {"www-authenticate", ""},
  }};
  return table;
}

// The decoding tree, shared by all instances since the code is constant. Node 0 is the root; a child value
// above 0 is an inner node, below 0 a leaf holding symbol -(child + 1), and 0 a missing child.
struct HuffmanTree {
  // Both children start at 0, "missing", which works as a marker because the root is not a child
  // of any node.
  struct Node {
    std::array<std::int16_t, 2> child{};
  };
  std::vector<Node> nodes;

  // Walks each code from its top bit down, creating inner nodes on the way and placing the symbol
  // at the last bit. Symbol 0 is stored as -1 and EOS as -257, so a leaf is below 0 even for
  // symbol 0.
  HuffmanTree() {
    nodes.emplace_back();
    for (int sym = 0; sym <= kEOS; ++sym) {
      const HuffmanCode c = kHuffmanCodes[sym];
      std::size_t node = 0;
      for (int bit = c.bits - 1; bit >= 0; --bit) {
        const unsigned b = (c.code >> bit) & 1U;
        std::int16_t& next = nodes[node].child[b];
        if (bit == 0) {
          // The last bit must land on an empty slot; anything there means two equal codes, or a
          // code that is the beginning of another.
          if (next != 0) throw std::logic_error("TreeNode alreay occupied");
          next = static_cast<std::int16_t>(-(sym + 1));
        } else {
          // Meeting a leaf before the last bit means a shorter code is a prefix of this one, and
          // decoding would be ambiguous.
          if (next < 0) throw std::logic_error("TreeNode alreay occupied");
          if (next == 0) {
            next = static_cast<std::int16_t>(nodes.size());
            nodes.emplace_back();  // invalidates `next`, which is not used again
          }
          // Looked up afresh through nodes, because growing the vector may have moved the element
          // that `next` referred to.
          node = static_cast<std::size_t>(nodes[node].child[b]);
        }
      }
    }
  }
};

// A function-local static: the tree is built once, on first use, and C++ guarantees that
// concurrent first calls wait for that one construction.
const HuffmanTree& Tree() {
  static const HuffmanTree tree;
  return tree;
}

// Compression state is shared by the whole connection, so an error here asks for GOAWAY rather
// than the reset of a single stream.
[[noreturn]] void CompressionError(const std::string& message) {
  throw TkfxHTTP2Exception(Th2ErrorCodes::h2erCOMPRESSION_ERROR, message, Th2ErrorResponse::h2errGO_AWAY, 0);
}

// These texts travel in the exception, and the decoder also keeps the one it failed with in
// failMessage_ to repeat it on later calls.
constexpr const char* kMsgInvalidInteger = "Invalid Integer.";
constexpr const char* kMsgMaxStringLength = "Maximum string length exceeded";
constexpr const char* kMsgInvalidHuffman = "Invalid huffman code";
constexpr const char* kMsgHuffmanEOS = "Encountered EOS in huffman code";
constexpr const char* kMsgPaddingTooLong = "Padding exceeds 7 bits";
constexpr const char* kMsgInvalidPadding = "Invalid padding";
constexpr const char* kMsgIndexZero = "Header cannot be found by index.";
constexpr const char* kMsgIndexNotFound = "Table Header item not found.";
constexpr const char* kMsgUpdateNotAllowed = "Table update is not allowed.";
constexpr const char* kMsgTableSizeLimit = "Table size limit exceeded";
constexpr const char* kMsgEmptyName = "HPACK: field name cannot be empty.";
constexpr const char* kMsgInvalidTask = "invalid task";
constexpr const char* kMsgHeaderListSize = "Header list size exceeded";
constexpr const char* kMsgTruncated = "Header block truncated";
constexpr const char* kMsgUpdateRequired = "Table size update required";

}  // namespace

// ---------------------------------------------------------------------------------------------------------------
// Tables

void TkfxHTTP2_DynamicTable::EvictTo(std::size_t size) {
  while (usedSize_ > size && !entries_.empty()) {
    usedSize_ -= entries_.back().Size();
    entries_.pop_back();
  }
}

// Inserts at the front, so the newest entry has position 0 and the others move up by one. The
// strings are taken by value, so they do not depend on entries evicted here.
void TkfxHTTP2_DynamicTable::AddItem(std::string aName, std::string aValue) {
  ++changes_;
  TkfxHTTP2_TableEntry entry{std::move(aName), std::move(aValue), false};
  const std::size_t size = entry.Size();
  // An entry larger than the whole table is not an error: it empties the table and is not stored
  // (RFC 7541 4.4). The check also keeps the subtraction below from wrapping.
  if (size > maxTableSize_) {
    EvictTo(0);
    return;
  }
  // Room is made before the insertion: with a maximum of 4096 and an entry of 100, the older
  // entries are cut to at most 3996.
  EvictTo(maxTableSize_ - size);
  usedSize_ += size;
  entries_.push_front(std::move(entry));
}

// Removes one entry by its position from the newest, 0 being the newest; the older entries move
// down by one. An index out of range returns false and leaves the change counter alone.
bool TkfxHTTP2_DynamicTable::DeleteItem(std::size_t aIndex) {
  if (aIndex >= entries_.size()) return false;
  ++changes_;
  usedSize_ -= entries_[aIndex].Size();
  entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(aIndex));
  return true;
}

// The position is relative to the dynamic table, with 0 the newest. The pointer refers into the
// table, so it must be used before the next insertion, deletion or eviction.
const TkfxHTTP2_TableEntry* TkfxHTTP2_DynamicTable::GetItem(std::size_t Index) const {
  return Index < entries_.size() ? &entries_[Index] : nullptr;
}

// Searches from the newest entry on. A match of name and value ends the search; otherwise the
// newest entry with the same name is returned, or -1 when there is none.
int TkfxHTTP2_DynamicTable::GetBestMatchingIndex(const TkfxHTTP2_TableEntry& aField, bool& aIsFullMatch) const {
  aIsFullMatch = false;
  int nameMatch = -1;
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    const TkfxHTTP2_TableEntry& e = entries_[i];
    if (e.Name != aField.Name) continue;
    if (e.Value == aField.Value) {
      aIsFullMatch = true;
      return static_cast<int>(i);
    }
    if (nameMatch < 0) nameMatch = static_cast<int>(i);
  }
  return nameMatch;
}

// Counts as a change even when nothing is evicted, because the maximum itself decides in
// EncodeField whether a field is added, and so which octets are written.
void TkfxHTTP2_DynamicTable::SetMaxTableSize(std::size_t value) {
  ++changes_;
  maxTableSize_ = value;
  EvictTo(value);
}

// Takes the 1-based HPACK index. Index 0 wraps to a huge value on the subtraction, so at() throws
// std::out_of_range for it just as for an index past the end.
const TkfxHTTP2_TableEntry& TkfxHTTP2_HeaderTable::StaticEntry(std::size_t index) {
  return StaticTable().at(index - 1);
}

// Maps the single HPACK index space onto the two tables: 1 to 61 are static, 62 is the newest
// dynamic entry (62 - 61 - 1 = 0). Index 0 throws, while an index past the dynamic entries gives
// nullptr, which the callers turn into their own error.
const TkfxHTTP2_TableEntry* TkfxHTTP2_HeaderTable::GetItem(std::size_t Index) const {
  if (Index == 0) CompressionError(kMsgIndexZero);
  if (Index <= kHPackStaticTableLength) return &StaticTable()[Index - 1];
  return dynamic_.GetItem(Index - kHPackStaticTableLength - 1);
}

// Returns an HPACK index, or -1 when neither table has the name. The order of preference is a full
// static match, a full dynamic match, a static name, a dynamic name.
int TkfxHTTP2_HeaderTable::GetBestMatchingIndex(const TkfxHTTP2_TableEntry& aField, bool& aIsFullMatch) const {
  const auto& table = StaticTable();
  // Each response encodes a handful of fields: the static entries are found through their name's length (a few
  // names share one) rather than by comparing against all 61. The table lists the entries of one name together.
  struct Run {
    // A view into the static table, whose strings are not modified after construction.
    std::string_view name;
    // Zero-based and half open: ":method" has first 1 and last 3, covering GET and POST.
    std::size_t first, last;
  };
  // Built once from the static table; the position in the outer vector is the name length.
  // Extending only the last run of a length is enough because entries with the same name are
  // adjacent.
  static const std::vector<std::vector<Run>> byLength = [&table] {
    std::vector<std::vector<Run>> m;
    for (std::size_t i = 0; i < table.size(); ++i) {
      const std::string_view n = table[i].Name;
      if (m.size() <= n.size()) m.resize(n.size() + 1);
      auto& runs = m[n.size()];
      if (!runs.empty() && runs.back().name == n) runs.back().last = i + 1;
      else runs.push_back({n, i, i + 1});
    }
    return m;
  }();
  int staticName = -1;
  // A name longer than the longest static name has no bucket, so the bound has to be checked
  // before indexing byLength.
  if (const std::string_view name = aField.Name; name.size() < byLength.size()) {
    for (const Run& run : byLength[name.size()]) {
      if (run.name != name) continue;
      // Compares the values within the run. For ":method" with "POST" this returns 3; with "PUT"
      // no value fits and the run's first index, 2, is kept as a name match.
      for (std::size_t i = run.first; i < run.last; ++i) {
        if (table[i].Value == aField.Value) {
          aIsFullMatch = true;
          return static_cast<int>(i + 1);
        }
      }
      staticName = static_cast<int>(run.first + 1);
      break;
    }
  }
  bool dynamicFull = false;
  const int dyn = dynamic_.GetBestMatchingIndex(aField, dynamicFull);
  // Position 0 in the dynamic table becomes index 62.
  const int dynIndex = dyn < 0 ? -1 : dyn + static_cast<int>(kHPackStaticTableLength) + 1;
  aIsFullMatch = dynamicFull;
  if (dynamicFull) return dynIndex;
  // For a name alone the static index is preferred: it is lower than any dynamic index, so it
  // encodes in no more octets, and it does not move as entries are added.
  return staticName >= 0 ? staticName : dynIndex;
}

// ---------------------------------------------------------------------------------------------------------------
// Primitives

void TkfxHTTP2_HPACK::EncodeInteger(std::vector<std::uint8_t>& out, std::uint64_t value, unsigned prefixBits,
                                    std::uint8_t pattern) {
  // Largest value the prefix can hold, which is reserved as the marker for continuation octets:
  // with 5 bits, 30 fits in the first octet and 31 does not. The pattern must leave the prefix
  // bits clear, since the value is merged in with OR.
  const std::uint64_t max = (1U << prefixBits) - 1;
  if (value < max) {
    out.push_back(static_cast<std::uint8_t>(pattern | value));
    return;
  }
  out.push_back(static_cast<std::uint8_t>(pattern | max));
  // The rest goes out in groups of 7 bits, lowest first, with the top bit set on all but the last.
  // With a 5-bit prefix, 1337 leaves 1306 and gives 31, 154, 10. A value equal to max still needs
  // its closing octet, 0, or the reader would wait for more.
  value -= max;
  while (value >= 128) {
    out.push_back(static_cast<std::uint8_t>((value % 128) + 128));
    value >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(value));
}

// Counts the octets EncodeInteger writes, without writing them, so the two loops must stay in
// step: 1337 with a 5-bit prefix gives 3.
std::size_t TkfxHTTP2_HPACK::EncodedIntegerLength(std::uint64_t value, unsigned prefixBits) {
  const std::uint64_t max = (1U << prefixBits) - 1;
  if (value < max) return 1;
  std::size_t n = 2;
  for (value -= max; value >= 128; value >>= 7) ++n;
  return n;
}

// Sums the code lengths and rounds up to whole octets, which matches the padding HuffmanEncode
// adds: "aa" takes 10 bits, hence 2 octets. EncodeString writes this number ahead of the data, so
// it must agree exactly.
std::size_t TkfxHTTP2_HPACK::HuffmanLength(std::string_view s) {
  std::uint64_t bits = 0;
  for (unsigned char c : s) bits += kHuffmanCodes[c].bits;
  return static_cast<std::size_t>((bits + 7) / 8);
}

void TkfxHTTP2_HPACK::HuffmanEncode(std::string_view s, std::vector<std::uint8_t>& out) {
  std::uint64_t acc = 0;  // at most 7 pending bits plus one 30-bit code
  unsigned bits = 0;
  for (unsigned char c : s) {
    const HuffmanCode code = kHuffmanCodes[c];
    acc = (acc << code.bits) | code.code;
    bits += code.bits;
    // Sends the oldest eight pending bits first; the cast drops anything above them.
    while (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
    }
    // Clears the bits already written, leaving fewer than eight in the accumulator for the next
    // code to be shifted onto. Example: "a" is 00011, and with three padding ones the result is
    // 0x1F.
    acc &= (std::uint64_t{1} << bits) - 1;
  }
  // Pad with the most significant bits of EOS, all ones.
  if (bits > 0) out.push_back(static_cast<std::uint8_t>((acc << (8 - bits)) | ((1U << (8 - bits)) - 1)));
}

// Walks the tree bit by bit and returns to the root after each symbol; a code may span octets.
// Throws on a bad code, EOS, bad padding or a result longer than maxLength, in which case out may
// hold the symbols decoded so far.
void TkfxHTTP2_HPACK::HuffmanDecode(std::span<const std::uint8_t> in, std::string& out, std::size_t maxLength) {
  const auto& nodes = Tree().nodes;
  out.clear();
  // The shortest code has 5 bits, so 10 octets hold at most 16 symbols. The estimate is capped by
  // maxLength so that a long input does not reserve more than may be returned.
  out.reserve(std::min(maxLength, in.size() * 8 / 5));
  std::size_t node = 0;
  unsigned pendingBits = 0;  // bits walked since the last symbol
  bool pendingOnes = true;   // and whether they were all ones
  for (std::uint8_t octet : in) {
    for (int bit = 7; bit >= 0; --bit) {
      const unsigned b = (octet >> bit) & 1U;
      ++pendingBits;
      if (b == 0) pendingOnes = false;
      const std::int16_t next = nodes[node].child[b];
      if (next == 0) CompressionError(kMsgInvalidHuffman);
      if (next > 0) {
        node = static_cast<std::size_t>(next);
        continue;
      }
      const int sym = -(next + 1);
      if (sym == kEOS) CompressionError(kMsgHuffmanEOS);
      // Checked before the append, so a result of exactly maxLength characters is accepted and one
      // more is refused.
      if (out.size() >= maxLength) CompressionError(kMsgMaxStringLength);
      out.push_back(static_cast<char>(sym));
      node = 0;
      pendingBits = 0;
      pendingOnes = true;
    }
  }
  // What is left after the last symbol must be padding: at most 7 bits, all ones, the beginning of
  // EOS. For 0x1F, 00011 gives "a" and 111 is accepted; eight leftover ones are refused, as a
  // whole octet of padding is not allowed.
  if (pendingBits > 7) CompressionError(kMsgPaddingTooLong);
  if (!pendingOnes) CompressionError(kMsgInvalidPadding);
}

// ---------------------------------------------------------------------------------------------------------------
// Encoder

void TkfxHTTP2_HPACK::SetDynamicTableSize(std::size_t Value) {
  Value = std::min(Value, dynamicTableSizeLimit_);
  if (Value == headerTable_.MaxDynamicTableSize()) return;
  tableSizeUpdateFinalValue_ = Value;
  // The smallest size since the last block is kept besides the final one, because the peer has to
  // carry out the same evictions. Going from 4096 to 0 and back to 4096 ends at the old size but
  // with an empty table.
  if (!tableSizeUpdateMinValue_ || *tableSizeUpdateMinValue_ > Value) tableSizeUpdateMinValue_ = Value;
  headerTable_.SetMaxDynamicTableSize(Value);
}

// Writes the length with a 7-bit prefix, the top bit telling whether Huffman coding was used, then
// the octets. Under h2huIfSmaller a tie goes to the plain form, so an empty string is the single
// octet 0x00.
void TkfxHTTP2_HPACK::EncodeString(std::string_view s, std::vector<std::uint8_t>& out) const {
  bool huffman = huffmanStrategy_ == TkfxHPackHuffmanStrategy::h2huAlways;
  std::size_t length = s.size();
  if (huffmanStrategy_ != TkfxHPackHuffmanStrategy::h2huNever) {
    const std::size_t huffmanLength = HuffmanLength(s);
    if (huffmanStrategy_ == TkfxHPackHuffmanStrategy::h2huIfSmaller) huffman = huffmanLength < s.size();
    if (huffman) length = huffmanLength;
  }
  EncodeInteger(out, length, 7, huffman ? 0x80 : 0x00);
  if (huffman) {
    HuffmanEncode(s, out);
  } else {
    out.insert(out.end(), s.begin(), s.end());
  }
}

// Appends one field to out and returns whether the caller must add it to the dynamic table. It
// does not touch the table itself, so a caller may still discard the octets if they do not fit.
bool TkfxHTTP2_HPACK::EncodeField(const TkfxHTTP2_TableEntry& field, std::vector<std::uint8_t>& out) const {
  bool full = false;
  const int index = headerTable_.GetBestMatchingIndex(field, full);
  // A sensitive field stays a never-indexed literal even when a table holds it, so that the flag reaches the
  // peer and any intermediary re-encoding it (RFC 7541 6.2.3); the match still serves as its name index.
  if (full && !field.Sensitive) {
    // An indexed field: {":method", "GET"} is index 2 and becomes the single octet 0x82.
    EncodeInteger(out, static_cast<std::uint64_t>(index), 7, 0x80);
    return false;
  }
  // The default is a literal without indexing, used for a field larger than the whole table:
  // adding it would empty the table and store nothing.
  bool add = false;
  unsigned prefix = 4;
  std::uint8_t pattern = 0x00;
  if (field.Sensitive) {
    pattern = 0x10;
  } else if (headerTable_.MaxDynamicTableSize() >= field.Size()) {
    add = true;
    prefix = 6;
    pattern = 0x40;
  }
  // Index 0 tells the peer that the name follows as a string, so -1 has to be turned into 0 here
  // and the name written right after.
  EncodeInteger(out, index > 0 ? static_cast<std::uint64_t>(index) : 0, prefix, pattern);
  if (index <= 0) EncodeString(field.Name, out);
  EncodeString(field.Value, out);
  return add;
}

// Writes the minimum first and then the final size, or just one update when they are equal. For 0
// followed by 4096 the octets are 0x20, then 0x3F 0xE1 0x1F. The queued values are left for the
// caller to clear once the octets are placed.
void TkfxHTTP2_HPACK::EncodePendingSizeUpdates(std::vector<std::uint8_t>& out) const {
  if (tableSizeUpdateMinValue_ && tableSizeUpdateMinValue_ != tableSizeUpdateFinalValue_) {
    EncodeInteger(out, *tableSizeUpdateMinValue_, 5, 0x20);
  }
  if (tableSizeUpdateFinalValue_) EncodeInteger(out, *tableSizeUpdateFinalValue_, 5, 0x20);
}

void TkfxHTTP2_HPACK::Encode(std::span<std::uint8_t> aBuffer, std::size_t aOffset,
                             std::span<const TkfxHTTP2_TableEntry> aHeaders, std::size_t& UsedBytes,
                             std::size_t& FieldCount) {
  UsedBytes = 0;
  FieldCount = 0;
  repeat_.valid = false;  // the block kept for repeats is no longer the last one encoded
  std::size_t room = aOffset < aBuffer.size() ? aBuffer.size() - aOffset : 0;
  std::uint8_t* dst = aBuffer.data() + std::min(aOffset, aBuffer.size());
  std::vector<std::uint8_t> scratch;
  EncodePendingSizeUpdates(scratch);
  if (scratch.size() > room) return;
  std::copy(scratch.begin(), scratch.end(), dst);
  UsedBytes = scratch.size();
  room -= scratch.size();
  tableSizeUpdateMinValue_.reset();
  tableSizeUpdateFinalValue_.reset();
  for (const TkfxHTTP2_TableEntry& field : aHeaders) {
    scratch.clear();
    const bool add = EncodeField(field, scratch);
    if (scratch.size() > room) return;
    std::copy(scratch.begin(), scratch.end(), dst + UsedBytes);
    UsedBytes += scratch.size();
    room -= scratch.size();
    ++FieldCount;
    if (add) headerTable_.AddItem(field.Name, field.Value);
  }
}

void TkfxHTTP2_HPACK::Encode(std::span<const TkfxHTTP2_TableEntry> aHeaders, std::vector<std::uint8_t>& aOut,
                             bool sameAsLast) {
  const bool sizeUpdates = tableSizeUpdateMinValue_ || tableSizeUpdateFinalValue_;
  const std::uint64_t before = headerTable_.DynamicTable().Changes();
  // The same fields against the same table encode to the same octets: a server's answers mostly repeat.
  if (!sizeUpdates && repeat_.valid && repeat_.tableChanges == before &&
      (sameAsLast || std::equal(aHeaders.begin(), aHeaders.end(), repeat_.fields.begin(), repeat_.fields.end(),
                                [](const TkfxHTTP2_TableEntry& a, const TkfxHTTP2_TableEntry& b) {
                                  return a.Sensitive == b.Sensitive && a.Name == b.Name && a.Value == b.Value;
                                }))) {
    aOut.insert(aOut.end(), repeat_.block.begin(), repeat_.block.end());
    return;
  }
  const std::size_t start = aOut.size();
  EncodePendingSizeUpdates(aOut);
  tableSizeUpdateMinValue_.reset();
  tableSizeUpdateFinalValue_.reset();
  for (const TkfxHTTP2_TableEntry& field : aHeaders) {
    if (EncodeField(field, aOut)) headerTable_.AddItem(field.Name, field.Value);
  }
  // Only a block that left the table as it found it encodes the same next time.
  repeat_.valid = !sizeUpdates && headerTable_.DynamicTable().Changes() == before;
  if (!repeat_.valid) return;
  repeat_.tableChanges = before;
  repeat_.block.assign(aOut.begin() + static_cast<std::ptrdiff_t>(start), aOut.end());
  repeat_.fields.resize(aHeaders.size());
  for (std::size_t i = 0; i < aHeaders.size(); ++i) {
    repeat_.fields[i].Name.assign(aHeaders[i].Name);
    repeat_.fields[i].Value.assign(aHeaders[i].Value);
    repeat_.fields[i].Sensitive = aHeaders[i].Sensitive;
  }
}

// ---------------------------------------------------------------------------------------------------------------
// Decoder

void TkfxHTTP2_HPACK::SetDynamicTableSizeLimit(std::size_t value) {
  dynamicTableSizeLimit_ = value;
  if (value < headerTable_.MaxDynamicTableSize()) decoderUpdateRequired_ = true;
}

// Records the error before throwing, so that later calls fail too: after a bad block the table may
// no longer match the peer's. EndHeaderBlock depends on this, as it has no handler of its own.
void TkfxHTTP2_HPACK::Fail(const std::string& message) {
  failed_ = true;
  failMessage_ = message;
  CompressionError(message);
}

void TkfxHTTP2_HPACK::ResetRepresentation() {
  decoderAddToTable_ = false;
  decoderSensitive_ = false;
  if (decoderCurTask_ < 0) return;  // no task ran (a field indexed in one octet): nothing to clear
  // A negative value means that no representation is in progress; Decode and EndHeaderBlock rely
  // on it.
  decoderCurTask_ = -1;
  for (TkfxHTTP2_DecoderTask& t : decoderTasks_) t = {};
}

// Reads the prefix in in[pos], which must exist, and any continuation octets at hand. Returns the
// octets used; decodeIntDone_ tells whether the number is complete. With a 7-bit prefix, 0xFF 0x00
// gives 127.
std::size_t TkfxHTTP2_HPACK::StartReadInt(std::span<const std::uint8_t> in, std::size_t pos, unsigned prefixBits) {
  const std::uint8_t max = static_cast<std::uint8_t>((1U << prefixBits) - 1);
  decodeIntResult_ = in[pos] & max;
  decodeIntShift_ = 0;
  decodeIntDone_ = decodeIntResult_ < max;
  if (decodeIntDone_) return 1;
  return 1 + ContReadInt(in, pos + 1);
}

// Adds continuation octets, lowest group first, to the value kept in the members. If the input
// ends first, decodeIntDone_ stays false and the next call goes on with the same shift. After a
// 5-bit prefix of 31, the octets 154 and 10 add 26 and 1280, giving 1337.
std::size_t TkfxHTTP2_HPACK::ContReadInt(std::span<const std::uint8_t> in, std::size_t pos) {
  std::size_t used = 0;
  while (pos + used < in.size()) {
    const std::uint8_t octet = in[pos + used++];
    // Five continuation octets carry 35 bits, more than any accepted value; a sixth (even a zero one) means the
    // peer pads without end, so it is refused rather than shifted into nothing.
    if (decodeIntShift_ > 28) Fail(kMsgInvalidInteger);
    decodeIntResult_ += std::uint64_t{octet & 0x7FU} << decodeIntShift_;
    // Tested after each octet, so that an oversized number is refused at once instead of after its
    // last octet.
    if (decodeIntResult_ > kHPackMaxInteger) Fail(kMsgInvalidInteger);
    decodeIntShift_ += 7;
    if ((octet & 0x80) == 0) {
      decodeIntDone_ = true;
      break;
    }
  }
  return used;
}

// Reads a length and its data, in as many calls as the input takes; decodeStrState_ remembers the
// place. Returns the octets used, and decodeStrResult_ is valid once decodeStrDone_ is set. A
// first call needs at least one octet at pos.
std::size_t TkfxHTTP2_HPACK::ReadString(std::span<const std::uint8_t> in, std::size_t pos) {
  std::size_t used = 0;
  decodeStrDone_ = false;
  if (decodeStrState_ == TkfxHPackState::hpstStartDecode) {
    decodeStrHuffman_ = (in[pos] & 0x80) != 0;
    decodeStrBuffer_.clear();
    decodeStrState_ = TkfxHPackState::hpstDecodeLength;
    used = StartReadInt(in, pos, 7);
  } else if (decodeStrState_ == TkfxHPackState::hpstDecodeLength) {
    used = ContReadInt(in, pos);
  }
  if (decodeStrState_ == TkfxHPackState::hpstDecodeLength) {
    if (!decodeIntDone_) return used;
    // Limits the encoded length. HuffmanDecode needs the limit again for its output, since 1000
    // encoded octets can expand to 1600 characters.
    if (decodeIntResult_ > maxStringLength_) Fail(kMsgMaxStringLength);
    decodeStrOctetLength_ = static_cast<std::size_t>(decodeIntResult_);
    decodeStrState_ = TkfxHPackState::hpstDecodeData;
  }
  // Octets are kept as they arrive, so the buffer grows with what the peer actually sent, not with its claim.
  const std::size_t take = std::min(decodeStrOctetLength_ - decodeStrBuffer_.size(), in.size() - (pos + used));
  decodeStrBuffer_.append(reinterpret_cast<const char*>(in.data() + pos + used), take);
  used += take;
  // Reached with less than the full length, the state stays at hpstDecodeData and the next
  // fragment continues the append. A string of length 0 passes at once, without needing another
  // octet.
  if (decodeStrBuffer_.size() < decodeStrOctetLength_) return used;
  if (decodeStrHuffman_) {
    HuffmanDecode(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(decodeStrBuffer_.data()),
                                                decodeStrBuffer_.size()),
                  decodeStrResult_, maxStringLength_);
  } else {
    // A plain string is handed over without copying; the buffer takes the old result's storage and
    // is cleared below.
    decodeStrResult_.swap(decodeStrBuffer_);
  }
  decodeStrBuffer_.clear();
  decodeStrState_ = TkfxHPackState::hpstStartDecode;
  decodeStrDone_ = true;
  return used;
}

// Chooses the representation from the leading bits of the first octet and queues its tasks.
// Returns 1 when that octet is used up, or 0 when its low bits begin an integer that the first
// task has to read from the same octet.
std::size_t TkfxHTTP2_HPACK::DoHandleStartOfPacket(std::span<const std::uint8_t> in, std::size_t pos) {
  using T = TkfxHPackDecoderTaskType;
  const std::uint8_t b = in[pos];
  // A required size update has to come before anything else, or an index could refer to an entry
  // that the smaller table no longer holds.
  if ((b & 0xE0) != 0x20 && decoderUpdateRequired_) Fail(kMsgUpdateRequired);
  // Slot 0 yields the index, size or literal name, slot 1 the value where there is one; the
  // handler task reads them from there. IntData holds the prefix width until the integer is read.
  auto set = [this](T t0, T t1, T t2, std::int32_t prefix) {
    decoderTasks_[0] = {t0, prefix, {}};
    decoderTasks_[1] = {t1, 0, {}};
    decoderTasks_[2] = {t2, 0, {}};
    decoderCurTask_ = 0;
  };
  if (b & 0x80) {  // indexed field
    // With all seven bits set the index goes on in further octets. Otherwise it is complete: 0x82
    // is index 2, {":method", "GET"}.
    if ((b & 0x7F) != 0x7F) {
      // The whole index in this octet (the usual case: a repeated request's fields are all indexed): the field
      // at once, without the task machinery.
      FinishIndexedField(b & 0x7F);
      return 1;
    }
    set(T::hpttStartReadInt, T::hpttHandleFullyIndexed, T::hpttNone, 7);
    return 0;
  }
  if ((b & 0xC0) == 0x40) {  // literal with incremental indexing
    decoderAddToTable_ = true;
    // Index 0 means a literal name, so the octet is finished and two strings follow. Any other low
    // bits start the index of a known name, followed by one string for the value.
    if (b == 0x40) {
      set(T::hpttStartReadString, T::hpttStartReadString, T::hpttHandleNoneIndexed, 0);
      return 1;
    }
    set(T::hpttStartReadInt, T::hpttStartReadString, T::hpttHandleNameIndexed, 6);
    return 0;
  }
  if ((b & 0xE0) == 0x20) {  // dynamic table size update
    // Updates are accepted only at the beginning of a block; the first finished field turns them
    // off.
    if (!decoderAllowTableSizeUpdates_) Fail(kMsgUpdateNotAllowed);
    set(T::hpttStartReadInt, T::hpttHandleTableUpdate, T::hpttNone, 5);
    return 0;
  }
  // Literal never indexed (0x10) or without indexing (0x00).
  decoderSensitive_ = (b & 0x10) != 0;
  if ((b & 0x0F) == 0) {
    set(T::hpttStartReadString, T::hpttStartReadString, T::hpttHandleNoneIndexed, 0);
    return 1;
  }
  set(T::hpttStartReadInt, T::hpttStartReadString, T::hpttHandleNameIndexed, 4);
  return 0;
}

void TkfxHTTP2_HPACK::FinishIndexedField(std::size_t index) {
  const TkfxHTTP2_TableEntry* e = headerTable_.GetItem(index);
  if (e == nullptr) Fail(kMsgIndexNotFound);
  TkfxHTTP2_TableEntry& f = Target();
  f.Name.assign(e->Name);
  f.Value.assign(e->Value);
  FinishHeaderField();
}

void TkfxHTTP2_HPACK::FinishField(std::string name, std::string value) {
  TkfxHTTP2_TableEntry& f = Target();
  f.Name = std::move(name);
  f.Value = std::move(value);
  FinishHeaderField();
}

void TkfxHTTP2_HPACK::FinishHeaderField() {
  TkfxHTTP2_TableEntry& f = Target();
  f.Sensitive = decoderSensitive_;
  decoderHeaderSize_ = f.Size();
  if (decoderAddToTable_) headerTable_.AddItem(f.Name, f.Value);
  ResetRepresentation();
  decoderDone_ = true;
  decoderAllowTableSizeUpdates_ = false;
  if (f.Name.empty()) Fail(kMsgEmptyName);
  decoderListSize_ += decoderHeaderSize_;
  if (decoderListSize_ > maxHeaderListSize_) Fail(kMsgHeaderListSize);
}

// Runs the current task and returns the octets it used. aExecuteMoreTasks turns false when the
// input has run out or a field is complete, and Decode then returns to its caller.
std::size_t TkfxHTTP2_HPACK::DoExecutePendingTask(std::span<const std::uint8_t> in, std::size_t pos,
                                                  bool& aExecuteMoreTasks) {
  using T = TkfxHPackDecoderTaskType;
  TkfxHTTP2_DecoderTask& task = decoderTasks_[static_cast<std::size_t>(decoderCurTask_)];
  aExecuteMoreTasks = true;
  std::size_t used = 0;
  switch (task.Type) {
    case T::hpttStartReadInt:
    case T::hpttContReadInt:
      // The previous octet may have been the last of the fragment, as with a lone 0x40. The task
      // stays queued unchanged, because the readers access in[pos] without a check.
      if (pos >= in.size()) {
        aExecuteMoreTasks = false;
        return 0;
      }
      used = task.Type == T::hpttStartReadInt ? StartReadInt(in, pos, static_cast<unsigned>(task.IntData))
                                              : ContReadInt(in, pos);
      if (!decodeIntDone_) {
        // The changed type makes the next call continue the number; starting again would take a
        // continuation octet for a prefix.
        task.Type = T::hpttContReadInt;
        aExecuteMoreTasks = false;
        return used;
      }
      // Replaces the prefix width with the value read, which the handler task then finds in slot
      // 0.
      task.IntData = static_cast<std::int32_t>(decodeIntResult_);
      ++decoderCurTask_;
      return used;
    case T::hpttStartReadString:
    case T::hpttContReadString:
      if (pos >= in.size()) {
        aExecuteMoreTasks = false;
        return 0;
      }
      used = ReadString(in, pos);
      if (!decodeStrDone_) {
        task.Type = T::hpttContReadString;
        aExecuteMoreTasks = false;
        return used;
      }
      task.StringData = std::move(decodeStrResult_);
      // A moved-from string has an unspecified content, so it is put back to empty.
      decodeStrResult_.clear();
      task.IntData = static_cast<std::int32_t>(task.StringData.size());
      ++decoderCurTask_;
      return used;
    case T::hpttHandleFullyIndexed:
      FinishIndexedField(static_cast<std::size_t>(decoderTasks_[0].IntData));
      aExecuteMoreTasks = false;
      return 0;
    case T::hpttHandleNameIndexed: {
      const TkfxHTTP2_TableEntry* e = headerTable_.GetItem(static_cast<std::size_t>(decoderTasks_[0].IntData));
      if (e == nullptr) Fail(kMsgIndexNotFound);
      // A copy of the name: adding the field may evict the very entry it names (RFC 7541 4.4).
      FinishField(e->Name, std::move(decoderTasks_[1].StringData));
      aExecuteMoreTasks = false;
      return 0;
    }
    case T::hpttHandleNoneIndexed:
      FinishField(std::move(decoderTasks_[0].StringData), std::move(decoderTasks_[1].StringData));
      aExecuteMoreTasks = false;
      return 0;
    case T::hpttHandleTableUpdate: {
      const auto size = static_cast<std::size_t>(decoderTasks_[0].IntData);
      if (size > dynamicTableSizeLimit_) Fail(kMsgTableSizeLimit);
      headerTable_.SetMaxDynamicTableSize(size);
      // The update satisfies a lowered limit. No field results, so aExecuteMoreTasks stays true
      // and Decode goes on with the next representation, which may be a second update.
      decoderUpdateRequired_ = false;
      ResetRepresentation();
      return 0;
    }
    case T::hpttNone:
      break;
  }
  Fail(kMsgInvalidTask);
}

// Decodes from aOffset until one field is complete or the input ends, and returns the octets
// consumed. decoderDone_ tells the two apart. For 0x82 0x86 the first call returns 1 with
// {":method", "GET"}; the next, at offset 1, gives {":scheme", "http"}.
std::size_t TkfxHTTP2_HPACK::Decode(std::span<const std::uint8_t> aBuffer, std::size_t aOffset) {
  if (failed_) CompressionError(failMessage_);
  try {
    decoderDone_ = false;
    std::size_t pos = aOffset;
    for (;;) {
      if (decoderCurTask_ < 0) {
        // The end of the input is tested here only when no task is pending: a handler task uses no
        // octets and must still run after the last one has been read.
        if (pos >= aBuffer.size()) break;
        pos += DoHandleStartOfPacket(aBuffer, pos);
        if (decoderDone_) break;  // a field complete in its first octet
        continue;
      }
      bool more = false;
      pos += DoExecutePendingTask(aBuffer, pos, more);
      if (!more) break;
    }
    return pos - aOffset;
  } catch (const TkfxHTTP2Exception& e) {
    // Covers errors thrown without Fail, such as index 0 in GetItem or a bad code in
    // HuffmanDecode, so that they stop the decoder for good as well.
    failed_ = true;
    failMessage_ = e.what();
    throw;
  }
}

std::size_t TkfxHTTP2_HPACK::Decode(std::span<const std::uint8_t> aBuffer, std::size_t aOffset,
                                    TkfxHTTP2_TableEntry& aField) {
  struct Untarget {
    TkfxHTTP2_TableEntry*& target;
    ~Untarget() { target = nullptr; }
  } untarget{decoderTarget_};
  decoderTarget_ = &aField;
  return Decode(aBuffer, aOffset);
}

// Prepares for a new block; the dynamic table carries over from the previous one. A decoder that
// has failed throws its old error again.
void TkfxHTTP2_HPACK::BeginHeaderBlock() {
  if (failed_) CompressionError(failMessage_);
  ResetRepresentation();
  // If an earlier block was abandoned in the middle of a string, its state would otherwise take
  // the new octets for the rest of that string.
  decodeStrState_ = TkfxHPackState::hpstStartDecode;
  decoderAllowTableSizeUpdates_ = true;
  decoderListSize_ = 0;
}

// Appends the fields completed by this fragment to aHeaders. A representation cut off at its end
// stays pending and is finished by the next fragment, so fragments must be passed in order.
void TkfxHTTP2_HPACK::DecodeFragment(std::span<const std::uint8_t> aFragment,
                                     std::vector<TkfxHTTP2_TableEntry>& aHeaders) {
  std::size_t pos = 0;
  do {
    // Each call with input left uses at least one octet, which is what ends the loop. An empty
    // fragment still makes one call, which reports an earlier failure.
    pos += Decode(aFragment, pos);
    if (decoderDone_) aHeaders.push_back(decoderHeaderField_);
  } while (pos < aFragment.size());
}

void TkfxHTTP2_HPACK::EndHeaderBlock() {
  if (failed_) CompressionError(failMessage_);
  // A pending task means the block ended inside a representation, for example after a string's
  // length but before all its data.
  if (decoderCurTask_ >= 0) Fail(kMsgTruncated);
}

// Decodes a complete block in one call. By the arithmetic here aLength is the end position within
// the buffer, not a count from aOffset: offset 9 and length 50 cover 41 octets. If decoding
// throws, aHeaders keeps the fields finished before the error.
void TkfxHTTP2_HPACK::Decode(std::span<const std::uint8_t> aBuffer, std::size_t aOffset, std::size_t aLength,
                             std::vector<TkfxHTTP2_TableEntry>& aHeaders) {
  if (aOffset > aLength || aLength > aBuffer.size()) throw std::out_of_range("HPACK: block outside the buffer");
  aHeaders.clear();
  BeginHeaderBlock();
  DecodeFragment(aBuffer.subspan(aOffset, aLength - aOffset), aHeaders);
  EndHeaderBlock();
}

}  // namespace corvane
