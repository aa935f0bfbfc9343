// Owns the work threads of one set of devices (a USB interface subclass, or
// one client's device group) and decides which device scheduler drives each.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "service/src/DeviceSchedulerBase.h"
#include "service/src/GraphMsgInfo.h"
#include "service/src/GroupDeviceInfo.h"
#include "service/src/PrintInfoListener.h"
#include "service/src/ServiceRequest.h"
#include "service/src/StatusChangeOperation.h"
#include "utils/Semaphore.h"
#include "utils/ThreadAnnotations.h"
#include "utils/ThreadPool.h"

namespace vexa {

class InfoPackage;
class VexaStatus;

// Made with std::make_shared (plug-event threads hold it by shared
// ownership). A subclass manager has an empty group tag; a group manager the
// tag of its group. Work threads are held by WorkThreadPtr; a work thread
// taken out of service stays in the tables until its scheduler has emptied
// it and removeWorkerDone has run, and only then may a new work thread of
// the same device be created.
class DeviceManager : public PrintInfoListener, public std::enable_shared_from_this<DeviceManager> {
public:
    // `name` names the pool (1 worker, bound 100); nothing is read or opened.
    DeviceManager(std::string name, std::string groupTag);
    // Unregisters from the info printer, joins the thermal thread, deletes
    // the schedulers (tag, stream, bypass, SGAD, squeeze2) and then every
    // work thread.
    ~DeviceManager() override;
    DeviceManager(const DeviceManager&) = delete;
    DeviceManager& operator=(const DeviceManager&) = delete;

    // Caller's thread: settings (a bad graph_tag_map throws
    // std::invalid_argument), schedulers, then each device opened in order,
    // then the thermal thread.
    void setDeviceList(int subclass, std::vector<std::string> deviceNames);
    // Group manager: the group's scheduling values first.
    void setDeviceList(int subclass, std::vector<std::string> deviceNames, const GroupDeviceInfo& info);

    // Caller's thread: opens the device (two attempts 1 s apart, then a
    // hardware reset by its id when known) and gives the work thread to one
    // scheduler. Waits first for an old work thread of the device to go.
    void createWorkThread(const std::string& deviceName, int subclass);
    // False when `subclass` is not the manager's; else the device is opened
    // (or taken out of service) on a detached thread that holds the manager.
    bool enqueuePluginDevice(int subclass, const std::string& deviceName);
    bool enqueuePlugoutDevice(int subclass, const std::string& deviceName);
    // Plug-out thread: takes the device's work thread out of service.
    void removeResetWorker(const std::string& deviceName);

    // A scheduler emptied `worker`; on the pool, it leaves the tables (a
    // worker not being removed here is ignored).
    void enqueueRemoveWorkerDone(WorkThreadPtr worker);
    // On the pool: the work thread of `deviceId` resets it and answers
    // `request`; none: -4.
    void enqueueResetDevice(unsigned deviceId, RequestPtr request);

    // Caller's thread: routes to one scheduler, or refuses at once through
    // GraphManager::enqueueNotifyLoadGraphDone (-5 no fitting scheduler,
    // -122 no squeeze2 device).
    void enqueueLoadGraph(GraphPtr graph, GraphPlacementConfig config);
    // Caller's thread: routes to one scheduler, or reports the unload done
    // at once when none fits.
    void enqueueUnloadGraph(GraphPtr graph, GraphPlacementConfig config);

    // A serving work thread's master device has this id.
    bool hasDevice(unsigned deviceId) EXCLUDES(workerMutex_);
    // A serving work thread holds at least one graph.
    bool hasGraphloaded() EXCLUDES(workerMutex_);
    // The names given to setDeviceList, in that order.
    const std::vector<std::string>& getDeviceNames() const { return deviceNames_; }
    int getSubclass() const { return subclass_; }
    const std::string& getGroupTag() const { return groupTag_; }

    // Status: one entry per serving work thread (at most 32) into the
    // device lists of `status`; nothing with no work thread.
    void queryDeviceStatus(const std::shared_ptr<VexaStatus>& status) EXCLUDES(workerMutex_);
    // Snapshot: one device entry per serving work thread.
    void updateInfoPackage(InfoPackage* package) EXCLUDES(workerMutex_);
    // Info printer's periodic thread: the device prints that are switched on.
    void onPrintInfo() override;

private:
    enum class SchedulerKind { Tag, Stream, ByPass, SGAD, Squeeze };

    void loadGroupDeviceParams(const GroupDeviceInfo& info);
    void loadServiceSettings();
    void createDeviceScheduler();
    // Caller holds workerMutex_: true when an old work thread of the device
    // is (now) being removed.
    bool destroyWorkThread(const std::string& deviceName) REQUIRES(workerMutex_);
    void assignWorker(const WorkThreadPtr& worker) REQUIRES(workerMutex_);
    void removeWorkerDone(WorkThreadPtr worker) EXCLUDES(workerMutex_);
    void resetDevice(unsigned deviceId, RequestPtr request) EXCLUDES(workerMutex_);
    void deviceThermalUpdateRoutine();

    const std::string name_;
    const std::string groupTag_;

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

    // Created by setDeviceList; null when not configured.
    std::unique_ptr<DeviceSchedulerBase> tagScheduler_;
    std::unique_ptr<DeviceSchedulerBase> streamScheduler_;
    std::unique_ptr<DeviceSchedulerBase> byPassScheduler_;
    std::unique_ptr<DeviceSchedulerBase> sgadScheduler_;
    std::unique_ptr<DeviceSchedulerBase> squeezeScheduler_;

    // Required counts are settings; the given counts change under
    // workerMutex_ and are read without it by the routing.
    unsigned long tagDeviceNum_ = 0;
    unsigned long streamDeviceNum_ = 0;
    unsigned long byPassDeviceNum_ = 0;
    std::atomic<unsigned long> sgadDeviceNum_{0};
    std::atomic<unsigned long> tagWorkerNum_{0};
    std::atomic<unsigned long> streamWorkerNum_{0};
    std::atomic<unsigned long> byPassWorkerNum_{0};
    std::atomic<unsigned long> sgadWorkerNum_{0};
    std::atomic<unsigned long> squeezeWorkerNum_{0};

    Mutex workerMutex_;
    WorkerSet workThreads_ GUARDED_BY(workerMutex_);          // serving
    WorkerSet removingWorkThreads_ GUARDED_BY(workerMutex_);  // removal not done
    std::map<std::string, unsigned> deviceResetTimes_ GUARDED_BY(workerMutex_);
    std::map<std::string, unsigned> deviceIds_ GUARDED_BY(workerMutex_);
    std::map<std::string, WorkThreadPtr> workThreadByName_ GUARDED_BY(workerMutex_);
    std::set<std::string> creatingDevices_ GUARDED_BY(workerMutex_);
    std::map<std::string, std::shared_ptr<Semaphore>> workerRemovedSemaphores_ GUARDED_BY(workerMutex_);

    std::atomic<bool> stopThermal_{false};
    std::thread thermalThread_;
    // Declared last: stopped first, before what its tasks use.
    std::unique_ptr<ThreadPool> pool_;
};

}  // namespace vexa
