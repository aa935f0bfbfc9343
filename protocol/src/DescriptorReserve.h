#ifndef VEXA_PROTOCOL_DESCRIPTOR_RESERVE_H
#define VEXA_PROTOCOL_DESCRIPTOR_RESERVE_H

#include <chrono>
#include <cstddef>
#include <functional>
#include <utility>

namespace vexa {

// The descriptors a service keeps back from its clients, so that what it
// must always be able to open still opens at its descriptor limit: its
// devices (a device library opens files to reopen a device, some at every
// call), the clients already connected passing their buffers, its own files.
//
// New connections stop while fewer than the reserve are free. Descriptors
// that arrive with a request (an inference's buffers) may use the reserve
// but never its last part: a request that would leave less free is refused,
// and its descriptors closed at once.
//
// Counting what is free (a listing of the process's descriptors) is handed
// in, with the time of each decision, and costs more the more are open: the
// reserve counts once a second, and again when a decision would refuse,
// though for a request never within 10 ms of the last count, nor for a
// connection within 10 ms of a count that found too few. Between counts it
// lets only part of what the last one found go to connections, and to
// requests what they may take, as descriptors come and go meanwhile. Not
// thread-safe: one thread (the dispatcher's) uses it.
class DescriptorReserve {
public:
    using Clock = std::chrono::steady_clock;
    // How many more descriptors the process may open now, its limit into
    // *limit; < 0 when that cannot be told (then nothing is kept back).
    using Count = std::function<long(long* limit)>;

    // The reserve at a limit of `limit` descriptors: a sixteenth of it, at
    // least 16 (but at most a quarter of the limit) and at most 256.
    static long reserveOf(long limit);
    // Its last part, which requests never take: half of it.
    static long lastPartOf(long limit);
    // Fewer than the reserve are free: what needs descriptors may have
    // failed for want of them. False when `free` is unknown (< 0).
    static bool isShort(long free, long limit);

    // A count of any reserve in this process found fewer than the reserve
    // free at `since` or later (descriptors are the whole process's).
    // Thread-safe.
    static bool wasShortSince(Clock::time_point since);

    explicit DescriptorReserve(Count count) : count_(std::move(count)) {}

    // A new connection at `now`, which takes one descriptor.
    bool admitsConnection(Clock::time_point now);
    // A request arrived at `now` with `descriptors` descriptors, which the
    // process already holds: true to keep them.
    bool keepsRequest(size_t descriptors, Clock::time_point now);
    // Descriptors a read of requests may take before those it brought are
    // decided on (they arrive with the bytes, before any can be refused):
    // what the last count leaves requests, at least 1, and no bound before
    // the first count or when it could not tell. Counts nothing.
    size_t readAllowance() const;

private:
    // Counts when the last count is a second old (or there is none); true
    // when it did.
    bool refresh(Clock::time_point now);
    // Counts again, unless the last count found too few free (`wasShort`)
    // only a moment ago; true when it did.
    bool recount(Clock::time_point now, bool wasShort);
    void countNow(Clock::time_point now);
    // Free now, as far as known: the last count less what was let in since.
    long freeLeft() const { return free_ - connectionsSince_ - takenSince_; }
    bool connectionFits() const;

    const Count count_;
    bool counted_ = false;  // a count was made
    bool known_ = false;    // and it could tell
    long free_ = 0;
    long limit_ = 0;
    Clock::time_point countedAt_;
    // Connections and request descriptors let in since the last count.
    long connectionsSince_ = 0;
    long takenSince_ = 0;
};

}  // namespace vexa

#endif  // VEXA_PROTOCOL_DESCRIPTOR_RESERVE_H
