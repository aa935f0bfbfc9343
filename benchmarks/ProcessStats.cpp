/*
 * Reads what a process costs from /proc: its CPU ticks, faults, resident memory, threads,
 * descriptors, mappings and each thread's context switches, plus getrusage figures for this
 * process and thread. The small parsers return -1 or an empty string when a file is missing, so
 * readProcessStats can mark a process that has gone as invalid. forEachThread walks the task
 * directory, and both readProcessStats and readThreadSleeps use it.
 */
#include "benchmarks/ProcessStats.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace bench {

namespace {

int countEntries(const std::string& dir) {
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) {
        return -1;
    }
    int count = 0;
    while (dirent* entry = ::readdir(d)) {
        // Skips "." and ".." (and any other name that starts with a dot).
        if (entry->d_name[0] != '.') {
            ++count;
        }
    }
    ::closedir(d);
    return count;
}

// The number after `key` in a "Key:   value" file, -1 when absent.
long statusField(const std::string& path, const char* key) {
    std::ifstream in(path);
    const size_t keyLength = std::strlen(key);
    for (std::string line; std::getline(in, line);) {
        // The key must start the line; strtol skips the spaces after it, so "VmRSS:    1234 kB"
        // gives 1234.
        if (line.compare(0, keyLength, key) == 0) {
            return std::strtol(line.c_str() + keyLength, nullptr, 10);
        }
    }
    return -1;
}

// User + system ticks (fields 14 and 15 of /proc/<pid>/stat) and minor page
// faults (field 10); -1 ticks when unreadable.
long cpuTicks(pid_t pid, long* minorFaults) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The command name may hold spaces and parentheses: fields start after
    // the last ')'.
    const size_t close = text.rfind(')');
    // An empty text, as when the process is gone, has no ')' and gives -1.
    if (close == std::string::npos) {
        return -1;
    }
    // Skipping ") " makes the first token field 3, the state.
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    long utime = 0;
    long stime = 0;
    // Fields 3.. follow.
    for (int index = 3; index <= 15 && fields >> field; ++index) {
        if (index == 10) {
            *minorFaults = std::strtol(field.c_str(), nullptr, 10);
        } else if (index == 14) {
            utime = std::strtol(field.c_str(), nullptr, 10);
        } else if (index == 15) {
            stime = std::strtol(field.c_str(), nullptr, 10);
        }
    }
    return utime + stime;
}

// The first line of a /proc file, without its newline; empty when unreadable.
std::string firstLine(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

double cpuMicros(int who) {
    rusage usage{};
    ::getrusage(who, &usage);
    // Seconds and microseconds are summed separately: user 1 s + 600000 µs and system 0 s + 500000
    // µs give 1e6 + 1100000 = 2.1e6 µs.
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e6 +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
}

}  // namespace

double processCpuMicros() {
    return cpuMicros(RUSAGE_SELF);
}

double threadCpuMicros() {
    return cpuMicros(RUSAGE_THREAD);
}

ProcessStats readProcessStats(pid_t pid) {
    ProcessStats stats;
    const std::string base = "/proc/" + std::to_string(pid);
    const long ticks = cpuTicks(pid, &stats.minorFaults);
    stats.rssKiB = statusField(base + "/status", "VmRSS:");
    stats.threads = countEntries(base + "/task");
    stats.descriptors = countEntries(base + "/fd");
    // Any part that cannot be read gives a default ProcessStats with valid false, not partial
    // figures.
    if (ticks < 0 || stats.rssKiB < 0 || stats.threads < 0 || stats.descriptors < 0) {
        return ProcessStats();
    }
    // Ticks become seconds through the clock tick rate: 250 ticks at 100 per second give 2.5 s.
    stats.cpuSeconds = static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
    {
        std::ifstream maps(base + "/maps");
        for (std::string line; std::getline(maps, line);) {
            ++stats.mappings;
        }
    }
    forEachThread(pid, [&stats](const std::string&, const std::string& dir) {
        const std::string status = dir + "/status";
        const long voluntary = statusField(status, "voluntary_ctxt_switches:");
        const long involuntary = statusField(status, "nonvoluntary_ctxt_switches:");
        // A count that is missing (-1) adds nothing instead of lowering the sum.
        stats.contextSwitches += (voluntary > 0 ? voluntary : 0) + (involuntary > 0 ? involuntary : 0);
    });
    stats.valid = true;
    return stats;
}

void forEachThread(pid_t pid, const std::function<void(const std::string& tid, const std::string& dir)>& visit) {
    const std::string base = "/proc/" + std::to_string(pid) + "/task/";
    DIR* tasks = ::opendir(base.c_str());
    if (tasks == nullptr) {
        return;
    }
    while (dirent* entry = ::readdir(tasks)) {
        if (entry->d_name[0] != '.') {
            // The tid is the directory name itself; dir is the thread's path under task.
            visit(entry->d_name, base + entry->d_name);
        }
    }
    ::closedir(tasks);
}

std::vector<ThreadSleeps> readThreadSleeps(pid_t pid) {
    std::vector<ThreadSleeps> threads;
    forEachThread(pid, [&threads](const std::string& tid, const std::string& dir) {
        ThreadSleeps thread;
        thread.tid = static_cast<pid_t>(std::strtol(tid.c_str(), nullptr, 10));
        thread.voluntary = statusField(dir + "/status", "voluntary_ctxt_switches:");
        thread.name = firstLine(dir + "/comm");
        // A thread whose status or comm could not be read, for example one that ended during the
        // scan, is left out.
        if (thread.voluntary >= 0 && !thread.name.empty()) {
            threads.push_back(thread);
        }
    });
    // readdir gives no set order, so the threads are sorted by tid.
    std::sort(threads.begin(), threads.end(),
              [](const ThreadSleeps& a, const ThreadSleeps& b) { return a.tid < b.tid; });
    return threads;
}

std::string processName(pid_t pid) {
    return firstLine("/proc/" + std::to_string(pid) + "/comm");
}

}  // namespace bench
