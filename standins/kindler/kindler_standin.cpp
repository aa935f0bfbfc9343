// Stand-in for the kindler boot program, for machines without accelerators.
//
// It follows the kindler side of the lock-file protocol: it holds
// "/var/tmp/vexa_kindler_alive.mutex" for its whole life and takes
// "/var/tmp/vexa_kindler_ready.mutex" once it counts as booted.
//
// Command line: kindler [--auxiliary] [--silent] [-c FILE...] [--recover]
//
// Each boot-config file holds "key=value" lines ('#' starts a remark); later
// files override earlier ones. Keys (times in milliseconds):
//   boot_delay_ms          time before taking the ready lock (default 100)
//   never_ready            1: never take the ready lock
//   exit_after_ms          exit after this time (default -1: run until killed)
//   exit_status            status of that exit (default 0)
//   recover_exit_after_ms  used instead of exit_after_ms with --recover
//   recover_exit_status    used instead of exit_status with --recover
//   argv_log               file to which each run appends its arguments
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

const char* const kAliveLock = "/var/tmp/vexa_kindler_alive.mutex";
const char* const kReadyLock = "/var/tmp/vexa_kindler_ready.mutex";

struct Options {
    bool silent = false;
    bool recover = false;
    std::vector<std::string> configFiles;
};

struct Behaviour {
    long bootDelayMs = 100;
    bool neverReady = false;
    long exitAfterMs = -1;
    int exitStatus = 0;
    std::string argvLog;
};

bool parseArguments(int argc, char** argv, Options& options) {
    bool inConfigList = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--auxiliary") {
            inConfigList = false;
        } else if (arg == "--silent") {
            options.silent = true;
            inConfigList = false;
        } else if (arg == "--recover") {
            options.recover = true;
            inConfigList = false;
        } else if (arg == "-c") {
            inConfigList = true;
        } else if (inConfigList && !arg.empty() && arg[0] != '-') {
            options.configFiles.push_back(arg);
        } else {
            std::fprintf(stderr, "kindler: unknown argument '%s'\n", arg.c_str());
            return false;
        }
    }
    return true;
}

std::string trim(const std::string& text) {
    const char* blanks = " \t\r\n";
    size_t begin = text.find_first_not_of(blanks);
    if (begin == std::string::npos)
        return "";
    size_t end = text.find_last_not_of(blanks);
    return text.substr(begin, end - begin + 1);
}

bool readConfigFile(const std::string& path, std::map<std::string, std::string>& values) {
    std::ifstream in(path);
    if (!in) {
        std::fprintf(stderr, "kindler: cannot read boot config '%s'\n", path.c_str());
        return false;
    }
    std::string line;
    while (std::getline(in, line)) {
        line = trim(line.substr(0, line.find('#')));
        size_t eq = line.find('=');
        if (line.empty() || eq == std::string::npos)
            continue;
        values[trim(line.substr(0, eq))] = trim(line.substr(eq + 1));
    }
    return true;
}

long numberOr(const std::map<std::string, std::string>& values, const char* key, long fallback) {
    auto it = values.find(key);
    if (it == values.end())
        return fallback;
    try {
        return std::stol(it->second);
    } catch (const std::exception&) {
        std::fprintf(stderr, "kindler: bad number for %s\n", key);
        return fallback;
    }
}

Behaviour behaviourFrom(const std::map<std::string, std::string>& values, bool recover) {
    Behaviour b;
    b.bootDelayMs = numberOr(values, "boot_delay_ms", b.bootDelayMs);
    b.neverReady = numberOr(values, "never_ready", 0) != 0;
    b.exitAfterMs = numberOr(values, "exit_after_ms", b.exitAfterMs);
    b.exitStatus = static_cast<int>(numberOr(values, "exit_status", b.exitStatus));
    if (recover) {
        b.exitAfterMs = numberOr(values, "recover_exit_after_ms", b.exitAfterMs);
        b.exitStatus = static_cast<int>(numberOr(values, "recover_exit_status", b.exitStatus));
    }
    auto log = values.find("argv_log");
    if (log != values.end())
        b.argvLog = log->second;
    return b;
}

void appendArgvLog(const std::string& path, int argc, char** argv) {
    std::string line;
    for (int i = 1; i < argc; ++i) {
        if (i > 1)
            line += ' ';
        line += argv[i];
    }
    line += '\n';
    // One write with O_APPEND keeps lines of concurrent runs whole.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) {
        std::fprintf(stderr, "kindler: cannot open argv log '%s': %s\n", path.c_str(), std::strerror(errno));
        return;
    }
    ssize_t written = ::write(fd, line.data(), line.size());
    (void)written;
    ::close(fd);
}

// Returns the descriptor holding the lock, or -1. Only a regular file is
// used: a symbolic link planted at the shared path is never followed, and a
// FIFO cannot block the open.
int holdLock(const char* path) {
    int fd = ::open(path, O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0660);
    if (fd < 0) {
        std::fprintf(stderr, "kindler: cannot open %s: %s\n", path, std::strerror(errno));
        return -1;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        std::fprintf(stderr, "kindler: %s is not a regular file\n", path);
        ::close(fd);
        return -1;
    }
    while (::flock(fd, LOCK_EX) != 0) {
        if (errno != EINTR) {
            std::fprintf(stderr, "kindler: cannot lock %s: %s\n", path, std::strerror(errno));
            ::close(fd);
            return -1;
        }
    }
    return fd;
}

void sleepMs(long ms) {
    if (ms > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (!parseArguments(argc, argv, options))
        return 1;

    std::map<std::string, std::string> values;
    for (const auto& file : options.configFiles) {
        if (!readConfigFile(file, values))
            return 1;
    }
    Behaviour behaviour = behaviourFrom(values, options.recover);
    if (!behaviour.argvLog.empty())
        appendArgvLog(behaviour.argvLog, argc, argv);

    // Descriptors stay open (and the locks held) until the process ends.
    if (holdLock(kAliveLock) < 0)
        return 1;
    auto start = std::chrono::steady_clock::now();

    if (!behaviour.neverReady) {
        sleepMs(behaviour.bootDelayMs);
        if (holdLock(kReadyLock) < 0)
            return 1;
        if (!options.silent)
            std::printf("kindler: devices booted%s\n", options.recover ? " (recovered)" : "");
        std::fflush(stdout);
    }

    if (behaviour.exitAfterMs < 0) {
        for (;;)
            ::pause();
    }
    auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    sleepMs(behaviour.exitAfterMs - elapsed);
    return behaviour.exitStatus;
}
