#pragma once
#include <algorithm>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/exceptions.h"
#include "support/string_list.h"
#include "support/thread_list.h"

namespace corvane {

// Locked containers of shared items found by their id. Items are shared_ptrs: a container drops its
// reference when an item is deleted or cleared, and the item goes when its last holder lets it go, so
// a pointer copied out under a lock stays valid after the lock is released.

// An item of the containers. Set the id before the item is added: containers read it under their own
// lock only.
class TkfxQueueItemBase {
 public:
  TkfxQueueItemBase() = default;
  explicit TkfxQueueItemBase(std::string aID) : id_(std::move(aID)) {}
  virtual ~TkfxQueueItemBase() = default;

  const std::string& ID() const { return id_; }
  void SetID(std::string aID) { id_ = std::move(aID); }

 private:
  std::string id_;
};

// An item that also names the queue it belongs in (a channel, for instance).
class TkfxQueueNameItemBase : public TkfxQueueItemBase {
 public:
  TkfxQueueNameItemBase() = default;
  TkfxQueueNameItemBase(std::string aID, std::string aQueue)
      : TkfxQueueItemBase(std::move(aID)), queue_(std::move(aQueue)) {}

  const std::string& Queue() const { return queue_; }
  void SetQueue(std::string aQueue) { queue_ = std::move(aQueue); }

 private:
  std::string queue_;
};

template <class T>
concept QueueItem = std::derived_from<T, TkfxQueueItemBase>;

template <class T>
concept QueueNameItem = std::derived_from<T, TkfxQueueNameItemBase>;

namespace detail {

// Items are released last to first, outside any lock, so their destructors may use the containers.
template <class P>
void ReleaseLastToFirst(std::vector<P>& items) {
  while (!items.empty()) items.pop_back();
}

inline void CheckQueueItem(const void* item) {
  if (!item) throw EkfxListError("Cannot add an empty queue item");
}

}  // namespace detail

// A locked list of shared items. Clear releases every item, last to first.
template <class T>
class TkfxQueueCommon : public TkfxThreadList<std::shared_ptr<T>> {
 public:
  using ItemPtr = std::shared_ptr<T>;

  TkfxQueueCommon() = default;
  ~TkfxQueueCommon() override { ReleaseAll(); }

  void Clear() override { ReleaseAll(); }

 private:
  void ReleaseAll() {
    std::vector<ItemPtr> gone;
    {
      auto items = this->Locked();
      gone.swap(*items);
    }
    detail::ReleaseLastToFirst(gone);
  }
};

// A list of items looked up by id (exact, case-sensitive) or by position.
template <QueueItem T>
class TkfxQueueBase : public TkfxQueueCommon<T> {
 public:
  using ItemPtr = std::shared_ptr<T>;

  // None when the position is at or beyond the count.
  virtual ItemPtr GetItemByIndex(std::size_t index) {
    auto items = this->Locked();
    return index < items->size() ? (*items)[index] : nullptr;
  }

  // Appends; an empty pointer raises EkfxListError.
  virtual void AddItem(ItemPtr item) {
    detail::CheckQueueItem(item.get());
    auto items = this->Locked();
    items->push_back(std::move(item));
  }

  // Removes the first item with that id and hands it back; none when absent.
  ItemPtr ExtractItem(std::string_view aID) {
    auto items = this->Locked();
    auto it = std::find_if(items->begin(), items->end(), [&](const ItemPtr& p) { return p->ID() == aID; });
    if (it == items->end()) return nullptr;
    ItemPtr found = std::move(*it);
    items->erase(it);
    return found;
  }

  ItemPtr ExtractItem(std::size_t index) {
    auto items = this->Locked();
    if (index >= items->size()) return nullptr;
    ItemPtr found = std::move((*items)[index]);
    items->erase(items->begin() + static_cast<std::ptrdiff_t>(index));
    return found;
  }

  // The item is released after the lock: false when there was none.
  bool DeleteItem(std::string_view aID) { return ExtractItem(aID) != nullptr; }
  bool DeleteItem(std::size_t index) { return ExtractItem(index) != nullptr; }

  // The first item with that id, or none.
  ItemPtr GetItem(std::string_view aID) {
    auto items = this->Locked();
    for (const ItemPtr& p : *items) {
      if (p->ID() == aID) return p;
    }
    return nullptr;
  }
  ItemPtr GetItem(std::size_t index) { return GetItemByIndex(index); }
};

template <QueueItem T>
using TkfxQueue = TkfxQueueBase<T>;

// A queue that keeps at most MaxItems (when above 0) by dropping its oldest items.
template <QueueItem T>
class TkfxFIFOQueue : public TkfxQueueBase<T> {
 public:
  using ItemPtr = std::shared_ptr<T>;

  std::int32_t MaxItems() {
    auto items = this->Locked();
    return maxItems_;
  }

  // Lowering the bound drops the oldest items at once.
  void SetMaxItems(std::int32_t value) {
    std::vector<ItemPtr> gone;
    auto items = this->Locked();
    maxItems_ = value;
    if (maxItems_ > 0) TrimTo(*items, static_cast<std::size_t>(maxItems_), gone);
  }

  void AddItem(ItemPtr item) override {
    detail::CheckQueueItem(item.get());
    std::vector<ItemPtr> gone;
    auto items = this->Locked();
    if (maxItems_ > 0) TrimTo(*items, static_cast<std::size_t>(maxItems_) - 1, gone);
    items->push_back(std::move(item));
  }

 private:
  // `gone` is declared before the lock by the callers, so the dropped items are released after it.
  static void TrimTo(std::vector<ItemPtr>& items, std::size_t keep, std::vector<ItemPtr>& gone) {
    if (items.size() <= keep) return;
    auto drop = static_cast<std::ptrdiff_t>(items.size() - keep);
    std::move(items.begin(), items.begin() + drop, std::back_inserter(gone));
    items.erase(items.begin(), items.begin() + drop);
  }

  std::int32_t maxItems_ = 0;
};

// A queue with a short first-in-first-out cache of recent look-ups, scanned before the queue. The cache
// never keeps an item alive on its own account: deletes and Clear drop it from both.
template <QueueItem T>
class TkfxCacheQueue {
 public:
  using ItemPtr = std::shared_ptr<T>;

  explicit TkfxCacheQueue(std::string aQueueName = {}, std::int32_t aCacheSize = 0)
      : queueName_(std::move(aQueueName)) {
    cache_->SetMaxItems(aCacheSize);
  }
  virtual ~TkfxCacheQueue() { Clear(); }
  TkfxCacheQueue(const TkfxCacheQueue&) = delete;
  TkfxCacheQueue& operator=(const TkfxCacheQueue&) = delete;

  // Fixed at construction: lists search bucket names without the bucket's lock.
  const std::string& QueueName() const { return queueName_; }

  std::int32_t CacheSize() { return cache_->MaxItems(); }
  // 0 or less turns the cache off and empties it, so no stale entry survives to a later re-enable.
  void SetCacheSize(std::int32_t value) {
    auto hold = queue_->Locked();
    cache_->SetMaxItems(value);
    if (value <= 0) cache_->Clear();
  }

  std::size_t Count() { return queue_->Count(); }
  std::size_t CacheCount() { return cache_->Count(); }
  // Ids in the cache, oldest first.
  std::vector<std::string> CachedIDs() {
    std::vector<std::string> ids;
    auto items = cache_->Locked();
    for (const ItemPtr& p : *items) ids.push_back(p->ID());
    return ids;
  }

  virtual ItemPtr GetItemByIndex(std::size_t index) { return queue_->GetItemByIndex(index); }
  virtual void AddItem(ItemPtr item) { queue_->AddItem(std::move(item)); }

  // Compound operations hold the queue's lock (then the cache's), so a look-up racing a delete cannot
  // put a deleted item back into the cache.
  ItemPtr GetItem(std::string_view aID) {
    auto hold = queue_->Locked();
    if (cache_->MaxItems() <= 0) return queue_->GetItem(aID);
    if (ItemPtr hit = cache_->GetItem(aID)) return hit;
    ItemPtr found = queue_->GetItem(aID);
    if (found) cache_->AddItem(found);
    return found;
  }

  bool DeleteItem(std::string_view aID) {
    ItemPtr cached, gone;  // released after the lock below
    auto hold = queue_->Locked();
    if (cache_->MaxItems() > 0) cached = cache_->ExtractItem(aID);
    gone = queue_->ExtractItem(aID);
    return gone != nullptr;
  }

  void Clear() {
    std::vector<ItemPtr> cached, gone;
    {
      auto items = queue_->Locked();
      auto cacheItems = cache_->Locked();
      cached.swap(*cacheItems);
      gone.swap(*items);
    }
    cached.clear();
    detail::ReleaseLastToFirst(gone);
  }

 private:
  std::string queueName_;
  std::unique_ptr<TkfxFIFOQueue<T>> cache_ = std::make_unique<TkfxFIFOQueue<T>>();
  std::unique_ptr<TkfxQueue<T>> queue_ = std::make_unique<TkfxQueue<T>>();
};

// Items partitioned into TkfxCacheQueue buckets by the first GroupLevel characters of their id.
// Buckets are created on first reference and never removed while there is room; at MaxBuckets, empty
// buckets are dropped to make room, and when all are in use a new key is refused (ids can come from
// peers, so the number of buckets is bounded).
template <QueueItem T>
class TkfxCacheQueueListBase : public TkfxQueueCommon<TkfxCacheQueue<T>> {
 public:
  using ItemPtr = std::shared_ptr<T>;
  using Bucket = TkfxCacheQueue<T>;
  using BucketPtr = std::shared_ptr<Bucket>;
  static constexpr std::size_t kDefaultMaxBuckets = 4096;

  std::int32_t CacheSize() {
    auto buckets = this->Locked();
    return cacheSize_;
  }
  // Applies to buckets created afterwards.
  void SetCacheSize(std::int32_t value) {
    auto buckets = this->Locked();
    cacheSize_ = value;
  }
  std::int32_t GroupLevel() {
    auto buckets = this->Locked();
    return groupLevel_;
  }
  // Set before the first item: existing buckets keep the keys they were made with.
  void SetGroupLevel(std::int32_t value) {
    auto buckets = this->Locked();
    groupLevel_ = value;
  }
  std::size_t MaxBuckets() {
    auto buckets = this->Locked();
    return maxBuckets_;
  }
  void SetMaxBuckets(std::size_t value) {
    auto buckets = this->Locked();
    maxBuckets_ = std::max<std::size_t>(value, 1);
  }

  // Items in all buckets.
  std::size_t Count() {
    auto buckets = this->Locked();
    std::size_t n = 0;
    for (const BucketPtr& b : *buckets) n += b->Count();
    return n;
  }
  std::size_t BucketCount() { return TkfxQueueCommon<Bucket>::Count(); }

  // False only when the bucket bound refuses a new key. The list stays locked while the item goes into
  // its bucket, so the bucket cannot be dropped as empty in between.
  virtual bool AddItem(ItemPtr item) {
    detail::CheckQueueItem(item.get());
    auto buckets = this->Locked();
    BucketPtr b = FindOrCreate(*buckets, item->ID());
    if (!b) return false;
    b->AddItem(std::move(item));
    return true;
  }

  bool DeleteItem(std::string_view aID) {
    BucketPtr b = BucketOf(aID);
    return b && b->DeleteItem(aID);
  }

  ItemPtr GetItem(std::string_view aID) {
    BucketPtr b = BucketOf(aID);
    return b ? b->GetItem(aID) : nullptr;
  }

 private:
  // The bucket is used after the list's lock is released; the shared_ptr keeps it alive meanwhile.
  BucketPtr BucketOf(std::string_view aID) {
    auto buckets = this->Locked();
    return FindOrCreate(*buckets, aID);
  }

  BucketPtr FindOrCreate(std::vector<BucketPtr>& buckets, std::string_view aID) {
    std::string_view key;
    if (groupLevel_ > 0) key = aID.substr(0, std::min(aID.size(), static_cast<std::size_t>(groupLevel_)));
    for (const BucketPtr& b : buckets) {
      if (b->QueueName() == key) return b;
    }
    if (buckets.size() >= maxBuckets_) {
      std::erase_if(buckets, [](const BucketPtr& b) { return b->Count() == 0; });
      if (buckets.size() >= maxBuckets_) return nullptr;
    }
    auto b = std::make_shared<Bucket>(std::string(key), cacheSize_);
    buckets.push_back(b);
    return b;
  }

  std::int32_t cacheSize_ = 0;
  std::int32_t groupLevel_ = 1;
  std::size_t maxBuckets_ = kDefaultMaxBuckets;
};

// The component face of TkfxCacheQueueListBase: owns one and forwards to it.
template <QueueItem T>
class TkfxCacheQueueList {
 public:
  using ItemPtr = std::shared_ptr<T>;

  TkfxCacheQueueList() = default;
  virtual ~TkfxCacheQueueList() = default;
  TkfxCacheQueueList(const TkfxCacheQueueList&) = delete;
  TkfxCacheQueueList& operator=(const TkfxCacheQueueList&) = delete;

  std::int32_t CacheSize() { return FQueueCache->CacheSize(); }
  void SetCacheSize(std::int32_t value) { FQueueCache->SetCacheSize(value); }
  std::int32_t GroupLevel() { return FQueueCache->GroupLevel(); }
  void SetGroupLevel(std::int32_t value) { FQueueCache->SetGroupLevel(value); }
  std::size_t MaxBuckets() { return FQueueCache->MaxBuckets(); }
  void SetMaxBuckets(std::size_t value) { FQueueCache->SetMaxBuckets(value); }

  virtual std::size_t Count() { return FQueueCache->Count(); }
  virtual bool AddItem(ItemPtr item) { return FQueueCache->AddItem(std::move(item)); }
  virtual bool DeleteItem(std::string_view aID) { return FQueueCache->DeleteItem(aID); }
  ItemPtr GetItem(std::string_view aID) { return FQueueCache->GetItem(aID); }
  void Clear() { FQueueCache->Clear(); }

  TkfxCacheQueueListBase<T>& Buckets() { return *FQueueCache; }

 protected:
  std::unique_ptr<TkfxCacheQueueListBase<T>> FQueueCache = std::make_unique<TkfxCacheQueueListBase<T>>();
};

// A queue with a name (one channel, for instance).
template <QueueItem T>
class TkfxQueueNameBase : public TkfxQueueBase<T> {
 public:
  explicit TkfxQueueNameBase(std::string aQueueName = {}) : queueName_(std::move(aQueueName)) {}
  // Fixed at construction: the list compares names under its own lock only.
  const std::string& QueueName() const { return queueName_; }

 private:
  std::string queueName_;
};

// Named queues, one per distinct item Queue, created on first reference. The number of queues is
// bounded (names can come from peers): at MaxQueues, empty queues are dropped to make room, and when all
// are in use a new name is refused. Add items through AddItem, not through a queue handed out earlier.
template <QueueNameItem T>
class TkfxQueueNameListBase : public TkfxQueueCommon<TkfxQueueNameBase<T>> {
 public:
  using ItemPtr = std::shared_ptr<T>;
  using NamedQueue = TkfxQueueNameBase<T>;
  using NamedQueuePtr = std::shared_ptr<NamedQueue>;
  static constexpr std::size_t kDefaultMaxQueues = 65536;

  std::size_t MaxQueues() {
    auto queues = this->Locked();
    return maxQueues_;
  }
  void SetMaxQueues(std::size_t value) {
    auto queues = this->Locked();
    maxQueues_ = std::max<std::size_t>(value, 1);
  }

  // Items in all queues.
  std::size_t Count() {
    auto queues = this->Locked();
    std::size_t n = 0;
    for (const NamedQueuePtr& q : *queues) n += q->Count();
    return n;
  }
  std::size_t QueueCount() { return TkfxQueueCommon<NamedQueue>::Count(); }

  // False when the queue already holds an item with the same id, or when the queue bound refuses the name.
  virtual bool AddItem(ItemPtr item) {
    detail::CheckQueueItem(item.get());
    auto queues = this->Locked();
    NamedQueuePtr q = FindOrCreate(*queues, item->Queue());
    if (!q) return false;
    auto items = q->Locked();
    for (const ItemPtr& p : *items) {
      if (p->ID() == item->ID()) return false;
    }
    items->push_back(std::move(item));
    return true;
  }

  // Deletes the id from every queue, last to first; true when any held it.
  bool DeleteItem(std::string_view aID) {
    std::vector<ItemPtr> gone;  // released after the lock below
    auto queues = this->Locked();
    for (auto it = queues->rbegin(); it != queues->rend(); ++it) {
      if (ItemPtr p = (*it)->ExtractItem(aID)) gone.push_back(std::move(p));
    }
    return !gone.empty();
  }

  // True when a queue of that name exists, whether or not it held the id; never creates a queue.
  bool DeleteItem(std::string_view aQueueName, std::string_view aID) {
    ItemPtr gone;  // released after the lock below
    auto queues = this->Locked();
    for (auto it = queues->rbegin(); it != queues->rend(); ++it) {
      if ((*it)->QueueName() == aQueueName) {
        gone = (*it)->ExtractItem(aID);
        return true;
      }
    }
    return false;
  }

  // The queue of that name, created when absent; none only when the queue bound refuses a new name.
  NamedQueuePtr GetQueueByName(std::string_view aQueueName) {
    auto queues = this->Locked();
    return FindOrCreate(*queues, aQueueName);
  }

  // The names of all queues, last to first, comma-delimited; names with a blank, a comma or a quote
  // are enclosed in double quotes.
  std::string GetQueuesDelimitedText() {
    TkfxDelimitedStringList names;
    names.SetStrictDelimiter(false);
    {
      auto queues = this->Locked();
      for (auto it = queues->rbegin(); it != queues->rend(); ++it) names.Add((*it)->QueueName());
    }
    return names.DelimitedText();
  }

 private:
  NamedQueuePtr FindOrCreate(std::vector<NamedQueuePtr>& queues, std::string_view name) {
    for (const NamedQueuePtr& q : queues) {
      if (q->QueueName() == name) return q;
    }
    if (queues.size() >= maxQueues_) {
      std::erase_if(queues, [](const NamedQueuePtr& q) { return q->Count() == 0; });
      if (queues.size() >= maxQueues_) return nullptr;
    }
    auto q = std::make_shared<NamedQueue>(std::string(name));
    queues.push_back(q);
    return q;
  }

  std::size_t maxQueues_ = kDefaultMaxQueues;
};

}  // namespace corvane
