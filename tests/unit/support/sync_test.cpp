/*
 * Checks that a critical section lets its owner enter repeatedly, works with standard lock
 * wrappers and stays closed to other threads until every acquisition is released.
 */
#include "support/sync.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

namespace corvane {
namespace {

// Probes from a second thread, because TryAcquire on the owning thread would succeed.
bool TryFromOtherThread(TkfxCriticalSection& cs) {
  bool got = false;
  std::thread t([&] {
    got = cs.TryAcquire();
    if (got) cs.Release();
  });
  t.join();
  return got;
}

TEST(SupportCriticalSection, ReentrantOnOwnerExclusiveForOthers) {
  TkfxCriticalSection cs;
  cs.Acquire();
  EXPECT_TRUE(cs.TryAcquire());  // same thread: re-entrant
  {
    TkfxLockGuard g(cs);
    std::unique_lock<TkfxCriticalSection> ul(cs);
    EXPECT_FALSE(TryFromOtherThread(cs));
  }
  // Acquire and TryAcquire left two holds; both guards above have given theirs back.
  cs.Release();
  EXPECT_FALSE(TryFromOtherThread(cs));  // still held once
  cs.Release();
  EXPECT_TRUE(TryFromOtherThread(cs));
  {
    std::scoped_lock sl(cs);
    EXPECT_FALSE(TryFromOtherThread(cs));
  }
  EXPECT_TRUE(TryFromOtherThread(cs));
}

}  // namespace
}  // namespace corvane
