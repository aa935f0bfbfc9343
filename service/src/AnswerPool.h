// Answer messages that are reused instead of allocated for every request.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "protocol/vexa_message.pb.h"
#include "utils/ThreadAnnotations.h"

namespace vexa {

// Hands out empty response envelopes held by shared pointers, as the result
// dispatcher passes them on. Each lives on a protobuf arena of its own, kept
// with the pointer's control block in one pooled slot: building an answer and
// dropping it again costs no allocation once the pool is warm (an answer that
// outgrows the arena's first block takes more blocks, given back when the
// answer goes).
//
// Ownership: the envelope and everything under it belong to its arena; do not
// delete them, hand them to an owner that does (set_allocated_*, unique_ptr),
// or keep a pointer into them past the last copy of the shared pointer. Copy
// into a message of your own to keep one longer.
//
// Thread-safety: make() and the release of an answer may run on any thread.
class AnswerPool {
public:
    // Slots kept for reuse; more answers alive at once are allocated and
    // freed as usual.
    static constexpr size_t kKeptSlots = 256;

    // The process's pool; never destroyed, so answers may outlive any owner.
    static AnswerPool& instance();

    // An empty envelope. `keepAlive` is held until the answer is released
    // (e.g. a request's admission ticket); may be null.
    std::shared_ptr<VexaMsgRspBase> make(std::shared_ptr<void> keepAlive);

    // Slots waiting for reuse now.
    size_t idleSlots();

    AnswerPool();
    AnswerPool(const AnswerPool&) = delete;
    AnswerPool& operator=(const AnswerPool&) = delete;

    struct Slot;

private:
    template <typename T>
    friend class SlotAllocator;

    Slot* take();
    void giveBack(Slot* slot);

    Mutex mutex_;
    std::vector<Slot*> idle_ GUARDED_BY(mutex_);
};

}  // namespace vexa
