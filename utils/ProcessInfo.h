// Other processes as /proc tells them: who they are and what they run, for
// telling the service from a process that only holds its locks.
#pragma once

#include <string>

namespace vexa {

// One process, as far as this process may read it.
struct ProcessIdentity {
    int pid = 0;
    // /proc's name for it (its comm); a process may set it to anything.
    std::string name;
    // The program file it runs, as a path; "" when that cannot be read
    // (another user's process, unless this process is root).
    std::string program;
    // Its first argument as given (may be anything).
    std::string command;
    // Its real user; -1 when unknown.
    long uid = -1;
    // False when the process is gone (or /proc is not mounted).
    bool found = false;

    // The file name of the program, or of the command when the program
    // cannot be read; "" when neither is known (also for a process that is
    // ending: its memory is gone, and with it both).
    std::string programName() const;
    // "process 1234 (program /usr/bin/sleep, user alice (1001))", for error
    // lines; "process 1234 (gone)" when it is no more.
    std::string describe() const;
};

// What /proc tells of process `pid`. Thread-safe; never fails (see found).
ProcessIdentity identifyProcess(int pid);

struct PeerCredentials;

// The state letter of process `pid` as /proc/<pid>/stat tells it (readable
// by every user, also for a process that is closed to its own user): 'R',
// 'S', 'D', 'T' (stopped by a signal), 't' (stopped by a tracer), 'Z'...;
// '\0' when the process is gone or the file cannot be read. Thread-safe.
char processState(int pid);

// Connects to the Unix socket at `path` and closes the connection at once,
// sending nothing: 1 with the listener's credentials in `*peer` (its pid is
// 0 for a process outside this pid namespace); 0 when nothing listens there
// (no socket, refused); -1 when it cannot be told. The listener sees a
// connection that ends without a word.
int probeListener(const std::string& path, PeerCredentials* peer);

}  // namespace vexa
