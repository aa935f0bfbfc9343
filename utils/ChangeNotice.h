// Wakes every thread waiting for a change of shared state.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace vexa {

// A condition variable's woken thread retakes its mutex marked contended, so
// that mutex's next unlock costs a system call even when nobody waits. Here
// the waiter sleeps without a lock and retakes its own lock plainly: a wake
// and a wait are one system call each, and a notice nobody waits for is none.
//
// Use: under the state's lock, read `current()`, check the state, unlock,
// `waitChange()`, relock. Change the state under the lock, then `notifyAll()`
// (after unlocking is fine). A notice after `current()` ends the wait at once.
// The notice must outlive every call in progress.
class ChangeNotice {
public:
    ChangeNotice() = default;
    ChangeNotice(const ChangeNotice&) = delete;
    ChangeNotice& operator=(const ChangeNotice&) = delete;

    uint32_t current() const { return count_.load(std::memory_order_seq_cst); }
    // Sleeps until a notice came after `seen` was read or until `deadline`
    // (none when null) passed; false only on the deadline. May return true
    // early: callers check their state again.
    bool waitChange(uint32_t seen, const std::chrono::steady_clock::time_point* deadline);
    void notifyAll();

private:
    std::atomic<uint32_t> count_{0};
    std::atomic<uint32_t> waiters_{0};
};

}  // namespace vexa
