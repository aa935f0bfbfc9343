// The service's single entry point to its devices: finds them, splits them
// into device managers (one per USB interface subclass, one per device
// group) and routes graph loads, resets, group requests and plug events.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "service/src/DeviceManager.h"
#include "service/src/GraphMsgInfo.h"
#include "service/src/GroupDeviceInfo.h"
#include "service/src/ServiceRequest.h"
#include "utils/DeviceMonitor.h"
#include "utils/ThreadAnnotations.h"
#include "utils/ThreadPool.h"

namespace vexa {

class DeviceManager;
class VexaClient;
class VexaStatus;
class InfoPackage;
class VexaGraph;
class WorkThread;
using GraphPtr = std::shared_ptr<VexaGraph>;

// One per service, built by the service assembly; the message dispatcher asks
// for it first of all managers. Construction lists the devices once, holds
// back scheduler_config[subclass].vm_device_reserved devices per subclass for
// groups, opens all others in one subclass manager per subclass and then
// launches hot plug. A std::invalid_argument of a device manager's settings
// passes out of it.
//
// A device that arrives later for a subclass without a manager is held back
// while its subclass holds fewer than vm_device_reserved devices for groups;
// otherwise the subclass manager is built then, as at start (under mutex_, so
// one per subclass), and opens the device. Nothing is built once stop() began.
//
// Every call is thread-safe. Reset, group and ungroup run on the caller's
// thread and answer exactly once through the result dispatcher, to which
// `request` (with the client id and the connection) is moved; a reset handed
// to a device manager is answered by that manager instead. Only the status
// and snapshot parts run on the pool "ThreadPool" (3 workers, bound 20).
//
// Lock order: the monitor's lock (held while the plug listener runs), then
// mutex_, then a device manager's lock or the client manager's lookups (which
// never call back here). Nothing is queued on another pool
// and no answer is sent while mutex_ is held; the listener only posts to the
// managers' opening pools, after releasing it (and after building a late
// device's subclass manager, which opens no device itself). Opening a new group's devices and
// destroying an ungrouped manager happen under mutex_: plug events and
// other group requests wait meanwhile.
class DeviceManagerCreator {
public:
    // What the creator and its device managers use; the service assembly
    // fills every member.
    struct Collaborators {
        // Given to every device manager made here. Its printer takes the
        // creator's status and snapshot reports too, its load and unload
        // reports the creator's own refusals and freed caches, and its reset
        // answer the resets no manager takes.
        DeviceManager::Collaborators devices;
        // Client registry lookups (called under the creator's lock).
        std::function<bool(unsigned long clientId)> verifyClient;
        std::function<std::shared_ptr<VexaClient>(unsigned long clientId)> getClient;
        // Task manager: the tasks of the graphs bound to a group fail.
        std::function<void(std::string groupTag, int code)> failGroupTasks;
        // Result dispatcher: group and ungroup answers.
        std::function<void(int code, RequestPtr request)> answerGroup;
        std::function<void(int code, RequestPtr request)> answerUngroup;
    };

    // Lists the devices, opens the device managers and starts hot plug (see
    // above).
    explicit DeviceManagerCreator(Collaborators with);

    // Caller's thread. Picks the manager of the graph's group tag, else of its
    // interface subclass, and hands it a copy of `config`; true then, and the
    // result comes later through GraphManager::enqueueNotifyLoadGraphDone.
    // No manager, or a group manager of another subclass: one "Error: " line
    // (which says so when no accelerator is present at all),
    // GraphManager::enqueueNotifyLoadGraphDone(graph, -5), false.
    bool enqueueLoadGraph(std::shared_ptr<VexaGraph> graph, GraphPlacementConfig config);
    // Caller's thread. Same choice; true: GraphManager::
    // enqueueNotifyUnloadGraphDone follows. False (no manager): an "Error: "
    // line and no report.
    bool enqueueUnloadGraph(std::shared_ptr<VexaGraph> graph, GraphPlacementConfig config);

    // Caller's thread. A device scheduler emptied `worker` after its device
    // went: handed to the manager owning its device. With no such manager it
    // logs an "Error: " line and drops this reference; the work thread goes
    // with its last holder.
    void enqueueRemoveWorkerDone(std::shared_ptr<WorkThread> worker);

    // -109 for a client that is not registered; with `resetAll` every
    // manager resets each of its devices as a single reset does, and the
    // answer comes once all are reset (0, or the first failure); else the
    // first manager (subclass managers, then groups in tag order) serving
    // `deviceId` resets it and answers; none: -4.
    void enqueueResetDevice(unsigned deviceId, bool resetAll, RequestPtr request);
    // Answers: -109 client not running; 0 when a group with the tag exists
    // already (nothing changes); -135 for a device number of 0 or fewer free
    // held-back devices of the subclass than asked (also when a plug-out takes
    // one while the manager is built: the devices go back, no group is made);
    // -130 when the manager cannot be made; else 0: the first `deviceNum`
    // free held-back devices in name order form a group manager owned by the
    // requesting client, and the tag joins the client's record.
    void enqueueGroupDevice(GroupDeviceInfo info, RequestPtr request);
    // Answers: -109 client not running; -134 no group with the tag, or the
    // group belongs to another client that is still registered (a group whose
    // owner has gone may be ungrouped by any client); 2 while a device of the
    // group holds a graph; else 0: the group's devices are free held-back
    // devices again and its manager is destroyed (its devices drop out of
    // every graph's cached set), and the tasks of the graphs bound to the
    // group fail with -134 (TaskManager::enqueueFailGroupTasks).
    void enqueueUngroupDevice(std::string groupTag, RequestPtr request);

    // Pool: the device part of a status query (each manager's devices,
    // devicesInGroups, deviceTotal from the monitor's list), reported done to
    // the info printer in every case.
    void enqueueQueryDeviceStatus(std::shared_ptr<VexaStatus> status);
    // Pool: the device part of a snapshot (the package's device list is
    // rebuilt); reports done in every case, holding `package` until then.
    void enqueueUpdateInfoPackage(std::shared_ptr<InfoPackage> package);

    // Lookups under mutex_. A non-empty tag: its group manager or null; an
    // empty tag: the subclass manager or null.
    std::shared_ptr<DeviceManager> getDeviceManagerByGroupTag(const std::string& groupTag, int subclass)
        EXCLUDES(mutex_);
    // The manager owning the device; null for a free held-back device of the
    // subclass; else the subclass manager or null.
    std::shared_ptr<DeviceManager> getDeviceManagerByDeviceName(const std::string& deviceName, int subclass)
        EXCLUDES(mutex_);

    // Tests raise plug events through it (notifyPluginDevice /
    // notifyPlugoutDevice); they run the listener as the event thread would.
    DeviceMonitor& getDeviceMonitor() { return *monitor_; }

    // Ends plug events, then stops every device manager, those built for
    // late devices included (DeviceManager::stop: their threads are joined,
    // what their schedulers held is answered); loads and unloads are
    // answered at once afterwards, and a plug event builds nothing. The
    // service calls it while every component the managers report to still
    // exists. Idempotent.
    void stop() EXCLUDES(mutex_);

    // stop(), then the pool, then drops the managers (they close their
    // devices as their last holder goes).
    ~DeviceManagerCreator();
    DeviceManagerCreator(const DeviceManagerCreator&) = delete;
    DeviceManagerCreator& operator=(const DeviceManagerCreator&) = delete;

private:
    struct Group {
        std::shared_ptr<DeviceManager> manager;
        unsigned long ownerClientId = 0;
    };

    void initDeviceMonitor();
    void createDeviceManager() EXCLUDES(mutex_);
    void createSubclassManager(int subclass, const std::vector<std::string>& names) EXCLUDES(mutex_);
    // The subclass manager as the start builds it: settings, schedulers and
    // thermal thread, then `names` opened in order. Throws what the manager
    // throws (std::invalid_argument for a bad graph_tag_map, std::bad_alloc,
    // std::system_error when a thread cannot start).
    std::shared_ptr<DeviceManager> buildSubclassManager(int subclass, const std::vector<std::string>& names);
    bool launchDeviceMonitor();
    void onPlugEvent(const DeviceDesc& desc, DeviceMonitor::PlugType type) EXCLUDES(mutex_);
    // A device arrived for a subclass without a manager that does not hold it
    // back: held back while the subclass's groups lack devices (null), else
    // the subclass manager built for it; null when that cannot be built.
    std::shared_ptr<DeviceManager> adoptArrivalLocked(const DeviceDesc& desc) REQUIRES(mutex_);
    // Devices of `subclass` held back for groups: free (present or not) and
    // in groups.
    size_t heldBackCountLocked(int subclass) const REQUIRES(mutex_);
    // No device of the configured ids is on the bus.
    bool noAcceleratorPresent();

    std::shared_ptr<DeviceManager> subclassManager(int subclass) const REQUIRES(mutex_);
    // The subclass managers, then the group managers in tag order.
    std::vector<std::shared_ptr<DeviceManager>> allManagers() EXCLUDES(mutex_);
    std::shared_ptr<DeviceManager> managerByTagLocked(const std::string& groupTag, int subclass) REQUIRES(mutex_);
    std::shared_ptr<DeviceManager> managerByNameLocked(const std::string& deviceName, int subclass) REQUIRES(mutex_);
    std::shared_ptr<DeviceManager> managerForReset(unsigned deviceId) EXCLUDES(mutex_);
    void resetAllDevices(RequestPtr request) EXCLUDES(mutex_);

    int groupDevice(const GroupDeviceInfo& info, unsigned long clientId) EXCLUDES(mutex_);
    // Moves up to `count` free held-back devices of `subclass` (name order)
    // to `manager`.
    std::vector<std::string> takeReserved(int subclass, unsigned count, const std::shared_ptr<DeviceManager>& manager)
        REQUIRES(mutex_);
    void giveBackReserved(int subclass, const std::vector<std::string>& names) REQUIRES(mutex_);
    // `cached`: the graphs the group's devices cached, when it answers 0.
    int ungroupDevice(const std::string& groupTag, unsigned long clientId, std::vector<GraphPtr>* cached)
        EXCLUDES(mutex_);

    void queryDeviceStatus(const std::shared_ptr<VexaStatus>& status) EXCLUDES(mutex_);
    void updateInfoPackage(InfoPackage* package) EXCLUDES(mutex_);

    // Constant after construction.
    const Collaborators with_;
    int vendorId_ = 0;
    int productId_ = 0;
    std::unique_ptr<DeviceMonitor> monitor_;
    std::unique_ptr<ThreadPool> pool_;
    uint64_t listenerId_ = 0;
    std::once_flag stopOnce_;

    Mutex mutex_;
    // Built at start, and for a subclass whose first device arrives later.
    std::map<int, std::shared_ptr<DeviceManager>> subclassManagers_ GUARDED_BY(mutex_);
    // Set when stop() begins: plug events build nothing from then on.
    bool stopping_ GUARDED_BY(mutex_) = false;
    std::map<std::string, Group> groupManagers_ GUARDED_BY(mutex_);
    // Devices given to a manager at start-up or by a group request.
    std::map<std::string, std::shared_ptr<DeviceManager>> managerByDevice_ GUARDED_BY(mutex_);
    // Held-back devices that no group holds, by subclass.
    std::map<int, std::set<std::string>> reservedPresent_ GUARDED_BY(mutex_);
    std::map<int, std::set<std::string>> reservedAbsent_ GUARDED_BY(mutex_);
};

}  // namespace vexa
