// A child process with an optional supervisor that restarts it.
#pragma once

#include "utils/ThreadAnnotations.h"

#include <chrono>
#include <condition_variable>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace vexa {

// One child program, started directly (no shell, no PATH search) with the
// stored argument vector (program path first). The child gets SIGTERM when
// the thread that started it ends, and so when this process ends in any way,
// SIGKILL included: start it from a thread that lives as long as the child
// should (the supervisor does, for the children it restarts).
//
// Supervision (enableDaemon(true)) runs one thread that reaps the child and
// restarts it whenever it ends, appending "--recover" once to the arguments.
// The supervisor thread is named "SubProcMonitor" and recorded in
// "thread.info" (in the working directory).
// A child that exits with status 2 ends supervision; if it had already been
// restarted, SIGUSR1 is sent to this process (the service stops on it). A
// child that ended within 1 s of its start is restarted only after about 1 s.
// A restart that cannot start the child ends supervision.
//
// Thread-safe: the child's pid and whether it was reaped are kept under one
// lock, and a reaped pid is never signalled. Only the supervisor (or the
// destructor, when there is none) reaps the child.
class SubProcess {
public:
    explicit SubProcess(std::vector<std::string> args);
    // Switches supervision off, sends SIGTERM to a running child, waits up to
    // 5 s for it (and the supervisor) to end, then SIGKILLs it and reaps it.
    ~SubProcess();

    SubProcess(const SubProcess&) = delete;
    SubProcess& operator=(const SubProcess&) = delete;

    // Stores `silent` (kept for restarts) and starts the child. False with
    // an error line for an empty argument vector ("create Daemon failed with
    // empty argument vector"), a failed fork ("Failed to start subprocess")
    // or while a previous child still runs. A program that cannot be executed
    // still returns true: the child writes "Failed to start subprocess" and
    // exits with status 1.
    bool execute(bool silent);

    // True while the child started last has not been reaped or terminated
    // (an ended but unreaped child counts as alive).
    bool poll();

    // Switches supervision. Asking for the current state: true, no change.
    // Otherwise false when poll() is false (except that switching off during
    // the back-off before a restart is accepted and cancels the restart);
    // else true, and switching on starts the supervisor thread, switching off
    // lets it end after the child's next exit without a restart.
    bool enableDaemon(bool on);

    // Sends SIGTERM to a live child and forgets it (poll() is false after);
    // logs DEBUG "Poll Failed.\n" when there is none. Switch supervision off
    // first, or the child is restarted.
    void terminate();

private:
    using Clock = std::chrono::steady_clock;

    bool executeLocked() REQUIRES(mutex_);
    bool pollLocked() REQUIRES(mutex_);
    void startSupervisorLocked() REQUIRES(mutex_);
    void superviseRoutine();
    // Waits for the current child to end and reaps it; returns its wait
    // status, or -1 when there was no child.
    int waitAndReap(pid_t pid) EXCLUDES(mutex_);
    // Decides after a child's end; false ends supervision.
    bool prepareRestart(int status, unsigned restarts, bool* raiseStop) EXCLUDES(mutex_);
    void reapWithoutSupervisor() EXCLUDES(mutex_);

    Mutex mutex_;
    std::condition_variable_any changed_;  // supervision switched or supervisor ended

    // State below is protected by mutex_.
    pid_t pid_ GUARDED_BY(mutex_) = -1;           // last child; -1 once reaped
    bool terminated_ GUARDED_BY(mutex_) = false;  // SIGTERM sent by terminate()
    bool silent_ GUARDED_BY(mutex_) = true;
    bool supervised_ GUARDED_BY(mutex_) = false;
    bool supervisorRunning_ GUARDED_BY(mutex_) = false;
    bool stopping_ GUARDED_BY(mutex_) = false;  // destructor under way
    std::vector<std::string> args_ GUARDED_BY(mutex_);
    Clock::time_point startedAt_ GUARDED_BY(mutex_);
    std::thread supervisor_ GUARDED_BY(mutex_);
};

}  // namespace vexa
