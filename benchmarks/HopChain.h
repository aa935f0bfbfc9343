// The hop floor: a round trip of one inference's frames through as many
// sleeping hand-offs between plain threads as the real sync path has on the
// reply's way, laid out like the real threads. What the library and the
// service could reach with the hops they must take one after another and no
// other cost.
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "benchmarks/RawPingPong.h"
#include "benchmarks/ReplyPath.h"

namespace bench {

// One process's side of a round trip: which thread sleeps at each hop.
// hops[0] is the thread that sleeps until the socket has data and reads; the
// thread of the last hop writes the responses (peer) or is the caller
// (client, where the caller also sends the request).
struct HopPlan {
    std::vector<std::string> threads;  // one label per chain thread
    std::vector<int> hops;             // index into `threads` per hop, in order
    // The acceptance's own branch (a peer's plan): the thread of hop
    // `acceptFrom` also hands it to `acceptHops` (threads, in order), which
    // run beside the remaining hops; the branch's last thread (or the thread
    // of `acceptFrom` when the branch has none) writes the first response
    // frame, the last hop the others. -1: all frames go out from the last hop.
    int acceptFrom = -1;
    std::vector<int> acceptHops;

    int count() const { return static_cast<int>(hops.size()); }
    // Each thread with its hops per round trip, e.g. "receiver 2, caller 2, sender 1",
    // then the acceptance's branch, e.g. "; acceptance from TaskScheduler: ResDp 1".
    std::string describe() const;
};

// A plan mirroring measured sleeps: `sleeps` per thread label over
// `inferences` round trips. The hop count is the total per round trip
// rounded (at least 1), shared out among the threads by largest remainder.
// `reader` (taking the first hop) and `last` (taking the last; empty for
// any) get at least one hop each, created when the measurement lacks them;
// a thread never hands the token to itself (such a hop goes to an extra
// thread instead). With one hop, that hop's thread is `last` when given.
// `order`: label prefixes in the order the reply passes the threads (from a
// trace), so that equal shares are handed in that order; labels matching none
// come after them.
HopPlan planHops(const std::map<std::string, long>& sleeps, double inferences, const std::string& reader,
                 const std::string& last, const std::vector<std::string>& order = {});

// `plan` (a peer's, from the sleeps on the reply's way `path`) with the
// acceptance branch that the sleeps beyond that way show: `sleeps` less
// `path` per thread, rounded in total and shared out as planHops does, each
// such thread once on the branch, most sleeps first. The branch starts at
// the hop of the first thread whose label starts with `from` (the reader's
// when none does).
HopPlan withAcceptance(const HopPlan& plan, const std::map<std::string, long>& sleeps,
                       const std::map<std::string, long>& path, double inferences, const std::string& from);

// What the chain's threads did, per timed round trip.
struct ChainSleeps {
    double peer = 0;             // voluntary context switches of the peer process
    double client = 0;           // of this process, the measuring thread included
    double clientCpuMicros = 0;  // user + system CPU of this process's chain threads
    // Over all timed round trips, per thread label (the calling thread is
    // "caller"): the check that the chain's threads sleep as the real ones.
    std::map<std::string, long> peerThreads;
    std::map<std::string, long> clientThreads;
};

// Round trips of `shape`'s frames between this process (plan `client`, its
// last hop on the calling thread) and a forked peer (plan `peer`). With an
// acceptance branch in `peer`, the client's first hop reads the frames one
// at a time, sleeping again when the next is not there yet. After
// `warmup` untimed ones, `iterations` samples in microseconds go to
// *samples and the chain's own sleeps to *sleeps. Must be called while this
// process has a single thread (it forks). False with the reason in *error.
// `atTimed`, when given, is called with the peer's pid once the warm-up is
// over (where a tracer attaches).
bool measureHopChain(const FrameShape& shape, const HopPlan& peer, const HopPlan& client, int warmup, int iterations,
                     std::vector<double>* samples, ChainSleeps* sleeps, std::string* error,
                     const std::function<void(pid_t)>& atTimed = nullptr);

}  // namespace bench
