#pragma once
#include <algorithm>
#include <atomic>
#include <charconv>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "support/exceptions.h"
#include "support/sync.h"

namespace corvane {

enum TDuplicates { dupIgnore, dupAccept, dupError };
enum TkfxThreadListType { tdlThreadDictionary, tdlOnlyThread, tdlOnlyDictionary };
enum TListDirection { FromBeginning, FromEnd };

namespace detail {

inline std::string HexText(std::uintmax_t value) {
  char buf[2 * sizeof(value) + 1];
  auto res = std::to_chars(buf, buf + sizeof(buf), value, 16);  // lower-case digits
  return std::string(buf, res.ptr);
}

// What the duplicate error shows for an item: the address for pointers (raw or smart),
// otherwise its hash, otherwise its position in the list.
template <class T>
std::string ListItemText(const T& item, std::size_t index) {
  if constexpr (std::is_pointer_v<T>) {
    return HexText(reinterpret_cast<std::uintptr_t>(item));
  } else if constexpr (requires(const T& t) {
                         { t.get() } -> std::convertible_to<const volatile void*>;
                       }) {
    return HexText(reinterpret_cast<std::uintptr_t>(static_cast<const volatile void*>(item.get())));
  } else if constexpr (requires(const T& t) {
                         { std::hash<T>{}(t) } -> std::convertible_to<std::size_t>;
                       }) {
    return HexText(std::hash<T>{}(item));
  } else {
    return HexText(index);
  }
}

}  // namespace detail

// A list shared between threads. Items are usually pointers or shared_ptrs; the list never
// frees what they point to. Every operation holds the list's own lock for its whole duration.
// Only the thread variant exists: ListType always reads tdlOnlyThread and keys are not stored.
template <class T>
class TkfxThreadList {
 public:
  // Holds the list locked while alive and gives access to the items; prefer it to LockList/UnlockList.
  class TLockedList {
   public:
    explicit TLockedList(TkfxThreadList& list) : list_(&list), items_(&list.LockList()) {}
    ~TLockedList() {
      if (list_) list_->UnlockList();
    }
    TLockedList(TLockedList&& other) noexcept
        : list_(std::exchange(other.list_, nullptr)), items_(other.items_) {}
    TLockedList(const TLockedList&) = delete;
    TLockedList& operator=(const TLockedList&) = delete;
    TLockedList& operator=(TLockedList&&) = delete;

    std::vector<T>& Items() const { return *items_; }
    std::vector<T>& operator*() const { return *items_; }
    std::vector<T>* operator->() const { return items_; }

   private:
    TkfxThreadList* list_;
    std::vector<T>* items_;
  };

  TkfxThreadList() = default;
  virtual ~TkfxThreadList() = default;
  TkfxThreadList(const TkfxThreadList&) = delete;
  TkfxThreadList& operator=(const TkfxThreadList&) = delete;

  TDuplicates Duplicates() const {
    TkfxLockGuard g(cs_);
    return duplicates_;
  }
  void SetDuplicates(TDuplicates value) {
    TkfxLockGuard g(cs_);
    duplicates_ = value;
  }

  TkfxThreadListType ListType() const { return tdlOnlyThread; }
  void SetListType(TkfxThreadListType /*ignored: always tdlOnlyThread*/) {}

  void Add(const T& item) {
    TkfxLockGuard g(cs_);
    if (duplicates_ != dupAccept) {
      auto it = std::find(items_.begin(), items_.end(), item);
      if (it != items_.end()) {
        if (duplicates_ == dupError) {
          auto index = static_cast<std::size_t>(it - items_.begin());
          throw EkfxListError("List does not allow duplicates ($0" + detail::ListItemText(item, index) + ")");
        }
        return;  // dupIgnore
      }
    }
    items_.push_back(item);
    count_.store(items_.size());
  }

  template <class K>
  void AddKey(const T& item, const K& /*key: not stored*/) {
    Add(item);
  }

  void Delete(std::ptrdiff_t index) {
    TkfxLockGuard g(cs_);
    if (index < 0 || static_cast<std::size_t>(index) >= items_.size()) {
      throw EkfxListError("List index out of bounds (" + std::to_string(index) + ")");
    }
    items_.erase(items_.begin() + index);
    count_.store(items_.size());
  }

  template <class K>
  void DeleteKey(std::ptrdiff_t index, const K& /*key: not stored*/) {
    Delete(index);
  }

  // Removes the first occurrence; returns whether the item was there.
  bool Remove(const T& item) { return RemoveItem(item, FromBeginning); }

  bool RemoveItem(const T& item, TListDirection direction) {
    TkfxLockGuard g(cs_);
    if (direction == FromBeginning) {
      auto it = std::find(items_.begin(), items_.end(), item);
      if (it == items_.end()) return false;
      items_.erase(it);
    } else {
      auto it = std::find(items_.rbegin(), items_.rend(), item);
      if (it == items_.rend()) return false;
      items_.erase(std::next(it).base());
    }
    count_.store(items_.size());
    return true;
  }

  // Empties the list; the items themselves are not freed.
  virtual void Clear() {
    TkfxLockGuard g(cs_);
    items_.clear();
    count_.store(0);
  }

  // Each LockList needs exactly one UnlockList on the same thread.
  std::vector<T>& LockList() {
    cs_.Acquire();
    return items_;
  }
  void UnlockList() {
    count_.store(items_.size());  // the caller may have changed the vector
    cs_.Release();
  }
  TLockedList Locked() { return TLockedList(*this); }

  // Lock-free hint: may be stale by the time the caller acts on it.
  bool IsEmpty() const { return count_.load() == 0; }

  std::size_t Count() const {
    TkfxLockGuard g(cs_);
    return items_.size();
  }

  template <class K>
  T GetValue(const K& /*key*/) const {
    return T{};
  }

 private:
  mutable TkfxCriticalSection cs_;
  std::vector<T> items_;
  std::atomic<std::size_t> count_{0};
  TDuplicates duplicates_ = dupIgnore;
};

}  // namespace corvane
