// An application process's view of a private installation: the environment
// of a client (VEXA_INSTALL_DIR, HOME, working directory) pointing into a
// ServiceHarness copy, and the process's output captured to a file.
#pragma once

#include <functional>
#include <string>

#include "tests/e2e/support/ServiceHarness.h"

namespace vexa_api_e2e {

// Sets VEXA_INSTALL_DIR and HOME to the harness copy, enters its directory
// (a started service works there too) and writes a service configuration on
// simulated devices plus a client configuration. Destruction restores the
// environment and the directory, stops every service of the copy (SIGUSR1,
// then the harness kills what is left) and removes the copy. Not
// thread-safe; one per test.
class ClientEnvironment {
public:
    explicit ClientEnvironment(const std::string& extraServiceSettings = "");
    ~ClientEnvironment();
    ClientEnvironment(const ClientEnvironment&) = delete;
    ClientEnvironment& operator=(const ClientEnvironment&) = delete;

    bool ok() const { return harness_.ok(); }
    e2e::ServiceHarness& harness() { return harness_; }

    // Runs `action` with standard output and error going to the capture file,
    // which services started meanwhile keep writing to.
    void captured(const std::function<void()>& action);
    std::string output() const;
    long long outputSize() const;
    int countInOutput(const std::string& text) const;

    // Starts the service through the harness and waits for its ready line.
    bool startService();
    // Pids of the running services of this copy.
    std::vector<pid_t> services() const { return harness_.findProcesses("vexadaemon"); }

    // VEXA_INSTALL_DIR of the copy (set at construction), or none.
    void setInstallDir();
    void unsetInstallDir();
    // Opens the copy to other users (applications of test users run from it
    // and services they start write to the capture) and writes `config` as
    // the service configuration with the group "users" replaced by `group`.
    // False when the copy cannot be opened.
    bool shareWithGroup(std::string config, const std::string& group);
    // Writes config/vexa_api.config (done at construction) or removes it.
    void writeClientConfig();
    void removeClientConfig();

private:
    void stopServices();

    e2e::ServiceHarness harness_;
    std::string capturePath_;
    std::string savedInstallDir_;
    bool hadInstallDir_ = false;
    std::string savedHome_;
    bool hadHome_ = false;
    std::string savedCwd_;
};

}  // namespace vexa_api_e2e
