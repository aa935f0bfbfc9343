/*
 * Runs a fixed body in forked child processes that start together and each send back one
 * ChildReport. Three pipes connect them: a shared ready pipe that each child writes one byte to, a
 * shared go pipe whose write end the parent closes to release every child at once, and one report
 * pipe per child that carries the report as raw bytes. runChildren forks the children, waits for
 * all ready bytes before one deadline, releases them and calls whileRunning, then reads every
 * report before a second deadline. On any failure it kills and reaps every child it forked.
 */
#include "benchmarks/InferenceChildren.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>

namespace bench {

namespace {

// Reads exactly `size` bytes before the deadline; false on EOF, error or
// time-out.
bool readAll(int fd, void* buffer, size_t size, Clock::time_point deadline) {
    char* out = static_cast<char*>(buffer);
    size_t done = 0;
    while (done < size) {
        // The time left is recomputed on every pass, so repeated polls and partial reads all share
        // the one deadline.
        const double leftMs = microsBetween(Clock::now(), deadline) / 1000.0;
        if (leftMs <= 0) {
            return false;
        }
        pollfd entry{fd, POLLIN, 0};
        // The +1 ms keeps the timeout from truncating to 0: with 0.4 ms left, the int is 0 and
        // poll still waits 1 ms.
        const int rc = ::poll(&entry, 1, static_cast<int>(leftMs) + 1);
        if (rc < 0 && errno == EINTR) {
            continue;
        }
        if (rc == 0) {
            continue;  // the deadline check above ends the wait
        }
        if (rc < 0) {
            return false;
        }
        // Reads only the missing bytes; partial reads add up in `done` until `size` is reached.
        const ssize_t n = ::read(fd, out + done, size - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // A 0 here is EOF, for example a child that exited before it wrote its whole report.
        if (n <= 0) {
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

// Loops over partial writes and retries after EINTR; it gives up without a result on an error, so
// a lost transfer shows up only as a short read at the reader.
void writeAll(int fd, const void* buffer, size_t size) {
    const char* in = static_cast<const char*>(buffer);
    while (size > 0) {
        const ssize_t n = ::write(fd, in, size);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return;
        }
        in += n;
        size -= static_cast<size_t>(n);
    }
}

// Runs in the child right after fork and never returns: the child gets SIGKILL when the parent
// dies, runs `body` with a waitGo bound to the pipe ends, writes the report and exits.
[[noreturn]] void runChild(int index, const ChildBody& body, int readyFd, int goFd, int reportFd) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The library logs to standard output; the table owns it.
    ::dup2(STDERR_FILENO, STDOUT_FILENO);
    // The go read ends only with EOF, which needs every write end of the go pipe closed: each
    // child closed its copy after fork, and the parent closes its own once all children are ready.
    const WaitGo waitGo = [readyFd, goFd] {
        const char byte = 1;
        writeAll(readyFd, &byte, 1);
        char ignored;
        // The parent closes its end to say go; EOF is the signal.
        while (::read(goFd, &ignored, 1) < 0 && errno == EINTR) {
        }
        return Clock::now();
    };
    ChildReport report;
    try {
        // An exception from `body` still yields a report (ok 0), so the parent reads an error
        // instead of a missing report.
        report = body(index, waitGo);
    } catch (const std::exception& e) {
        report.ok = 0;
        setReportError(&report, std::string("exception: ") + e.what());
    }
    // The struct is sent as bytes; the parent reads sizeof(ChildReport), which matches because
    // both sides are the same binary.
    writeAll(reportFd, &report, sizeof(report));
    ::_exit(0);
}

// Sends every SIGKILL first and only then reaps, so no waitpid blocks on a child that is still
// running.
void killAll(const std::vector<pid_t>& pids) {
    for (pid_t pid : pids) {
        ::kill(pid, SIGKILL);
    }
    for (pid_t pid : pids) {
        ::waitpid(pid, nullptr, 0);
    }
}

}  // namespace

void setReportError(ChildReport* report, const std::string& text) {
    // snprintf cuts the text to fit the fixed error field and always ends it with a NUL; "%s"
    // keeps a '%' in the text from acting as a format.
    std::snprintf(report->error, sizeof(report->error), "%s", text.c_str());
}

void setReportLatencies(std::vector<double>* samples, ChildReport* report) {
    std::sort(samples->begin(), samples->end());
    report->samples = static_cast<long>(samples->size());
    // Index size/2 takes the upper middle: with 4 or 5 samples, index 2.
    report->median = (*samples)[samples->size() / 2];
    // With 1000 samples the index is 990; with 1 sample both terms are 0, so the value is never
    // read past the end.
    report->p99 = (*samples)[std::min(samples->size() - 1, samples->size() * 99 / 100)];
    report->completed = report->samples;
    report->ok = 1;
}

bool runChildren(int count, const ChildBody& body, double readyTimeoutSec, double reportTimeoutSec,
                 const std::function<void(Clock::time_point)>& whileRunning, std::vector<ChildReport>* reports,
                 std::string* error) {
    int ready[2];
    int go[2];
    // O_CLOEXEC acts only on exec, so after fork each child still closes the ends it does not use.
    if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(go, O_CLOEXEC) != 0) {
        *error = std::string("pipe: ") + std::strerror(errno);
        return false;
    }
    std::fflush(nullptr);  // nothing buffered is written twice
    std::vector<pid_t> pids;
    std::vector<int> reportFds;
    for (int i = 0; i < count; ++i) {
        int report[2];
        // Each child has its own report pipe, so the bytes of two reports never interleave.
        if (::pipe2(report, O_CLOEXEC) != 0) {
            *error = std::string("pipe: ") + std::strerror(errno);
            killAll(pids);
            return false;
        }
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::close(ready[0]);
            ::close(go[1]);
            ::close(report[0]);
            runChild(i, body, ready[1], go[0], report[1]);
        }
        ::close(report[1]);
        // A failed fork kills and reaps the children forked so far.
        if (pid < 0) {
            ::close(report[0]);
            *error = std::string("fork: ") + std::strerror(errno);
            killAll(pids);
            return false;
        }
        pids.push_back(pid);
        reportFds.push_back(report[0]);
    }
    ::close(ready[1]);
    ::close(go[0]);

    bool ok = true;
    // One deadline covers all children, not one per child.
    const Clock::time_point readyDeadline =
        Clock::now() + std::chrono::microseconds(static_cast<long>(readyTimeoutSec * 1e6));
    for (int i = 0; i < count && ok; ++i) {
        char byte;
        // Ready bytes come through one shared pipe; which child wrote a byte does not matter, and
        // i counts how many arrived.
        if (!readAll(ready[0], &byte, 1, readyDeadline)) {
            *error =
                "a child did not get ready in time (" + std::to_string(i) + " of " + std::to_string(count) + " were)";
            ok = false;
        }
    }
    ::close(ready[0]);
    if (!ok) {
        ::close(go[1]);
        killAll(pids);
        for (int fd : reportFds) {
            ::close(fd);
        }
        return false;
    }
    // Read just before the release; each child reads its own clock after its go read returns.
    const Clock::time_point start = Clock::now();
    ::close(go[1]);
    if (whileRunning) {
        whileRunning(start);
    }
    // The deadline counts from the start, so time spent in whileRunning counts against it.
    const Clock::time_point reportDeadline =
        start + std::chrono::microseconds(static_cast<long>(reportTimeoutSec * 1e6));
    reports->assign(count, ChildReport());
    // Reading goes on after a failure so that every report fd gets closed; *error names the last
    // child that failed.
    for (int i = 0; i < count; ++i) {
        if (!readAll(reportFds[i], &(*reports)[i], sizeof(ChildReport), reportDeadline)) {
            *error = "child " + std::to_string(i) + " gave no report";
            ok = false;
        }
        ::close(reportFds[i]);
    }
    if (!ok) {
        killAll(pids);
        return false;
    }
    // Reaped only after every report arrived; on success the children exit on their own after
    // writing.
    for (pid_t pid : pids) {
        ::waitpid(pid, nullptr, 0);
    }
    return true;
}

}  // namespace bench
