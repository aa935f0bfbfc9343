/*
 * Checks FpsCounter's rate by feeding it explicit time points offset from one origin, so the
 * results do not depend on scheduling. The tables encode the rule: events at least one window old
 * are dropped, fewer than two remaining give 0, and otherwise the rate is the remaining count
 * times 1000 over the oldest remaining event's age in milliseconds, with that age floored at 1 ms.
 * Further tests cover widening the window, clear(), a real-clock burst and how names are formed.
 */
#include "utils/FpsCounter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

using vexa::FpsCounter;
using Ms = std::chrono::milliseconds;

// One row per fresh counter, with the expected rate compared within 0.01.
struct RateCase {
    const char* label;
    int64_t window;
    std::vector<int64_t> eventsAtMs;  // offsets from a common origin
    int64_t readAtMs;
    float expected;
};

const RateCase kRateCases[] = {
    {"no_event", 1000, {}, 0, 0.0f},
    {"one_event", 1000, {0}, 0, 0.0f},
    {"two_events_500ms_apart", 1000, {0, 500}, 500, 4.0f},
    // Read within the same millisecond: the divisor is 1 ms, never 0.
    {"same_millisecond", 1000, {0, 0}, 0, 2000.0f},
    {"fifty_over_five_seconds", 10000, {}, 0, 10.0f},  // filled below
    {"all_expired", 1000, {0, 100, 200}, 1200, 0.0f},
    {"exactly_window_old_is_dropped", 1000, {0, 500, 900}, 1000, 2.0f * 1000.0f / 500.0f},
};

float rateFor(const RateCase& c) {
    FpsCounter counter("Test", c.label, "Fps");
    counter.setTimeWindow(c.window);
    auto origin = FpsCounter::Clock::now();
    std::vector<int64_t> events = c.eventsAtMs;
    int64_t readAt = c.readAtMs;
    // The 50 events of this row are generated here instead of listed: one every 100 ms from 0 to
    // 4900, read at 5000, giving 50 × 1000 / 5000 = 10.
    if (std::string(c.label) == "fifty_over_five_seconds") {
        for (int i = 0; i < 50; ++i) {
            events.push_back(i * 100);
        }
        readAt = 5000;
    }
    for (int64_t at : events) {
        counter.add(origin + Ms(at));
    }
    return counter.getFpsValue(origin + Ms(readAt));
}

TEST(FpsCounterTest, RateTable) {
    for (const RateCase& c : kRateCases) {
        float rate = rateFor(c);
        EXPECT_TRUE(std::isfinite(rate)) << c.label;
        EXPECT_NEAR(rate, c.expected, 0.01f) << c.label;
    }
}

TEST(FpsCounterTest, OnlyEventsWithinTheWindowCount) {
    FpsCounter counter("Test", "Window", "Fps");
    counter.setTimeWindow(10000);
    auto origin = FpsCounter::Clock::now();
    for (int i = 0; i < 50; ++i) {
        counter.add(origin + Ms(i * 400));  // 50 events over 20 s
    }
    // At 19600 ms the 25 events younger than 10 s remain (from 10000 ms on);
    // the divisor is the age of the oldest of them.
    EXPECT_NEAR(counter.getFpsValue(origin + Ms(19600)), 25 * 1000.0f / 9600.0f, 0.01f);
}

TEST(FpsCounterTest, WindowSetterChangesExpiry) {
    FpsCounter counter("Test", "Setter", "Fps");
    EXPECT_EQ(counter.getTimeWindow(), 1000);
    auto origin = FpsCounter::Clock::now();
    counter.add(origin);
    counter.add(origin + Ms(1500));
    // Only the 1500 ms event survives the 1000 ms window, and a single event gives 0.
    EXPECT_EQ(counter.getFpsValue(origin + Ms(1500)), 0.0f);  // first one expired
    counter.setTimeWindow(5000);
    counter.add(origin + Ms(2000));
    counter.add(origin + Ms(2500));
    // Events at 1500, 2000 and 2500 count, with the oldest 1000 ms old, giving 3. The origin event
    // would still fit the new 5000 ms window, so an event that has already expired does not return
    // when the window is widened.
    EXPECT_NEAR(counter.getFpsValue(origin + Ms(2500)), 3 * 1000.0f / 1000.0f, 0.01f);
}

TEST(FpsCounterTest, ClearForgetsEvents) {
    FpsCounter counter("Test", "Clear", "Fps");
    auto origin = FpsCounter::Clock::now();
    counter.add(origin);
    counter.add(origin + Ms(10));
    ASSERT_GT(counter.getFpsValue(origin + Ms(10)), 0.0f);
    counter.clear();
    EXPECT_EQ(counter.getFpsValue(origin + Ms(10)), 0.0f);
}

TEST(FpsCounterTest, RealClockBurstNeverDividesByZero) {
    FpsCounter counter("Test", "Burst", "Fps");
    for (int i = 0; i < 100; ++i) {
        // A tight loop of real-clock adds can land in one millisecond; the 1 ms floor keeps the
        // rate finite and positive.
        counter.add();
    }
    float rate = counter.getFpsValue();
    EXPECT_TRUE(std::isfinite(rate));
    EXPECT_GT(rate, 0.0f);
}

TEST(FpsCounterTest, Names) {
    // Empty category and object become CategoryUnknown and ObjectUnknown, an empty counter name
    // becomes Fps, and the parts are joined with "::".
    EXPECT_EQ(FpsCounter("", "", "").getName(), "CategoryUnknown::ObjectUnknown::Fps");
    EXPECT_EQ(FpsCounter("Client", "app", "Fps").getName(), "Client::app::Fps");
    EXPECT_EQ(FpsCounter("VexaGraph", "g", "FpsIn").getName(), "VexaGraph::g::FpsIn");
}

}  // namespace
