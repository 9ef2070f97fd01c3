#pragma once
#include <mutex>

namespace corvane {

// Re-entrant lock: the owning thread may acquire it again; each Acquire needs its Release.
// lock()/unlock()/try_lock() make it usable with std::unique_lock and std::scoped_lock.
class TkfxCriticalSection {
 public:
  TkfxCriticalSection() = default;
  TkfxCriticalSection(const TkfxCriticalSection&) = delete;
  TkfxCriticalSection& operator=(const TkfxCriticalSection&) = delete;

  void Acquire() noexcept;
  void Release() noexcept;
  bool TryAcquire() noexcept;

  void lock() noexcept { Acquire(); }
  void unlock() noexcept { Release(); }
  bool try_lock() noexcept { return TryAcquire(); }

 private:
  std::recursive_mutex mutex_;
};

// Holds a critical section for the lifetime of the guard.
class TkfxLockGuard {
 public:
  explicit TkfxLockGuard(TkfxCriticalSection& cs) noexcept : cs_(cs) { cs_.Acquire(); }
  ~TkfxLockGuard() { cs_.Release(); }
  TkfxLockGuard(const TkfxLockGuard&) = delete;
  TkfxLockGuard& operator=(const TkfxLockGuard&) = delete;

 private:
  TkfxCriticalSection& cs_;
};

}  // namespace corvane
