// The staged-tensor rows of the inference benchmark: a client whose input and
// output lie in shared memory, on a stand-in accelerator's graph, so that the
// service copies every tensor through its own staging memory.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "benchmarks/InferenceChildren.h"

namespace bench {

// One client in a forked child: `warmup` untimed and `iterations` timed
// inferTaskSync calls on a graph taking and giving `bytes`. Every byte of
// every result is checked against the stand-in's formula, outside the timed
// calls (the input changes from call to call and the output is overwritten
// before each, so a stale or partial result cannot pass). The report's
// service threads are the sleeps of `service`'s threads over the timed calls,
// under their names with each run of digits as '#' (one kind of work thread
// of every device and graph slot together), and its page faults and CPU over
// the same calls.
ChildReport runStagedClient(pid_t service, uint32_t bytes, int warmup, int iterations, const WaitGo& waitGo);

// The service's resident memory around one graph of `bytes` tensors.
struct IdleGraphMemory {
    long beforeKiB = 0;  // idle, no graph
    long busyKiB = 0;    // right after the graph's checked inferences
    long idleKiB = 0;    // the graph still loaded, after the wait
    double waitedSeconds = 0;
    uint64_t graphBytes = 0;  // the graph file's size
    std::string error;        // empty when measured
};

// In this process (which must not have made a library client before): waits
// until the service's memory has settled, loads the graph, runs
// `inferences` checked inferences, keeps the graph loaded without work and
// reads the service's memory until it is back within the graph's own bytes
// (and one MiB of allocator noise) of where it began, or `maxSeconds` passed.
IdleGraphMemory measureIdleGraphMemory(pid_t service, uint32_t bytes, int inferences, double maxSeconds);

}  // namespace bench
