// Makes sure one vexadaemon runs and serves before a client connects.
#pragma once

#include <memory>

#include "utils/Singleton.h"
#include "utils/ThreadAnnotations.h"

namespace vexa {

// The client's side of the lock-file protocol shared with the service
// (alive, ready, failed and start-exit locks under "/var/tmp"): finds out
// whether a service runs, starts "$VEXA_INSTALL_DIR/bin/vexadaemon --daemon"
// when none does, and waits until it reports ready or failed.
//
// Reach it through Singleton<ServiceStarter>::instance(). Thread-safe: the
// threads of one process boot one at a time, processes one at a time through
// the start-exit lock, so at most one service is started.
class ServiceStarter : public Singleton<ServiceStarter> {
public:
    // True when a service runs and is ready (whether this call started it
    // or not). False, with "Error: Failed to start VEXA Service", when it
    // could not be started, failed its start, or did not become ready within
    // about 100 s (such a service is left running). Blocks meanwhile, also
    // while another process starts a service or an idle one exits.
    //
    // The lock files are opened for the call and closed before it returns,
    // so no lock is left held and lock files that were removed and created
    // again since the last call are seen as they are now. A lock file that
    // cannot be opened (a link or other non-regular file planted at its
    // path) fails the call: it could not tell a running service. The started
    // program inherits no descriptor of this process beyond standard input
    // (the null device), output and error.
    bool bootService() EXCLUDES(bootMutex_);

private:
    friend class Singleton<ServiceStarter>;
    struct LockFiles;

    ServiceStarter();
    ~ServiceStarter();

    // The steps of bootService, each 0 or -1 (logged).
    // Holds the start-exit lock around startService and waitServiceReady.
    int checkAndStartService() REQUIRES(bootMutex_);
    // 0 when a service runs or one was started; *started tells which.
    int startService(bool* started) REQUIRES(bootMutex_);
    // Starts the installed program in the background.
    int createService();
    // Probes the ready and failed locks every 100 ms, at most 1000 times.
    // A service found running (not started by this call) that is gone
    // before it became ready is started once more rather than waited for
    // in vain.
    int waitServiceReady(bool started) REQUIRES(bootMutex_);

    Mutex bootMutex_;
    // Open only during bootService.
    std::unique_ptr<LockFiles> locks_ GUARDED_BY(bootMutex_);
};

}  // namespace vexa
