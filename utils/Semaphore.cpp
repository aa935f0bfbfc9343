#include "utils/Semaphore.h"

#include <chrono>

namespace vexa {

Semaphore::Semaphore(int unused, int initial) : count_(initial) { (void)unused; }

void Semaphore::wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    condition_.wait(lock, [this] { return count_ > 0; });
    --count_;
}

bool Semaphore::waitFor(long ms) {
    // A steady deadline: a wall-clock step must not stretch or cut the wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms < 0 ? 0 : ms);
    std::unique_lock<std::mutex> lock(mutex_);
    if (!condition_.wait_until(lock, deadline, [this] { return count_ > 0; })) {
        return false;
    }
    --count_;
    return true;
}

void Semaphore::post() {
    // Notified under the lock: a waiter may destroy the semaphore as soon as
    // it returns.
    std::lock_guard<std::mutex> lock(mutex_);
    ++count_;
    condition_.notify_one();
}

void Semaphore::resetValue(int value) {
    std::lock_guard<std::mutex> lock(mutex_);
    count_ = value;
}

}  // namespace vexa
