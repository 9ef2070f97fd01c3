/*
 * Checks the queue containers, from the plain queue through the bounded and cached ones to the
 * lists that spread items over buckets or named queues. The containers share ownership of their
 * items, so most lifetime checks read a log that items write to when their last reference goes.
 * Contents are compared as joined ids or bucket names, which also fixes their order. The last
 * three tests run several threads against one list and check that lookups, adds and deletes stay
 * consistent.
 */
#include "support/queue_containers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace corvane {
namespace {

// An item that notes its id in a shared log when it is destroyed.
struct Item : TkfxQueueItemBase {
  // The log is optional and shared, so it lives as long as the last item that may write to it.
  Item(std::string id, std::shared_ptr<std::vector<std::string>> log = nullptr)
      : TkfxQueueItemBase(std::move(id)), log_(std::move(log)) {}
  // Runs when the last reference is dropped, so the log shows both that an item was released and
  // in what order.
  ~Item() override {
    if (log_) log_->push_back(ID());
  }
  std::shared_ptr<std::vector<std::string>> log_;
};

// An item that also carries the name of its queue, by which the named lists file it.
struct Member : TkfxQueueNameItemBase {
  using TkfxQueueNameItemBase::TkfxQueueNameItemBase;
};

std::shared_ptr<Item> It(std::string id) {
  return std::make_shared<Item>(std::move(id));
}
std::shared_ptr<Member> Mem(std::string id, std::string queue) {
  return std::make_shared<Member>(std::move(id), std::move(queue));
}

// Ids in queue order, joined by commas; an empty queue gives "". What Locked() returns is held for
// the whole walk, so the items are not read outside it.
template <class Q>
std::string Ids(Q& q) {
  std::string out;
  auto items = q.Locked();
  for (const auto& p : *items) out += (out.empty() ? "" : ",") + p->ID();
  return out;
}

TEST(SupportQueueContainers, ItemDefaults) {
  Member m;
  EXPECT_EQ(m.ID(), "");
  EXPECT_EQ(m.Queue(), "");
  m.SetID("G1");
  m.SetQueue("chat");
  EXPECT_EQ(m.ID(), "G1");
  EXPECT_EQ(m.Queue(), "chat");
}

TEST(SupportQueueContainers, QueueFindsAndDeletesByIdAndIndex) {
  TkfxQueue<Item> q;
  // a1 and a2 share an id, so the checks compare pointers to tell which of them was found.
  auto a1 = It("a"), b = It("b"), a2 = It("a");
  q.AddItem(a1);
  q.AddItem(b);
  q.AddItem(a2);
  EXPECT_EQ(q.Count(), 3u);
  EXPECT_EQ(q.GetItem("a"), a1);       // the first with that id
  EXPECT_EQ(q.GetItem("A"), nullptr);  // ids compare exactly
  EXPECT_EQ(q.GetItem(std::size_t{2}), a2);
  // With three items the last index is 2. Going past the end gives a null pointer, or false when
  // deleting, and does not throw.
  EXPECT_EQ(q.GetItemByIndex(3), nullptr);
  EXPECT_EQ(q.GetItem("zz"), nullptr);

  EXPECT_FALSE(q.DeleteItem("zz"));
  EXPECT_FALSE(q.DeleteItem(std::size_t{3}));
  EXPECT_TRUE(q.DeleteItem("a"));  // removes a1 only
  EXPECT_EQ(Ids(q), "b,a");
  EXPECT_EQ(q.GetItem("a"), a2);
  EXPECT_TRUE(q.DeleteItem(std::size_t{0}));
  EXPECT_EQ(Ids(q), "a");
  // A null item is refused by an exception and leaves the queue as it was, with one item.
  EXPECT_THROW(q.AddItem(nullptr), EkfxListError);
  EXPECT_EQ(q.Count(), 1u);
}

TEST(SupportQueueContainers, DeleteDropsOnlyTheContainersReference) {
  auto log = std::make_shared<std::vector<std::string>>();
  TkfxQueue<Item> q;
  // Held by this variable as well as by the queue, while "alone" belongs to the queue only.
  auto kept = std::make_shared<Item>("kept", log);
  q.AddItem(kept);
  q.AddItem(std::make_shared<Item>("alone", log));
  EXPECT_TRUE(q.DeleteItem("alone"));
  EXPECT_EQ(*log, std::vector<std::string>{"alone"});  // nobody else held it
  EXPECT_TRUE(q.DeleteItem("kept"));
  EXPECT_EQ(log->size(), 1u);  // still held here
  EXPECT_EQ(kept->ID(), "kept");
}

TEST(SupportQueueContainers, ClearAndDestructionReleaseLastToFirst) {
  auto log = std::make_shared<std::vector<std::string>>();
  {
    TkfxQueue<Item> q;
    for (const char* id : {"1", "2", "3"}) q.AddItem(std::make_shared<Item>(id, log));
    q.Clear();
    EXPECT_EQ(*log, (std::vector<std::string>{"3", "2", "1"}));
    EXPECT_EQ(q.Count(), 0u);
    EXPECT_TRUE(q.IsEmpty());
    // Left in the queue on purpose, so that the end of the scope tests the destructor after Clear
    // has been tested.
    for (const char* id : {"4", "5"}) q.AddItem(std::make_shared<Item>(id, log));
  }
  EXPECT_EQ(*log, (std::vector<std::string>{"3", "2", "1", "5", "4"}));
}

TEST(SupportQueueContainers, FIFOQueueKeepsTheNewest) {
  struct Case {
    std::int32_t maxItems;
    std::vector<std::string> added;
    std::string kept;
  };
  // 0 or less means no bound; the oldest goes even when a newer item shares its id.
  const Case cases[] = {
      {2, {"1", "2", "3"}, "2,3"},          {1, {"1", "2", "3"}, "3"},      {3, {"1", "2"}, "1,2"},
      {0, {"1", "2", "3", "4"}, "1,2,3,4"}, {-1, {"1", "2", "3"}, "1,2,3"}, {2, {"x", "x", "y"}, "x,y"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.maxItems);
    TkfxFIFOQueue<Item> q;
    // The default is no bound, so a queue grows until SetMaxItems is called.
    EXPECT_EQ(q.MaxItems(), 0);
    q.SetMaxItems(c.maxItems);
    // With a bound of 2, adding "3" to "1" and "2" drops "1" and keeps "2,3".
    for (const auto& id : c.added) q.AddItem(It(id));
    EXPECT_EQ(Ids(q), c.kept);
  }
}

TEST(SupportQueueContainers, FIFOQueueLoweringTheBoundDropsTheOldest) {
  auto log = std::make_shared<std::vector<std::string>>();
  TkfxFIFOQueue<Item> q;
  for (const char* id : {"1", "2", "3", "4"}) q.AddItem(std::make_shared<Item>(id, log));
  // Lowering the bound trims at once, not at the next add. Here the oldest are released first, the
  // reverse of Clear.
  q.SetMaxItems(2);
  EXPECT_EQ(Ids(q), "3,4");
  EXPECT_EQ(*log, (std::vector<std::string>{"1", "2"}));
}

TEST(SupportQueueContainers, CacheQueueCachesRecentHits) {
  struct Case {
    std::int32_t cacheSize;
    std::vector<std::string> lookups;
    std::vector<std::string> cached;  // oldest first
  };
  const Case cases[] = {
      {0, {"a", "b", "c"}, {}},  // size 0 never fills the cache
      {2, {"a"}, {"a"}},
      {2, {"a", "a", "a"}, {"a"}},  // hits come from the cache, not added again
      {2, {"a", "b", "c"}, {"b", "c"}},
      {2, {"a", "b", "a", "c"}, {"b", "c"}},  // a hit does not refresh an entry
      {2, {"zz", "a"}, {"a"}},                // misses are not cached
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cacheSize);
    TkfxCacheQueue<Item> q("bucket", c.cacheSize);
    EXPECT_EQ(q.QueueName(), "bucket");
    EXPECT_EQ(q.CacheSize(), c.cacheSize);
    for (const char* id : {"a", "b", "c"}) q.AddItem(It(id));
    // For a, b, a, c with size 2: a and b fill the cache, the second a is a hit and keeps its
    // place as the oldest, and c then pushes a out, leaving b and c.
    for (const auto& id : c.lookups) {
      auto found = q.GetItem(id);
      if (id == "zz") {
        EXPECT_EQ(found, nullptr);
      } else {
        ASSERT_NE(found, nullptr);
        EXPECT_EQ(found->ID(), id);
      }
    }
    EXPECT_EQ(q.CachedIDs(), c.cached);
    EXPECT_EQ(q.CacheCount(), c.cached.size());
    // Caching adds a reference, not an item, so the count stays at three.
    EXPECT_EQ(q.Count(), 3u);
  }
}

TEST(SupportQueueContainers, CacheQueueDeleteLeavesNoStaleEntry) {
  auto log = std::make_shared<std::vector<std::string>>();
  TkfxCacheQueue<Item> q("", 4);
  q.AddItem(std::make_shared<Item>("a", log));
  q.AddItem(It("b"));
  // The lookup puts "a" into the cache, so the delete below has two references to drop.
  ASSERT_NE(q.GetItem("a"), nullptr);
  EXPECT_EQ(q.CacheCount(), 1u);
  EXPECT_TRUE(q.DeleteItem("a"));
  EXPECT_EQ(*log, std::vector<std::string>{"a"});  // neither the queue nor the cache holds it now
  EXPECT_EQ(q.GetItem("a"), nullptr);
  EXPECT_FALSE(q.DeleteItem("a"));

  // Turning the cache off empties it, so a delete made meanwhile cannot resurface when it comes back.
  ASSERT_NE(q.GetItem("b"), nullptr);
  q.SetCacheSize(0);
  EXPECT_EQ(q.CacheCount(), 0u);
  EXPECT_TRUE(q.DeleteItem("b"));
  q.SetCacheSize(4);
  EXPECT_EQ(q.GetItem("b"), nullptr);
}

TEST(SupportQueueContainers, CacheQueueClearEmptiesBoth) {
  auto log = std::make_shared<std::vector<std::string>>();
  TkfxCacheQueue<Item> q("", 2);
  for (const char* id : {"1", "2", "3"}) q.AddItem(std::make_shared<Item>(id, log));
  // Caches "2", which gives it a second reference. The log at the end shows that Clear lets go of
  // the cached one no later than the queue's: with the cache emptied last, the order would be 3,
  // 1, 2.
  q.GetItem("2");
  q.Clear();
  EXPECT_EQ(q.Count(), 0u);
  EXPECT_EQ(q.CacheCount(), 0u);
  EXPECT_EQ(*log, (std::vector<std::string>{"3", "2", "1"}));
}

// Bucket names of a cache-queue list, first to last.
std::vector<std::string> BucketNames(TkfxCacheQueueListBase<Item>& list) {
  std::vector<std::string> names;
  auto buckets = list.Locked();
  for (const auto& b : *buckets) names.push_back(b->QueueName());
  return names;
}

// An id's bucket is named by its first GroupLevel characters. At level 2, "AB1" goes to "AB"; at
// level 5, "ABCDEF" and "ABCDEG" share "ABCDE". A level of 0 or less puts everything into the one
// bucket named "".
TEST(SupportQueueContainers, CacheQueueListPartitionsByIdPrefix) {
  struct Case {
    std::int32_t groupLevel;
    std::vector<std::string> ids;
    std::vector<std::string> buckets;
  };
  const Case cases[] = {
      {1, {"A1", "A2", "B1"}, {"A", "B"}},
      {0, {"A1", "B1", "C1"}, {""}},
      {-3, {"A1", "B1"}, {""}},
      {2, {"AB1", "AB2", "AC1", "Ab1"}, {"AB", "AC", "Ab"}},  // keys compare exactly
      {5, {"AB", "ABCDEF", "ABCDEG"}, {"AB", "ABCDE"}},       // a shorter id is its own key
      {1, {"", "x"}, {"", "x"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.groupLevel);
    TkfxCacheQueueList<Item> list;
    EXPECT_EQ(list.GroupLevel(), 1);
    EXPECT_EQ(list.CacheSize(), 0);
    // Set before the first add, since the level decides where an id is stored as well as where it
    // is looked for.
    list.SetGroupLevel(c.groupLevel);
    for (const auto& id : c.ids) EXPECT_TRUE(list.AddItem(It(id)));
    // Buckets are listed in the order their keys were first used, not sorted.
    EXPECT_EQ(BucketNames(list.Buckets()), c.buckets);
    EXPECT_EQ(list.Count(), c.ids.size());
    for (const auto& id : c.ids) {
      auto found = list.GetItem(id);
      ASSERT_NE(found, nullptr) << id;
      EXPECT_EQ(found->ID(), id);
    }
    for (const auto& id : c.ids) EXPECT_TRUE(list.DeleteItem(id)) << id;
    EXPECT_EQ(list.Count(), 0u);
    EXPECT_EQ(list.Buckets().BucketCount(), c.buckets.size());  // empty buckets stay
  }
}

TEST(SupportQueueContainers, CacheQueueListLookupOfAbsentIdCreatesAnEmptyBucket) {
  TkfxCacheQueueList<Item> list;
  list.AddItem(It("A1"));
  EXPECT_EQ(list.GetItem("Z9"), nullptr);
  EXPECT_FALSE(list.DeleteItem("Y9"));
  // Deleting makes a bucket too, so ids that were never added still raise the number of buckets.
  EXPECT_EQ(BucketNames(list.Buckets()), (std::vector<std::string>{"A", "Z", "Y"}));
  EXPECT_EQ(list.Count(), 1u);
}

TEST(SupportQueueContainers, CacheQueueListBucketsTakeTheCacheSizeOfTheirTime) {
  TkfxCacheQueueList<Item> list;
  list.SetCacheSize(3);
  list.AddItem(It("A1"));
  // Affects buckets made from now on; "A" keeps the size of 3 it was made with. Set the size
  // before adding if all buckets should have it.
  list.SetCacheSize(5);
  list.AddItem(It("B1"));
  auto buckets = list.Buckets().Locked();
  ASSERT_EQ(buckets->size(), 2u);
  EXPECT_EQ((*buckets)[0]->CacheSize(), 3);
  EXPECT_EQ((*buckets)[1]->CacheSize(), 5);
}

TEST(SupportQueueContainers, CacheQueueListBoundsItsBuckets) {
  TkfxCacheQueueList<Item> list;
  EXPECT_EQ(list.MaxBuckets(), 4096u);
  // A small limit in place of the default, so two keys are enough to reach it.
  list.SetMaxBuckets(2);
  EXPECT_TRUE(list.AddItem(It("A1")));
  EXPECT_TRUE(list.AddItem(It("B1")));
  // Both buckets hold items: a new key is refused and makes no bucket.
  EXPECT_EQ(list.GetItem("C1"), nullptr);
  EXPECT_FALSE(list.AddItem(It("C1")));
  EXPECT_TRUE(list.AddItem(It("A2")));  // existing keys still work
  EXPECT_EQ(BucketNames(list.Buckets()), (std::vector<std::string>{"A", "B"}));
  // Once a bucket is empty it makes room for a new key.
  EXPECT_TRUE(list.DeleteItem("B1"));
  EXPECT_TRUE(list.AddItem(It("C1")));
  // The emptied "B" is removed to make room, and the new bucket goes to the end of the list.
  EXPECT_EQ(BucketNames(list.Buckets()), (std::vector<std::string>{"A", "C"}));
  // A1, A2 and C1: making room cost no items.
  EXPECT_EQ(list.Count(), 3u);
  ASSERT_NE(list.GetItem("A2"), nullptr);
}

TEST(SupportQueueContainers, NamedQueuesRefuseADuplicateIdInOneQueue) {
  // An item is a duplicate only if both its id and its queue name match. Of the six adds below one
  // is refused, which leaves five items in news, sport and News.
  TkfxQueueNameListBase<Member> list;
  EXPECT_TRUE(list.AddItem(Mem("G1", "news")));
  EXPECT_FALSE(list.AddItem(Mem("G1", "news")));
  EXPECT_TRUE(list.AddItem(Mem("G1", "sport")));
  EXPECT_TRUE(list.AddItem(Mem("G2", "news")));
  EXPECT_TRUE(list.AddItem(Mem("g1", "news")));  // ids compare exactly
  EXPECT_TRUE(list.AddItem(Mem("G1", "News")));  // so do queue names
  EXPECT_EQ(list.Count(), 5u);
  EXPECT_EQ(list.QueueCount(), 3u);
  EXPECT_EQ(Ids(*list.GetQueueByName("news")), "G1,G2,g1");
}

TEST(SupportQueueContainers, NamedQueuesDelete) {
  TkfxQueueNameListBase<Member> list;
  for (const char* q : {"a", "b", "c"}) list.AddItem(Mem("G1", q));
  // Four items now: G1 in each of the three queues, and G2 in "b".
  list.AddItem(Mem("G2", "b"));

  struct Case {
    const char* queue;
    const char* id;
    bool result;
  };
  // A queue that exists answers true whether or not it held the id; an absent queue is not created.
  for (const Case& c : {Case{"b", "nobody", true}, Case{"missing", "G1", false}, Case{"b", "G2", true}}) {
    SCOPED_TRACE(std::string(c.queue) + "/" + c.id);
    EXPECT_EQ(list.DeleteItem(c.queue, c.id), c.result);
  }
  EXPECT_EQ(list.QueueCount(), 3u);
  // The loop removed just G2, although two of its deletes answered true. A true result from this
  // form therefore does not prove that something was deleted.
  EXPECT_EQ(list.Count(), 3u);

  // Without a queue name the result does tell whether an item was removed: the repeat below
  // answers false.
  EXPECT_TRUE(list.DeleteItem("G1"));  // from every queue
  EXPECT_EQ(list.Count(), 0u);
  EXPECT_FALSE(list.DeleteItem("G1"));
  EXPECT_EQ(list.QueueCount(), 3u);  // empty queues stay
}

TEST(SupportQueueContainers, NamedQueuesByNameAndAsText) {
  TkfxQueueNameListBase<Member> list;
  EXPECT_EQ(list.GetQueuesDelimitedText(), "");
  auto news = list.GetQueueByName("news");
  ASSERT_NE(news, nullptr);
  EXPECT_EQ(news->QueueName(), "news");
  EXPECT_EQ(news->Count(), 0u);
  EXPECT_EQ(list.GetQueueByName("news"), news);  // found, not made again
  for (const char* name : {"two words", "a,b", "say \"hi\"", "plain"}) list.GetQueueByName(name);
  // The newest queue comes first, so "news", made first, is last. Names with a space, a comma or a
  // quote are put in quotes, with inner quotes doubled; the others stay bare.
  EXPECT_EQ(list.GetQueuesDelimitedText(), R"(plain,"say ""hi""","a,b","two words",news)");

  TkfxQueueNameListBase<Member> single;
  single.GetQueueByName("");
  // An empty name is written as a pair of quotes, so it differs from the empty text of a list
  // without queues.
  EXPECT_EQ(single.GetQueuesDelimitedText(), R"("")");
}

TEST(SupportQueueContainers, NamedQueuesBoundTheirNumber) {
  TkfxQueueNameListBase<Member> list;
  EXPECT_EQ(list.MaxQueues(), 65536u);
  list.SetMaxQueues(2);
  EXPECT_TRUE(list.AddItem(Mem("G1", "a")));
  EXPECT_TRUE(list.AddItem(Mem("G1", "b")));
  EXPECT_FALSE(list.AddItem(Mem("G1", "c")));
  EXPECT_EQ(list.GetQueueByName("c"), nullptr);
  EXPECT_EQ(list.QueueCount(), 2u);
  // Leaves "a" empty but in place; it goes when the next add needs its room.
  list.DeleteItem("a", "G1");
  EXPECT_TRUE(list.AddItem(Mem("G1", "c")));  // the empty queue made room
  // "a" has gone, and "c" stands first as the newest.
  EXPECT_EQ(list.GetQueuesDelimitedText(), "c,b");
}

// Lookups racing an add/delete cycle of the same id must never leave the deleted item in a cache.
TEST(SupportQueueContainers, CacheQueueListLookupRacingDeleteLeavesNoStaleItem) {
  TkfxCacheQueueList<Item> list;
  // Has to come before the first add, because a bucket takes its cache size when it is made. Set
  // later, bucket "A" would have no cache and there would be nothing to race for.
  list.SetCacheSize(4);
  list.AddItem(It("A-other"));  // same bucket, keeps it busy
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        // Each hit may put "A-x" into the cache at the moment the main loop deletes it, which is
        // the overlap under test.
        list.GetItem("A-x");
        list.GetItem("A-other");
      }
    });
  }
  int stale = 0;
  for (int i = 0; i < 20000; ++i) {
    auto fresh = It("A-x");
    list.AddItem(fresh);
    // Compared by pointer, since an item left over from an earlier round has the same id and would
    // pass a check by id.
    if (list.GetItem("A-x") != fresh) ++stale;
    ASSERT_TRUE(list.DeleteItem("A-x"));
    // After the delete has returned, the id must not be found, even if a reader was in the middle
    // of looking it up.
    if (list.GetItem("A-x") != nullptr) ++stale;
  }
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(stale, 0);
  EXPECT_EQ(list.GetItem("A-x"), nullptr);
  EXPECT_EQ(list.Count(), 1u);
}

// Many threads add, find and delete their own ids across shared buckets.
TEST(SupportQueueContainers, CacheQueueListConcurrentOwners) {
  constexpr int kThreads = 4, kIds = 500;
  TkfxCacheQueueList<Item> list;
  list.SetCacheSize(8);
  std::atomic<int> misses{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // The ids are unique to a thread, but their first letter runs from A to H, so all threads
      // share eight buckets. For t = 2 and i = 10 the id is "C2-10". With over 60 ids per thread
      // in a bucket and a cache of 8, lookups constantly push each other out of the cache.
      std::vector<std::string> ids;
      for (int i = 0; i < kIds; ++i)
        ids.push_back(std::string(1, static_cast<char>('A' + i % 8)) + std::to_string(t) + "-" + std::to_string(i));
      for (const auto& id : ids) list.AddItem(It(id));
      for (const auto& id : ids) {
        auto p = list.GetItem(id);
        // No other thread touches these ids, so a missing or wrong item can only come from the
        // container.
        if (!p || p->ID() != id) ++misses;
      }
      for (const auto& id : ids) {
        if (!list.DeleteItem(id)) ++misses;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(misses.load(), 0);
  EXPECT_EQ(list.Count(), 0u);
  // One for each letter; they stay although they are empty, as the limit on buckets is far off.
  EXPECT_EQ(list.Buckets().BucketCount(), 8u);
}

// The same member offered to one channel by many threads at once is taken exactly once.
TEST(SupportQueueContainers, NamedQueuesConcurrentAddTakesOne) {
  constexpr int kThreads = 4, kRounds = 300;
  TkfxQueueNameListBase<Member> list;
  std::atomic<int> accepted{0};
  // Holds the threads back until all have been started, so that they offer the same members at
  // about the same time.
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      while (!go.load()) std::this_thread::yield();
      for (int r = 0; r < kRounds; ++r) {
        // All threads offer the same id and channel in a round, so one add per round may succeed:
        // 300 in total. r % 7 spreads them over ch0 to ch6, hence the seven queues.
        if (list.AddItem(Mem("G" + std::to_string(r), "ch" + std::to_string(r % 7)))) ++accepted;
        // The text is thrown away; the call is here to walk the list of queues while other threads
        // add to it.
        list.GetQueuesDelimitedText();
      }
    });
  }
  go = true;
  for (auto& th : threads) th.join();
  EXPECT_EQ(accepted.load(), kRounds);
  EXPECT_EQ(list.Count(), static_cast<std::size_t>(kRounds));
  EXPECT_EQ(list.QueueCount(), 7u);
}

}  // namespace
}  // namespace corvane
