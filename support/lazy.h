#pragma once
#include <atomic>
#include <memory>

namespace corvane {

// A part of an object that most objects never use, made on first use by whichever thread comes first: it is
// published with a compare-exchange (a thread that loses the race drops its own copy) and stays until the owner
// goes. Unused, it costs one pointer.
template <class T>
class TkfxLazy {
 public:
  TkfxLazy() = default;
  ~TkfxLazy() { delete part_.load(); }
  TkfxLazy(const TkfxLazy&) = delete;
  TkfxLazy& operator=(const TkfxLazy&) = delete;

  T& Get() {
    if (T* p = part_.load()) return *p;
    auto made = std::make_unique<T>();
    T* expected = nullptr;
    if (part_.compare_exchange_strong(expected, made.get())) return *made.release();
    return *expected;
  }
  // The part if it was made, else nullptr (nothing is made). Sequentially consistent, as Get is: a caller that
  // sets a flag and then finds no part knows that whoever makes it later sees the flag.
  T* IfMade() const { return part_.load(); }

 private:
  std::atomic<T*> part_{nullptr};
};

}  // namespace corvane
