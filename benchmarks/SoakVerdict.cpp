/*
 * Turns ended clients into the run's totals and failure lines, judged against the recorded service
 * kill times, and decides when the next service kill is due. judgeReport is the only place here
 * where a report is added to the totals. serviceKillsAsked and serviceKillDue spread kills across
 * the victims started. survivorTasksExact checks the summed survivor counters once the run is
 * over.
 */
#include "benchmarks/SoakVerdict.h"

#include <algorithm>

namespace soak {

namespace {

const int64_t kMs = 1000000;
// Lost-connection callbacks must come within this of the service's kill.
const int64_t kLostDeadlineNs = 1000 * kMs;
// Longest a SIGKILLed service is taken to need to be gone.
const int64_t kDyingServiceNs = 1000 * kMs;

// True when any kill time falls in [from, to], both ends included.
bool killedBetween(const std::vector<int64_t>& serviceKillNs, int64_t from, int64_t to) {
    return std::any_of(serviceKillNs.begin(), serviceKillNs.end(),
                       [&](int64_t kill) { return kill >= from && kill <= to; });
}

}  // namespace

void judgeReport(const ClientLife& life, const ClientReport& report, const std::vector<int64_t>& serviceKillNs,
                 long survivorTasks, FleetTotals* totals) {
    const auto fail = [totals](const std::string& what) { totals->failures.push_back(what); };
    const std::string who = std::string(life.victim ? "victim " : "survivor ") + std::to_string(life.pid);
    // A client that starts while a killed service is still dying finds it
    // running and may fail to reach it.
    const bool serviceKilled = killedBetween(serviceKillNs, life.startNs - kDyingServiceNs, life.endNs);
    // A client that failed to start adds nothing else to the totals; it is excused only when a
    // kill overlaps its life.
    if (report.initStatus != 0 || report.loadStatus != 0) {
        if (serviceKilled) {
            ++totals->startFailures;
        } else {
            fail(who + " could not start: init " + std::to_string(report.initStatus) + ", load " +
                 std::to_string(report.loadStatus));
        }
        return;
    }
    totals->duplicates += report.duplicates;
    totals->missing += report.missing;
    totals->unexpected += report.unexpected;
    totals->failedStatus += report.failed;
    if (report.duplicates || report.missing || report.unexpected || report.failed) {
        fail(who + ": " + std::to_string(report.duplicates) + " duplicate, " + std::to_string(report.missing) +
             " missing, " + std::to_string(report.unexpected) + " unexpected callbacks, " +
             std::to_string(report.failed) + " failed tasks");
    }
    // A submit error of -2 counts like lost callbacks: the client's connection went, and only a
    // service kill in its window excuses it.
    const bool connectionWent = report.lost > 0 || report.submitError == -2;
    if (report.submitError != 0 && !(report.submitError == -2 && serviceKilled)) {
        fail(who + ": inferTaskAsync returned " + std::to_string(report.submitError));
    }
    if (report.lost > 0) {
        // upper_bound over the ascending kill times finds the first kill after the first lost
        // callback, so the kill before it is the latest at or before that callback. With kills at
        // 10 s and 20 s, a first loss at 20.3 s picks 20 s, and a last loss at 20.5 s gives a 500
        // ms delay.
        auto kill = std::upper_bound(serviceKillNs.begin(), serviceKillNs.end(), report.lostFirstNs);
        if (kill == serviceKillNs.begin()) {
            fail(who + ": tasks ended with the lost-connection status but no service was killed");
        } else {
            const int64_t delay = report.lostLastNs - *(kill - 1);
            totals->lostDelaysMs.push_back(static_cast<double>(delay) / kMs);
            if (delay > kLostDeadlineNs) {
                fail(who + ": lost-connection status " + std::to_string(delay / kMs) + " ms after the kill");
            }
        }
        ++totals->lostClients;
        totals->lostCallbacks += report.lost;
    }
    // A victim is never supposed to finish on its own; its end is accepted only when its
    // connection went during a kill window.
    if (life.victim) {
        if (connectionWent && serviceKilled) {
            ++totals->endedByLoss;
        } else {
            fail(who + " ended by itself without a service kill");
        }
        return;
    }
    ++totals->finished;
    totals->survivorAccepted += report.accepted;
    totals->survivorCompleted += report.completed;
    totals->survivorLost += report.lost;
    // A survivor short of its task count fails only when its connection stayed up.
    if (!connectionWent && report.accepted != survivorTasks) {
        fail(who + ": " + std::to_string(report.accepted) + " of " + std::to_string(survivorTasks) + " tasks accepted");
    }
}

long serviceKillsAsked(long cycles, long killServiceEvery) {
    // By default, cycles/20 is clamped to 10..200. 10000 cycles give every 200 victims and 50
    // kills; 100 cycles give every 10 and 10 kills.
    const long every = killServiceEvery > 0 ? killServiceEvery : std::min(200L, std::max(10L, cycles / 20));
    return std::max(1L, cycles / every);
}

bool serviceKillDue(long victimsStarted, long killsDone, long killsAsked, long cycles) {
    if (killsDone >= killsAsked) {
        return false;
    }
    // The k-th kill, where k is killsDone + 1, is due at k * cycles / (killsAsked + 1) victims
    // started. With 50 kills over 10000 cycles, the first is due at 196 and the last at 9803.
    const long threshold = std::max(1L, (killsDone + 1) * cycles / (killsAsked + 1));
    return victimsStarted >= threshold;
}

bool survivorTasksExact(const FleetTotals& totals) {
    // Without a kill nothing may end a task with the lost connection: such an
    // ending stands for a task-done the service never sent.
    const bool lostForACause = totals.survivorLost == 0 || totals.serviceKills > 0;
    // Each accepted task must end exactly once, either completed or lost, so the two sum to
    // accepted.
    return totals.duplicates == 0 && totals.missing == 0 && totals.unexpected == 0 && totals.failedStatus == 0 &&
           totals.survivorCompleted + totals.survivorLost == totals.survivorAccepted && lostForACause;
}

}  // namespace soak
