// Which sleeps of a sync inference lie on the reply's way: the hop floor's
// thread list, shared by the inference benchmark and the test that holds it.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace bench {

// `label` with each run of digits as one '#': thread names that differ only
// in their numbers (a client id, a graph slot) name the same role in another
// run.
std::string numbersMasked(const std::string& label);

// The sleeps of `sleeps` (per thread label over `inferences` round trips)
// that lie on the reply's way: one per round trip for each thread that
// sleeps at least every other round trip, none for threads whose label
// starts with one of `afterReply`. A thread that sleeps twice does so for
// two branches that run side by side (the acceptance and the task), of which
// only one is on the way.
std::map<std::string, long> replyPathSleeps(const std::map<std::string, long>& sleeps, double inferences,
                                            const std::vector<std::string>& afterReply);

}  // namespace bench
