/*
 * Makes anonymous, private, read-write page mappings and resizes and releases them. A zero size or
 * null pages give null or do nothing, and any mmap or mremap failure comes back as null rather
 * than MAP_FAILED.
 */
#include "utils/MemoryPages.h"

#include <sys/mman.h>

namespace vexa {

void* mapPages(size_t bytes) {
    if (bytes == 0) {
        return nullptr;
    }
    void* pages = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return pages == MAP_FAILED ? nullptr : pages;
}

void* resizePages(void* pages, size_t oldBytes, size_t newBytes) {
    if (pages == nullptr || newBytes == 0) {
        return nullptr;
    }
    // MREMAP_MAYMOVE lets the kernel move the block, so a caller must use only the returned
    // address afterwards.
    void* moved = ::mremap(pages, oldBytes, newBytes, MREMAP_MAYMOVE);
    return moved == MAP_FAILED ? nullptr : moved;
}

void unmapPages(void* pages, size_t bytes) {
    if (pages != nullptr && bytes > 0) {
        ::munmap(pages, bytes);
    }
}

}  // namespace vexa
