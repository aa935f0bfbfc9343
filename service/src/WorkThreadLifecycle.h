// The life of a device manager's work threads: opened on a device, serving,
// taken out of service (plug-out, device failure), removed once their
// scheduler has emptied them, and opened again.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "service/src/DeviceSchedulerBase.h"
#include "service/src/TaskManagerBase.h"
#include "service/src/WorkThread.h"
#include "utils/Semaphore.h"
#include "utils/ThreadAnnotations.h"

namespace vexa {

// Holds the work-thread tables of one device manager under one lock. A work
// thread taken out of service stays in the tables until removeWorkerDone has
// run for it, and only then may a new work thread of the same device be
// created. Lock order: the owner's callers' locks, this lock, a scheduler's
// request lock, a work thread's lock.
class WorkThreadLifecycle {
public:
    // What the device manager does for the lifecycle.
    class Owner {
    public:
        virtual ~Owner() = default;
        // One attempt to make and open the device's work thread; null or not
        // ready when the device did not open. Throws (std::system_error) when
        // the service is short of what a work thread needs, its threads.
        virtual WorkThreadPtr makeWorkThread(const std::string& deviceName, int subclass) = 0;
        // Under the lifecycle's lock: gives a new work thread to a scheduler.
        virtual void assignWorker(const WorkThreadPtr& worker) = 0;
        // Under the lifecycle's lock: `scheduler` is asked to empty `worker`.
        virtual void releaseWorker(const WorkThreadPtr& worker, DeviceSchedulerBase* scheduler) = 0;
        // Queues removeWorkerDone, never waiting for room.
        virtual void queueRemoveWorkerDone(WorkThreadPtr worker) = 0;
        // Queues deviceFailed, never waiting for room.
        virtual void queueDeviceFailed(WorkThreadRef worker) = 0;
        // `fail`: graphs whose tasks must fail if they run nowhere any more;
        // `cached`: graphs the removed device cached.
        virtual void reportGraphsLeft(const std::vector<GraphPtr>& fail, const std::vector<GraphPtr>& cached) = 0;
        // A device serves again: graphs whose tasks were failed for want of
        // one may take tasks again.
        virtual void reportGraphsBack(const std::vector<GraphPtr>& graphs) = 0;
        // A failed device was reset: open it again on a thread of its own.
        virtual void reopenDevice(const std::string& deviceName) = 0;
        // The device could not be opened for want of threads or descriptors
        // and is given up for now: createWorkThread it again after a pause,
        // once descriptors are free.
        virtual void openLater(const std::string& deviceName) = 0;
        // Waits `pause` before a device is tried again; false, as soon as it
        // is, when the owner stops (the device is then given up).
        virtual bool pauseBeforeRetry(std::chrono::milliseconds pause) = 0;
        // The process is, or was a moment ago, short of descriptors: a device
        // library may have failed for want of them, not the device.
        virtual bool descriptorsShort() = 0;
    };

    // `owner` outlives the lifecycle.
    explicit WorkThreadLifecycle(Owner& owner);
    WorkThreadLifecycle(const WorkThreadLifecycle&) = delete;
    WorkThreadLifecycle& operator=(const WorkThreadLifecycle&) = delete;

    // Caller's thread: opens the device (two attempts 1 s apart, then a
    // hardware reset by its id when known) and gives the work thread to the
    // owner. Waits first for an old work thread of the device to go; returns
    // at once when a creation for the device is already under way. A work
    // thread that cannot be made for want of threads, or a device that does
    // not open while descriptors are short, gives the device up as
    // giveUpReturn does, without a reset, and asks the owner to open it
    // later. Never call it from the pool that runs removeWorkerDone.
    void createWorkThread(const std::string& deviceName, int subclass) EXCLUDES(mutex_);
    // Takes the device's work thread out of service and counts one reset of
    // the device.
    void removeResetWorker(const std::string& deviceName) EXCLUDES(mutex_);
    // The owner's pool: a scheduler emptied `worker` (see
    // DeviceManager::enqueueRemoveWorkerDone).
    void removeWorkerDone(const WorkThreadPtr& worker) EXCLUDES(mutex_);
    // The owner's pool: the device of `ref` failed (see
    // DeviceManager::enqueueDeviceFailed).
    void deviceFailed(const WorkThreadRef& ref) EXCLUDES(mutex_);
    // A reset device cannot be opened again for now: it is given up as a
    // failed creation gives it up (its resets joined are told -4, its graphs
    // fail when no other device serves or can come back), until a later
    // createWorkThread brings it back.
    void giveUpReturn(const std::string& deviceName) EXCLUDES(mutex_);
    // Scheduler `holder` of the owner (below kMaxHolders) loaded the graph
    // (its load reported 0), or unloaded it (the whole graph, or one device
    // tag of it). While any holder has it loaded its tasks fail once no
    // device serves or can come back, also when no device holds it then
    // (switched out). Neither walks the other graphs loaded.
    static constexpr unsigned kMaxHolders = 32;
    void graphLoaded(const GraphPtr& graph, unsigned holder) EXCLUDES(loadedMutex_);
    void graphUnloaded(const GraphPtr& graph, unsigned holder) EXCLUDES(loadedMutex_);
    // From now on removals report nothing to the owner (its components may
    // be gone: process exit).
    void stopReporting() { reporting_.store(false); }
    // debug_settings.debug_process.device_manager; set before any creation.
    void setDebugProcessEnabled(bool enabled) { debugProcessEnabled_ = enabled; }
    // Takes every serving work thread out of the tables and their devices
    // out of every graph, for the owner's destructor; their removal is not
    // reported. The caller drops them out of every lock (a work thread joins
    // its pools as it goes).
    std::vector<WorkThreadPtr> takeServing() EXCLUDES(mutex_);

    // Calls visit(worker, resetTimes) for each serving work thread in
    // creation order, under the lock, until it returns false.
    template <class Visit>
    void forEachServing(Visit visit) EXCLUDES(mutex_) {
        MutexLock lock(mutex_);
        for (const WorkThreadPtr& worker : serving_) {
            if (!visit(worker, resetTimesLocked(worker->getDeviceName()))) {
                return;
            }
        }
    }
    size_t servingCount() EXCLUDES(mutex_);
    bool isServing(const std::string& deviceName) EXCLUDES(mutex_);
    // Work threads of the device taken out of service.
    unsigned getDeviceResetTimes(const std::string& deviceName) EXCLUDES(mutex_);
    // Where a reset of the device goes, found in one hold of the lock (a
    // device coming back between two lookups would be in neither): its
    // serving work thread, or else, when it was reset and is being opened
    // again, that reset, which `done` joins (told 0 once the device serves
    // again, -4 when it is given up). Neither: `done` untouched.
    struct ResetRoute {
        WorkThreadPtr worker;
        bool joined = false;
    };
    ResetRoute routeReset(unsigned deviceId, WorkThread::ResetDone& done) EXCLUDES(mutex_);
    // Serving or coming back.
    bool hasDevice(unsigned deviceId) EXCLUDES(mutex_);
    // Joins a share of a reset of every device to each device coming back.
    void joinEveryReturning(const std::function<WorkThread::ResetDone()>& share) EXCLUDES(mutex_);

private:
    // createWorkThread's steps.
    // Claims the device for creation; null when another creation holds it,
    // else the semaphore to wait on for an old work thread to go.
    std::shared_ptr<Semaphore> beginCreation(const std::string& deviceName) EXCLUDES(mutex_);
    // Null when the device did not open; `threadsShort` set when that was
    // not the device's doing (threads short, or the owner stops).
    WorkThreadPtr openWorkThread(const std::string& deviceName, int subclass, bool* threadsShort);
    void giveUpCreation(const std::string& deviceName) EXCLUDES(mutex_);
    // The device is fine but threads are short: given up until openLater.
    void giveUpForNow(const std::string& deviceName) EXCLUDES(mutex_);
    // Tells the resets joined to a device given up, and fails the graphs
    // that waited for it.
    void reportGivenUp(const std::vector<WorkThread::ResetDone>& joined, const std::vector<GraphPtr>& fail);
    void finishCreation(const std::string& deviceName, int subclass, const WorkThreadPtr& worker) EXCLUDES(mutex_);
    void serveLocked(const std::string& deviceName, int subclass, const WorkThreadPtr& worker) REQUIRES(mutex_);

    // True when an old work thread of the device is (now) being removed. A
    // work thread without a scheduler is handed back in `orphan`: nobody
    // else will finish its removal.
    bool destroyWorkThread(const std::string& deviceName, WorkThreadPtr& orphan) REQUIRES(mutex_);
    // The device of a work thread leaving service is gone for every graph:
    // out of their running and cached sets. The graphs it cached.
    static std::vector<GraphPtr> forgetDevice(const WorkThreadPtr& worker);
    // Of the graphs a leaving work thread ran (and those earlier ones left),
    // the ones whose tasks must fail now: all of them once no device serves
    // or can come back (a reset device being opened again, a plug-in being
    // opened), none while one does.
    std::vector<GraphPtr> graphsToFail(const std::vector<GraphPtr>& held) EXCLUDES(mutex_);
    // The graphs waiting for a device and those loaded here that no device
    // runs, when none serves or can come back any more; they are then
    // failed, each once until a device serves again.
    std::vector<GraphPtr> takeAwaitingLocked() REQUIRES(mutex_) EXCLUDES(loadedMutex_);
    bool failedForWantLocked(const GraphPtr& graph) const REQUIRES(mutex_);
    // Ends the creation of `deviceName`: its joined resets go to `joined`,
    // and the graphs that waited for a device are returned.
    std::vector<GraphPtr> forgetCreationLocked(const std::string& deviceName,
                                               std::vector<WorkThread::ResetDone>* joined) REQUIRES(mutex_);
    bool deviceCanServeLocked() const REQUIRES(mutex_);
    unsigned resetTimesLocked(const std::string& deviceName) const REQUIRES(mutex_);
    // The resets joined to the device's return, taken out of the table.
    std::vector<WorkThread::ResetDone> takeJoinedLocked(const std::string& deviceName) REQUIRES(mutex_);
    // The name of the device with that id coming back; null when none is.
    const std::string* returningLocked(unsigned deviceId) const REQUIRES(mutex_);
    WorkThreadPtr servingLocked(unsigned deviceId) const REQUIRES(mutex_);

    Owner& owner_;
    bool debugProcessEnabled_ = false;
    std::atomic<bool> reporting_{true};

    Mutex mutex_;
    WorkerSet serving_ GUARDED_BY(mutex_);
    WorkerSet removing_ GUARDED_BY(mutex_);  // removal not done
    std::map<std::string, unsigned> deviceResetTimes_ GUARDED_BY(mutex_);
    std::map<std::string, unsigned> deviceIds_ GUARDED_BY(mutex_);
    std::map<std::string, WorkThreadPtr> workThreadByName_ GUARDED_BY(mutex_);
    std::set<std::string> creatingDevices_ GUARDED_BY(mutex_);
    // Devices that failed, were reset and are being opened again.
    std::set<std::string> returningDevices_ GUARDED_BY(mutex_);
    std::map<std::string, std::vector<WorkThread::ResetDone>> joinedResets_ GUARDED_BY(mutex_);
    // Graphs whose tasks were failed for want of a device, to be told when
    // one serves again.
    std::vector<std::weak_ptr<VexaGraph>> failedForWant_ GUARDED_BY(mutex_);
    std::map<std::string, std::shared_ptr<Semaphore>> workerRemovedSemaphores_ GUARDED_BY(mutex_);
    // What each work thread being removed held when it left service.
    std::map<WorkThreadPtr, std::vector<GraphPtr>> heldWhenRemoved_ GUARDED_BY(mutex_);
    // Graphs that lost a device while others served, to fail should the last
    // device go before they are placed again.
    std::vector<std::weak_ptr<VexaGraph>> awaitingPlacement_ GUARDED_BY(mutex_);

    // Taken alone (the schedulers' reports) or last, under mutex_.
    Mutex loadedMutex_;
    // The graphs the owner's schedulers loaded, each with a bit per holder
    // that has not unloaded it since. Graphs freed without an unload are
    // swept out once the table has doubled since the last sweep: no load
    // walks the table, the sweeps cost at most about one entry per load.
    using HolderBits = uint32_t;
    std::map<std::weak_ptr<VexaGraph>, HolderBits, std::owner_less<std::weak_ptr<VexaGraph>>> loaded_
        GUARDED_BY(loadedMutex_);
    static constexpr size_t kFirstSweep = 64;
    size_t sweepAt_ GUARDED_BY(loadedMutex_) = kFirstSweep;
};

}  // namespace vexa
