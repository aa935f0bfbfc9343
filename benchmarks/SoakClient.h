// One client process of the soak run, and the report line it hands back to
// the orchestrator over a pipe.
#pragma once

#include <cstdint>
#include <string>

namespace soak {

// CLOCK_MONOTONIC in nanoseconds: the same clock in every process, so a
// client's callback times compare with the orchestrator's kill times.
int64_t monotonicNs();

// What a client did, written as one "report ..." line when it ends by itself.
// A client killed by the orchestrator writes none.
struct ClientReport {
    int initStatus = 0;       // checkInitStatus()
    int loadStatus = 0;       // loadGraph(), when init succeeded
    int submitError = 0;      // first inferTaskAsync code other than 0 and -5
    long accepted = 0;        // inferTaskAsync returned 0
    long completed = 0;       // accepted tasks whose callback ran with status 0
    long lost = 0;            // accepted tasks whose callback ran with the lost-connection status
    long failed = 0;          // accepted tasks whose callback ran with another status
    long duplicates = 0;      // callbacks beyond the first of a task
    long missing = 0;         // accepted tasks whose callback never ran
    long unexpected = 0;      // callbacks of tasks that were not accepted
    int64_t lostFirstNs = 0;  // monotonic time of the first lost-connection callback
    int64_t lostLastNs = 0;   // and of the last one

    std::string format() const;
    // False when `line` is not a report line.
    bool parse(const std::string& line);
};

// The line a client writes once its first window of tasks is in flight.
extern const char* const kReadyLine;

struct ClientOptions {
    // A victim keeps `window` tasks in flight until it is killed (or its
    // connection is lost); a survivor submits `tasks` tasks, at most
    // `window` at a time, and waits for every callback.
    bool victim = false;
    long tasks = 24;
    int window = 8;
};

// Runs one client against the service named by VEXA_INSTALL_DIR, writing
// kReadyLine and then its report to `reportFd`. Returns the process's exit
// status: 0 when a report was written (whatever it says), 1 otherwise.
int runClient(const ClientOptions& options, int reportFd);

}  // namespace soak
