// Periodic status printing and status queries.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "service/src/PrintInfoListener.h"
#include "utils/Semaphore.h"
#include "utils/ThreadAnnotations.h"
#include "service/src/VexaStatus.h"

namespace vexa {

template <class T>
class Singleton;
class ThreadPool;
class InfoPackage;

// Process-wide, reached through Singleton<InfoPrinter>::instance() and
// created by the first component that needs it.
//
// Threads: the periodic thread (named after the printer) calls every
// listener's onPrintInfo() once per print interval between start() and
// stop(); the pool "InfoPrinter" (1 worker, bound 100) runs the status-query
// closures. Every public call is thread-safe.
class InfoPrinter {
public:
    // Wakes the periodic thread; printing begins one interval later.
    void start();
    // Ends the periodic thread (after the cycle it is running) and joins it.
    // Listeners are never called after it returned. Idempotent.
    void stop();

    // False for null or a listener already registered. Not from onPrintInfo().
    bool registerListener(PrintInfoListener* listener);
    // Null or unknown does nothing. Not from onPrintInfo().
    void unregisterListener(PrintInfoListener* listener);

    // Pool: asks every part the query type selects (bit 1 selects all) and,
    // when the last one reported, hands the status and `request` to the
    // result dispatcher. A query type that selects no part is answered at once
    // with an empty status.
    void enqueueQueryStatus(unsigned long queryType, RequestPtr request);
    // One part of `status` is written; runs on the filler's thread (the last
    // part queues the response on the result dispatcher). `name` names the
    // filler.
    void enqueueQueryStatusDone(std::shared_ptr<VexaStatus> status, std::string name);

    // Fills `package` from the client, device, graph and memory parts and
    // returns once all are in. One caller at a time.
    void collectInfoPackage(InfoPackage* package);
    // Called directly by each source of collectInfoPackage when its part is in.
    void enqueueUpdateInfoPackageDone(std::string name);

    ~InfoPrinter();
    InfoPrinter(const InfoPrinter&) = delete;
    InfoPrinter& operator=(const InfoPrinter&) = delete;

private:
    friend class Singleton<InfoPrinter>;
    explicit InfoPrinter(const char* name = "InfoPrinter");

    void periodicRoutine();
    void printListeners() REQUIRES(mutex_);
    void queryStatus(unsigned long queryType, RequestPtr request);
    void queryStatusDone(std::shared_ptr<VexaStatus> status);

    // Constant after construction.
    const std::string name_;
    bool debugProcess_ = false;
    long intervalSec_ = 5;

    Mutex mutex_;
    std::condition_variable_any wake_;
    bool started_ GUARDED_BY(mutex_) = false;
    std::vector<PrintInfoListener*> listeners_ GUARDED_BY(mutex_);
    std::atomic<bool> stopped_{false};

    Mutex threadMutex_;  // serialises stop() joins
    std::thread periodicThread_;

    Semaphore collectSemaphore_;
    std::unique_ptr<ThreadPool> pool_;
};

}  // namespace vexa
