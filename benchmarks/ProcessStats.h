// What a running process costs, read from /proc: the benchmarks' figures for
// the service's CPU, memory, threads and wake-ups.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace bench {

struct ProcessStats {
    bool valid = false;        // false when the process is gone
    int threads = 0;           // entries of /proc/<pid>/task
    int descriptors = 0;       // entries of /proc/<pid>/fd
    int mappings = 0;          // lines of /proc/<pid>/maps
    long rssKiB = 0;           // "VmRSS:"
    double cpuSeconds = 0;     // user + system time of every thread so far
    long contextSwitches = 0;  // voluntary + involuntary, summed over threads
    long minorFaults = 0;      // page faults served without I/O so far
};

// Calls `visit` with the tid and the /proc directory of every thread of
// `pid` (none when the process is gone).
void forEachThread(pid_t pid, const std::function<void(const std::string& tid, const std::string& dir)>& visit);

// The figures of `pid` now.
ProcessStats readProcessStats(pid_t pid);

// User + system CPU used so far by this process (every thread) and by the
// calling thread alone, in microseconds.
double processCpuMicros();
double threadCpuMicros();

// One thread of a process and how often it went to sleep so far.
struct ThreadSleeps {
    pid_t tid = 0;
    std::string name;    // /proc/<pid>/task/<tid>/comm, without the newline
    long voluntary = 0;  // "voluntary_ctxt_switches:"
};

// Every thread of `pid` now, by increasing tid; threads that end while they
// are read are left out. Empty when the process is gone.
std::vector<ThreadSleeps> readThreadSleeps(pid_t pid);

// The name of process `pid` (/proc/<pid>/comm): what a thread that never
// named itself shows. Empty when the process is gone.
std::string processName(pid_t pid);

}  // namespace bench
