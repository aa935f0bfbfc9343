// Runs the installed vexadaemon on simulated devices from a private copy of
// the install tree, for as long as this object lives.
#pragma once

#include <sys/types.h>

#include <set>
#include <string>

namespace bench {

// The request socket the service listens on.
extern const char* const kServiceSocket;

// Not thread-safe. The service uses fixed paths under /var/tmp, so only one
// may run per /var/tmp; start() refuses when another holds them.
class ServiceRunner {
public:
    // Remembers the install prefix (the output of `cmake --install`); nothing
    // is copied or started yet.
    explicit ServiceRunner(std::string installPrefix);
    // Stops the service if it still runs (SIGUSR1, SIGKILL when it has not
    // ended within 15 s), removes the /var/tmp/vexa_* entries it made and the
    // temporary directory.
    ~ServiceRunner();
    ServiceRunner(const ServiceRunner&) = delete;
    ServiceRunner& operator=(const ServiceRunner&) = delete;

    // Copies bin/ and lib/ into a new directory under /tmp, writes a
    // configuration with simulated devices and the log silenced, starts
    // bin/vexadaemon there with VEXA_INSTALL_DIR and HOME pointing into it,
    // and waits until it reports ready. False with the reason in error().
    bool start();
    // SIGUSR1 and wait for the exit; true when it ended with status 0.
    bool stop();

    const std::string& error() const { return error_; }
    // The last lines of the service's output, for a failure report.
    std::string logTail() const;

private:
    bool prepareRoot();
    pid_t launch() const;
    bool waitReady(int timeoutMs);
    // Waits for the child to end: its exit status, -1 on time-out, -2 when a
    // signal ended it.
    int waitExit(int timeoutMs);
    void removeVarTmpEntriesMadeSince() const;

    const std::string installPrefix_;
    std::string root_;
    std::string error_;
    pid_t pid_ = -1;
    std::set<std::string> varTmpBefore_;
};

}  // namespace bench
