/*
 * Reads a process's open descriptor count, thread count and resident size from /proc, plus
 * voluntary context switches summed by thread name. readProcessFigures returns a default
 * ProcessFigures whenever the readings fail valid(). settlesBackTo rereads them until none is
 * above an earlier reading, allowing slack only on memory.
 */
#include "tests/e2e/support/ProcessFigures.h"

#include "tests/common/TestWait.h"

#include <dirent.h>

#include <cstring>
#include <fstream>
#include <sstream>

namespace e2e {

namespace {

// -1 when the directory cannot be opened, for example after the process has ended.
int countEntries(const std::string& dir) {
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) {
        return -1;
    }
    int count = 0;
    while (dirent* entry = readdir(d)) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
            ++count;
        }
    }
    closedir(d);
    return count;
}

// The number after `key` in a /proc status file, -1 when missing.
long statusValue(const std::string& status, const std::string& key) {
    // The leading newline makes the key match only at the start of a line, which is why callers
    // put "\n" before the file's text.
    size_t at = status.find("\n" + key);
    if (at == std::string::npos) {
        return -1;
    }
    // Parsing starts right after the key; >> skips the tab and spaces, so "\nVmRSS:\t  1234 kB"
    // gives 1234.
    std::istringstream in(status.substr(at + key.size() + 1));
    long value = -1;
    in >> value;
    return value;
}

}  // namespace

std::string ProcessFigures::text() const {
    std::ostringstream out;
    out << "fds=" << descriptors << " threads=" << threads << " rss=" << rssKiB << "KiB";
    return out.str();
}

ProcessFigures readProcessFigures(pid_t pid) {
    const std::string proc = "/proc/" + std::to_string(pid);
    std::ifstream in(proc + "/status");
    std::ostringstream text;
    // The "\n" lets a key on the first line be found too.
    text << "\n" << in.rdbuf();
    ProcessFigures figures;
    figures.descriptors = countEntries(proc + "/fd");
    figures.threads = static_cast<int>(statusValue(text.str(), "Threads:"));
    figures.rssKiB = statusValue(text.str(), "VmRSS:");
    if (!figures.valid()) {
        return ProcessFigures();
    }
    return figures;
}

std::map<std::string, long> readThreadSleeps(pid_t pid) {
    std::map<std::string, long> sleeps;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* d = opendir(tasks.c_str());
    if (d == nullptr) {
        return sleeps;
    }
    while (dirent* entry = readdir(d)) {
        // Skips "." and "..".
        if (entry->d_name[0] == '.') {
            continue;
        }
        std::ifstream in(tasks + "/" + entry->d_name + "/status");
        std::ostringstream text;
        text << "\n" << in.rdbuf();
        const std::string status = text.str();
        const size_t at = status.find("\nName:");
        const long voluntary = statusValue(status, "voluntary_ctxt_switches:");
        if (at == std::string::npos || voluntary < 0) {
            continue;  // the thread ended meanwhile
        }
        // 6 is the length of "\nName:". Only the name's first word is kept, and threads with the
        // same label add their counts together.
        std::istringstream name(status.substr(at + 6));
        std::string label;
        name >> label;
        sleeps[label] += voluntary;
    }
    closedir(d);
    return sleeps;
}

bool settlesBackTo(pid_t pid, const ProcessFigures& before, long rssSlackKiB, int timeoutMs, ProcessFigures* after) {
    // The check is repeated within timeoutMs; *after keeps the last reading for the caller's
    // message.
    return vexa_test::eventually(
        [&] {
            *after = readProcessFigures(pid);
            return after->valid() && after->descriptors <= before.descriptors && after->threads <= before.threads &&
                   after->rssKiB <= before.rssKiB + rssSlackKiB;
        },
        timeoutMs);
}

}  // namespace e2e
