/*
 * Client processes of the inference benchmark. The sync client times one inferTaskSync call at a
 * time and records its own CPU use and the sleeps of its threads and of the service's. The async
 * client keeps a fixed number of inferTaskAsync tasks in flight from several submitter threads and
 * counts their callbacks. Both register a client, load the graph, allocate blobs and check in
 * /proc/self/maps which memory backs them. Both call waitGo before the timed part, and also on
 * every early failure, so the parent's ready count is still reached, and both return a
 * ChildReport.
 */
#include "benchmarks/InferenceClients.h"

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "benchmarks/FreeSlots.h"
#include "benchmarks/GraphBytes.h"
#include "benchmarks/ThreadWakeups.h"
#include "vexa/VexaApi.h"

namespace bench {

namespace {

std::chrono::microseconds secondsToMicros(double seconds) {
    // Truncates to whole microseconds: 0.5 s becomes 500000 µs.
    return std::chrono::microseconds(static_cast<long>(seconds * 1e6));
}

// The file mapped at `address` in /proc/self/maps; empty when anonymous or
// not found.
std::string mappingOf(const void* address) {
    const uintptr_t target = reinterpret_cast<uintptr_t>(address);
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);) {
        unsigned long from = 0;
        unsigned long to = 0;
        // Each maps line starts with "from-to" in hex, and the range is half-open, so `to` itself
        // belongs to the next mapping.
        if (std::sscanf(line.c_str(), "%lx-%lx", &from, &to) != 2 || target < from || target >= to) {
            continue;
        }
        // The path begins at the first '/'; a line with no slash, such as an anonymous region,
        // gives an empty string.
        const size_t slash = line.find('/');
        return slash == std::string::npos ? std::string() : line.substr(slash);
    }
    return std::string();
}

bool isInMemory(const void* address, BlobMemory memory) {
    const std::string file = mappingOf(address);
    // The ION stand-in's buffers are memory files; segments live in /dev/shm.
    return memory == BlobMemory::Ion ? file.rfind("/memfd:", 0) == 0 : file.rfind("/dev/shm/", 0) == 0;
}

// A registered client with the shared graph loaded; `report` holds the
// reason when it fails.
struct LoadedClient {
    // Released explicitly at the end of each run so that the client shuts down before the report
    // is returned.
    std::unique_ptr<vexa::VexaClient> client;
    std::shared_ptr<vexa::VexaGraph> graph;

    // `labels`, when given, learns which threads the client starts.
    bool open(const std::string& name, ChildReport* report, ClientThreadLabels* labels = nullptr,
              const std::vector<unsigned char>* graphBytes = nullptr) {
        // The labels record the threads before and after the constructor, so the threads it starts
        // can be told apart.
        if (labels != nullptr) {
            labels->beforeClient();
        }
        client = std::make_unique<vexa::VexaClient>(name, std::map<std::string, std::string>());
        if (labels != nullptr) {
            labels->afterClient();
        }
        // A nonzero init status stops the open before any graph is loaded.
        const int init = client->checkInitStatus();
        if (init != 0) {
            setReportError(report, "client init failed: " + std::to_string(init));
            return false;
        }
        // `size` is both input and output: benchGraphBytes overwrites it when no graph bytes were
        // passed.
        unsigned long size = graphBytes != nullptr ? graphBytes->size() : 0;
        const unsigned char* bytes = graphBytes != nullptr ? graphBytes->data() : benchGraphBytes(&size);
        const int loaded = client->loadGraph(graph, "bench-graph", bytes, size, {});
        // A zero return with no graph object also counts as a failure.
        if (loaded != 0 || !graph) {
            setReportError(report, "loadGraph failed: " + std::to_string(loaded));
            return false;
        }
        return true;
    }
};

// Input and output blobs sized for the graph.
struct Buffers {
    vexa::VexaBlob input;
    vexa::VexaBlob output;

    bool allocate(const vexa::VexaGraph& graph) {
        // Both sizes come from the loaded graph, so the graph must be loaded before this call.
        if (input.allocate(graph.getInputSize()) != 0 || output.allocate(graph.getOutputSize()) != 0) {
            return false;
        }
        // Fills the input with a fixed byte pattern; the output is left as it was allocated.
        std::memset(input.getData(), 0x11, input.getSize());
        return true;
    }
};

// The threads of the service and of this client, read at one edge of the
// timed loop.
struct SleepReadings {
    std::vector<ThreadSleeps> service;
    std::vector<ThreadSleeps> client;

    static SleepReadings now(pid_t service) {
        // Reads the service's threads by its pid and this client's threads by its own pid.
        return SleepReadings{readThreadSleeps(service), readThreadSleeps(::getpid())};
    }
};

void reportSleeps(const SleepReadings& before, const SleepReadings& after, const ClientThreadLabels& labels,
                  ChildReport* report) {
    // Service threads are matched across the two readings by their comm name; client threads by
    // the label `labels` gives each of them.
    const auto byName = [](const ThreadSleeps& thread) { return thread.name; };
    const auto byRole = [&labels](const ThreadSleeps& thread) { return labels.label(thread); };
    storeSleeps(sleepsBetween(before.service, after.service, byName), report->serviceThreads,
                &report->serviceThreadCount);
    storeSleeps(sleepsBetween(before.client, after.client, byRole), report->clientThreads, &report->clientThreadCount);
}

}  // namespace

const char* blobMemoryName(BlobMemory memory) {
    // Any value other than Ion is named as shared memory.
    return memory == BlobMemory::Ion ? "ION" : "shared memory";
}

const unsigned char* benchGraphBytes(unsigned long* size) {
    // Built once on the first call, a function-local static; every later call returns the same
    // pointer and size.
    static const std::vector<unsigned char> bytes = graphBytes(4096, 0x5eed1234u);
    *size = bytes.size();
    return bytes.data();
}

ChildReport runSyncClient(BlobMemory memory, int warmup, int iterations, pid_t service, const WaitGo& waitGo,
                          const std::vector<unsigned char>* graph) {
    ChildReport report;
    if (memory == BlobMemory::SharedMemory) {
        ::setenv("VEXA_ION_STANDIN_FAIL_OPEN", "1", 1);
    } else {
        ::unsetenv("VEXA_ION_STANDIN_FAIL_OPEN");
    }
    LoadedClient loaded;
    Buffers buffers;
    ClientThreadLabels labels;
    // On failure it still calls waitGo, so the parent sees this child ready and releases it with
    // the rest; the report carries the error with ok 0.
    if (!loaded.open("bench-sync", &report, &labels, graph)) {
        waitGo();
        return report;
    }
    if (!buffers.allocate(*loaded.graph)) {
        setReportError(&report, "blob allocation failed");
        waitGo();
        return report;
    }
    // Both blobs must sit in the requested memory; the error shows where the input blob is mapped.
    if (!isInMemory(buffers.input.getData(), memory) || !isInMemory(buffers.output.getData(), memory)) {
        setReportError(&report, std::string("blobs are not in ") + blobMemoryName(memory) + " (input maps " +
                                    mappingOf(buffers.input.getData()) + ")");
        waitGo();
        return report;
    }
    // Setup and the blob checks happen before go, so they are not part of the timed loop.
    waitGo();
    std::vector<double> samples;
    samples.reserve(static_cast<size_t>(iterations));
    SleepReadings sleepsBefore;
    double cpuBefore = 0;
    for (int i = 0; i < warmup + iterations; ++i) {
        if (i == warmup) {
            // Read first: the reading's own CPU stays outside the window.
            sleepsBefore = SleepReadings::now(service);
            cpuBefore = processCpuMicros();
        }
        // Each call gets a new infer data object that points at the same two blobs.
        std::shared_ptr<vexa::VexaInferData> data =
            vexa::makeInferData(&buffers.input, &buffers.output, static_cast<vexa::VexaAuxInfoType>(0));
        // Only the call itself is timed, not building the infer data.
        const Clock::time_point start = Clock::now();
        const int rc = loaded.client->inferTaskSync(loaded.graph, data, nullptr);
        const double micros = microsBetween(start, Clock::now());
        if (rc != 0) {
            setReportError(&report, "inferTaskSync returned " + std::to_string(rc));
            // The first failing call ends the run: the samples are dropped and ok stays 0.
            return report;
        }
        if (i >= warmup) {
            samples.push_back(micros);
        }
    }
    // Process CPU covers every thread of this client, the library's threads included.
    report.cpuMicros = processCpuMicros() - cpuBefore;
    reportSleeps(sleepsBefore, SleepReadings::now(service), labels, &report);
    // `iterations` must be at least 1, because setReportLatencies indexes into the samples.
    setReportLatencies(&samples, &report);
    loaded.client.reset();
    return report;
}

namespace {

// What an async client shares between its submitters and the library's
// callback threads.
class AsyncState : public FreeSlots {
public:
    // Each slot is one index into the submitters' `buffers`; a task holds a slot from submission
    // until its first callback.
    explicit AsyncState(int slots) : FreeSlots(slots) {}

    // Atomic because both the submitter threads and the library's callback threads update them.
    std::atomic<long> submitted{0};
    std::atomic<long> callbacks{0};
    std::atomic<long> completed{0};
    std::atomic<long> badStatus{0};
    std::atomic<long> duplicates{0};
    std::atomic<long> refused{0};
    std::atomic<int> submitError{0};
    // Both window bounds are written before the submitter threads start and are only read after
    // that.
    Clock::time_point windowStart;
    Clock::time_point windowEnd;
};

// One task's own count of callbacks, so a second one is seen as such.
struct Ticket {
    // Shared by the task's callback; the first fetch_add returns 0, and any later one marks a
    // duplicate.
    std::atomic<int> calls{0};
};

void submitLoop(const LoadedClient& loaded, std::vector<std::unique_ptr<Buffers>>& buffers, AsyncState& state) {
    for (;;) {
        // A negative slot ends this submitter; the window end is passed as the time limit for
        // taking a slot.
        const int slot = state.take(state.windowEnd);
        if (slot < 0) {
            return;
        }
        // A slot taken just as the window closes is given back unused.
        if (Clock::now() >= state.windowEnd) {
            state.give(slot);
            return;
        }
        Buffers& buffer = *buffers[static_cast<size_t>(slot)];
        std::shared_ptr<vexa::VexaInferData> data =
            vexa::makeInferData(&buffer.input, &buffer.output, static_cast<vexa::VexaAuxInfoType>(0));
        auto ticket = std::make_shared<Ticket>();
        AsyncState* shared = &state;
        // The callback keeps a raw pointer to `state`, so every callback must be over before
        // `state` goes out of scope in runAsyncClient.
        data->setCallback([ticket, slot, shared](std::shared_ptr<vexa::VexaInferData> done, void*) {
            shared->callbacks.fetch_add(1);
            if (ticket->calls.fetch_add(1) != 0) {
                shared->duplicates.fetch_add(1);
                return;  // the slot went back with the first call
            }
            // A bad status is counted, but the task still frees its slot and can count as
            // completed.
            if (done->getInferStatusCode() != 0) {
                shared->badStatus.fetch_add(1);
            }
            const Clock::time_point now = Clock::now();
            // Only callbacks inside the window count: with warmSeconds 0.5 and seconds 3, from
            // go+0.5 s to go+3.5 s.
            if (now >= shared->windowStart && now < shared->windowEnd) {
                shared->completed.fetch_add(1);
            }
            shared->give(slot);
        });
        const int rc = loaded.client->inferTaskAsync(loaded.graph, data, nullptr);
        // A refusal returns the slot and yields, then the loop takes a slot again and retries.
        if (rc == vexa::VEXA_API_TOO_MANY_TASKS) {
            // The library still counts a task whose callback is running.
            state.refused.fetch_add(1);
            state.give(slot);
            std::this_thread::yield();
            continue;
        }
        // Any other error is stored (the last one wins), and this submitter stops while the others
        // go on.
        if (rc != 0) {
            state.submitError.store(rc);
            state.give(slot);
            return;
        }
        state.submitted.fetch_add(1);
    }
}

int runningDevices(vexa::VexaClient& client) {
    // Returns -1 when the query is invalid; otherwise the largest device count listed for the
    // graph.
    vexa::VexaQuery query = client.query(vexa::QUERY_GRAPH);
    if (!query.isValid()) {
        return -1;
    }
    int most = 0;
    for (unsigned int devices : query.getGraphRunningDeviceNum()) {
        most = std::max(most, static_cast<int>(devices));
    }
    return most;
}

}  // namespace

ChildReport runAsyncClient(int index, const AsyncLoad& load, const WaitGo& waitGo) {
    ChildReport report;
    // The baseline's frames are those of ION blobs.
    ::unsetenv("VEXA_ION_STANDIN_FAIL_OPEN");
    LoadedClient loaded;
    if (!loaded.open("bench-async" + std::to_string(index), &report)) {
        waitGo();
        return report;
    }
    std::vector<std::unique_ptr<Buffers>> buffers;
    // One blob pair per outstanding slot, so tasks in flight never share buffers.
    for (int i = 0; i < load.outstanding; ++i) {
        buffers.push_back(std::make_unique<Buffers>());
        if (!buffers.back()->allocate(*loaded.graph)) {
            setReportError(&report, "blob allocation failed");
            waitGo();
            return report;
        }
    }
    // Only the first input blob is checked; the rest come from the same allocation path.
    if (!isInMemory(buffers[0]->input.getData(), BlobMemory::Ion)) {
        setReportError(&report, "blobs are not in ION (input maps " + mappingOf(buffers[0]->input.getData()) + ")");
        waitGo();
        return report;
    }
    // Connection and graph warm before the start.
    for (int i = 0; i < 20; ++i) {
        // The warm-up reuses slot 0's blobs with synchronous calls, so nothing is outstanding when
        // go comes.
        auto data = vexa::makeInferData(&buffers[0]->input, &buffers[0]->output, static_cast<vexa::VexaAuxInfoType>(0));
        if (loaded.client->inferTaskSync(loaded.graph, data, nullptr) != 0) {
            setReportError(&report, "warm-up inferTaskSync failed");
            waitGo();
            return report;
        }
    }
    AsyncState state(load.outstanding);
    const Clock::time_point go = waitGo();
    // The counted window starts warmSeconds after go and lasts `seconds`.
    state.windowStart = go + secondsToMicros(load.warmSeconds);
    state.windowEnd = state.windowStart + secondsToMicros(load.seconds);
    std::vector<std::thread> submitters;
    for (int i = 0; i < load.submitters; ++i) {
        // The threads capture the locals by reference and are joined before those locals go out of
        // scope.
        submitters.emplace_back([&] { submitLoop(loaded, buffers, state); });
    }
    for (std::thread& thread : submitters) {
        thread.join();
    }
    if (load.reportRunningDevices) {
        // The samples field carries the device count here rather than a latency count.
        report.samples = runningDevices(*loaded.client);
    }
    // Drained means every slot came back, that is every submitted task had its first callback,
    // before the drain deadline.
    const bool drained =
        state.waitAllFree(static_cast<size_t>(load.outstanding), Clock::now() + secondsToMicros(load.drainSeconds));
    // A late duplicate shows up here rather than after the report is gone.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    report.submitted = state.submitted.load();
    report.callbacks = state.callbacks.load();
    report.completed = state.completed.load();
    report.badStatus = state.badStatus.load();
    report.duplicates = state.duplicates.load();
    report.refused = state.refused.load();
    // Lost tasks are those submitted without a distinct callback: 1000 submitted, 1003 callbacks
    // and 5 duplicates give 998 distinct, so 2 lost.
    report.lost = report.submitted - (report.callbacks - report.duplicates);
    report.windowSeconds = load.seconds;
    // A submit error outranks a failed drain; ok is set only when neither happened.
    if (state.submitError.load() != 0) {
        setReportError(&report, "inferTaskAsync returned " + std::to_string(state.submitError.load()));
    } else if (!drained) {
        setReportError(&report, "callbacks missing after the drain time");
    } else {
        report.ok = 1;
    }
    loaded.client.reset();
    return report;
}

}  // namespace bench
