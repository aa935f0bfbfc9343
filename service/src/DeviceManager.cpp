#include "service/src/DeviceManager.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "protocol/VexaError.h"
#include "protocol/vexa_message.pb.h"
#include "rudo/rudo_vexa.h"
#include "service/src/DeviceSchedulerFactory.h"
#include "service/src/DeviceStatusOutput.h"
#include "service/src/InfoPrinter.h"
#include "service/src/ServiceConfigParser.h"
#include "service/src/VexaDeviceBase.h"
#include "service/src/VexaGraph.h"
#include "service/src/VexaStatus.h"
#include "utils/Log.h"
#include "utils/Singleton.h"
#include "utils/ThreadUtils.h"
#include "utils/TimeHelper.h"

namespace vexa {

namespace {

constexpr int kCreateAttempts = 2;
constexpr auto kRetryPause = std::chrono::seconds(1);
constexpr size_t kMaxStatusDevices = 32;
constexpr size_t kMaxStatusGraphsPerDevice = 8;
constexpr float kIdleFps = 0.1f;
constexpr float kCurrentFigure = 90.5f;

// A device count from the configuration; a negative number asks for no
// device rather than for (unsigned) billions of them.
unsigned long deviceCount(long configured) { return configured > 0 ? static_cast<unsigned long>(configured) : 0; }

// The group tag as a decimal number; -1 for no tag or any other text.
int groupIdOf(const std::string& groupTag) {
    if (groupTag.empty()) {
        return -1;
    }
    size_t start = groupTag[0] == '-' ? 1 : 0;
    if (start == groupTag.size() ||
        !std::all_of(groupTag.begin() + start, groupTag.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); })) {
        return -1;
    }
    errno = 0;
    long value = std::strtol(groupTag.c_str(), nullptr, 10);
    if (errno == ERANGE || value < INT_MIN || value > INT_MAX) {
        return -1;
    }
    return static_cast<int>(value);
}

std::string lowercase(std::string text) {
    for (char& c : text) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return text;
}

}  // namespace

DeviceManager::DeviceManager(std::string name, std::string groupTag, Collaborators with)
    : name_(std::move(name)),
      groupTag_(std::move(groupTag)),
      with_(std::move(with)),
      failureInbox_(std::make_shared<FailureInbox>()),
      pool_(std::make_unique<ThreadPool>(name_, 1, 100)) {
    MutexLock lock(failureInbox_->mutex);
    failureInbox_->manager = this;
}

DeviceManager::~DeviceManager() {
    destructing_.store(true);
    LOGP(debugProcessEnabled_, "to destruct device manager");
    {
        MutexLock lock(failureInbox_->mutex);
        failureInbox_->manager = nullptr;
    }
    // A device failure already queued must not meet the schedulers going.
    while (!pool_->waitForIdle(1000)) {
    }
    {
        MutexLock lock(thermalMutex_);
        stopThermal_ = true;
    }
    thermalWake_.notify_all();
    if (registeredForPrints_) {
        with_.printer->unregisterListener(this);
    }
    if (thermalThread_.joinable()) {
        thermalThread_.join();
    }

    // Each scheduler joins its thread; removals it leaves are answered onto
    // the pool, which finishes them when it stops after this body. Stopped
    // before any is destroyed: a subclass's destructor runs before its base
    // may stop the thread that calls into it.
    LOGP(debugProcessEnabled_, "destroy device scheduler");
    for (DeviceSchedulerBase* scheduler : {tagScheduler_.get(), streamScheduler_.get(), byPassScheduler_.get(),
                                           sgadScheduler_.get(), squeezeScheduler_.get()}) {
        if (scheduler != nullptr) {
            scheduler->stop();
        }
    }
    tagScheduler_.reset();
    streamScheduler_.reset();
    byPassScheduler_.reset();
    sgadScheduler_.reset();
    squeezeScheduler_.reset();

    LOGP(debugProcessEnabled_, "destroy all work threads");
    std::vector<WorkThreadPtr> serving;
    {
        MutexLock lock(workerMutex_);
        for (const WorkThreadPtr& worker : workThreads_) {
            serving.push_back(worker);
            workThreadByName_.erase(worker->getDeviceName());
        }
        workThreads_.clear();
    }
    for (const WorkThreadPtr& worker : serving) {
        forgetDevice(worker);
    }
    // Closed out of the lock: a work thread joins its pools as it goes.
    serving.clear();
    LOGP(debugProcessEnabled_, "device manager destructed");
}

// ---------------------------------------------------------------------------
// Settings and schedulers

void DeviceManager::setDeviceList(int subclass, std::vector<std::string> deviceNames) {
    subclass_ = subclass;
    loadServiceSettings();
    createDeviceScheduler();
    for (const std::string& name : deviceNames) {
        createWorkThread(name, subclass);
    }
    deviceNames_ = std::move(deviceNames);
    size_t opened = 0;
    {
        MutexLock lock(workerMutex_);
        opened = workThreads_.size();
    }
    LOGI("DEVICE FOUND : %lu", deviceNames_.size());
    LOGI("DEVICE OPENED : %lu", opened);
    startThermalThread();
}

void DeviceManager::setDeviceList(int subclass, std::vector<std::string> deviceNames, const GroupDeviceInfo& info) {
    loadGroupDeviceParams(info);
    setDeviceList(subclass, std::move(deviceNames));
}

void DeviceManager::loadGroupDeviceParams(const GroupDeviceInfo& info) {
    for (const auto& entry : info.graphTagMap) {
        graphTagMap_.insert(entry);
    }
    streamDeviceNum_ = info.streamDeviceNum;
    byPassDeviceNum_ = info.byPassDeviceNum;
    sgadDeviceNum_ = info.sgadDeviceNum;
    useSGADByDefault_ = info.useSGADByDefault;
    scheduleInterval_ = info.scheduleInterval;
    maxGraphNumPerDevice_ = info.maxGraphNumPerDevice;
    maxPendingCycle_ = info.maxPendingCycle;
    maxPendingTaskNum_ = info.maxPendingTaskNum;
}

void DeviceManager::loadServiceSettings() {
    const ServiceConfigParser* config = Singleton<ServiceConfigParser>::instance();
    if (groupTag_.empty()) {
        std::map<std::string, unsigned long> tagMap;
        if (!config->getGraphTagMap(subclass_, tagMap)) {
            throw std::invalid_argument("Please check \"graph_tag_map\" configuration in vexa_service.config");
        }
        for (const auto& entry : tagMap) {
            graphTagMap_.insert(entry);
        }
        streamDeviceNum_ = deviceCount(config->getStreamDeviceNumber(subclass_));
        byPassDeviceNum_ = deviceCount(config->getByPassDeviceNumber(subclass_));
        sgadDeviceNum_ = deviceCount(config->getSGADDeviceNumber(subclass_));
        maxGraphNumPerDevice_ = config->getMaxGraphNumPerDevice(subclass_);
        maxPendingTaskNum_ = config->getMaxPendingTaskNum(subclass_);
        maxPendingCycle_ = config->getMaxPendingCycle(subclass_);
        scheduleInterval_ = config->getDeviceScheduleInterval(subclass_);
        useSGADByDefault_ = config->isUseSGADByDefaultEnabled(subclass_);
    }
    applyLimits();
    loadPrintSettings();
}

void DeviceManager::applyLimits() {
    // A device holds one graph, or two sharing it; nothing else is planned for.
    maxGraphNumPerDevice_ = std::min(std::max(maxGraphNumPerDevice_, 1), 2);
    const long cached = Singleton<ServiceConfigParser>::instance()->getMaxCachedGraphNumber();
    maxCachedGraphNum_ = static_cast<unsigned long>(std::max<long>(maxGraphNumPerDevice_, cached));
    for (const auto& entry : graphTagMap_) {
        tagDeviceNum_ += entry.second;
    }
}

void DeviceManager::loadPrintSettings() {
    const ServiceConfigParser* config = Singleton<ServiceConfigParser>::instance();
    deviceFpsPrintEnabled_ = config->isPrintDeviceFpsEnabled();
    deviceUtilizationPrintEnabled_ = config->isPrintDeviceUtilizationEnabled();
    debugProcessEnabled_ = config->isDeviceManagerDebugProcessEnabled();
    updateThermalInterval_ = config->getUpdateThermalInterval();
    const std::string mode = lowercase(config->getDeviceSnapshotMode());
    snapshotEnabled_ = mode == "base" || mode == "full";
    fullSnapshotEnabled_ = mode == "full";
    snapshotListLayout_ = config->getDeviceSnapshotStyle() != "table";
    if (with_.printer != nullptr && (deviceFpsPrintEnabled_ || deviceUtilizationPrintEnabled_ || snapshotEnabled_)) {
        registeredForPrints_ = with_.printer->registerListener(this);
    }
}

std::unique_ptr<DeviceSchedulerBase> DeviceManager::makeScheduler(const char* kind) {
    DeviceSchedulerBase::Reports reports;
    reports.loadDone = with_.loadDone;
    reports.unloadDone = with_.unloadDone;
    // `this`, not a shared_ptr: the destructor stops the schedulers before
    // anything else goes, and a scheduler thread must never be the one that
    // runs this manager's destructor (it would join itself).
    reports.removeWorkerDone = [this](WorkThreadPtr worker) { enqueueRemoveWorkerDone(std::move(worker)); };
    std::unique_ptr<DeviceSchedulerBase> scheduler =
        with_.makeScheduler ? with_.makeScheduler(kind, std::move(reports))
                            : DeviceSchedulerFactory().createScheduler(kind, std::move(reports));
    if (scheduler == nullptr && std::string(kind) != "squeeze2") {
        LOGE("Error: failed to create %s scheduler, its devices go to the others", kind);
    }
    return scheduler;
}

void DeviceManager::createDeviceScheduler() {
    if (tagDeviceNum_ > 0 && (tagScheduler_ = makeScheduler("tag")) != nullptr) {
        tagScheduler_->setTagMap(graphTagMap_);
        LOGI("## TagScheduler created, which requires %lu workers ##", tagDeviceNum_);
    }
    if (streamDeviceNum_ > 0 && (streamScheduler_ = makeScheduler("stream")) != nullptr) {
        streamScheduler_->setStreamDeviceNum(streamDeviceNum_);
        LOGI("## StreamScheduler created, which requires %lu workers ##", streamDeviceNum_);
    }
    if (byPassDeviceNum_ > 0 && (byPassScheduler_ = makeScheduler("bypass")) != nullptr) {
        LOGI("## ByPassScheduler created, which requires %lu workers ##", byPassDeviceNum_);
    }
    if (sgadDeviceNum_ > 0 && (sgadScheduler_ = makeScheduler("sgad")) != nullptr) {
        LOGI("## SGADScheduler created, which requires %lu workers ##", sgadDeviceNum_.load());
    }
    squeezeScheduler_ = makeScheduler("squeeze2");
    if (squeezeScheduler_ == nullptr) {
        LOGE("Error: failed to create SqueezeScheduler");
        return;
    }
    LOGI("## SqueezeScheduler created ##");
    squeezeScheduler_->setMaxGraphNumPerDevice(maxGraphNumPerDevice_);
    squeezeScheduler_->setMaxPendingTaskNum(maxPendingTaskNum_);
    squeezeScheduler_->setMaxPendingCycle(maxPendingCycle_);
    squeezeScheduler_->setScheduleInterval(scheduleInterval_);
}

// ---------------------------------------------------------------------------
// Work threads

void DeviceManager::createWorkThread(const std::string& deviceName, int subclass) {
    std::shared_ptr<Semaphore> oldWorkerGone = beginCreation(deviceName);
    if (oldWorkerGone == nullptr) {
        return;
    }
    oldWorkerGone->wait();
    LOGP(debugProcessEnabled_, "to create worker on device(%s)", deviceName);
    ThreadUtils::setName(deviceName + "BOOT");
    WorkThreadPtr worker = openWorkThread(deviceName, subclass);
    if (worker == nullptr) {
        giveUpCreation(deviceName);
        return;
    }
    finishCreation(deviceName, subclass, worker);
}

std::shared_ptr<Semaphore> DeviceManager::beginCreation(const std::string& deviceName) {
    WorkThreadPtr orphan;
    std::shared_ptr<Semaphore> oldWorkerGone;
    {
        MutexLock lock(workerMutex_);
        if (creatingDevices_.count(deviceName) != 0) {
            return nullptr;
        }
        creatingDevices_.insert(deviceName);
        const bool removing = destroyWorkThread(deviceName, orphan);
        std::shared_ptr<Semaphore>& slot = workerRemovedSemaphores_[deviceName];
        if (slot == nullptr) {
            slot = std::make_shared<Semaphore>();
        }
        slot->resetValue(removing ? 0 : 1);
        oldWorkerGone = slot;
    }
    if (orphan != nullptr) {
        enqueueRemoveWorkerDone(std::move(orphan));
    }
    return oldWorkerGone;
}

WorkThreadPtr DeviceManager::openWorkThread(const std::string& deviceName, int subclass) {
    const int maxCached = static_cast<int>(std::min<unsigned long>(maxCachedGraphNum_, INT_MAX));
    for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
        LOGI("times %d: try to create worker on device(%s)", attempt, deviceName);
        WorkThreadPtr worker =
            WorkThread::create(deviceName, subclass, maxGraphNumPerDevice_, maxCached, workThreadCollaborators());
        if (worker != nullptr && worker->isReady()) {
            LOGI("[SUCCESS] times %d: create worker on device(%s)", attempt, deviceName);
            return worker;
        }
        LOGE("[FAILED] times %d: create worker on device(%s)", attempt, deviceName);
        worker.reset();
        if (attempt + 1 < kCreateAttempts) {
            std::this_thread::sleep_for(kRetryPause);  // resumed when a signal cuts it short
        }
    }
    return nullptr;
}

WorkThread::Collaborators DeviceManager::workThreadCollaborators() const {
    WorkThread::Collaborators with = with_.workThread;
    if (!with.deviceFailed) {
        std::shared_ptr<FailureInbox> inbox = failureInbox_;
        with.deviceFailed = [inbox](WorkThreadRef worker) {
            MutexLock lock(inbox->mutex);
            if (inbox->manager != nullptr) {
                inbox->manager->enqueueDeviceFailed(std::move(worker));
            }
        };
    }
    return with;
}

void DeviceManager::giveUpCreation(const std::string& deviceName) {
    MutexLock lock(workerMutex_);
    creatingDevices_.erase(deviceName);
    auto id = deviceIds_.find(deviceName);
    if (id == deviceIds_.end()) {
        LOGE("Don't find device %s, please restart service!!! ", deviceName);
        return;
    }
    LOGE("Try to reset it again. Device Name: %s, Device ID: %d ", deviceName, id->second);
    // It comes back, if at all, as a new plug-in.
    (void)rdDeviceHWResetbyDeviceID(id->second);
}

void DeviceManager::finishCreation(const std::string& deviceName, int subclass, const WorkThreadPtr& worker) {
    MutexLock lock(workerMutex_);
    creatingDevices_.erase(deviceName);
    workThreads_.insert(worker);
    workThreadByName_[deviceName] = worker;
    if (deviceIds_.count(deviceName) == 0) {
        if (std::shared_ptr<VexaDeviceBase> master = worker->getDevice()) {
            deviceIds_[deviceName] = master->getDeviceId();
        }
    }
    assignWorker(worker);
    LOGI("worker(%s) created on device(%s), type(%d)", worker->getName(), deviceName, subclass);
    // An error met before the work thread served found no serving work thread.
    std::shared_ptr<VexaDeviceBase> master = worker->getDevice();
    if (master != nullptr && master->isDeviceError()) {
        enqueueDeviceFailed(worker);
    }
}

void DeviceManager::assignWorker(const WorkThreadPtr& worker) {
    DeviceSchedulerBase* scheduler = nullptr;
    if (tagScheduler_ != nullptr && tagWorkerNum_ < tagDeviceNum_) {
        ++tagWorkerNum_;
        scheduler = tagScheduler_.get();
    } else if (streamScheduler_ != nullptr && streamWorkerNum_ < streamDeviceNum_) {
        ++streamWorkerNum_;
        scheduler = streamScheduler_.get();
    } else if (byPassScheduler_ != nullptr && byPassWorkerNum_ < byPassDeviceNum_) {
        ++byPassWorkerNum_;
        scheduler = byPassScheduler_.get();
    } else if (sgadScheduler_ != nullptr && sgadWorkerNum_ < sgadDeviceNum_) {
        ++sgadWorkerNum_;
        scheduler = sgadScheduler_.get();
    } else if (useSGADByDefault_ && sgadScheduler_ != nullptr) {
        // Raised so that a device coming back is taken by the quota again.
        sgadDeviceNum_ = std::max(sgadDeviceNum_.load(), ++sgadWorkerNum_);
        scheduler = sgadScheduler_.get();
    } else if (squeezeScheduler_ != nullptr) {
        ++squeezeWorkerNum_;
        scheduler = squeezeScheduler_.get();
    } else {
        LOGE("Error: no device scheduler takes worker(%s)", worker->getName());
        return;
    }
    scheduler->addWorker(worker);
    worker->setDeviceScheduler(scheduler);
}

bool DeviceManager::destroyWorkThread(const std::string& deviceName, WorkThreadPtr& orphan) {
    auto entry = workThreadByName_.find(deviceName);
    if (entry == workThreadByName_.end()) {
        return false;
    }
    const WorkThreadPtr worker = entry->second;
    if (removingWorkThreads_.count(worker) != 0) {
        return true;
    }
    workThreads_.erase(worker);
    removingWorkThreads_.insert(worker);
    const std::set<GraphPtr> held = worker->getGraphs();
    heldWhenRemoved_[worker].assign(held.begin(), held.end());
    DeviceSchedulerBase* scheduler = worker->getDeviceScheduler();
    if (scheduler == nullptr) {
        // No scheduler will report it empty: the removal is finished here.
        orphan = worker;
        return true;
    }
    // Only queues: allowed under workerMutex_ by the lock order.
    scheduler->removeWorker(worker);
    if (scheduler == tagScheduler_.get()) {
        --tagWorkerNum_;
    } else if (scheduler == streamScheduler_.get()) {
        --streamWorkerNum_;
    } else if (scheduler == squeezeScheduler_.get()) {
        --squeezeWorkerNum_;
    } else if (scheduler == byPassScheduler_.get()) {
        --byPassWorkerNum_;
    } else if (scheduler == sgadScheduler_.get()) {
        --sgadWorkerNum_;
    }
    return true;
}

bool DeviceManager::enqueuePluginDevice(int subclass, const std::string& deviceName) {
    if (subclass != subclass_) {
        return false;
    }
    std::shared_ptr<DeviceManager> self = weak_from_this().lock();
    if (self == nullptr) {
        LOGE("Error: device manager(%s) is not shared, plug-in of %s ignored", name_, deviceName);
        return false;
    }
    try {
        std::thread([self, deviceName, subclass] { self->createWorkThread(deviceName, subclass); }).detach();
    } catch (const std::system_error& e) {
        LOGE("Error: cannot start a thread for plug-in of %s: %s", deviceName, e.what());
        return false;
    }
    return true;
}

bool DeviceManager::enqueuePlugoutDevice(int subclass, const std::string& deviceName) {
    if (subclass != subclass_) {
        return false;
    }
    std::shared_ptr<DeviceManager> self = weak_from_this().lock();
    if (self == nullptr) {
        LOGE("Error: device manager(%s) is not shared, plug-out of %s ignored", name_, deviceName);
        return false;
    }
    try {
        std::thread([self, deviceName] { self->removeResetWorker(deviceName); }).detach();
    } catch (const std::system_error& e) {
        LOGE("Error: cannot start a thread for plug-out of %s: %s", deviceName, e.what());
        return false;
    }
    return true;
}

void DeviceManager::removeResetWorker(const std::string& deviceName) {
    WorkThreadPtr orphan;
    {
        MutexLock lock(workerMutex_);
        if (destroyWorkThread(deviceName, orphan)) {
            ++deviceResetTimes_[deviceName];
        }
    }
    if (orphan != nullptr) {
        enqueueRemoveWorkerDone(std::move(orphan));
    }
}

void DeviceManager::enqueueRemoveWorkerDone(WorkThreadPtr worker) {
    if (worker == nullptr) {
        return;
    }
    pool_->enqueueNotice([this, worker = std::move(worker)] { removeWorkerDone(worker); });
}

void DeviceManager::removeWorkerDone(const WorkThreadPtr& worker) {
    std::vector<GraphPtr> held;
    {
        MutexLock lock(workerMutex_);
        if (removingWorkThreads_.count(worker) == 0) {
            return;
        }
        auto entry = heldWhenRemoved_.find(worker);
        if (entry != heldWhenRemoved_.end()) {
            held = std::move(entry->second);
            heldWhenRemoved_.erase(entry);
        }
    }
    // Its device is released before a new work thread may open it again;
    // other holders of the work thread may keep it a little longer.
    if (std::shared_ptr<VexaDeviceBase> master = worker->getDevice()) {
        master->closeDevice();
    }
    // Before a new work thread of the device may enter the same names.
    const std::vector<GraphPtr> cached = forgetDevice(worker);
    if (!destructing_.load()) {
        reportGraphsLeft(graphsToFail(held), cached);
    }
    MutexLock lock(workerMutex_);
    if (removingWorkThreads_.erase(worker) == 0) {
        return;
    }
    const std::string& deviceName = worker->getDeviceName();
    auto entry = workThreadByName_.find(deviceName);
    if (entry != workThreadByName_.end() && entry->second == worker) {
        workThreadByName_.erase(entry);
    }
    std::shared_ptr<Semaphore>& gone = workerRemovedSemaphores_[deviceName];
    if (gone == nullptr) {
        gone = std::make_shared<Semaphore>();
    }
    gone->post();
    LOGI("Old worker(%s) is removed", worker->getName());
}

void DeviceManager::enqueueDeviceFailed(WorkThreadRef worker) {
    pool_->enqueueNotice([this, worker = std::move(worker)] { deviceFailed(worker); });
}

void DeviceManager::deviceFailed(const WorkThreadRef& ref) {
    WorkThreadPtr worker = ref.lock();
    if (worker == nullptr) {
        return;
    }
    const std::string deviceName = worker->getDeviceName();
    std::shared_ptr<VexaDeviceBase> master = worker->getDevice();
    const int resetStatus = master != nullptr ? master->getResetStatus() : VEXA_ERROR_DEVICE_ERROR;
    WorkThreadPtr orphan;
    {
        MutexLock lock(workerMutex_);
        // Already leaving (plug-out, an earlier notice) or never served.
        if (workThreads_.count(worker) == 0) {
            return;
        }
        destroyWorkThread(deviceName, orphan);
        ++deviceResetTimes_[deviceName];
    }
    if (orphan != nullptr) {
        enqueueRemoveWorkerDone(std::move(orphan));
    }
    if (resetStatus != 0) {
        LOGE("Error: device(%s) failed and its reset failed, rc=%d; it serves again once it is plugged in again",
             deviceName, resetStatus);
        return;
    }
    // A reset device can be opened again; the new work thread waits for the
    // old one to be emptied and removed. Only the opening thread may hold the
    // manager: this pool must never be the one that destroys it.
    LOGW("device(%s) failed and was reset; opening it again", deviceName);
    std::weak_ptr<DeviceManager> weak = weak_from_this();
    try {
        std::thread([weak, deviceName, subclass = subclass_] {
            if (std::shared_ptr<DeviceManager> self = weak.lock()) {
                self->createWorkThread(deviceName, subclass);
            }
        }).detach();
    } catch (const std::system_error& e) {
        LOGE("Error: cannot start a thread to open device %s again: %s", deviceName, e.what());
    }
}

std::vector<GraphPtr> DeviceManager::forgetDevice(const WorkThreadPtr& worker) {
    std::shared_ptr<VexaDeviceBase> master = worker->getDevice();
    if (master == nullptr) {
        return {};
    }
    std::vector<GraphPtr> cached = master->getCachedGraphList();
    for (const GraphPtr& graph : cached) {
        if (graph != nullptr) {
            graph->removeCachedDevice(master->getName());
            graph->removeRunningDevice(master->getName());
        }
    }
    return cached;
}

std::vector<GraphPtr> DeviceManager::graphsToFail(const std::vector<GraphPtr>& held) {
    MutexLock lock(workerMutex_);
    // Placed again or freed: no longer waiting.
    awaitingPlacement_.erase(std::remove_if(awaitingPlacement_.begin(), awaitingPlacement_.end(),
                                            [](const std::weak_ptr<VexaGraph>& ref) {
                                                GraphPtr graph = ref.lock();
                                                return graph == nullptr || graph->getRunningDeviceNum() > 0;
                                            }),
                             awaitingPlacement_.end());
    for (const GraphPtr& graph : held) {
        const bool known = std::any_of(awaitingPlacement_.begin(), awaitingPlacement_.end(),
                                       [&](const std::weak_ptr<VexaGraph>& ref) { return ref.lock() == graph; });
        if (graph != nullptr && !known) {
            awaitingPlacement_.push_back(graph);
        }
    }
    // While a device of this manager serves, its scheduler places the graphs
    // again and their tasks wait for that.
    if (!workThreads_.empty()) {
        return {};
    }
    std::vector<GraphPtr> graphs;
    for (const std::weak_ptr<VexaGraph>& ref : awaitingPlacement_) {
        if (GraphPtr graph = ref.lock()) {
            graphs.push_back(std::move(graph));
        }
    }
    awaitingPlacement_.clear();
    return graphs;
}

void DeviceManager::reportGraphsLeft(const std::vector<GraphPtr>& held, const std::vector<GraphPtr>& cached) const {
    for (const GraphPtr& graph : held) {
        if (graph == nullptr || graph->getRunningDeviceNum() > 0) {
            continue;
        }
        LOGW("Warn: graph(%s) lost its last device in device manager(%s)", graph->getName(), name_);
        if (with_.failGraphTasks) {
            with_.failGraphTasks(graph, VEXA_ERROR_NO_DEVICE_FOR_GRAPH);
        }
    }
    for (const GraphPtr& graph : cached) {
        if (graph != nullptr && graph->getCachedDeviceNum() == 0) {
            reportUnloadDone(graph);
        }
    }
}

unsigned DeviceManager::getDeviceResetTimes(const std::string& deviceName) {
    MutexLock lock(workerMutex_);
    auto entry = deviceResetTimes_.find(deviceName);
    return entry != deviceResetTimes_.end() ? entry->second : 0;
}

// ---------------------------------------------------------------------------
// Resets

void DeviceManager::enqueueResetDevice(unsigned deviceId, RequestPtr request) {
    pool_->enqueueOrDrop([this, deviceId, request = std::move(request)]() mutable {
        resetDevice(deviceId, std::move(request));
    });
}

void DeviceManager::resetDevice(unsigned deviceId, RequestPtr request) {
    WorkThreadPtr target;
    {
        MutexLock lock(workerMutex_);
        for (const WorkThreadPtr& worker : workThreads_) {
            std::shared_ptr<VexaDeviceBase> master = worker->getDevice();
            if (master != nullptr && master->getDeviceId() == deviceId) {
                target = worker;
                break;
            }
        }
    }
    if (target != nullptr) {
        target->enqueueResetDevice(std::move(request));
        return;
    }
    LOGE("Error: cannot find worker with deviceId(%d)", deviceId);
    answerReset(VEXA_ERROR_DEVICE_NOT_FOUND, std::move(request));
}

void DeviceManager::answerReset(int code, RequestPtr request) const {
    if (with_.workThread.answerReset) {
        with_.workThread.answerReset(code, std::move(request));
    }
}

// ---------------------------------------------------------------------------
// Graph routing

void DeviceManager::reportLoadDone(const GraphPtr& graph, int code) const {
    if (with_.loadDone) {
        with_.loadDone(graph, code);
    }
}

void DeviceManager::reportUnloadDone(const GraphPtr& graph) const {
    if (with_.unloadDone) {
        with_.unloadDone(graph);
    }
}

void DeviceManager::enqueueLoadGraph(GraphPtr graph, GraphPlacementConfig config) {
    if (graph == nullptr) {
        LOGE("Error: load of a null graph refused");
        return;
    }
    graph->setMaxGraphNumPerDevice(maxGraphNumPerDevice_);
    DeviceSchedulerBase* scheduler = nullptr;
    if (!graph->getTag().empty()) {
        scheduler = tagScheduler_.get();
        if (scheduler == nullptr) {
            LOGE("Error: No device is set for tag scheduler, subclass = %u, required tag = %s", subclass_,
                 graph->getTag());
        }
    } else if (!graph->getStreamId().empty()) {
        scheduler = streamScheduler_.get();
        if (scheduler == nullptr) {
            LOGE("Error: No device is set for stream scheduler, subclass = %u, required streamId = %s", subclass_,
                 graph->getStreamId());
        }
    } else if (!graph->getDeviceTag().empty()) {
        scheduler = byPassScheduler_.get();
        if (scheduler == nullptr) {
            LOGE("Error: No device is set for bypass scheduler, subclass = %u", subclass_);
        }
    } else if (graph->getUseSGAD()) {
        scheduler = sgadWorkerNum_ > 0 ? sgadScheduler_.get() : nullptr;
        if (scheduler == nullptr) {
            LOGE("Error: No device is set for SGAD scheduler, subclass = %u", subclass_);
        }
    } else if (useSGADByDefault_ && sgadScheduler_ != nullptr && sgadWorkerNum_ > 0) {
        scheduler = sgadScheduler_.get();
    } else if (squeezeWorkerNum_ > 0 && squeezeScheduler_ != nullptr) {
        scheduler = squeezeScheduler_.get();
    } else {
        LOGE("Error: No device available in SqueezeScheduler(%p), SqueezeDeviceNumber=0",
             static_cast<const void*>(squeezeScheduler_.get()));
        reportLoadDone(graph, VEXA_ERROR_NO_DEVICE_FOR_GRAPH);
        return;
    }
    if (scheduler == nullptr) {
        reportLoadDone(graph, VEXA_ERROR_INVALID_PARAMETER);
        return;
    }
    scheduler->loadGraph(std::move(graph), std::move(config));
}

void DeviceManager::enqueueUnloadGraph(GraphPtr graph, GraphPlacementConfig config) {
    if (graph == nullptr) {
        LOGE("Error: unload of a null graph refused");
        return;
    }
    DeviceSchedulerBase* scheduler = nullptr;
    if (config.count("DeviceTag") != 0) {
        // Only the bypass scheduler pins devices to device tags; any other
        // would take the graph off every device it placed it on.
        scheduler = byPassScheduler_.get();
    } else if (!graph->getTag().empty() && tagScheduler_ != nullptr) {
        scheduler = tagScheduler_.get();
    } else if (!graph->getStreamId().empty() && streamScheduler_ != nullptr) {
        scheduler = streamScheduler_.get();
    } else if (graph->getUseSGAD()) {
        scheduler = sgadScheduler_.get();
    } else {
        scheduler = squeezeScheduler_.get();
    }
    if (scheduler == nullptr) {
        reportUnloadDone(graph);
        return;
    }
    scheduler->unloadGraph(std::move(graph), std::move(config));
}

// ---------------------------------------------------------------------------
// Lookups and status

bool DeviceManager::hasDevice(unsigned deviceId) {
    MutexLock lock(workerMutex_);
    for (const WorkThreadPtr& worker : workThreads_) {
        std::shared_ptr<VexaDeviceBase> master = worker->getDevice();
        if (master != nullptr && master->getDeviceId() == deviceId) {
            return true;
        }
    }
    return false;
}

bool DeviceManager::hasGraphloaded() {
    MutexLock lock(workerMutex_);
    for (const WorkThreadPtr& worker : workThreads_) {
        if (!worker->getDevices().empty()) {
            return true;
        }
    }
    return false;
}

std::vector<GraphPtr> DeviceManager::getCachedGraphs() {
    std::vector<GraphPtr> graphs;
    MutexLock lock(workerMutex_);
    for (const WorkThreadPtr& worker : workThreads_) {
        if (std::shared_ptr<VexaDeviceBase> master = worker->getDevice()) {
            std::vector<GraphPtr> cached = master->getCachedGraphList();
            graphs.insert(graphs.end(), cached.begin(), cached.end());
        }
    }
    return graphs;
}

void DeviceManager::queryDeviceStatus(const std::shared_ptr<VexaStatus>& status) {
    if (status == nullptr) {
        return;
    }
    const int groupId = groupIdOf(groupTag_);
    const auto now = std::chrono::system_clock::now();
    MutexLock lock(workerMutex_);
    size_t listed = 0;
    for (const WorkThreadPtr& worker : workThreads_) {
        if (listed++ == kMaxStatusDevices) {
            break;
        }
        std::shared_ptr<VexaDeviceBase> master = worker->getDevice();
        status->deviceGroupId.push_back(groupId);
        status->deviceId.push_back(master != nullptr ? static_cast<int>(master->getDeviceId()) : 0);
        status->deviceName.push_back(worker->getDeviceName());
        status->deviceTag.push_back(worker->getDeviceTag());
        status->deviceGraphTag.push_back(worker->getGraphTag());
        status->deviceStreamId.push_back(worker->getStreamId());
        status->deviceFps.push_back(worker->getTotalFps());
        status->deviceTemperature.push_back(master != nullptr ? master->getThermal() : 0.0f);
        status->deviceSubclass.push_back(subclass_);
        status->deviceUtilization.push_back(master != nullptr ? master->getDeviceUtilization() : 0.0f);
        status->deviceMemoryUsed.push_back(master != nullptr ? master->getMemoryUsed() : 0);
        status->deviceMemoryTotal.push_back(master != nullptr ? master->getMemoryTotal() : 0);

        std::vector<VexaStatusGraphEntry> graphs;
        for (const std::shared_ptr<VexaDeviceBase>& clone : worker->getDevices()) {
            if (graphs.size() == kMaxStatusGraphsPerDevice) {
                break;
            }
            VexaStatusGraphEntry entry;
            entry.graphName = clone->getCurrentGraphName();
            entry.fps = clone->getFps();
            entry.inferenceCount = clone->getCurrentInferenceCount();
            entry.runtimePriority = worker->getRuntimePriority(clone->getCurrentGraph().get());
            std::chrono::system_clock::time_point loaded;
            if (clone->getCurrentGraphLoadTime(loaded)) {
                entry.loadTimeNs =
                    std::chrono::duration_cast<std::chrono::nanoseconds>(loaded.time_since_epoch()).count();
                entry.runTimeMs = std::chrono::duration_cast<std::chrono::milliseconds>(now - loaded).count();
            }
            graphs.push_back(std::move(entry));
        }
        status->deviceGraphs.push_back(std::move(graphs));
    }
}

void DeviceManager::updateInfoPackage(InfoPackage* package) {
    if (package == nullptr) {
        return;
    }
    MutexLock lock(workerMutex_);
    for (const WorkThreadPtr& worker : workThreads_) {
        InfoDevice* device = package->add_devices();
        if (std::shared_ptr<VexaDeviceBase> master = worker->getDevice()) {
            device->set_device_id(master->getDeviceId());
            device->set_thermal(master->getThermal());
            device->set_thermal_throttling_level(master->getThermalThrottlingLevel());
        }
        for (const std::shared_ptr<VexaDeviceBase>& clone : worker->getDevices()) {
            std::chrono::system_clock::time_point when;
            if (clone->getCurrentGraph() != nullptr) {
                device->add_current_graph_name(clone->getCurrentGraphName());
                if (clone->getCurrentGraphLoadTime(when)) {
                    device->add_current_graph_load_time(TimeHelper::putTime(when, "%T"));
                }
                device->add_current_inference_count(static_cast<uint64_t>(clone->getCurrentInferenceCount()));
                device->add_current_fps(clone->getFps());
                device->add_current_figure(kCurrentFigure);
            }
            const std::string previous = clone->getPreviousGraphName();
            if (!previous.empty()) {
                device->add_previous_graph_name(previous);
                if (clone->getPreviousGraphLoadTime(when)) {
                    device->add_previous_graph_load_time(TimeHelper::putTime(when, "%T"));
                }
                if (clone->getPreviousGraphUnloadTime(when)) {
                    device->add_previous_graph_unload_time(TimeHelper::putTime(when, "%T"));
                }
                device->add_previous_inference_count(static_cast<uint64_t>(clone->getPreviousInferenceCount()));
            }
        }
    }
}

void DeviceManager::onPrintInfo() {
    if (!deviceFpsPrintEnabled_ && !deviceUtilizationPrintEnabled_ && !snapshotEnabled_) {
        return;
    }
    std::vector<DeviceStatusRow> rows;
    {
        MutexLock lock(workerMutex_);
        for (const WorkThreadPtr& worker : workThreads_) {
            DeviceStatusRow row;
            row.name = worker->getDeviceName();
            if (std::shared_ptr<VexaDeviceBase> master = worker->getDevice()) {
                row.deviceId = master->getDeviceId();
                row.name = master->getName();
                row.utilization = master->getDeviceUtilization();
                row.thermal = master->getThermal();
                row.throttlingLevel = master->getThermalThrottlingLevel();
                row.cachedGraphs = master->getCachedGraphNames();
            }
            describeScheduler(*worker, row);
            auto resets = deviceResetTimes_.find(worker->getDeviceName());
            row.resetTimes = resets != deviceResetTimes_.end() ? resets->second : 0;
            row.states = worker->getStates();
            row.slaveNum = static_cast<int>(worker->getSlaveNum());
            for (const std::shared_ptr<VexaDeviceBase>& clone : worker->getDevices()) {
                row.clones.push_back(cloneRowOf(*worker, *clone));
            }
            rows.push_back(std::move(row));
        }
    }
    // Each block goes out as one message, so other lines never split it.
    if (deviceFpsPrintEnabled_) {
        LOGI("%s", deviceFpsText(rows));
    }
    if (deviceUtilizationPrintEnabled_) {
        LOGI("%s", deviceUtilizationText(rows));
    }
    if (snapshotEnabled_ && !rows.empty()) {
        DeviceSnapshotStyle style;
        style.subclass = subclass_;
        style.groupTag = groupTag_;
        style.listLayout = snapshotListLayout_;
        style.full = fullSnapshotEnabled_;
        style.maxCachedGraphNum = maxCachedGraphNum_;
        LOGI("%s", deviceSnapshotText(style, rows, std::chrono::system_clock::now()));
    }
}

void DeviceManager::describeScheduler(WorkThread& worker, DeviceStatusRow& row) const {
    DeviceSchedulerBase* scheduler = worker.getDeviceScheduler();
    if (scheduler == nullptr) {
        return;
    }
    std::set<GraphPtr> graphs = worker.getGraphs();
    GraphPtr first = graphs.empty() ? nullptr : *graphs.begin();
    if (scheduler == tagScheduler_.get()) {
        row.scheduler = "tag";
        row.comment = first != nullptr ? first->getTag() : "";
    } else if (scheduler == streamScheduler_.get()) {
        row.scheduler = "stream";
        row.comment = first != nullptr ? first->getStreamId() : "";
    } else if (scheduler == byPassScheduler_.get()) {
        row.scheduler = "bypass";
        row.comment = first != nullptr ? worker.getDeviceTag() : "";
    } else if (scheduler == sgadScheduler_.get()) {
        row.scheduler = "sgad";
    } else if (scheduler == squeezeScheduler_.get()) {
        row.scheduler = "squeeze";
    }
}

DeviceCloneRow DeviceManager::cloneRowOf(WorkThread& worker, VexaDeviceBase& clone) {
    DeviceCloneRow row;
    row.currentGraph = clone.getCurrentGraphName();
    row.fps = clone.getFps();
    row.currentInferenceCount = static_cast<uint64_t>(std::max(0, clone.getCurrentInferenceCount()));
    row.runtimePriority = worker.getRuntimePriority(clone.getCurrentGraph().get());
    row.hasLoadTime = clone.getCurrentGraphLoadTime(row.loadTime);
    row.previousGraph = clone.getPreviousGraphName();
    row.previousInferenceCount = static_cast<uint64_t>(std::max(0, clone.getPreviousInferenceCount()));
    row.hasPreviousLoadTime = clone.getPreviousGraphLoadTime(row.previousLoadTime);
    row.hasPreviousUnloadTime = clone.getPreviousGraphUnloadTime(row.previousUnloadTime);
    return row;
}

// ---------------------------------------------------------------------------
// Thermal thread

void DeviceManager::startThermalThread() {
    if (updateThermalInterval_ <= 0 || thermalThread_.joinable()) {
        return;
    }
    thermalThread_ = std::thread([this] { deviceThermalUpdateRoutine(); });
}

void DeviceManager::deviceThermalUpdateRoutine() {
    const auto interval = std::chrono::milliseconds(updateThermalInterval_);
    UniqueLock stopLock(thermalMutex_);
    while (!stopThermal_) {
        stopLock.unlock();
        {
            // Busy devices refresh their temperature with their results.
            MutexLock lock(workerMutex_);
            for (const WorkThreadPtr& worker : workThreads_) {
                if (worker->getTotalFps() < kIdleFps) {
                    if (std::shared_ptr<VexaDeviceBase> master = worker->getDevice()) {
                        master->updateThermal();
                    }
                }
            }
        }
        stopLock.lock();
        const auto deadline = std::chrono::steady_clock::now() + interval;
        while (!stopThermal_) {
            if (thermalWake_.wait_until(stopLock, deadline) == std::cv_status::timeout) {
                break;
            }
        }
    }
}

}  // namespace vexa
