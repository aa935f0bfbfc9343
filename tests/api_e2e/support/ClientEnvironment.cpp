/*
 * Implements ClientEnvironment. The constructor saves VEXA_INSTALL_DIR, HOME and the working
 * directory before pointing them into the harness copy, and the destructor puts them back before
 * stopping services. captured swaps descriptors 1 and 2 for the capture file around a callback,
 * and output, outputSize and countInOutput later read that same file. Starting and stopping
 * services share kStopTimeoutMs as their wait bound.
 */
#include "tests/api_e2e/support/ClientEnvironment.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "tests/common/TestWait.h"

namespace vexa_api_e2e {

namespace {

// Milliseconds allowed both for the ready line at start and for each process to exit at stop.
const int kStopTimeoutMs = 30000;

// Returns false and leaves value untouched when the variable is unset, so restoreVariable can tell
// unset apart from set-to-empty.
bool saveVariable(const char* name, std::string* value) {
    const char* current = std::getenv(name);
    if (current == nullptr)
        return false;
    *value = current;
    return true;
}

void restoreVariable(const char* name, bool had, const std::string& value) {
    if (had) {
        setenv(name, value.c_str(), 1);
    } else {
        unsetenv(name);
    }
}

}  // namespace

ClientEnvironment::ClientEnvironment(const std::string& extraServiceSettings) {
    hadInstallDir_ = saveVariable("VEXA_INSTALL_DIR", &savedInstallDir_);
    hadHome_ = saveVariable("HOME", &savedHome_);
    // If getcwd fails, savedCwd_ stays empty and the destructor skips changing back.
    char cwd[4096];
    if (getcwd(cwd, sizeof(cwd)) != nullptr)
        savedCwd_ = cwd;
    // With a failed harness nothing is changed, yet the destructor still restores the saved
    // variables unchanged.
    if (!harness_.ok())
        return;
    capturePath_ = harness_.path("client.out");
    harness_.writeServiceConfig(e2e::simulatedDeviceConfig(extraServiceSettings));
    writeClientConfig();
    setInstallDir();
    setenv("HOME", harness_.path("home").c_str(), 1);
    if (chdir(harness_.root().c_str()) != 0)
        perror("chdir");
}

ClientEnvironment::~ClientEnvironment() {
    if (!savedCwd_.empty() && chdir(savedCwd_.c_str()) != 0)
        perror("chdir");
    restoreVariable("VEXA_INSTALL_DIR", hadInstallDir_, savedInstallDir_);
    restoreVariable("HOME", hadHome_, savedHome_);
    stopServices();
}

void ClientEnvironment::captured(const std::function<void()>& action) {
    // Flushing before the redirect keeps earlier buffered text out of the capture file; flushing
    // after keeps the action's text from reaching the real streams.
    std::fflush(stdout);
    std::fflush(stderr);
    int savedOut = dup(STDOUT_FILENO);
    int savedErr = dup(STDERR_FILENO);
    // O_APPEND lets successive captures, and services started during one, add to the file without
    // overwriting. If open fails, the action writes to the original streams.
    int file = open(capturePath_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (file >= 0) {
        dup2(file, STDOUT_FILENO);
        dup2(file, STDERR_FILENO);
        close(file);
    }
    action();
    std::fflush(stdout);
    std::fflush(stderr);
    dup2(savedOut, STDOUT_FILENO);
    dup2(savedErr, STDERR_FILENO);
    close(savedOut);
    close(savedErr);
}

std::string ClientEnvironment::output() const {
    std::ifstream in(capturePath_, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

long long ClientEnvironment::outputSize() const {
    struct stat info;
    // 0 while the capture file does not exist yet.
    return stat(capturePath_.c_str(), &info) == 0 ? static_cast<long long>(info.st_size) : 0;
}

int ClientEnvironment::countInOutput(const std::string& text) const {
    std::string all = output();
    int count = 0;
    // The search resumes past the whole match, so overlapping matches are not counted: "aa" in
    // "aaaa" counts 2.
    for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + text.size()))
        ++count;
    return count;
}

bool ClientEnvironment::startService() {
    return harness_.start({}) && harness_.waitForLog("SERVICE IS READY ...", kStopTimeoutMs);
}

void ClientEnvironment::setInstallDir() {
    setenv("VEXA_INSTALL_DIR", harness_.root().c_str(), 1);
}

void ClientEnvironment::unsetInstallDir() {
    unsetenv("VEXA_INSTALL_DIR");
}

bool ClientEnvironment::shareWithGroup(std::string config, const std::string& group) {
    // 0755 lets other users enter and read the copy's root but not write to it.
    if (chmod(harness_.root().c_str(), 0755) != 0)
        return false;
    const std::string users = "\"users\"";
    // Only the first quoted "users" is replaced, e.g. "user_group": "users" becomes "user_group":
    // "testers".
    config.replace(config.find(users), users.size(), "\"" + group + "\"");
    harness_.writeServiceConfig(config);
    return true;
}

void ClientEnvironment::writeClientConfig() {
    harness_.writeFile("config/vexa_api.config", "{ \"api_settings\": { \"timeout\": 10 } }\n");
}

void ClientEnvironment::removeClientConfig() {
    unlink(harness_.path("config/vexa_api.config").c_str());
}

// A clean stop first, so the service removes its socket; the harness kills
// whatever did not stop.
void ClientEnvironment::stopServices() {
    if (!harness_.ok())
        return;
    std::vector<pid_t> running = services();
    // All services are signalled before any wait, so they shut down concurrently.
    for (pid_t pid : running)
        kill(pid, SIGUSR1);
    for (pid_t pid : running)
        e2e::ServiceHarness::waitProcessGone(pid, kStopTimeoutMs);
    // The service the harness itself started is also reaped.
    if (harness_.pid() > 0)
        harness_.waitExit(kStopTimeoutMs);
}

}  // namespace vexa_api_e2e
