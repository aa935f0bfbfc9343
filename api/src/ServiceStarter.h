// Makes sure one vexadaemon runs and serves before a client connects.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "api/src/ServicePeer.h"
#include "utils/Singleton.h"
#include "utils/ThreadAnnotations.h"

namespace vexa {

class GlobalMutex;
struct LockHolder;

// The client's side of the lock-file protocol shared with the service
// (alive, ready, failed and start-exit locks under "/var/tmp"): finds out
// whether a service runs, starts "$VEXA_INSTALL_DIR/bin/vexadaemon --daemon"
// when none does, and waits until it reports ready or failed.
//
// Reach it through Singleton<ServiceStarter>::instance(). Thread-safe: the
// threads of one process boot one at a time, processes one at a time through
// the start-exit lock, so at most one service is started.
class ServiceStarter : public Singleton<ServiceStarter> {
    struct LockFiles;

public:
    // True when a service runs and is ready (whether this call started it
    // or not). False, with "Error: Failed to start VEXA Service", when it
    // could not be started, failed or ended during its start, or did not
    // become ready within about 100 s (such a service is left running), or
    // the start-exit lock stayed held beyond the wait limit. Blocks
    // meanwhile, also while another process starts a service or an idle one
    // exits.
    //
    // The lock files are opened for the call and closed before it returns,
    // so no lock is left held and lock files that were removed and created
    // again since the last call are seen as they are now. A lock file that
    // cannot be opened (a link or other non-regular file planted at its
    // path) fails the call: it could not tell a running service. The started
    // program inherits no descriptor of this process beyond standard input
    // (the null device), output and error.
    //
    // Only root, `serviceUser` and the members of the installation's group
    // (security_settings.user_group, see serviceTrustOf) may use the
    // service: any other user fails with an "Error: " line naming the group,
    // before any lock file is opened or created. Lock files must belong to
    // root, to this process's user, to `serviceUser` or to a member of that
    // group (see isTrustedServiceUser): one of any other user fails the call
    // with an "Error: " line naming the file, its owner and the group, as
    // its locks could be held by anyone posing as the service.
    //
    // Lock files of this process's user get that group and mode 0660, as
    // the service gives them, so that every member can open them.
    //
    // A ready or alive lock held by a process that does not run the
    // service's program (its program file, or its command where the program
    // cannot be read) fails the call at once with an "Error: " line naming
    // that process: no service stands behind it. A service is taken as
    // ready only when the holder of the ready lock listens on the service's
    // socket (decideListener; another process's listener there is tried
    // again at once). Where the holder cannot be seen (another pid
    // namespace), only a listener of root, this user or `serviceUser` is
    // taken for it; a member's listener fails the call after 2 s with an
    // "Error: " line saying why and what helps.
    //
    // A ready service is joined even while another process holds the
    // start-exit lock for more than 2 s (a service stops only under that
    // lock, so it cannot stop meanwhile), unless the service took that lock
    // itself (it is stopping); a descriptor of the lock file that a client
    // passed to the service does not count. The returned hold then holds
    // nothing. A holder that lets go just then can leave a window in which
    // an idle service stops before this client registered.
    bool bootService(const std::string& serviceUser = "") EXCLUDES(bootMutex_);

    // Keeps the start-exit lock of a successful boot until destroyed.
    class StartExitHold {
    public:
        ~StartExitHold();
        StartExitHold(const StartExitHold&) = delete;
        StartExitHold& operator=(const StartExitHold&) = delete;

    private:
        friend class ServiceStarter;
        explicit StartExitHold(std::unique_ptr<LockFiles> files);
        std::unique_ptr<LockFiles> files_;
    };

    // As bootService, but a successful boot keeps the start-exit lock until
    // the returned hold is destroyed; null when the boot failed. A client
    // holds it until it has registered: an idle service decides to stop
    // under that lock, so it cannot stop between the boot and the
    // registration, and a client that finds it stopping waits until it has
    // gone and starts the next one. Destroy the hold soon: every other
    // client's boot waits for it.
    std::unique_ptr<StartExitHold> bootAndHold(const std::string& serviceUser = "") EXCLUDES(bootMutex_);

    // How long bootService waits for the start-exit lock while a service is
    // starting or stopping before it fails with an "Error: " line naming the
    // lock file and, where it can be found, the holder's pid, program and
    // user (LockHolderSearch). A holder this process cannot see (another
    // pid namespace) is told of after 5 s with a warning saying how long the
    // call still waits and what helps. Two minutes by default: longer than
    // a starting client or an exiting service holds it. Tests shorten it.
    void setStartExitWaitLimit(std::chrono::milliseconds limit) EXCLUDES(bootMutex_);

private:
    friend class Singleton<ServiceStarter>;

    ServiceStarter();
    ~ServiceStarter();

    enum class StartExit { kTaken, kReadyServiceFound, kFailed };

    // The steps of bootService, each 0 or -1 (logged).
    // Holds the start-exit lock around startService and waitServiceReady.
    int checkAndStartService() REQUIRES(bootMutex_);
    // Takes the start-exit lock. While another process holds it: a ready
    // service that is not itself the holder is joined once that holder has
    // kept the lock for 2 s (kReadyServiceFound, the lock not taken); a
    // holder that is left alone with no service alive for 10 s, or any
    // holder beyond the wait limit, fails the call with an "Error: " line
    // naming its pid, program and user, or, for a holder that cannot be
    // named, the lock file and how to find the holder (kFailed, as when the
    // file is not usable). A holder that cannot be seen keeps the wait going
    // to the limit (a service may be starting where it runs).
    StartExit lockStartExit() REQUIRES(bootMutex_);
    // The warning for a start-exit holder this client cannot see, with the
    // time `left` to wait.
    static void tellUnseenHolder(const std::string& path, std::chrono::steady_clock::duration left);
    // The pid of a ready service: the holder of the ready lock runs the
    // service's program and listens on the service's socket
    // (decideListener). 0 when none, or where it cannot be seen.
    int readyServicePid() REQUIRES(bootMutex_);
    // 0 when a service runs or one was started; *started tells which.
    int startService(bool* started) REQUIRES(bootMutex_);
    // Starts the installed program in the background.
    int createService();
    // Probes the ready and failed locks every 100 ms, at most 1000 times.
    // A starting service found stopped by a signal (state T, looked at once
    // the wait has lasted 1.5 s) fails the wait at once.
    // A service found running (not started by this call) that is gone
    // before it became ready is started once more rather than waited for
    // in vain; one started by this call that ends before it is ready fails
    // the wait at once ("Error: VEXA Service ended while starting.").
    int waitServiceReady(bool started) REQUIRES(bootMutex_);

    // True, with an "Error: " line naming the file at `path` and the
    // process's pid, program and user, when `holder` of its lock is a
    // process that does not run the service's program
    // (LockFileSharing::runsServiceProgram).
    static bool heldByAnotherProgram(const std::string& path, const LockHolder& holder);

    // True, with an "Error: " line naming the process and its user, when
    // `aliveHolder`, the taker of the alive lock, is stopped by a signal
    // (state T): a service that will not become ready until continued.
    static bool stoppedWhileStarting(const LockHolder& aliveHolder);

    // Tells when a service started by this call may have ended: its alive
    // lock was seen held and is not now, or was not seen held within a grace
    // period. The caller confirms by trying the lock.
    class StartWatch {
    public:
        // `aliveHolder`: the pid of the alive lock's holder now (LockHolder::pid).
        bool ended(int aliveHolder);

    private:
        std::chrono::steady_clock::time_point startedAt_ = std::chrono::steady_clock::now();
        bool aliveSeen_ = false;
    };

    Mutex bootMutex_;
    std::chrono::milliseconds startExitWaitLimit_ GUARDED_BY(bootMutex_){std::chrono::minutes(2)};
    // Open only during bootService.
    std::unique_ptr<LockFiles> locks_ GUARDED_BY(bootMutex_);
    // Whom the current boot trusts.
    ServiceTrust trust_ GUARDED_BY(bootMutex_);
};

}  // namespace vexa
