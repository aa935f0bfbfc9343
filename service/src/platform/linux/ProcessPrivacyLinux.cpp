/*
 * Marks the process non-dumpable, so no core dump is written and other processes of the same user
 * cannot ptrace it or read its memory. On failure it logs errno and returns false.
 */
#include "service/src/ProcessPrivacy.h"

#include <sys/prctl.h>

#include <cerrno>
#include <cstring>

#include "utils/Log.h"

namespace vexa {

bool closeProcessToItsUser() {
    if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) {
        const int err = errno;
        LOGE("Error: The service cannot close its memory to its own user (prctl PR_SET_DUMPABLE). errno = %d [%s]", err,
             strerror(err));
        return false;
    }
    return true;
}

}  // namespace vexa
