// One thread's sleep until another thread posts to it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace vexa {

// Unlike a condition variable, the woken thread retakes no lock: a mutex
// retaken by a condition wait is marked contended, so its next unlock costs
// a system call even when nobody waits for it.
//
// One thread waits on a signal at a time; any thread may post. A post made
// before the wait is kept and ends the next wait at once; posts do not add
// up. The signal must outlive every call in progress.
class WakeSignal {
public:
    WakeSignal() = default;
    WakeSignal(const WakeSignal&) = delete;
    WakeSignal& operator=(const WakeSignal&) = delete;

    // Returns once a post came after the last wait returned.
    void wait();
    // As wait(), but returns false, taking no post, once `deadline` has
    // passed without one.
    bool waitUntil(std::chrono::steady_clock::time_point deadline);
    // Ends the current or next wait; enters the kernel only when the waiter
    // sleeps.
    void post();

private:
    enum : uint32_t { kIdle = 0, kPosted = 1, kSleeping = 2 };
    std::atomic<uint32_t> state_{kIdle};
};

}  // namespace vexa
