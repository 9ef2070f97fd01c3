#include "support/text.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace corvane {
namespace {

TEST(SupportText, MatchesMask) {
  struct Case {
    const char* text;
    const char* mask;
    bool match;
  };
  const Case cases[] = {
      {"GET /index.html HTTP/1.1", "GET *", true},
      {"get /x", "GET *", true},
      {"GET", "GET *", false},
      {"POST /x", "GET *", false},
      {"GET /a HTTP/1.0", "*HTTP/1.*", true},
      {"GET /a http/1.1", "*HTTP/1.*", true},
      {"GET /a HTTP/2", "*HTTP/1.*", false},
      {"abc", "a?c", true},
      {"ac", "a?c", false},
      {"abbc", "a?c", false},
      {"", "*", true},
      {"", "", true},
      {"a", "", false},
      {"", "?", false},
      {"abc", "*c", true},
      {"abcd", "*c", false},
      {"acb", "a*b*c", false},
      {"mississippi", "*sip*", true},
      {"mississippi", "m*iss*ppi", true},
      {"aaa", "a*a", true},
      {"ab", "a**b", true},
      // A last '*' ends the match at once, whether reached first or after an earlier star backtracked.
      {"GET /a?x=1 HTTP/1.1", "GET *", true},
      {"GEX /a", "GET *", false},
      {"acbzz", "a*b*", true},
      {"accc", "a*b*", false},
      {"xa", "a*", false},
      {"ab*", "ab[*]*", true},
      {"file7.txt", "file[0-9].txt", true},
      {"fileX.txt", "file[0-9].txt", false},
      {"fileX.txt", "file[!0-9].txt", true},
      {"file7.txt", "file[!0-9].txt", false},
      {"B", "[a-c]", true},
      {"b", "[A-C]", true},
      {"d", "[a-c]", false},
      {"y", "[xyz]", true},
      {"-", "[a-]", true},
      {"x.y", "[a-z].[!a-x]", true},
      {"[ab", "[ab", true},  // unclosed set: '[' is literal
      {"xab", "[ab", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TextMatchesMask(c.text, c.mask), c.match) << '"' << c.text << "\" vs \"" << c.mask << '"';
  }
}

TEST(SupportText, MaskMatchingStaysFastOnPathologicalInput) {
  const std::string text(20000, 'a');
  auto start = std::chrono::steady_clock::now();
  // With no b in the text, every way of sharing 20000 letters among the stars fails, which is the
  // worst case for a backtracking matcher. The next line appends a b to show that the same mask
  // can still match.
  EXPECT_FALSE(TextMatchesMask(text, "*a*a*a*a*a*a*a*a*a*b"));
  EXPECT_TRUE(TextMatchesMask(text + "b", "*a*a*a*a*a*a*a*a*a*b"));
  EXPECT_FALSE(TextMatchesMask(text, "*?*?*?*?*?*?*?*?*?b"));
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  EXPECT_LT(ms, 2000);  // exponential backtracking would not finish at all
}

TEST(SupportText, CaseInsensitiveHelpers) {
  EXPECT_TRUE(TextContains("Hello World", "WORLD"));
  EXPECT_TRUE(TextContains("abc", ""));
  EXPECT_FALSE(TextContains("ab", "abc"));
  EXPECT_FALSE(TextContains("Hello", "lol"));
  EXPECT_TRUE(SameText("Content-Type", "content-TYPE"));
  EXPECT_FALSE(SameText("abc", "abd"));
  EXPECT_FALSE(SameText("abc", "ab"));
  // Octets that differ in the case bit alone but are not letters (nor ASCII) stay different.
  for (auto [a, b] : {std::pair{"@", "`"}, {"[", "{"}, {"^", "~"}, {"\x01", "!"}, {"\xC4", "\xE4"}, {"Z", "z"}})
    EXPECT_EQ(SameText(a, b), std::string_view(a) == "Z") << a << " " << b;
  EXPECT_TRUE(StartsText("multipart/", "Multipart/Form-Data"));
  // The prefix is the first argument, and one longer than the text cannot match.
  EXPECT_FALSE(StartsText("multipart/form-data; x", "multipart/"));
  EXPECT_EQ(LowerCase("AbC-1\xC4"), "abc-1\xC4");  // bytes above ASCII untouched
  EXPECT_EQ(UpperCase("aBc"), "ABC");
  EXPECT_EQ(Trim("\t a b \r\n"), "a b");
  EXPECT_EQ(Trim("  "), "");
}

TEST(SupportText, SplitStringKeepsEmptyPieces) {
  using V = std::vector<std::string>;
  EXPECT_EQ(SplitString("a,,b", ','), (V{"a", "", "b"}));
  EXPECT_EQ(SplitString("a,", ','), (V{"a", ""}));
  EXPECT_EQ(SplitString(",", ','), (V{"", ""}));
  EXPECT_EQ(SplitString("abc", ','), (V{"abc"}));
  // Empty text gives no pieces at all, whereas a lone delimiter gives two empty ones.
  EXPECT_EQ(SplitString("", ','), V{});
}

TEST(SupportText, NewGUIDTextIsUpperHexAndUnique) {
  std::string a = NewGUIDText(), b = NewGUIDText();
  // 32 hex digits make 128 bits, so there is no room for hyphens or braces.
  ASSERT_EQ(a.size(), 32u);
  for (char c : a) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')) << a;
  EXPECT_NE(a, b);
}

TEST(SupportText, Base64BothAlphabetsAndStrictDecoding) {
  // RFC 4648 section 10 vectors, and bytes that use the two characters the alphabets differ in.
  const std::pair<std::string, std::string> vectors[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"}, {"\xfb\xff\xbf", "+/+/"}};
  for (const auto& [plain, encoded] : vectors) {
    EXPECT_EQ(Base64Encode(plain), encoded);
    EXPECT_EQ(Base64Decode(encoded), plain) << encoded;
    std::string url = encoded;
    // Derives the URL form from the standard one by swapping two characters and then dropping the
    // padding: "Zg==" becomes "Zg" and "+/+/" becomes "-_-_".
    for (char& c : url) c = c == '+' ? '-' : c == '/' ? '_' : c;
    while (!url.empty() && url.back() == '=') url.pop_back();
    EXPECT_EQ(Base64UrlEncode(plain), url);
    EXPECT_EQ(Base64UrlDecode(url), plain) << url;
    // The URL decoder also takes the padded standard text unless it holds + or /, so "+/+/" is the
    // one vector refused here.
    EXPECT_EQ(Base64UrlDecode(encoded).has_value(), encoded.find_first_of("+/") == std::string::npos);
  }
  // Each refused for its own reason: impossible length, bad character, misplaced padding, non-zero leftover bits.
  for (const char* bad : {"Z", "Zg=", "Zg===", "Z g=", "Zg=a", "=Zg=", "YR==", "Zm9=", "Zm9v\n"})
    EXPECT_FALSE(Base64Decode(bad).has_value()) << bad;
  // In "Zh" the h stands for 33, binary 100001. Only its top two bits belong to the decoded byte,
  // and the remaining 0001 is not zero, so the text is refused; g, 100000, would pass.
  for (const char* bad : {"Z", "Zh", "Zm+", "Zm9v/", "Zg=x"}) EXPECT_FALSE(Base64UrlDecode(bad).has_value()) << bad;
  EXPECT_EQ(Base64UrlDecode("Zg=="), "f");  // padding is optional in the URL form
}

TEST(SupportText, ConstantTimeEqualsIsPlainEquality) {
  EXPECT_TRUE(ConstantTimeEquals("", ""));
  EXPECT_TRUE(ConstantTimeEquals("s3:cret", "s3:cret"));
  EXPECT_FALSE(ConstantTimeEquals("s3:cret", "s3:creT"));
  EXPECT_FALSE(ConstantTimeEquals("s3:cret", "s3:cre"));
  // The explicit length keeps the embedded null in the strings. A comparison that stopped there
  // would miss the differing last byte.
  EXPECT_FALSE(ConstantTimeEquals(std::string("a\0b", 3), std::string("a\0c", 3)));
}

}  // namespace
}  // namespace corvane
