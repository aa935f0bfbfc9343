#include "utils/WakeSignal.h"

#include <gtest/gtest.h>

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

}  // namespace
