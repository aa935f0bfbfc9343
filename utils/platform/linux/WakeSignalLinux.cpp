#include "utils/WakeSignal.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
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

bool WakeSignal::waitUntil(std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        uint32_t seen = kPosted;
        if (state_.compare_exchange_strong(seen, kIdle, std::memory_order_acquire)) {
            return true;
        }
        if (seen == kIdle && !state_.compare_exchange_strong(seen, kSleeping, std::memory_order_acquire)) {
            continue;  // posted meanwhile
        }
        const auto left = deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) {
            uint32_t sleeping = kSleeping;
            if (state_.compare_exchange_strong(sleeping, kIdle, std::memory_order_acquire)) {
                return false;
            }
            continue;  // a post came in the meantime: taken above
        }
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
        timespec relative{};
        relative.tv_sec = static_cast<time_t>(ns / 1000000000);
        relative.tv_nsec = static_cast<long>(ns % 1000000000);
        // A relative wait of FUTEX_WAIT runs on the monotonic clock, as
        // steady_clock does; timeouts, EINTR and spurious returns go round.
        ::syscall(SYS_futex, futexWord(state_), FUTEX_WAIT_PRIVATE, kSleeping, &relative, nullptr, 0);
    }
}

void WakeSignal::post() {
    if (state_.exchange(kPosted, std::memory_order_release) == kSleeping) {
        ::syscall(SYS_futex, futexWord(state_), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
    }
}

}  // namespace vexa
