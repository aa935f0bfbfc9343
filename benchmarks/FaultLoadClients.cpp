#include "benchmarks/FaultLoadClients.h"

#include <stdlib.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>

#include "benchmarks/FreeSlots.h"
#include "protocol/VexaError.h"
#include "rudo/rudo_graph_file.h"
#include "rudo/rudo_standin.h"
#include "vexa/VexaApi.h"

namespace bench {

namespace {

// Truncates toward zero: 0.3 s gives 300000 µs.
std::chrono::microseconds secondsToMicros(double seconds) {
    return std::chrono::microseconds(static_cast<long>(seconds * 1e6));
}

bool within(Clock::time_point at, Clock::time_point from, Clock::time_point to) {
    return at >= from && at < to;
}

// Writes the records' raw bytes, so readTaskRecords must read the same TaskRecord layout; false
// when the file could not be opened or written.
bool writeRecords(const std::string& file, const std::vector<TaskRecord>& records) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(records.data()),
              static_cast<std::streamsize>(records.size() * sizeof(TaskRecord)));
    return static_cast<bool>(out);
}

// One task's buffers: an input of its own and the result the stand-in must
// write for it.
struct Slot {
    vexa::VexaBlob input;
    vexa::VexaBlob output;
    std::vector<uint8_t> expected;

    bool allocate(const vexa::VexaGraph& graph, int index) {
        if (input.allocate(graph.getInputSize()) != 0 || output.allocate(graph.getOutputSize()) != 0) {
            return false;
        }
        auto* in = static_cast<uint8_t*>(input.getData());
        for (size_t i = 0; i < input.getSize(); ++i) {
            // Byte i is i*7 + index*31 + 1 taken mod 256: for index 2 the input starts 63, 70, 77.
            in[i] = static_cast<uint8_t>(i * 7 + static_cast<size_t>(index) * 31 + 1);
        }
        expected.resize(output.getSize());
        rdStandinExpectedOutput(in, static_cast<uint32_t>(input.getSize()), expected.data(),
                                static_cast<uint32_t>(expected.size()));
        return true;
    }

    // Compares expected.size() bytes, which allocate set to the output blob's size.
    bool resultIsRight() { return std::memcmp(output.getData(), expected.data(), expected.size()) == 0; }
};

// What the sender shares with the library's callback threads.
class TaskLedger : public FreeSlots {
public:
    explicit TaskLedger(int slots) : FreeSlots(slots) {}

    // Keeps a task's record, then frees its slot.
    void finish(int slot, const TaskRecord& record) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            records_.push_back(record);
        }
        // The record is stored before the slot is given back, so once waitAllFree sees every slot
        // free, records() already holds every finished task.
        give(slot);
    }
    std::vector<TaskRecord> records() {
        std::lock_guard<std::mutex> lock(mutex_);
        return records_;
    }

    // callbacks counts every call; duplicates counts only the second and later calls for one task.
    std::atomic<long> callbacks{0};
    std::atomic<long> duplicates{0};
    // Set by runRecordingClient after go and before the first task is sent, and only read by the
    // callbacks.
    Clock::time_point windowStart;
    Clock::time_point windowEnd;

private:
    std::mutex mutex_;
    std::vector<TaskRecord> records_;
};

// One task's own count of callbacks, so a second one is seen as such.
struct Ticket {
    Clock::time_point sent;
    std::atomic<int> calls{0};
};

void onTaskDone(TaskLedger& ledger, Slot& slot, int slotIndex, Ticket& ticket,
                const std::shared_ptr<vexa::VexaInferData>& done) {
    ledger.callbacks.fetch_add(1);
    // fetch_add returns the old count, so only the first call for a ticket sees 0 and records the
    // task.
    if (ticket.calls.fetch_add(1) != 0) {
        ledger.duplicates.fetch_add(1);
        return;  // the slot went back with the first call
    }
    const Clock::time_point now = Clock::now();
    TaskRecord record;
    record.taskId = done->getTaskHandle();
    record.waitMicros = microsBetween(ticket.sent, now);
    record.status = done->getInferStatusCode();
    record.endedInWindow = within(now, ledger.windowStart, ledger.windowEnd) ? 1 : 0;
    // The output is compared only for status 0; a failed task keeps wrongResult at 0.
    record.wrongResult = record.status == 0 && !slot.resultIsRight() ? 1 : 0;
    ledger.finish(slotIndex, record);
}

// Sends tasks until the window ends; 0, or the status that refused a task.
int sendUntilWindowEnds(vexa::VexaClient& client, const std::shared_ptr<vexa::VexaGraph>& graph,
                        std::vector<std::unique_ptr<Slot>>& slots, TaskLedger& ledger, long* submitted) {
    for (;;) {
        // Blocks until a callback frees a slot; -1 when none is freed before windowEnd.
        const int index = ledger.take(ledger.windowEnd);
        if (index < 0) {
            return 0;
        }
        // The wait's condition is checked before its deadline, so take can hand out a free slot
        // after windowEnd; the time is checked again here and the slot given back.
        if (Clock::now() >= ledger.windowEnd) {
            ledger.give(index);
            return 0;
        }
        Slot& slot = *slots[static_cast<size_t>(index)];
        // Refills the output with a fixed byte before each task: the slot's expected bytes never
        // change, so a correct result left by an earlier task would otherwise pass the check.
        std::memset(slot.output.getData(), 0xA5, slot.output.getSize());
        std::shared_ptr<vexa::VexaInferData> data =
            vexa::makeInferData(&slot.input, &slot.output, static_cast<vexa::VexaAuxInfoType>(0));
        auto ticket = std::make_shared<Ticket>();
        TaskLedger* shared = &ledger;
        Slot* slotPointer = &slot;
        // Ledger and slot are captured by raw pointer; the ticket is captured by shared_ptr copy,
        // which keeps it alive as long as this callback exists.
        data->setCallback([shared, slotPointer, index, ticket](std::shared_ptr<vexa::VexaInferData> done, void*) {
            onTaskDone(*shared, *slotPointer, index, *ticket, done);
        });
        // Stamped after the callback is set up, so the setup is not part of waitMicros.
        ticket->sent = Clock::now();
        const int rc = client.inferTaskAsync(graph, data, nullptr);
        if (rc == vexa::VEXA_API_TOO_MANY_TASKS) {
            // The library still counts a task whose callback is running.
            ledger.give(index);
            std::this_thread::yield();
            continue;
        }
        if (rc != 0) {
            ledger.give(index);
            return rc;
        }
        // Only tasks the library accepted count as submitted, so lost compares records against
        // tasks it took.
        ++*submitted;
    }
}

// Empty options map; nullptr and an error in the report when checkInitStatus is non-zero.
std::unique_ptr<vexa::VexaClient> openClient(const std::string& name, ChildReport* report) {
    auto client = std::make_unique<vexa::VexaClient>(name, std::map<std::string, std::string>());
    const int init = client->checkInitStatus();
    if (init != 0) {
        setReportError(report, "client init failed: " + std::to_string(init));
        return nullptr;
    }
    return client;
}

}  // namespace

const std::vector<unsigned char>& faultBenchGraph() {
    // Built once on first use and then shared by every caller in the process: a graph file with a
    // 300-byte input, a 700-byte output and latencyUs 200.
    static const std::vector<unsigned char> bytes = [] {
        rudo::GraphFileInfo info;
        info.inputSize = 300;
        info.outputSize = 700;
        info.latencyUs = 200;
        std::vector<uint8_t> file = rudo::encodeGraphFile(info);
        return std::vector<unsigned char>(file.begin(), file.end());
    }();
    return bytes;
}

ChildReport runRecordingClient(int index, int outstanding, const LoadWindow& window, const std::string& recordFile,
                               const WaitGo& waitGo) {
    ChildReport report;
    std::unique_ptr<vexa::VexaClient> client = openClient("fault-bench" + std::to_string(index), &report);
    std::shared_ptr<vexa::VexaGraph> graph;
    const std::vector<unsigned char>& bytes = faultBenchGraph();
    // A failed load leaves graph empty, which skips the slots, the warm-up and the sending below.
    if (client && (client->loadGraph(graph, "fault-bench", bytes.data(), bytes.size(), {}) != 0 || !graph)) {
        setReportError(&report, "loadGraph failed");
    }
    std::vector<std::unique_ptr<Slot>> slots;
    for (int i = 0; graph && i < outstanding; ++i) {
        slots.push_back(std::make_unique<Slot>());
        // Slot numbers run on across clients: client 1 with 4 outstanding uses 4 to 7.
        if (!slots.back()->allocate(*graph, index * outstanding + i)) {
            setReportError(&report, "blob allocation failed");
            graph.reset();
        }
    }
    // Connection and graph warm before the start. Under device faults a
    // warm-up task may fail; only a lost service ends the client.
    for (int i = 0; graph && i < window.warmupInferences; ++i) {
        // Warm-up reuses slot 0's blobs; any status other than service unreachable is ignored.
        auto data = vexa::makeInferData(&slots[0]->input, &slots[0]->output, static_cast<vexa::VexaAuxInfoType>(0));
        const int rc = client->inferTaskSync(graph, data, nullptr);
        if (rc == vexa::VEXA_API_SERVICE_UNREACHABLE) {
            setReportError(&report, "warm-up inferTaskSync: service unreachable");
            graph.reset();
        }
    }
    if (!graph) {
        // waitGo is still called on this error path before the report returns.
        waitGo();
        return report;
    }
    TaskLedger ledger(outstanding);
    const Clock::time_point go = waitGo();
    // With the defaults the window runs from go plus 0.3 s to go plus 2.3 s; tasks are sent from
    // go onward, and those ending before windowStart only add records.
    ledger.windowStart = go + secondsToMicros(window.warmSeconds);
    ledger.windowEnd = ledger.windowStart + secondsToMicros(window.seconds);
    const int refusal = sendUntilWindowEnds(*client, graph, slots, ledger, &report.submitted);
    // Its result is not checked: tasks whose callback has not come by the drain deadline show up
    // as lost.
    ledger.waitAllFree(static_cast<size_t>(outstanding), Clock::now() + secondsToMicros(window.drainSeconds));
    // A late duplicate shows up here rather than after the report is gone.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const std::vector<TaskRecord> records = ledger.records();
    for (const TaskRecord& record : records) {
        // completed needs status 0 and an end inside the window; badStatus counts every non-zero
        // status wherever it ended.
        report.completed += record.status == 0 && record.endedInWindow ? 1 : 0;
        report.badStatus += record.status != 0 ? 1 : 0;
    }
    report.callbacks = ledger.callbacks.load();
    report.duplicates = ledger.duplicates.load();
    // Each task's first callback adds one record and duplicates add none, so 500 submitted with
    // 498 records gives 2 lost.
    report.lost = report.submitted - static_cast<long>(records.size());
    report.windowSeconds = window.seconds;
    if (refusal != 0) {
        setReportError(&report, "inferTaskAsync returned " + std::to_string(refusal));
    } else if (!writeRecords(recordFile, records)) {
        setReportError(&report, "cannot write " + recordFile);
    } else {
        // Missing callbacks (`lost`) are a figure, not a failure of the run.
        report.ok = 1;
    }
    // The library's destructor ends what is still outstanding; those ends are
    // not counted.
    client.reset();
    return report;
}

ChildReport runResetLoop(ResetLoop loop, const LoadWindow& window, const std::string& recordFile,
                         const WaitGo& waitGo) {
    ChildReport report;
    std::unique_ptr<vexa::VexaClient> client = openClient("fault-bench-reset", &report);
    std::vector<unsigned int> devices;
    if (client) {
        // Device ids come from a device query; an empty list ends the run after go, with an error.
        devices = client->query(vexa::QUERY_DEVICE).getDeviceId();
        if (devices.empty()) {
            setReportError(&report, "no device to reset");
        }
    }
    // go is awaited before the empty check, so waitGo is reached on both paths.
    const Clock::time_point go = waitGo();
    if (devices.empty()) {
        return report;
    }
    const Clock::time_point windowStart = go + secondsToMicros(window.warmSeconds);
    const Clock::time_point windowEnd = windowStart + secondsToMicros(window.seconds);
    std::this_thread::sleep_until(windowStart);
    std::vector<TaskRecord> records;
    // Resets run one after another until windowEnd; a reset started just before the end may answer
    // after it and is recorded with endedInWindow 0.
    for (size_t next = 0; Clock::now() < windowEnd; ++next) {
        TaskRecord record;
        const Clock::time_point sent = Clock::now();
        record.status = loop == ResetLoop::AllDevices ? client->resetAllDevices()
                                                      : client->resetDevice(devices[next % devices.size()]);
        const Clock::time_point answered = Clock::now();
        record.waitMicros = microsBetween(sent, answered);
        record.endedInWindow = within(answered, windowStart, windowEnd) ? 1 : 0;
        records.push_back(record);
        // Unlike the recording client, completed here counts every answer of 0, inside the window
        // or not.
        report.completed += record.status == 0 ? 1 : 0;
        report.badStatus += record.status != 0 ? 1 : 0;
    }
    // Every reset is one record, so submitted equals the number written.
    report.submitted = static_cast<long>(records.size());
    if (!writeRecords(recordFile, records)) {
        setReportError(&report, "cannot write " + recordFile);
    } else {
        report.ok = 1;
    }
    client.reset();
    return report;
}

std::vector<TaskRecord> readTaskRecords(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    std::vector<TaskRecord> records;
    TaskRecord record;
    // Only whole records are read: a missing file gives an empty vector, and a trailing partial
    // record is dropped.
    while (in.read(reinterpret_cast<char*>(&record), sizeof(record))) {
        records.push_back(record);
    }
    return records;
}

bool isServiceStatus(int status) {
    // Any value outside these library codes counts only when isVexaError accepts it.
    const bool libraryStatus = status == vexa::VEXA_API_NOT_FINISHED ||
                               (status <= vexa::VEXA_API_SUCCESS && status >= vexa::VEXA_API_RESERVED_10);
    return libraryStatus || vexa::isVexaError(status);
}

}  // namespace bench
