#include "utils/ChangeNotice.h"

#include <errno.h>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <climits>

namespace vexa {

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t), "the futex word is the atomic itself");
// The deadline is handed to the kernel as a CLOCK_MONOTONIC time.
static_assert(std::chrono::steady_clock::is_steady, "steady clock");

bool ChangeNotice::waitChange(uint32_t seen, const std::chrono::steady_clock::time_point* deadline) {
    timespec until{};
    if (deadline != nullptr) {
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline->time_since_epoch()).count();
        if (ns < 0) {
            return count_.load() != seen;
        }
        until.tv_sec = static_cast<time_t>(ns / 1000000000);
        until.tv_nsec = static_cast<long>(ns % 1000000000);
    }
    // Seen by a notifier that bumps the count after this: it wakes us, or
    // the kernel finds the count changed and does not put us to sleep.
    waiters_.fetch_add(1, std::memory_order_seq_cst);
    long rc = 0;
    int error = 0;
    do {
        rc = ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&count_), FUTEX_WAIT_BITSET_PRIVATE, seen,
                       deadline != nullptr ? &until : nullptr, nullptr, FUTEX_BITSET_MATCH_ANY);
        error = rc == 0 ? 0 : errno;
    } while (error == EINTR && count_.load() == seen);
    waiters_.fetch_sub(1, std::memory_order_seq_cst);
    return error != ETIMEDOUT || count_.load() != seen;
}

void ChangeNotice::notifyAll() {
    count_.fetch_add(1, std::memory_order_seq_cst);
    if (waiters_.load(std::memory_order_seq_cst) != 0) {
        ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&count_), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
    }
}

}  // namespace vexa
