// Makes sure one vexadaemon runs and is ready before a client connects.
#pragma once

#include "utils/GlobalMutex.h"
#include "utils/Singleton.h"
#include "utils/ThreadAnnotations.h"

namespace vexa {

// Process-wide (Singleton), created by the first client initialisation.
// Holds the four lock files shared with the service, opened close-on-exec:
//   "/var/tmp/vexa_start_exit.mutex"      held while a client checks/starts
//                                         a service, and by an exiting one
//   "/var/tmp/vexa_service_alive.mutex"   held by a running service
//   "/var/tmp/vexa_service_ready.mutex"   held by a serving service
//   "/var/tmp/vexa_service_failed.mutex"  held briefly by a failing service
// No state beyond them: each call probes the lock files afresh and releases
// every lock it took before returning.
//
// Thread-safety: bootService is serialised within the process by bootMutex_,
// across processes by the start-exit lock. Blocks the calling (application)
// thread for up to ~100 s while a service starts.
class ServiceStarter : public Singleton<ServiceStarter> {
public:
    // True when a service runs and is ready: started it from
    // $VEXA_INSTALL_DIR/bin/vexadaemon --daemon when none ran, then waited
    // for readiness (1000 probes 100 ms apart). False with
    // "Error: Failed to start VEXA Service" otherwise.
    bool bootService() EXCLUDES(bootMutex_);

    // Steps of bootService, called only by it (public for tests). 0 or -1.
    int checkAndStartService();
    int startService();
    int createService();
    int waitServiceReady();

private:
    friend class Singleton<ServiceStarter>;
    ServiceStarter();
    ~ServiceStarter();

    Mutex bootMutex_;
    GlobalMutex startExitLock_;
    GlobalMutex aliveLock_;
    GlobalMutex readyLock_;
    GlobalMutex failedLock_;
};

}  // namespace vexa
