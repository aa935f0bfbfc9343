/*
 * Hands out the memory that graph bytes are received into and takes it back when the graph is let
 * go. Graphs under kPagedFromBytes get plain heap buffers; larger ones get mapped pages, reused
 * from kept_ when a kept buffer fits. A Buffer owns its bytes until it is dropped, or until
 * share() turns it into a shared_ptr whose deleter does the giving back. Either way a paged buffer
 * goes to keep(), which holds up to Policy::keep of them; trim() unmaps those idle for
 * releaseAfter. Unmapping happens outside the mutex; only the list of kept buffers is guarded.
 */
#include "protocol/src/GraphBuffers.h"

#include <algorithm>
#include <cstdlib>
#include <new>
#include <utility>

#include "utils/MemoryPages.h"

namespace vexa {

// ---- GraphBuffers::Buffer ---------------------------------------------------

GraphBuffers::Buffer::Buffer(Buffer&& other) noexcept
    : owner_(std::move(other.owner_)), data_(other.data_), capacity_(other.capacity_) {
    // Left empty, the moved-from buffer gives nothing back when it is destroyed.
    other.data_ = nullptr;
    other.capacity_ = 0;
}

GraphBuffers::Buffer& GraphBuffers::Buffer::operator=(Buffer&& other) noexcept {
    if (this != &other) {
        // What this buffer held is given back first, or it would be lost once overwritten.
        giveBack();
        owner_ = std::move(other.owner_);
        data_ = other.data_;
        capacity_ = other.capacity_;
        other.data_ = nullptr;
        other.capacity_ = 0;
    }
    return *this;
}

GraphBuffers::Buffer::~Buffer() {
    giveBack();
}

void GraphBuffers::Buffer::giveBack() {
    // keep() runs before owner_ is reset, so the GraphBuffers outlives the call even when this
    // buffer held the last reference to it.
    if (data_ != nullptr && owner_) {
        owner_->keep(data_, capacity_);
    } else if (data_ != nullptr) {
        std::free(data_);
    }
    data_ = nullptr;
    capacity_ = 0;
    owner_.reset();
}

bool GraphBuffers::Buffer::resize(size_t capacity) {
    // An empty buffer cannot grow (false); the same capacity needs no work (true).
    if (data_ == nullptr || capacity == capacity_) {
        return data_ != nullptr;
    }
    // Paged buffers grow by remapping, heap ones by realloc; on failure data_ and capacity_ still
    // describe the old bytes, which stay valid.
    void* moved = owner_ ? resizePages(data_, capacity_, capacity) : std::realloc(data_, capacity);
    if (moved == nullptr) {
        return false;
    }
    data_ = static_cast<char*>(moved);
    capacity_ = capacity;
    return true;
}

std::shared_ptr<unsigned char> GraphBuffers::Buffer::share() noexcept {
    if (data_ == nullptr) {
        return nullptr;
    }
    auto* bytes = reinterpret_cast<unsigned char*>(data_);
    // The fields are cleared before the shared_ptr is made, so this Buffer gives nothing back
    // later, whether the shared_ptr is made or its deleter runs on failure. The paged deleter
    // captures owner, which keeps the GraphBuffers alive while the bytes are shared.
    std::shared_ptr<GraphBuffers> owner = std::move(owner_);
    const size_t capacity = capacity_;
    data_ = nullptr;
    capacity_ = 0;
    try {
        // On a failure the deleter runs at once: the buffer comes back.
        if (!owner) {
            return std::shared_ptr<unsigned char>(bytes, [](unsigned char* p) { std::free(p); });
        }
        return std::shared_ptr<unsigned char>(
            bytes, [owner, capacity](unsigned char* p) { owner->keep(reinterpret_cast<char*>(p), capacity); });
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

// ---- GraphBuffers -----------------------------------------------------------

std::shared_ptr<GraphBuffers> GraphBuffers::create(Policy policy, Now now) {
    // The constructor is private, so make_shared cannot reach it; the object must be owned by a
    // shared_ptr before take() calls shared_from_this().
    std::shared_ptr<GraphBuffers> buffers(new GraphBuffers(policy, std::move(now)));
    MutexLock lock(buffers->mutex_);
    // A buffer coming back never allocates: its holder may be letting go
    // where nothing may throw.
    buffers->kept_.reserve(policy.keep + 1);
    return buffers;
}

GraphBuffers::~GraphBuffers() {
    MutexLock lock(mutex_);
    for (const Kept& kept : kept_) {
        unmapPages(kept.data, kept.capacity);
    }
}

GraphBuffers::Buffer GraphBuffers::take(size_t first, size_t size) {
    // A request for zero bytes still gets one.
    first = std::max<size_t>(first, 1);
    if (size < kPagedFromBytes) {
        char* bytes = static_cast<char*>(std::malloc(first));
        return bytes == nullptr ? Buffer() : Buffer(nullptr, bytes, first);
    }
    {
        MutexLock lock(mutex_);
        auto best = kept_.end();
        for (auto it = kept_.begin(); it != kept_.end(); ++it) {
            // For a 300 KiB graph needing 64 KiB first, a kept 512 KiB buffer serves (300 > 256),
            // a kept 1 MiB one does not (300 < 512), and a 32 KiB one is too small.
            const bool serves = it->capacity >= first && size > it->capacity / 2;
            if (serves && (best == kept_.end() || it->capacity < best->capacity)) {
                best = it;
            }
        }
        if (best != kept_.end()) {
            Buffer buffer(shared_from_this(), best->data, best->capacity);
            kept_.erase(best);
            return buffer;
        }
    }
    char* pages = static_cast<char*>(mapPages(first));
    if (pages == nullptr) {
        return Buffer();
    }
    return Buffer(shared_from_this(), pages, first);
}

void GraphBuffers::keep(char* data, size_t capacity) {
    // Starts as the returning buffer itself: with a keep of 0 it is unmapped at once.
    Kept released{data, capacity, {}};
    if (policy_.keep > 0) {
        MutexLock lock(mutex_);
        released = Kept{nullptr, 0, {}};
        kept_.push_back(Kept{data, capacity, now_()});
        if (kept_.size() > policy_.keep) {
            auto oldest = std::min_element(kept_.begin(), kept_.end(),
                                           [](const Kept& a, const Kept& b) { return a.since < b.since; });
            released = *oldest;
            kept_.erase(oldest);
        }
    }
    // Outside the lock: unmapping takes a while.
    unmapPages(released.data, released.capacity);
}

size_t GraphBuffers::trim() {
    std::vector<Kept> idle;
    {
        MutexLock lock(mutex_);
        if (kept_.empty()) {
            return 0;
        }
        const Clock::time_point now = now_();
        // Recently returned buffers stay in front, in order. With releaseAfter 2 s, buffers kept
        // at 0 s and 1.5 s and a trim at 2.5 s: the first is released, the second stays.
        auto unused = std::stable_partition(kept_.begin(), kept_.end(),
                                            [&](const Kept& kept) { return now - kept.since < policy_.releaseAfter; });
        idle.assign(unused, kept_.end());
        kept_.erase(unused, kept_.end());
    }
    size_t released = 0;
    for (const Kept& kept : idle) {
        unmapPages(kept.data, kept.capacity);
        released += kept.capacity;
    }
    return released;
}

size_t GraphBuffers::keptBytes() const {
    MutexLock lock(mutex_);
    size_t bytes = 0;
    for (const Kept& kept : kept_) {
        bytes += kept.capacity;
    }
    return bytes;
}

size_t GraphBuffers::keptBuffers() const {
    MutexLock lock(mutex_);
    return kept_.size();
}

}  // namespace vexa
