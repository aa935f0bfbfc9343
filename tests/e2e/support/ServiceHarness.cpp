/*
 * Runs the service and its helper programs as children of the test, from a private copy of the
 * install tree under /tmp, and inspects them from outside. Each launch forks a child whose
 * environment, working directory and descriptors point into that copy, with output appended to one
 * shared log. Tests then poll the log, the lock files under /var/tmp and /proc entries in the same
 * 10 ms loop until a deadline. The constructor snapshots the vexa_ entries of /var/tmp and builds
 * the copy; start and spawn launch, waitExit reaps, and the destructor kills what still runs from
 * the copy, deletes the /var/tmp entries that appeared since the snapshot and removes the copy.
 */
#include "tests/e2e/support/ServiceHarness.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/e2e/support/ChildProcess.h"
#include "tests/e2e/support/OwnVarTmp.h"

// The inherited environment, which launch copies for each child.
extern char** environ;

namespace e2e {

// These names all begin with "vexa_", so any of them created while a harness lives is deleted by
// removeCreatedVarTmpFiles.
const char* const kServiceAliveLock = "/var/tmp/vexa_service_alive.mutex";
const char* const kServiceReadyLock = "/var/tmp/vexa_service_ready.mutex";
const char* const kServiceFailedLock = "/var/tmp/vexa_service_failed.mutex";
const char* const kStartExitLock = "/var/tmp/vexa_start_exit.mutex";
const char* const kKindlerAliveLock = "/var/tmp/vexa_kindler_alive.mutex";
const char* const kKindlerReadyLock = "/var/tmp/vexa_kindler_ready.mutex";
const char* const kKindlerStartExitLock = "/var/tmp/vexa_kindler_start_exit.mutex";

namespace {

// Tests run services of their own at the fixed paths: one that already runs
// must not stand in their way.
[[maybe_unused]] const bool kOwnVarTmp = ownVarTmpWhileAServiceRuns();

// Interval shared by every polling loop here.
const std::chrono::milliseconds kPoll(10);

using Clock = std::chrono::steady_clock;

// The deadline is fixed once, before the first check, so a timeout of 0 still gives each polling
// loop exactly one check.
Clock::time_point deadlineIn(int timeoutMs) {
    return Clock::now() + std::chrono::milliseconds(timeoutMs);
}

// Yields an empty string when the file cannot be opened, for example when a /proc entry has
// vanished; callers treat empty as "gone".
std::string readWholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The state letter follows the command name in parentheses. The name may itself hold spaces or
// ')', so the last ')' is searched. For "42 (a) b) S 1 ..." the letter is two characters past that
// ')', giving 'S'. Returns 0 when the process is gone.
char processState(pid_t pid) {
    std::string stat = readWholeFile("/proc/" + std::to_string(pid) + "/stat");
    size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size())
        return 0;
    return stat[close + 2];
}

std::string exePathOf(pid_t pid) {
    char buffer[4096];
    std::string link = "/proc/" + std::to_string(pid) + "/exe";
    // readlink does not terminate the buffer, so the string is built from the returned length.
    // Fails, giving "", for processes whose link this user cannot read.
    ssize_t n = readlink(link.c_str(), buffer, sizeof(buffer) - 1);
    if (n <= 0)
        return "";
    return std::string(buffer, static_cast<size_t>(n));
}

std::vector<pid_t> allPids() {
    std::vector<pid_t> pids;
    DIR* proc = opendir("/proc");
    if (!proc)
        return pids;
    while (struct dirent* entry = readdir(proc)) {
        char* end = nullptr;
        long pid = std::strtol(entry->d_name, &end, 10);
        // Only names that are entirely digits are process ids; entries such as "self" stop strtol
        // early and are skipped.
        if (end && *end == '\0' && pid > 0)
            pids.push_back(static_cast<pid_t>(pid));
    }
    closedir(proc);
    return pids;
}

}  // namespace

// With extra "\"a\": 1" the result holds "service_settings": { "kindler_boot_timeout_sec": 3, "a":
// 1 }. The extra text is spliced in as is and must be valid JSON members.
std::string simulatedDeviceConfig(const std::string& extraServiceSettings) {
    std::string service = "\"kindler_boot_timeout_sec\": 3";
    if (!extraServiceSettings.empty())
        service += ", " + extraServiceSettings;
    return "{\n"
           "  \"service_settings\": { " +
           service +
           " },\n"
           "  \"fake_device_settings\": { \"enable_fake_device\": true, \"fake_device_number\": 2 },\n"
           "  \"security_settings\": { \"user_group\": \"users\" },\n"
           "  \"debug_settings\": { \"debug_service\": true }\n"
           "}\n";
}

// Each extra string, when not empty, is appended after a comma to its section's fixed first
// member, as in simulatedDeviceConfig.
std::string standinAcceleratorConfig(const std::string& extraDebugSettings, const std::string& extraServiceSettings) {
    std::string debug = "\"debug_service\": true";
    if (!extraDebugSettings.empty())
        debug += ", " + extraDebugSettings;
    std::string service = "\"kindler_boot_timeout_sec\": 10";
    if (!extraServiceSettings.empty())
        service += ", " + extraServiceSettings;
    return "{\n"
           "  \"service_settings\": { " +
           service +
           " },\n"
           "  \"fake_device_settings\": { \"enable_fake_device\": false },\n"
           "  \"device_settings\": { \"device_vid\": \"0\" },\n"
           "  \"security_settings\": { \"user_group\": \"users\" },\n"
           "  \"debug_settings\": { " +
           debug + " }\n}\n";
}

// The snapshot is taken before setUp and before anything is launched, so entries that already
// existed are never deleted at teardown.
ServiceHarness::ServiceHarness() : varTmpBefore_(varTmpEntries()) {
    ok_ = setUp();
}

// Processes go first, so nothing recreates files under /var/tmp or writes into the copy while both
// are being removed.
ServiceHarness::~ServiceHarness() {
    killLeftovers();
    removeCreatedVarTmpFiles();
    // root_ is empty only when mkdtemp failed, and then there is nothing to remove.
    if (!root_.empty())
        runProgram({"/bin/rm", "-rf", root_});
}

bool ServiceHarness::setUp() {
    const std::string install = std::string(VEXA_BUILD_DIR) + "/e2e_install";
    char pattern[] = "/tmp/vexa_e2e.XXXXXX";
    // mkdtemp replaces the XXXXXX in the pattern in place, which is why the array then serves as
    // the directory name.
    if (!mkdtemp(pattern)) {
        setupError_ = "mkdtemp failed";
        return false;
    }
    root_ = pattern;
    logPath_ = root_ + "/service.log";
    errorPath_ = root_ + "/service.err";
    for (const char* dir : {"bin", "lib"}) {
        // cp -a keeps the file modes, so the copied programs stay executable.
        if (!runProgram({"/bin/cp", "-a", install + "/" + dir, root_ + "/"})) {
            setupError_ = "cannot copy " + install + "/" + dir + " (install the build there first)";
            return false;
        }
    }
    for (const char* dir : {"config", "home"})
        mkdir((root_ + "/" + dir).c_str(), 0755);
    // Applications of the client library read their settings from here; the
    // service's own file is written by each test.
    if (!runProgram({"/bin/cp", install + "/config/vexa_api.config", root_ + "/config/"})) {
        setupError_ = "cannot copy the client library's configuration";
        return false;
    }
    return true;
}

std::string ServiceHarness::writeFile(const std::string& relative, const std::string& text) const {
    std::string full = path(relative);
    std::ofstream(full, std::ios::binary | std::ios::trunc) << text;
    return full;
}

void ServiceHarness::writeServiceConfig(const std::string& json) const {
    writeFile("config/vexa_service.config", json);
}

bool ServiceHarness::start(const std::vector<std::string>& args, bool withInstallDir) {
    // ok_ false means the copy is incomplete. A positive pid_ means a started service has not been
    // reaped yet.
    if (!ok_ || pid_ > 0)
        return false;
    std::vector<std::string> argv{path("bin/vexadaemon")};
    argv.insert(argv.end(), args.begin(), args.end());
    pid_ = launch(argv[0], argv, withInstallDir);
    return pid_ > 0;
}

bool ServiceHarness::startWithArgv0(const std::string& argv0, const std::vector<std::string>& args) {
    if (!ok_ || pid_ > 0)
        return false;
    std::vector<std::string> argv{argv0};
    argv.insert(argv.end(), args.begin(), args.end());
    // The executed file is always this copy's bin/vexadaemon; only the argv[0] the program sees
    // changes.
    pid_ = launch(path("bin/vexadaemon"), argv, true);
    return pid_ > 0;
}

pid_t ServiceHarness::spawn(const std::string& program, const std::vector<std::string>& args) const {
    if (!ok_)
        return -1;
    std::vector<std::string> argv{path("bin/" + program)};
    argv.insert(argv.end(), args.begin(), args.end());
    return launch(argv[0], argv, true);
}

pid_t ServiceHarness::launch(const std::string& program, const std::vector<std::string>& argStrings,
                             bool withInstallDir) const {
    // Built before fork: the child only calls async-signal-safe functions.
    std::vector<std::string> envStrings;
    // HOME and VEXA_INSTALL_DIR are stripped from the inherited environment. Without
    // withInstallDir the child then has no VEXA_INSTALL_DIR at all rather than the test's own.
    for (char** e = environ; *e; ++e) {
        std::string entry = *e;
        if (entry.rfind("VEXA_INSTALL_DIR=", 0) == 0 || entry.rfind("HOME=", 0) == 0)
            continue;
        envStrings.push_back(entry);
    }
    if (withInstallDir)
        envStrings.push_back("VEXA_INSTALL_DIR=" + root_);
    envStrings.push_back("HOME=" + path("home"));
    std::vector<char*> argv, envp;
    for (const auto& s : argStrings)
        argv.push_back(const_cast<char*>(s.c_str()));
    argv.push_back(nullptr);
    // envp points into envStrings and argv into argStrings; both must outlive execve, which they
    // do because the child never returns from here.
    for (auto& s : envStrings)
        envp.push_back(&s[0]);
    envp.push_back(nullptr);

    pid_t child = fork();
    // The parent returns here with the child's pid, or -1 when fork failed.
    if (child != 0)
        return child;
    // O_APPEND lets the service and spawned programs share the log without overwriting each
    // other's lines.
    int logFd = open(logPath_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    int errorFd = separateErrors_ ? open(errorPath_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644) : logFd;
    int nullFd = open("/dev/null", O_RDONLY);
    // 126 marks a failure to prepare the child and 127 a failed execve, so a test can tell both
    // apart from the program's own exit codes.
    if (logFd < 0 || errorFd < 0 || nullFd < 0 || chdir(root_.c_str()) != 0)
        _exit(126);
    dup2(nullFd, 0);
    dup2(outputFd_ >= 0 ? outputFd_ : logFd, 1);
    dup2(errorFd, 2);
    execve(program.c_str(), argv.data(), envp.data());
    _exit(127);
}

RunResult ServiceHarness::run(const std::vector<std::string>& args, int timeoutMs, bool withInstallDir) {
    RunResult result;
    if (!start(args, withInstallDir))
        return result;
    // When the service outlives timeoutMs, status stays -1 and pid_ keeps it, so teardown still
    // kills it.
    result.status = waitExit(timeoutMs);
    result.output = log();
    return result;
}

bool ServiceHarness::signal(int sig) const {
    return pid_ > 0 && kill(pid_, sig) == 0;
}

int ServiceHarness::waitExit(int timeoutMs) {
    int status = waitChild(pid_, timeoutMs);
    // pid_ is cleared only once the child has been reaped, including the -2 case. On a timeout it
    // stays set, so signal and killLeftovers can still reach it.
    if (status != -1)
        pid_ = -1;
    return status;
}

int ServiceHarness::waitChild(pid_t pid, int timeoutMs) {
    if (pid <= 0)
        return -1;
    auto deadline = deadlineIn(timeoutMs);
    for (;;) {
        int status = 0;
        pid_t done = waitpid(pid, &status, WNOHANG);
        // WNOHANG makes waitpid return 0 while the child runs. A death by signal is reported as
        // -2.
        if (done == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
        // Any error other than an interrupted call, such as a pid that is not our child, ends the
        // wait with -1 at once.
        if (done < 0 && errno != EINTR)
            return -1;
        if (Clock::now() >= deadline)
            return -1;
        std::this_thread::sleep_for(kPoll);
    }
}

std::string ServiceHarness::log() const {
    return readWholeFile(logPath_);
}

std::string ServiceHarness::errorOutput() const {
    return readWholeFile(errorPath_);
}

long long ServiceHarness::logSize() const {
    struct stat info;
    // A log that does not exist yet counts as 0 bytes.
    return stat(logPath_.c_str(), &info) == 0 ? static_cast<long long>(info.st_size) : 0;
}

bool ServiceHarness::waitForLog(const std::string& text, int timeoutMs) const {
    auto deadline = deadlineIn(timeoutMs);
    for (;;) {
        // The whole log is reread on each poll, so text that a process wrote at any time is found.
        if (log().find(text) != std::string::npos)
            return true;
        if (Clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(kPoll);
    }
}

int ServiceHarness::countInLog(const std::string& text) const {
    std::string all = log();
    int count = 0;
    // Matches do not overlap: the search resumes after the end of each match, so "aa" occurs twice
    // in "aaaaa".
    for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + text.size()))
        ++count;
    return count;
}

std::vector<pid_t> ServiceHarness::findProcesses(const std::string& program) const {
    std::vector<pid_t> found;
    const std::string wanted = path("bin/" + program);
    for (pid_t pid : allPids()) {
        // Matching the full executable path leaves out the same programs run from other installs
        // or other harnesses. Zombies have ended and are skipped.
        if (exePathOf(pid) == wanted && processState(pid) != 'Z')
            found.push_back(pid);
    }
    return found;
}

bool ServiceHarness::isLockFree(const std::string& lockPath) {
    int fd = open(lockPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return true;
    // flock locks belong to the open file description, so this fresh open conflicts with a holder
    // even inside this process.
    bool free = flock(fd, LOCK_EX | LOCK_NB) == 0;
    close(fd);  // also releases the probe's own lock
    return free;
}

bool ServiceHarness::waitLockHeld(const std::string& lockPath, int timeoutMs) {
    auto deadline = deadlineIn(timeoutMs);
    for (;;) {
        if (!isLockFree(lockPath))
            return true;
        if (Clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(kPoll);
    }
}

bool ServiceHarness::waitProcessGone(pid_t pid, int timeoutMs) {
    auto deadline = deadlineIn(timeoutMs);
    for (;;) {
        char state = processState(pid);
        // 0 means the /proc entry is gone. A zombie or dead state counts as gone, since only its
        // parent can reap it.
        if (state == 0 || state == 'Z' || state == 'X')
            return true;
        if (Clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(kPoll);
    }
}

pid_t ServiceHarness::parentOf(pid_t pid) {
    std::string stat = readWholeFile("/proc/" + std::to_string(pid) + "/stat");
    size_t close = stat.rfind(')');
    if (close == std::string::npos)
        return -1;
    // After the last ')' come the state letter and then the parent id. operator>> skips the blanks
    // between them.
    std::istringstream fields(stat.substr(close + 1));
    char state = 0;
    long parent = -1;
    fields >> state >> parent;
    return static_cast<pid_t>(parent);
}

std::vector<std::string> ServiceHarness::commandLineOf(pid_t pid) {
    std::string raw = readWholeFile("/proc/" + std::to_string(pid) + "/cmdline");
    std::vector<std::string> args;
    std::string current;
    // Each argument ends with a NUL, so "a\0b\0" gives {"a", "b"}.
    for (char c : raw) {
        if (c == '\0') {
            args.push_back(current);
            current.clear();
        } else {
            current += c;
        }
    }
    return args;
}

std::set<std::string> ServiceHarness::varTmpEntries() {
    std::set<std::string> names;
    DIR* dir = opendir("/var/tmp");
    if (!dir)
        return names;
    while (struct dirent* entry = readdir(dir)) {
        if (std::strncmp(entry->d_name, "vexa_", 5) == 0)
            names.insert(entry->d_name);
    }
    closedir(dir);
    return names;
}

void ServiceHarness::killLeftovers() {
    // With no root_, path("bin/x") would be "/bin/x", and system programs could be matched and
    // killed.
    if (root_.empty())
        return;
    std::vector<pid_t> victims;
    for (const char* program : {"vexadaemon", "kindler"}) {
        for (pid_t pid : findProcesses(program))
            victims.push_back(pid);
    }
    // All pids are collected before any kill, so no kill can change what the search sees.
    for (pid_t pid : victims)
        kill(pid, SIGKILL);
    if (pid_ > 0) {
        // pid_ is our child and is reaped, leaving no zombie. The other victims may belong to
        // other parents, so their wait accepts a zombie.
        kill(pid_, SIGKILL);
        waitExit(5000);
    }
    for (pid_t pid : victims)
        waitProcessGone(pid, 5000);
}

void ServiceHarness::removeCreatedVarTmpFiles() const {
    for (const auto& name : varTmpEntries()) {
        if (varTmpBefore_.count(name))
            continue;
        const std::string path = "/var/tmp/" + name;
        // Plain files vanish with unlink. Linux reports EISDIR for a directory, and only that case
        // goes on to empty it one level deep before rmdir.
        if (unlink(path.c_str()) == 0 || errno != EISDIR)
            continue;
        // The sockets' directory and what is left in it.
        if (DIR* dir = opendir(path.c_str())) {
            while (struct dirent* entry = readdir(dir))
                unlink((path + "/" + entry->d_name).c_str());
            closedir(dir);
        }
        rmdir(path.c_str());
    }
}

}  // namespace e2e
