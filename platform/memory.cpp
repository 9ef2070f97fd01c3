#include "platform/memory.h"

#include <cstdlib>  // (says whether this is the GNU C library)
#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace corvane {

void ReturnFreedMemory() {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

}  // namespace corvane
