// The client side of the fault benchmark: forked processes that keep async
// inferences outstanding on the stand-in accelerators and record every task
// they sent, and one that loops device resets beside them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "benchmarks/InferenceChildren.h"

namespace bench {

// One task (or one reset) sent after go, as a child saw it. Children write
// theirs to a file that the parent reads once every child has reported.
struct TaskRecord {
    uint64_t taskId = 0;    // the service's task id; 0 for a reset
    double waitMicros = 0;  // from the call to its callback (a reset: its answer)
    int32_t status = 0;     // the callback's status (a reset: its answer)
    uint8_t endedInWindow = 0;
    uint8_t wrongResult = 0;  // status 0 with an output that is not the input's result
    uint8_t padding[2] = {};
};

// Before go: `warmupInferences` sync inferences per client, untimed (0: the
// first tasks meet the graph as it was just loaded). From go: `warmSeconds`
// of load before the counted window of `seconds`; afterwards every callback
// must come within `drainSeconds`.
struct LoadWindow {
    int warmupInferences = 10;
    double warmSeconds = 0.3;
    double seconds = 2;
    double drainSeconds = 60;
};

// The stand-in accelerator graph every client loads (one graph, shared).
const std::vector<unsigned char>& faultBenchGraph();

// One client keeping `outstanding` async tasks sent from go until the window
// ends, each with its own input and a checked result, then waiting for every
// callback. Report: `submitted`, `callbacks`, `duplicates`, `lost`,
// `completed` (status 0 inside the window) and `badStatus` (any status other
// than 0); every task lands in `recordFile`.
ChildReport runRecordingClient(int index, int outstanding, const LoadWindow& window, const std::string& recordFile,
                               const WaitGo& waitGo);

enum class ResetLoop {
    AllDevices,  // resetAllDevices, back to back
    EachDevice,  // resetDevice, one device after the other
};

// One client resetting devices through the window, each reset sent after the
// last one's answer. Report: `completed` resets answered 0, `badStatus` the
// others; every reset lands in `recordFile` (task id 0).
ChildReport runResetLoop(ResetLoop loop, const LoadWindow& window, const std::string& recordFile, const WaitGo& waitGo);

// Every record of a file written by a child; empty when it cannot be read.
std::vector<TaskRecord> readTaskRecords(const std::string& file);

// Whether a task or reset status is one a client may see: a library status
// (2, 0 to -10) or one of the service's own codes.
bool isServiceStatus(int status);

}  // namespace bench
