#include "protocol/src/DescriptorReserve.h"

#include <algorithm>
#include <atomic>
#include <cstdint>

namespace vexa {

namespace {

// How long a count stands, and how soon after a count that found too few
// free the same decision may count again (descriptors are freed all the
// time, but counting them costs).
constexpr auto kCountStands = std::chrono::milliseconds(1000);
constexpr auto kRecountAfter = std::chrono::milliseconds(10);
constexpr long kLeastReserved = 16;
constexpr long kMostReserved = 256;

// When a count last found the process short; the epoch before any.
std::atomic<DescriptorReserve::Clock::rep> gLastShortage{
    DescriptorReserve::Clock::time_point::min().time_since_epoch().count()};

}  // namespace

long DescriptorReserve::reserveOf(long limit) {
    return std::min({std::max(limit / 16, kLeastReserved), limit / 4, kMostReserved});
}

long DescriptorReserve::lastPartOf(long limit) {
    return reserveOf(limit) / 2;
}

bool DescriptorReserve::isShort(long free, long limit) {
    return free >= 0 && free < reserveOf(limit);
}

bool DescriptorReserve::wasShortSince(Clock::time_point since) {
    return gLastShortage.load() >= since.time_since_epoch().count();
}

bool DescriptorReserve::admitsConnection(Clock::time_point now) {
    refresh(now);
    if (!known_) {
        return true;
    }
    if (!connectionFits() && !(recount(now, free_ - 1 < reserveOf(limit_)) && (!known_ || connectionFits()))) {
        return false;
    }
    ++connectionsSince_;
    return true;
}

bool DescriptorReserve::keepsRequest(size_t descriptors, Clock::time_point now) {
    if (descriptors == 0) {
        return true;
    }
    const long count = static_cast<long>(descriptors);
    // A count made now finds them among the open ones already.
    if (refresh(now)) {
        return !known_ || freeLeft() >= lastPartOf(limit_);
    }
    if (!known_ || freeLeft() - count >= lastPartOf(limit_)) {
        takenSince_ += count;
        return true;
    }
    // They may have taken all a count allowed in a burst; counting again
    // for each of them would cost more than it saves.
    return recount(now, true) && (!known_ || freeLeft() >= lastPartOf(limit_));
}

size_t DescriptorReserve::readAllowance() const {
    if (!known_) {
        return SIZE_MAX;
    }
    return static_cast<size_t>(std::max(freeLeft() - lastPartOf(limit_), 1L));
}

bool DescriptorReserve::connectionFits() const {
    // Of what is free above the reserve, a quarter goes to connections
    // before the next count, as requests take descriptors meanwhile too;
    // the first after a count needs only room for itself.
    const long margin = freeLeft() - 1 - reserveOf(limit_);
    return margin >= 0 && connectionsSince_ <= (free_ - 1 - reserveOf(limit_)) / 4;
}

bool DescriptorReserve::refresh(Clock::time_point now) {
    if (counted_ && now - countedAt_ < kCountStands) {
        return false;
    }
    countNow(now);
    return true;
}

bool DescriptorReserve::recount(Clock::time_point now, bool wasShort) {
    if (wasShort && now - countedAt_ < kRecountAfter) {
        return false;
    }
    countNow(now);
    return true;
}

void DescriptorReserve::countNow(Clock::time_point now) {
    long limit = 0;
    const long free = count_(&limit);
    counted_ = true;
    known_ = free >= 0;
    free_ = std::max(free, 0L);
    limit_ = limit;
    countedAt_ = now;
    connectionsSince_ = 0;
    takenSince_ = 0;
    if (isShort(free, limit)) {
        gLastShortage.store(now.time_since_epoch().count());
    }
}

}  // namespace vexa
