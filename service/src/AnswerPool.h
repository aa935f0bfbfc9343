// Answer messages that are reused instead of allocated for every request.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "protocol/vexa_message.pb.h"
#include "utils/ThreadAnnotations.h"

namespace vexa {

// Hands out empty response envelopes held by shared pointers, as the result
// dispatcher passes them on. Each is a plain message owned by a pooled slot,
// which also holds the pointer's control block: when an answer is released
// its envelope is cleared and the slot waits for the next one, so building an
// answer and dropping it again costs no allocation once the pool is warm.
//
// Ownership: the slot owns the envelope, and the envelope owns what is put in
// it. Do not delete it or keep a pointer into it past the last copy of the
// shared pointer; copy into a message of your own to keep one longer.
//
// Thread-safety: make() and the release of an answer may run on any thread;
// one thread at a time builds an answer.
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

    // The answer's infer_task / task_done member, as mutable_infer_task() /
    // mutable_task_done() give it, but reusing one its slot kept from an
    // earlier answer: the two answers of every task allocate nothing.
    static VexaMsgRspInferTask* mutableInferTask(const std::shared_ptr<VexaMsgRspBase>& answer);
    static VexaMsgRspTaskDone* mutableTaskDone(const std::shared_ptr<VexaMsgRspBase>& answer);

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
