/*
 * Exercises a thread-safe list of pointers whose duplicate policy decides what Add does with an
 * item already present. Items are compared by address, not by the value pointed to, so the tests
 * mostly add the addresses of local variables. Contents are checked through Count or through
 * locked access to the underlying vector. The last test adds from several threads at once to show
 * that the duplicate check and the insertion act as one step.
 */
#include "support/thread_list.h"

#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

namespace corvane {
namespace {

// Formats an address as lower-case hex without a prefix, the form the list's error text uses after
// "$0", so that expected messages can be built at run time.
std::string PtrHex(const void* p) {
  char buf[32];
  std::snprintf(buf, sizeof(buf), "%" PRIxPTR, reinterpret_cast<std::uintptr_t>(p));
  return buf;
}

TEST(SupportThreadList, DuplicatesPolicy) {
  int a = 1, b = 2;
  struct Case {
    TDuplicates policy;
    std::size_t expectedCount;
    bool throws;
  };
  // Adding a, b, a gives two items when the repeat is ignored, three when it is accepted, and two
  // again when it throws, as a refused item must not stay in the list.
  for (const Case& c : {Case{dupIgnore, 2, false}, Case{dupAccept, 3, false}, Case{dupError, 2, true}}) {
    SCOPED_TRACE(static_cast<int>(c.policy));
    TkfxThreadList<int*> list;
    list.SetDuplicates(c.policy);
    list.Add(&a);
    list.Add(&b);
    if (c.throws) {
      try {
        list.Add(&a);
        ADD_FAILURE() << "no exception";
      } catch (const EkfxListError& e) {
        EXPECT_EQ(std::string(e.what()), "List does not allow duplicates ($0" + PtrHex(&a) + ")");
      }
    } else {
      list.Add(&a);
    }
    EXPECT_EQ(list.Count(), c.expectedCount);
  }
  TkfxThreadList<int*> fresh;
  EXPECT_EQ(fresh.Duplicates(), dupIgnore);
}

TEST(SupportThreadList, DuplicateErrorShowsAddressOfSharedItem) {
  auto item = std::make_shared<int>(7);
  TkfxThreadList<std::shared_ptr<int>> list;
  list.SetDuplicates(dupError);
  list.Add(item);
  list.Add(std::make_shared<int>(7));  // equal value, different object: not a duplicate
  try {
    list.Add(item);
    ADD_FAILURE() << "no exception";
  } catch (const EkfxListError& e) {
    EXPECT_EQ(std::string(e.what()), "List does not allow duplicates ($0" + PtrHex(item.get()) + ")");
  }
  EXPECT_EQ(list.Count(), 2u);
}

TEST(SupportThreadList, KeysAreNotStoredAndTypeIsThreadOnly) {
  int a = 1;
  TkfxThreadList<int*> list;
  list.AddKey(&a, std::string("key"));
  EXPECT_EQ(list.Count(), 1u);
  EXPECT_EQ(list.GetValue(std::string("key")), nullptr);
  list.SetListType(tdlThreadDictionary);
  // Asking for the dictionary type has no effect; the list still reports tdlOnlyThread.
  EXPECT_EQ(list.ListType(), tdlOnlyThread);
  list.DeleteKey(0, std::string("key"));
  EXPECT_TRUE(list.IsEmpty());
}

TEST(SupportThreadList, RemoveItemByDirection) {
  int a = 1, b = 2, c = 3;
  auto make = [&] {
    auto list = std::make_unique<TkfxThreadList<int*>>();
    // The default policy would drop the second a and leave nothing to tell the two directions
    // apart.
    list->SetDuplicates(dupAccept);
    for (int* p : {&a, &b, &a, &c}) list->Add(p);
    return list;
  };
  auto fromEnd = make();
  // In {a, b, a, c} a search from the end removes index 2, and one from the beginning removes
  // index 0.
  EXPECT_TRUE(fromEnd->RemoveItem(&a, FromEnd));
  EXPECT_EQ(*fromEnd->Locked(), (std::vector<int*>{&a, &b, &c}));

  auto fromStart = make();
  EXPECT_TRUE(fromStart->RemoveItem(&a, FromBeginning));
  EXPECT_EQ(*fromStart->Locked(), (std::vector<int*>{&b, &a, &c}));
  EXPECT_TRUE(fromStart->Remove(&a));
  EXPECT_EQ(*fromStart->Locked(), (std::vector<int*>{&b, &c}));

  int absent = 0;
  EXPECT_FALSE(fromStart->RemoveItem(&absent, FromEnd));
  EXPECT_EQ(fromStart->Count(), 2u);
}

TEST(SupportThreadList, DeleteOutOfBounds) {
  int a = 1;
  TkfxThreadList<int*> list;
  list.Add(&a);
  // One is just past the end of a single-item list; minus one must be reported as such, not as a
  // huge unsigned number.
  for (std::ptrdiff_t bad : {std::ptrdiff_t{1}, std::ptrdiff_t{-1}}) {
    try {
      list.Delete(bad);
      ADD_FAILURE() << "no exception for " << bad;
    } catch (const EkfxListError& e) {
      EXPECT_EQ(std::string(e.what()), "List index out of bounds (" + std::to_string(bad) + ")");
    }
  }
  EXPECT_EQ(list.Count(), 1u);
}

TEST(SupportThreadList, IsEmptyFollowsChangesThroughLockedAccess) {
  int a = 1;
  TkfxThreadList<int*> list;
  EXPECT_TRUE(list.IsEmpty());
  {
    auto locked = list.Locked();
    locked->push_back(&a);
  }
  EXPECT_FALSE(list.IsEmpty());
  // LockList hands out the contents with the lock held, so UnlockList has to follow before other
  // threads can use the list.
  list.LockList().clear();
  list.UnlockList();
  EXPECT_TRUE(list.IsEmpty());
  list.Add(&a);
  list.Clear();
  EXPECT_TRUE(list.IsEmpty());
}

TEST(SupportThreadList, ConcurrentAddsKeepOneCopyEach) {
  constexpr int kThreads = 4, kPerThread = 500;
  std::vector<int> values(kThreads * kPerThread);
  int shared = 0;
  TkfxThreadList<int*> list;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // Each thread adds its own range, so t = 2, i = 3 takes element 1003. The vector has its
        // full size from the start, which keeps these addresses valid.
        list.Add(&values[static_cast<std::size_t>(t * kPerThread + i)]);
        list.Add(&shared);
        (void)list.IsEmpty();
      }
    });
  }
  for (auto& th : threads) th.join();
  // 2000 distinct items plus one: shared was offered 2000 times, but the default policy keeps a
  // single copy.
  EXPECT_EQ(list.Count(), values.size() + 1);
}

}  // namespace
}  // namespace corvane
