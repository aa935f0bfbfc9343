// What a running process costs, read from /proc: the benchmarks' figures for
// the service's CPU, memory, threads and wake-ups.
#pragma once

#include <sys/types.h>

namespace bench {

struct ProcessStats {
    bool valid = false;        // false when the process is gone
    int threads = 0;           // entries of /proc/<pid>/task
    int descriptors = 0;       // entries of /proc/<pid>/fd
    int mappings = 0;          // lines of /proc/<pid>/maps
    long rssKiB = 0;           // "VmRSS:"
    double cpuSeconds = 0;     // user + system time of every thread so far
    long contextSwitches = 0;  // voluntary + involuntary, summed over threads
};

// The figures of `pid` now.
ProcessStats readProcessStats(pid_t pid);

}  // namespace bench
