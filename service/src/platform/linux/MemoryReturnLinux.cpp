#include "service/src/MemoryReturn.h"

#include <malloc.h>

namespace vexa {

namespace {
constexpr int kMappedFromBytes = 128 * 1024;
}  // namespace

void keepLargeAllocationsMapped() {
    mallopt(M_MMAP_THRESHOLD, kMappedFromBytes);
}

void returnFreeMemory() {
    malloc_trim(0);
}

}  // namespace vexa
