#ifndef VEXA_PROTOCOL_GRAPH_BUFFERS_H
#define VEXA_PROTOCOL_GRAPH_BUFFERS_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "utils/ThreadAnnotations.h"

namespace vexa {

// The memory graph bytes are received into. Fresh pages for every graph cost
// a fault per page as the bytes land, so a buffer whose graph is gone (or was
// refused) comes back here, and up to Policy::keep of them are kept for the
// graphs that come next; a kept buffer unused for Policy::releaseAfter goes
// back to the system at the next trim(), so an idle service holds none.
// Buffers are whole pages of their own (MemoryPages.h): released, they go to
// the system, never to the allocator's heaps. A graph smaller than
// kPagedFromBytes comes from the heap instead and is never kept: a mapping
// for each of many small graphs held would cost more than it saves.
//
// Thread-safe: buffers are taken by a reading thread and come back from
// whichever thread lets go of the graph last. Every buffer holds its
// GraphBuffers alive, so it may outlive whoever made it.
class GraphBuffers : public std::enable_shared_from_this<GraphBuffers> {
public:
    using Clock = std::chrono::steady_clock;
    using Now = std::function<Clock::time_point()>;

    static constexpr size_t kPagedFromBytes = 128 * 1024;

    struct Policy {
        size_t keep = 2;
        Clock::duration releaseAfter = std::chrono::seconds(2);
    };

    // A buffer being filled, its holder's own. Dropped, it comes back to its
    // GraphBuffers (a heap buffer is freed).
    class Buffer {
    public:
        Buffer() = default;
        Buffer(Buffer&& other) noexcept;
        Buffer& operator=(Buffer&& other) noexcept;
        ~Buffer();
        Buffer(const Buffer&) = delete;
        Buffer& operator=(const Buffer&) = delete;

        // Null for an empty buffer.
        char* data() const { return data_; }
        size_t capacity() const { return capacity_; }
        explicit operator bool() const { return data_ != nullptr; }

        // Grows (or shrinks) the buffer to `capacity` bytes, keeping its bytes
        // (the address may change). false, the buffer as it was, when memory
        // is out.
        bool resize(size_t capacity);

        // Hands the bytes to shared owners: the buffer comes back to its
        // GraphBuffers once the last of them lets go. This one is empty after.
        // Null (the buffer given back already) when no memory is left for it.
        std::shared_ptr<unsigned char> share() noexcept;

    private:
        friend class GraphBuffers;
        Buffer(std::shared_ptr<GraphBuffers> owner, char* data, size_t capacity)
            : owner_(std::move(owner)), data_(data), capacity_(capacity) {}
        void giveBack();

        std::shared_ptr<GraphBuffers> owner_;  // null for a heap buffer
        char* data_ = nullptr;
        size_t capacity_ = 0;
    };

    static std::shared_ptr<GraphBuffers> create(Policy policy, Now now = Clock::now);
    // Releases what is kept; every buffer taken has come back by then.
    ~GraphBuffers();
    GraphBuffers(const GraphBuffers&) = delete;
    GraphBuffers& operator=(const GraphBuffers&) = delete;

    // A buffer for the first `first` bytes of a graph of `size` bytes: the
    // smallest kept one with room for them that the graph would fill more
    // than half of, else fresh pages of `first` bytes (a heap buffer when
    // `size` is under kPagedFromBytes). Empty when memory is out.
    Buffer take(size_t first, size_t size) EXCLUDES(mutex_);

    // Releases the kept buffers unused for releaseAfter; the bytes released.
    size_t trim() EXCLUDES(mutex_);

    size_t keptBytes() const EXCLUDES(mutex_);
    size_t keptBuffers() const EXCLUDES(mutex_);

private:
    struct Kept {
        char* data;
        size_t capacity;
        Clock::time_point since;
    };

    GraphBuffers(Policy policy, Now now) : policy_(policy), now_(std::move(now)) {}
    // A buffer let go: kept, the least lately used released past `keep`.
    void keep(char* data, size_t capacity) EXCLUDES(mutex_);

    // Constant after construction.
    const Policy policy_;
    const Now now_;

    mutable Mutex mutex_;
    std::vector<Kept> kept_ GUARDED_BY(mutex_);
};

}  // namespace vexa

#endif  // VEXA_PROTOCOL_GRAPH_BUFFERS_H
