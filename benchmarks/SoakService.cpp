/*
 * Sets up and watches the service for a soak run. ServiceTree copies an install tree into a new
 * directory and writes the service configuration, turning on its debug log when asked. It then
 * points this process's later clients at the copy through the environment. On destruction it kills
 * any service still running from the copy and removes the directory unless keep() was called. The
 * service is found by scanning /proc for processes whose executable link equals its program path,
 * because the library starts it and it is not the orchestrator's child.
 */
#include "benchmarks/SoakService.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

namespace soak {

namespace fs = std::filesystem;

// The client configuration is rewritten in full: info and warning logs follow `verbose`, and error
// and fatal logs are always on. The result is the stream's state after flush, which also reflects
// a failed open.
bool writeClientConfig(const std::string& root, int maxCacheTask, bool verbose) {
    const char* quiet = verbose ? "on" : "off";
    std::ofstream out(root + "/config/vexa_api.config", std::ios::trunc);
    out << "{\n"
           "  \"api_settings\": { \"max_cache_task\": "
        << maxCacheTask
        << ", \"timeout\": 30 },\n"
           "  \"log_level\": { \"log_info\": \""
        << quiet << "\", \"log_warn\": \"" << quiet
        << "\", \"log_error\": \"on\",\n"
           "    \"log_fatal\": \"on\" }\n"
           "}\n";
    return static_cast<bool>(out.flush());
}

bool anyServiceAlive() {
    int fd = ::open("/var/tmp/vexa_service_alive.mutex", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    // Only a failed try with EWOULDBLOCK counts as another holder; any other error counts as not
    // held, and a free lock is taken only until the close.
    bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);  // also drops the lock if we took it
    return held;
}

std::vector<pid_t> processesRunning(const std::string& program) {
    std::vector<pid_t> pids;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) {
        return pids;
    }
    while (dirent* entry = ::readdir(proc)) {
        char* end = nullptr;
        long pid = std::strtol(entry->d_name, &end, 10);
        // Only all-digit names are process directories; names such as "self" parse to 0 or stop at
        // a letter.
        if (pid <= 0 || *end != '\0') {
            continue;
        }
        char target[4096];
        std::string link = std::string("/proc/") + entry->d_name + "/exe";
        ssize_t n = ::readlink(link.c_str(), target, sizeof(target) - 1);
        // A zombie has no executable any more: it counts as gone.
        if (n > 0 && program.compare(0, std::string::npos, target, static_cast<size_t>(n)) == 0) {
            pids.push_back(static_cast<pid_t>(pid));
        }
    }
    ::closedir(proc);
    return pids;
}

int killProcessesRunning(const std::string& program) {
    std::vector<pid_t> pids = processesRunning(program);
    for (pid_t pid : pids) {
        ::kill(pid, SIGKILL);
    }
    // Waits up to 5 s, checking every 10 ms. The count is of processes signalled, whether or not
    // they were gone by the deadline.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!processesRunning(program).empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return static_cast<int>(pids.size());
}

ServiceTree::ServiceTree(std::string installPrefix, std::string workDir, bench::ServiceSettings settings)
    : installPrefix_(std::move(installPrefix)), workDir_(std::move(workDir)), settings_(std::move(settings)) {}

ServiceTree::~ServiceTree() {
    // An empty root means prepare() never made the tree, so there is nothing to kill or remove.
    if (root_.empty()) {
        return;
    }
    killProcessesRunning(program());
    if (!keep_) {
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
}

bool ServiceTree::prepare(bool serviceLog) {
    if (!bench::copyInstallTree(installPrefix_, workDir_, "vexa_soak.", &root_, &error_)) {
        return false;
    }
    std::ofstream config(root_ + "/config/vexa_service.config", std::ios::trunc);
    std::string text = bench::serviceConfigFor(settings_);
    // Only the first occurrence of this exact text is switched on; a configuration without it
    // keeps the service log as generated.
    const std::string silent = "\"debug_service\": false";
    size_t at = text.find(silent);
    if (serviceLog && at != std::string::npos) {
        text.replace(at, silent.size(), "\"debug_service\": true");
    }
    config << text;
    if (!config.flush()) {
        error_ = "cannot write the service configuration";
        return false;
    }
    return true;
}

void ServiceTree::exportClientEnvironment() const {
    bench::exportClientEnvironmentFor(root_);
}

}  // namespace soak
