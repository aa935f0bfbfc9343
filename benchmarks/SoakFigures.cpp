/*
 * Measures a service process from /proc: its process stats, plus a count of its memory mappings
 * keyed by name, permissions and size. Mappings that form glibc arena heaps are counted
 * separately, because arenas stay mapped after load and are not treated as leaks. settle()
 * re-reads the figures until they are back near a start snapshot or time runs out.
 * printServiceFigures() prints start against end, and lists which mapping kinds changed when the
 * figures are not near start.
 */
#include "benchmarks/SoakFigures.h"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

namespace soak {

namespace {

// glibc reserves each arena heap as 64 MiB, aligned to its size, and makes
// the part not yet used inaccessible.
const unsigned long kArenaHeapBytes = 64ul << 20;

// One line of /proc/<pid>/maps: its address range [from, to), permission string and path (empty
// for anonymous memory).
struct Mapping {
    unsigned long from = 0;
    unsigned long to = 0;
    std::string perms;
    std::string name;
};

std::vector<Mapping> readMappings(pid_t pid) {
    std::vector<Mapping> mappings;
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    for (std::string line; std::getline(maps, line);) {
        std::istringstream fields(line);
        std::string range, offset, device, inode;
        Mapping mapping;
        // Fields are range, perms, offset, device and inode. The rest of the line is the name,
        // which may contain spaces or be absent.
        fields >> range >> mapping.perms >> offset >> device >> inode;
        std::getline(fields >> std::ws, mapping.name);
        size_t dash = range.find('-');
        if (dash == std::string::npos) {
            continue;
        }
        // Example: "7f0000000000-7f0000021000 rw-p 00000000 00:00 0" gives from 0x7f0000000000, to
        // 0x7f0000021000 and an empty name.
        mapping.from = std::stoul(range.substr(0, dash), nullptr, 16);
        mapping.to = std::stoul(range.substr(dash + 1), nullptr, 16);
        mappings.push_back(mapping);
    }
    return mappings;
}

// How many mappings from `i` on form one arena heap: 2 (used part and
// reserve), 1 (a full heap), 0 (not a heap).
int arenaHeapAt(const std::vector<Mapping>& mappings, size_t i) {
    const Mapping& used = mappings[i];
    // A heap starts with an anonymous rw-p mapping on a 64 MiB boundary. For example,
    // 0x7f0000000000 divided by 0x4000000 leaves no remainder.
    if (!used.name.empty() || used.perms != "rw-p" || used.from % kArenaHeapBytes != 0) {
        return 0;
    }
    if (used.to - used.from == kArenaHeapBytes) {
        return 1;
    }
    if (i + 1 < mappings.size()) {
        const Mapping& reserve = mappings[i + 1];
        // The reserve must be anonymous ---p memory that continues the used part exactly up to the
        // 64 MiB end. For example, rw-p 7f0000000000-7f0000021000 followed by ---p
        // 7f0000021000-7f0004000000 gives 2.
        if (reserve.name.empty() && reserve.perms == "---p" && reserve.from == used.to &&
            reserve.to == used.from + kArenaHeapBytes) {
            return 2;
        }
    }
    return 0;
}

std::string signedText(long value) {
    // Adds "+" only to positives. Negatives already carry "-", and zero prints as "0".
    return (value > 0 ? "+" : "") + std::to_string(value);
}

void printRow(const char* figure, long start, long end, const std::string& goal, bool met) {
    std::printf("  %-40s %12ld %12ld %12s   %s: %s\n", figure, start, end, signedText(end - start).c_str(),
                goal.c_str(), met ? "met" : "NOT met");
}

}  // namespace

ServiceFigures readServiceFigures(pid_t pid) {
    ServiceFigures figures;
    figures.stats = bench::readProcessStats(pid);
    std::vector<Mapping> mappings = readMappings(pid);
    for (size_t i = 0; i < mappings.size(); ++i) {
        const Mapping& mapping = mappings[i];
        const long kib = static_cast<long>((mapping.to - mapping.from) / 1024);
        // Keys such as "[anon] rw-p 132 KiB" for a 0x21000-byte mapping. Counting per key lets a
        // start/end difference show which kind of mapping grew.
        ++figures.byName[(mapping.name.empty() ? "[anon]" : mapping.name) + " " + mapping.perms + " " +
                         std::to_string(kib) + " KiB"];
        int heap = arenaHeapAt(mappings, i);
        if (heap > 0) {
            figures.arenaMappings += heap;
            // The reserve of a two-part heap is counted with it.
            if (heap == 2) {
                // Skips the reserve so it is not tested as the start of another heap, but still
                // counts it in byName, so byName covers every mapping.
                ++i;
                const Mapping& reserve = mappings[i];
                ++figures.byName["[anon] " + reserve.perms + " " + std::to_string((reserve.to - reserve.from) / 1024) +
                                 " KiB"];
            }
        }
    }
    return figures;
}

bool nearStart(const ServiceFigures& start, const ServiceFigures& now) {
    // Arena heaps are left out on purpose. Descriptors, threads and other mappings must not exceed
    // start, and RSS may exceed it by at most kRssSlackKiB.
    return now.stats.valid && now.stats.descriptors <= start.stats.descriptors &&
           now.stats.threads <= start.stats.threads && now.otherMappings() <= start.otherMappings() &&
           now.stats.rssKiB <= start.stats.rssKiB + kRssSlackKiB;
}

ServiceFigures settle(pid_t pid, const ServiceFigures& start, int seconds, double* waitedSeconds) {
    const auto began = std::chrono::steady_clock::now();
    ServiceFigures now = readServiceFigures(pid);
    // Also stops as soon as the stats turn invalid, because the process then cannot settle.
    while (now.stats.valid && !nearStart(start, now) &&
           std::chrono::steady_clock::now() - began < std::chrono::seconds(seconds)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        now = readServiceFigures(pid);
    }
    *waitedSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    return now;
}

bool printServiceFigures(const ServiceFigures& start, const ServiceFigures& end, double waitedSeconds) {
    const bench::ProcessStats& a = start.stats;
    const bench::ProcessStats& b = end.stats;
    std::printf("  %-40s %12s %12s %12s   %s\n", "service figure", "start", "end", "difference", "goal");
    printRow("descriptors", a.descriptors, b.descriptors, "<= start", b.descriptors <= a.descriptors);
    printRow("threads", a.threads, b.threads, "<= start", b.threads <= a.threads);
    printRow("mappings outside malloc arenas", start.otherMappings(), end.otherMappings(), "<= start",
             end.otherMappings() <= start.otherMappings());
    // Printed without a goal, because arena heaps are kept.
    std::printf("  %-40s %12d %12d %12s   (glibc arena heaps, kept; at most 8 arenas per core)\n",
                "mappings of malloc arena heaps", start.arenaMappings, end.arenaMappings,
                signedText(end.arenaMappings - start.arenaMappings).c_str());
    printRow("RSS KiB", a.rssKiB, b.rssKiB, "<= start + " + std::to_string(kRssSlackKiB),
             b.rssKiB <= a.rssKiB + kRssSlackKiB);
    std::printf("  %-40s %12.1f\n", "settle wait, seconds", waitedSeconds);
    const bool near = nearStart(start, end);
    std::printf("  service figures back near start: %s\n", near ? "met" : "NOT met");
    if (!near) {
        // Start counts are subtracted from end counts. For example, a key with 3 mappings at start
        // and 5 at end prints "+2", and a key present only at start prints a negative count.
        std::map<std::string, int> diff = end.byName;
        for (const auto& entry : start.byName) {
            diff[entry.first] -= entry.second;
        }
        for (const auto& entry : diff) {
            if (entry.second != 0) {
                std::printf("    mappings %+d: %s\n", entry.second, entry.first.c_str());
            }
        }
    }
    return near;
}

}  // namespace soak
