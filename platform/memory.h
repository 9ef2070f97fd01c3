#pragma once

namespace corvane {

// Hands memory the allocator keeps free (in every thread's arena) back to the system. Freed blocks of many
// threads otherwise stay in the process after a burst of connections has gone. It walks the whole heap: call it
// after freeing a batch, not per object. Does nothing where the C library has no such call.
void ReturnFreedMemory();

}  // namespace corvane
