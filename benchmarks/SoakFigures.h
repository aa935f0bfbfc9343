// The service's figures before and after a soak run, and whether they came
// back near the start.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>

#include "benchmarks/ProcessStats.h"

namespace soak {

// RSS may end this much above the start (heap fragmentation, caches).
const long kRssSlackKiB = 8 * 1024;

struct ServiceFigures {
    bench::ProcessStats stats;
    // Mappings that are heaps of glibc's per-thread malloc arenas: made as
    // more threads allocate at once and never given back, at most 8 arenas
    // per core. Not a leak; the mapping goal leaves them out.
    int arenaMappings = 0;
    // Every mapping by what it maps, permissions and size, to show where a
    // difference comes from.
    std::map<std::string, int> byName;

    int otherMappings() const { return stats.mappings - arenaMappings; }
};

ServiceFigures readServiceFigures(pid_t pid);

// Descriptors and threads at most the start, mappings outside malloc arenas
// at most the start, RSS at most the start plus kRssSlackKiB.
bool nearStart(const ServiceFigures& start, const ServiceFigures& now);

// Reads the figures every 200 ms, for up to `seconds`, until they are near
// the start; the last figures read and the time waited.
ServiceFigures settle(pid_t pid, const ServiceFigures& start, int seconds, double* waitedSeconds);

// The table of start, end and difference with each goal, and on a miss the
// mappings that differ. True when the figures are near the start.
bool printServiceFigures(const ServiceFigures& start, const ServiceFigures& end, double waitedSeconds);

}  // namespace soak
