// Owns the work threads of one set of devices (a USB interface subclass, or
// one client's device group) and decides which device scheduler drives each.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "service/src/DeviceSchedulerBase.h"
#include "service/src/DeviceSchedulerRunner.h"
#include "service/src/GraphMsgInfo.h"
#include "service/src/GroupDeviceInfo.h"
#include "service/src/PrintInfoListener.h"
#include "service/src/ServiceRequest.h"
#include "service/src/StatusChangeOperation.h"
#include "service/src/WorkThread.h"
#include "service/src/WorkThreadLifecycle.h"
#include "utils/ThreadAnnotations.h"
#include "utils/ThreadPool.h"

namespace vexa {

class InfoPackage;
class InfoPrinter;
struct DeviceStatusRow;
struct DeviceCloneRow;
class VexaStatus;

// A subclass manager has an empty group tag; a group manager the tag of its
// group. Work threads are held by WorkThreadPtr in its WorkThreadLifecycle;
// a work thread taken out of service stays there until its scheduler has
// emptied it and removeWorkerDone has run, and only then may a new work
// thread of the same device be created.
//
// Threads: setDeviceList and createWorkThread run on the caller's thread.
// Two pools of the manager's own run the rest, so that nothing it starts
// outlives stop(), and no thread is started after construction: the opening
// pool (named after the manager with "Open", 1 worker) opens and removes
// devices on plug events, opens a device again after a successful reset,
// and runs as delayed posts the retries of devices given up for now (see
// retryReopenLater) and the thermal refresh of idle devices every
// service_settings.update_thermal_interval ms (none when 0 or less); the
// pool named after the manager (1 worker, bound 100) runs resets, removal
// completions and device failures. Loads, unloads and lookups run on the
// caller's thread. Lock order: the creator's mutex, the lifecycle's lock, a
// scheduler's request lock, a work thread's lock.
class DeviceManager : public PrintInfoListener, private WorkThreadLifecycle::Owner {
public:
    // Where the manager and its schedulers report, and what its work threads
    // use; the service assembly fills them, anything left empty tells no one.
    struct Collaborators {
        // The manager's prints register here when they are on; none when
        // null. Must outlive the manager.
        InfoPrinter* printer = nullptr;
        // Load and unload results: refusals made here at once, and every
        // result of the schedulers (the graph manager's notices).
        std::function<void(GraphPtr graph, int code)> loadDone;
        std::function<void(GraphPtr graph)> unloadDone;
        // A graph lost its last device here (plug-out): its tasks fail with
        // `code` (TaskManager::enqueueFailGraphTasks).
        std::function<void(GraphPtr graph, int code)> failGraphTasks;
        // A device serves here again after such a failure: the graph's tasks
        // wait for it again (TaskManager::enqueueRestoreGraphTasks).
        std::function<void(GraphPtr graph)> restoreGraphTasks;
        // Task manager and reset answer of every work thread made here; the
        // reset answer also carries this manager's own -4.
        WorkThread::Collaborators workThread;
        // Makes the scheduler of one kind ("tag", "stream", "bypass", "sgad",
        // "squeeze2"), started, reporting to `reports`; null when there is
        // none. Default: DeviceSchedulerFactory. Whatever the kind, its
        // removed work threads are reported to this manager.
        std::function<DeviceSchedulerRunner(const char* kind, DeviceSchedulerBase::Reports reports)> makeScheduler;
    };

    // `name` names the pools; nothing is read or opened. Throws
    // std::system_error when a pool's thread cannot start.
    DeviceManager(std::string name, std::string groupTag, Collaborators with);
    // stop(), then deletes the schedulers (tag, stream, bypass, SGAD,
    // squeeze2) and every work thread; the pools go last but one, then the
    // tables.
    ~DeviceManager() override;
    // Removals report nothing from now on; the opening pool is stopped (a
    // device waiting to be tried again is given up, retries and the thermal
    // refresh not yet due are dropped, plug events and reopens queued do
    // nothing) and joined; unregisters from the info printer, ends and joins
    // each scheduler's thread (the requests left are answered), and returns
    // once the pool has run what they queued. Later loads and unloads are answered
    // at once by the stopped schedulers. Idempotent, from any thread but the
    // manager's own (its pool, a scheduler).
    void stop();
    DeviceManager(const DeviceManager&) = delete;
    DeviceManager& operator=(const DeviceManager&) = delete;

    // Caller's thread: settings (a bad graph_tag_map throws
    // std::invalid_argument with "Please check \"graph_tag_map\"
    // configuration in vexa_service.config"), schedulers, then each device
    // opened in order, then the thermal refresh is posted (when the interval
    // is above 0). Once per manager, before any other call.
    void setDeviceList(int subclass, std::vector<std::string> deviceNames);
    // Group manager: the group's scheduling values first.
    void setDeviceList(int subclass, std::vector<std::string> deviceNames, const GroupDeviceInfo& info);

    // Caller's thread: opens the device (two attempts 1 s apart, then a
    // hardware reset by its id when known) and gives the work thread to one
    // scheduler. Waits first for an old work thread of the device to go;
    // returns at once when a creation for the device is already under way.
    // A stop cuts the pause short and gives the device up, without a reset.
    // Never call it from the pool named after the manager, which removes the
    // old work thread.
    void createWorkThread(const std::string& deviceName, int subclass);
    // False when `subclass` is not the manager's; else the device is opened
    // (or taken out of service) on the opening pool, and true. Never waits
    // for room on the pool; after stop() the event is dropped.
    bool enqueuePluginDevice(int subclass, const std::string& deviceName);
    bool enqueuePlugoutDevice(int subclass, const std::string& deviceName);
    // Takes the device's work thread out of service and counts one reset of
    // the device.
    void removeResetWorker(const std::string& deviceName);
    // Waits at most `timeoutMs` for the plug events and reopens queued so
    // far, and the retries already due, to be handled (retries due later
    // are not waited for). True when none is left.
    bool waitForOpenings(long timeoutMs) { return openingPool_->waitForIdle(timeoutMs); }

    // A scheduler emptied `worker`; on the pool its device is closed and
    // drops out of every graph's running and cached sets, then it leaves the
    // tables and is dropped (a worker not being removed here is ignored).
    // Outside destruction, once no device of the manager serves or can come
    // back, each graph it held and each graph loaded here that no device
    // runs fails its tasks with -122 (failGraphTasks), once until a device
    // serves again; each graph it cached that is cached nowhere else is
    // reported unloaded (a graph being destroyed waits for that). Never
    // waits for room on the pool, so schedulers can always report.
    void enqueueRemoveWorkerDone(WorkThreadPtr worker);
    // A work thread's device was marked in error (WorkThread::DeviceFailed).
    // On the pool, a serving work thread leaves service (its scheduler moves
    // its graphs, and their tasks, to the other devices) and counts one reset
    // of its device; when the device's reset succeeded the device is opened
    // again as on a plug-in, otherwise it stays out of placement until it is
    // plugged in again. Never waits for room on the pool.
    void enqueueDeviceFailed(WorkThreadRef worker);
    // On the pool: the work thread of `deviceId` resets it and answers
    // `request`; none: -4 ("Error: cannot find worker with deviceId(%d)").
    // Blocks while the pool's queue is full; on a stopped pool the request
    // is dropped unanswered (process exit).
    void enqueueResetDevice(unsigned deviceId, RequestPtr request);
    // On the pool: each device resets through its work thread as above; a
    // device already being opened again after a reset is not reset again
    // (its reset is joined: told once it serves again). `done` is told once
    // every reset is: 0, or the first failure.
    void enqueueResetAllDevices(WorkThread::ResetDone done);

    // Caller's thread: routes to one scheduler by the graph's tag and stream
    // id, the load's own device tag ("DeviceTag" of `config`; not the tags
    // other clients put on the graph) and the graph's SGAD flag, or refuses
    // at once through loadDone (-5 no fitting scheduler, -122 no squeeze2
    // device).
    void enqueueLoadGraph(GraphPtr graph, GraphPlacementConfig config);
    // Caller's thread: routes to one scheduler, or reports the unload done
    // at once when none fits. An unload for one device tag goes to the
    // bypass scheduler only.
    void enqueueUnloadGraph(GraphPtr graph, GraphPlacementConfig config);

    // A serving work thread's master device has this id, or the device
    // with it was reset and is being opened again.
    bool hasDevice(unsigned deviceId);
    // A serving work thread holds at least one graph.
    bool hasGraphloaded();
    // The graphs the serving devices cache (running ones included).
    std::vector<GraphPtr> getCachedGraphs();
    // The names given to setDeviceList, in that order.
    const std::vector<std::string>& getDeviceNames() const { return deviceNames_; }
    int getSubclass() const { return subclass_; }
    const std::string& getGroupTag() const { return groupTag_; }
    // Settings after clamping (valid once setDeviceList ran).
    int getMaxGraphNumPerDevice() const { return maxGraphNumPerDevice_; }
    unsigned long getMaxCachedGraphNum() const { return maxCachedGraphNum_; }
    // Work threads of the device taken out of service by plug-out.
    unsigned getDeviceResetTimes(const std::string& deviceName);

    // Status: one entry per serving work thread (at most 32) into the
    // device lists of `status`; nothing with no work thread. Group id: the
    // group tag read as a decimal number, -1 for none or another text.
    void queryDeviceStatus(const std::shared_ptr<VexaStatus>& status);
    // Snapshot: one device entry per serving work thread.
    void updateInfoPackage(InfoPackage* package);
    // Info printer's periodic thread: the device prints that are switched on.
    void onPrintInfo() override;

private:
    void loadGroupDeviceParams(const GroupDeviceInfo& info);
    void loadServiceSettings();
    void applyLimits();
    void loadPrintSettings();
    void createDeviceScheduler();
    DeviceSchedulerRunner makeScheduler(int kind);
    DeviceSchedulerBase* schedulerOf(int kind) const { return schedulers_[kind].scheduler.get(); }
    // The periodic prints' view of a work thread's scheduler and of a clone.
    void describeScheduler(WorkThread& worker, DeviceStatusRow& row) const;
    static DeviceCloneRow cloneRowOf(WorkThread& worker, VexaDeviceBase& clone);

    // WorkThreadLifecycle::Owner.
    WorkThreadPtr makeWorkThread(const std::string& deviceName, int subclass) override;
    // Gives the work thread to the first scheduler below its required count,
    // else SGAD when it is the default, else squeeze2.
    void assignWorker(const WorkThreadPtr& worker) override;
    void releaseWorker(const WorkThreadPtr& worker, DeviceSchedulerBase* scheduler) override;
    void queueRemoveWorkerDone(WorkThreadPtr worker) override { enqueueRemoveWorkerDone(std::move(worker)); }
    void queueDeviceFailed(WorkThreadRef worker) override { enqueueDeviceFailed(std::move(worker)); }
    // Fails the waiting tasks of each graph of `held` that runs nowhere any
    // more; reports the graphs of `cached` that no device caches any more as
    // unloaded.
    void reportGraphsLeft(const std::vector<GraphPtr>& held, const std::vector<GraphPtr>& cached) override;
    void reportGraphsBack(const std::vector<GraphPtr>& graphs) override;
    void reopenDevice(const std::string& deviceName) override;
    void openLater(const std::string& deviceName) override;
    bool pauseBeforeRetry(std::chrono::milliseconds pause) override EXCLUDES(thermalMutex_);
    bool descriptorsShort() override;
    // Opens the device on the opening pool unless the manager stops.
    void queueOpening(const std::string& deviceName);
    bool stopping() EXCLUDES(thermalMutex_);
    // What the work threads made here report their device failures to.
    WorkThread::Collaborators workThreadCollaborators() const;
    void resetDevice(unsigned deviceId, WorkThread::ResetDone done);
    // Sends a reset whose work thread lost the device back to resetDevice.
    WorkThread::ResetElsewhere resetElsewhere(unsigned deviceId) const;
    void resetAllDevices(const WorkThread::ResetDone& done);
    void reportLoadDone(const GraphPtr& graph, int code) const;
    void reportUnloadDone(const GraphPtr& graph) const;
    void stopThreads() EXCLUDES(thermalMutex_);
    // Refreshes idle devices, then posts itself again an interval later.
    void thermalRefresh() EXCLUDES(thermalMutex_);
    // A device given up for want of threads (a work thread could not start)
    // or of descriptors: opened again later on the opening pool, after a
    // pause that doubles with each such failure in a row, and not before
    // descriptors are free (a retry that finds them short waits the first
    // pause again).
    void retryReopenLater(const std::string& deviceName) EXCLUDES(thermalMutex_);
    // A device that left is not retried.
    void forgetRetry(const std::string& deviceName) EXCLUDES(thermalMutex_);
    // The opening pool, when a retry of the device may be due.
    void retryDue(const std::string& deviceName) EXCLUDES(thermalMutex_);

    const std::string name_;
    const std::string groupTag_;
    const Collaborators with_;

    // Settings, written by setDeviceList before any other thread enters.
    bool deviceFpsPrintEnabled_ = false;
    bool deviceUtilizationPrintEnabled_ = false;
    bool snapshotEnabled_ = false;
    bool fullSnapshotEnabled_ = false;
    bool snapshotListLayout_ = true;
    bool debugProcessEnabled_ = false;
    bool useSGADByDefault_ = false;
    bool registeredForPrints_ = false;
    int updateThermalInterval_ = 0;
    int maxGraphNumPerDevice_ = 1;
    int maxPendingTaskNum_ = 20;
    int maxPendingCycle_ = 3;
    int scheduleInterval_ = 5000;
    unsigned long maxCachedGraphNum_ = 4;
    std::map<std::string, unsigned long> graphTagMap_;
    int subclass_ = 0;
    std::vector<std::string> deviceNames_;

    // The device schedulers, in the order they take new work threads.
    enum SchedulerKind { kTag, kStream, kByPass, kSGAD, kSqueeze, kSchedulerKinds };
    struct SchedulerSlot {
        // Created by setDeviceList; null when not configured (or not made).
        DeviceSchedulerRunner scheduler;
        // Work threads it requires (squeeze2: none): a setting, SGAD's also
        // grows under the lifecycle's lock.
        std::atomic<unsigned long> required{0};
        // Work threads given to it: changed under the lifecycle's lock, read
        // without it by the routing.
        std::atomic<unsigned long> given{0};
    };
    // Stopped and deleted first in the destructor.
    std::array<SchedulerSlot, kSchedulerKinds> schedulers_;

    // The work threads; its lock is taken before a scheduler's request lock
    // and a work thread's lock.
    WorkThreadLifecycle lifecycle_;

    // Reaches this manager from the threads that meet device errors while it
    // lives; the destructor closes it first.
    struct FailureInbox {
        Mutex mutex;
        DeviceManager* manager GUARDED_BY(mutex) = nullptr;
    };
    const std::shared_ptr<FailureInbox> failureInbox_;

    // Set once by stop(); pauses before a device is tried again wait on
    // thermalWake_ so that the stop ends them.
    Mutex thermalMutex_;
    std::condition_variable_any thermalWake_;
    bool stopThermal_ GUARDED_BY(thermalMutex_) = false;
    std::once_flag stopOnce_;
    // Devices to open again later.
    struct Retry {
        std::chrono::steady_clock::time_point due;
        std::chrono::milliseconds pause;
        bool pending;
    };
    std::map<std::string, Retry> reopenRetries_ GUARDED_BY(thermalMutex_);
    // Declared last: destroyed first among the members, so their closures
    // (which use `this`) run while the tables still exist. The opening pool
    // is already stopped by stop(), before anything else.
    std::unique_ptr<ThreadPool> pool_;
    std::unique_ptr<ThreadPool> openingPool_;
};

}  // namespace vexa
