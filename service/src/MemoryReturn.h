// Handing memory the process freed back to the system.
#pragma once

namespace vexa {

// Returns free memory the allocator keeps in its heaps to the system. Costs
// a walk of the heaps: call it after much was freed, not per free. Any
// thread.
void returnFreeMemory();

}  // namespace vexa
