#include "utils/WakeSignal.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace vexa {

namespace {

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t), "the futex word is the atomic itself");

uint32_t* futexWord(std::atomic<uint32_t>& state) {
    return reinterpret_cast<uint32_t*>(&state);
}

}  // namespace

void WakeSignal::wait() {
    for (;;) {
        uint32_t seen = kPosted;
        if (state_.compare_exchange_strong(seen, kIdle, std::memory_order_acquire)) {
            return;
        }
        if (seen == kIdle && !state_.compare_exchange_strong(seen, kSleeping, std::memory_order_acquire)) {
            continue;  // posted meanwhile
        }
        // Returns at once when the word is no longer kSleeping; EINTR and
        // spurious returns just go round again.
        ::syscall(SYS_futex, futexWord(state_), FUTEX_WAIT_PRIVATE, kSleeping, nullptr, nullptr, 0);
    }
}

void WakeSignal::post() {
    if (state_.exchange(kPosted, std::memory_order_release) == kSleeping) {
        ::syscall(SYS_futex, futexWord(state_), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
    }
}

}  // namespace vexa
