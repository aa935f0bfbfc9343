// The cost of pinning a connection by id: every answer the service writes
// looks its connection up, so a pin must not allocate.
#include <atomic>
#include <thread>
#include <vector>

#include "tests/common/AllocationCounter.h"
#include "tests/protocol/socket_test_helpers.h"

using IPC::ConnectionBase;
using vexatest::ConnectedPair;
using vexatest::TempDir;

namespace {

TEST(ConnectionPinTest, LookupByIdAllocatesNothing) {
    if (!vexa_test::kCounting) {
        GTEST_SKIP() << "a sanitizer brings its own operator new";
    }
    TempDir dir;
    ConnectedPair pair(dir.file("s.sock"));
    const int id = pair.server->getId();
    ConnectionBase::findConnectionById(id);  // warm up any first-use state
    const unsigned long allocations = vexa_test::allocationsDuring([&] {
        for (int i = 0; i < 100; ++i) {
            IPC::ConnectionPtr pinned = ConnectionBase::findConnectionById(id);
            ASSERT_TRUE(pinned);
            IPC::ConnectionPtr moved = std::move(pinned);
            EXPECT_EQ(moved->getId(), id);
            EXPECT_FALSE(pinned);
        }
    });
    EXPECT_EQ(allocations, 0u);
}

// Pins dropped by many threads at once while the owner closes the
// connection by id: the poller deletes it exactly when the last is gone,
// never under a holder.
TEST(ConnectionPinTest, ConcurrentPinsDelayDeletionUntilTheLastGoes) {
    TempDir dir;
    ConnectedPair pair(dir.file("s.sock"));
    const int id = pair.server->getId();
    constexpr int kThreads = 4;
    std::atomic<bool> released{false};
    std::atomic<int> pinnedThreads{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            IPC::ConnectionPtr held = ConnectionBase::findConnectionById(id);
            ASSERT_TRUE(held);
            ++pinnedThreads;
            // Churn of short pins beside the held one, before and after the
            // close, until the test lets the held pins go.
            while (!released) {
                IPC::ConnectionPtr brief = ConnectionBase::findConnectionById(id);
            }
            EXPECT_EQ(held->getId(), id) << "alive while pinned";
        });
    }
    while (pinnedThreads < kThreads) {
        std::this_thread::yield();
    }
    ConnectionBase::close(id);
    IPC::PollEvent event;
    pair.poller->wait(&event, 0);
    EXPECT_TRUE(ConnectionBase::findConnectionById(id)) << "not deleted while pins are held";
    released = true;
    for (auto& thread : threads) {
        thread.join();
    }
    // The last pin woke the poller: its next wait deletes the connection.
    for (int i = 0; i < 100 && ConnectionBase::findConnectionById(id); ++i) {
        pair.poller->wait(&event, 100);
    }
    EXPECT_FALSE(ConnectionBase::findConnectionById(id));
}

}  // namespace
