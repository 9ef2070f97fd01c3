#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/lazy.h"
#include "support/shared_event.h"
#include "support/sparse_text.h"

namespace corvane {
namespace {

// A sparse text reads as the std::string it replaces before it is set, once set, after being emptied, and when
// given a piece of itself.
TEST(SparseTextTest, ReadsAsTheTextItHolds) {
  TkfxSparseText t;
  EXPECT_TRUE(t.empty());
  EXPECT_EQ(t.str(), "");
  EXPECT_EQ(t, "");
  t = "Going Away";
  EXPECT_EQ(t, "Going Away");
  EXPECT_EQ(t.size(), 10u);
  EXPECT_EQ(t.find("Away"), 6u);
  t += " now";
  EXPECT_EQ(std::string(t), "Going Away now");
  TkfxSparseText copy = t;
  copy = std::string_view(copy).substr(6);  // from its own text
  EXPECT_EQ(copy, "Away now");
  EXPECT_EQ(t, "Going Away now");  // copies are apart
  t = t;
  EXPECT_EQ(t, "Going Away now");
  t = std::string();
  EXPECT_TRUE(t.empty());
  t.Mutable() = "x";
  EXPECT_EQ("<" + t + ">", "<x>");
}

// An event set from a shared handler calls that one handler; set from a lambda it holds its own; unset it is
// false and calling it throws as an empty std::function does.
TEST(SharedEventTest, CallsTheHandlerItWasGiven) {
  using Event = TkfxSharedEvent<int(int)>;
  int calls = 0;
  const Event::Shared shared = Event::MakeShared([&](int v) { return ++calls * 100 + v; });
  Event a = shared, b;
  b = shared;
  EXPECT_EQ(a(1), 101);
  EXPECT_EQ(b(2), 202);
  Event own = [](int v) { return -v; };
  EXPECT_EQ(own(5), -5);
  Event none, cleared = shared;
  cleared = nullptr;
  EXPECT_FALSE(none);
  EXPECT_FALSE(cleared);
  EXPECT_FALSE(Event(std::function<int(int)>()));
  EXPECT_THROW(none(1), std::bad_function_call);
}

// Threads that ask for a part at once all get the one part made (TSan checks the publication).
TEST(LazyPartTest, ConcurrentFirstUsesGetOnePart) {
  struct Part {
    std::atomic<int> uses{0};
  };
  TkfxLazy<Part> lazy;
  EXPECT_EQ(lazy.IfMade(), nullptr);
  std::vector<Part*> seen(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i)
    threads.emplace_back([&, i] {
      seen[i] = &lazy.Get();
      seen[i]->uses.fetch_add(1);
    });
  for (auto& t : threads) t.join();
  for (Part* p : seen) EXPECT_EQ(p, seen[0]);
  EXPECT_EQ(lazy.IfMade(), seen[0]);
  EXPECT_EQ(lazy.Get().uses.load(), 8);
}

}  // namespace
}  // namespace corvane
