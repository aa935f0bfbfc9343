#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "utils/GlobalMutex.h"
#include "utils/LockFileSharing.h"
#include "utils/Singleton.h"

namespace vexa {

// The service's four lock files, through which other processes (the client
// library, a second service) learn whether a service is alive, ready, failed
// to start, or deciding to stop.
//
// Reach it through Singleton<ServiceDaemonHelper>::instance() (lock files
// under "/var/tmp"); tests may build their own over another directory. The
// files are opened close-on-exec, so started programs never inherit a lock.
// Destruction releases every lock still held, the start-exit lock last.
// Called from the main thread only.
class ServiceDaemonHelper {
public:
    static const char* const kDefaultLockDir;  // "/var/tmp"

    // Opens the lock files (alive, ready, failed, start-exit) under `lockDir`,
    // try-locks the alive one and gives all four the configured group and mode.
    // A file owned by a user who is neither root, this process's user nor a
    // member of the configured group is replaced (unlinked and created anew)
    // rather than used: the alive file before it is tried, the others once
    // the alive lock is held. Once it is, a service of root also takes over
    // every other user's file (see LockFileSharing::claimLockFile).
    explicit ServiceDaemonHelper(const std::string& lockDir = kDefaultLockDir);
    ~ServiceDaemonHelper();

    // True when this process holds the alive lock (no other service runs).
    // False as well when the alive file could not be opened (see
    // checkLockFiles()).
    bool isLocked() const { return aliveLocked_; }

    // True when all four lock files are open and owned by root, this
    // process's user or a member of the group. A file that is not (a link, a
    // FIFO, a directory or another non-regular file at the path, one this
    // process may not open, or a stranger's file it could not replace) gets
    // "Error: Lock file %s cannot be used; the service cannot start." The
    // service must not start then: without the file it could neither tell
    // its state nor keep clients out.
    bool checkLockFiles();

    // For the process holding the alive lock, before its sockets are
    // created: removes whatever was left at each path (no service listens
    // there while the alive lock is held), as a stranger's lock file is
    // replaced. False, with an "Error: " line per path naming its owner and
    // what helps, when one cannot be removed (another user's file in sticky
    // /var/tmp); the service must not start then.
    bool clearStaleSockets(const std::vector<std::string>& paths) const;

    // Gives the four files the group of security_settings.user_group (from the
    // installation's configuration file only) and mode 0660; files of another
    // member are left as they are, unless this process is root. A failure is
    // logged per file and otherwise ignored.
    void updateMutexFileAtrribute();

    // Takes the ready lock, held until the process ends; waits while another
    // holder (a probing client) has it. False when it could not be taken
    // (logged); the service must then not report itself ready.
    bool daemonReadyToServe();

    // Holds the failed lock 0.3 s, releases it and pauses 1 s, so a polling
    // client sees the failed start. Returns whether the lock was taken. When
    // the failed file could not be opened the failure cannot be signalled:
    // false at once, without the pauses (the start still fails).
    bool daemonFailedToStart();

    // Takes the start-exit lock, waiting while a starting client holds it,
    // for as long as `keepWaiting` (when given; asked every 20 ms) says so.
    // False when it could not be taken (the file is not open, logged at
    // start) or `keepWaiting` said no.
    bool daemonReadyToStop(const std::function<bool()>& keepWaiting = {});

    // For a stop that was asked for (SIGUSR1): takes the start-exit lock,
    // waiting at most `limit` for another holder. Past it, logs a warning
    // naming the holder where it can be told and returns false: the stop
    // goes on without the lock, as any member of the group can hold the file
    // for ever. True when taken.
    bool daemonReadyToStopWithin(std::chrono::milliseconds limit);

    // Releases the start-exit lock.
    void daemonCancelStop();

    // Logs "Info: VEXA Service stops normally."; releases nothing. Only for a
    // service that was ready: a failed start is not a normal stop.
    void daemonStop();

    // The group's rule for shared files, for the kindler's lock files.
    const LockFileSharing& sharing() const { return sharing_; }

    const std::string& getAlivePath() const { return alivePath_; }
    const std::string& getReadyPath() const { return readyPath_; }
    const std::string& getFailedPath() const { return failedPath_; }
    const std::string& getStartExitPath() const { return startExitPath_; }

private:
    bool ownerTrusted(GlobalMutex& mutex) const;

    // Constant after construction. Declared before the mutexes they name.
    const std::string alivePath_;
    const std::string readyPath_;
    const std::string failedPath_;
    const std::string startExitPath_;

    // Opened in this order; the destructor releases them all but start-exit
    // before the members close.
    GlobalMutex aliveMutex_;
    GlobalMutex readyMutex_;
    GlobalMutex failedMutex_;
    GlobalMutex startExitMutex_;

    // security_settings.user_group; "" for the default.
    const std::string group_;
    const LockFileSharing sharing_;
    bool aliveLocked_ = false;
};

}  // namespace vexa
