// Service memory that a tensor passes through between a client's descriptor
// and the device library.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>

#include "utils/ThreadAnnotations.h"

namespace vexa {

// Buffers are kept from task to task (fresh pages for every task cost more
// than the copies) and shared by every thread that stages: a task takes a
// free buffer of its direction, and a new one is made only while every
// buffer of that direction is leased, so there are never more buffers of a
// direction than tasks staging at once (at most one per staging thread).
// A buffer is given back once it has not been needed at its size for a
// while, so that a graph loaded without work holds none of it:
// - a buffer that no use has needed for `releaseAfter` is released by trim();
// - a buffer whose uses have all asked for half of it or less for
//   `shrinkAfter` is replaced by one of the size asked, at its next use.
// Buffers are whole pages given back to the system when released, never kept
// by the allocator.
//
// Thread-safe. A lease is used by the thread that took it.
class StagingBuffers {
public:
    using Clock = std::chrono::steady_clock;
    using Now = std::function<Clock::time_point()>;

private:
    // One buffer of one direction.
    struct Slot {
        int direction = 0;
        uint8_t* bytes = nullptr;
        size_t capacity = 0;
        bool leased = false;
        Clock::time_point lastUse;
        // The last use that asked for more than half of the buffer.
        Clock::time_point lastWholeUse;
    };

public:
    enum class Direction { Input = 0, Result = 1 };

    struct Policy {
        Clock::duration releaseAfter = std::chrono::seconds(2);
        Clock::duration shrinkAfter = std::chrono::seconds(2);
    };

    // A buffer of one direction, the holder's own until the lease ends;
    // trim() leaves a leased buffer alone.
    class Lease {
    public:
        Lease(Lease&& other) noexcept;
        Lease& operator=(Lease&&) = delete;
        ~Lease();

        // At least the size asked; the bytes hold anything.
        uint8_t* data() const { return data_; }

    private:
        friend class StagingBuffers;
        Lease(StagingBuffers* owner, Slot* slot, uint8_t* data) : owner_(owner), slot_(slot), data_(data) {}

        StagingBuffers* owner_;
        Slot* slot_;
        uint8_t* data_;
    };

    StagingBuffers(Policy policy, Now now);
    // Frees every buffer; no lease may be left.
    ~StagingBuffers();
    StagingBuffers(const StagingBuffers&) = delete;
    StagingBuffers& operator=(const StagingBuffers&) = delete;

    // The service's buffers, used by every accelerator device; the service
    // assembly trims them once per print interval. Never destroyed.
    static StagingBuffers& service();

    // A free buffer of `direction` of at least `size` bytes: the smallest
    // that serves, else a free one replaced by one of `size`, else a new one.
    // Throws std::bad_alloc when no memory is left; the buffer replaced is
    // then gone.
    Lease acquire(Direction direction, size_t size) EXCLUDES(mutex_);

    // Releases every buffer not leased and not used for `releaseAfter`;
    // the bytes released.
    size_t trim() EXCLUDES(mutex_);

    // What is held now, leased or not.
    size_t heldBytes() const EXCLUDES(mutex_);
    size_t heldBuffers() const EXCLUDES(mutex_);

private:
    // Whether `slot` may serve a use of `size` now, without replacing it.
    bool serves(const Slot& slot, size_t size, Clock::time_point now) const;
    void endLease(Slot* slot) EXCLUDES(mutex_);

    // Constant after construction.
    const Policy policy_;
    const Now now_;

    mutable Mutex mutex_;
    std::list<Slot> slots_ GUARDED_BY(mutex_);  // a lease points into it
};

// Whole pages of `bytes` for a staging buffer, given back to the system by
// freeStagingPages (never kept by the allocator): null when none are left.
uint8_t* allocateStagingPages(size_t bytes);
void freeStagingPages(uint8_t* pages, size_t bytes);

}  // namespace vexa
