// Handing memory the process freed back to the system.
#pragma once

namespace vexa {

// Makes every allocation of at least 128 KiB a mapping of its own, returned
// to the system when freed, whatever sizes came before (the allocator would
// otherwise raise that threshold after large frees and keep later large
// buffers in its heap). Once, at start-up, before the threads start.
void keepLargeAllocationsMapped();

// Returns free memory the allocator keeps in its heaps to the system. Costs
// a walk of the heaps: call it after much was freed, not per free. Any
// thread.
void returnFreeMemory();

}  // namespace vexa
