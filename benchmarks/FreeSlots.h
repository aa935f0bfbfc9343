// The free slots of a client that keeps a fixed number of async tasks sent:
// its sender takes one per task, the task's callback gives it back.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <vector>

#include "benchmarks/BenchTiming.h"

namespace bench {

// Thread-safe.
class FreeSlots {
public:
    explicit FreeSlots(int slots) {
        for (int i = 0; i < slots; ++i) {
            free_.push_back(i);
        }
    }

    // A free slot, or -1 once `until` passed.
    int take(Clock::time_point until) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!changed_.wait_until(lock, until, [this] { return !free_.empty(); })) {
            return -1;
        }
        const int slot = free_.back();
        free_.pop_back();
        return slot;
    }
    void give(int slot) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            free_.push_back(slot);
        }
        changed_.notify_all();
    }
    // Waits until every slot is free; false at `until`.
    bool waitAllFree(size_t slots, Clock::time_point until) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_until(lock, until, [&] { return free_.size() >= slots; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<int> free_;
};

}  // namespace bench
