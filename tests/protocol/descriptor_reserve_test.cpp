// The descriptor reserve decides from the counts handed in: connections stop
// at the reserve, requests' descriptors at its last half, and a count is made
// only when one is due.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "protocol/src/DescriptorReserve.h"

namespace {

using vexa::DescriptorReserve;
using Clock = DescriptorReserve::Clock;
using std::chrono::milliseconds;

TEST(DescriptorReserveTest, SizeByLimit) {
    struct Row {
        long limit;
        long reserve;
        long lastPart;
    };
    // The rows fit a reserve of limit/16 held between 16 and 256 and then capped at a quarter of
    // the limit. For example, 128/16 = 8 rises to 16, while 32 is capped at 8. The last part is
    // half the reserve.
    const Row rows[] = {
        {32, 8, 4},         // a quarter at most
        {128, 16, 8},       // at least 16
        {1024, 64, 32},     // a sixteenth
        {20000, 256, 128},  // at most 256
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.limit);
        EXPECT_EQ(row.reserve, DescriptorReserve::reserveOf(row.limit));
        EXPECT_EQ(row.lastPart, DescriptorReserve::lastPartOf(row.limit));
        // A count is short only when it is below the reserve, so exactly the reserve is not short.
        EXPECT_TRUE(DescriptorReserve::isShort(row.reserve - 1, row.limit));
        EXPECT_FALSE(DescriptorReserve::isShort(row.reserve, row.limit));
    }
    EXPECT_FALSE(DescriptorReserve::isShort(-1, 1024)) << "unknown is not short";
}

// One step: at `atMs`, the count (free) the process would give if asked, and
// a connection (descriptors < 0) or a request with that many descriptors.
struct Step {
    long atMs;
    long free;
    // let is the expected answer, and counted says whether the count function must be called
    // during this step.
    int descriptors;  // -1: a connection
    bool let;
    bool counted;
};

struct Case {
    const char* name;
    long limit;
    std::vector<Step> steps;
};

// Limit 1024: reserve 64, last part 32.
const Case kCases[] = {
    {"ConnectionsStopAtTheReserve",
     1024,
     {{0, 65, -1, true, true}, {20, 64, -1, false, true}, {25, 500, -1, false, false}, {40, 500, -1, true, true}}},
    {"RequestsStopAtTheLastPart",
     1024,
     {{0, 40, 2, true, true},
      {1, 40, 3, true, false},
      {2, 40, 3, true, false},
      {3, 40, 3, false, false},
      {20, 31, 3, false, true}}},
    {"RequestsUseTheReserveConnectionsDoNot",
     1024,
     {{0, 50, -1, false, true}, {20, 50, 2, true, false}, {30, 50, -1, false, true}}},
    {"ARefusedRequestCountsAgainAfterAMoment",
     1024,
     {{0, 33, 2, true, true}, {1, 33, 2, false, false}, {5, 200, 2, false, false}, {15, 200, 2, true, true}}},
    {"ACountStandsASecond", 1024, {{0, 900, 2, true, true}, {500, 10, 2, true, false}, {1000, 10, 2, false, true}}},
    {"AQuarterOfTheMarginGoesToConnectionsBeforeTheNextCount",
     1024,
     {{0, 73, -1, true, true},
      {1, 73, -1, true, false},
      {2, 73, -1, true, false},
      {3, 70, -1, true, true},
      {4, 60, -1, true, false},
      {5, 60, -1, false, true}}},
    {"UnknownKeepsNothingBack", 1024, {{0, -1, -1, true, true}, {1, -1, 3, true, false}}},
    {"NoDescriptorsNoCount", 1024, {{0, 10, 0, true, false}}},
};

class DescriptorReserveCases : public testing::TestWithParam<Case> {};

TEST_P(DescriptorReserveCases, LetsInAndCountsAsExpected) {
    const Case& c = GetParam();
    long free = 0;
    int counts = 0;
    // The lambda captures free by reference, so each step sets what the next count reports. counts
    // tracks how often the reserve asked.
    DescriptorReserve reserve([&](long* limit) {
        ++counts;
        *limit = c.limit;
        return free;
    });
    // Times are built from start, so the cases run without real waiting.
    const Clock::time_point start = Clock::now();
    for (size_t i = 0; i < c.steps.size(); ++i) {
        const Step& step = c.steps[i];
        SCOPED_TRACE("step " + std::to_string(i));
        free = step.free;
        const int before = counts;
        const Clock::time_point now = start + milliseconds(step.atMs);
        // In RequestsStopAtTheLastPart, one count of 40 covers 2 + 3 + 3 descriptors before a
        // further 3 is refused without recounting. In AQuarterOfTheMargin, 73 free is 9 over the
        // reserve of 64, a quarter of that is 2, so two admissions go uncounted.
        const bool let = step.descriptors < 0 ? reserve.admitsConnection(now)
                                              : reserve.keepsRequest(static_cast<size_t>(step.descriptors), now);
        EXPECT_EQ(step.let, let);
        EXPECT_EQ(step.counted, counts > before);
    }
}

// Each case's name becomes its test name, so a failure shows which case it came from.
INSTANTIATE_TEST_SUITE_P(Steps, DescriptorReserveCases, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

// What a read may take before its requests are decided on: what the last
// count leaves requests, at least one; no bound before a count that told.
TEST(DescriptorReserveTest, ReadAllowanceFollowsTheLastCount) {
    long free = -1;
    DescriptorReserve reserve([&](long* limit) {
        *limit = 1024;
        return free;
    });
    const Clock::time_point start = Clock::now();
    // No bound exists before any count.
    EXPECT_EQ(SIZE_MAX, reserve.readAllowance());
    EXPECT_TRUE(reserve.keepsRequest(2, start));
    EXPECT_EQ(SIZE_MAX, reserve.readAllowance()) << "a count that could not tell";
    free = 100;
    EXPECT_TRUE(reserve.keepsRequest(2, start + milliseconds(1000)));
    EXPECT_EQ(68u, reserve.readAllowance()) << "100 free, 32 kept back";
    EXPECT_TRUE(reserve.keepsRequest(3, start + milliseconds(1001)));
    EXPECT_EQ(65u, reserve.readAllowance());
    free = 20;
    EXPECT_FALSE(reserve.keepsRequest(2, start + milliseconds(2001)));
    // A count of 20 is below the last part of 32, so requests are read one at a time.
    EXPECT_EQ(1u, reserve.readAllowance()) << "one at a time while short";
}

TEST(DescriptorReserveTest, AShortCountIsRememberedProcessWide) {
    long free = 1000;
    DescriptorReserve reserve([&](long* limit) {
        *limit = 1024;
        return free;
    });
    // Shortfalls are recorded process-wide. Starting an hour ahead puts any shortfall from earlier
    // tests in this process before start.
    const Clock::time_point start = Clock::now() + std::chrono::hours(1);
    EXPECT_TRUE(reserve.admitsConnection(start));
    EXPECT_FALSE(DescriptorReserve::wasShortSince(start));
    free = 10;
    EXPECT_FALSE(reserve.admitsConnection(start + milliseconds(2000)));
    EXPECT_TRUE(DescriptorReserve::wasShortSince(start + milliseconds(2000)));
    // The shortfall was recorded at +2000 ms, so it does not count as since +2001 ms.
    EXPECT_FALSE(DescriptorReserve::wasShortSince(start + milliseconds(2001)));
}

}  // namespace
