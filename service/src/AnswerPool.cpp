#include "service/src/AnswerPool.h"

#include <google/protobuf/arena.h>

#include <cassert>
#include <cstddef>
#include <utility>

namespace vexa {

namespace {

// Enough for every answer but large status answers.
constexpr size_t kFirstBlockBytes = 2048;
// Room for the shared pointer's control block (deleter and allocator).
constexpr size_t kControlBytes = 64;

google::protobuf::ArenaOptions arenaOptions(char* firstBlock) {
    google::protobuf::ArenaOptions options;
    options.initial_block = firstBlock;
    options.initial_block_size = kFirstBlockBytes;
    return options;
}

}  // namespace

struct AnswerPool::Slot {
    explicit Slot(AnswerPool* owner) : pool(owner), arena(arenaOptions(firstBlock)) {}

    AnswerPool* const pool;
    alignas(std::max_align_t) unsigned char control[kControlBytes];
    alignas(std::max_align_t) char firstBlock[kFirstBlockBytes];
    // After firstBlock, which it uses.
    google::protobuf::Arena arena;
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

// Runs when the last copy of an answer goes: what the answer built goes with
// its arena, and what it kept alive is let go.
struct ReleaseAnswer {
    AnswerPool::Slot* slot;
    void operator()(VexaMsgRspBase*) const {
        slot->arena.Reset();
        slot->keepAlive.reset();
    }
};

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
    VexaMsgRspBase* message = google::protobuf::Arena::CreateMessage<VexaMsgRspBase>(&slot->arena);
    return std::shared_ptr<VexaMsgRspBase>(message, ReleaseAnswer{slot}, SlotAllocator<VexaMsgRspBase>(slot));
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
