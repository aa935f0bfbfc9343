#include "service/src/AnswerPool.h"

#include <cassert>
#include <cstddef>
#include <utility>

namespace vexa {

namespace {

// Room for the shared pointer's control block (deleter and allocator).
constexpr size_t kControlBytes = 64;

}  // namespace

struct AnswerPool::Slot {
    explicit Slot(AnswerPool* owner) : pool(owner) {}

    AnswerPool* const pool;
    alignas(std::max_align_t) unsigned char control[kControlBytes];
    // Owned by the slot; empty while the slot is idle.
    VexaMsgRspBase envelope;
    // Members of the answers sent for every task, taken out of the envelope
    // when it is cleared and given back by mutableInferTask/mutableTaskDone:
    // a reused envelope builds them again without allocating. Empty when
    // not kept.
    std::unique_ptr<VexaMsgRspInferTask> inferTask;
    std::unique_ptr<VexaMsgRspTaskDone> taskDone;
    std::shared_ptr<void> keepAlive;
};

// Places the control block in the slot and returns the slot to the pool when
// the control block goes, which is after the answer was released.
template <typename T>
class SlotAllocator {
public:
    using value_type = T;

    explicit SlotAllocator(AnswerPool::Slot* slot) : slot_(slot) {}
    template <typename U>
    SlotAllocator(const SlotAllocator<U>& other) : slot_(other.slot()) {}

    T* allocate(size_t n) {
        static_assert(sizeof(T) <= kControlBytes && alignof(T) <= alignof(std::max_align_t),
                      "the control block must fit its slot");
        assert(n == 1);
        (void)n;
        return reinterpret_cast<T*>(slot_->control);
    }
    void deallocate(T*, size_t) { slot_->pool->giveBack(slot_); }

    AnswerPool::Slot* slot() const { return slot_; }
    template <typename U>
    bool operator==(const SlotAllocator<U>& other) const {
        return slot_ == other.slot();
    }
    template <typename U>
    bool operator!=(const SlotAllocator<U>& other) const {
        return slot_ != other.slot();
    }

private:
    AnswerPool::Slot* slot_;
};

namespace {

// Runs when the last copy of an answer goes: the envelope is cleared for the
// next answer (its header stays allocated), a member worth keeping is kept
// aside, and what the answer kept alive is let go.
struct ReleaseAnswer {
    AnswerPool::Slot* slot;
    void operator()(VexaMsgRspBase* envelope) const {
        if (envelope->has_infer_task() && slot->inferTask == nullptr) {
            slot->inferTask.reset(envelope->release_infer_task());
            slot->inferTask->Clear();
        } else if (envelope->has_task_done() && slot->taskDone == nullptr) {
            slot->taskDone.reset(envelope->release_task_done());
            slot->taskDone->Clear();
        }
        envelope->Clear();
        slot->keepAlive.reset();
    }
};

AnswerPool::Slot* slotOf(const std::shared_ptr<VexaMsgRspBase>& answer) {
    const ReleaseAnswer* release = std::get_deleter<ReleaseAnswer>(answer);
    return release == nullptr ? nullptr : release->slot;
}

}  // namespace

AnswerPool::AnswerPool() {
    // Giving a slot back never allocates.
    idle_.reserve(kKeptSlots);
}

AnswerPool& AnswerPool::instance() {
    static AnswerPool* pool = new AnswerPool;
    return *pool;
}

std::shared_ptr<VexaMsgRspBase> AnswerPool::make(std::shared_ptr<void> keepAlive) {
    Slot* slot = take();
    slot->keepAlive = std::move(keepAlive);
    return std::shared_ptr<VexaMsgRspBase>(&slot->envelope, ReleaseAnswer{slot}, SlotAllocator<VexaMsgRspBase>(slot));
}

VexaMsgRspInferTask* AnswerPool::mutableInferTask(const std::shared_ptr<VexaMsgRspBase>& answer) {
    Slot* slot = slotOf(answer);
    if (slot != nullptr && slot->inferTask != nullptr && !answer->has_infer_task()) {
        answer->set_allocated_infer_task(slot->inferTask.release());
    }
    return answer->mutable_infer_task();
}

VexaMsgRspTaskDone* AnswerPool::mutableTaskDone(const std::shared_ptr<VexaMsgRspBase>& answer) {
    Slot* slot = slotOf(answer);
    if (slot != nullptr && slot->taskDone != nullptr && !answer->has_task_done()) {
        answer->set_allocated_task_done(slot->taskDone.release());
    }
    return answer->mutable_task_done();
}

size_t AnswerPool::idleSlots() {
    MutexLock lock(mutex_);
    return idle_.size();
}

AnswerPool::Slot* AnswerPool::take() {
    {
        MutexLock lock(mutex_);
        if (!idle_.empty()) {
            Slot* slot = idle_.back();
            idle_.pop_back();
            return slot;
        }
    }
    return new Slot(this);
}

void AnswerPool::giveBack(Slot* slot) {
    {
        MutexLock lock(mutex_);
        if (idle_.size() < kKeptSlots) {
            idle_.push_back(slot);
            return;
        }
    }
    delete slot;
}

}  // namespace vexa
