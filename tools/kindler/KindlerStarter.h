#pragma once

#include <memory>
#include <string>
#include <vector>

#include "utils/GlobalMutex.h"
#include "utils/LockFileSharing.h"
#include "utils/Singleton.h"
#include "utils/SubProcess.h"
#include "utils/ThreadAnnotations.h"

namespace vexa {

// Starts the kindler boot program ($VEXA_INSTALL_DIR/bin/kindler) as a child
// of the service, waits until it reports the devices booted, and optionally
// supervises it (restarted with "--recover" when it ends).
//
// The kindler tells its state only through lock files: it holds the alive
// lock for its whole life and takes the ready lock once booted. The launcher
// holds the start-exit lock from a successful launch until stop() or process
// end, so a second launcher cannot replace the kindler meanwhile.
//
// Reach it through Singleton<KindlerStarter>::instance() (lock files under
// "/var/tmp"). launch() and stop() are called from the main thread; every
// public call is serialised by one in-process lock, held for the whole of
// launch(), so stop() or setMointorMode() from another thread waits for it.
class KindlerStarter {
public:
    static const char* const kDefaultLockDir;  // "/var/tmp"

    // Opens the alive, ready and start-exit lock files (close-on-exec); a file
    // that cannot be opened (a planted link, a FIFO, a directory) is logged by
    // GlobalMutex and makes every launch() fail before anything is started or
    // stopped.
    explicit KindlerStarter(const std::string& lockDir = kDefaultLockDir);
    // Terminates a kindler that still runs (SIGTERM) and closes the lock files.
    ~KindlerStarter();

    KindlerStarter(const KindlerStarter&) = delete;
    KindlerStarter& operator=(const KindlerStarter&) = delete;

    // Supervision for the next start (service_settings.restart_terminated_kindler).
    void setMointorMode(bool on) EXCLUDES(mutex_);

    // Starts a kindler with these boot-config files and waits up to
    // `timeoutSec` seconds (0: one check; negative: no limit) until it is
    // ready. A kindler left over from another run is stopped first. True when
    // the kindler runs and is ready; false after "Error: Failed to start
    // kindler" (the start-exit lock is then released).
    bool launch(std::vector<std::string> bootConfigFiles, int timeoutSec, bool silent) EXCLUDES(mutex_);

    // For the one service: replaces a lock file of a user outside the
    // service's group (its locks could tell of a kindler that is none), takes
    // over another user's file when this is root's service, and gives the
    // three files the group and mode, so that the service another member of
    // the group starts later can use them (LockFileSharing::claimLockFile).
    void shareLockFiles(const LockFileSharing& sharing) EXCLUDES(mutex_);

    // Ends supervision (the kindler keeps running until process end) and
    // releases the start-exit lock.
    void stop() EXCLUDES(mutex_);

    // The kindler's command line without "--recover": program path,
    // "--auxiliary", "--silent" when silent, then "-c" and every boot-config
    // file when there is one. Empty when VEXA_INSTALL_DIR is not set.
    std::vector<std::string> buildCommandLine() EXCLUDES(mutex_);

private:
    // Each returns 0 or -1.
    int checkAndStartService() REQUIRES(mutex_);
    int startService() REQUIRES(mutex_);
    int createService() REQUIRES(mutex_);
    int waitServiceReady() REQUIRES(mutex_);
    // Waits, within the boot time-out, until no kindler holds the alive lock.
    int waitForLeftoverKindlerExit() REQUIRES(mutex_);
    // False, with an "Error: " line per file, when a lock file is not open.
    bool lockFilesOpen();
    std::vector<std::string> commandLine() const REQUIRES(mutex_);

    static std::string getKindlerPath();

    // Constant after construction; destroyed in the order start-exit, ready,
    // alive. Each GlobalMutex has its own in-process lock.
    const std::string alivePath_;
    const std::string readyPath_;
    const std::string startExitPath_;
    GlobalMutex aliveMutex_;
    GlobalMutex readyMutex_;
    GlobalMutex startExitMutex_;

    Mutex mutex_;

    // Set by launch() and setMointorMode().
    std::vector<std::string> bootConfigFiles_ GUARDED_BY(mutex_);
    std::unique_ptr<SubProcess> kindler_ GUARDED_BY(mutex_);
    bool monitorMode_ GUARDED_BY(mutex_) = true;
    int bootTimeoutSec_ GUARDED_BY(mutex_) = -1;
    bool silent_ GUARDED_BY(mutex_) = false;
};

}  // namespace vexa
