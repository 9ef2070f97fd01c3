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

}  // namespace
