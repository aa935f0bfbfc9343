// Who went to sleep how often: per-thread voluntary context switches of a
// process between two readings, under labels that stay the same from run to
// run.
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "benchmarks/InferenceChildren.h"
#include "benchmarks/ProcessStats.h"
#include "benchmarks/ReplyPath.h"

namespace bench {

// Labels the threads of this process around a library client: the main
// thread is "caller"; a thread with a name of its own keeps it; threads
// that show the process name were left unnamed by the library, which starts
// its sender thread and then its receiver thread while the client is built,
// so the first such thread started meanwhile is "sender", the second
// "receiver" (further ones "unnamed3", ...; any started later "unnamed").
class ClientThreadLabels {
public:
    // Call right before and right after constructing the client.
    void beforeClient();
    void afterClient();

    std::string label(const ThreadSleeps& thread) const;

private:
    std::string processName_;
    std::vector<pid_t> before_;
    std::vector<pid_t> startedUnnamed_;  // in creation order
};

// Sleeps per label between two readings of one process. A thread started in
// between counts from zero; one that ended is left out (its last sleeps are
// lost, which the figures tolerate: the library and the service keep their
// threads for a client's life). Threads that share a label add up.
std::map<std::string, long> sleepsBetween(const std::vector<ThreadSleeps>& before,
                                          const std::vector<ThreadSleeps>& after,
                                          const std::function<std::string(const ThreadSleeps&)>& label);

// The labels with at least one sleep, most first, into a report's array
// (the rest, beyond kReportedThreads, is dropped).
void storeSleeps(const std::map<std::string, long>& sleeps, ThreadSleepCount* out, int* count);

// Adds a report's counts into *totals by label. A label new to *totals that
// differs from one already there only in its numbers (a per-client pool or a
// graph slot of another run) adds to that one, the first label keeping.
void addSleeps(const ThreadSleepCount* counts, int count, std::map<std::string, long>* totals);

}  // namespace bench
