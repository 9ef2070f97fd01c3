#include "support/sync.h"

namespace corvane {

// std::recursive_mutex::lock only fails on resource exhaustion or deadlock detection, both fatal
// for a lock that guards shared state, so noexcept (terminate) is the honest contract.
void TkfxCriticalSection::Acquire() noexcept { mutex_.lock(); }

void TkfxCriticalSection::Release() noexcept { mutex_.unlock(); }

bool TkfxCriticalSection::TryAcquire() noexcept { return mutex_.try_lock(); }

}  // namespace corvane
