#include "codec/headers.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <string>
#include <thread>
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

// A packed list answers as the lines did, before and after packing, for lines of every shape (empty ones, CRs
// inside, none at all); one whose lines hold an LF cannot be packed and stays as it was.
TEST(PackedHeaderListTest, AnswersTheSameBeforeAndAfterPacking) {
  const std::vector<std::vector<std::string>> cases = {
      {"GET /chat?x=1 HTTP/1.1", "Host: example.com", "Upgrade: websocket", "Sec-WebSocket-Key: abc=="},
      {"GET / HTTP/1.1", "", "X-Empty:", "X-CR: a\rb"},
      {},
      {"GET / HTTP/1.1", "X-LF: a\nb"}};
  for (const auto& lines : cases) {
    TkfxPackedHeaderList h;
    EXPECT_TRUE(h.IsEmpty());
    for (const auto& l : lines) h.AddLine(l);
    const bool packable = std::none_of(lines.begin(), lines.end(), [](auto& l) { return l.find('\n') != l.npos; });
    h.Pack();
    EXPECT_EQ(h.Packed(), packable && !lines.empty());
    EXPECT_EQ(h.Lines(), lines);
    EXPECT_EQ(h.Count(), lines.size());
    if (!lines.empty()) EXPECT_EQ(h[0], lines[0]);
    EXPECT_EQ(h.Values("Host"), lines.size() > 1 && lines[1] == "Host: example.com" ? "example.com" : "");
    EXPECT_FALSE(h.Packed());  // asked for: made again, and kept
    h.Pack();
    h.Clear();
    EXPECT_TRUE(h.IsEmpty());
    h.AddLine("Next: 1");
    EXPECT_EQ(h.Lines(), std::vector<std::string>{"Next: 1"});
  }
  TkfxPackedHeaderList answer;
  TkfxHeaderList made;
  made.Add("Upgrade", "websocket");
  answer = std::move(made);
  answer.Pack();
  const TkfxHeaderList& seen = answer;
  EXPECT_EQ(seen.Text(), "Upgrade: websocket\r\n");
}

// Several threads asking a packed list for its lines at once all get the one copy made (TSan checks the rest).
TEST(PackedHeaderListTest, LinesAreMadeOnceForConcurrentReaders) {
  TkfxPackedHeaderList h;
  for (int i = 0; i < 20; ++i) h.Add("X-" + std::to_string(i), std::to_string(i));
  h.Pack();
  std::vector<const TkfxHeaderList*> seen(8);
  std::vector<std::thread> readers;
  for (std::size_t t = 0; t < seen.size(); ++t)
    readers.emplace_back([&, t] {
      const TkfxPackedHeaderList& r = h;
      EXPECT_EQ(r.Values("X-19"), "19");
      seen[t] = &r.List();
    });
  for (auto& t : readers) t.join();
  for (auto* p : seen) EXPECT_EQ(p, seen[0]);
  EXPECT_EQ(h.Count(), 20u);
}

}  // namespace
}  // namespace corvane
