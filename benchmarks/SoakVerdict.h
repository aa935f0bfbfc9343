// The soak run's judgement, without processes: what a client's report adds
// to the totals and why it fails the run, when a service kill is due, and
// whether the survivors' tasks completed exactly once.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "benchmarks/SoakClient.h"

namespace soak {

struct FleetTotals {
    long started = 0;
    long killed = 0;         // victims killed mid-task
    long finished = 0;       // survivors that ended with a report
    long endedByLoss = 0;    // victims that ended after their connection went
    long startFailures = 0;  // clients whose start overlapped a service kill
    // Survivors' tasks.
    long survivorAccepted = 0;
    long survivorCompleted = 0;
    long survivorLost = 0;
    long duplicates = 0;
    long missing = 0;
    long unexpected = 0;
    long failedStatus = 0;
    // Service kills and what clients saw of them.
    long serviceKills = 0;
    std::vector<pid_t> killedServices;
    long lostClients = 0;
    long lostCallbacks = 0;
    std::vector<double> lostDelaysMs;  // per client: last lost callback minus kill time
    double seconds = 0;
    std::vector<std::string> failures;
};

// A client that ended by itself with a report.
struct ClientLife {
    pid_t pid = -1;
    bool victim = false;
    int64_t startNs = 0;  // monotonicNs() at its start
    int64_t endNs = 0;    // and when it was reaped
};

// Adds `report` of `life` to `totals`, with a line in totals->failures for
// each fault: a task lost, doubled or failed, a refusal, a survivor short of
// its `survivorTasks`, or a lost-connection ending that no service kill in
// `serviceKillNs` (ascending) explains.
void judgeReport(const ClientLife& life, const ClientReport& report, const std::vector<int64_t>& serviceKillNs,
                 long survivorTasks, FleetTotals* totals);

// The service kills a run of `cycles` victims asks for: one per
// `killServiceEvery` victims (when not above 0: cycles/20, within 10 to
// 200), and at least one.
long serviceKillsAsked(long cycles, long killServiceEvery);

// Whether the next service kill is due: `killsAsked` kills spread evenly
// over `cycles` victims, the k-th once the k/(killsAsked+1) share of them
// has started, so that victims are still to come for the last one.
bool serviceKillDue(long victimsStarted, long killsDone, long killsAsked, long cycles);

// "Surviving tasks completed exactly once": every accepted task called back
// once, with status 0, or with the lost-connection status only in a run
// that killed the service (judgeReport ties each to its kill).
bool survivorTasksExact(const FleetTotals& totals);

}  // namespace soak
