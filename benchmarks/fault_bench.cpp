// Device faults and resets against the installed service on the stand-in
// accelerators, each figure beside a baseline measured in the same run:
//   1. four clients' throughput while one more client loops resets of all
//      devices (or of one device after the other), each after the last
//      answer, beside the same four clients without resets; their failed
//      tasks, statuses outside the service's codes and longest wait;
//   2. under transient device faults, met early (as the device-fault tests
//      do) or spread over the run, the p50/p99/longest wait of all tasks and
//      of those the log says a device returned, beside a run without faults;
//      at the same load as 1, and at a light load that keeps the graph on
//      few devices.
// Every row runs --repeat times, each on a fresh service, the rows
// interleaved; figures show min / median / max over the runs, counts their
// sum. Every task's callback is counted and its result checked.
//
//   vexa_fault_bench --install PREFIX [--seconds S] [--repeat N]
//                    [--clients N] [--outstanding N]
// --seconds: the counted window of each run (default 2; 10 for the reset
// loop of 10 s); --clients/--outstanding: the load of 1 and 2a (default 4
// clients with 6 tasks each). scripts/bench.sh runs it in a private
// /var/tmp.
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "benchmarks/BenchReport.h"
#include "benchmarks/FaultLoadClients.h"
#include "benchmarks/ServiceRunner.h"
#include "benchmarks/SoakService.h"

namespace {

using bench::ChildReport;
using bench::Clock;
using bench::TaskRecord;

struct Options {
    std::string install;
    double seconds = 2;
    int repeat = 3;
    int clients = 4;
    int outstanding = 6;
};

bool parseOptions(int argc, char** argv, Options& options) {
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string arg = argv[i];
        const std::string value = argv[i + 1];
        if (arg == "--install") {
            options.install = value;
        } else if (arg == "--seconds") {
            options.seconds = std::max(0.1, std::atof(value.c_str()));
        } else if (arg == "--repeat") {
            options.repeat = std::max(1, std::atoi(value.c_str()));
        } else if (arg == "--clients") {
            options.clients = std::max(1, std::atoi(value.c_str()));
        } else if (arg == "--outstanding") {
            options.outstanding = std::max(1, std::atoi(value.c_str()));
        } else {
            return false;
        }
    }
    return argc % 2 == 1 && !options.install.empty();
}

// The transient faults of the device-fault tests: a late result, a failed
// write, a failed queueing; every 37th call of each kind fails, three times,
// so they meet a graph just loaded, on its first device.
const char* const kEarlyFaults =
    "fail rdFifoReadElem every=37 times=3 status=-6\n"
    "fail rdFifoWriteElem every=37 times=3 status=-1002\n"
    "fail rdGraphQueueInference every=37 times=3 status=-1005\n";
// The same faults spread over the whole run: every 997th call of each kind.
const char* const kSpreadFaults =
    "fail rdFifoReadElem every=997 status=-6\n"
    "fail rdFifoWriteElem every=997 status=-1002\n"
    "fail rdGraphQueueInference every=997 status=-1005\n";

struct Load {
    int clients;
    int outstanding;  // async tasks each client keeps sent
};

// A light load keeps the graph on few devices, so a device's failure can
// leave it on none for a while.
constexpr Load kLightLoad = {1, 2};

struct RowSpec {
    const char* name;
    Load load;
    bool resets;  // one more client loops resets beside the others
    bench::ResetLoop loop;
    const char* faults;  // stand-in fault rules; null for none
    bool serviceLog;     // the log names the tasks a device returned
    bool cold;           // no warm-up: tasks start as the graph is loaded
};

// A wait this long under faults is a stall, not noise: without faults the
// longest is a few tens of milliseconds, a scheduler pass 5 s.
constexpr double kStallMs = 1000;

// One run of a row: what the service and every client did.
struct RunFigures {
    double throughput = 0;  // the clients' tasks ended 0 inside the window, per second
    std::vector<double> waitsMs;
    std::vector<double> returnedWaitsMs;  // tasks the log says a device returned
    long tasks = 0;
    long stalled = 0;              // waited over kStallMs
    std::map<int, long> failures;  // status -> tasks that ended with it
    long outsideCodes = 0;
    long lost = 0;
    long duplicates = 0;
    long wrongResults = 0;
    long returned = 0;  // "Return task(" lines
    long resets = 0;
    std::map<int, long> resetRefusals;  // answer -> resets answered it
    long resetOutsideCodes = 0;
    double longestResetMs = 0;
    bool stopped = true;
    long notFreed = 0;
};

double percentile(std::vector<double> values, double q) {
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    const size_t at = std::min(values.size() - 1, static_cast<size_t>(q * static_cast<double>(values.size())));
    return values[at];
}

double longest(const std::vector<double>& values) {
    return values.empty() ? 0 : *std::max_element(values.begin(), values.end());
}

// Ids of the tasks the log says a device gave back, and the count of lines
// that report memory not freed at the stop.
void readServiceLog(const std::string& path, std::set<uint64_t>* returned, long* returnLines, long* notFreed) {
    static const std::string kReturn = "Return task(";
    std::ifstream log(path);
    for (std::string line; std::getline(log, line);) {
        const size_t at = line.find(kReturn);
        if (at != std::string::npos) {
            returned->insert(std::strtoull(line.c_str() + at + kReturn.size(), nullptr, 10));
            ++*returnLines;
        }
        if (line.find("not freed") != std::string::npos) {
            ++*notFreed;
        }
    }
}

void addClientRecords(const std::vector<TaskRecord>& records, const std::set<uint64_t>& returned, RunFigures* run) {
    for (const TaskRecord& record : records) {
        ++run->tasks;
        if (record.status != 0) {
            ++run->failures[record.status];
        }
        run->outsideCodes += bench::isServiceStatus(record.status) ? 0 : 1;
        run->wrongResults += record.wrongResult;
        const double waitMs = record.waitMicros / 1000.0;
        run->stalled += waitMs > kStallMs ? 1 : 0;
        run->waitsMs.push_back(waitMs);
        if (returned.count(record.taskId) != 0) {
            run->returnedWaitsMs.push_back(waitMs);
        }
    }
}

void addResetRecords(const std::vector<TaskRecord>& records, RunFigures* run) {
    for (const TaskRecord& record : records) {
        ++run->resets;
        if (record.status != 0) {
            ++run->resetRefusals[record.status];
        }
        run->resetOutsideCodes += bench::isServiceStatus(record.status) ? 0 : 1;
        run->longestResetMs = std::max(run->longestResetMs, record.waitMicros / 1000.0);
    }
}

std::string recordFile(int child) {
    return "records." + std::to_string(child);
}

// Runs the clients (and the resetting client) against the service the
// environment names; false with the reason printed.
bool runChildren(const Options& options, const RowSpec& row, RunFigures* run) {
    bench::LoadWindow window;
    window.seconds = options.seconds;
    if (row.cold) {
        window.warmupInferences = 0;
    }
    const int clients = row.load.clients;
    const int children = clients + (row.resets ? 1 : 0);
    const auto body = [&](int index, const bench::WaitGo& waitGo) {
        if (index == clients) {
            return bench::runResetLoop(row.loop, window, recordFile(index), waitGo);
        }
        return bench::runRecordingClient(index, row.load.outstanding, window, recordFile(index), waitGo);
    };
    std::vector<ChildReport> reports;
    std::string error;
    const double reportTimeout = window.warmSeconds + window.seconds + window.drainSeconds + 30;
    if (!bench::runChildren(children, body, 60, reportTimeout, nullptr, &reports, &error)) {
        std::printf("  FAILED (%s): %s\n", row.name, error.c_str());
        return false;
    }
    long completed = 0;
    for (int i = 0; i < children; ++i) {
        const ChildReport& report = reports[static_cast<size_t>(i)];
        if (!report.ok) {
            std::printf("  FAILED (%s): child %d: %s\n", row.name, i, report.error);
            return false;
        }
        if (i < clients) {
            completed += report.completed;
            run->lost += report.lost;
            run->duplicates += report.duplicates;
        }
    }
    run->throughput = static_cast<double>(completed) / options.seconds;
    return true;
}

bool runOnce(const Options& options, const RowSpec& row, RunFigures* run) {
    bench::ServiceSettings settings;
    settings.standInAccelerators = true;
    settings.serviceLog = row.serviceLog;
    bench::ServiceRunner runner(options.install, settings);
    // The service reads the stand-in's rules from its environment.
    if (row.faults != nullptr) {
        std::ofstream("faults.conf", std::ios::trunc) << row.faults;
        const std::string path = std::filesystem::absolute("faults.conf").string();
        ::setenv("VEXA_RUDO_CONFIG", path.c_str(), 1);
    }
    const bool started = runner.start();
    ::unsetenv("VEXA_RUDO_CONFIG");
    if (!started) {
        std::printf("  FAILED (%s): service did not start: %s\n%s", row.name, runner.error().c_str(),
                    runner.logTail().c_str());
        return false;
    }
    if (!soak::writeClientConfig(runner.root(), row.load.outstanding + 8, false)) {
        std::printf("  FAILED: cannot write the client configuration\n");
        return false;
    }
    runner.exportClientEnvironment();
    if (!runChildren(options, row, run)) {
        return false;
    }
    run->stopped = runner.stop();
    std::set<uint64_t> returned;
    readServiceLog(runner.root() + "/service.log", &returned, &run->returned, &run->notFreed);
    for (int i = 0; i < row.load.clients; ++i) {
        addClientRecords(bench::readTaskRecords(recordFile(i)), returned, run);
    }
    if (row.resets) {
        addResetRecords(bench::readTaskRecords(recordFile(row.load.clients)), run);
    }
    return true;
}

// min / median / max of one figure over a row's runs.
std::string spread(const std::vector<RunFigures>& runs, const std::function<double(const RunFigures&)>& figure,
                   const char* format) {
    std::vector<double> values;
    for (const RunFigures& run : runs) {
        values.push_back(figure(run));
    }
    std::sort(values.begin(), values.end());
    std::string joined;
    char one[32];
    for (double value : {values.front(), values[values.size() / 2], values.back()}) {
        std::snprintf(one, sizeof(one), format, value);
        joined += joined.empty() ? one : std::string(" / ") + one;
    }
    return joined;
}

long total(const std::vector<RunFigures>& runs, long RunFigures::*count) {
    long sum = 0;
    for (const RunFigures& run : runs) {
        sum += run.*count;
    }
    return sum;
}

// "n (status xcount, ...)" over the runs.
std::string statusCounts(const std::vector<RunFigures>& runs, std::map<int, long> RunFigures::*counts) {
    std::map<int, long> sum;
    long all = 0;
    for (const RunFigures& run : runs) {
        for (const auto& [status, count] : run.*counts) {
            sum[status] += count;
            all += count;
        }
    }
    std::string text = std::to_string(all);
    for (const auto& [status, count] : sum) {
        text += (status == sum.begin()->first ? " (" : ", ") + std::to_string(status) + " x" + std::to_string(count);
    }
    return sum.empty() ? text : text + ")";
}

long failedTasks(const std::vector<RunFigures>& runs) {
    long failed = 0;
    for (const RunFigures& run : runs) {
        for (const auto& entry : run.failures) {
            failed += entry.second;
        }
    }
    return failed;
}

double throughputOf(const RunFigures& run) {
    return run.throughput;
}
double longestWait(const RunFigures& run) {
    return longest(run.waitsMs);
}

double medianThroughput(const std::vector<RunFigures>& runs) {
    std::vector<double> values;
    for (const RunFigures& run : runs) {
        values.push_back(run.throughput);
    }
    return percentile(values, 0.5);
}

double worstWait(const std::vector<RunFigures>& runs) {
    double worst = 0;
    for (const RunFigures& run : runs) {
        worst = std::max(worst, longest(run.waitsMs));
    }
    return worst;
}

// The clients' counts of a row; true when those that must be 0 are.
bool printClientCounts(const std::vector<RunFigures>& runs) {
    const long outside = total(runs, &RunFigures::outsideCodes);
    const long lost = total(runs, &RunFigures::lost);
    const long duplicates = total(runs, &RunFigures::duplicates);
    const long wrong = total(runs, &RunFigures::wrongResults);
    std::printf("     %ld tasks, %ld waited over %.0f ms; failed %s\n", total(runs, &RunFigures::tasks),
                total(runs, &RunFigures::stalled), kStallMs, statusCounts(runs, &RunFigures::failures).c_str());
    std::printf(
        "     %ld with a status outside the service's codes, %ld never answered, %ld answered twice, "
        "%ld wrong results\n",
        outside, lost, duplicates, wrong);
    return outside == 0 && lost == 0 && duplicates == 0 && wrong == 0;
}

bool printStops(const std::vector<RunFigures>& runs) {
    long unclean = 0;
    for (const RunFigures& run : runs) {
        unclean += run.stopped ? 0 : 1;
    }
    const long notFreed = total(runs, &RunFigures::notFreed);
    if (unclean > 0 || notFreed > 0) {
        std::printf("     service stops not clean: %ld; \"not freed\" lines: %ld\n", unclean, notFreed);
    }
    return unclean == 0 && notFreed == 0;
}

const char* goalText(bool met) {
    return met ? "met" : "NOT met";
}

// p50, p99 and longest of one kind of wait, each min / median / max over
// the runs.
void printWaitRow(const std::string& name, const std::vector<RunFigures>& runs,
                  std::vector<double> RunFigures::*waits) {
    const auto at = [waits](double q) {
        return [waits, q](const RunFigures& run) { return percentile(run.*waits, q); };
    };
    const auto most = [waits](const RunFigures& run) { return longest(run.*waits); };
    std::printf("   %-34s %23s %23s %27s\n", name.c_str(), spread(runs, at(0.5), "%.1f").c_str(),
                spread(runs, at(0.99), "%.1f").c_str(), spread(runs, most, "%.1f").c_str());
}

// One row of section 1 beside the baseline's median throughput `base`; with
// the resetting client's figures when `loop`. True when its goals were met.
bool printResetRow(const char* name, const std::vector<RunFigures>& runs, double base, bool loop) {
    char change[16] = "baseline";
    if (loop) {
        const double ratio = base > 0 ? medianThroughput(runs) / base : 0;
        std::snprintf(change, sizeof(change), "%+.0f %%", (ratio - 1) * 100);
    }
    std::printf("   %-34s %23s %11s %27s\n", name, spread(runs, throughputOf, "%.0f").c_str(), change,
                spread(runs, longestWait, "%.1f").c_str());
    bool met = printClientCounts(runs);
    if (loop) {
        met = met && failedTasks(runs) == 0;
        double longestReset = 0;
        for (const RunFigures& run : runs) {
            longestReset = std::max(longestReset, run.longestResetMs);
        }
        std::printf(
            "     %ld resets, longest answer %.1f ms; answered other than 0: %s, %ld outside the "
            "service's codes\n",
            total(runs, &RunFigures::resets), longestReset, statusCounts(runs, &RunFigures::resetRefusals).c_str(),
            total(runs, &RunFigures::resetOutsideCodes));
        std::printf("     goal: 0 failed tasks, no status outside the service's codes: %s\n", goalText(met));
    }
    return printStops(runs) && met;
}

// Section 1; true when every goal was met.
bool printResetSection(const Load& load, const std::vector<RunFigures>& baseline, const std::vector<RunFigures>& all,
                       const std::vector<RunFigures>& each) {
    std::printf(
        "1  Throughput of %d clients (%d async tasks outstanding each, one shared graph) while one more client\n"
        "   loops resets, each sent after the last answer (baseline: the same clients, no resets)\n",
        load.clients, load.outstanding);
    std::printf("   %-34s %23s %11s %27s\n", "", "tasks/s min/med/max", "vs baseline", "longest wait ms min/med/max");
    const double base = medianThroughput(baseline);
    bool met = printResetRow("no resets", baseline, base, false);
    met = printResetRow("resetAllDevices loop", all, base, true) && met;
    met = printResetRow("resetDevice loop, device by device", each, base, true) && met;
    return met;
}

// One faulted row of section 2; true when its goals were met.
bool printFaultRow(const char* name, const std::vector<RunFigures>& runs) {
    printWaitRow(std::string(name) + ", all tasks", runs, &RunFigures::waitsMs);
    printWaitRow("  logged as returned by a device", runs, &RunFigures::returnedWaitsMs);
    long recorded = 0;
    for (const RunFigures& run : runs) {
        recorded += static_cast<long>(run.returnedWaitsMs.size());
    }
    std::printf("     \"Return task(\" lines: %ld (%ld of the clients' tasks); throughput %s tasks/s\n",
                total(runs, &RunFigures::returned), recorded, spread(runs, throughputOf, "%.0f").c_str());
    bool met = printClientCounts(runs);
    met = printStops(runs) && met;
    const double worst = worstWait(runs);
    const bool placed = worst <= kStallMs;
    std::printf("     goal: no task waits over %.0f ms: %s (longest %.1f ms)\n", kStallMs, goalText(placed), worst);
    return met && placed;
}

// One load of section 2: no faults, early faults, spread faults. True when
// every goal was met.
bool printFaultLoad(const char* label, const Load& load, const std::vector<RunFigures>* runs) {
    std::printf("%s %d client%s, %d async tasks outstanding each\n", label, load.clients, load.clients == 1 ? "" : "s",
                load.outstanding);
    std::printf("   %-34s %23s %23s %27s\n", "wait ms", "p50 min/med/max", "p99 min/med/max", "longest min/med/max");
    printWaitRow("no faults, all tasks", runs[0], &RunFigures::waitsMs);
    std::printf("     throughput %s tasks/s\n", spread(runs[0], throughputOf, "%.0f").c_str());
    bool met = printClientCounts(runs[0]) && printStops(runs[0]);
    met = printFaultRow("early faults", runs[1]) && met;
    met = printFaultRow("spread faults", runs[2]) && met;
    return met;
}

int runAll(const Options& options) {
    const bench::LoadAverage load = bench::readLoadAverage();
    std::printf(
        "fault benchmark: the installed service on the stand-in accelerators (3 devices), %.1f s windows, %d runs per\n"
        "row, a fresh service per run; load average %.2f %.2f %.2f\n",
        options.seconds, options.repeat, load.one, load.five, load.fifteen);
    const Load full = {options.clients, options.outstanding};
    const auto loop = bench::ResetLoop::AllDevices;
    const RowSpec rows[] = {
        {"no resets", full, false, loop, nullptr, false, false},
        {"resetAllDevices loop", full, true, bench::ResetLoop::AllDevices, nullptr, false, false},
        {"resetDevice loop", full, true, bench::ResetLoop::EachDevice, nullptr, false, false},
        {"no faults", full, false, loop, nullptr, true, true},
        {"early faults", full, false, loop, kEarlyFaults, true, true},
        {"spread faults", full, false, loop, kSpreadFaults, true, true},
        {"no faults, light", kLightLoad, false, loop, nullptr, true, true},
        {"early faults, light", kLightLoad, false, loop, kEarlyFaults, true, true},
        {"spread faults, light", kLightLoad, false, loop, kSpreadFaults, true, true},
    };
    constexpr size_t kRows = sizeof(rows) / sizeof(rows[0]);
    std::vector<RunFigures> runs[kRows];
    // Rows interleaved, so a change of the machine's load touches them alike.
    for (int repeat = 0; repeat < options.repeat; ++repeat) {
        for (size_t i = 0; i < kRows; ++i) {
            RunFigures run;
            if (!runOnce(options, rows[i], &run)) {
                return 1;
            }
            runs[i].push_back(std::move(run));
        }
    }
    bool met = printResetSection(full, runs[0], runs[1], runs[2]);
    std::printf(
        "2  Task waits under transient device faults (a late result, a failed write, a failed queueing) from the\n"
        "   graph's load on, no warm-up; the service's log on in every row (it names the tasks a device returned;\n"
        "   not every way back is logged). Early: every 37th call of each kind fails, 3 times, as in the device-fault\n"
        "   tests; spread: every 997th, throughout. Baseline: no faults. Failed tasks are allowed under faults.\n");
    met = printFaultLoad("2a", full, &runs[3]) && met;
    met = printFaultLoad("2b", kLightLoad, &runs[6]) && met;
    const bench::LoadAverage after = bench::readLoadAverage();
    std::printf("fault benchmark: goals %s; load average at the end %.2f %.2f %.2f\n", met ? "met" : "NOT met",
                after.one, after.five, after.fifteen);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (!parseOptions(argc, argv, options)) {
        std::fprintf(stderr, "usage: %s --install PREFIX [--seconds S] [--repeat N] [--clients N] [--outstanding N]\n",
                     argv[0]);
        return 2;
    }
    ::signal(SIGPIPE, SIG_IGN);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    return bench::runInWorkDirectory(argv[0], [&] { return runAll(options); });
}
