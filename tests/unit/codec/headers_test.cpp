#include "codec/headers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvane {
namespace {

// A list is cleared and filled again for each request of a reused record: the room it keeps must never show
// through, whatever the lengths of old and new lines, and a copy is the lines alone.
TEST(HeaderListTest, LinesAfterAClearAreOnlyTheNewOnes) {
  TkfxHeaderList h;
  const std::vector<std::vector<std::pair<std::string, std::string>>> rounds = {
      {{"User-Agent", std::string(200, 'u')}, {"Accept", "a"}, {"X-Long", std::string(1000, 'x')}},
      {{"A", "1"}},
      {{"Accept-Encoding", "gzip, deflate"}, {"B", ""}, {"C", std::string(300, 'c')}, {"D", "4"}},
      {},
      {{"Host", "example"}, {"Cookie", "k=v"}}};
  for (const auto& fields : rounds) {
    h.Clear();
    std::vector<std::string> want;
    for (const auto& [name, value] : fields) {
      h.Add(name, value);
      want.push_back(name + ": " + value);
    }
    EXPECT_EQ(h.Lines(), want);
    const TkfxHeaderList copy = h;
    EXPECT_EQ(copy.Lines(), want);
    for (const auto& [name, value] : fields) EXPECT_EQ(h.Values(name), value);
  }
}

// Look-ups pass over lines by their first character: a name in another case, behind blanks or before blanks
// and the colon is still the name, and a line that only starts like it is not.
TEST(HeaderListTest, LookUpsFindANameInAnyCaseAndSpacing) {
  TkfxHeaderList h;
  for (const char* line : {"Authorizationx: no", "authorization : Basic a", "  AUTHORIZATION: second",
                           "X: Authorization:", "Auth: short", "\tHost:  h  "})
    h.AddLine(line);
  EXPECT_EQ(h.Values("Authorization"), "Basic a");
  EXPECT_TRUE(h.Has("AUTHORIZATION"));
  EXPECT_EQ(h.Values("host"), "h");
  EXPECT_EQ(h.Values("X"), "Authorization:");
  EXPECT_FALSE(h.Has("Authorizationx:"));
  EXPECT_FALSE(h.Has("Accept"));
  EXPECT_EQ(h.Values(""), "");
  h.Remove("authorization");
  EXPECT_EQ(h.Count(), 4u);
  EXPECT_EQ(h.Values("Authorization"), "");
}

}  // namespace
}  // namespace corvane
