// vexa_inference_bench: inference through the client library against the
// real service on simulated devices, each figure beside a raw Unix-socket
// baseline measured in the same run.
//
//   1  sync latency of one client, blobs in shared memory and in ION, beside
//      a ping-pong of byte frames of the same sizes between two processes
//      and beside the hop floor: the same frames through as many sleeping
//      hand-offs between plain threads as the sync path took on the reply's
//      way (HopChain.cpp), and beside that chain with the acceptance answer
//      written from a branch of its own as the wire has it;
//      the service's and the client's CPU and sleeps per inference, the
//      client's beside what the chain's client (a receiver thread and a
//      caller woken once) spent;
//   2  async throughput of 1/4/16 client processes on 1/3/8 devices, beside
//      a one-thread echo server with the same clients, frames and tasks in
//      flight; and the service's CPU per inference;
//   3  device utilisation: 8 devices with 10 ms per inference, saturated;
//   4  staged tensors: sync latency of 4 KiB, 1, 16 and 64 MiB inferences in shared
//      memory on a stand-in accelerator (whose inputs and results the
//      service copies through its own memory), every result byte checked,
//      with the service's page faults and sleeps, beside a pread+pwrite of
//      the same bytes (between memory files of this process, between shared
//      segments another process maps, and the latter with a copy into and
//      out of a device's buffer, alone and plus the 4 KiB inference); and the
//      service's resident memory with a 64 MiB graph loaded and idle.
//
// The service uses fixed paths under /var/tmp: run this through
// scripts/bench.sh, which gives it a private /var/tmp when run as root.
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "benchmarks/BenchReport.h"
#include "benchmarks/BenchTiming.h"
#include "benchmarks/HopChain.h"
#include "benchmarks/InferenceChildren.h"
#include "benchmarks/InferenceClients.h"
#include "benchmarks/ProcessStats.h"
#include "benchmarks/RawPingPong.h"
#include "benchmarks/SegmentCopies.h"
#include "benchmarks/ServiceRunner.h"
#include "benchmarks/StagedClient.h"
#include "benchmarks/ThreadWakeups.h"

namespace bench {
namespace {

struct Options {
    std::string installPrefix;
    bool quick = false;
    bool syncOnly = false;
    bool stagedOnly = false;
    int traceSync = 0;      // inferences of a lone sync client, for a trace
    int traceChain = 0;     // round trips of the chain with the acceptance, for a trace
    bool traceIon = false;  // the traced sync client's blobs in ION, not shared memory
};

const char* const kUsage =
    "usage: vexa_inference_bench --install PREFIX [--quick] [--sync-only] [--staged-only]\n"
    "  PREFIX is the output of `cmake --install BUILD --prefix PREFIX`; --quick shortens\n"
    "  every phase for a smoke run; --sync-only measures the sync latency alone (for\n"
    "  old/new pairs run one after the other); --staged-only runs section 4 alone;\n"
    "  --trace-sync N runs N shared-memory sync inferences alone once a line comes on\n"
    "  standard input, after printing the service's and the client's pids on standard\n"
    "  error (for scripts/hop_breakdown.sh); --trace-ion gives that client ION blobs;\n"
    "  --trace-chain N likewise N round trips of the shared-memory hop chain with the\n"
    "  acceptance, laid out from a short real run.\n";

bool parseOptions(int argc, char** argv, Options* options) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--install" && i + 1 < argc) {
            options->installPrefix = argv[++i];
        } else if (arg == "--quick") {
            options->quick = true;
        } else if (arg == "--sync-only") {
            options->syncOnly = true;
        } else if (arg == "--staged-only") {
            options->stagedOnly = true;
        } else if (arg == "--trace-ion") {
            options->traceIon = true;
        } else if ((arg == "--trace-sync" || arg == "--trace-chain") && i + 1 < argc) {
            const int count = std::atoi(argv[++i]);
            if (count <= 0) {
                return false;
            }
            (arg == "--trace-sync" ? options->traceSync : options->traceChain) = count;
        } else {
            return false;
        }
    }
    return !options->installPrefix.empty();
}

// Durations and counts of one run.
struct Plan {
    int syncRounds = 3;  // alternating raw / shared memory / ION rounds
    int syncWarmup = 300;
    int syncIterations = 1000;  // per round
    double asyncWarm = 0.5;
    double asyncSeconds = 3;
    double saturationWarm = 3;
    double saturationSeconds = 10;

    static Plan forOptions(const Options& options) {
        Plan plan;
        if (options.quick) {
            plan.syncRounds = 1;
            plan.syncWarmup = 100;
            plan.syncIterations = 400;
            plan.asyncWarm = 0.2;
            plan.asyncSeconds = 0.5;
            plan.saturationWarm = 1;
            plan.saturationSeconds = 1.5;
        }
        return plan;
    }
};

// Bytes of one inference on the wire, read from a capture of the library's
// sends and the service's answers (strace of a few thousand inferTaskSync
// calls of this benchmark; the figures vary by a byte with the varint size
// of sequence numbers and ids). The request frame names the two buffers and
// carries their descriptors' numbers: with shared memory the segments' names
// too (144 bytes, 4-byte length prefix included), with ION not (54 bytes).
// Each descriptor then passes in its own SCM_RIGHTS message with 4 data
// bytes. The service answers with the acceptance (20 bytes) and then the
// task-done message (24 bytes).
FrameShape inferenceShape(BlobMemory memory) {
    FrameShape shape;
    shape.requestBytes = memory == BlobMemory::Ion ? 54 : 144;
    shape.descriptors = 2;
    shape.responseBytes = {20, 24};
    return shape;
}

constexpr int kOutstandingPerClient = 64;  // api_settings.max_cache_task
constexpr int kSubmittersPerClient = 4;
constexpr int kMaxInferenceNumber = 4;
constexpr int kSaturationDevices = 8;
constexpr int kSaturationLatencyMs = 10;
constexpr int kSaturationClients = 4;

// The client side reads its task bound and log switches from here; the
// library's info lines would be part of every figure.
bool writeClientConfig(const ServiceRunner& runner) {
    std::ofstream out(runner.root() + "/config/vexa_api.config", std::ios::trunc);
    out << "{\n  \"api_settings\": { \"max_cache_task\": " << kOutstandingPerClient
        << ", \"timeout\": 60 },\n"
           "  \"log_level\": { \"log_frequent\": \"off\", \"log_process\": \"off\", \"log_debug\": \"off\",\n"
           "    \"log_info\": \"off\", \"log_warn\": \"on\", \"log_error\": \"on\", \"log_fatal\": \"on\" }\n}\n";
    return static_cast<bool>(out);
}

// A service ready for library clients, or null after a message.
std::unique_ptr<ServiceRunner> startService(const std::string& installPrefix, const ServiceSettings& settings) {
    auto runner = std::make_unique<ServiceRunner>(installPrefix, settings);
    if (!runner->start()) {
        std::fprintf(stderr, "cannot start the service: %s\n%s", runner->error().c_str(), runner->logTail().c_str());
        return nullptr;
    }
    if (!writeClientConfig(*runner)) {
        std::fprintf(stderr, "cannot write %s/config/vexa_api.config\n", runner->root().c_str());
        return nullptr;
    }
    runner->exportClientEnvironment();
    return runner;
}

std::string serverLimits() {
    return "\"max_inference_number\": " + std::to_string(kMaxInferenceNumber) +
           ", \"server_max_task_number\": 100000, \"client_max_task_number\": 0";
}

// ---- printing ----

const char* goalText(bool met) {
    return met ? "met" : "NOT met";
}

void printHeader(const Options& options) {
    const LoadAverage load = readLoadAverage();
    std::printf("vexa inference benchmark: %u cores, load average %.2f %.2f %.2f%s\n",
                std::thread::hardware_concurrency(), load.one, load.five, load.fifteen,
                options.quick ? " (quick)" : "");
}

// One row: figure, baseline, ratio and an optional goal verdict.
void printRow(const std::string& what, double value, const char* unit, const char* baselineName, double baseline,
              const std::string& goal) {
    std::printf("  %-44s %10.1f %-4s %-8s %10.1f %-4s ratio %6.2fx%s%s\n", what.c_str(), value, unit, baselineName,
                baseline, unit, baseline > 0 ? value / baseline : 0.0, goal.empty() ? "" : "   ", goal.c_str());
}

// ---- 1: sync latency ----

// Index 0 shared memory, 1 ION.
struct SyncFigures {
    std::vector<double> raw[2];  // pooled over rounds
    double median[2] = {0, 0};
    double p99[2] = {0, 0};
    long samples[2] = {0, 0};
    // Summed over rounds: the service's cost and the raw peer's.
    long inferences[2] = {0, 0};
    double serviceCpuSeconds[2] = {0, 0};
    long serviceSwitches[2] = {0, 0};
    double peerCpuMicros[2] = {0, 0};
    double peerSwitches[2] = {0, 0};
    // Summed over the clients' timed loops.
    long timedInferences[2] = {0, 0};
    double clientCpuMicros[2] = {0, 0};
    std::map<std::string, long> serviceSleeps[2];  // per thread label
    std::map<std::string, long> clientSleeps[2];
    double rawClientCpuMicros[2] = {0, 0};  // per round trip, averaged over rounds
    // The hop chain after each round, laid out from the sleeps counted so far.
    std::vector<double> chain[2];  // pooled over rounds
    HopPlan chainPeer[2];          // of the last round
    HopPlan chainClient[2];
    bool chainLayoutVaried[2] = {false, false};
    ChainSleeps chainSleeps[2];  // averaged over rounds
    // The same chain with the acceptance written from its own branch and
    // read apart by the client's receiver, as the wire has it.
    std::vector<double> acceptChain[2];  // pooled over rounds
    HopPlan acceptPeer[2];               // of the last round
    ChainSleeps acceptSleeps[2];         // CPU averaged over rounds, thread sleeps summed
    long acceptRoundTrips[2] = {0, 0};
};

double percentile(std::vector<double>& samples, double fraction) {
    if (samples.empty()) {
        return 0;
    }
    std::sort(samples.begin(), samples.end());
    return samples[std::min(samples.size() - 1, static_cast<size_t>(samples.size() * fraction))];
}

// The library opens ION once per process: each memory kind runs in its own
// child. *before and *after bracket the child's inferences (its unregister
// included) in the service's figures.
bool measureSyncClient(BlobMemory memory, const Plan& plan, pid_t service, ChildReport* report, ProcessStats* before,
                       ProcessStats* after) {
    std::vector<ChildReport> reports;
    std::string error;
    const auto body = [&](int, const WaitGo& waitGo) {
        return runSyncClient(memory, plan.syncWarmup, plan.syncIterations, service, waitGo);
    };
    const auto atStart = [&](Clock::time_point) { *before = readProcessStats(service); };
    if (!runChildren(1, body, 60, 120, atStart, &reports, &error) || !reports[0].ok) {
        std::fprintf(stderr, "sync latency (%s): %s\n", blobMemoryName(memory),
                     reports.empty() ? error.c_str() : reports[0].error);
        return false;
    }
    *after = readProcessStats(service);
    *report = reports[0];
    return true;
}

// The listen thread that reads every request first, and the client's
// threads where a response arrives and where it is awaited.
const char* const kServiceReader = "MsgDispatcher";
// The task manager's destroy companion, which sleeps after the task-done is
// out.
const char* const kServiceAfterReply = "TaskManagerD";
const char* const kClientReader = "receiver";
const char* const kClientCaller = "caller";
// The order in which the task's way passes the service's threads, from a
// trace of who wakes whom (digits stand for any number), and the thread
// that starts the acceptance answer beside it.
const std::vector<std::string> kServiceWay = {"MsgDispatcher", "TaskManagerT", "TS.TaskSche",
                                              "WtFake#S#I",    "WtFake#S#G",   "ResDp"};
const char* const kAcceptanceFrom = "TS.TaskSche";

// The chains of memory kind `k` laid out from the sleeps on the reply's way
// counted so far: the plain one (peer and client) and the peer with the
// acceptance's branch.
struct ChainPlans {
    HopPlan peer;
    HopPlan client;
    HopPlan acceptPeer;
};

ChainPlans planChains(int k, const SyncFigures& figures) {
    const double timed = static_cast<double>(std::max(1L, figures.timedInferences[k]));
    const std::map<std::string, long> way = replyPathSleeps(figures.serviceSleeps[k], timed, {kServiceAfterReply});
    ChainPlans plans;
    plans.peer = planHops(way, timed, kServiceReader, "", kServiceWay);
    plans.client = planHops(replyPathSleeps(figures.clientSleeps[k], timed, {}), timed, kClientReader, kClientCaller);
    // The reader's further sleeps are the request's own (descriptors that come
    // apart), which the chain's reader takes as the real one does.
    std::map<std::string, long> beyondWay = figures.serviceSleeps[k];
    beyondWay.erase(kServiceAfterReply);
    beyondWay.erase(kServiceReader);
    plans.acceptPeer = withAcceptance(plans.peer, beyondWay, way, timed, kAcceptanceFrom);
    return plans;
}

// The hop chains of memory kind `k`, right after its real round.
bool measureChainRound(int k, BlobMemory memory, const Plan& plan, SyncFigures* figures) {
    const ChainPlans plans = planChains(k, *figures);
    if (!figures->chainPeer[k].hops.empty() && (plans.peer.describe() != figures->chainPeer[k].describe() ||
                                                plans.client.describe() != figures->chainClient[k].describe())) {
        figures->chainLayoutVaried[k] = true;
    }
    figures->chainPeer[k] = plans.peer;
    figures->chainClient[k] = plans.client;
    ChainSleeps sleeps;
    std::string error;
    if (!measureHopChain(inferenceShape(memory), plans.peer, plans.client, plan.syncWarmup, plan.syncIterations,
                         &figures->chain[k], &sleeps, &error)) {
        std::fprintf(stderr, "hop chain (%s): %s\n", blobMemoryName(memory), error.c_str());
        return false;
    }
    figures->chainSleeps[k].peer += sleeps.peer / plan.syncRounds;
    figures->chainSleeps[k].client += sleeps.client / plan.syncRounds;
    figures->acceptPeer[k] = plans.acceptPeer;
    ChainSleeps accept;
    if (!measureHopChain(inferenceShape(memory), plans.acceptPeer, plans.client, plan.syncWarmup, plan.syncIterations,
                         &figures->acceptChain[k], &accept, &error)) {
        std::fprintf(stderr, "hop chain with the acceptance (%s): %s\n", blobMemoryName(memory), error.c_str());
        return false;
    }
    ChainSleeps& total = figures->acceptSleeps[k];
    total.peer += accept.peer / plan.syncRounds;
    total.client += accept.client / plan.syncRounds;
    total.clientCpuMicros += accept.clientCpuMicros / plan.syncRounds;
    for (const auto& entry : accept.peerThreads) {
        total.peerThreads[entry.first] += entry.second;
    }
    for (const auto& entry : accept.clientThreads) {
        total.clientThreads[entry.first] += entry.second;
    }
    figures->acceptRoundTrips[k] += plan.syncIterations;
    return true;
}

// The service of the sync figures: one simulated device without latency.
std::unique_ptr<ServiceRunner> startSyncService(const Options& options) {
    ServiceSettings settings;
    settings.devices = 1;
    settings.extraServiceSettings = serverLimits();
    return startService(options.installPrefix, settings);
}

bool runSyncSection(const Options& options, const Plan& plan, SyncFigures* figures) {
    std::unique_ptr<ServiceRunner> runner = startSyncService(options);
    if (!runner) {
        return false;
    }
    const BlobMemory kinds[2] = {BlobMemory::SharedMemory, BlobMemory::Ion};
    std::vector<double> medians[2];
    std::vector<double> p99s[2];
    for (int round = 0; round < plan.syncRounds; ++round) {
        for (int k = 0; k < 2; ++k) {
            std::string error;
            PeerCost peer;
            if (!measureRawPingPong(inferenceShape(kinds[k]), plan.syncWarmup, plan.syncIterations, &figures->raw[k],
                                    &peer, &error)) {
                std::fprintf(stderr, "raw ping-pong: %s\n", error.c_str());
                return false;
            }
            figures->peerCpuMicros[k] += peer.cpuMicros / plan.syncRounds;
            figures->peerSwitches[k] += peer.contextSwitches / plan.syncRounds;
            figures->rawClientCpuMicros[k] += peer.clientCpuMicros / plan.syncRounds;
            ChildReport report;
            ProcessStats before;
            ProcessStats after;
            if (!measureSyncClient(kinds[k], plan, runner->pid(), &report, &before, &after)) {
                return false;
            }
            medians[k].push_back(report.median);
            p99s[k].push_back(report.p99);
            figures->samples[k] += report.samples;
            figures->inferences[k] += plan.syncWarmup + plan.syncIterations;
            figures->serviceCpuSeconds[k] += after.cpuSeconds - before.cpuSeconds;
            figures->serviceSwitches[k] += after.contextSwitches - before.contextSwitches;
            figures->timedInferences[k] += report.samples;
            figures->clientCpuMicros[k] += report.cpuMicros;
            addSleeps(report.serviceThreads, report.serviceThreadCount, &figures->serviceSleeps[k]);
            addSleeps(report.clientThreads, report.clientThreadCount, &figures->clientSleeps[k]);
            if (!measureChainRound(k, kinds[k], plan, figures)) {
                return false;
            }
        }
    }
    // Each round's figures come from equal sample counts: their median
    // stands for the pooled one.
    for (int k = 0; k < 2; ++k) {
        figures->median[k] = percentile(medians[k], 0.5);
        figures->p99[k] = percentile(p99s[k], 0.5);
    }
    if (!runner->stop()) {
        std::fprintf(stderr, "service stop: %s\n%s", runner->error().c_str(), runner->logTail().c_str());
        return false;
    }
    return true;
}

constexpr double kClientCpuGoalMicros = 60;
constexpr double kChainGoalRatio = 1.25;
constexpr double kShownSleeps = 0.05;  // per inference; rarer sleepers are left out of the list

double sleepsTotal(const std::map<std::string, long>& sleeps) {
    long total = 0;
    for (const auto& entry : sleeps) {
        total += entry.second;
    }
    return static_cast<double>(total);
}

// "total (label rate, label rate, ...)", most frequent sleepers first.
std::string sleepsText(const std::map<std::string, long>& sleeps, double inferences) {
    std::vector<std::pair<std::string, long>> sorted(sleeps.begin(), sleeps.end());
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const std::pair<std::string, long>& a, const std::pair<std::string, long>& b) {
                         return a.second > b.second;
                     });
    char number[32];
    std::snprintf(number, sizeof(number), "%.2f", sleepsTotal(sleeps) / inferences);
    std::string text = std::string(number) + " (";
    bool first = true;
    for (const auto& entry : sorted) {
        const double rate = static_cast<double>(entry.second) / inferences;
        if (rate < kShownSleeps) {
            continue;
        }
        std::snprintf(number, sizeof(number), "%.2f", rate);
        text += (first ? "" : ", ") + entry.first + " " + number;
        first = false;
    }
    return text + ")";
}

bool printSyncSection(SyncFigures& figures) {
    std::printf(
        "1  Sync latency: one client, one simulated device with no latency; %ld + %ld inferTaskSync calls\n"
        "   (baseline: raw ping-pong between two processes, frames of one inference's sizes)\n",
        figures.samples[0], figures.samples[1]);
    bool ok = true;
    const BlobMemory kinds[2] = {BlobMemory::SharedMemory, BlobMemory::Ion};
    for (int k = 0; k < 2; ++k) {
        const double rawMedian = percentile(figures.raw[k], 0.5);
        const double rawP99 = percentile(figures.raw[k], 0.99);
        const std::string name = blobMemoryName(kinds[k]);
        const FrameShape shape = inferenceShape(kinds[k]);
        std::string goal;
        if (kinds[k] == BlobMemory::SharedMemory) {
            const bool met = rawMedian > 0 && figures.median[k] <= 3 * rawMedian;
            goal = std::string("goal <= 3.00x ") + goalText(met);
        }
        printRow(name + ", median", figures.median[k], "us", "raw", rawMedian, goal);
        printRow(name + ", p99", figures.p99[k], "us", "raw", rawP99, "");
        const double inferences = static_cast<double>(std::max(1L, figures.inferences[k]));
        printRow("   service CPU per inference", figures.serviceCpuSeconds[k] * 1e6 / inferences, "us", "raw peer",
                 figures.peerCpuMicros[k], "");
        printRow("   service context switches per inference",
                 static_cast<double>(figures.serviceSwitches[k]) / inferences, "", "raw peer", figures.peerSwitches[k],
                 "");
        std::printf("  %-44s request %zu B + %d descriptor(s), responses %zu B\n", "", shape.requestBytes,
                    shape.descriptors, shape.responseUnit());
        const double timed = static_cast<double>(std::max(1L, figures.timedInferences[k]));
        const double clientCpu = figures.clientCpuMicros[k] / timed;
        printRow("   client CPU per inference", clientCpu, "us", "raw", figures.rawClientCpuMicros[k],
                 "goal <= " + std::to_string(static_cast<int>(kClientCpuGoalMicros)) + " us " +
                     goalText(clientCpu <= kClientCpuGoalMicros));
        printRow("   client CPU against its floor", clientCpu, "us", "floor", figures.acceptSleeps[k].clientCpuMicros,
                 "");
        std::printf("     wake-ups per inference, service %s\n", sleepsText(figures.serviceSleeps[k], timed).c_str());
        std::printf("     wake-ups per inference, client  %s\n", sleepsText(figures.clientSleeps[k], timed).c_str());
        const double chainMedian = percentile(figures.chain[k], 0.5);
        const bool chainMet = chainMedian > 0 && figures.median[k] <= kChainGoalRatio * chainMedian;
        char chainGoal[64];
        std::snprintf(chainGoal, sizeof(chainGoal), "goal <= %.2fx %s", kChainGoalRatio, goalText(chainMet));
        printRow(name + ", median against the hop floor", figures.median[k], "us", "chain", chainMedian, chainGoal);
        std::printf("     hop chain%s: S %d in the peer (%s)\n", figures.chainLayoutVaried[k] ? " (last round's)" : "",
                    figures.chainPeer[k].count(), figures.chainPeer[k].describe().c_str());
        std::printf("                C %d in the client (%s); its threads slept %.2f + %.2f per round trip\n",
                    figures.chainClient[k].count(), figures.chainClient[k].describe().c_str(),
                    figures.chainSleeps[k].peer, figures.chainSleeps[k].client);
        const double acceptMedian = percentile(figures.acceptChain[k], 0.5);
        const bool acceptMet = acceptMedian > 0 && figures.median[k] <= kChainGoalRatio * acceptMedian;
        std::snprintf(chainGoal, sizeof(chainGoal), "goal <= %.2fx %s", kChainGoalRatio, goalText(acceptMet));
        printRow(name + ", against chain + acceptance", figures.median[k], "us", "chain+acc", acceptMedian, chainGoal);
        const ChainSleeps& accept = figures.acceptSleeps[k];
        const double roundTrips = static_cast<double>(std::max(1L, figures.acceptRoundTrips[k]));
        std::printf("     the same chain, %s\n", figures.acceptPeer[k].describe().c_str());
        std::printf("       its threads slept, peer %s\n", sleepsText(accept.peerThreads, roundTrips).c_str());
        std::printf("                          client %s\n", sleepsText(accept.clientThreads, roundTrips).c_str());
        ok = ok && chainMedian > 0 && acceptMedian > 0;
        ok = ok && rawMedian > 0;
    }
    return ok;
}

// Says which processes to trace on standard error and waits for a line on
// standard input (the tracer attached).
void awaitTracer(const char* what, pid_t server, pid_t client) {
    std::fprintf(stderr, "trace: %s %d client %d\n", what, static_cast<int>(server), static_cast<int>(client));
    char line[16];
    if (std::fgets(line, sizeof(line), stdin) == nullptr) {
        std::fprintf(stderr, "trace: no go line on standard input\n");
    }
}

// A lone sync client for a tracer (shared memory, or ION): once it is ready, the
// pids go to standard error and the inferences wait for the tracer, then
// run `count` with no untimed ones.
int runSyncTrace(const Options& options, int count) {
    std::unique_ptr<ServiceRunner> runner = startSyncService(options);
    if (!runner) {
        return 1;
    }
    const pid_t service = runner->pid();
    const auto body = [&](int, const WaitGo& waitGo) {
        const WaitGo afterTracer = [&] {
            awaitTracer("service", service, ::getpid());
            return waitGo();
        };
        return runSyncClient(options.traceIon ? BlobMemory::Ion : BlobMemory::SharedMemory, 0, count, service,
                             afterTracer);
    };
    std::vector<ChildReport> reports;
    std::string error;
    const auto nothing = [](Clock::time_point) {};
    std::fflush(stdout);  // not to be printed again by the child
    if (!runChildren(1, body, 600, 600, nothing, &reports, &error) || !reports[0].ok) {
        std::fprintf(stderr, "trace: %s\n", reports.empty() ? error.c_str() : reports[0].error);
        return 1;
    }
    std::map<std::string, long> serviceSleeps;
    std::map<std::string, long> clientSleeps;
    addSleeps(reports[0].serviceThreads, reports[0].serviceThreadCount, &serviceSleeps);
    addSleeps(reports[0].clientThreads, reports[0].clientThreadCount, &clientSleeps);
    const double timed = static_cast<double>(std::max(1L, reports[0].samples));
    std::printf("trace: %ld inferences, median %.1f us, client CPU %.1f us per inference\n", reports[0].samples,
                reports[0].median, reports[0].cpuMicros / timed);
    std::printf("trace: wake-ups per inference, service %s\n", sleepsText(serviceSleeps, timed).c_str());
    std::printf("trace: wake-ups per inference, client  %s\n", sleepsText(clientSleeps, timed).c_str());
    return runner->stop() ? 0 : 1;
}

// The shared-memory hop chain with the acceptance for a tracer, laid out
// from the sleeps of a short real run: after its warm-up it names the peer
// and this process and waits for the tracer, then runs `count` round trips.
int runChainTrace(const Options& options, int count) {
    std::unique_ptr<ServiceRunner> runner = startSyncService(options);
    if (!runner) {
        return 1;
    }
    Plan plan;
    plan.syncWarmup = 100;
    plan.syncIterations = 1000;
    SyncFigures figures;
    ChildReport report;
    ProcessStats before;
    ProcessStats after;
    if (!measureSyncClient(BlobMemory::SharedMemory, plan, runner->pid(), &report, &before, &after) ||
        !runner->stop()) {
        return 1;
    }
    figures.timedInferences[0] = report.samples;
    addSleeps(report.serviceThreads, report.serviceThreadCount, &figures.serviceSleeps[0]);
    addSleeps(report.clientThreads, report.clientThreadCount, &figures.clientSleeps[0]);
    const ChainPlans plans = planChains(0, figures);
    std::vector<double> samples;
    ChainSleeps sleeps;
    std::string error;
    const auto atTimed = [](pid_t peer) { awaitTracer("chain", peer, ::getpid()); };
    if (!measureHopChain(inferenceShape(BlobMemory::SharedMemory), plans.acceptPeer, plans.client, 300, count, &samples,
                         &sleeps, &error, atTimed)) {
        std::fprintf(stderr, "trace: %s\n", error.c_str());
        return 1;
    }
    const double roundTrips = static_cast<double>(count);
    std::printf("trace: chain, %s; median %.1f us, client CPU %.1f us per round trip\n",
                plans.acceptPeer.describe().c_str(), percentile(samples, 0.5), sleeps.clientCpuMicros);
    std::printf("trace: sleeps per round trip, peer %s\n", sleepsText(sleeps.peerThreads, roundTrips).c_str());
    std::printf("trace: sleeps per round trip, client %s\n", sleepsText(sleeps.clientThreads, roundTrips).c_str());
    return 0;
}

// ---- 2: async throughput ----

struct ThroughputCell {
    int clients = 0;
    int devices = 0;
    double perSecond = 0;
    double serviceCpuMicros = 0;  // per inference
    RawThroughput raw;
    ChildReport totals;
};

// Sums the clients' reports; false (after a message) when a client failed,
// or any task was lost, duplicated or ended with a status other than 0.
bool addReports(const std::vector<ChildReport>& reports, const char* what, ChildReport* totals) {
    bool ok = true;
    for (const ChildReport& report : reports) {
        totals->completed += report.completed;
        totals->submitted += report.submitted;
        totals->callbacks += report.callbacks;
        totals->badStatus += report.badStatus;
        totals->duplicates += report.duplicates;
        totals->lost += report.lost;
        totals->refused += report.refused;
        if (!report.ok) {
            std::fprintf(stderr, "%s: client failed: %s\n", what, report.error);
            ok = false;
        }
    }
    if (totals->lost != 0 || totals->duplicates != 0 || totals->badStatus != 0) {
        std::fprintf(stderr, "%s: %ld submitted, %ld callbacks: %ld lost, %ld duplicated, %ld with a bad status\n",
                     what, totals->submitted, totals->callbacks, totals->lost, totals->duplicates, totals->badStatus);
        ok = false;
    }
    return ok;
}

// Clients against the running service for one window; the service's CPU is
// read at the window's edges.
// With load.reportRunningDevices, *runningDevices is the first client's
// count of devices running the graph.
bool runAsyncClients(const ServiceRunner& runner, int clients, const AsyncLoad& load, const char* what,
                     ChildReport* totals, double* serviceCpuSeconds, int* runningDevices = nullptr) {
    const auto body = [&](int index, const WaitGo& waitGo) { return runAsyncClient(index, load, waitGo); };
    double before = 0;
    double after = 0;
    const auto whileRunning = [&](Clock::time_point start) {
        const Clock::time_point windowStart =
            start + std::chrono::microseconds(static_cast<long>(load.warmSeconds * 1e6));
        std::this_thread::sleep_until(windowStart);
        before = readProcessStats(runner.pid()).cpuSeconds;
        std::this_thread::sleep_until(windowStart + std::chrono::microseconds(static_cast<long>(load.seconds * 1e6)));
        after = readProcessStats(runner.pid()).cpuSeconds;
    };
    std::vector<ChildReport> reports;
    std::string error;
    if (!runChildren(clients, body, 120, load.warmSeconds + load.seconds + load.drainSeconds + 30, whileRunning,
                     &reports, &error)) {
        std::fprintf(stderr, "%s: %s\n", what, error.c_str());
        return false;
    }
    *serviceCpuSeconds = after - before;
    if (runningDevices != nullptr) {
        *runningDevices = static_cast<int>(reports[0].samples);
    }
    return addReports(reports, what, totals);
}

bool runThroughputSection(const Options& options, const Plan& plan, std::vector<ThroughputCell>* cells) {
    const int deviceCounts[] = {1, 3, 8};
    const int clientCounts[] = {1, 4, 16};
    const std::string echoPath = std::filesystem::current_path().string() + "/echo.sock";
    for (int devices : deviceCounts) {
        ServiceSettings settings;
        settings.devices = devices;
        settings.extraServiceSettings = serverLimits();
        std::unique_ptr<ServiceRunner> runner = startService(options.installPrefix, settings);
        if (!runner) {
            return false;
        }
        for (int clients : clientCounts) {
            ThroughputCell cell;
            cell.clients = clients;
            cell.devices = devices;
            AsyncLoad load;
            load.outstanding = kOutstandingPerClient;
            load.submitters = kSubmittersPerClient;
            load.warmSeconds = plan.asyncWarm;
            load.seconds = plan.asyncSeconds;
            const std::string what = std::to_string(clients) + " clients x " + std::to_string(devices) + " devices";
            double cpu = 0;
            if (!runAsyncClients(*runner, clients, load, what.c_str(), &cell.totals, &cpu)) {
                return false;
            }
            cell.perSecond = static_cast<double>(cell.totals.completed) / plan.asyncSeconds;
            cell.serviceCpuMicros =
                cell.totals.completed > 0 ? cpu * 1e6 / static_cast<double>(cell.totals.completed) : 0;
            std::string error;
            if (!measureRawThroughput(echoPath, inferenceShape(BlobMemory::Ion), clients, kOutstandingPerClient,
                                      plan.asyncSeconds, &cell.raw, &error)) {
                std::fprintf(stderr, "raw echo (%s): %s\n", what.c_str(), error.c_str());
                return false;
            }
            cells->push_back(cell);
        }
        if (!runner->stop()) {
            std::fprintf(stderr, "service stop: %s\n%s", runner->error().c_str(), runner->logTail().c_str());
            return false;
        }
    }
    return true;
}

void printThroughputSection(const std::vector<ThroughputCell>& cells) {
    std::printf(
        "2  Async throughput: %d tasks outstanding per client process, %d submitting threads each, blobs in ION\n"
        "   (baseline: one-thread echo server, same client processes, frames and frames in flight)\n",
        kOutstandingPerClient, kSubmittersPerClient);
    for (const ThroughputCell& cell : cells) {
        const std::string what =
            std::to_string(cell.clients) + " client(s) x " + std::to_string(cell.devices) + " device(s)";
        printRow(what + ", inferences", cell.perSecond, "/s", "echo", cell.raw.roundTripsPerSecond, "");
        printRow("   service CPU per inference", cell.serviceCpuMicros, "us", "echo",
                 cell.raw.serverCpuMicrosPerRoundTrip, "");
    }
    long submitted = 0;
    long refused = 0;
    for (const ThroughputCell& cell : cells) {
        submitted += cell.totals.submitted;
        refused += cell.totals.refused;
    }
    std::printf("  %ld tasks, every callback once with status 0; %ld submissions refused as too many (retried)\n",
                submitted, refused);
}

// ---- 3: device utilisation ----

// A simulated device spends load_tensor_latency in loadTensor and
// get_result_latency in getResult, each while holding the clone's queue lock,
// and a graph's slave worker has one thread for each: the two never overlap,
// so one graph on one device finishes at most one inference per
// (load + result) ms whatever max_inference_number is. That bound keeps
// more inputs queued on the device, it adds no concurrency. Here all the
// 10 ms go to getResult (load 0) and every client loads the same graph, so
// "ideal" is devices x 1000 / 10 inferences per second: every device busy
// all the time. The product with max_inference_number would need that many
// inferences running at once on one device, which the simulated device
// cannot do for one graph.
struct SaturationFigures {
    double perSecond = 0;
    double ideal = 0;
    double sleepLoop = 0;
    int runningDevices = 0;
    ChildReport totals;
};

// Completions per second of `threads` threads that each sleep `ms` in a
// loop: what the simulated devices could give on this machine at best, the
// sleeps' overshoot (timer slack, wake-up delay under load) included.
double sleepLoopRate(int threads, int ms, double seconds) {
    std::atomic<long> total{0};
    const Clock::time_point end = Clock::now() + std::chrono::microseconds(static_cast<long>(seconds * 1e6));
    std::vector<std::thread> sleepers;
    for (int i = 0; i < threads; ++i) {
        sleepers.emplace_back([&] {
            long done = 0;
            for (;;) {
                std::this_thread::sleep_for(std::chrono::milliseconds(ms));
                if (Clock::now() >= end) {
                    break;
                }
                ++done;
            }
            total += done;
        });
    }
    for (std::thread& sleeper : sleepers) {
        sleeper.join();
    }
    return static_cast<double>(total.load()) / seconds;
}

bool runSaturationSection(const Options& options, const Plan& plan, SaturationFigures* figures) {
    ServiceSettings settings;
    settings.devices = kSaturationDevices;
    settings.loadTensorLatencyMs = 0;
    settings.resultLatencyMs = kSaturationLatencyMs;
    settings.extraServiceSettings = serverLimits();
    std::unique_ptr<ServiceRunner> runner = startService(options.installPrefix, settings);
    if (!runner) {
        return false;
    }
    AsyncLoad load;
    load.outstanding = kOutstandingPerClient;
    load.submitters = 2;
    load.warmSeconds = plan.saturationWarm;
    load.seconds = plan.saturationSeconds;
    load.reportRunningDevices = true;
    double cpu = 0;
    if (!runAsyncClients(*runner, kSaturationClients, load, "saturation", &figures->totals, &cpu,
                         &figures->runningDevices)) {
        return false;
    }
    figures->perSecond = static_cast<double>(figures->totals.completed) / plan.saturationSeconds;
    figures->ideal = kSaturationDevices * 1000.0 / kSaturationLatencyMs;
    if (!runner->stop()) {
        std::fprintf(stderr, "service stop: %s\n%s", runner->error().c_str(), runner->logTail().c_str());
        return false;
    }
    // After the service stopped, so the two do not compete.
    figures->sleepLoop = sleepLoopRate(kSaturationDevices, kSaturationLatencyMs, plan.saturationSeconds);
    return true;
}

void printSaturationSection(const SaturationFigures& figures) {
    std::printf(
        "3  Device utilisation: %d devices, %d ms per inference, max_inference_number %d, %d clients x %d "
        "tasks\n   (ideal: every device busy all the time, devices x 1000 / %d ms; a simulated device runs\n"
        "   one operation at a time per graph, so max_inference_number queues inputs but does not multiply it)\n",
        kSaturationDevices, kSaturationLatencyMs, kMaxInferenceNumber, kSaturationClients, kOutstandingPerClient,
        kSaturationLatencyMs);
    const double ratio = figures.ideal > 0 ? figures.perSecond / figures.ideal : 0;
    char goal[64];
    std::snprintf(goal, sizeof(goal), "goal >= 98%% %s (%.1f%%)", goalText(ratio >= 0.98), ratio * 100);
    printRow("inferences", figures.perSecond, "/s", "ideal", figures.ideal, goal);
    printRow("inferences, against sleeping threads", figures.perSecond, "/s", "sleeps", figures.sleepLoop, "");
    std::printf("  %-44s (sleeps: %d threads each sleeping %d ms in a loop, this machine's own ceiling)\n", "",
                kSaturationDevices, kSaturationLatencyMs);
    std::printf(
        "  %-44s %d of %d devices ran the graph at the window's end; %ld tasks, every callback once with "
        "status 0\n",
        "", figures.runningDevices, kSaturationDevices, figures.totals.submitted);
}

// ---- 4: staged tensors ----

struct StagedRow {
    const char* name = "";
    uint32_t bytes = 0;
    int warmup = 0;
    int iterations = 0;
    double median = 0;  // us
    double p99 = 0;
    double copies = 0;               // us, median of a pread+pwrite of the same bytes
    double segmentCopies = 0;        // us, the same between segments another process maps
    double deviceCopies = 0;         // us, the same plus a copy into and out of a device's buffer
    double deviceThreadsCopies = 0;  // us, the same over an input and a result thread
    double serviceFaults = 0;        // minor page faults per inference
    double serviceCpuMicros = 0;
    // The service's sleeps per inference by thread, devices and graph slots
    // taken together.
    std::map<std::string, double> serviceSleeps;
};

// Median time of reading `bytes` from one descriptor and writing them to
// another through one kept buffer: the copies a staged inference cannot
// avoid. 0 when memory files cannot be made.
double copiesAloneMicros(uint32_t bytes, int iterations) {
    const int in = ::memfd_create("bench_in", MFD_CLOEXEC);
    const int out = ::memfd_create("bench_out", MFD_CLOEXEC);
    std::vector<double> samples;
    if (in >= 0 && out >= 0 && ::ftruncate(in, bytes) == 0 && ::ftruncate(out, bytes) == 0) {
        std::vector<char> kept(bytes, 1);
        for (int i = 0; i < iterations + iterations / 10 + 1; ++i) {
            const Clock::time_point start = Clock::now();
            if (::pread(in, kept.data(), bytes, 0) != static_cast<ssize_t>(bytes) ||
                ::pwrite(out, kept.data(), bytes, 0) != static_cast<ssize_t>(bytes)) {
                break;
            }
            if (i > iterations / 10) {
                samples.push_back(microsBetween(start, Clock::now()));
            }
        }
    }
    for (int fd : {in, out}) {
        if (fd >= 0) {
            ::close(fd);
        }
    }
    return percentile(samples, 0.5);
}

constexpr uint32_t kIdleGraphBytes = 64u << 20;
constexpr double kIdleWaitSeconds = 20;

constexpr int kStagedSlices = 4;

bool runStagedSection(const Options& options, std::vector<StagedRow>* rows, IdleGraphMemory* idle) {
    ServiceSettings settings;
    settings.standInAccelerators = true;
    settings.extraServiceSettings = serverLimits();
    std::unique_ptr<ServiceRunner> runner = startService(options.installPrefix, settings);
    if (!runner) {
        return false;
    }
    for (StagedRow& row : *rows) {
        // Slices of inferences and of each floor in turn: the load of the
        // machine, which moves from second to second, weighs on both alike.
        std::vector<double> medians, p99s, copies, segmentCopies, deviceCopies, deviceThreadsCopies;
        const int iterations = std::max(1, row.iterations / kStagedSlices);
        const int warmup = row.warmup / kStagedSlices + 1;
        long faults = 0;
        double cpuMicros = 0;
        std::map<std::string, long> sleeps;
        for (int slice = 0; slice < kStagedSlices; ++slice) {
            const auto body = [&](int, const WaitGo& waitGo) {
                return runStagedClient(runner->pid(), row.bytes, warmup, iterations, waitGo);
            };
            std::vector<ChildReport> reports;
            std::string error;
            if (!runChildren(1, body, 60, 300, nullptr, &reports, &error) || !reports[0].ok) {
                std::fprintf(stderr, "staged tensors (%s): %s\n", row.name,
                             reports.empty() ? error.c_str() : reports[0].error);
                return false;
            }
            faults += reports[0].serviceFaults;
            cpuMicros += reports[0].serviceCpuMicros;
            for (int i = 0; i < reports[0].serviceThreadCount; ++i) {
                sleeps[reports[0].serviceThreads[i].label] += reports[0].serviceThreads[i].sleeps;
            }
            medians.push_back(reports[0].median);
            p99s.push_back(reports[0].p99);
            copies.push_back(copiesAloneMicros(row.bytes, iterations));
            segmentCopies.push_back(segmentCopiesMicros(row.bytes, iterations));
            deviceCopies.push_back(segmentCopiesMicros(row.bytes, iterations, SegmentRoute::ThroughDevice));
            deviceThreadsCopies.push_back(
                segmentCopiesMicros(row.bytes, iterations, SegmentRoute::ThroughDeviceTwoThreads));
        }
        const double inferences = kStagedSlices * iterations;
        for (const auto& thread : sleeps) {
            row.serviceSleeps[thread.first] = static_cast<double>(thread.second) / inferences;
        }
        row.median = percentile(medians, 0.5);
        row.p99 = percentile(p99s, 1);
        row.serviceFaults = static_cast<double>(faults) / inferences;
        row.serviceCpuMicros = cpuMicros / inferences;
        row.copies = percentile(copies, 0.5);
        row.segmentCopies = percentile(segmentCopies, 0.5);
        row.deviceCopies = percentile(deviceCopies, 0.5);
        row.deviceThreadsCopies = percentile(deviceThreadsCopies, 0.5);
    }
    // Last: the library client it makes lives in this process.
    *idle = measureIdleGraphMemory(runner->pid(), kIdleGraphBytes, 3, kIdleWaitSeconds);
    if (!idle->error.empty()) {
        std::fprintf(stderr, "idle graph memory: %s\n", idle->error.c_str());
        return false;
    }
    if (!runner->stop()) {
        std::fprintf(stderr, "service stop: %s\n%s", runner->error().c_str(), runner->logTail().c_str());
        return false;
    }
    return true;
}

constexpr double kStagedGoalRatio = 2;
// Smaller rows have no goal: they show the cost of an inference without bytes.
constexpr uint32_t kStagedGoalBytes = 1u << 20;

// The service's sleeps per inference, the threads that sleep most first.
void printServiceSleeps(const std::map<std::string, double>& sleeps) {
    std::vector<std::pair<double, std::string>> most;
    double total = 0;
    for (const auto& kind : sleeps) {
        most.emplace_back(kind.second, kind.first);
        total += kind.second;
    }
    std::sort(most.rbegin(), most.rend());
    std::string text;
    for (size_t i = 0; i < most.size() && i < 6; ++i) {
        char part[64];
        std::snprintf(part, sizeof(part), "%s%s %.2f", i > 0 ? ", " : "", most[i].second.c_str(), most[i].first);
        text += part;
    }
    std::printf("  %-44s %10.2f          %s\n", "   service sleeps per inference", total, text.c_str());
}

void printStagedSection(const std::vector<StagedRow>& rows, const IdleGraphMemory& idle) {
    std::printf(
        "4  Staged tensors: one client, inferTaskSync with input and output in shared memory on a stand-in\n"
        "   accelerator without latency, every result byte checked (baseline: pread+pwrite, the tensor read from\n"
        "   one memory file and written to another through one kept buffer, in this process; pr+pw shm: the same\n"
        "   between two shared-memory segments that another process maps and writes before each round, as the\n"
        "   client does; +dev: pr+pw shm with the bytes copied into a device-sized buffer and out of it, the four\n"
        "   copies per byte of a staged inference, no threads; +dev 2th: the same, the copy out of the device's\n"
        "   buffer and the pwrite on a second thread, as a device's input and result threads; +dev+4K: +dev plus\n"
        "   the 4 KiB inference, the fixed cost; each row in %d slices, the inferences and each floor in turn, the\n"
        "   median of the slices' medians and the highest p99)\n",
        kStagedSlices);
    const auto small = [](const StagedRow& row) { return row.bytes < kStagedGoalBytes; };
    const auto found = std::find_if(rows.begin(), rows.end(), small);
    const StagedRow* fixedCost = found != rows.end() ? &*found : nullptr;
    for (const StagedRow& row : rows) {
        // The goal against `floor`, for the rows that have one.
        const auto goal = [&row](double floor) {
            if (row.bytes < kStagedGoalBytes) {
                return std::string();
            }
            char text[48];
            std::snprintf(text, sizeof(text), "goal <= %.0fx %s", kStagedGoalRatio,
                          goalText(floor > 0 && row.median <= kStagedGoalRatio * floor));
            return std::string(text);
        };
        const bool hasGoal = row.bytes >= kStagedGoalBytes;
        printRow(std::string(row.name) + ", median", row.median, "us", "pr+pw", row.copies, goal(row.copies));
        printRow(std::string(row.name) + ", p99", row.p99, "us", "pr+pw", row.copies, "");
        printRow(std::string(row.name) + ", median", row.median, "us", "pr+pw shm", row.segmentCopies,
                 goal(row.segmentCopies));
        printRow(std::string(row.name) + ", median", row.median, "us", "+dev", row.deviceCopies,
                 goal(row.deviceCopies));
        printRow(std::string(row.name) + ", median", row.median, "us", "+dev 2th", row.deviceThreadsCopies, "");
        if (hasGoal && fixedCost != nullptr) {
            // The bytes' floor plus what an inference costs without bytes.
            printRow(std::string(row.name) + ", median", row.median, "us", "+dev+4K",
                     row.deviceCopies + fixedCost->median, "");
        }
        printServiceSleeps(row.serviceSleeps);
        std::printf("  %-44s %10.1f          service CPU per inference %.1f us\n",
                    "   service minor page faults per inference", row.serviceFaults, row.serviceCpuMicros);
    }
    const double graphMiB = static_cast<double>(idle.graphBytes) / (1 << 20);
    const long growth = idle.idleKiB - idle.beforeKiB;
    std::printf("  service resident memory: %.1f MiB without graph, %.1f MiB after %u MiB inferences,\n",
                idle.beforeKiB / 1024.0, idle.busyKiB / 1024.0, kIdleGraphBytes >> 20);
    std::printf("  %-44s %10.1f MiB  (+%.1f MiB after %.1f s; graph file %.4f MiB)   goal <= graph %s\n",
                "   the graph loaded and idle", idle.idleKiB / 1024.0, growth / 1024.0, idle.waitedSeconds, graphMiB,
                goalText(growth <= static_cast<long>(idle.graphBytes / 1024) + 1024));
}

int runStaged(const Options& options) {
    // The 4 KiB row shows what an inference costs beside its bytes.
    std::vector<StagedRow> staged(4);
    staged[0].name = "4 KiB";
    staged[0].bytes = 4u << 10;
    staged[1].name = "1 MiB";
    staged[1].bytes = 1u << 20;
    staged[2].name = "16 MiB";
    staged[2].bytes = 16u << 20;
    staged[3].name = "64 MiB";
    staged[3].bytes = 64u << 20;
    for (StagedRow& row : staged) {
        row.iterations = (options.quick ? 1 : 4) * (row.bytes > (1u << 20) ? 10 : 100);
        row.warmup = row.iterations / 10 + 1;
    }
    IdleGraphMemory idle;
    if (!runStagedSection(options, &staged, &idle)) {
        return 1;
    }
    printStagedSection(staged, idle);
    return 0;
}

int run(const Options& options) {
    printHeader(options);
    if (options.stagedOnly) {
        return runStaged(options);
    }
    if (options.traceSync > 0) {
        return runSyncTrace(options, options.traceSync);
    }
    if (options.traceChain > 0) {
        return runChainTrace(options, options.traceChain);
    }
    const Plan plan = Plan::forOptions(options);
    // Each section prints as soon as it is measured, so a later failure
    // still leaves the earlier figures.
    SyncFigures sync;
    if (!runSyncSection(options, plan, &sync) || !printSyncSection(sync)) {
        return 1;
    }
    std::fflush(stdout);
    if (options.syncOnly) {
        return 0;
    }
    std::vector<ThroughputCell> cells;
    if (!runThroughputSection(options, plan, &cells)) {
        return 1;
    }
    printThroughputSection(cells);
    std::fflush(stdout);
    SaturationFigures saturation;
    if (!runSaturationSection(options, plan, &saturation)) {
        return 1;
    }
    printSaturationSection(saturation);
    std::fflush(stdout);
    return runStaged(options);
}

}  // namespace
}  // namespace bench

int main(int argc, char** argv) {
    bench::Options options;
    if (!bench::parseOptions(argc, argv, &options)) {
        std::fputs(bench::kUsage, stderr);
        return 2;
    }
    options.installPrefix = std::filesystem::absolute(options.installPrefix).string();
    // The echo server's socket goes into the working directory.
    return bench::runInWorkDirectory("vexa_inference_bench", [&options] { return bench::run(options); });
}
