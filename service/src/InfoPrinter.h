// Periodic status printing, status queries and the snapshot server.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "service/src/ListenerKeeper.h"
#include "service/src/PrintInfoListener.h"
#include "service/src/VexaStatus.h"
#include "utils/AccessController.h"
#include "utils/Semaphore.h"
#include "utils/ThreadAnnotations.h"

namespace IPC {
class Poller;
class ConnectionUDS;
struct PollEvent;
}  // namespace IPC

namespace vexa {

class ThreadPool;
class InfoPackage;
class InfoPrinter;

// Reports one part of a status query done exactly once: through report(), or
// when the reporter is destroyed unreported (its filler threw, or the closure
// holding it was dropped by a stopped pool), so no query waits for ever.
// Movable; a moved-from reporter reports nothing.
class StatusPartReporter {
public:
    // A null printer makes a reporter that reports nothing.
    StatusPartReporter(InfoPrinter* printer, std::shared_ptr<VexaStatus> status, std::string name);
    StatusPartReporter(StatusPartReporter&& other) noexcept = default;
    StatusPartReporter& operator=(StatusPartReporter&&) = delete;
    ~StatusPartReporter();

    // The status being filled; valid until report().
    VexaStatus& status() const { return *status_; }
    // InfoPrinter::enqueueQueryStatusDone(status, name); later calls do nothing.
    void report();

private:
    InfoPrinter* printer_;
    std::shared_ptr<VexaStatus> status_;
    std::string name_;
};

// The same for one source of a snapshot collection
// (InfoPrinter::enqueueUpdateInfoPackageDone).
class PackagePartReporter {
public:
    PackagePartReporter(InfoPrinter* printer, std::string name);
    PackagePartReporter(PackagePartReporter&& other) noexcept;
    PackagePartReporter& operator=(PackagePartReporter&&) = delete;
    ~PackagePartReporter();

    void report();

private:
    InfoPrinter* printer_;
    std::string name_;
    bool pending_ = true;
};

// The snapshot socket: every reader receives a frame (4-byte length in host
// order, then the serialized InfoPackage) as soon as it is accepted, then one
// per period while it stays connected.
//
// Thread "InfoServer" does all the work: accepting, reading and discarding
// what readers send (descriptors passed along are closed), collecting and
// writing. A write that stalls for the send time-out, or fails, drops the
// reader at once, so a reader that stops reading costs at most one time-out.
// While idle it wakes once per period: whether its socket file is still its
// own is looked at by a thread that wakes often anyway (watchSocket), which
// wakes this one only to bind the socket again.
class SnapshotServer {
public:
    // Fills the package; false when the collection was abandoned (nothing is
    // written then; the server drops the package, which lives on with any
    // source still holding it).
    using Collect = std::function<bool(const std::shared_ptr<InfoPackage>& package)>;

    struct Settings {
        std::string path;
        // Group and mode of the socket file.
        AccessAttribute access{"", "", -1};
        long periodMs = 5000;
        int sendTimeoutMs = 1000;
        // Readers beyond this are refused at once.
        size_t maxReaders = 64;
        bool processLog = false;
    };

    // Creates the socket file (group and mode set
    // before anyone can connect; a file of that name is replaced, never
    // followed), listens and starts the thread. Throws std::runtime_error
    // when the socket cannot be set up.
    SnapshotServer(Settings settings, Collect collect);
    // Ends the thread (within one wait or one collection) and joins it, then
    // closes every reader and removes the socket file. Idempotent; not from
    // the collect function.
    void stop();
    // stop().
    ~SnapshotServer();

    SnapshotServer(const SnapshotServer&) = delete;
    SnapshotServer& operator=(const SnapshotServer&) = delete;

    // Looks (at most once per 100 ms; cheaper calls return at once) whether
    // the socket file is still the listener's; when someone removed or
    // replaced it, wakes the server thread, which binds the socket again.
    // Any thread; nothing after stop(). Never throws.
    void watchSocket() EXCLUDES(watchMutex_);

    // Whole milliseconds from `now` to `deadline`, rounded up (0 once it
    // passed): a wait of that long never ends before the deadline.
    static long msUntil(std::chrono::steady_clock::time_point deadline, std::chrono::steady_clock::time_point now);

private:
    void routine();
    // Server thread: binds the socket again when it is no longer the
    // listener's (ListenerKeeper), and lets watchSocket look at the new one.
    void keepSocket() EXCLUDES(watchMutex_);
    void handleEvent(const IPC::PollEvent& event, const std::shared_ptr<InfoPackage>& package);
    // The new reader, or -1.
    int acceptReader();
    // Out of descriptors: says so once per episode and turns the pending
    // reader away with the spare descriptor, or, without one, stops watching
    // the listener for a moment, so the thread never spins on it.
    void acceptFailed();
    // Watches the listener again once its pause is over.
    void resumeListener();
    // How long the next wait may last: `left`, cut to the end of a pause.
    long waitMs(long left) const;
    void discardInput(int id);
    void dropReader(int id);
    // False when the collection was abandoned.
    bool publish(const std::shared_ptr<InfoPackage>& package, const std::vector<int>& to);

    // Constant after construction.
    const Settings settings_;
    const Collect collect_;

    std::atomic<bool> stopped_{false};
    // Set by watchSocket for the server thread.
    std::atomic<bool> keepRequested_{false};
    // Reset by stop() once the thread has gone (and watched_ is cleared).
    std::shared_ptr<IPC::Poller> poller_;
    std::shared_ptr<IPC::ConnectionUDS> listener_;
    // Server thread only.
    ListenerKeeper keeper_;
    std::set<int> readers_;
    bool abandoned_ = false;
    bool acceptFailing_ = false;
    // Zero while the listener is watched.
    std::chrono::steady_clock::time_point listenerPausedUntil_;

    // What watchSocket looks at: the current listener, null once stop()
    // began.
    Mutex watchMutex_;
    std::shared_ptr<IPC::ConnectionUDS> watched_ GUARDED_BY(watchMutex_);
    std::chrono::steady_clock::time_point nextWatch_ GUARDED_BY(watchMutex_);

    Mutex joinMutex_;  // serialises stop()
    std::thread thread_;
};

// One per service, built by the service assembly before every component
// that registers with it or reports a status part to it.
//
// Threads: the periodic thread (named after the printer) calls every
// listener's onPrintInfo() once per print interval between start() and
// stop(); the pool "InfoPrinter" (1 worker, bound 100) runs the status-query
// closures; the snapshot server's thread "InfoServer" collects packages.
// Every public call is thread-safe.
class InfoPrinter {
public:
    // Who fills each part of a status query and of a snapshot; the service
    // assembly fills every member. A printer whose queries and collections
    // never reach a part (tests) may leave it empty.
    struct Parts {
        // The finished status goes back to the requester.
        std::function<void(std::shared_ptr<VexaStatus> status, RequestPtr request)> answer;
        // Each fills its part of `status` and reports it done
        // (enqueueQueryStatusDone).
        std::function<void(std::shared_ptr<VexaStatus> status)> serviceFps;
        std::function<void(std::shared_ptr<VexaStatus> status)> devices;
        std::function<void(std::shared_ptr<VexaStatus> status)> graphs;
        std::function<void(std::shared_ptr<VexaStatus> status)> clients;
        // The client, device and graph sources report done
        // (enqueueUpdateInfoPackageDone) and hold the package until then; the
        // memory part is filled on the caller's thread and reports nothing.
        std::function<void(std::shared_ptr<InfoPackage> package)> packClients;
        std::function<void(std::shared_ptr<InfoPackage> package)> packDevices;
        std::function<void(std::shared_ptr<InfoPackage> package)> packGraphs;
        std::function<void(InfoPackage* package)> packMemory;
    };

    // Reads the print settings and starts the periodic thread, which waits
    // for start().
    explicit InfoPrinter(Parts parts, const char* name = "InfoPrinter");

    // Path of the snapshot socket, read by the first start(); for tests.
    static void setSnapshotSocketPath(const std::string& path);
    static std::string getSnapshotSocketPath();

    // Opens the snapshot socket (first call only) and wakes the periodic
    // thread; printing begins one interval later. Throws std::runtime_error
    // when the snapshot socket cannot be set up; printing is then not started.
    void start();
    // Ends the periodic thread (after the cycle it is running) and the
    // snapshot server, and joins both. Listeners are never called after it
    // returned. Idempotent.
    void stop();

    // SnapshotServer::watchSocket on the snapshot server, if it runs: called
    // by the request socket's listen thread, which wakes every 100 ms
    // anyway, so the snapshot server need not wake for it. Any thread.
    void watchSnapshotSocket();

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
    // filler. Fillers should hold a StatusPartReporter rather than call this.
    void enqueueQueryStatusDone(std::shared_ptr<VexaStatus> status, std::string name);

    // Fills `package` from the client, device, graph and memory parts (those
    // set in Parts) and returns true once all are in; false when stop() came
    // first (a late source may then still write the package, which it keeps
    // alive until it reported). One caller at a time.
    bool collectInfoPackage(const std::shared_ptr<InfoPackage>& package);
    // Called directly by each source of collectInfoPackage when its part is
    // in. Sources should hold a PackagePartReporter rather than call this.
    void enqueueUpdateInfoPackageDone(std::string name);

    // The print interval in whole seconds for a print_interval setting in ms:
    // 5 for 0 or below; 1 to 999 count as 1000 (logged).
    static long intervalSeconds(int printIntervalMs);

    ~InfoPrinter();
    InfoPrinter(const InfoPrinter&) = delete;
    InfoPrinter& operator=(const InfoPrinter&) = delete;

private:
    void periodicRoutine();
    void printListeners() REQUIRES(mutex_);
    void queryStatus(unsigned long queryType, RequestPtr request);
    void queryStatusDone(std::shared_ptr<VexaStatus> status);
    void startSnapshotServer();

    // Constant after construction.
    const Parts parts_;
    const std::string name_;
    bool debugProcess_ = false;
    long intervalSec_ = 5;

    Mutex mutex_;
    std::condition_variable_any wake_;
    bool started_ GUARDED_BY(mutex_) = false;
    std::vector<PrintInfoListener*> listeners_ GUARDED_BY(mutex_);
    std::atomic<bool> stopped_{false};

    Mutex threadMutex_;  // serialises start() and stop()
    std::thread periodicThread_;
    std::unique_ptr<SnapshotServer> snapshotServer_ GUARDED_BY(threadMutex_);

    Semaphore collectSemaphore_;
    std::unique_ptr<ThreadPool> pool_;
};

}  // namespace vexa
