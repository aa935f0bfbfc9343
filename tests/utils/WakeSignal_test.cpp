#include "utils/WakeSignal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace {

using vexa::WakeSignal;
using namespace std::chrono_literals;

// Generous bound for things that must happen; never a speed check.
constexpr auto kWakeWaitBound = 10s;

TEST(WakeSignal, PostBeforeWaitIsKeptOnce) {
    WakeSignal signal;
    signal.post();
    signal.post();  // posts do not add up
    signal.wait();
    auto second = std::async(std::launch::async, [&signal] { signal.wait(); });
    EXPECT_EQ(second.wait_for(100ms), std::future_status::timeout);
    signal.post();
    ASSERT_EQ(second.wait_for(kWakeWaitBound), std::future_status::ready);
}

// Two threads hand a turn back and forth: each post lands either before the
// other's wait or while it sleeps, the cases a lost wake-up would stall.
TEST(WakeSignal, PingPongLosesNoPost) {
    constexpr int kRounds = 100000;
    WakeSignal toPeer;
    WakeSignal toMain;
    auto peer = std::async(std::launch::async, [&] {
        for (int i = 0; i < kRounds; ++i) {
            toPeer.wait();
            toMain.post();
        }
    });
    auto driver = std::async(std::launch::async, [&] {
        for (int i = 0; i < kRounds; ++i) {
            toPeer.post();
            toMain.wait();
        }
    });
    ASSERT_EQ(driver.wait_for(kWakeWaitBound * 6), std::future_status::ready);
    ASSERT_EQ(peer.wait_for(kWakeWaitBound), std::future_status::ready);
}

// A timed wait ends with the post that came first, kept or sent while it
// sleeps, or without one once its deadline is past; a post is never lost to
// a wait that timed out.
TEST(WakeSignal, TimedWaitEndsAtThePostOrTheDeadline) {
    WakeSignal signal;
    const auto past = std::chrono::steady_clock::now() - 1s;
    EXPECT_FALSE(signal.waitUntil(past));
    signal.post();
    EXPECT_TRUE(signal.waitUntil(past));  // a kept post, whatever the deadline
    EXPECT_FALSE(signal.waitUntil(past));

    const auto before = std::chrono::steady_clock::now();
    EXPECT_FALSE(signal.waitUntil(before + 50ms));
    EXPECT_GE(std::chrono::steady_clock::now(), before + 50ms);

    auto sleeper = std::async(std::launch::async, [&signal] {
        return signal.waitUntil(std::chrono::steady_clock::now() + kWakeWaitBound * 6);
    });
    std::this_thread::sleep_for(20ms);
    signal.post();
    ASSERT_EQ(sleeper.wait_for(kWakeWaitBound), std::future_status::ready);
    EXPECT_TRUE(sleeper.get());

    // Timed waits that keep timing out meet posts at every moment: each post
    // ends one wait, now or at the next.
    constexpr int kRounds = 2000;
    std::atomic<int> woken{0};
    std::atomic<bool> done{false};
    auto waiter = std::async(std::launch::async, [&] {
        while (woken.load() < kRounds && !done.load()) {
            if (signal.waitUntil(std::chrono::steady_clock::now() + 50us)) {
                ++woken;
            }
        }
    });
    const auto giveUp = std::chrono::steady_clock::now() + kWakeWaitBound * 6;
    for (int i = 0; i < kRounds && std::chrono::steady_clock::now() < giveUp; ++i) {
        const int seen = woken.load();
        signal.post();
        while (woken.load() == seen && std::chrono::steady_clock::now() < giveUp) {
            std::this_thread::yield();
        }
    }
    done.store(true);
    ASSERT_EQ(waiter.wait_for(kWakeWaitBound * 6), std::future_status::ready);
    EXPECT_EQ(kRounds, woken.load());
}

}  // namespace
