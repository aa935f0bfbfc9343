// Forked worker processes that get ready on their own, start together and
// each hand back one fixed-size report: how the inference benchmark runs
// clients (and raw baselines) as separate processes.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "benchmarks/BenchTiming.h"

namespace bench {

// How often one thread went to sleep over a window.
struct ThreadSleepCount {
    char label[16] = {};
    long sleeps = 0;
};

constexpr int kReportedThreads = 48;

// Plain data: it crosses a pipe as bytes.
struct ChildReport {
    int ok = 0;           // 1 when the child did its work
    long completed = 0;   // round trips or inferences finished in the window
    long submitted = 0;   // tasks accepted by the service
    long callbacks = 0;   // completion callbacks seen
    long badStatus = 0;   // callbacks with a status other than 0
    long duplicates = 0;  // callbacks for a task already called back
    long lost = 0;        // tasks never called back
    long refused = 0;     // submissions refused as too many (retried)
    double windowSeconds = 0;
    double median = 0;  // latency figures, microseconds
    double p99 = 0;
    long samples = 0;
    // Sync clients, over the timed loop: the client process's user + system
    // CPU, and the threads of the service and of the client that slept in
    // it (most sleeps first).
    double cpuMicros = 0;
    // Staged clients: the service's minor page faults and CPU over the timed
    // loop.
    long serviceFaults = 0;
    double serviceCpuMicros = 0;
    int serviceThreadCount = 0;
    ThreadSleepCount serviceThreads[kReportedThreads];
    int clientThreadCount = 0;
    ThreadSleepCount clientThreads[kReportedThreads];
    char error[200] = {};
};

void setReportError(ChildReport* report, const std::string& text);
// A finished sync loop: `samples` (microseconds, at least one; reordered)
// become the report's samples, median and p99, and the report is ok.
void setReportLatencies(std::vector<double>* samples, ChildReport* report);

// Called by a child once it is ready: blocks until every child is ready and
// the parent says go, and returns that moment.
using WaitGo = std::function<Clock::time_point()>;
using ChildBody = std::function<ChildReport(int index, const WaitGo& waitGo)>;

// Forks `count` children that run `body` and then _exit (no destructor or
// atexit handler of this process runs in them; they die with the parent).
// Once all called waitGo (within `readyTimeoutSec`), releases them and calls
// `whileRunning` with the start time; then collects every report (within
// `reportTimeoutSec` of the start). False with the reason in *error; children
// still running then are killed.
bool runChildren(int count, const ChildBody& body, double readyTimeoutSec, double reportTimeoutSec,
                 const std::function<void(Clock::time_point)>& whileRunning, std::vector<ChildReport>* reports,
                 std::string* error);

}  // namespace bench
