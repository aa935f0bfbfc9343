// Counting semaphore with a timed wait.
#pragma once

#include <condition_variable>
#include <mutex>

namespace vexa {

// All operations are atomic under the semaphore's own lock; any thread may
// call them.
class Semaphore {
public:
    Semaphore() = default;
    // The first argument is accepted for compatibility and not used.
    Semaphore(int unused, int initial);

    Semaphore(const Semaphore&) = delete;
    Semaphore& operator=(const Semaphore&) = delete;

    // Blocks until the count is positive, then takes one.
    void wait();
    // Waits at most `ms` milliseconds (a negative value counts as 0) for a
    // positive count; true with one taken, false on time-out.
    bool waitFor(long ms);
    // Adds one and wakes one waiter.
    void post();
    // Sets the count without waking anyone.
    void resetValue(int value);

private:
    std::mutex mutex_;
    int count_ = 0;  // guarded by mutex_
    std::condition_variable condition_;
};

}  // namespace vexa
