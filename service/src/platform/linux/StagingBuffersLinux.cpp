#include <sys/mman.h>

#include "service/src/StagingBuffers.h"
#include "utils/MemoryPages.h"

namespace vexa {

namespace {

// Large buffers ask for huge pages: their first use after a release then
// takes a few faults instead of thousands.
constexpr size_t kHugePageBytes = size_t(2) << 20;

}  // namespace

uint8_t* allocateStagingPages(size_t bytes) {
    void* pages = mapPages(bytes);
    if (pages != nullptr && bytes >= kHugePageBytes) {
        ::madvise(pages, bytes, MADV_HUGEPAGE);  // a hint: without it the buffer works all the same
    }
    return static_cast<uint8_t*>(pages);
}

void freeStagingPages(uint8_t* pages, size_t bytes) {
    unmapPages(pages, bytes);
}

}  // namespace vexa
