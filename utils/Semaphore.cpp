#include "utils/Semaphore.h"

#include <chrono>
#include <mutex>

namespace vexa {

Semaphore::Semaphore(int unused, int initial) : count_(initial) {
    (void)unused;
}

void Semaphore::wait() {
    UniqueLock lock(mutex_);
    // Borrows the lock `lock` holds; handed back before it ends.
    std::unique_lock<std::mutex> native(mutex_.native(), std::adopt_lock);
    while (count_ <= 0) {
        condition_.wait(native);
    }
    native.release();
    --count_;
}

bool Semaphore::waitFor(long ms) {
    // A steady deadline: a wall-clock step must not stretch or cut the wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms < 0 ? 0 : ms);
    UniqueLock lock(mutex_);
    std::unique_lock<std::mutex> native(mutex_.native(), std::adopt_lock);
    while (count_ <= 0) {
        if (condition_.wait_until(native, deadline) == std::cv_status::timeout && count_ <= 0) {
            native.release();
            return false;
        }
    }
    native.release();
    --count_;
    return true;
}

void Semaphore::post() {
    // Notified under the lock: a waiter may destroy the semaphore as soon as
    // it returns.
    MutexLock lock(mutex_);
    ++count_;
    condition_.notify_one();
}

void Semaphore::resetValue(int value) {
    MutexLock lock(mutex_);
    count_ = value;
}

}  // namespace vexa
