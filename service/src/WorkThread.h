// The service's handle of one physical device: its master device and one
// slave worker per graph loaded on it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "service/src/ServiceRequest.h"
#include "service/src/TaskManagerBase.h"
#include "service/src/VexaTask.h"
#include "utils/ThreadAnnotations.h"
#include "utils/ThreadPool.h"

namespace vexa {

class DeviceSchedulerBase;
class SlaveWorker;
class VexaDeviceBase;
class VexaGraph;

// Owned by shared_ptr (make it with create()): slave workers and the task
// scheduler remember it by WorkThreadRef. Device schedulers place and remove
// graphs with enqueueLoadGraph / enqueueUnloadGraph; the task scheduler hands
// tasks over with enqueueLoadTensor and confirms a withdrawn request with
// enqueueAbortApplyTaskDone; both are forwarded to the slave worker that
// holds the graph. Every member may be called from any thread.
//
// Pools: "Wt<device>" (1 worker) releases graphs through the master device
// and resets the device; "Wt<device>Sync" (1 worker) runs loads and unloads
// through slave workers, one at a time in the order asked. Requests are
// posted without waiting for room (under the lock, to keep that order), so no
// call here blocks on a pool; answers known at once come back as ready
// futures.
//
// It also carries the labels device schedulers give the device (device tag,
// graph tag, stream id) and answers status queries about its workers.
class WorkThread : public std::enable_shared_from_this<WorkThread> {
public:
    // Answers a client's reset request with the reset's status. Runs on the
    // first pool, out of the work thread's lock. The service assembly's
    // queues the answer on the result dispatcher; without one the request is
    // dropped unanswered.
    using ResetAnswer = std::function<void(int code, RequestPtr request)>;
    // Told the status of one device's reset, once.
    using ResetDone = std::function<void(int code)>;
    // Answers `request` through `answer` (nothing without one); the result
    // may outlive every work thread.
    static ResetDone answering(ResetAnswer answer, RequestPtr request);
    // Takes a reset whose work thread lost its device before running it.
    using ResetElsewhere = std::function<void(ResetDone done)>;

    // What the by-name form reports to; the service assembly fills it.
    // Told once when the master device is marked in error (after a hardware
    // reset, or a failed release), on the thread that met the error and with
    // its locks held: it may only post work. The reference may have expired.
    using DeviceFailed = std::function<void(std::weak_ptr<WorkThread> workThread)>;

    struct Collaborators {
        TaskManagerBase* tasks = nullptr;  // required; must outlive the work thread
        ResetAnswer answerReset;
        DeviceFailed deviceFailed;  // none by default
    };

    // Creates and opens the master device of `deviceName`
    // (VexaDeviceBase::create); a device that cannot be made or opened leaves
    // "Error: open device failed, rc=%d" and a work thread that is not ready.
    // Slave workers keep service_settings.max_inference_number tasks in
    // flight (1 when below 2); the device's input queue is made two larger
    // and it may cache `maxCachedGraphNumber` graphs. `maxGraphNumPerDevice`
    // is the device manager's business and not used here.
    static std::shared_ptr<WorkThread> create(const std::string& deviceName, int subclass, int maxGraphNumPerDevice,
                                              int maxCachedGraphNumber, Collaborators with);
    // `master` is the opened master device; null makes a work thread that is
    // not ready (it refuses loads with -126 and hands every task back).
    // Slave workers keep `maxInferenceNumber` tasks in flight (1 when below
    // 2) and report to `tasks`, which must outlive the work thread.
    static std::shared_ptr<WorkThread> create(std::string deviceName, std::shared_ptr<VexaDeviceBase> master,
                                              int maxInferenceNumber, TaskManagerBase* tasks,
                                              ResetAnswer answerReset = ResetAnswer(),
                                              DeviceFailed deviceFailed = DeviceFailed());
    // Marks the work thread not ready, withdraws its slave workers' requests
    // for work (TaskManagerBase::enqueueDescheduleWorker; no confirmation is
    // awaited), deletes them (each hands its tasks back and releases the
    // graph it holds) and stops both pools. The owner destroys it only when
    // none of the futures it handed out is pending, and never from one of its
    // pools or a slave worker's.
    ~WorkThread();

    WorkThread(const WorkThread&) = delete;
    WorkThread& operator=(const WorkThread&) = delete;

    // The future gives 0 once a new slave worker "<name>S<n>" loaded the
    // graph on a clone of the master; 0 at once when a worker already holds
    // it (the priority is not changed); -126 when not ready; else the load's
    // status, and the worker is gone.
    std::future<int> enqueueLoadGraph(const GraphPtr& graph, int runtimePriority) EXCLUDES(mutex_);
    // Through the slave worker that holds the graph (it withdraws its request
    // for work, waits for its tasks in flight, releases the graph, and is
    // deleted whatever the status), else through the master device (-128
    // when there is none).
    std::future<int> enqueueUnloadGraph(const GraphPtr& graph, bool keepCached) EXCLUDES(mutex_);
    // To the slave worker holding the task's graph; back to the task manager
    // when none does or the work thread is not ready.
    void enqueueLoadTensor(TaskPtr task) EXCLUDES(mutex_);
    // Releases the slave worker holding `graph` that waits for its withdrawn
    // request to be confirmed; nothing when none holds it.
    void enqueueAbortApplyTaskDone(const GraphPtr& graph) EXCLUDES(mutex_);
    // Resets the device on the first pool and answers `request` exactly once
    // with the status: the master device's resetDevice() (-4 when there is
    // no open device). Tasks for this device wait while the reset runs.
    void enqueueResetDevice(RequestPtr request);
    // The same, telling `done`. A device already reset (its work thread not
    // yet out of service) is not reset again: `done` gets that reset's
    // status. When the device has left this work thread first (closed or
    // dropped by its removal), `elsewhere`, if any, is given `done` instead
    // of the -4, out of every lock: the device may be coming back.
    void enqueueResetDevice(ResetDone done, ResetElsewhere elsewhere = nullptr);

    bool isReady() EXCLUDES(mutex_);
    // "Wt" followed by the device name.
    const std::string& getName() const { return name_; }
    const std::string& getDeviceName() const { return deviceName_; }
    // Unique in the process, in creation order (from 1): schedulers order
    // their work threads by it.
    uint64_t getSerial() const { return serial_; }
    int getSubclass() const { return subclass_; }
    // The master device; null when it did not open or the work thread is
    // going away.
    std::shared_ptr<VexaDeviceBase> getDevice() EXCLUDES(mutex_);

    // Placement labels; empty until set.
    void setDeviceTag(const std::string& tag) EXCLUDES(mutex_);
    void setGraphTag(const std::string& tag) EXCLUDES(mutex_);
    void setStreamId(const std::string& id) EXCLUDES(mutex_);
    std::string getDeviceTag() EXCLUDES(mutex_);
    std::string getGraphTag() EXCLUDES(mutex_);
    std::string getStreamId() EXCLUDES(mutex_);
    // The device scheduler that owns this work thread (not owned; null until
    // set).
    void setDeviceScheduler(DeviceSchedulerBase* scheduler) { deviceScheduler_.store(scheduler); }
    DeviceSchedulerBase* getDeviceScheduler() const { return deviceScheduler_.load(); }
    // The runtime priority the graph was loaded with; -1 when no slave
    // worker holds it.
    int getRuntimePriority(const VexaGraph* graph) EXCLUDES(mutex_);
    void updateRuntimePriority(const VexaGraph* graph, int runtimePriority) EXCLUDES(mutex_);
    size_t getSlaveNum() EXCLUDES(mutex_);
    // The state name of every slave worker.
    std::vector<std::string> getStates() EXCLUDES(mutex_);
    // The graphs held by slave workers.
    std::set<GraphPtr> getGraphs() EXCLUDES(mutex_);
    // Name of the first worker's graph; empty with no worker.
    std::string getGraphName() EXCLUDES(mutex_);
    // The workers' device clones (shared: a copy keeps a clone readable after
    // its worker went).
    std::vector<std::shared_ptr<VexaDeviceBase>> getDevices() EXCLUDES(mutex_);
    // Sum of the clones' result rates; 0 with no worker.
    float getTotalFps() EXCLUDES(mutex_);

private:
    struct SlaveInfo {
        std::shared_ptr<VexaDeviceBase> device;  // the clone
        std::shared_ptr<SlaveWorker> worker;
        GraphPtr graph;
        int runtimePriority = 0;
    };

    WorkThread(std::string deviceName, int subclass, std::shared_ptr<VexaDeviceBase> master, int maxInferenceNumber,
               TaskManagerBase* tasks, ResetAnswer answerReset);
    // Makes the master's error reach `deviceFailed` with this work thread.
    static std::shared_ptr<WorkThread> watched(WorkThread* made, DeviceFailed deviceFailed);

    void resetDevice(const ResetDone& done, const ResetElsewhere& elsewhere) EXCLUDES(mutex_);

    // The record of the worker holding `graph`, or null.
    std::shared_ptr<SlaveInfo> findSlave(const VexaGraph* graph) REQUIRES(mutex_);
    // Takes the record out under the lock, then drops it (and with the last
    // holder the worker and its clone) after releasing it.
    void removeSlave(std::shared_ptr<SlaveInfo> slave) EXCLUDES(mutex_);
    // Runs `work` on the Sync pool; never waits for room.
    std::future<int> postSync(std::function<int()> work);

    // Constant after construction.
    const uint64_t serial_;
    const std::string name_;
    const std::string deviceName_;
    const int subclass_;
    const unsigned long maxInferenceNumber_;
    TaskManagerBase* const tasks_;
    const ResetAnswer answerReset_;

    std::atomic<DeviceSchedulerBase*> deviceScheduler_{nullptr};

    Mutex mutex_;
    bool notReady_ GUARDED_BY(mutex_) = false;
    std::shared_ptr<VexaDeviceBase> device_ GUARDED_BY(mutex_);  // the master
    std::vector<std::shared_ptr<SlaveInfo>> slaves_ GUARDED_BY(mutex_);
    int slaveIndex_ GUARDED_BY(mutex_) = 0;
    std::string deviceTag_ GUARDED_BY(mutex_);
    std::string graphTag_ GUARDED_BY(mutex_);
    std::string streamId_ GUARDED_BY(mutex_);

    // Declared last: destroyed first, before what their closures use.
    std::unique_ptr<ThreadPool> syncPool_;  // "<name>Sync"
    std::unique_ptr<ThreadPool> pool_;      // "<name>"
};

// Answers several resets as one: `done` is told once, after seal() and once
// every share has been told, 0 or the first failure among them (0 with no
// share). A share dropped untold (process exit) leaves `done` untold.
class ResetTally : public std::enable_shared_from_this<ResetTally> {
public:
    static std::shared_ptr<ResetTally> create(WorkThread::ResetDone done);
    ResetTally(const ResetTally&) = delete;
    ResetTally& operator=(const ResetTally&) = delete;

    // One more reset to wait for; tell it once.
    WorkThread::ResetDone share();
    // No more shares follow.
    void seal() { settle(0); }

private:
    explicit ResetTally(WorkThread::ResetDone done) : done_(std::move(done)) {}
    void settle(int code);

    const WorkThread::ResetDone done_;
    std::atomic<int> code_{0};
    std::atomic<int> pending_{1};  // the shares untold, and the seal
};

}  // namespace vexa
