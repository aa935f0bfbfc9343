/*
 * Sorts the devices found at start by USB interface subclass, holds back the number configured per
 * subclass for device groups, and builds one DeviceManager per subclass for the rest; group
 * managers are built later, on a client's request, from the held-back devices that are present.
 * Plug events from the DeviceMonitor go to the manager owning the device, move a free held-back
 * device between the present and absent sets, or build a subclass manager when a device arrives
 * for a subclass that has none. Loads, unloads, removals and resets are routed by group tag,
 * device name or device id. Status and snapshot requests run on the creator's own pool. mutex_
 * guards every table; the monitor's lock comes before it, and managers are stopped and destroyed
 * outside it.
 */
#include "service/src/DeviceManagerCreator.h"

#include <exception>
#include <new>
#include <utility>

#include "protocol/VexaError.h"
#include "protocol/vexa_message.pb.h"
#include "service/src/DeviceManager.h"
#include "service/src/InfoPrinter.h"
#include "service/src/ServiceConfigParser.h"
#include "service/src/VexaClient.h"
#include "service/src/VexaDeviceBase.h"
#include "service/src/VexaGraph.h"
#include "service/src/VexaStatus.h"
#include "service/src/WorkThread.h"
#include "utils/Log.h"
#include "utils/Singleton.h"

namespace vexa {

namespace {

// Names this part when the status query and the snapshot report done to the info printer.
const char* const kStatusPartName = "DeviceManagerCreator";

}  // namespace

// The monitor is set up first (fake mode or a USB id filter), then managers are built from the
// devices listed now, and only then is the listener registered and the monitor launched, so plug
// events find the tables filled.
DeviceManagerCreator::DeviceManagerCreator(Collaborators with)
    : with_(std::move(with)), monitor_(new DeviceMonitor()), pool_(new ThreadPool("ThreadPool", 3, 20)) {
    initDeviceMonitor();
    createDeviceManager();
    launchDeviceMonitor();
}

// Tables are swapped out under mutex_ and emptied outside it: dropping the last reference to a
// manager destroys it, and its pool's removals may look managers up through mutex_, which would
// block if the lock were held.
DeviceManagerCreator::~DeviceManagerCreator() {
    stop();
    // No status part may walk the tables that are being torn down.
    pool_.reset();
    std::map<int, std::shared_ptr<DeviceManager>> subclasses;
    std::map<std::string, Group> groups;
    std::map<std::string, std::shared_ptr<DeviceManager>> owners;
    {
        MutexLock lock(mutex_);
        subclasses.swap(subclassManagers_);
        reservedPresent_.clear();
        groups.swap(groupManagers_);
        owners.swap(managerByDevice_);
        reservedAbsent_.clear();
    }
    subclasses.clear();
    groups.clear();
    owners.clear();
    // The monitor goes last; its listener was already unregistered by stop().
    monitor_.reset();
}

void DeviceManagerCreator::stop() {
    // call_once makes stop idempotent; the destructor calls it too.
    std::call_once(stopOnce_, [this] {
        // A plug event being handled finishes first (its manager is stopped
        // below); later ones build nothing.
        {
            MutexLock lock(mutex_);
            stopping_ = true;
        }
        // No plug event may reach a manager that is stopping.
        monitor_->stop();
        monitor_->unregisterListen(listenerId_);
        // Out of the lock: a manager waits for its pool, whose removals may
        // look managers up here.
        for (const std::shared_ptr<DeviceManager>& manager : allManagers()) {
            manager->stop();
        }
    });
}

// The copies keep each manager alive while callers use it outside mutex_; subclass managers come
// first. managerByDevice_ is not scanned because its values are these same managers.
std::vector<std::shared_ptr<DeviceManager>> DeviceManagerCreator::allManagers() {
    std::vector<std::shared_ptr<DeviceManager>> managers;
    MutexLock lock(mutex_);
    for (const auto& entry : subclassManagers_) {
        managers.push_back(entry.second);
    }
    for (const auto& entry : groupManagers_) {
        managers.push_back(entry.second.manager);
    }
    return managers;
}

// In fake mode the USB ids are not read from the config; otherwise both ids must be nonzero for a
// filter, else three fake devices are used.
void DeviceManagerCreator::initDeviceMonitor() {
    int fakeCount = 0;
    if (VexaDeviceBase::isFakeDeviceModeEnabled(&fakeCount)) {
        monitor_->setFakeMode(fakeCount);
        return;
    }
    VexaDeviceBase::initPlatform();
    ServiceConfigParser* config = Singleton<ServiceConfigParser>::instance();
    vendorId_ = config->getDeviceVid();
    productId_ = config->getDevicePid();
    if (vendorId_ != 0 && productId_ != 0) {
        monitor_->addDeviceFilter(vendorId_, productId_);
        return;
    }
    LOGW(
        "Warn: no kestri device avaliable, due to invalid vendorID/productID in config file, use fake device "
        "instead.");
    monitor_->setFakeMode(3);
}

void DeviceManagerCreator::createDeviceManager() {
    std::map<int, std::vector<std::string>> namesBySubclass;
    // std::map keeps subclasses in ascending order, and each subclass's names stay in listing
    // order.
    for (const DeviceDesc& desc : monitor_->getDeviceList(vendorId_, productId_)) {
        namesBySubclass[desc.subclass].push_back(desc.name);
    }
    // Without this line a wrong id only shows as failing loads much later.
    if (namesBySubclass.empty() && vendorId_ != 0 && productId_ != 0) {
        LOGW(
            "Warn: no accelerator matches the USB ids vid=0x%04x pid=0x%04x; set device_settings.device_vid and "
            "device_settings.device_pid in vexa_service.config to the accelerator's ids, or turn on "
            "fake_device_settings.enable_fake_device for simulated devices. An accelerator of these ids plugged in "
            "later is served once it arrives.",
            vendorId_, productId_);
    }
    ServiceConfigParser* config = Singleton<ServiceConfigParser>::instance();
    for (const auto& entry : namesBySubclass) {
        const int subclass = entry.first;
        const std::vector<std::string>& names = entry.second;
        // Worked example: 5 devices with 2 reserved hold the first 2 names back and give the
        // manager 3; 7 reserved is more than 5, logged and treated as 0; 5 reserved holds all back
        // and builds no manager; a negative value becomes 0.
        int reserved = config->getVmDeviceReserved(subclass);
        if (reserved > static_cast<int>(names.size())) {
            LOGE(
                "Error: Not enough devices for vm users: subclass(%d).\nRecheck vexa_service.config. Or will "
                "ignore vm device setting",
                subclass);
            reserved = 0;
        }
        if (reserved < 0) {
            reserved = 0;
        }
        if (reserved > 0) {
            MutexLock lock(mutex_);
            reservedPresent_[subclass].insert(names.begin(), names.begin() + reserved);
        }
        // With every device held back no subclass manager exists yet; adoptArrivalLocked may build
        // one when a device beyond the reserve arrives.
        if (reserved == static_cast<int>(names.size())) {
            continue;
        }
        createSubclassManager(subclass, std::vector<std::string>(names.begin() + reserved, names.end()));
        LOGI("New device manager(%s) created with subclass(%d), deviceCount(%lu)",
             "DeviceManager" + std::to_string(subclass), subclass, names.size());
    }
}

// Only bad_alloc is caught here; on it nothing is recorded and the subclass stays without a
// manager.
void DeviceManagerCreator::createSubclassManager(int subclass, const std::vector<std::string>& names) {
    std::shared_ptr<DeviceManager> manager;
    try {
        // Opens every device; a bad graph_tag_map throws out of the constructor.
        manager = buildSubclassManager(subclass, names);
    } catch (const std::bad_alloc&) {
        LOGE("Error: Failed to create deviceManager for subclass(%d)", subclass);
        return;
    }
    // The tables are filled only after setDeviceList returned, so routing sees the manager only
    // once its devices were opened.
    MutexLock lock(mutex_);
    for (const std::string& name : names) {
        managerByDevice_[name] = manager;
    }
    subclassManagers_[subclass] = std::move(manager);
}

// Subclass managers carry an empty group tag and are named "DeviceManager" plus the subclass;
// setDeviceList reads settings and opens the given devices on this thread.
std::shared_ptr<DeviceManager> DeviceManagerCreator::buildSubclassManager(int subclass,
                                                                          const std::vector<std::string>& names) {
    auto manager = std::make_shared<DeviceManager>("DeviceManager" + std::to_string(subclass), "", with_.devices);
    manager->setDeviceList(subclass, names);
    return manager;
}

// The listener id is kept so stop() can unregister it.
bool DeviceManagerCreator::launchDeviceMonitor() {
    listenerId_ =
        monitor_->registerListen([this](DeviceDesc desc, DeviceMonitor::PlugType type) { onPlugEvent(desc, type); });
    bool launched = monitor_->launch();
    if (!launched) {
        LOGE("Can not launch DeviceMonitor.");
    }
    return launched;
}

// Traced cases: a free held-back device only changes sets; a device with an owner or a subclass
// manager is handed to it; a plug-in with neither, not held back, goes to adoptArrivalLocked; a
// plug-out with no manager does nothing. Other event types are ignored.
void DeviceManagerCreator::onPlugEvent(const DeviceDesc& desc, DeviceMonitor::PlugType type) {
    if (type != DeviceMonitor::PLUG_IN && type != DeviceMonitor::PLUG_OUT) {
        return;
    }
    const bool in = type == DeviceMonitor::PLUG_IN;
    std::shared_ptr<DeviceManager> manager;
    {
        MutexLock lock(mutex_);
        if (stopping_) {
            return;
        }
        // A free held-back device only changes sides: no work thread while free.
        std::set<std::string>& from = in ? reservedAbsent_[desc.subclass] : reservedPresent_[desc.subclass];
        if (from.erase(desc.name) > 0) {
            (in ? reservedPresent_ : reservedAbsent_)[desc.subclass].insert(desc.name);
            return;
        }
        manager = managerByNameLocked(desc.name, desc.subclass);
        if (manager == nullptr && in && reservedPresent_[desc.subclass].count(desc.name) == 0) {
            manager = adoptArrivalLocked(desc);
        }
    }
    if (manager == nullptr) {
        return;
    }
    // Out of mutex_: both post to the manager's opening pool, never waiting.
    if (in) {
        manager->enqueuePluginDevice(desc.subclass, desc.name);
    } else {
        manager->enqueuePlugoutDevice(desc.subclass, desc.name);
    }
}

// Reached only when no manager owns the name and the subclass has none. The reserve counts free
// held-back names, present or absent, and devices already in this subclass's groups: with 2
// reserved and one group of 1 device, an arrival is held back (1 < 2); the next one builds a
// manager (2 is not below 2).
std::shared_ptr<DeviceManager> DeviceManagerCreator::adoptArrivalLocked(const DeviceDesc& desc) {
    const int subclass = desc.subclass;
    const int reserved = Singleton<ServiceConfigParser>::instance()->getVmDeviceReserved(subclass);
    if (reserved > 0 && heldBackCountLocked(subclass) < static_cast<size_t>(reserved)) {
        reservedPresent_[subclass].insert(desc.name);
        LOGI("Device %s of subclass(%d) arrived and is held back for device groups", desc.name, subclass);
        return nullptr;
    }
    std::shared_ptr<DeviceManager> manager;
    try {
        // Opens nothing: the device is opened off this thread like any other
        // that arrives.
        manager = buildSubclassManager(subclass, {});
    } catch (const std::exception& e) {
        LOGE("Error: Failed to create deviceManager for subclass(%d): %s; device %s is used once it arrives again",
             subclass, StringHelper::loggable(e.what()), desc.name);
        return nullptr;
    }
    subclassManagers_[subclass] = manager;
    LOGI("New device manager(%s) created with subclass(%d) for arriving device %s",
         "DeviceManager" + std::to_string(subclass), subclass, desc.name);
    return manager;
}

// Group managers add the names they were given by setDeviceList.
size_t DeviceManagerCreator::heldBackCountLocked(int subclass) const {
    size_t count = 0;
    for (const auto* table : {&reservedPresent_, &reservedAbsent_}) {
        auto names = table->find(subclass);
        if (names != table->end()) {
            count += names->second.size();
        }
    }
    for (const auto& entry : groupManagers_) {
        if (entry.second.manager->getSubclass() == subclass) {
            count += entry.second.manager->getDeviceNames().size();
        }
    }
    return count;
}

// Called only by the lookups that already hold mutex_.
std::shared_ptr<DeviceManager> DeviceManagerCreator::subclassManager(int subclass) const {
    auto it = subclassManagers_.find(subclass);
    return it == subclassManagers_.end() ? nullptr : it->second;
}

// An empty tag selects the subclass manager; any other tag selects that group's manager whatever
// its subclass, which enqueueLoadGraph checks afterwards.
std::shared_ptr<DeviceManager> DeviceManagerCreator::managerByTagLocked(const std::string& groupTag, int subclass) {
    if (groupTag.empty()) {
        return subclassManager(subclass);
    }
    auto it = groupManagers_.find(groupTag);
    return it == groupManagers_.end() ? nullptr : it->second.manager;
}

// Order: an explicit owner (devices of the start-up managers and of groups), then a free held-back
// device gets none, then the subclass manager for every other name.
std::shared_ptr<DeviceManager> DeviceManagerCreator::managerByNameLocked(const std::string& deviceName, int subclass) {
    auto owner = managerByDevice_.find(deviceName);
    if (owner != managerByDevice_.end()) {
        return owner->second;
    }
    auto reserved = reservedPresent_.find(subclass);
    if (reserved != reservedPresent_.end() && reserved->second.count(deviceName) > 0) {
        return nullptr;
    }
    return subclassManager(subclass);
}

std::shared_ptr<DeviceManager> DeviceManagerCreator::getDeviceManagerByGroupTag(const std::string& groupTag,
                                                                                int subclass) {
    MutexLock lock(mutex_);
    return managerByTagLocked(groupTag, subclass);
}

std::shared_ptr<DeviceManager> DeviceManagerCreator::getDeviceManagerByDeviceName(const std::string& deviceName,
                                                                                  int subclass) {
    MutexLock lock(mutex_);
    return managerByNameLocked(deviceName, subclass);
}

// A null graph returns false without loadDone; every other refusal is answered through loadDone
// with VEXA_ERROR_INVALID_PARAMETER.
bool DeviceManagerCreator::enqueueLoadGraph(std::shared_ptr<VexaGraph> graph, GraphPlacementConfig config) {
    if (graph == nullptr) {
        return false;
    }
    const int subclass = graph->getInterfaceSubclass();
    std::shared_ptr<DeviceManager> manager = getDeviceManagerByGroupTag(graph->getGroupTag(), subclass);
    // Short-circuit keeps the monitor listing to the refusal path; that case changes only the log
    // text.
    if (manager == nullptr && noAcceleratorPresent()) {
        LOGE("Error: no accelerator is present: graph(%lu) of subclass(%d) is refused; one plugged in later is served",
             graph->getId(), subclass);
    } else if (manager == nullptr) {
        LOGE("Error: cannot find device manager with subclass(%d)", subclass);
    } else if (manager->getSubclass() != subclass) {
        LOGE("Error: subclass(%d) doesn't match with deviceManager(vm users)", subclass);
        manager.reset();
    }
    if (manager == nullptr) {
        with_.devices.loadDone(std::move(graph), VEXA_ERROR_INVALID_PARAMETER);
        return false;
    }
    manager->enqueueLoadGraph(std::move(graph), std::move(config));
    return true;
}

// Reached with mutex_ released, since the lookup in enqueueLoadGraph took and dropped it.
bool DeviceManagerCreator::noAcceleratorPresent() {
    // Listed without mutex_: the monitor's lock comes before ours.
    return monitor_->getDeviceList(vendorId_, productId_).empty();
}

// No subclass check here, and a missing manager is only logged and reported by false; unloadDone
// is not called from this path.
bool DeviceManagerCreator::enqueueUnloadGraph(std::shared_ptr<VexaGraph> graph, GraphPlacementConfig config) {
    if (graph == nullptr) {
        return false;
    }
    std::shared_ptr<DeviceManager> manager =
        getDeviceManagerByGroupTag(graph->getGroupTag(), graph->getInterfaceSubclass());
    if (manager == nullptr) {
        LOGE("Error: cannot find device manager with subclass(%d)", graph->getInterfaceSubclass());
        return false;
    }
    manager->enqueueUnloadGraph(std::move(graph), std::move(config));
    return true;
}

// Example: after an ungroup the group's names are free held-back devices, so a removal reported
// for one of them finds no manager and is only logged.
void DeviceManagerCreator::enqueueRemoveWorkerDone(std::shared_ptr<WorkThread> worker) {
    if (worker == nullptr) {
        return;
    }
    std::shared_ptr<DeviceManager> manager =
        getDeviceManagerByDeviceName(worker->getDeviceName(), worker->getSubclass());
    if (manager == nullptr) {
        LOGE("Error: cannot find device manager for removed worker(%s)", worker->getName());
        return;  // our reference goes here; the work thread ends with its last holder
    }
    manager->enqueueRemoveWorkerDone(std::move(worker));
}

// Calls hasDevice under mutex_, as the lock order allows (creator's mutex before a lifecycle's
// lock); the first match wins, subclass managers first.
std::shared_ptr<DeviceManager> DeviceManagerCreator::managerForReset(unsigned deviceId) {
    MutexLock lock(mutex_);
    for (const auto& entry : subclassManagers_) {
        if (entry.second->hasDevice(deviceId)) {
            return entry.second;
        }
    }
    for (const auto& entry : groupManagers_) {
        if (entry.second.manager->hasDevice(deviceId)) {
            return entry.second.manager;
        }
    }
    return nullptr;
}

// Every manager gets its share of the tally before seal() is called on it.
void DeviceManagerCreator::resetAllDevices(RequestPtr request) {
    // Each device through its own work thread: its tasks go back without
    // spending an attempt, and a device already coming back is not reset
    // again.
    std::shared_ptr<ResetTally> tally =
        ResetTally::create(WorkThread::answering(with_.devices.workThread.answerReset, std::move(request)));
    std::vector<std::shared_ptr<DeviceManager>> managers = allManagers();
    for (const std::shared_ptr<DeviceManager>& manager : managers) {
        manager->enqueueResetAllDevices(tally->share());
    }
    tally->seal();
}

// A null request counts as client 0. The branches that return early hand the request on; the
// others are answered here with the code.
void DeviceManagerCreator::enqueueResetDevice(unsigned deviceId, bool resetAll, RequestPtr request) {
    const unsigned long clientId = request ? request->clientId : 0;
    int code = VEXA_ERROR_NONE;
    if (!with_.verifyClient(clientId)) {
        LOGE("Error: invalid clientId(%lu)", clientId);
        code = VEXA_ERROR_INVALID_CLIENT;
    } else if (resetAll) {
        resetAllDevices(std::move(request));
        return;
    } else if (std::shared_ptr<DeviceManager> manager = managerForReset(deviceId)) {
        manager->enqueueResetDevice(deviceId, std::move(request));
        return;
    } else {
        LOGE("Error: cannot find device manager with deviceId(%d)", deviceId);
        code = VEXA_ERROR_DEVICE_NOT_FOUND;
    }
    with_.devices.workThread.answerReset(code, std::move(request));
}

// The answer is sent for every outcome, including success when the tag already had a group.
void DeviceManagerCreator::enqueueGroupDevice(GroupDeviceInfo info, RequestPtr request) {
    const unsigned long clientId = request ? request->clientId : 0;
    int code = groupDevice(info, clientId);
    with_.answerGroup(code, std::move(request));
}

// Checked under mutex_, built outside it (the constructor starts pool threads), then checked again
// under it. A tag that already has a group answers VEXA_ERROR_NONE and builds nothing.
int DeviceManagerCreator::groupDevice(const GroupDeviceInfo& info, unsigned long clientId) {
    if (with_.getClient(clientId) == nullptr) {
        LOGE("Error: invalid clientId(%lu)", clientId);
        return VEXA_ERROR_INVALID_CLIENT;
    }
    {
        MutexLock lock(mutex_);
        if (groupManagers_.count(info.groupTag) > 0) {
            LOGE("Error: already have deviceManger with groupTag(%s)", info.logGroupTag);
            return VEXA_ERROR_NONE;
        }
        // Only present held-back devices count: with 3 held back of which 1 is unplugged, a
        // request for 3 gets VEXA_ERROR_NOT_ENOUGH_DEVICE; a request for 0 is refused too.
        if (info.deviceNum == 0 || reservedPresent_[info.subclass].size() < info.deviceNum) {
            LOGE("Error: not enough device to create vm deviceManager");
            return VEXA_ERROR_NOT_ENOUGH_DEVICE;
        }
    }
    std::shared_ptr<DeviceManager> manager;
    try {
        // The name labels log lines and the manager's thread: the client's tag is escaped in it.
        manager = std::make_shared<DeviceManager>("DeviceManager" + info.logGroupTag + std::to_string(info.subclass),
                                                  info.groupTag, with_.devices);
    } catch (const std::exception& e) {
        // Out of memory, or of threads for its pool: only this request fails.
        LOGE("Error: Failed to create deviceManager for vm user: subclass(%d), groupTag(%s): %s", info.subclass,
             info.logGroupTag, e.what());
        return VEXA_ERROR_CREATE_FAILED;
    }
    MutexLock lock(mutex_);
    // The lock was released while the manager was built: another request may
    // have made the group, or a plug-out taken a held-back device.
    if (groupManagers_.count(info.groupTag) > 0) {
        LOGE("Error: already have deviceManger with groupTag(%s)", info.logGroupTag);
        return VEXA_ERROR_NONE;
    }
    // takeReserved maps each name to the new manager at once; on a shortfall giveBackReserved
    // undoes that.
    std::vector<std::string> names = takeReserved(info.subclass, info.deviceNum, manager);
    if (names.size() < info.deviceNum) {
        LOGE("Error: not enough device to create vm deviceManager");
        giveBackReserved(info.subclass, names);
        return VEXA_ERROR_NOT_ENOUGH_DEVICE;
    }
    // setDeviceList opens the devices while mutex_ is held, so plug events and lookups wait
    // meanwhile; on failure the names return to the held-back set and the new manager is dropped
    // with this scope.
    try {
        manager->setDeviceList(info.subclass, names, info);
    } catch (const std::exception& e) {
        LOGE("Error: Failed to create deviceManager for vm user: subclass(%d), groupTag(%s): %s", info.subclass,
             info.logGroupTag, StringHelper::loggable(e.what()));
        giveBackReserved(info.subclass, names);
        return VEXA_ERROR_CREATE_FAILED;
    }
    // The owner's client id is kept for the check in ungroupDevice; addGroupTagLocked runs under
    // mutex_, inside which the client manager's lock nests.
    groupManagers_[info.groupTag] = Group{manager, clientId};
    if (std::shared_ptr<VexaClient> client = with_.getClient(clientId)) {
        std::string tag = info.groupTag;
        client->addGroupTagLocked(tag);
    }
    return VEXA_ERROR_NONE;
}

// Takes names from the front of the set, so the smallest names first; may return fewer than
// `count`.
std::vector<std::string> DeviceManagerCreator::takeReserved(int subclass, unsigned count,
                                                            const std::shared_ptr<DeviceManager>& manager) {
    std::set<std::string>& free = reservedPresent_[subclass];
    std::vector<std::string> names;
    while (names.size() < count && !free.empty()) {
        names.push_back(*free.begin());
        managerByDevice_[names.back()] = manager;
        free.erase(free.begin());
    }
    return names;
}

// Undoes takeReserved: each name leaves managerByDevice_ and becomes a free held-back device
// again.
void DeviceManagerCreator::giveBackReserved(int subclass, const std::vector<std::string>& names) {
    for (const std::string& name : names) {
        managerByDevice_.erase(name);
        reservedPresent_[subclass].insert(name);
    }
}

// On success the group's tasks fail with VEXA_ERROR_INVALID_GROUP_TAG, and each graph the group
// cached that no device caches any more is reported unloaded; both run after ungroupDevice
// released mutex_.
void DeviceManagerCreator::enqueueUngroupDevice(std::string groupTag, RequestPtr request) {
    const unsigned long clientId = request ? request->clientId : 0;
    std::vector<GraphPtr> cached;
    int code = ungroupDevice(groupTag, clientId, &cached);
    if (code == VEXA_ERROR_NONE) {
        // Nothing will serve the group's graphs any more.
        with_.failGroupTasks(groupTag, VEXA_ERROR_INVALID_GROUP_TAG);
        // A graph being destroyed may have waited only for these caches.
        for (const GraphPtr& graph : cached) {
            if (graph->getCachedDeviceNum() == 0) {
                with_.devices.unloadDone(graph);
            }
        }
    }
    with_.answerUngroup(code, std::move(request));
}

int DeviceManagerCreator::ungroupDevice(const std::string& groupTag, unsigned long clientId,
                                        std::vector<GraphPtr>* cached) {
    if (with_.getClient(clientId) == nullptr) {
        LOGE("Error: invalid clientId(%lu)", clientId);
        return VEXA_ERROR_INVALID_CLIENT;
    }
    MutexLock lock(mutex_);
    auto it = groupManagers_.find(groupTag);
    if (it == groupManagers_.end()) {
        LOGE("Error: cannot find deviceManager with groupTag(%s)", StringHelper::loggable(groupTag));
        return VEXA_ERROR_INVALID_GROUP_TAG;
    }
    // The client manager never calls into this class: its lock nests inside ours.
    const unsigned long owner = it->second.ownerClientId;
    std::shared_ptr<VexaClient> ownerRecord = with_.getClient(owner);
    if (owner != clientId && ownerRecord != nullptr) {
        LOGE("Error: groupTag(%s) belongs to client(%lu), client(%lu) cannot ungroup it",
             StringHelper::loggable(groupTag), owner, clientId);
        return VEXA_ERROR_INVALID_GROUP_TAG;
    }
    // Moved out, and put back when the group still holds graphs, so a refusal leaves the table
    // unchanged.
    std::shared_ptr<DeviceManager> manager = std::move(it->second.manager);
    if (manager->hasGraphloaded()) {
        it->second.manager = std::move(manager);
        LOGE("Error: group device in use, cannot ungroup groupTag(%s), please wait for task finish",
             StringHelper::loggable(groupTag));
        return VEXA_ERROR_GROUP_DEVICE_IN_USE;
    }
    *cached = manager->getCachedGraphs();
    for (const std::string& name : manager->getDeviceNames()) {
        managerByDevice_.erase(name);
        reservedPresent_[manager->getSubclass()].insert(name);
    }
    groupManagers_.erase(it);
    if (ownerRecord != nullptr) {
        std::string tag = groupTag;
        ownerRecord->removeGroupTagLocked(tag);
    }
    // The last holder: the schedulers stop and the devices close before the
    // devices can be grouped again.
    manager.reset();
    return VEXA_ERROR_NONE;
}

// Runs on the creator's pool; exceptions from the query are logged so the done notice for this
// part follows whether or not it threw.
void DeviceManagerCreator::enqueueQueryDeviceStatus(std::shared_ptr<VexaStatus> status) {
    pool_->enqueueOrDrop([this, status] {
        try {
            queryDeviceStatus(status);
        } catch (const std::exception& e) {
            LOGE("Error: device status query failed: %s", e.what());
        }
        with_.devices.printer->enqueueQueryStatusDone(status, kStatusPartName);
    });
}

// Group devices add to devicesInGroups; deviceTotal comes from the monitor's listing after mutex_
// is released, so free held-back devices show only there.
void DeviceManagerCreator::queryDeviceStatus(const std::shared_ptr<VexaStatus>& status) {
    {
        MutexLock lock(mutex_);
        for (const auto& entry : subclassManagers_) {
            entry.second->queryDeviceStatus(status);
        }
        for (const auto& entry : groupManagers_) {
            status->devicesInGroups += static_cast<int>(entry.second.manager->getDeviceNames().size());
            entry.second.manager->queryDeviceStatus(status);
        }
    }
    // The monitor's lock comes before ours: listed without mutex_.
    status->deviceTotal += static_cast<int>(monitor_->getDeviceList(vendorId_, productId_).size());
}

void DeviceManagerCreator::enqueueUpdateInfoPackage(std::shared_ptr<InfoPackage> package) {
    pool_->enqueueOrDrop([this, package = std::move(package)] {
        try {
            updateInfoPackage(package.get());
        } catch (const std::exception& e) {
            LOGE("Error: device snapshot failed: %s", e.what());
        }
        with_.devices.printer->enqueueUpdateInfoPackageDone(kStatusPartName);
    });
}

// The package's device list is cleared before any manager appends its entries, subclass managers
// first.
void DeviceManagerCreator::updateInfoPackage(InfoPackage* package) {
    package->clear_devices();
    MutexLock lock(mutex_);
    for (const auto& entry : subclassManagers_) {
        entry.second->updateInfoPackage(package);
    }
    for (const auto& entry : groupManagers_) {
        entry.second.manager->updateInfoPackage(package);
    }
}

}  // namespace vexa
