// The orchestrator's side of the soak run: a fleet of client processes, each
// running this program in client mode, some killed with SIGKILL while their
// tasks are in flight and replaced, and (optionally) the service killed from
// time to time under them.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "benchmarks/SoakClient.h"
#include "benchmarks/SoakVerdict.h"

namespace soak {

struct FleetOptions {
    // Victims to end (killed, or in a service-kill run ended by the lost
    // connection); every client ended is replaced while this is not reached.
    long cycles = 10000;
    int parallel = 16;
    // Every survivorEvery-th client started is a survivor.
    int survivorEvery = 4;
    ClientOptions survivor;  // victim is false
    ClientOptions victim;    // victim is true
    // Longest wait between a victim's ready line and its kill, microseconds.
    int maxKillDelayUs = 3000;
    // Service kills, spread over the victims started (serviceKillDue); 0
    // never. Needs serviceProgram to find the service.
    long serviceKills = 0;
    std::string serviceProgram;
    // Where clients' standard output and error go.
    std::string clientLog;
    // Print a progress line every this many victims ended; 0 never.
    long progressEvery = 0;
};

// Not thread-safe; one fleet runs at a time in the orchestrator, which must
// not hold library clients itself (clients are forked from it).
class Fleet {
public:
    explicit Fleet(FleetOptions options);
    ~Fleet();
    Fleet(const Fleet&) = delete;
    Fleet& operator=(const Fleet&) = delete;

    // Starts one survivor and waits for it; true when it ended cleanly.
    // Failures land in totals().failures.
    bool warmUp();
    // Runs the fleet until `cycles` victims ended and every client is gone.
    // True when no failure was recorded.
    bool run();

    const FleetTotals& totals() const { return totals_; }

private:
    struct Client;

    void launch(bool victim);
    void launchUpTo();
    // Waits up to `timeoutNs` for output of any client; reads it.
    void pollOnce(int64_t timeoutNs);
    void handleLine(Client& client, const std::string& line);
    void killDueClients(int64_t now);
    void maybeKillService(int64_t now);
    bool killWaitsForAVictim() const;
    void reap(Client& client);
    void evaluate(const Client& client, const ClientReport& report, int64_t endNs);
    void fail(const std::string& what);

    const FleetOptions options_;
    std::string self_;
    FleetTotals totals_;
    std::vector<Client*> live_;
    long sequence_ = 0;  // clients started
    long victimsStarted_ = 0;
    long victimsEnded_ = 0;
    long killsTried_ = 0;     // service kills made or given up
    bool gathering_ = false;  // holding victim kills until enough are ready
    int64_t gatheringSinceNs_ = 0;
    std::vector<int64_t> serviceKillNs_;
    int64_t runStartNs_ = 0;
};

}  // namespace soak
