// Whole pages of memory straight from the system, for large buffers that must
// go back to it when freed whatever the allocator's thresholds.
#pragma once

#include <cstddef>

namespace vexa {

// `bytes` of fresh zeroed pages; null when none are left or `bytes` is 0.
void* mapPages(size_t bytes);

// Pages of `oldBytes` from mapPages grown or shrunk to `newBytes`, their bytes
// kept (possibly moved, never copied page by page); null, the old pages left
// as they were, when that cannot be done.
void* resizePages(void* pages, size_t oldBytes, size_t newBytes);

// Gives pages from mapPages or resizePages back to the system; null allowed.
void unmapPages(void* pages, size_t bytes);

}  // namespace vexa
