// Event rate over a sliding time window.
#pragma once

#include "utils/ThreadAnnotations.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <string>

namespace vexa {

// Counts events (finished inferences) and reports events per second over the
// last `window` milliseconds. Every member is thread-safe (own lock); result
// threads add while the info printer and status queries read.
class FpsCounter {
public:
    using Clock = std::chrono::steady_clock;

    // Named "<category>::<object>::<type>"; empty parts become
    // "CategoryUnknown", "ObjectUnknown" and "Fps". Window 1000 ms.
    FpsCounter(std::string category, std::string object, std::string type);

    // Drops expired time stamps, then records one event now.
    void add();
    void add(Clock::time_point now);

    // Drops expired time stamps, then returns n * 1000 / min(window, age of
    // the oldest in whole ms), the divisor being at least 1 ms; 0 with fewer
    // than 2 events.
    float getFpsValue();
    float getFpsValue(Clock::time_point now);

    // Window in milliseconds; owners set it to the configured buffer length.
    void setTimeWindow(int64_t milliseconds);
    int64_t getTimeWindow() const;

    // Forgets every event.
    void clear();

    const std::string& getName() const { return name_; }

private:
    void expireLocked(Clock::time_point now) REQUIRES(mutex_);

    mutable Mutex mutex_;

    // Constant after construction.
    const std::string name_;

    int64_t windowMs_ GUARDED_BY(mutex_) = 1000;
    std::deque<Clock::time_point> stamps_ GUARDED_BY(mutex_);  // oldest first
};

}  // namespace vexa
