#include "http2/hpack.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/json.h"

namespace {

using namespace corvane;
using Bytes = std::vector<std::uint8_t>;
using Fields = std::vector<std::pair<std::string, std::string>>;
using Strategy = TkfxHPackHuffmanStrategy;

Bytes FromHex(std::string_view hex) {
  Bytes out;
  int high = -1;
  for (char c : hex) {
    int v;
    if (c >= '0' && c <= '9') {
      v = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      v = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      v = c - 'A' + 10;
    } else {
      continue;  // spaces between groups
    }
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<std::uint8_t>(high * 16 + v));
      high = -1;
    }
  }
  return out;
}

std::string ToHex(const Bytes& b) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  for (std::uint8_t x : b) {
    s += kHex[x >> 4];
    s += kHex[x & 15];
  }
  return s;
}

Fields ToPairs(const std::vector<TkfxHTTP2_TableEntry>& v) {
  Fields f;
  for (const auto& e : v) f.emplace_back(e.Name, e.Value);
  return f;
}

std::vector<TkfxHTTP2_TableEntry> ToEntries(const Fields& f) {
  std::vector<TkfxHTTP2_TableEntry> v;
  for (const auto& [n, value] : f) v.push_back({n, value, false});
  return v;
}

Fields DecodeWhole(TkfxHTTP2_HPACK& dec, const Bytes& block) {
  std::vector<TkfxHTTP2_TableEntry> out;
  dec.Decode(block, 0, block.size(), out);
  return ToPairs(out);
}

// Feeds the block in pieces ending at the given cut offsets.
Fields DecodePieces(TkfxHTTP2_HPACK& dec, const Bytes& block, const std::vector<std::size_t>& cuts) {
  std::vector<TkfxHTTP2_TableEntry> out;
  dec.BeginHeaderBlock();
  std::size_t from = 0;
  for (std::size_t i = 0; i <= cuts.size(); ++i) {
    const std::size_t to = i < cuts.size() ? cuts[i] : block.size();
    dec.DecodeFragment(std::span<const std::uint8_t>(block).subspan(from, to - from), out);
    from = to;
  }
  dec.EndHeaderBlock();
  return ToPairs(out);
}

Bytes Encode(TkfxHTTP2_HPACK& enc, const Fields& fields) {
  Bytes out;
  enc.Encode(ToEntries(fields), out);
  return out;
}

// ---- the public HPACK story collection ----

std::filesystem::path StoryFolder() {
#ifdef CORVANE_TESTDATA_DIR
  return std::filesystem::path(CORVANE_TESTDATA_DIR) / "hpack";
#else
  // tests/unit/http2/ -> repository root -> ../shared/testdata
  return std::filesystem::path(__FILE__).parent_path() / "../../../../shared/testdata/hpack";
#endif
}

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void AppendUTF8(std::string& out, unsigned cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The JSON reader keeps strings as written; the stories escape a few characters (\u0026 and the like).
std::string Unescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 == s.size()) {
      out += s[i];
      continue;
    }
    const char c = s[++i];
    switch (c) {
      case 'n':
        out += '\n';
        break;
      case 't':
        out += '\t';
        break;
      case 'r':
        out += '\r';
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'u': {
        unsigned cp = static_cast<unsigned>(std::stoul(std::string(s.substr(i + 1, 4)), nullptr, 16));
        i += 4;
        if (cp >= 0xD800 && cp < 0xDC00 && i + 6 < s.size() && s[i + 1] == '\\' && s[i + 2] == 'u') {
          const unsigned low = static_cast<unsigned>(std::stoul(std::string(s.substr(i + 3, 4)), nullptr, 16));
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          i += 6;
        }
        AppendUTF8(out, cp);
        break;
      }
      default:
        out += c;  // \" \\ \/
    }
  }
  return out;
}

struct StoryCase {
  std::optional<std::size_t> tableSize;
  std::optional<Bytes> wire;
  Fields headers;
};

struct Story {
  std::string name;
  std::vector<StoryCase> cases;
};

std::vector<Story> LoadStories() {
  std::vector<Story> stories;
  const std::filesystem::path root = StoryFolder();
  std::vector<std::filesystem::path> files;
  for (const auto& dir : std::filesystem::directory_iterator(root)) {
    if (!dir.is_directory()) continue;
    for (const auto& f : std::filesystem::directory_iterator(dir.path())) {
      if (f.path().extension() == ".json") files.push_back(f.path());
    }
  }
  std::sort(files.begin(), files.end());
  for (const auto& path : files) {
    TkfxJSON doc;
    Story story{path.parent_path().filename().string() + "/" + path.filename().string(), {}};
    if (!doc.Read(ReadFile(path)) || !doc.GetNode("cases")) {
      ADD_FAILURE() << "unreadable story " << story.name;
      continue;
    }
    const IkfxObjectJSON cases = doc.GetNode("cases");
    for (std::size_t i = 0; i < cases->Count(); ++i) {
      const IkfxObjectJSON c = cases->GetItem(i);
      StoryCase sc;
      if (const auto size = c->GetNode("header_table_size")) sc.tableSize = std::stoul(size->ValueText());
      if (const auto wire = c->GetNode("wire")) sc.wire = FromHex(wire->ValueText());
      const IkfxObjectJSON headers = c->GetNode("headers");
      for (std::size_t h = 0; headers && h < headers->Count(); ++h) {
        const IkfxObjectJSON pair = headers->GetItem(h)->GetItem(0);
        sc.headers.emplace_back(Unescape(pair->Name()), Unescape(pair->ValueText()));
      }
      story.cases.push_back(std::move(sc));
    }
    stories.push_back(std::move(story));
  }
  return stories;
}

const std::vector<Story>& Stories() {
  static const std::vector<Story> stories = LoadStories();
  return stories;
}

TEST(HpackTest, DecodesEveryStory) {
  if (!std::filesystem::is_directory(StoryFolder())) GTEST_SKIP() << "HPACK stories not found at " << StoryFolder();
  int decoded = 0;
  for (const Story& story : Stories()) {
    TkfxHTTP2_HPACK dec;  // one connection per story: the dynamic table carries over between its cases
    for (std::size_t i = 0; i < story.cases.size(); ++i) {
      const StoryCase& c = story.cases[i];
      if (!c.wire) continue;
      if (c.tableSize) dec.SetDynamicTableSizeLimit(*c.tableSize);
      try {
        ASSERT_EQ(DecodeWhole(dec, *c.wire), c.headers) << story.name << " case " << i;
      } catch (const std::exception& e) {
        FAIL() << story.name << " case " << i << ": " << e.what();
      }
      ++decoded;
    }
  }
  EXPECT_GT(decoded, 1000);  // the collection was found and read, not skipped case by case
}

TEST(HpackTest, RoundTripsEveryStoryWithEachStrategy) {
  if (!std::filesystem::is_directory(StoryFolder())) GTEST_SKIP() << "HPACK stories not found at " << StoryFolder();
  constexpr Strategy kStrategies[] = {Strategy::h2huNever, Strategy::h2huAlways, Strategy::h2huIfSmaller};
  int blocks = 0;
  for (const Story& story : Stories()) {
    // One encoder and one decoder per strategy, each kept across the story like a connection's pair.
    TkfxHTTP2_HPACK enc[3], dec[3];
    for (int s = 0; s < 3; ++s) enc[s].SetHuffmanStrategy(kStrategies[s]);
    for (std::size_t i = 0; i < story.cases.size(); ++i) {
      const StoryCase& c = story.cases[i];
      std::size_t sizes[3];
      for (int s = 0; s < 3; ++s) {
        if (c.tableSize) enc[s].SetDynamicTableSize(*c.tableSize);
        const Bytes block = Encode(enc[s], c.headers);
        sizes[s] = block.size();
        try {
          ASSERT_EQ(DecodeWhole(dec[s], block), c.headers) << story.name << " case " << i << " strategy " << s;
        } catch (const std::exception& e) {
          FAIL() << story.name << " case " << i << " strategy " << s << ": " << e.what();
        }
        ASSERT_EQ(dec[s].HeaderTable().UsedDynamicTableSize(), enc[s].HeaderTable().UsedDynamicTableSize());
        ASSERT_EQ(dec[s].HeaderTable().DynamicTableLength(), enc[s].HeaderTable().DynamicTableLength());
        ++blocks;
      }
      // The strategies make the same indexing choices, so only the string forms differ: the per-string choice
      // can never lose to either fixed one.
      EXPECT_LE(sizes[2], std::min(sizes[0], sizes[1])) << story.name << " case " << i;
    }
  }
  EXPECT_GT(blocks, 3000);
}

// ---- RFC 7541 Appendix C ----

struct ExampleBlock {
  std::string hex;
  Fields headers;
  std::size_t tableSize;  // dynamic table size after the block
};

struct ExampleSequence {
  const char* name;
  Strategy strategy;             // the one that reproduces the example's octets
  std::size_t encoderTableSize;  // set on the encoder before the first block
  std::vector<ExampleBlock> blocks;
};

const Fields kRequest1 = {{":method", "GET"}, {":scheme", "http"}, {":path", "/"}, {":authority", "www.example.com"}};
const Fields kRequest2 = {{":method", "GET"},
                          {":scheme", "http"},
                          {":path", "/"},
                          {":authority", "www.example.com"},
                          {"cache-control", "no-cache"}};
const Fields kRequest3 = {{":method", "GET"},
                          {":scheme", "https"},
                          {":path", "/index.html"},
                          {":authority", "www.example.com"},
                          {"custom-key", "custom-value"}};
const Fields kResponse1 = {{":status", "302"},
                           {"cache-control", "private"},
                           {"date", "Mon, 21 Oct 2013 20:13:21 GMT"},
                           {"location", "https://www.example.com"}};
const Fields kResponse2 = {{":status", "307"},
                           {"cache-control", "private"},
                           {"date", "Mon, 21 Oct 2013 20:13:21 GMT"},
                           {"location", "https://www.example.com"}};
const Fields kResponse3 = {{":status", "200"},
                           {"cache-control", "private"},
                           {"date", "Mon, 21 Oct 2013 20:13:22 GMT"},
                           {"location", "https://www.example.com"},
                           {"content-encoding", "gzip"},
                           {"set-cookie", "foo=ASDJKHQKBZXOQWEOPIUAXQWEOIU; max-age=3600; version=1"}};

// The response examples assume a 256-octet table from the start; here the encoder says so with a size update
// (3fe101) at the head of the first block, as RFC 7541 4.2 requires of a real encoder.
const std::vector<ExampleSequence> kExamples = {
    {"C.2.1",
     Strategy::h2huNever,
     4096,
     {{"400a637573746f6d2d6b65790d637573746f6d2d686561646572", {{"custom-key", "custom-header"}}, 55}}},
    {"C.3",
     Strategy::h2huNever,
     4096,
     {{"828684410f7777772e6578616d706c652e636f6d", kRequest1, 57},
      {"828684be58086e6f2d6361636865", kRequest2, 110},
      {"828785bf400a637573746f6d2d6b65790c637573746f6d2d76616c7565", kRequest3, 164}}},
    {"C.4",
     Strategy::h2huIfSmaller,
     4096,
     {{"828684418cf1e3c2e5f23a6ba0ab90f4ff", kRequest1, 57},
      {"828684be5886a8eb10649cbf", kRequest2, 110},
      {"828785bf408825a849e95ba97d7f8925a849e95bb8e8b4bf", kRequest3, 164}}},
    {"C.5",
     Strategy::h2huNever,
     256,
     {{"3fe101"
       "4803333032580770726976617465611d4d6f6e2c203231204f637420323031332032303a31333a323120474d546e1768747470"
       "733a2f2f7777772e6578616d706c652e636f6d",
       kResponse1, 222},
      {"4803333037c1c0bf", kResponse2, 222},
      {"88c1611d4d6f6e2c203231204f637420323031332032303a31333a323220474d54c05a04677a69707738666f6f3d4153444a4b"
       "48514b425a584f5157454f50495541585157454f49553b206d61782d6167653d333630303b2076657273696f6e3d31",
       kResponse3, 215}}},
    {"C.6",
     Strategy::h2huAlways,
     256,
     {{"3fe101"
       "488264025885aec3771a4b6196d07abe941054d444a8200595040b8166e082a62d1bff6e919d29ad171863c78f0b97c8e9ae82"
       "ae43d3",
       kResponse1, 222},
      {"4883640effc1c0bf", kResponse2, 222},
      {"88c16196d07abe941054d444a8200595040b8166e084a62d1bffc05a839bd9ab77ad94e7821dd7f2e6c7b335dfdfcd5b3960d5"
       "af27087f3672c1ab270fb5291f9587316065c003ed4ee5b1063d5007",
       kResponse3, 215}}},
};

TEST(HpackTest, AppendixCExamples) {
  for (const ExampleSequence& seq : kExamples) {
    TkfxHTTP2_HPACK enc, dec;
    enc.SetHuffmanStrategy(seq.strategy);
    enc.SetDynamicTableSize(seq.encoderTableSize);
    for (std::size_t i = 0; i < seq.blocks.size(); ++i) {
      const ExampleBlock& b = seq.blocks[i];
      EXPECT_EQ(DecodeWhole(dec, FromHex(b.hex)), b.headers) << seq.name << " block " << i;
      EXPECT_EQ(dec.HeaderTable().UsedDynamicTableSize(), b.tableSize) << seq.name << " block " << i;
      EXPECT_EQ(ToHex(Encode(enc, b.headers)), ToHex(FromHex(b.hex))) << seq.name << " block " << i;
      EXPECT_EQ(enc.HeaderTable().UsedDynamicTableSize(), b.tableSize) << seq.name << " block " << i;
    }
  }
}

// The single-representation examples C.2.2 to C.2.4: nothing is added to the table; never-indexed is reported.
TEST(HpackTest, LiteralFormsLeaveTheTableAlone) {
  struct Case {
    const char* hex;
    Fields headers;
    bool sensitive;
  };
  const Case cases[] = {
      {"040c2f73616d706c652f70617468", {{":path", "/sample/path"}}, false},
      {"100870617373776f726406736563726574", {{"password", "secret"}}, true},
      {"82", {{":method", "GET"}}, false},
  };
  for (const Case& c : cases) {
    TkfxHTTP2_HPACK dec;
    std::vector<TkfxHTTP2_TableEntry> out;
    const Bytes block = FromHex(c.hex);
    dec.Decode(block, 0, block.size(), out);
    EXPECT_EQ(ToPairs(out), c.headers) << c.hex;
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].Sensitive, c.sensitive) << c.hex;
    EXPECT_EQ(dec.HeaderTable().DynamicTableLength(), 0u) << c.hex;
  }
}

TEST(HpackTest, IntegerRepresentation) {
  struct Case {
    std::uint64_t value;
    unsigned prefix;
    const char* hex;
  };
  const Case cases[] = {
      {10, 5, "0a"},                   // C.1.1
      {1337, 5, "1f9a0a"},             // C.1.2
      {42, 8, "2a"},                   // C.1.3
      {127, 7, "7f00"},                // exactly the prefix maximum takes a zero continuation octet
      {126, 7, "7e"},                  //
      {15, 4, "0f00"},                 //
      {2147483647, 5, "1fe0ffffff07"}  // the largest accepted value
  };
  for (const Case& c : cases) {
    Bytes out;
    TkfxHTTP2_HPACK::EncodeInteger(out, c.value, c.prefix, 0);
    EXPECT_EQ(ToHex(out), c.hex) << c.value;
    EXPECT_EQ(TkfxHTTP2_HPACK::EncodedIntegerLength(c.value, c.prefix), out.size()) << c.value;
  }
}

// ---- splits ----

// Blocks that cross every reader state: multi-octet integers (size update, name index, string length), raw and
// Huffman literals, never-indexed, and references to entries added earlier in the same block.
const char* const kSplitBlocks[] = {
    // C.4.1, C.4.2 and C.4.3 run together as one block.
    "828684418cf1e3c2e5f23a6ba0ab90f4ff828684be5886a8eb10649cbf828785bf408825a849e95ba97d7f8925a849e95bb8e8b4bf",
    // C.6.1 to C.6.3 after a size update to 256: Huffman with evictions.
    "3fe101488264025885aec3771a4b6196d07abe941054d444a8200595040b8166e082a62d1bff6e919d29ad171863c78f0b97c8e9"
    "ae82ae43d34883640effc1c0bf88c16196d07abe941054d444a8200595040b8166e084a62d1bffc05a839bd9ab77ad94e7821dd7"
    "f2e6c7b335dfdfcd5b3960d5af27087f3672c1ab270fb5291f9587316065c003ed4ee5b1063d5007",
};

// A block built here: two size updates (one of three octets), a name index past a 4-bit prefix (58, user-agent),
// a 200-octet raw value (two-octet length), a never-indexed Huffman literal and a dynamic reference.
Bytes BuiltSplitBlock() {
  Bytes b = FromHex(
      "20"
      "3fe11f");  // size 0, then 4096
  TkfxHTTP2_HPACK::EncodeInteger(b, 58, 4, 0x00);
  const std::string longValue(200, 'v');
  TkfxHTTP2_HPACK::EncodeInteger(b, longValue.size(), 7, 0x00);
  b.insert(b.end(), longValue.begin(), longValue.end());
  b.push_back(0x10);
  for (std::string_view s : {"authorization", "Basic c2VjcmV0"}) {
    TkfxHTTP2_HPACK::EncodeInteger(b, TkfxHTTP2_HPACK::HuffmanLength(s), 7, 0x80);
    TkfxHTTP2_HPACK::HuffmanEncode(s, b);
  }
  const Bytes tail = FromHex("400a637573746f6d2d6b65790d637573746f6d2d686561646572be");  // C.2.1, then index 62
  b.insert(b.end(), tail.begin(), tail.end());
  return b;
}

TEST(HpackTest, EverySplitDecodesTheSame) {
  std::vector<Bytes> blocks;
  for (const char* hex : kSplitBlocks) blocks.push_back(FromHex(hex));
  blocks.push_back(BuiltSplitBlock());
  for (const Bytes& block : blocks) {
    TkfxHTTP2_HPACK reference;
    const Fields expected = DecodeWhole(reference, block);
    ASSERT_FALSE(expected.empty());
    auto same = [&](const std::vector<std::size_t>& cuts) {
      TkfxHTTP2_HPACK dec;
      const Fields got = DecodePieces(dec, block, cuts);
      EXPECT_EQ(got, expected) << "cuts at " << ::testing::PrintToString(cuts);
      EXPECT_EQ(dec.HeaderTable().UsedDynamicTableSize(), reference.HeaderTable().UsedDynamicTableSize());
      return got == expected;
    };
    std::vector<std::size_t> every;
    for (std::size_t i = 1; i < block.size(); ++i) every.push_back(i);
    same(every);  // octet by octet
    for (std::size_t i = 0; i <= block.size(); ++i) {
      for (std::size_t j = i; j <= block.size(); ++j) {
        if (!same({i, j})) return;  // one report per block is enough
      }
    }
  }
  // The built block's fields, checked once in full.
  TkfxHTTP2_HPACK dec;
  const Fields built = DecodeWhole(dec, BuiltSplitBlock());
  const Fields want = {{"user-agent", std::string(200, 'v')},
                       {"authorization", "Basic c2VjcmV0"},
                       {"custom-key", "custom-header"},
                       {"custom-key", "custom-header"}};
  EXPECT_EQ(built, want);
}

// ---- errors ----

TEST(HpackTest, RejectsMalformedBlocks) {
  struct Case {
    const char* what;
    const char* hex;
    const char* message;
    std::size_t maxString = kHPackDefaultMaxStringLength;
    std::size_t maxList = kHPackDefaultMaxHeaderListSize;
    std::size_t tableLimit = kHPackDefaultTableSize;
  };
  const Case cases[] = {
      {"index 0", "80", "Header cannot be found by index."},
      {"index past the static table", "be", "Table Header item not found."},
      {"name index past the table", "7e0161", "Table Header item not found."},
      {"index past the dynamic table", "400161016182c0", "Table Header item not found."},
      {"integer above 2^31-1", "3fe1ffffff07", "Invalid Integer."},
      {"integer overflowing 64 bits", "ffffffffffffffffffffff0f", "Invalid Integer."},
      {"integer padded with zero octets", "ff808080808000", "Invalid Integer."},
      {"padding longer than 7 bits", "0081ff0161", "Padding exceeds 7 bits"},
      {"padding with a zero bit", "0081180161", "Invalid padding"},
      {"EOS inside a string", "0084ffffffff0161", "Encountered EOS in huffman code"},
      {"size update above the limit", "3fe21f", "Table size limit exceeded"},
      {"size update after a field", "8220", "Table update is not allowed."},
      {"truncated inside an integer", "ff", "Header block truncated"},
      {"truncated before the value", "8241", "Header block truncated"},
      {"truncated inside a raw string", "4005616263", "Header block truncated"},
      {"truncated inside a Huffman string", "4083a8eb", "Header block truncated"},
      {"empty name", "000000", "HPACK: field name cannot be empty."},
      {"raw string above the limit", "0005616263646501", "Maximum string length exceeded", 4},
      {"Huffman string decoding above the limit", "00841084210801", "Maximum string length exceeded", 4},
      {"header list above the limit", "8282", "Header list size exceeded", kHPackDefaultMaxStringLength, 50},
      {"limit lowered, no size update", "82", "Table size update required", kHPackDefaultMaxStringLength,
       kHPackDefaultMaxHeaderListSize, 256},
  };
  for (const Case& c : cases) {
    const Bytes block = FromHex(c.hex);
    std::vector<std::size_t> everyOctet;
    for (std::size_t i = 1; i < block.size(); ++i) everyOctet.push_back(i);
    for (bool split : {false, true}) {
      TkfxHTTP2_HPACK dec;
      dec.SetMaxStringLength(c.maxString);
      dec.SetMaxHeaderListSize(c.maxList);
      dec.SetDynamicTableSizeLimit(c.tableLimit);
      try {
        DecodePieces(dec, block, split ? everyOctet : std::vector<std::size_t>{});
        ADD_FAILURE() << c.what << ": decoded without error";
        continue;
      } catch (const TkfxHTTP2Exception& e) {
        EXPECT_STREQ(e.what(), c.message) << c.what << (split ? " (octet by octet)" : "");
        EXPECT_EQ(e.ErrorCode(), Th2ErrorCodes::h2erCOMPRESSION_ERROR) << c.what;
        EXPECT_EQ(e.ErrorResponse(), Th2ErrorResponse::h2errGO_AWAY) << c.what;
        EXPECT_EQ(e.StreamIdentifier(), 0) << c.what;
      }
      // The context is lost: the next block is refused too, even a valid one.
      EXPECT_TRUE(dec.Failed()) << c.what;
      std::vector<TkfxHTTP2_TableEntry> out;
      const Bytes valid = FromHex("82");
      EXPECT_THROW(dec.Decode(valid, 0, valid.size(), out), TkfxHTTP2Exception) << c.what;
    }
  }
}

TEST(HpackTest, AcceptsLimitsExactly) {
  // Each block sits right at a limit that a case above exceeds by one.
  struct Case {
    const char* what;
    const char* hex;
    Fields headers;
    std::size_t maxString = kHPackDefaultMaxStringLength;
    std::size_t maxList = kHPackDefaultMaxHeaderListSize;
    std::size_t tableLimit = kHPackDefaultTableSize;
  };
  const Case cases[] = {
      {"size update to the limit, then a field", "3fe11f203fe11f82", {{":method", "GET"}}},
      {"padding of 7 one-bits", "00811f0161", {{"a", "a"}}},  // 'a' is 00011, then 111
      {"raw string at the limit", "000461626364016a", {{"abcd", "j"}}, 4},
      {"header list at the limit", "82", {{":method", "GET"}}, kHPackDefaultMaxStringLength, 42},
      {"limit lowered, size update first",
       "3fe10182",
       {{":method", "GET"}},
       kHPackDefaultMaxStringLength,
       kHPackDefaultMaxHeaderListSize,
       256},
  };
  for (const Case& c : cases) {
    TkfxHTTP2_HPACK dec;
    dec.SetMaxStringLength(c.maxString);
    dec.SetMaxHeaderListSize(c.maxList);
    dec.SetDynamicTableSizeLimit(c.tableLimit);
    EXPECT_EQ(DecodeWhole(dec, FromHex(c.hex)), c.headers) << c.what;
  }
}

// ---- tables ----

// An entry larger than the whole table empties it and decoding goes on (RFC 7541 4.4).
TEST(HpackTest, OversizedEntryEmptiesTheTable) {
  TkfxHTTP2_HPACK dec;
  // Table of 64 octets; "a: b" (34) fits, then a 40-octet value (73) does not; then index 62 must be absent.
  const Bytes first = FromHex(
      "3f21"
      "4001610162"
      "be");
  EXPECT_EQ(DecodeWhole(dec, first), (Fields{{"a", "b"}, {"a", "b"}}));
  EXPECT_EQ(dec.HeaderTable().UsedDynamicTableSize(), 34u);
  Bytes second = FromHex("400161");
  TkfxHTTP2_HPACK::EncodeInteger(second, 40, 7, 0);
  second.insert(second.end(), 40, 'x');
  second.push_back(0x82);
  EXPECT_EQ(DecodeWhole(dec, second), (Fields{{"a", std::string(40, 'x')}, {":method", "GET"}}));
  EXPECT_EQ(dec.HeaderTable().DynamicTableLength(), 0u);
  EXPECT_EQ(dec.HeaderTable().UsedDynamicTableSize(), 0u);
  const Bytes third = FromHex("be");
  EXPECT_THROW(DecodeWhole(dec, third), TkfxHTTP2Exception);
}

// Sizes count octets, whatever they are: a value that is not UTF-8 (or is multi-octet UTF-8) must size the same
// on both ends, or the tables drift apart and later indices point at the wrong fields.
TEST(HpackTest, NonAsciiOctetsAreSizedAsOctets) {
  const std::string value("\xff\xfe\xc3\xa9\x00z", 6);
  const Fields fields = {{"x-raw", value}, {"x-raw", value}, {"\xc3\xa9t\xc3\xa9", "\x80"}};
  for (Strategy s : {Strategy::h2huNever, Strategy::h2huAlways}) {
    TkfxHTTP2_HPACK enc, dec;
    enc.SetHuffmanStrategy(s);
    EXPECT_EQ(DecodeWhole(dec, Encode(enc, fields)), fields);
    EXPECT_EQ(dec.HeaderTable().UsedDynamicTableSize(), (5 + 6 + 32) + (5 + 1 + 32));
    EXPECT_EQ(enc.HeaderTable().UsedDynamicTableSize(), dec.HeaderTable().UsedDynamicTableSize());
    // The second occurrence went out as one indexed octet.
    EXPECT_EQ(DecodeWhole(dec, FromHex("bf")), (Fields{{"x-raw", value}}));
  }
}

TEST(HpackTest, DynamicTableEvictsOldestFirst) {
  TkfxHTTP2_DynamicTable t;
  t.SetMaxTableSize(100);
  t.AddItem("a", "1");  // 34
  t.AddItem("b", "2");  // 34
  t.AddItem("c", "3");  // 34: evicts a
  ASSERT_EQ(t.Count(), 2u);
  EXPECT_EQ(t.GetItem(0)->Name, "c");
  EXPECT_EQ(t.GetItem(1)->Name, "b");
  EXPECT_EQ(t.UsedSize(), 68u);
  t.SetMaxTableSize(40);  // keeps only the newest
  ASSERT_EQ(t.Count(), 1u);
  EXPECT_EQ(t.GetItem(0)->Name, "c");
  EXPECT_TRUE(t.DeleteItem(0));
  EXPECT_FALSE(t.DeleteItem(0));
  EXPECT_EQ(t.UsedSize(), 0u);
}

// ---- encoder choices ----

TEST(HpackTest, EncoderChoosesTheRepresentation) {
  struct Case {
    const char* what;
    Strategy strategy;
    std::size_t tableSize;
    TkfxHTTP2_TableEntry field;
    const char* hex;           // the field's encoding (after any size update)
    std::size_t tableEntries;  // entries in the table afterwards
  };
  const Case cases[] = {
      {"static full match", Strategy::h2huIfSmaller, 4096, {":method", "GET"}, "82", 0},
      {"static name, new value", Strategy::h2huNever, 4096, {":method", "PUT"}, "4203505554", 1},
      {"new name", Strategy::h2huNever, 4096, {"a", "b"}, "4001610162", 1},
      {"sensitive: never indexed", Strategy::h2huNever, 4096, {"authorization", "k", true}, "1f08016b", 0},
      {"sensitive, though in the static table", Strategy::h2huNever, 4096, {"accept-charset", "", true}, "1f0000", 0},
      {"sensitive with a new name", Strategy::h2huNever, 4096, {"x", "k", true}, "100178016b", 0},
      // "x" + 31 octets + 32 = 64: fits a 64-octet table exactly, so it is indexed ...
      {"entry the size of the table",
       Strategy::h2huNever,
       64,
       {"x", std::string(31, 'v')},
       "3f21"
       "400178"
       "1f"
       "76767676767676767676767676767676767676767676767676767676767676",
       1},
      // ... one octet more and it goes without indexing.
      {"entry one octet larger than the table",
       Strategy::h2huNever,
       64,
       {"x", std::string(32, 'v')},
       "3f21"
       "000178"
       "20"
       "7676767676767676767676767676767676767676767676767676767676767676",
       0},
      {"Huffman not shorter: raw", Strategy::h2huIfSmaller, 4096, {":status", "307"}, "4803333037", 1},
      {"Huffman shorter", Strategy::h2huIfSmaller, 4096, {":status", "302"}, "48826402", 1},
      {"Huffman always", Strategy::h2huAlways, 4096, {":status", "307"}, "4883640eff", 1},
      {"a date, indexed like any field", Strategy::h2huNever, 4096, {"date", "x"}, "610178", 1},
  };
  for (const Case& c : cases) {
    TkfxHTTP2_HPACK enc, dec;
    enc.SetHuffmanStrategy(c.strategy);
    enc.SetDynamicTableSize(c.tableSize);
    const TkfxHTTP2_TableEntry entries[] = {c.field};
    Bytes block;
    enc.Encode(entries, block);
    EXPECT_EQ(ToHex(block), ToHex(FromHex(c.hex))) << c.what;
    EXPECT_EQ(enc.HeaderTable().DynamicTableLength(), c.tableEntries) << c.what;
    std::vector<TkfxHTTP2_TableEntry> out;
    dec.Decode(block, 0, block.size(), out);
    ASSERT_EQ(out.size(), 1u) << c.what;
    EXPECT_EQ(out[0].Name, c.field.Name) << c.what;
    EXPECT_EQ(out[0].Value, c.field.Value) << c.what;
    EXPECT_EQ(out[0].Sensitive, c.field.Sensitive) << c.what;
    EXPECT_EQ(dec.HeaderTable().DynamicTableLength(), c.tableEntries) << c.what;
  }
}

TEST(HpackTest, EncoderSignalsTableSizeChanges) {
  struct Case {
    std::vector<std::size_t> sizes;  // set one after the other before the block
    const char* prefix;              // the size updates the block must start with
  };
  const Case cases[] = {
      {{4096}, ""},                    // unchanged: nothing to say
      {{100}, "3f45"},                 // one change
      {{100, 50, 300}, "3f133f8d02"},  // the smallest, then the final
      {{50, 300, 50}, "3f13"},         // smallest equals final: said once
      {{0, 4096}, "203fe11f"},         // emptied, then restored
      {{8192}, ""},                    // capped at the limit, which is the current size
  };
  for (const Case& c : cases) {
    TkfxHTTP2_HPACK enc, dec;
    // Entries made before the change, so the decoder's table must follow the evictions too.
    DecodeWhole(dec, Encode(enc, {{"custom-key", "custom-header"}, {"a", std::string(60, 'b')}}));
    for (std::size_t s : c.sizes) enc.SetDynamicTableSize(s);
    const Bytes block = Encode(enc, {{":method", "GET"}});
    EXPECT_EQ(ToHex(block), std::string(c.prefix) + "82") << c.prefix;
    EXPECT_EQ(DecodeWhole(dec, block), (Fields{{":method", "GET"}}));
    EXPECT_EQ(dec.HeaderTable().MaxDynamicTableSize(), enc.HeaderTable().MaxDynamicTableSize()) << c.prefix;
    EXPECT_EQ(dec.HeaderTable().UsedDynamicTableSize(), enc.HeaderTable().UsedDynamicTableSize()) << c.prefix;
    // The updates are said once.
    EXPECT_EQ(ToHex(Encode(enc, {{":method", "GET"}})), "82");
  }
}

// Repeated answers: a block is repeated as it was only while the table is the one it was encoded against. A
// stale repeat would name entries that have moved, which the decoder's table shows at once.
TEST(HpackTest, RepeatedFieldsFollowTheTable) {
  TkfxHTTP2_HPACK enc, dec;
  const Fields answer = {{":status", "200"}, {"content-type", "text/html"}, {"server", "s"}};
  Bytes first = Encode(enc, answer);  // adds two entries
  EXPECT_EQ(DecodeWhole(dec, first), answer);
  const Bytes indexed = Encode(enc, answer);
  EXPECT_EQ(DecodeWhole(dec, indexed), answer);
  EXPECT_EQ(indexed, Encode(enc, answer));  // repeated as it was
  EXPECT_EQ(DecodeWhole(dec, indexed), answer);
  // A block written into a buffer adds an entry: the two above now sit one place further.
  std::vector<std::uint8_t> buffer(64);
  std::size_t used = 0, count = 0;
  const auto added = ToEntries({{"x-new", "1"}});
  enc.Encode(buffer, 0, added, used, count);
  ASSERT_EQ(count, 1u);
  EXPECT_EQ(DecodeWhole(dec, Bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(used))),
            (Fields{{"x-new", "1"}}));
  const Bytes moved = Encode(enc, answer);
  EXPECT_NE(moved, indexed);
  EXPECT_EQ(DecodeWhole(dec, moved), answer);
  enc.SetDynamicTableSize(0);  // empties the table: the next block says so and names no entry
  EXPECT_EQ(DecodeWhole(dec, Encode(enc, answer)), answer);
  EXPECT_EQ(DecodeWhole(dec, Encode(enc, answer)), answer);
  EXPECT_EQ(dec.HeaderTable().DynamicTableLength(), 0u);
}

// A block written into a small buffer stops before the first field that does not fit; the rest follows in a
// second call (as a CONTINUATION would carry it) and the whole decodes as one block.
TEST(HpackTest, EncoderStopsAtTheBufferEnd) {
  const Fields fields = kRequest3;
  TkfxHTTP2_HPACK enc, dec;
  enc.SetHuffmanStrategy(Strategy::h2huNever);
  enc.SetDynamicTableSize(1000);  // a pending size update (3fc907) goes first
  const std::vector<TkfxHTTP2_TableEntry> entries = ToEntries(fields);
  std::uint8_t buffer[32];
  std::size_t used = 0, count = 0;
  enc.Encode(buffer, 10, entries, used, count);
  // 22 octets of room: the size update and three indexed fields (6 octets); the authority, new to this table,
  // takes 17 more and waits.
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(used, 6u);
  EXPECT_EQ(enc.HeaderTable().DynamicTableLength(), 0u);
  Bytes block(buffer + 10, buffer + 10 + used);
  std::size_t done = count;
  while (done < entries.size()) {
    enc.Encode(buffer, 0, std::span<const TkfxHTTP2_TableEntry>(entries).subspan(done), used, count);
    ASSERT_GT(count, 0u);
    block.insert(block.end(), buffer, buffer + used);
    done += count;
  }
  EXPECT_EQ(enc.HeaderTable().DynamicTableLength(), 2u);
  EXPECT_EQ(DecodeWhole(dec, block), fields);
  EXPECT_EQ(dec.HeaderTable().UsedDynamicTableSize(), enc.HeaderTable().UsedDynamicTableSize());
  // Nothing fits: nothing is written and nothing is recorded.
  enc.Encode(buffer, 32, entries, used, count);
  EXPECT_EQ(used, 0u);
  EXPECT_EQ(count, 0u);
}

}  // namespace
