/*
 * Raises the soft open-file limit to the hard limit; false if getrlimit or setrlimit fails.
 */
#include "utils/CommonHelper.h"

#include <sys/resource.h>

bool CommonHelper::liftMaxOpenFileLimit() {
    struct rlimit limit;
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return false;
    }
    limit.rlim_cur = limit.rlim_max;
    return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}
