/*
 * Keeps event time stamps, oldest first, in a deque under one lock. Every add and every read first
 * drops the stamps that are a full window old, so the deque holds only the current window's events
 * and the rate comes from its size.
 */
#include "utils/FpsCounter.h"

#include <algorithm>

namespace vexa {

namespace {

std::string orDefault(std::string text, const char* fallback) {
    return text.empty() ? std::string(fallback) : text;
}

// duration_cast truncates, so stamps 1.9 ms apart count as 1 ms, and a stamp expires only once
// whole window milliseconds have passed.
int64_t wholeMillisecondsBetween(FpsCounter::Clock::time_point from, FpsCounter::Clock::time_point to) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

}  // namespace

FpsCounter::FpsCounter(std::string category, std::string object, std::string type)
    : name_(orDefault(std::move(category), "CategoryUnknown") + "::" + orDefault(std::move(object), "ObjectUnknown") +
            "::" + orDefault(std::move(type), "Fps")) {}

void FpsCounter::add() {
    add(Clock::now());
}

void FpsCounter::add(Clock::time_point now) {
    MutexLock hold(mutex_);
    expireLocked(now);
    stamps_.push_back(now);
}

float FpsCounter::getFpsValue() {
    return getFpsValue(Clock::now());
}

float FpsCounter::getFpsValue(Clock::time_point now) {
    MutexLock hold(mutex_);
    expireLocked(now);
    if (stamps_.size() < 2) {
        return 0.0f;
    }
    // Example: 5 stamps, the oldest 400 ms old, window 1000 gives span 400 and a rate of
    // 5*1000/400 = 12.5, so a young counter is measured over its real age.
    int64_t span = std::min(windowMs_, wholeMillisecondsBetween(stamps_.front(), now));
    // Events within the same millisecond would divide by zero.
    span = std::max<int64_t>(span, 1);
    return static_cast<float>(stamps_.size()) * 1000.0f / static_cast<float>(span);
}

void FpsCounter::setTimeWindow(int64_t milliseconds) {
    MutexLock hold(mutex_);
    windowMs_ = milliseconds;
}

int64_t FpsCounter::getTimeWindow() const {
    MutexLock hold(mutex_);
    return windowMs_;
}

void FpsCounter::clear() {
    MutexLock hold(mutex_);
    stamps_.clear();
}

void FpsCounter::expireLocked(Clock::time_point now) {
    while (!stamps_.empty() && wholeMillisecondsBetween(stamps_.front(), now) >= windowMs_) {
        stamps_.pop_front();
    }
}

}  // namespace vexa
