// The soak run's judgement: a lost task-done fails the run where no service
// was killed, a lost-connection ending counts only right after a kill, and
// the service kills asked for are due while victims are still to come.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "benchmarks/SoakVerdict.h"

namespace {

using soak::ClientLife;
using soak::ClientReport;
using soak::FleetTotals;

constexpr int64_t kSecond = 1000000000;
constexpr long kTasks = 24;

ClientReport survivorReport(long completed, long lost, long missing, int64_t lostNs) {
    ClientReport report;
    report.accepted = completed + lost + missing;
    report.completed = completed;
    report.lost = lost;
    report.missing = missing;
    report.lostFirstNs = lost > 0 ? lostNs : 0;
    report.lostLastNs = lost > 0 ? lostNs : 0;
    return report;
}

TEST(SoakVerdictTest, ASurvivorsTasksCountOnlyWhenEachEndedOnceForItsCause) {
    // The survivor lives from 100 s to 130 s.
    const ClientLife survivor{42, false, 100 * kSecond, 130 * kSecond};
    const struct {
        const char* what;
        std::vector<int64_t> kills;
        ClientReport report;
        bool runFails;
        bool exact;
    } cases[] = {
        {"all completed, no kill", {}, survivorReport(kTasks, 0, 0, 0), false, true},
        // A task-done the service dropped ends when the client goes, 20 s on,
        // with the lost-connection status.
        {"a dropped task-done, no kill", {}, survivorReport(kTasks - 1, 1, 0, 125 * kSecond), true, false},
        {"a dropped task-done, a kill long before",
         {90 * kSecond},
         survivorReport(kTasks - 1, 1, 0, 125 * kSecond),
         true,
         true},
        {"lost right after a kill",
         {110 * kSecond},
         survivorReport(kTasks - 4, 4, 0, 110 * kSecond + kSecond / 10),
         false,
         true},
        {"a callback never came", {}, survivorReport(kTasks - 1, 0, 1, 0), true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FleetTotals totals;
        totals.serviceKills = static_cast<long>(c.kills.size());
        soak::judgeReport(survivor, c.report, c.kills, kTasks, &totals);
        EXPECT_EQ(c.runFails, !totals.failures.empty());
        EXPECT_EQ(c.exact, soak::survivorTasksExact(totals));
        EXPECT_EQ(1, totals.finished);
        EXPECT_EQ(c.report.accepted, totals.survivorAccepted);
    }
}

TEST(SoakVerdictTest, AVictimEndsByItselfOnlyThroughAServiceKill) {
    ClientReport lost;
    lost.accepted = 8;
    lost.lost = 8;
    lost.lostFirstNs = lost.lostLastNs = 11 * kSecond;
    const ClientLife victim{7, true, 10 * kSecond, 12 * kSecond};
    FleetTotals killed;
    soak::judgeReport(victim, lost, {10 * kSecond + kSecond / 2}, kTasks, &killed);
    EXPECT_TRUE(killed.failures.empty());
    EXPECT_EQ(1, killed.endedByLoss);
    FleetTotals notKilled;
    soak::judgeReport(victim, lost, {}, kTasks, &notKilled);
    EXPECT_FALSE(notKilled.failures.empty());
    EXPECT_EQ(0, notKilled.endedByLoss);
}

// Kills are due at victims that start before the run's last, whatever the
// run's length: a short run still kills the service as often as it asks.
TEST(SoakVerdictTest, EveryServiceKillAskedIsDueBeforeTheLastVictimStarts) {
    const struct {
        long cycles;
        long every;  // -1: the default spacing
        long kills;  // asked
    } cases[] = {
        {1, -1, 1}, {5, -1, 1}, {200, -1, 20}, {2000, -1, 20}, {10000, -1, 50}, {30, 7, 4}, {3, 50, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cycles);
        const long asked = soak::serviceKillsAsked(c.cycles, c.every);
        EXPECT_EQ(c.kills, asked);
        long started = 0;
        for (long done = 0; done < asked; ++done) {
            while (!soak::serviceKillDue(started, done, asked, c.cycles)) {
                ASSERT_LT(started, c.cycles) << "kill " << done + 1 << " of " << asked << " never due";
                ++started;
            }
            EXPECT_GE(started, 1);
        }
        EXPECT_FALSE(soak::serviceKillDue(c.cycles, asked, asked, c.cycles));
    }
}

}  // namespace
