// The staging memory's bound: buffers reused from task to task and thread to
// thread, one per direction per task staging at once, shrunk and released by
// the clock the test turns.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "service/src/StagingBuffers.h"

namespace vexa {
namespace {

using StagingClock = StagingBuffers::Clock;
using Direction = StagingBuffers::Direction;
using std::chrono::milliseconds;

constexpr size_t kMiB = size_t(1) << 20;

class StagingBuffersTest : public testing::Test {
protected:
    StagingBuffersTest() : buffers_(policy(), [this] { return now_; }) {}

    static StagingBuffers::Policy policy() {
        StagingBuffers::Policy p;
        p.releaseAfter = milliseconds(2000);
        p.shrinkAfter = milliseconds(3000);
        return p;
    }

    // One task's use: the buffer it got, written end to end.
    uint8_t* use(Direction direction, size_t bytes) {
        StagingBuffers::Lease lease = buffers_.acquire(direction, bytes);
        std::memset(lease.data(), 0x5a, bytes);
        return lease.data();
    }

    void pass(milliseconds time) { now_ += time; }

    StagingClock::time_point now_ = StagingClock::time_point() + std::chrono::hours(1);
    StagingBuffers buffers_;
};

TEST_F(StagingBuffersTest, OneBufferPerDirectionServesTaskAfterTask) {
    uint8_t* input = use(Direction::Input, kMiB);
    EXPECT_EQ(input, use(Direction::Input, kMiB));
    EXPECT_EQ(input, use(Direction::Input, kMiB / 2 + 1));
    use(Direction::Result, 2 * kMiB);
    EXPECT_EQ(2u, buffers_.heldBuffers());
    EXPECT_EQ(3 * kMiB, buffers_.heldBytes());

    // A larger task replaces the buffer; the old one is not kept beside it.
    use(Direction::Input, 3 * kMiB);
    EXPECT_EQ(2u, buffers_.heldBuffers());
    EXPECT_EQ(5 * kMiB, buffers_.heldBytes());
}

// Threads that stage in turn (one task on a graph's devices after another)
// share one buffer per direction; only tasks staging at the same time need
// one each.
TEST_F(StagingBuffersTest, ThreadsStagingInTurnShareOneBuffer) {
    uint8_t* input = use(Direction::Input, kMiB);
    uint8_t* seenByOthers[3] = {};
    for (uint8_t*& seen : seenByOthers) {
        std::thread other([&] { seen = use(Direction::Input, kMiB); });
        other.join();
    }
    for (uint8_t* seen : seenByOthers) {
        EXPECT_EQ(input, seen);
    }
    EXPECT_EQ(1u, buffers_.heldBuffers());

    {
        StagingBuffers::Lease held = buffers_.acquire(Direction::Input, kMiB);
        uint8_t* meanwhile = nullptr;
        std::thread other([&] { meanwhile = use(Direction::Input, kMiB); });
        other.join();
        EXPECT_NE(held.data(), meanwhile);
        EXPECT_EQ(2u, buffers_.heldBuffers());
    }
    // Both free again: the next task takes one of them, and no third.
    use(Direction::Input, kMiB);
    EXPECT_EQ(2u, buffers_.heldBuffers());
    EXPECT_EQ(2 * kMiB, buffers_.heldBytes());
}

// A small task takes the smallest buffer that serves it, keeping the large
// one for the large task.
TEST_F(StagingBuffersTest, TheSmallestFreeBufferThatServesIsTaken) {
    StagingBuffers::Lease small = buffers_.acquire(Direction::Result, kMiB);
    StagingBuffers::Lease large = buffers_.acquire(Direction::Result, 8 * kMiB);
    uint8_t* smallData = small.data();
    uint8_t* largeData = large.data();
    { StagingBuffers::Lease gone = std::move(small); }
    { StagingBuffers::Lease gone = std::move(large); }
    EXPECT_EQ(smallData, use(Direction::Result, kMiB / 2 + 1));
    EXPECT_EQ(largeData, use(Direction::Result, 8 * kMiB));
    EXPECT_EQ(9 * kMiB, buffers_.heldBytes());
}

TEST_F(StagingBuffersTest, BuffersUnusedForAWhileAreReleased) {
    use(Direction::Input, 4 * kMiB);
    use(Direction::Result, 8 * kMiB);
    pass(milliseconds(1500));
    use(Direction::Result, 8 * kMiB);

    pass(milliseconds(499));
    EXPECT_EQ(0u, buffers_.trim());
    EXPECT_EQ(12 * kMiB, buffers_.heldBytes());
    pass(milliseconds(1));
    EXPECT_EQ(4 * kMiB, buffers_.trim());
    EXPECT_EQ(8 * kMiB, buffers_.heldBytes());
    pass(milliseconds(1500));
    EXPECT_EQ(8 * kMiB, buffers_.trim());
    EXPECT_EQ(0u, buffers_.heldBytes());
    EXPECT_EQ(0u, buffers_.heldBuffers());

    // The next task simply gets a new one.
    use(Direction::Input, kMiB);
    EXPECT_EQ(kMiB, buffers_.heldBytes());
}

TEST_F(StagingBuffersTest, ALeasedBufferIsNeverReleased) {
    StagingBuffers::Lease lease = buffers_.acquire(Direction::Result, kMiB);
    pass(milliseconds(60000));
    EXPECT_EQ(0u, buffers_.trim());
    std::memset(lease.data(), 1, kMiB);
    EXPECT_EQ(kMiB, buffers_.heldBytes());
}

TEST_F(StagingBuffersTest, ABufferNotNeededAtItsSizeShrinksToWhatIsAsked) {
    struct Case {
        const char* what;
        size_t everySecond;  // the size of the uses between
        size_t useAt2s;      // the use at 2 s instead, 0 for none
        milliseconds at;
        size_t asked;
        size_t held;  // after the use at `at`
    };
    const Case cases[] = {
        {"small uses, not for long yet", kMiB, 0, milliseconds(2999), kMiB, 64 * kMiB},
        {"small uses for long enough", kMiB, 0, milliseconds(3000), kMiB, kMiB},
        {"a use of more than half restarts the wait", kMiB, 40 * kMiB, milliseconds(4999), kMiB, 64 * kMiB},
        {"... and ends it", kMiB, 40 * kMiB, milliseconds(5000), kMiB, kMiB},
        {"uses of more than half, however long", 32 * kMiB + 1, 0, milliseconds(60000), 32 * kMiB + 1, 64 * kMiB},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        StagingBuffers buffers(policy(), [this] { return now_; });
        const StagingClock::time_point start = now_;
        buffers.acquire(Direction::Input, 64 * kMiB);
        // A use every second: never idle long enough to be released.
        for (milliseconds at(1000); at < c.at; at += milliseconds(1000)) {
            now_ = start + at;
            buffers.acquire(Direction::Input, at == milliseconds(2000) && c.useAt2s > 0 ? c.useAt2s : c.everySecond);
        }
        now_ = start + c.at;
        uint8_t* data = buffers.acquire(Direction::Input, c.asked).data();
        std::memset(data, 0, c.asked);
        EXPECT_EQ(c.held, buffers.heldBytes());
        EXPECT_EQ(0u, buffers.trim());
    }
}

}  // namespace
}  // namespace vexa
