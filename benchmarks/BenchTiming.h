// Clock and summaries shared by the benchmark's measurements.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <vector>

namespace bench {

using Clock = std::chrono::steady_clock;

inline double microsBetween(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double, std::micro>(to - from).count();
}

struct Summary {
    double median = 0;
    double p90 = 0;
};

// Median and 90th percentile of `samples` (reordered). Zeros when empty.
inline Summary summarize(std::vector<double>& samples) {
    Summary summary;
    if (samples.empty()) {
        return summary;
    }
    std::sort(samples.begin(), samples.end());
    summary.median = samples[samples.size() / 2];
    summary.p90 = samples[samples.size() * 9 / 10];
    return summary;
}

}  // namespace bench
