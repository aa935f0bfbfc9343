/*
 * Drives the service from one client with a single graph and fixed-size input and output blobs in
 * shared memory, and measures what the service spends. runStagedClient times synchronous
 * inferences after a warm-up and reads the service's faults, CPU time and per-kind thread sleeps
 * across the timed part. measureIdleGraphMemory takes the service's resting memory, loads and runs
 * a graph, then waits for memory to come back within the graph's size plus slack. Every call
 * writes a counter into the head of the input and compares the output with
 * rdStandinExpectedOutput, so a stale or wrong result is caught.
 */
#include "benchmarks/StagedClient.h"

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "benchmarks/ProcessStats.h"
#include "benchmarks/ThreadWakeups.h"
#include "rudo/rudo_graph_file.h"
#include "rudo/rudo_standin.h"
#include "vexa/VexaApi.h"

namespace bench {

namespace {

// The slack, in KiB, above the start plus the graph file's size that still counts as memory given
// back.
constexpr long kNoiseKiB = 1024;
// What memory the service gives back comes back within a print interval or
// two (5 s by default) after it was last needed.
constexpr double kSettleSeconds = 8;

// The encoded graph for an input and an output of `bytes` each, with latencyUs 0, copied into the
// byte type loadGraph takes.
std::vector<unsigned char> stagedGraph(uint32_t bytes) {
    rudo::GraphFileInfo info;
    info.inputSize = bytes;
    info.outputSize = bytes;
    info.latencyUs = 0;
    std::vector<uint8_t> file = rudo::encodeGraphFile(info);
    return std::vector<unsigned char>(file.begin(), file.end());
}

// A registered client with the graph loaded and its two blobs in shared
// memory; `error` tells what failed.
class StagedClient {
public:
    bool open(uint32_t bytes, std::string* error) {
        ::setenv("VEXA_ION_STANDIN_FAIL_OPEN", "1", 1);
        graphFile_ = stagedGraph(bytes);
        client_ = std::make_unique<vexa::VexaClient>("bench-staged", std::map<std::string, std::string>());
        if (client_->checkInitStatus() != 0) {
            *error = "client init failed";
            return false;
        }
        if (client_->loadGraph(graph_, "bench-staged", graphFile_.data(), graphFile_.size(), {}) != 0 || !graph_) {
            *error = "loadGraph failed";
            return false;
        }
        if (input_.allocate(bytes) != 0 || output_.allocate(bytes) != 0) {
            *error = "blob allocation failed";
            return false;
        }
        bytes_ = bytes;
        auto* in = static_cast<uint8_t*>(input_.getData());
        // The input starts as (i * 7 + 1) truncated to a byte, so 1, 8, 15 and so on, and the
        // expected output is computed over all of it.
        for (uint32_t i = 0; i < bytes; ++i) {
            in[i] = static_cast<uint8_t>(i * 7 + 1);
        }
        expected_.resize(bytes);
        rdStandinExpectedOutput(in, bytes, expected_.data(), bytes);
        return true;
    }

    uint64_t graphBytes() const { return graphFile_.size(); }

    // Input `n` in place and the output overwritten: what the next call must
    // turn into its own result.
    void prepare(uint64_t n) {
        auto* in = static_cast<uint8_t*>(input_.getData());
        // Only the first min(8, bytes) bytes of the input change per call; with bytes 4, only four
        // bytes of the counter are written.
        const size_t head = std::min<size_t>(sizeof(n), bytes_);
        std::memcpy(in, &n, head);
        rdStandinExpectedOutput(in, bytes_, expected_.data(), static_cast<uint32_t>(head));
        // The output is overwritten before each call so a call that writes nothing cannot match
        // the previous result.
        std::memset(output_.getData(), 0xA5, bytes_);
    }

    int infer() {
        std::shared_ptr<vexa::VexaInferData> data =
            vexa::makeInferData(&input_, &output_, static_cast<vexa::VexaAuxInfoType>(0));
        return client_->inferTaskSync(graph_, data, nullptr);
    }

    // The whole output is compared, not just the head that changed.
    bool resultIsRight() const { return std::memcmp(output_.getData(), expected_.data(), bytes_) == 0; }

    // One checked inference; false with the reason in `error`.
    bool checkedInference(uint64_t n, std::string* error) {
        prepare(n);
        const int rc = infer();
        if (rc != 0) {
            *error = "inferTaskSync returned " + std::to_string(rc);
            return false;
        }
        if (!resultIsRight()) {
            *error = "result " + std::to_string(n) + " differs from the stand-in's formula";
            return false;
        }
        return true;
    }

private:
    std::vector<unsigned char> graphFile_;
    std::unique_ptr<vexa::VexaClient> client_;
    std::shared_ptr<vexa::VexaGraph> graph_;
    vexa::VexaBlob input_;
    vexa::VexaBlob output_;
    uint32_t bytes_ = 0;
    std::vector<uint8_t> expected_;
};

// Reads the service's memory every 100 ms until `done` says so or `maxSeconds`
// passed; the last reading.
long settledRss(pid_t service, double maxSeconds, const std::function<bool(long)>& done, double* waited) {
    // `done` sees each reading, the first one included, and `waited` gets the time spent even when
    // the limit ended the loop.
    const Clock::time_point start = Clock::now();
    long rss = readProcessStats(service).rssKiB;
    while (!done(rss) && microsBetween(start, Clock::now()) < maxSeconds * 1e6) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        rss = readProcessStats(service).rssKiB;
    }
    *waited = microsBetween(start, Clock::now()) / 1e6;
    return rss;
}

// A thread's name with each run of digits as one '#'.
std::string threadKind(const ThreadSleeps& thread) {
    // Runs of digits collapse, so "worker12" and "worker3" both give "worker#", and "a1b22" gives
    // "a#b#"; threads of one kind are then summed together.
    std::string kind;
    for (char c : thread.name) {
        const bool digit = c >= '0' && c <= '9';
        if (!digit) {
            kind += c;
        } else if (kind.empty() || kind.back() != '#') {
            kind += '#';
        }
    }
    return kind;
}

}  // namespace

ChildReport runStagedClient(pid_t service, uint32_t bytes, int warmup, int iterations, const WaitGo& waitGo) {
    ChildReport report;
    StagedClient client;
    std::string error;
    // waitGo is called on the failure path too, so it runs once whichever way open goes.
    if (!client.open(bytes, &error)) {
        setReportError(&report, error);
        waitGo();
        return report;
    }
    waitGo();
    std::vector<double> samples;
    std::vector<ThreadSleeps> sleepsBefore;
    ProcessStats statsBefore;
    for (int i = 0; i < warmup + iterations; ++i) {
        // The baselines are read at the first timed iteration, so warm-up work is left out of the
        // faults, CPU time and sleeps.
        if (i == warmup) {
            sleepsBefore = readThreadSleeps(service);
            statsBefore = readProcessStats(service);
        }
        client.prepare(static_cast<uint64_t>(i));
        // Only the inference is timed; preparing the input and checking the output fall outside
        // the sample.
        const Clock::time_point start = Clock::now();
        const int rc = client.infer();
        const double micros = microsBetween(start, Clock::now());
        if (rc != 0) {
            setReportError(&report, "inferTaskSync returned " + std::to_string(rc));
            return report;
        }
        if (!client.resultIsRight()) {
            setReportError(&report, "result " + std::to_string(i) + " differs from the stand-in's formula");
            return report;
        }
        if (i >= warmup) {
            samples.push_back(micros);
        }
    }
    // Read before the client goes: the graph's work threads end with it.
    const ProcessStats statsAfter = readProcessStats(service);
    report.serviceFaults = statsAfter.minorFaults - statsBefore.minorFaults;
    report.serviceCpuMicros = (statsAfter.cpuSeconds - statsBefore.cpuSeconds) * 1e6;
    // Sleeps are differenced per thread kind between the two readings, then stored into the
    // report.
    storeSleeps(sleepsBetween(sleepsBefore, readThreadSleeps(service), threadKind), report.serviceThreads,
                &report.serviceThreadCount);
    setReportLatencies(&samples, &report);
    return report;
}

IdleGraphMemory measureIdleGraphMemory(pid_t service, uint32_t bytes, int inferences, double maxSeconds) {
    IdleGraphMemory memory;
    double waited = 0;
    // Earlier graphs' memory may still be on its way back: the lowest reading
    // of a quiet while is where the service begins.
    long lowest = readProcessStats(service).rssKiB;
    // This `done` never says stop, so the full kSettleSeconds pass while the lowest reading is
    // kept.
    settledRss(
        service, kSettleSeconds,
        [&lowest](long rss) {
            lowest = std::min(lowest, rss);
            return false;
        },
        &waited);
    memory.beforeKiB = lowest;
    StagedClient client;
    // On failure the reason is in memory.error, and beforeKiB is already set.
    if (!client.open(bytes, &memory.error)) {
        return memory;
    }
    memory.graphBytes = client.graphBytes();
    for (int i = 0; i < inferences; ++i) {
        if (!client.checkedInference(static_cast<uint64_t>(i), &memory.error)) {
            return memory;
        }
    }
    memory.busyKiB = readProcessStats(service).rssKiB;
    // The graph file's size is in KiB after integer division. A start of 200000 KiB and a
    // 4194304-byte file give a bound of 200000 + 4096 + 1024 = 205120 KiB.
    const long bound = memory.beforeKiB + static_cast<long>(memory.graphBytes / 1024) + kNoiseKiB;
    // Waits until the reading is at or below the bound, or until maxSeconds; idleKiB is the last
    // reading either way.
    memory.idleKiB = settledRss(
        service, maxSeconds, [bound](long rss) { return rss <= bound; }, &memory.waitedSeconds);
    return memory;
}

}  // namespace bench
