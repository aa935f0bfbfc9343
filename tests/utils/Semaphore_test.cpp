/*
 * Checks the counting of vexa::Semaphore. Posts add to the count, while wait and waitFor each take
 * one. waitFor with a zero or negative time-out only takes what is already there. resetValue sets
 * the count, even below zero, without waking a waiter.
 */
#include "utils/Semaphore.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace {

using vexa::Semaphore;
using namespace std::chrono_literals;

// Generous bound for things that must happen; never a speed check.
constexpr auto kSemaphoreWaitBound = 10s;

TEST(Semaphore, CountsPosts) {
    Semaphore sem;
    // A time-out of zero or less returns false at once when the count is empty.
    EXPECT_FALSE(sem.waitFor(0));
    EXPECT_FALSE(sem.waitFor(-5));
    sem.post();
    sem.post();
    // Two posts and one wait leave exactly one take, so the 20 ms wait after it finds nothing.
    sem.wait();
    EXPECT_TRUE(sem.waitFor(0));
    EXPECT_FALSE(sem.waitFor(20));

    // Built with (0, 2), the semaphore gives two immediate takes and no third.
    Semaphore initial(0, 2);
    EXPECT_TRUE(initial.waitFor(0));
    EXPECT_TRUE(initial.waitFor(0));
    EXPECT_FALSE(initial.waitFor(0));
}

TEST(Semaphore, PostWakesWaiter) {
    Semaphore sem;
    auto waiter = std::async(std::launch::async, [&] { return sem.waitFor(60000); });
    sem.post();
    ASSERT_EQ(waiter.wait_for(kSemaphoreWaitBound), std::future_status::ready);
    EXPECT_TRUE(waiter.get());
}

TEST(Semaphore, ResetValueDoesNotWakeWaiter) {
    Semaphore sem;
    std::atomic<bool> woke{false};
    std::thread waiter([&] {
        sem.wait();
        woke = true;
    });
    sem.resetValue(0);
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(woke.load());
    sem.post();
    waiter.join();
    EXPECT_TRUE(woke.load());

    sem.resetValue(3);
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(sem.waitFor(0)) << i;
    }
    EXPECT_FALSE(sem.waitFor(0));
    sem.post();
    // resetValue(0) also drops a post that no wait has taken yet.
    sem.resetValue(0);
    EXPECT_FALSE(sem.waitFor(0));
}

// A count set below zero needs that many posts more before a wait returns.
TEST(Semaphore, NegativeCountNeedsExtraPosts) {
    Semaphore sem;
    // From -2, two posts only bring the count to 0, so the waiter stays blocked and waitFor(0)
    // fails. The third post releases it and leaves the count at 0 again.
    sem.resetValue(-2);
    auto waiter = std::async(std::launch::async, [&] { sem.wait(); });
    sem.post();
    sem.post();
    EXPECT_EQ(waiter.wait_for(50ms), std::future_status::timeout);
    EXPECT_FALSE(sem.waitFor(0));
    sem.post();
    ASSERT_EQ(waiter.wait_for(kSemaphoreWaitBound), std::future_status::ready);
    EXPECT_FALSE(sem.waitFor(0));
}

// A timed wait ends with the count taken when a post comes before its deadline.
TEST(Semaphore, TimedWaitTakesALatePost) {
    Semaphore sem;
    auto waiter = std::async(std::launch::async, [&] { return sem.waitFor(60000); });
    std::this_thread::sleep_for(20ms);
    sem.post();
    ASSERT_EQ(waiter.wait_for(kSemaphoreWaitBound), std::future_status::ready);
    EXPECT_TRUE(waiter.get());
    EXPECT_FALSE(sem.waitFor(0));
}

}  // namespace
