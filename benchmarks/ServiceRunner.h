// Runs the installed vexadaemon on simulated devices from a private copy of
// the install tree, for as long as this object lives.
#pragma once

#include <sys/types.h>

#include <set>
#include <string>

namespace bench {

// The request socket the service listens on.
extern const char* const kServiceSocket;

// What the service runs on: simulated devices, their latencies, and extra
// members of "service_settings" (JSON members, comma-separated, no braces).
struct ServiceSettings {
    int devices = 2;
    int loadTensorLatencyMs = 0;
    int resultLatencyMs = 0;
    int allocGraphLatencyMs = 0;
    std::string extraServiceSettings;
    // The accelerators of the device-access stand-in, booted by the stand-in
    // kindler, in place of simulated devices (`devices` and the latencies
    // then do not apply).
    bool standInAccelerators = false;
    // The service's log on (debug_service), into service.log of the tree:
    // for figures read from its lines, measured beside a baseline with it on.
    bool serviceLog = false;
};

// The service configuration for `settings`: simulated devices (or the
// stand-in accelerators), no latency spread, the log silenced (its lines
// would be part of every figure).
std::string serviceConfigFor(const ServiceSettings& settings);

// Makes a new directory `parentDir`/`namePrefix`XXXXXX holding copies of the
// install tree's bin/, lib/ and config/ and an empty home/: what
// VEXA_INSTALL_DIR and HOME of a private service and its clients name.
// `*root` is set as soon as the directory exists, so the caller removes it
// even when the copy then fails. False with the reason in `*error`.
bool copyInstallTree(const std::string& installPrefix, const std::string& parentDir, const std::string& namePrefix,
                     std::string* root, std::string* error);

// Sets VEXA_INSTALL_DIR and HOME of this process to the tree at `root`, so
// clients of the library made afterwards use its service.
void exportClientEnvironmentFor(const std::string& root);

// Not thread-safe. The service uses fixed paths under /var/tmp, so only one
// may run per /var/tmp; start() refuses when another holds them.
class ServiceRunner {
public:
    // Remembers the install prefix (the output of `cmake --install`); nothing
    // is copied or started yet.
    explicit ServiceRunner(std::string installPrefix, ServiceSettings settings = ServiceSettings());
    // Stops the service if it still runs (SIGUSR1, SIGKILL when it has not
    // ended within 15 s), removes the /var/tmp/vexa_* entries it made and the
    // temporary directory.
    ~ServiceRunner();
    ServiceRunner(const ServiceRunner&) = delete;
    ServiceRunner& operator=(const ServiceRunner&) = delete;

    // Copies bin/, lib/ and config/ into a new directory under /tmp (once),
    // writes the service configuration of the settings, starts
    // bin/vexadaemon there with VEXA_INSTALL_DIR and HOME pointing into it,
    // and waits until it reports ready. False with the reason in error().
    // May be called again after stop().
    bool start();
    // SIGUSR1 and wait for the exit; true when it ended with status 0.
    bool stop();

    // The running service, -1 when none.
    pid_t pid() const { return pid_; }
    // The private install tree: what a library client's VEXA_INSTALL_DIR
    // must name (it holds config/vexa_api.config). Empty before start().
    const std::string& root() const { return root_; }
    // Sets VEXA_INSTALL_DIR and HOME of this process to the private tree, so
    // clients of the library made afterwards reach this service.
    void exportClientEnvironment() const;
    // Milliseconds from fork to the ready lock of the last start().
    double launchToReadyMs() const { return launchToReadyMs_; }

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
    const ServiceSettings settings_;
    double launchToReadyMs_ = 0;
    std::string root_;
    std::string error_;
    pid_t pid_ = -1;
    std::set<std::string> varTmpBefore_;
};

}  // namespace bench
