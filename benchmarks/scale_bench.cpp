// vexa_scale_bench: how the service's costs grow with the work it holds, and
// what it costs while it holds none. Against the installed vexadaemon on
// simulated devices, through the public client library:
//
//   1. Cost per task as the queue grows: one client queues N asynchronous
//      tasks (N = 10 .. 100,000) from four threads on one device that takes
//      1 ms per result, so the queue builds while they are submitted. Per
//      task: time inside the submit call, the service's CPU time, and drain
//      time (from the end of submission, per task then outstanding). Baseline:
//      the figure at the smallest N; the goal is that the largest N costs at
//      most 1.5x that.
//   2. Graph load + unload per second, beside raw Unix-socket round trips
//      carrying a frame of the graph's size to another process (goal: at
//      least 200 per second); and the time of one 16 MiB load + unload
//      beside the system's sha1sum of the same bytes (goal: at most 1.5x),
//      with the service's page faults per 16 MiB load + unload beside the
//      pages of the graph (one fault per page: its buffer was fresh).
//   3. Client construct (connect + register) and destroy (unregister) per
//      second, beside raw connect + one small round trip + close. Then the
//      load + unload of one small graph while another client holds 100,
//      1,000 and 10,000 graphs, beside the same with none held (goal: the
//      cost with 10,000 held at most 1.5x that with 100).
//   4. Idle: threads, memory, descriptors and wake-ups of a service with
//      three devices and no client; launch-to-ready beside fork+exec of
//      /bin/true.
//
// Exits non-zero only when something failed (a refused call, a lost or
// repeated task), never for a missed goal.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "benchmarks/BenchReport.h"
#include "benchmarks/BenchTiming.h"
#include "benchmarks/GraphBytes.h"
#include "benchmarks/ProcessStats.h"
#include "benchmarks/ScaleBaselines.h"
#include "benchmarks/ServiceRunner.h"
#include "vexa/VexaApi.h"

namespace bench {
namespace {

constexpr unsigned long kGraphBytes = 1UL << 20;
constexpr double kGraphCyclesGoal = 200;
constexpr unsigned long kLargeGraphBytes = 16UL << 20;
constexpr double kLargeGraphLimit = 1.5;
constexpr int kSha1sumRuns = 5;
constexpr size_t kHeldGraphBytes = 4096;
constexpr size_t kMostHeldGraphs = 10000;
constexpr double kFlatLimit = 1.5;
// Descriptors the service needs besides its queued tasks: its own files,
// sockets and devices, and the reserve it keeps back from requests (256 at
// most).
constexpr long kDescriptorSlack = 1024;
constexpr double kIdleRssGoalMiB = 30;
constexpr int kLaunches = 5;
// Several submitters overlap their round trips, so the queue builds faster
// than one device drains it.
constexpr unsigned long kSubmitThreads = 4;

struct Options {
    std::string install;
    bool quick = false;
    bool graphsOnly = false;  // only graph and client churn, and graphs held
};

// One line of the table. A baseline of 0 prints as "-". `ratio` is the cost
// of the figure over the cost of the baseline (for rates: baseline / figure).
struct Row {
    std::string measure;
    double figure = 0;
    std::string unit;
    double baseline = 0;
    std::string baselineIs;
    bool isRate = false;
};

struct Goal {
    std::string text;
    bool met = false;
};

struct Report {
    std::vector<Row> rows;
    std::vector<Goal> goals;
    std::vector<std::string> notes;
    bool failed = false;

    void fail(const std::string& why) {
        std::fprintf(stderr, "vexa_scale_bench: %s\n", why.c_str());
        failed = true;
    }
};

// Counts and large figures without decimals.
std::string formatFigure(double value) {
    char text[32];
    std::snprintf(text, sizeof(text), value >= 100 || value == std::floor(value) ? "%.0f" : "%.2f", value);
    return text;
}

void printTable(const Report& report) {
    std::printf("  %-40s %12s %-8s %12s  %-34s %10s\n", "measure", "figure", "unit", "baseline", "baseline is",
                "cost ratio");
    for (const Row& row : report.rows) {
        std::string ratio = "-";
        if (row.baseline > 0 && row.figure > 0) {
            char text[32];
            std::snprintf(text, sizeof(text), "%.2fx",
                          row.isRate ? row.baseline / row.figure : row.figure / row.baseline);
            ratio = text;
        }
        const std::string baseline = row.baseline > 0 ? formatFigure(row.baseline) : "-";
        std::printf("  %-40s %12s %-8s %12s  %-34s %10s\n", row.measure.c_str(), formatFigure(row.figure).c_str(),
                    row.unit.c_str(), baseline.c_str(), row.baselineIs.c_str(), ratio.c_str());
    }
    for (const std::string& note : report.notes) {
        std::printf("  note: %s\n", note.c_str());
    }
    for (const Goal& goal : report.goals) {
        std::printf("  goal: %s: %s\n", goal.text.c_str(), goal.met ? "met" : "NOT met");
    }
}

// The service's CPU time in seconds, to the nanosecond (the tick-based
// figure of /proc is too coarse for a few hundred tasks); negative when
// unreadable.
double serviceCpuSeconds(pid_t pid) {
    clockid_t clock;
    timespec now;
    if (::clock_getcpuclockid(pid, &clock) != 0 || ::clock_gettime(clock, &now) != 0) {
        return -1;
    }
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// The client library's configuration: room for every queued task, and only
// errors in the output.
void writeApiConfig(const std::string& root, unsigned long maxCacheTask) {
    std::ofstream(root + "/config/vexa_api.config", std::ios::trunc)
        << "{\n  \"api_settings\": { \"max_cache_task\": " << maxCacheTask
        << ", \"timeout\": 120 },\n"
           "  \"log_level\": { \"log_frequent\": \"off\", \"log_process\": \"off\", \"log_debug\": \"off\",\n"
           "    \"log_info\": \"off\", \"log_warn\": \"off\", \"log_error\": \"on\", \"log_fatal\": \"on\" }\n}\n";
}

// Context switches and CPU ticks of each thread of `pid`, by thread id,
// with its name.
struct ThreadFigures {
    std::string name;
    long switches = 0;
    long cpuTicks = 0;
};

long threadCpuTicks(const std::string& statPath) {
    std::ifstream in(statPath);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The name may hold spaces: fields start after the last ')'; utime and
    // stime are fields 14 and 15.
    const size_t close = text.rfind(')');
    if (close == std::string::npos) {
        return 0;
    }
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    long ticks = 0;
    for (int index = 3; index <= 15 && fields >> field; ++index) {
        if (index == 14 || index == 15) {
            ticks += std::strtol(field.c_str(), nullptr, 10);
        }
    }
    return ticks;
}

std::map<std::string, ThreadFigures> threadFigures(pid_t pid) {
    std::map<std::string, ThreadFigures> threads;
    forEachThread(pid, [&threads](const std::string& tid, const std::string& at) {
        ThreadFigures& thread = threads[tid];
        std::ifstream comm(at + "/comm");
        std::getline(comm, thread.name);
        std::ifstream status(at + "/status");
        for (std::string line; std::getline(status, line);) {
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
                thread.switches += std::strtol(line.c_str() + line.find(':') + 1, nullptr, 10);
            }
        }
        thread.cpuTicks = threadCpuTicks(at + "/stat");
    });
    return threads;
}

// "name xThreads figure;" for every thread name, largest first: `figure`
// picks what is summed (switches or ticks) and scales it for printing.
std::string busiestThreads(const std::map<std::string, ThreadFigures>& before,
                           const std::map<std::string, ThreadFigures>& after, bool cpu, double scale,
                           const char* format) {
    std::map<std::string, std::pair<int, long>> byName;  // name -> (threads, delta)
    for (const auto& entry : after) {
        auto found = before.find(entry.first);
        const long was = found == before.end() ? 0 : (cpu ? found->second.cpuTicks : found->second.switches);
        auto& named = byName[entry.second.name];
        named.first += 1;
        named.second += (cpu ? entry.second.cpuTicks : entry.second.switches) - was;
    }
    std::vector<std::pair<long, std::string>> busiest;
    for (const auto& entry : byName) {
        busiest.push_back({entry.second.second, entry.first + " x" + std::to_string(entry.second.first)});
    }
    std::sort(busiest.rbegin(), busiest.rend());
    std::string text;
    for (const auto& entry : busiest) {
        if (entry.first == 0) {
            break;
        }
        char part[128];
        std::snprintf(part, sizeof(part), format, entry.second.c_str(), entry.first * scale);
        text += part;
    }
    return text.empty() ? " none" : text;
}

// ---- 1. cost per task as the queue grows --------------------------------

struct QueuedFigures {
    unsigned long queued = 0;  // N
    unsigned long tasks = 0;   // over every round
    unsigned long peakOutstanding = 0;
    unsigned long drainedTasks = 0;  // outstanding when submission ended, summed
    double submitMicros = 0;         // per task: time inside the submit call
    double cpuMicros = 0;            // per task
    double drainMicros = 0;          // per task outstanding when submission ended
};

// Completion bookkeeping of one round: every task must call back once.
struct Round {
    explicit Round(unsigned long n) : calls(new std::atomic<int>[n]) {
        for (unsigned long i = 0; i < n; ++i) {
            calls[i].store(0);
        }
    }
    std::unique_ptr<std::atomic<int>[]> calls;
    std::atomic<unsigned long> failedStatus{0};
    std::mutex mutex;
    std::condition_variable changed;
    unsigned long done = 0;  // guarded by mutex

    void complete(unsigned long index, int status) {
        calls[index].fetch_add(1);
        if (status != 0) {
            failedStatus.fetch_add(1);
        }
        std::lock_guard<std::mutex> lock(mutex);
        ++done;
        changed.notify_all();
    }
    unsigned long doneNow() {
        std::lock_guard<std::mutex> lock(mutex);
        return done;
    }
    bool waitDone(unsigned long target, std::chrono::milliseconds bound) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, bound, [&] { return done >= target; });
    }
};

// Submits every task of `data` from kSubmitThreads threads, each a
// contiguous share, and returns how many were accepted. *callMicros gets the
// summed time spent inside the submit calls: on a loaded machine the wake-up
// of a submitter is no cost of the task. Accepted tasks get their id in
// `ids`; a refusal ends that thread's share and lands in *refusal.
unsigned long submitAll(vexa::VexaClient& client, const std::shared_ptr<vexa::VexaGraph>& graph,
                        std::vector<std::shared_ptr<vexa::VexaInferData>>& data, std::vector<unsigned long>& ids,
                        std::atomic<int>* refusal, double* callMicros) {
    const unsigned long n = data.size();
    const unsigned long threads = std::min<unsigned long>(kSubmitThreads, n);
    std::atomic<unsigned long> accepted{0};
    std::mutex gateMutex;
    std::condition_variable gateOpened;
    bool open = false;
    double summedMicros = 0;  // guarded by gateMutex
    std::vector<std::thread> submitters;
    for (unsigned long t = 0; t < threads; ++t) {
        submitters.emplace_back([&, t] {
            {
                std::unique_lock<std::mutex> lock(gateMutex);
                gateOpened.wait(lock, [&] { return open; });
            }
            double micros = 0;
            for (unsigned long i = n * t / threads; i < n * (t + 1) / threads; ++i) {
                const Clock::time_point before = Clock::now();
                const int status = client.inferTaskAsync(graph, data[i], &ids[i]);
                micros += microsBetween(before, Clock::now());
                if (status != 0) {
                    ids[i] = ~0UL;
                    refusal->store(status);
                    break;
                }
                accepted.fetch_add(1);
            }
            std::lock_guard<std::mutex> lock(gateMutex);
            summedMicros += micros;
        });
    }
    {
        std::lock_guard<std::mutex> lock(gateMutex);
        open = true;
    }
    gateOpened.notify_all();
    for (std::thread& submitter : submitters) {
        submitter.join();
    }
    *callMicros = summedMicros;
    return accepted.load();
}

// One round of `n` tasks. False (with the reason reported) on a refused
// submission or a task that did not call back exactly once.
bool runRound(vexa::VexaClient& client, const std::shared_ptr<vexa::VexaGraph>& graph, vexa::VexaBlob& input,
              vexa::VexaBlob& output, pid_t service, unsigned long n, QueuedFigures& figures, Report& report) {
    // Shared with the callbacks: a late one after a failed round finds it.
    auto shared = std::make_shared<Round>(n);
    Round& round = *shared;
    std::vector<std::shared_ptr<vexa::VexaInferData>> data(n);
    for (unsigned long i = 0; i < n; ++i) {
        data[i] = vexa::makeInferData(&input, &output, static_cast<vexa::VexaAuxInfoType>(0));
        data[i]->setCallback([shared, i](std::shared_ptr<vexa::VexaInferData> done, void*) {
            shared->complete(i, done->getInferStatusCode());
        });
    }
    std::vector<unsigned long> ids(n, ~0UL);
    std::atomic<int> refusal{0};
    const double cpuStart = serviceCpuSeconds(service);
    double callMicros = 0;
    const unsigned long accepted = submitAll(client, graph, data, ids, &refusal, &callMicros);
    const Clock::time_point submittedAt = Clock::now();
    const unsigned long outstanding = accepted - std::min(accepted, round.doneNow());
    // Far more than the device needs (about 1 ms a task).
    const bool allCalledBack = round.waitDone(accepted, std::chrono::milliseconds(60000 + 10 * n));
    const Clock::time_point drainedAt = Clock::now();
    const double cpuEnd = serviceCpuSeconds(service);
    if (!allCalledBack) {
        // The blobs are the caller's: no late task may still use them.
        for (unsigned long id : ids) {
            if (id != ~0UL) {
                client.cancelTask(id);
            }
        }
    }

    unsigned long lost = 0;
    unsigned long repeated = 0;
    for (unsigned long i = 0; i < n; ++i) {
        const int calls = round.calls[i].load();
        lost += calls == 0 && ids[i] != ~0UL ? 1 : 0;
        repeated += calls > 1 || (calls > 0 && ids[i] == ~0UL) ? 1 : 0;
    }
    if (cpuStart < 0 || cpuEnd < 0) {
        report.fail("the service's CPU time cannot be read");
        return false;
    }
    const bool ok = refusal.load() == 0 && lost == 0 && repeated == 0 && round.failedStatus.load() == 0;
    if (refusal.load() != 0) {
        report.fail(std::to_string(n) + " queued: " + std::to_string(n - accepted) +
                    " tasks not submitted, refused with " + std::to_string(refusal.load()));
    }
    if (lost != 0 || repeated != 0 || round.failedStatus.load() != 0) {
        report.fail(std::to_string(n) + " queued: " + std::to_string(lost) + " tasks never called back, " +
                    std::to_string(repeated) + " called back more than once or without being accepted, " +
                    std::to_string(round.failedStatus.load()) + " finished with an error");
    }
    if (!ok) {
        return false;
    }
    figures.tasks += n;
    figures.peakOutstanding = std::max(figures.peakOutstanding, outstanding);
    figures.submitMicros += callMicros;
    figures.cpuMicros += (cpuEnd - cpuStart) * 1e6;
    figures.drainMicros += microsBetween(submittedAt, drainedAt);
    figures.drainedTasks += outstanding;
    return true;
}

// Each queued task holds its two buffers' descriptors in the service, so
// the service's descriptor limit bounds the queue. Raises the service's limit
// (soft and hard) to what `tasks` queued tasks need, where this process may
// (root, up to the system's fs.nr_open); returns the limit the service then
// has, -1 when it cannot be read.
long raiseServiceDescriptors(pid_t service, unsigned long tasks) {
    const rlim_t wanted = static_cast<rlim_t>(2 * tasks + kDescriptorSlack);
    rlimit current{};
    if (::prlimit(service, RLIMIT_NOFILE, nullptr, &current) != 0) {
        return -1;
    }
    if (current.rlim_cur < wanted) {
        const rlimit raised{wanted, std::max(wanted, current.rlim_max)};
        if (::prlimit(service, RLIMIT_NOFILE, &raised, nullptr) != 0 && current.rlim_max > current.rlim_cur) {
            const rlimit hard{current.rlim_max, current.rlim_max};
            ::prlimit(service, RLIMIT_NOFILE, &hard, nullptr);
        }
        ::prlimit(service, RLIMIT_NOFILE, nullptr, &current);
    }
    return current.rlim_cur == RLIM_INFINITY ? -1 : static_cast<long>(current.rlim_cur);
}

void measureQueued(const Options& options, Report& report) {
    std::vector<unsigned long> sizes = options.quick ? std::vector<unsigned long>{10, 100, 1000}
                                                     : std::vector<unsigned long>{10, 100, 1000, 10000, 100000};
    // Small N run in rounds so that every figure covers enough tasks.
    const unsigned long minimumTasks = options.quick ? 300 : 2000;
    const unsigned long largest = sizes.back();
    const std::string limit = std::to_string(2 * largest);

    ServiceSettings settings;
    settings.devices = 1;
    settings.resultLatencyMs = 1;
    settings.extraServiceSettings = "\"server_max_task_number\": " + limit + ", \"client_max_task_number\": " + limit;
    ServiceRunner runner(options.install, settings);
    if (!runner.start()) {
        report.fail("service start: " + runner.error() + "\n" + runner.logTail());
        return;
    }
    const long descriptors = raiseServiceDescriptors(runner.pid(), largest);
    if (descriptors >= 0) {
        // Measured within the bound: beyond it tasks are refused (-5).
        const unsigned long fits = static_cast<unsigned long>(std::max(0L, descriptors - kDescriptorSlack) / 2);
        std::string leftOut;
        while (sizes.size() > 1 && sizes.back() > fits) {
            leftOut = std::to_string(sizes.back()) + (leftOut.empty() ? "" : ", " + leftOut);
            sizes.pop_back();
        }
        if (!leftOut.empty()) {
            report.notes.push_back("queued tasks: " + leftOut + " left out, as the service's descriptor limit (" +
                                   std::to_string(descriptors) + ", which this process could not raise) holds about " +
                                   std::to_string(fits) +
                                   "; to measure them, run with a hard open-file limit of at least " +
                                   std::to_string(2 * largest + kDescriptorSlack) +
                                   " (ulimit -Hn), or as a user that may raise it (CAP_SYS_RESOURCE)");
        }
    }
    writeApiConfig(runner.root(), 2 * largest);
    runner.exportClientEnvironment();

    vexa::VexaClient client("scale-queue", {});
    if (client.checkInitStatus() != 0) {
        report.fail("client for queued tasks did not start: " + std::to_string(client.checkInitStatus()));
        return;
    }
    const std::vector<unsigned char> bytes = graphBytes(4096, 12345);
    std::shared_ptr<vexa::VexaGraph> graph;
    int status = client.loadGraph(graph, "scale-queue", bytes.data(), bytes.size(), {});
    if (status != 0) {
        report.fail("graph load for queued tasks: " + std::to_string(status));
        return;
    }
    // Every task shares these: results are not checked here.
    vexa::VexaBlob input;
    vexa::VexaBlob output;
    if (input.allocate(graph->getInputSize()) != 0 || output.allocate(graph->getOutputSize()) != 0) {
        report.fail("blob allocation failed");
        return;
    }

    std::vector<QueuedFigures> results;
    const auto threadsBefore = threadFigures(runner.pid());
    for (unsigned long n : sizes) {
        QueuedFigures figures;
        figures.queued = n;
        const unsigned long rounds = std::max(1UL, minimumTasks / n);
        bool ok = true;
        for (unsigned long r = 0; r < rounds && ok; ++r) {
            ok = runRound(client, graph, input, output, runner.pid(), n, figures, report);
        }
        if (!ok || figures.tasks == 0) {
            return;
        }
        figures.drainMicros = figures.drainedTasks > 0 ? figures.drainMicros / figures.drainedTasks : 0;
        figures.submitMicros /= figures.tasks;
        figures.cpuMicros /= figures.tasks;
        results.push_back(figures);
    }
    report.notes.push_back("service CPU seconds by thread name over the queued rounds:" +
                           busiestThreads(threadsBefore, threadFigures(runner.pid()), true,
                                          1.0 / static_cast<double>(::sysconf(_SC_CLK_TCK)), " %s %.2f;"));
    client.unloadGraph(graph, {});

    const QueuedFigures& base = results.front();
    for (const QueuedFigures& f : results) {
        const std::string n = std::to_string(f.queued);
        const std::string baseIs = "same at " + std::to_string(base.queued) + " queued";
        report.rows.push_back({"submit per task, " + n + " queued", f.submitMicros, "us", base.submitMicros, baseIs});
        report.rows.push_back({"service CPU per task, " + n + " queued", f.cpuMicros, "us", base.cpuMicros, baseIs});
        report.rows.push_back({"drain per task, " + n + " queued", f.drainMicros, "us", base.drainMicros, baseIs});
        report.rows.push_back(
            {"  most outstanding after submit, " + n, static_cast<double>(f.peakOutstanding), "tasks", 0, ""});
    }
    const QueuedFigures& top = results.back();
    auto flat = [&](const char* what, double smallest, double largestFigure) {
        char text[256];
        const double ratio = smallest > 0 ? largestFigure / smallest : 0;
        std::snprintf(text, sizeof(text), "flat %s (at %lu queued <= %.1fx at %lu): %.2f vs %.2f us, %.2fx", what,
                      top.queued, kFlatLimit, base.queued, largestFigure, smallest, ratio);
        report.goals.push_back({text, smallest > 0 && ratio <= kFlatLimit});
    };
    flat("submit cost per task", base.submitMicros, top.submitMicros);
    flat("service CPU per task", base.cpuMicros, top.cpuMicros);
    flat("drain time per task", base.drainMicros, top.drainMicros);
    if (options.quick) {
        report.notes.push_back("--quick: queued tasks measured up to " + std::to_string(top.queued));
    }
    report.notes.push_back(
        "each queued task holds its two buffers' descriptors in the service, so its open-file "
        "limit (" +
        std::to_string(descriptors) +
        " here, raised for this run where allowed) caps the queue "
        "near half that");
}

// ---- 2. and 3. graph load/unload and client churn ----------------------

std::string medianNote(const char* what, std::vector<double>& firstMs, const char* firstIs,
                       std::vector<double>& secondMs, const char* secondIs) {
    char text[200];
    std::snprintf(text, sizeof(text), "%s: median %s %.2f ms, %s %.2f ms", what, firstIs, summarize(firstMs).median,
                  secondIs, summarize(secondMs).median);
    return text;
}

// Load + unload cycles of `bytes` for about `seconds` (at least `minCycles`):
// false, with the failure reported, when one is refused.
bool graphCycles(vexa::VexaClient& client, const std::vector<unsigned char>& bytes, double seconds, size_t minCycles,
                 std::vector<double>& loadMs, std::vector<double>& unloadMs, double& elapsedMicros, Report& report) {
    const Clock::time_point start = Clock::now();
    elapsedMicros = 0;
    while (elapsedMicros < seconds * 1e6 || loadMs.size() < minCycles) {
        std::shared_ptr<vexa::VexaGraph> graph;
        const Clock::time_point before = Clock::now();
        int status = client.loadGraph(graph, "scale-graph", bytes.data(), bytes.size(), {});
        const Clock::time_point loaded = Clock::now();
        if (status == 0) {
            status = client.unloadGraph(graph, {});
        }
        if (status != 0) {
            report.fail("graph load/unload " + std::to_string(loadMs.size()) + " of " + std::to_string(bytes.size()) +
                        " bytes: " + std::to_string(status));
            return false;
        }
        const Clock::time_point after = Clock::now();
        loadMs.push_back(microsBetween(before, loaded) / 1000);
        unloadMs.push_back(microsBetween(loaded, after) / 1000);
        elapsedMicros = microsBetween(start, after);
    }
    return true;
}

// A new file under /tmp holding `bytes`: its path, or "" on failure.
std::string writeTemporaryFile(const std::vector<unsigned char>& bytes) {
    char path[] = "/tmp/vexa_scale_graph.XXXXXX";
    const int fd = ::mkstemp(path);
    if (fd < 0) {
        return std::string();
    }
    size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n <= 0) {
            break;
        }
        written += static_cast<size_t>(n);
    }
    ::close(fd);
    if (written < bytes.size()) {
        ::unlink(path);
        return std::string();
    }
    return path;
}

// Milliseconds the system's sha1sum takes over the file at `path` (process
// start included), median of `runs`; negative when it cannot be run.
double sha1sumMillis(const std::string& path, int runs) {
    std::vector<double> millis;
    for (int i = 0; i < runs; ++i) {
        posix_spawn_file_actions_t actions;
        ::posix_spawn_file_actions_init(&actions);
        ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        char program[] = "sha1sum";
        std::string file = path;
        char* argv[] = {program, &file[0], nullptr};
        pid_t pid = -1;
        const Clock::time_point before = Clock::now();
        const int spawned = ::posix_spawnp(&pid, program, &actions, nullptr, argv, environ);
        ::posix_spawn_file_actions_destroy(&actions);
        int status = 0;
        if (spawned != 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            return -1;
        }
        millis.push_back(microsBetween(before, Clock::now()) / 1000);
    }
    return summarize(millis).median;
}

// Median milliseconds of one load + unload in `loadMs`/`unloadMs`.
double cycleMedianMs(const std::vector<double>& loadMs, const std::vector<double>& unloadMs) {
    std::vector<double> cycleMs;
    for (size_t i = 0; i < loadMs.size() && i < unloadMs.size(); ++i) {
        cycleMs.push_back(loadMs[i] + unloadMs[i]);
    }
    return summarize(cycleMs).median;
}

void measureGraphChurn(double seconds, const RawFrameServer& raw, pid_t service, Report& report) {
    vexa::VexaClient client("scale-graphs", {});
    if (client.checkInitStatus() != 0) {
        report.fail("client for graph loading did not start: " + std::to_string(client.checkInitStatus()));
        return;
    }
    const std::vector<unsigned char> bytes = graphBytes(kGraphBytes, 12345);
    std::vector<double> loadMs;
    std::vector<double> unloadMs;
    double elapsed = 0;
    if (!graphCycles(client, bytes, seconds, 1, loadMs, unloadMs, elapsed, report)) {
        return;
    }
    const double cycles = static_cast<double>(loadMs.size());
    const double rate = cycles / (elapsed / 1e6);
    const double rawRate = rawRoundTripsPerSecond(raw.path(), kGraphBytes, seconds);
    if (rawRate <= 0) {
        report.fail("raw round trips with a graph-sized frame failed");
    }
    report.rows.push_back(
        {"graph load + unload (1 MiB, in memory)", rate, "/s", rawRate, "raw round trip, 1 MiB frame", true});
    report.notes.push_back(medianNote("graph cycle", loadMs, "load", unloadMs, "unload"));
    char text[160];
    std::snprintf(text, sizeof(text), "graph load + unload (1 MiB) >= %.0f/s: %.0f/s", kGraphCyclesGoal, rate);
    report.goals.push_back({text, rate >= kGraphCyclesGoal});

    // A large graph costs mostly its hash: beside hashing the same bytes
    // with the system's tool.
    const std::vector<unsigned char> large = graphBytes(kLargeGraphBytes, 54321);
    const std::string largePath = writeTemporaryFile(large);
    const double shaMs = largePath.empty() ? -1 : sha1sumMillis(largePath, kSha1sumRuns);
    if (!largePath.empty()) {
        ::unlink(largePath.c_str());
    }
    std::vector<double> largeLoadMs;
    std::vector<double> largeUnloadMs;
    const ProcessStats faultsBefore = readProcessStats(service);
    if (!graphCycles(client, large, seconds, kSha1sumRuns, largeLoadMs, largeUnloadMs, elapsed, report)) {
        return;
    }
    const ProcessStats faultsAfter = readProcessStats(service);
    if (shaMs <= 0) {
        report.fail("sha1sum of a 16 MiB file could not be run");
    }
    const double largeMs = cycleMedianMs(largeLoadMs, largeUnloadMs);
    report.rows.push_back(
        {"graph load + unload (16 MiB, in memory)", largeMs, "ms", shaMs, "sha1sum of the same 16 MiB", false});
    report.notes.push_back(medianNote("16 MiB graph cycle", largeLoadMs, "load", largeUnloadMs, "unload"));
    if (faultsBefore.valid && faultsAfter.valid) {
        const double faults = static_cast<double>(faultsAfter.minorFaults - faultsBefore.minorFaults) /
                              static_cast<double>(largeLoadMs.size());
        const double pages = static_cast<double>(kLargeGraphBytes) / static_cast<double>(::sysconf(_SC_PAGESIZE));
        report.rows.push_back(
            {"service faults per 16 MiB load + unload", faults, "faults", pages, "pages of the 16 MiB graph", false});
    }
    const double ratio = shaMs > 0 ? largeMs / shaMs : 0;
    std::snprintf(text, sizeof(text), "graph load + unload (16 MiB) <= %.1fx sha1sum: %.2f vs %.2f ms, %.2fx",
                  kLargeGraphLimit, largeMs, shaMs, ratio);
    report.goals.push_back({text, shaMs > 0 && ratio <= kLargeGraphLimit});
}

void measureClientChurn(double seconds, const RawFrameServer& raw, Report& report) {
    std::vector<double> constructMs;
    std::vector<double> destroyMs;
    const Clock::time_point start = Clock::now();
    double elapsed = 0;
    while (elapsed < seconds * 1e6) {
        const Clock::time_point before = Clock::now();
        auto client = std::make_unique<vexa::VexaClient>("scale-churn", std::map<std::string, std::string>());
        const Clock::time_point made = Clock::now();
        const int status = client->checkInitStatus();
        client.reset();
        const Clock::time_point after = Clock::now();
        if (status != 0) {
            report.fail("client " + std::to_string(constructMs.size()) + " did not start: " + std::to_string(status));
            return;
        }
        constructMs.push_back(microsBetween(before, made) / 1000);
        destroyMs.push_back(microsBetween(made, after) / 1000);
        elapsed = microsBetween(start, after);
    }
    const double clients = static_cast<double>(constructMs.size());
    const double rawRate = rawConnectsPerSecond(raw.path(), seconds);
    if (rawRate <= 0) {
        report.fail("raw connect + round trip + close failed");
    }
    report.rows.push_back({"client connect-register-unregister", clients / (elapsed / 1e6), "/s", rawRate,
                           "raw connect + round trip + close", true});
    report.notes.push_back(medianNote("client cycle", constructMs, "construct", destroyMs, "destroy"));
}

// Starts the service with one device and points this process's clients at
// it; false, with the failure reported, when it did not start.
bool startForClients(ServiceRunner& runner, Report& report) {
    if (!runner.start()) {
        report.fail("service start: " + runner.error() + "\n" + runner.logTail());
        return false;
    }
    writeApiConfig(runner.root(), 50);
    runner.exportClientEnvironment();
    return true;
}

ServiceSettings oneDevice() {
    ServiceSettings settings;
    settings.devices = 1;
    return settings;
}

void measureChurn(const Options& options, const RawFrameServer& raw, Report& report) {
    ServiceRunner runner(options.install, oneDevice());
    if (!startForClients(runner, report)) {
        return;
    }
    const double seconds = options.quick ? 1.0 : 3.0;
    measureGraphChurn(seconds, raw, runner.pid(), report);
    measureClientChurn(seconds, raw, report);
}

// One small graph loaded and unloaded while another client holds more and
// more graphs: each figure beside the same cycle with none held.
void measureHeldGraphs(const Options& options, Report& report) {
    ServiceRunner runner(options.install, oneDevice());
    if (!startForClients(runner, report)) {
        return;
    }
    vexa::VexaClient holder("scale-holder", {});
    vexa::VexaClient cycler("scale-cycler", {});
    if (holder.checkInitStatus() != 0 || cycler.checkInitStatus() != 0) {
        report.fail("clients for held graphs did not start");
        return;
    }
    const double seconds = options.quick ? 1.0 : 2.0;
    const std::vector<size_t> heldCounts =
        options.quick ? std::vector<size_t>{0, 100, 1000} : std::vector<size_t>{0, 100, 1000, kMostHeldGraphs};
    const std::vector<unsigned char> bytes = graphBytes(kHeldGraphBytes, 777);
    std::vector<std::shared_ptr<vexa::VexaGraph>> held;
    std::map<size_t, double> cycleMs;
    for (size_t count : heldCounts) {
        while (held.size() < count) {
            const std::vector<unsigned char> other = graphBytes(kHeldGraphBytes, 100000 + held.size());
            std::shared_ptr<vexa::VexaGraph> graph;
            const int status = holder.loadGraph(graph, "scale-held", other.data(), other.size(), {});
            if (status != 0) {
                report.fail("held graph " + std::to_string(held.size()) + ": " + std::to_string(status));
                return;
            }
            held.push_back(std::move(graph));
        }
        std::vector<double> loadMs;
        std::vector<double> unloadMs;
        double elapsed = 0;
        if (!graphCycles(cycler, bytes, seconds, 20, loadMs, unloadMs, elapsed, report)) {
            return;
        }
        cycleMs[count] = cycleMedianMs(loadMs, unloadMs);
        report.rows.push_back({"graph load + unload (4 KiB), " + std::to_string(count) + " held", cycleMs[count], "ms",
                               count == 0 ? 0 : cycleMs[0], "the same with no graph held"});
    }
    const size_t most = heldCounts.back();
    const double ratio = cycleMs[100] > 0 ? cycleMs[most] / cycleMs[100] : 0;
    char text[160];
    std::snprintf(text, sizeof(text),
                  "graph load + unload with %zu held <= %.1fx with 100 held: %.2f vs %.2f ms, %.2fx", most, kFlatLimit,
                  cycleMs[most], cycleMs[100], ratio);
    report.goals.push_back({text, ratio > 0 && ratio <= kFlatLimit});
    for (const std::shared_ptr<vexa::VexaGraph>& graph : held) {
        holder.unloadGraph(graph, {});
    }
}

// ---- 4. idle -----------------------------------------------------------

void measureIdle(const Options& options, Report& report) {
    const double settleSeconds = options.quick ? 1.0 : 3.0;
    const double idleSeconds = options.quick ? 2.0 : 10.0;
    ServiceSettings settings;
    settings.devices = 3;
    ServiceRunner runner(options.install, settings);
    if (!runner.start()) {
        report.fail("service start: " + runner.error() + "\n" + runner.logTail());
        return;
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(settleSeconds));
    const ProcessStats before = readProcessStats(runner.pid());
    const auto threadsBefore = threadFigures(runner.pid());
    const Clock::time_point start = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(idleSeconds));
    const ProcessStats after = readProcessStats(runner.pid());
    const auto threadsAfter = threadFigures(runner.pid());
    const double seconds = microsBetween(start, Clock::now()) / 1e6;
    if (!before.valid || !after.valid) {
        report.fail("service ended while idle");
        return;
    }
    const double wakeups = (after.contextSwitches - before.contextSwitches) / seconds;
    const double rssMiB = after.rssKiB / 1024.0;
    report.rows.push_back({"idle threads", static_cast<double>(after.threads), "", 0, ""});
    report.rows.push_back({"idle resident memory", rssMiB, "MiB", 0, ""});
    report.rows.push_back({"idle descriptors", static_cast<double>(after.descriptors), "", 0, ""});
    report.rows.push_back({"idle wake-ups", wakeups, "/s", 0, ""});
    report.rows.push_back({"idle wake-ups per thread", after.threads > 0 ? wakeups / after.threads : 0, "/s", 0, ""});
    char text[160];
    std::snprintf(text, sizeof(text), "idle resident memory under %.0f MiB (3 simulated devices): %.2f MiB",
                  kIdleRssGoalMiB, rssMiB);
    report.goals.push_back({text, rssMiB < kIdleRssGoalMiB});

    // Which threads wake: by name, busiest first.
    report.notes.push_back("idle wake-ups/s by thread name:" +
                           busiestThreads(threadsBefore, threadsAfter, false, 1.0 / seconds, " %s %.1f;"));

    std::vector<double> launches;
    for (int i = 0; i < kLaunches; ++i) {
        if (!runner.stop()) {
            report.fail("service stop: " + runner.error());
            return;
        }
        if (!runner.start()) {
            report.fail("service restart: " + runner.error() + "\n" + runner.logTail());
            return;
        }
        launches.push_back(runner.launchToReadyMs());
    }
    const double trueMs = forkExecTrueMs(kLaunches);
    if (trueMs < 0) {
        report.fail("fork+exec of /bin/true failed");
    }
    report.rows.push_back({"launch to ready (median of 5)", summarize(launches).median, "ms", std::max(trueMs, 0.0),
                           "fork+exec /bin/true to exit"});
}

bool parseOptions(int argc, char** argv, Options& options) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--install") == 0 && i + 1 < argc) {
            options.install = argv[++i];
        } else if (std::strcmp(argv[i], "--quick") == 0) {
            options.quick = true;
        } else if (std::strcmp(argv[i], "--graphs-only") == 0) {
            options.graphsOnly = true;
        } else {
            return false;
        }
    }
    return !options.install.empty();
}

}  // namespace
}  // namespace bench

int main(int argc, char** argv) {
    bench::Options options;
    if (!bench::parseOptions(argc, argv, options)) {
        std::fprintf(stderr, "usage: vexa_scale_bench --install PREFIX [--quick] [--graphs-only]\n");
        return 2;
    }
    // The baseline server is forked before the library makes any thread.
    bench::RawFrameServer raw;
    if (!raw.start(bench::kGraphBytes)) {
        std::fprintf(stderr, "vexa_scale_bench: %s\n", raw.error().c_str());
        return 1;
    }
    // Shared-memory blobs: no descriptor per queued task.
    ::setenv("VEXA_ION_STANDIN_FAIL_OPEN", "1", 1);
    ::signal(SIGPIPE, SIG_IGN);

    bench::Report report;
    if (!options.graphsOnly) {
        bench::measureQueued(options, report);
    }
    bench::measureChurn(options, raw, report);
    bench::measureHeldGraphs(options, report);
    if (!options.graphsOnly) {
        bench::measureIdle(options, report);
    }

    const bench::LoadAverage load = bench::readLoadAverage();
    std::printf(
        "vexa_scale_bench%s: simulated devices, the real service, the public client library; "
        "load average %.2f %.2f %.2f\n",
        options.quick ? " (--quick)" : "", load.one, load.five, load.fifteen);
    bench::printTable(report);
    if (report.failed) {
        std::printf("  FAILED (see the errors above)\n");
    }
    return report.failed ? 1 : 0;
}
