#ifndef VEXA_PROTOCOL_FRAME_BUDGET_H
#define VEXA_PROTOCOL_FRAME_BUDGET_H

#include <atomic>
#include <chrono>
#include <cstdint>

namespace vexa {

// The memory that partial request frames hold past what each may hold freely
// (RequestReader::kFreeFrameBytes), across every reader that shares it. A
// frame books its buffer as it grows with the bytes that arrived (announcing
// a length costs nothing) and gives it back once the frame is parsed or
// dropped. The limit is at least one whole frame, so a frame alone always
// fits; one that does not fit beside the others waits, unread, until room
// is given back. Thread-safe.
class FrameBudget {
public:
    explicit FrameBudget(uint64_t limitBytes) : m_limit(limitBytes) {}
    FrameBudget(const FrameBudget&) = delete;
    FrameBudget& operator=(const FrameBudget&) = delete;

    // Adds `bytes`; false, adding nothing, when the total would pass the
    // limit (the refusal is noted for refusedSince()).
    bool take(uint64_t bytes) {
        uint64_t held = m_held.load();
        do {
            if (bytes > m_limit || held > m_limit - bytes) {
                m_lastRefusal.store(std::chrono::steady_clock::now().time_since_epoch().count());
                return false;
            }
        } while (!m_held.compare_exchange_weak(held, held + bytes));
        return true;
    }
    void release(uint64_t bytes) {
        m_held.fetch_sub(bytes);
        m_released.fetch_add(bytes);
    }
    // A frame was refused at `since` or later: bytes held by a frame that
    // stopped arriving before then were wanted by another sender.
    bool refusedSince(std::chrono::steady_clock::time_point since) const {
        return m_lastRefusal.load() >= since.time_since_epoch().count();
    }
    uint64_t held() const { return m_held.load(); }
    uint64_t limit() const { return m_limit; }
    // All bytes given back so far.
    uint64_t released() const { return m_released.load(); }

private:
    const uint64_t m_limit;
    std::atomic<uint64_t> m_held{0};
    std::atomic<uint64_t> m_released{0};
    std::atomic<std::chrono::steady_clock::rep> m_lastRefusal{
        std::chrono::steady_clock::time_point::min().time_since_epoch().count()};
};

}  // namespace vexa

#endif  // VEXA_PROTOCOL_FRAME_BUDGET_H
