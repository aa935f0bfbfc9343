/*
 * Checks the process-wide exit-signal routine: once installed, SIGUSR1 sets the raised flag and
 * runs the callback, whether raised on this thread or another, until uninstall leaves the signal
 * ignored; SIGPIPE can be ignored as well.
 */
#include "service/src/ExitSignal.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

using vexa::ExitSignal;

// Polls every 10 ms for up to 1000 rounds, about ten seconds, because the callback may run after
// raise has already returned.
bool waitFor(const std::atomic<int>& value, int expected) {
    for (int i = 0; i < 1000 && value.load() < expected; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return value.load() >= expected;
}

// One process-wide routine, so one test walks the whole life.
TEST(ExitSignalTest, SignalSetsFlagAndWakesCallbackUntilUninstalled) {
    std::atomic<int> wakes{0};
    ASSERT_TRUE(ExitSignal::install([&] { wakes.fetch_add(1); }));
    EXPECT_FALSE(ExitSignal::isRaised());

    ASSERT_EQ(0, raise(SIGUSR1));
    ASSERT_TRUE(waitFor(wakes, 1));
    EXPECT_TRUE(ExitSignal::isRaised());

    // From another thread, as the kindler supervisor raises it.
    std::thread([] { raise(SIGUSR1); }).join();
    ASSERT_TRUE(waitFor(wakes, 2));

    ExitSignal::uninstall();
    int before = wakes.load();
    ASSERT_EQ(0, raise(SIGUSR1)) << "ignored after uninstall, the process lives on";
    // Gives any late callback time to run before checking that the count stayed put.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(before, wakes.load());
}

TEST(ExitSignalTest, BrokenPipeIsIgnored) {
    ASSERT_TRUE(ExitSignal::ignoreBrokenPipe());
    EXPECT_EQ(0, raise(SIGPIPE));
}

}  // namespace
