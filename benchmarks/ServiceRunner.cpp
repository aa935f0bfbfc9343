/*
 * Starts a private copy of the service and keeps it running for as long as the owning object
 * lives. start() refuses when another service holds the alive lock, copies the install tree into
 * /tmp once, writes the service configuration, records which /var/tmp/vexa_* entries already
 * exist, forks and execs the daemon, then polls until the ready lock is held. stop() sends SIGUSR1
 * and reaps the child through waitExit(). The destructor escalates to SIGKILL, then removes only
 * the /var/tmp entries that appeared after start() and the private tree.
 */
#include "benchmarks/ServiceRunner.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

// launch() reads this to pass the benchmark's own environment on to the service.
extern char** environ;

namespace bench {

// The path is fixed, like the locks below, so only one service can run per /var/tmp.
const char* const kServiceSocket = "/var/tmp/vexa_sockets/vexa_service.sock";

namespace {

namespace fs = std::filesystem;

// A running service holds this lock, so start() treats it being held as another service already
// present.
const char* const kAliveLock = "/var/tmp/vexa_service_alive.mutex";
// Once the service is ready this lock is held, and waitReady() polls for that.
const char* const kReadyLock = "/var/tmp/vexa_service_ready.mutex";

// Held means another process has the lock; a missing file is free. Never
// creates the file.
bool isLockHeld(const char* path) {
    // Read-only and without O_CREAT, so probing never makes the file.
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    // Only EWOULDBLOCK means another holder. Any other flock failure reads as free.
    bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);  // also drops the lock if we took it
    return held;
}

// An unreadable or missing /var/tmp yields an empty set, because errors go into `ec` and do not
// throw.
std::set<std::string> varTmpEntries() {
    std::set<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/var/tmp", ec)) {
        std::string name = entry.path().filename().string();
        if (name.rfind("vexa_", 0) == 0) {
            names.insert(name);
        }
    }
    return names;
}

}  // namespace

// Simulated devices need no kindler; with debug_service off (unless asked)
// the service writes no log lines, which would otherwise be part of every
// figure.
std::string serviceConfigFor(const ServiceSettings& settings) {
    std::string service = "\"kindler_boot_timeout_sec\": " + std::string(settings.standInAccelerators ? "10" : "3");
    if (!settings.extraServiceSettings.empty()) {
        // Extra members follow the timeout after a comma. With "\"x\": 1" the object becomes {
        // "kindler_boot_timeout_sec": 3, "x": 1 }.
        service += ", " + settings.extraServiceSettings;
    }
    const std::string debug = settings.serviceLog ? "true" : "false";
    if (settings.standInAccelerators) {
        return "{\n"
               "  \"service_settings\": { " +
               service +
               " },\n"
               "  \"fake_device_settings\": { \"enable_fake_device\": false },\n"
               "  \"device_settings\": { \"device_vid\": \"0\" },\n"
               "  \"security_settings\": { \"user_group\": \"users\" },\n"
               "  \"debug_settings\": { \"debug_service\": " +
               debug + " }\n}\n";
    }
    return "{\n"
           "  \"service_settings\": { " +
           service +
           " },\n"
           "  \"fake_device_settings\": { \"enable_fake_device\": true, \"fake_device_number\": " +
           std::to_string(settings.devices) +
           ",\n    \"alloc_graph_latency\": " + std::to_string(settings.allocGraphLatencyMs) +
           ", \"load_tensor_latency\": " + std::to_string(settings.loadTensorLatencyMs) +
           ", \"get_result_latency\": " + std::to_string(settings.resultLatencyMs) +
           ", \"latency_distribution_stddev\": 0 },\n"
           "  \"security_settings\": { \"user_group\": \"users\" },\n"
           "  \"debug_settings\": { \"debug_service\": " +
           debug + " }\n}\n";
}

ServiceRunner::ServiceRunner(std::string installPrefix, ServiceSettings settings)
    : installPrefix_(std::move(installPrefix)), settings_(std::move(settings)) {}

ServiceRunner::~ServiceRunner() {
    // stop() leaves pid_ set only when the child was still running after its 15 s wait.
    stop();
    if (pid_ > 0) {  // still running after the grace period
        ::kill(pid_, SIGKILL);
        waitExit(5000);
    }
    if (!root_.empty()) {
        // Runs after the kill, so the entries of a service that is now gone are removed.
        removeVarTmpEntriesMadeSince();
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
}

bool ServiceRunner::start() {
    if (pid_ > 0) {
        error_ = "already started";
        return false;
    }
    if (isLockHeld(kAliveLock)) {
        error_ = std::string("another vexadaemon holds ") + kAliveLock +
                 "; run in a private /var/tmp (scripts/bench.sh does so when run as root)";
        return false;
    }
    // The tree is copied only on the first start(). A restart after stop() reuses it along with
    // its service.log.
    if (root_.empty() && !prepareRoot()) {
        return false;
    }
    // Taken before the fork, so every vexa_ entry the daemon makes counts as new and is removed in
    // the destructor.
    varTmpBefore_ = varTmpEntries();
    const auto launched = std::chrono::steady_clock::now();
    pid_ = launch();
    if (pid_ < 0) {
        error_ = std::string("fork failed: ") + std::strerror(errno);
        return false;
    }
    // 30 s covers both the fork and the daemon's own start-up.
    if (!waitReady(30000)) {
        return false;
    }
    launchToReadyMs_ = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - launched).count();
    return true;
}

bool copyInstallTree(const std::string& installPrefix, const std::string& parentDir, const std::string& namePrefix,
                     std::string* root, std::string* error) {
    std::string pattern = parentDir + "/" + namePrefix + "XXXXXX";
    // mkdtemp replaces the XXXXXX in `pattern` in place, so `pattern` then names the made
    // directory.
    if (::mkdtemp(&pattern[0]) == nullptr) {
        *error = "mkdtemp in " + parentDir + " failed: " + std::strerror(errno);
        return false;
    }
    *root = pattern;
    std::error_code ec;
    for (const char* dir : {"bin", "lib", "config"}) {
        fs::copy(fs::path(installPrefix) / dir, fs::path(pattern) / dir,
                 fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
        if (ec) {
            *error = "cannot copy " + installPrefix + "/" + dir + ": " + ec.message();
            return false;
        }
    }
    fs::create_directories(fs::path(pattern) / "home", ec);
    return true;
}

void exportClientEnvironmentFor(const std::string& root) {
    ::setenv("VEXA_INSTALL_DIR", root.c_str(), 1);
    ::setenv("HOME", (root + "/home").c_str(), 1);
}

void ServiceRunner::exportClientEnvironment() const {
    exportClientEnvironmentFor(root_);
}

bool ServiceRunner::prepareRoot() {
    // Sets root_ even when a copy fails partway, so the destructor still removes the partial tree.
    if (!copyInstallTree(installPrefix_, "/tmp", "vexa_bench.", &root_, &error_)) {
        return false;
    }
    // Written after the copy of config/, so it replaces the copied service configuration.
    std::ofstream(root_ + "/config/vexa_service.config", std::ios::trunc) << serviceConfigFor(settings_);
    return true;
}

pid_t ServiceRunner::launch() const {
    // Built before fork: the child only makes async-signal-safe calls.
    const std::string program = root_ + "/bin/vexadaemon";
    const std::string logPath = root_ + "/service.log";
    // Drops any inherited VEXA_INSTALL_DIR and HOME entries so that the private values added below
    // are the only ones.
    std::vector<std::string> envStrings;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string entry = *e;
        if (entry.rfind("VEXA_INSTALL_DIR=", 0) != 0 && entry.rfind("HOME=", 0) != 0) {
            envStrings.push_back(entry);
        }
    }
    envStrings.push_back("VEXA_INSTALL_DIR=" + root_);
    envStrings.push_back("HOME=" + root_ + "/home");
    // The pointers point into envStrings. They stay valid because the child uses them before
    // execve and the parent never reads them.
    std::vector<char*> envp;
    for (std::string& entry : envStrings) {
        envp.push_back(&entry[0]);
    }
    envp.push_back(nullptr);
    char* argv[] = {const_cast<char*>(program.c_str()), nullptr};

    pid_t child = ::fork();
    if (child != 0) {
        return child;
    }
    // If the benchmark dies without stopping it, the service goes too.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // O_APPEND keeps the output of earlier starts in the same log.
    int logFd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    int nullFd = ::open("/dev/null", O_RDONLY);
    // Exit status 126 means the child's setup failed before exec. 127 (below) means execve itself
    // failed. waitReady() reports either one as a start-up status.
    if (logFd < 0 || nullFd < 0 || ::chdir(root_.c_str()) != 0) {
        ::_exit(126);
    }
    ::dup2(nullFd, 0);
    ::dup2(logFd, 1);
    ::dup2(logFd, 2);
    ::execve(program.c_str(), argv, envp.data());
    ::_exit(127);
}

bool ServiceRunner::waitReady(int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!isLockHeld(kReadyLock)) {
        // A zero timeout makes this a single non-blocking check, so a daemon that exits early ends
        // the wait at once.
        int status = waitExit(0);
        if (status != -1) {
            error_ = "vexadaemon ended during start-up with status " + std::to_string(status);
            return false;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            error_ = "vexadaemon did not become ready";
            return false;
        }
        // Fine-grained: launch-to-ready is one of the figures.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

bool ServiceRunner::stop() {
    if (pid_ <= 0) {
        return true;
    }
    ::kill(pid_, SIGUSR1);
    int status = waitExit(15000);
    if (status == -1) {
        error_ = "vexadaemon did not end within 15 s of SIGUSR1";
        return false;
    }
    if (status != 0) {
        error_ = "vexadaemon ended with status " + std::to_string(status);
    }
    return status == 0;
}

int ServiceRunner::waitExit(int timeoutMs) {
    if (pid_ <= 0) {
        return -1;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        int status = 0;
        // With WNOHANG this polls every 10 ms instead of blocking, so the deadline can be kept.
        pid_t done = ::waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            pid_ = -1;
            return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
        }
        if (done < 0 && errno != EINTR) {
            // Any waitpid error other than EINTR clears pid_, because the child can no longer be
            // reaped.
            pid_ = -1;
            return -2;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void ServiceRunner::removeVarTmpEntriesMadeSince() const {
    for (const std::string& name : varTmpEntries()) {
        // Entries that existed before start() are kept.
        if (varTmpBefore_.count(name) == 0) {
            ::unlink(("/var/tmp/" + name).c_str());
        }
    }
}

std::string ServiceRunner::logTail() const {
    std::ifstream in(root_ + "/service.log");
    std::deque<std::string> lines;
    // The deque holds at most the 20 most recent lines. A missing log yields an empty string.
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
        if (lines.size() > 20) {
            lines.pop_front();
        }
    }
    std::string tail;
    for (const std::string& line : lines) {
        tail += line + "\n";
    }
    return tail;
}

}  // namespace bench
