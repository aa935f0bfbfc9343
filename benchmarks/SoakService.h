// The service side of the soak run: a private install tree for a service
// the client library starts by itself, and finding that service, which is
// not a child of the orchestrator, by its program path.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "benchmarks/ServiceRunner.h"

namespace soak {

// The client configuration every soak client reads: `maxCacheTask`
// outstanding tasks per client, only errors logged (unless `verbose`: a
// client's lines would only fill the clients' log). False when the file
// cannot be written.
bool writeClientConfig(const std::string& root, int maxCacheTask, bool verbose);

// Whether some service holds the alive lock under /var/tmp: clients would
// use that one instead of starting their own.
bool anyServiceAlive();

// Processes whose executable is `program` (read from /proc/<pid>/exe).
std::vector<pid_t> processesRunning(const std::string& program);

// SIGKILLs every process running `program` and waits up to 5 s for them to
// be gone. The number killed.
int killProcessesRunning(const std::string& program);

// A copy of an install tree (in a new directory under `workDir`) with the service configuration of
// `settings`, for a service started by the library (VEXA_INSTALL_DIR names
// the copy). Not thread-safe.
class ServiceTree {
public:
    ServiceTree(std::string installPrefix, std::string workDir, bench::ServiceSettings settings);
    // Kills every service still running from the tree and removes it.
    ~ServiceTree();
    ServiceTree(const ServiceTree&) = delete;
    ServiceTree& operator=(const ServiceTree&) = delete;

    // Copies bin/, lib/ and config/ and writes the service configuration,
    // with the service's log on when `serviceLog` (it goes wherever the
    // starting client's output goes). False with the reason in error().
    bool prepare(bool serviceLog);
    // Leaves the tree (and its logs) in place when this object goes.
    void keep() { keep_ = true; }
    // Sets VEXA_INSTALL_DIR and HOME of this process to the tree, so every
    // client started afterwards uses (and starts) its service.
    void exportClientEnvironment() const;

    const std::string& root() const { return root_; }
    std::string program() const { return root_ + "/bin/vexadaemon"; }
    const std::string& error() const { return error_; }

private:
    const std::string installPrefix_;
    const std::string workDir_;
    const bench::ServiceSettings settings_;
    std::string root_;
    std::string error_;
    bool keep_ = false;
};

}  // namespace soak
