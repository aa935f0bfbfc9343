/*
 * Asks glibc malloc to give unused free heap memory back to the kernel.
 */
#include "service/src/MemoryReturn.h"

#include <malloc.h>

namespace vexa {

void returnFreeMemory() {
    malloc_trim(0);
}

}  // namespace vexa
