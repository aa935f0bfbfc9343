// Counting semaphore with a timed wait.
#pragma once

#include <condition_variable>

#include "utils/ThreadAnnotations.h"

namespace vexa {

// All operations are atomic under the semaphore's own lock; any thread may
// call them. The semaphore must outlive every call in progress.
class Semaphore {
public:
    Semaphore() = default;
    // The first argument is accepted for compatibility and not used.
    Semaphore(int unused, int initial);

    Semaphore(const Semaphore&) = delete;
    Semaphore& operator=(const Semaphore&) = delete;

    // Blocks until the count is positive, then takes one.
    void wait() EXCLUDES(mutex_);
    // Waits at most `ms` milliseconds (a negative value counts as 0) for a
    // positive count; true with one taken, false on time-out.
    bool waitFor(long ms) EXCLUDES(mutex_);
    // Adds one and wakes one waiter.
    void post() EXCLUDES(mutex_);
    // Sets the count without waking anyone.
    void resetValue(int value) EXCLUDES(mutex_);

private:
    Mutex mutex_;
    // On the mutex itself: condition_variable_any would allocate and lock
    // one more mutex of its own.
    std::condition_variable condition_;
    int count_ GUARDED_BY(mutex_) = 0;
};

}  // namespace vexa
