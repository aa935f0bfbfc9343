/*
 * Lends reusable page buffers, kept apart by direction, through move-only Lease handles that give
 * their slot back when destroyed. acquire() takes the smallest free buffer of the direction that
 * serves the request; failing that, it frees the largest free one, or adds a slot, and allocates
 * pages of exactly the requested size. trim() releases buffers left idle for releaseAfter. The
 * mutex guards the slot list, while pages are allocated and freed outside it, with the slot marked
 * leased so that nothing else touches it meanwhile.
 */
#include "service/src/StagingBuffers.h"

#include <algorithm>
#include <new>
#include <vector>

namespace vexa {

// Clearing the source's owner leaves only this lease to call endLease.
StagingBuffers::Lease::Lease(Lease&& other) noexcept : owner_(other.owner_), slot_(other.slot_), data_(other.data_) {
    other.owner_ = nullptr;
}

StagingBuffers::Lease::~Lease() {
    if (owner_ != nullptr) {
        owner_->endLease(slot_);
    }
}

StagingBuffers::StagingBuffers(Policy policy, Now now) : policy_(policy), now_(std::move(now)) {}

StagingBuffers::~StagingBuffers() {
    MutexLock lock(mutex_);
    for (Slot& slot : slots_) {
        freeStagingPages(slot.bytes, slot.capacity);
    }
}

StagingBuffers& StagingBuffers::service() {
    // Never destroyed: device threads may still stage while the process ends.
    static StagingBuffers* buffers = new StagingBuffers(Policy(), Clock::now);
    return *buffers;
}

// A buffer serves a request that fits and either needs more than half of it, or comes while a
// whole use is recent. With capacity 8 MiB and shrinkAfter passed since the last request above 4
// MiB, a 1 MiB request is not served, so acquire replaces the largest free buffer with a 1 MiB
// one.
bool StagingBuffers::serves(const Slot& slot, size_t size, Clock::time_point now) const {
    const bool wantsWhole = size > slot.capacity / 2;
    return size <= slot.capacity && (wantsWhole || now - slot.lastWholeUse < policy_.shrinkAfter);
}

StagingBuffers::Lease StagingBuffers::acquire(Direction direction, size_t size) {
    // A zero size becomes 1, so a fresh allocation is never empty.
    size = std::max<size_t>(size, 1);
    const Clock::time_point now = now_();
    Slot* slot = nullptr;
    uint8_t* old = nullptr;
    size_t oldBytes = 0;
    {
        MutexLock lock(mutex_);
        Slot* spare = nullptr;  // the free buffer to replace when none serves
        for (Slot& candidate : slots_) {
            if (candidate.leased || candidate.direction != static_cast<int>(direction)) {
                continue;
            }
            if (serves(candidate, size, now) && (slot == nullptr || candidate.capacity < slot->capacity)) {
                slot = &candidate;
            }
            if (spare == nullptr || candidate.capacity > spare->capacity) {
                spare = &candidate;
            }
        }
        if (slot != nullptr) {
            slot->leased = true;
            slot->lastUse = now;
            if (size > slot->capacity / 2) {
                slot->lastWholeUse = now;
            }
            return Lease(this, slot, slot->bytes);
        }
        if (spare == nullptr) {
            slots_.emplace_back();
            spare = &slots_.back();
            spare->direction = static_cast<int>(direction);
        }
        // Taken out first: the old and the new never both count at the peak.
        // The slot stays, leased, so neither trim() nor another task touches
        // it meanwhile.
        slot = spare;
        slot->leased = true;
        slot->lastUse = now;
        old = slot->bytes;
        oldBytes = slot->capacity;
        slot->bytes = nullptr;
        slot->capacity = 0;
    }
    freeStagingPages(old, oldBytes);
    uint8_t* bytes = allocateStagingPages(size);
    MutexLock lock(mutex_);
    // The old pages are already freed, so the slot is removed and the failure leaves the pool one
    // buffer smaller.
    if (bytes == nullptr) {
        slots_.remove_if([slot](const Slot& candidate) { return &candidate == slot; });
        throw std::bad_alloc();
    }
    slot->bytes = bytes;
    slot->capacity = size;
    // A fresh buffer counts as wholly used, so it serves smaller requests until shrinkAfter
    // passes.
    slot->lastWholeUse = now;
    return Lease(this, slot, bytes);
}

void StagingBuffers::endLease(Slot* slot) {
    const Clock::time_point now = now_();
    MutexLock lock(mutex_);
    slot->leased = false;
    slot->lastUse = now;
}

size_t StagingBuffers::trim() {
    const Clock::time_point now = now_();
    std::vector<std::pair<uint8_t*, size_t>> idle;
    {
        MutexLock lock(mutex_);
        for (auto it = slots_.begin(); it != slots_.end();) {
            const Slot& slot = *it;
            if (!slot.leased && now - slot.lastUse >= policy_.releaseAfter) {
                idle.emplace_back(slot.bytes, slot.capacity);
                it = slots_.erase(it);
            } else {
                ++it;
            }
        }
    }
    // Outside the lock: giving pages back takes a while, and staging threads
    // must not wait for it.
    size_t released = 0;
    for (const auto& buffer : idle) {
        freeStagingPages(buffer.first, buffer.second);
        released += buffer.second;
    }
    return released;
}

size_t StagingBuffers::heldBytes() const {
    MutexLock lock(mutex_);
    size_t bytes = 0;
    for (const Slot& slot : slots_) {
        bytes += slot.capacity;
    }
    return bytes;
}

size_t StagingBuffers::heldBuffers() const {
    MutexLock lock(mutex_);
    size_t buffers = 0;
    for (const Slot& slot : slots_) {
        // A slot whose pages are being replaced holds none and is not counted.
        buffers += slot.bytes != nullptr ? 1 : 0;
    }
    return buffers;
}

}  // namespace vexa
