/*
 * Helpers for comparing sleep counts across runs: numbersMasked collapses digit runs in thread
 * labels, and replyPathSleeps keeps only the threads expected on the reply's way.
 */
#include "benchmarks/ReplyPath.h"

#include <algorithm>
#include <cmath>

namespace bench {

std::string numbersMasked(const std::string& label) {
    std::string masked;
    for (char c : label) {
        if (c < '0' || c > '9') {
            masked += c;
        } else if (masked.empty() || masked.back() != '#') {
            masked += '#';
        }
    }
    return masked;
}

std::map<std::string, long> replyPathSleeps(const std::map<std::string, long>& sleeps, double inferences,
                                            const std::vector<std::string>& afterReply) {
    std::map<std::string, long> path;
    for (const auto& entry : sleeps) {
        const bool after = std::any_of(afterReply.begin(), afterReply.end(), [&entry](const std::string& prefix) {
            // A prefix match; an empty prefix would match every label.
            return entry.first.compare(0, prefix.size(), prefix) == 0;
        });
        // With 100 inferences, a thread with 50 sleeps is kept and one with 49 is not. A kept
        // thread is recorded as 100, even if it slept 200 times.
        if (!after && inferences > 0 && static_cast<double>(entry.second) >= inferences / 2) {
            path[entry.first] = std::lround(inferences);
        }
    }
    return path;
}

}  // namespace bench
