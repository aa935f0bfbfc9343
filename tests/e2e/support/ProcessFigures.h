// Resource figures of a running process, read from /proc, for tests that
// check the service gives back what a client made it take.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>

namespace e2e {

struct ProcessFigures {
    int descriptors = -1;  // entries of /proc/<pid>/fd
    int threads = -1;      // "Threads:" of /proc/<pid>/status
    long rssKiB = -1;      // "VmRSS:" of /proc/<pid>/status
    bool valid() const { return descriptors >= 0 && threads >= 0 && rssKiB >= 0; }
    std::string text() const;  // "fds=12 threads=30 rss=10240KiB"
};

// The figures of `pid`; invalid (all -1) when the process is gone.
ProcessFigures readProcessFigures(pid_t pid);

// Waits at most timeoutMs until `pid` holds no more descriptors and threads
// than `before` and at most rssSlackKiB more memory. True when it does;
// *after gets the last figures read. (Fewer is fine: `before` may have
// caught a thread or descriptor of work still finishing.)
bool settlesBackTo(pid_t pid, const ProcessFigures& before, long rssSlackKiB, int timeoutMs, ProcessFigures* after);

// How often each thread of `pid` went to sleep so far (voluntary context
// switches), summed by thread name; empty when the process is gone.
std::map<std::string, long> readThreadSleeps(pid_t pid);

}  // namespace e2e
