/*
 * Tests TimeHelper's formatting with the process time zone forced to UTC, so every expected string
 * is fixed. The fixture saves TZ in SetUp and restores or removes it in TearDown. at() builds time
 * points with chosen microseconds, and the cases check truncated fraction digits, times before the
 * epoch, strftime-style formatting, and null handling in localtimeSafe.
 */
#include "utils/TimeHelper.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <string>

namespace {

using Clock = std::chrono::system_clock;

// Local time is UTC for these tests, so expected texts are fixed.
class TimeHelperTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char* zone = std::getenv("TZ");
        hadZone_ = zone != nullptr;
        savedZone_ = hadZone_ ? zone : "";
        ::setenv("TZ", "UTC", 1);
        ::tzset();
    }
    // The other tests of the program keep the process's own zone.
    void TearDown() override {
        if (hadZone_) {
            ::setenv("TZ", savedZone_.c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
    }

    // 2021-03-04 05:06:07 UTC plus `micros`.
    static Clock::time_point at(long micros) {
        return Clock::time_point(std::chrono::seconds(1614834367)) + std::chrono::microseconds(micros);
    }

    bool hadZone_ = false;
    std::string savedZone_;
};

TEST_F(TimeHelperTest, FractionDigits) {
    struct Case {
        long micros;
        std::string tenth;
        std::string milli;
    };
    // Fractions are truncated, not rounded: 999999 µs gives .9999 and .999, and 250 µs gives .0002
    // and .000.
    const Case cases[] = {
        {0, "05:06:07.0000", "05:06:07.000"},
        {250, "05:06:07.0002", "05:06:07.000"},
        {999999, "05:06:07.9999", "05:06:07.999"},
        {123456, "05:06:07.1234", "05:06:07.123"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.micros);
        EXPECT_EQ(TimeHelper::formatTimeTenthMilli(at(c.micros)), c.tenth);
        EXPECT_EQ(TimeHelper::formatTimeMilli(at(c.micros)), c.milli);
    }
}

TEST_F(TimeHelperTest, BeforeEpochStaysInRange) {
    // Half a second before the epoch must floor to the previous second with a fraction of .5000,
    // not truncate toward zero and give a negative fraction.
    const Clock::time_point t = Clock::time_point(std::chrono::milliseconds(-500));
    EXPECT_EQ(TimeHelper::formatTimeTenthMilli(t), "23:59:59.5000");
}

TEST_F(TimeHelperTest, CurrentTimeShape) {
    const std::string now = TimeHelper::getCurrentTime();
    // The expected shape is HH:MM:SS.ffff: 13 characters, colons at 2 and 5, a dot at 8.
    ASSERT_EQ(now.size(), 13u) << now;
    for (size_t i = 0; i < now.size(); ++i) {
        const char expected = (i == 2 || i == 5) ? ':' : (i == 8 ? '.' : 'd');
        EXPECT_TRUE(expected == 'd' ? (now[i] >= '0' && now[i] <= '9') : now[i] == expected) << now;
    }
}

TEST_F(TimeHelperTest, PutTime) {
    // %T shows whole seconds, so the .9 s part of the time point is dropped.
    EXPECT_EQ(TimeHelper::putTime(at(900000), "%Y%m%d %T"), "20210304 05:06:07");
    EXPECT_EQ(TimeHelper::putTime(1614834367L, "%T"), "05:06:07");
    EXPECT_EQ(TimeHelper::putTime(1614834367L, nullptr), "");
    // Too long for the 24-byte buffer: empty rather than undefined.
    EXPECT_EQ(TimeHelper::putTime(1614834367L, "%Y-%m-%d %H:%M:%S and more"), "");
}

TEST_F(TimeHelperTest, LocaltimeSafeRejectsNull) {
    std::tm out{};
    const long seconds = 0;
    EXPECT_FALSE(TimeHelper::localtimeSafe(nullptr, &out));
    EXPECT_FALSE(TimeHelper::localtimeSafe(&seconds, nullptr));
    ASSERT_TRUE(TimeHelper::localtimeSafe(&seconds, &out));
    // tm_year counts from 1900, so the epoch in UTC gives 70.
    EXPECT_EQ(out.tm_year, 70);
}

}  // namespace
