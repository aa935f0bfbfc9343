// The client side of the inference benchmark: what one forked client process
// does through the public library against the running service.
#pragma once

#include <sys/types.h>

#include <vector>

#include "benchmarks/InferenceChildren.h"

namespace bench {

// Where a blob's memory must come from in a sync-latency child.
enum class BlobMemory { SharedMemory, Ion };

const char* blobMemoryName(BlobMemory memory);

// Opaque graph bytes; every client uses the same, so they share one graph.
const unsigned char* benchGraphBytes(unsigned long* size);

// One client, one input and output blob in `memory`: `warmup` untimed
// inferTaskSync calls, then `iterations` timed ones (median, p99). Must run
// in a process that has not opened ION or allocated a blob yet: it sets or
// clears VEXA_ION_STANDIN_FAIL_OPEN first and checks where the blobs landed.
// Over the timed calls it also measures its own CPU and how often each of
// its threads and of the threads of `service` (the service's pid) slept.
// `graph` names other graph bytes than benchGraphBytes (e.g. a stand-in
// accelerator's graph file).
ChildReport runSyncClient(BlobMemory memory, int warmup, int iterations, pid_t service, const WaitGo& waitGo,
                          const std::vector<unsigned char>* graph = nullptr);

struct AsyncLoad {
    int outstanding = 64;               // tasks kept submitted (api_settings.max_cache_task)
    int submitters = 4;                 // threads calling inferTaskAsync
    double warmSeconds = 0.5;           // from go to the start of the counted window
    double seconds = 3;                 // the counted window
    double drainSeconds = 30;           // bound for the last callbacks after the window
    bool reportRunningDevices = false;  // query the graph's running devices at the end
};

// One client with ION blobs keeping `load.outstanding` async tasks submitted from go until
// the window ends, then waiting for every callback. `completed` counts the
// callbacks inside the window; every callback must come once with status 0.
// With reportRunningDevices, `samples` holds the devices running the graph
// at the window's end.
ChildReport runAsyncClient(int index, const AsyncLoad& load, const WaitGo& waitGo);

}  // namespace bench
