#include "service/src/KestriXBuffer.h"

#include <sys/stat.h>

namespace vexa {

bool sharedDescriptorLength(int fd, uint64_t& bytes) {
    struct stat st;
    // Some allocators report no size; only a positive one is an answer.
    if (fd <= 0 || ::fstat(fd, &st) != 0 || st.st_size <= 0) {
        return false;
    }
    bytes = static_cast<uint64_t>(st.st_size);
    return true;
}

}  // namespace vexa
