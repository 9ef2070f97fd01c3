/*
 * Pins down how a delimited string list splits text, joins it back and treats items as name=value
 * pairs. Strict mode looks at the delimiter alone, while classic mode also breaks at spaces and
 * honours double quotes. Name and item lookups ignore case, and a bad index raises EkfxListError.
 */
#include "support/string_list.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/exceptions.h"

namespace corvane {
namespace {

using V = std::vector<std::string>;

TEST(SupportStringList, SplittingStrictVersusClassic) {
  struct Case {
    const char* text;
    V strict;
    V classic;
  };
  const Case cases[] = {
      {"a, b ,\"c d\",", {"a", " b ", "\"c d\"", ""}, {"a", "b", "c d", ""}},
      {"x y", {"x y"}, {"x", "y"}},
      {"\"say \"\"hi\"\"\",z", {"\"say \"\"hi\"\"\"", "z"}, {"say \"hi\"", "z"}},
      {",,", {"", "", ""}, {"", "", ""}},
      {"  ", {"  "}, {}},
      {"", {}, {}},
      {"\"open, end", {"\"open", " end"}, {"open, end"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    TkfxDelimitedStringList list;
    EXPECT_TRUE(list.StrictDelimiter());
    list.SetDelimitedText(c.text);
    EXPECT_EQ(list.Items(), c.strict);
    list.SetStrictDelimiter(false);
    // The same list is loaded a second time, so a match also shows that SetDelimitedText replaces
    // the old items instead of appending.
    list.SetDelimitedText(c.text);
    EXPECT_EQ(list.Items(), c.classic);
  }
}

TEST(SupportStringList, JoiningQuotesOnlyInClassicMode) {
  TkfxDelimitedStringList list;
  for (const char* s : {"a b", "c,d", "e\"f", "g"}) list.Add(s);
  EXPECT_EQ(list.DelimitedText(), "a b,c,d,e\"f,g");
  list.SetStrictDelimiter(false);
  // Items holding a space, the delimiter or a quote get quoted, with inner quotes doubled; a plain
  // g stays bare.
  EXPECT_EQ(list.DelimitedText(), "\"a b\",\"c,d\",\"e\"\"f\",g");

  TkfxDelimitedStringList back;
  back.SetStrictDelimiter(false);
  back.SetDelimitedText(list.DelimitedText());
  EXPECT_EQ(back.Items(), list.Items());

  back.SetDelimiter(';');
  back.SetDelimitedText("x;y z");
  EXPECT_EQ(back.Items(), (V{"x", "y", "z"}));
}

TEST(SupportStringList, NameValuePairs) {
  TkfxDelimitedStringList list;
  list.SetDelimitedText("Host=example.org,Content-Type=text/html,novalue,a=b=c");
  EXPECT_EQ(list.Names(0), "Host");
  EXPECT_EQ(list.ValueFromIndex(1), "text/html");
  EXPECT_EQ(list.Names(2), "");
  EXPECT_EQ(list.ValueFromIndex(2), "");
  EXPECT_EQ(list.Names(3), "a");
  EXPECT_EQ(list.ValueFromIndex(3), "b=c");
  EXPECT_EQ(list.Values("CONTENT-TYPE"), "text/html");
  EXPECT_EQ(list.Values("missing"), "");
  EXPECT_EQ(list.IndexOfName("host"), 0);
  // An item without '=' has no name, so only IndexOf, which compares the whole text, finds it.
  EXPECT_EQ(list.IndexOfName("novalue"), -1);
  EXPECT_EQ(list.IndexOf("NOVALUE"), 2);

  // The entry is found without regard to case but rewritten with the caller's spelling, so Host
  // turns into HOST.
  list.SetValue("HOST", "other");
  EXPECT_EQ(list[0], "HOST=other");
  list.SetValue("New", "1");
  EXPECT_EQ(list[4], "New=1");
  // An empty value removes the pair: five items after New was added, four now.
  list.SetValue("host", "");
  EXPECT_EQ(list.IndexOfName("host"), -1);
  EXPECT_EQ(list.Count(), 4u);
}

TEST(SupportStringList, IndexErrors) {
  TkfxDelimitedStringList list;
  list.Add("a");
  EXPECT_THROW(list.Delete(1), EkfxListError);
  EXPECT_THROW((void)list[1], EkfxListError);
  EXPECT_THROW((void)list.Names(5), EkfxListError);
  list.Delete(0);
  EXPECT_EQ(list.Count(), 0u);
}

}  // namespace
}  // namespace corvane
