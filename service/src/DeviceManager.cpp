/*
 * Manages the devices of one subclass. It reads scheduler quotas and limits from the service
 * configuration or from a group's settings, creates one scheduler per kind, and opens each device
 * as a work thread through the lifecycle; assignWorker() gives each work thread to a scheduler.
 * Two single-worker pools keep asynchronous work in order: the opening pool runs plug-ins,
 * plug-outs, delayed reopens and the periodic thermal refresh, and the main pool runs device
 * failures, removal notices and resets. Graph loads and unloads go to one scheduler, chosen by the
 * graph's tag, its stream id, the request's device tag or the SGAD flag, with the squeeze
 * scheduler as the last choice. Callbacks given to work threads reach the manager only through a
 * shared failure inbox, and stop() clears the inbox's pointer under its mutex.
 */
#include "service/src/DeviceManager.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <stdexcept>
#include <utility>

#include "protocol/VexaError.h"
#include "protocol/src/DescriptorReserve.h"
#include "protocol/vexa_message.pb.h"
#include "service/src/DeviceSchedulerFactory.h"
#include "service/src/DeviceStatusOutput.h"
#include "service/src/InfoPrinter.h"
#include "service/src/ServiceConfigParser.h"
#include "service/src/VexaDeviceBase.h"
#include "service/src/VexaGraph.h"
#include "service/src/VexaStatus.h"
#include "utils/ConnectionUDS.h"
#include "utils/Log.h"
#include "utils/Singleton.h"
#include "utils/TimeHelper.h"

namespace vexa {

namespace {

// A work thread whose total fps is below this counts as idle, and thermalRefresh() reads its
// temperature itself; at 0.05 fps the device is read, at 2 fps it is not.
constexpr float kIdleFps = 0.1f;
// updateInfoPackage() adds this value as the current figure of every clone that holds a graph.
constexpr float kCurrentFigure = 90.5f;

// A device count from the configuration; a negative number asks for no
// device rather than for (unsigned) billions of them.
unsigned long deviceCount(long configured) {
    // Clamps the configured count, so -3 gives 0 and 4 gives 4; a value of 0 leaves that scheduler
    // kind without a quota.
    return configured > 0 ? static_cast<unsigned long>(configured) : 0;
}

// Per scheduler kind, in the order of DeviceManager::SchedulerKind: the name
// it is made by, the name the prints show, the name its creation line shows.
struct SchedulerNames {
    const char* kind;
    const char* printed;
    const char* created;
};
// Indexed by scheduler kind, so the order of the rows must match SchedulerKind. makeScheduler(),
// createDeviceScheduler() and describeScheduler() all read the table by index. The squeeze kind is
// created by the name "squeeze2" but printed as "squeeze".
const SchedulerNames kSchedulerNames[] = {
    {"tag", "tag", "TagScheduler"},
    {"stream", "stream", "StreamScheduler"},
    {"bypass", "bypass", "ByPassScheduler"},
    {"sgad", "sgad", "SGADScheduler"},
    {"squeeze2", "squeeze", "SqueezeScheduler"},
};

// Works on its own copy of the text. The cast to unsigned char keeps std::tolower defined for
// bytes above 127, which a plain char would pass as negative values.
std::string lowercase(std::string text) {
    for (char& c : text) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return text;
}

// Pauses before a device given up for now is tried again.
constexpr std::chrono::milliseconds kFirstReopenPause{1000};
// Each give-up doubles a device's pause, starting from kFirstReopenPause and stopping at this cap:
// 1, 2, 4, 8 and 16 s, then 30 s for every later retry, because 32 s is cut down to 30.
constexpr std::chrono::milliseconds kLongestReopenPause{30000};
// A device that failed this long after descriptors were short may have
// failed for want of them.
constexpr std::chrono::seconds kShortageRemembered{5};
// The opening pool: one worker, so that plug events and reopens are handled
// in the order they came (a plug-in overtaking the plug-out before it would
// have the plug-out take the new work thread away).
constexpr unsigned long kOpeningWorkers = 1;
// Passed to the opening pool with the same value the main pool is built with.
constexpr unsigned long kOpeningBound = 100;

// Asks the socket layer for the free descriptor count and the limit, and leaves the judgement to
// DescriptorReserve::isShort().
bool descriptorsShortNow() {
    long limit = 0;
    const long free = IPC::ConnectionUDS::freeDescriptors(&limit);
    return DescriptorReserve::isShort(free, limit);
}

}  // namespace

// Both pools run one worker each, so the main pool handles failures, removal notices and resets
// strictly in the order they were queued.
DeviceManager::DeviceManager(std::string name, std::string groupTag, Collaborators with)
    : name_(std::move(name)),
      groupTag_(std::move(groupTag)),
      with_(std::move(with)),
      lifecycle_(*this),
      failureInbox_(std::make_shared<FailureInbox>()),
      pool_(std::make_unique<ThreadPool>(name_, 1, 100)),
      openingPool_(std::make_unique<ThreadPool>(name_ + "Open", kOpeningWorkers, kOpeningBound)) {
    // Set under the inbox's own mutex, which the deviceFailed and resetElsewhere callbacks also
    // hold while they read the pointer.
    MutexLock lock(failureInbox_->mutex);
    failureInbox_->manager = this;
}

// stop() runs first, so that no pool task and no scheduler thread is still using the schedulers
// when they are reset. The schedulers go before the serving work threads are taken out of the
// lifecycle and dropped.
DeviceManager::~DeviceManager() {
    LOGP(debugProcessEnabled_, "to destruct device manager");
    stop();
    LOGP(debugProcessEnabled_, "destroy device scheduler");
    for (SchedulerSlot& slot : schedulers_) {
        slot.scheduler.reset();
    }

    LOGP(debugProcessEnabled_, "destroy all work threads");
    std::vector<WorkThreadPtr> serving = lifecycle_.takeServing();
    // Closed out of the lock: a work thread joins its pools as it goes.
    serving.clear();
    LOGP(debugProcessEnabled_, "device manager destructed");
}

// std::call_once runs stopThreads() only on the first call. A later or concurrent call, including
// the destructor's, returns only after that first run has finished.
void DeviceManager::stop() {
    std::call_once(stopOnce_, [this] { stopThreads(); });
}

// The order matters. Reporting stops, the inbox is detached and the stop flag is raised before the
// pools drain. The schedulers stop only after openings have ended and queued failures have run.
void DeviceManager::stopThreads() {
    lifecycle_.stopReporting();
    {
        MutexLock lock(failureInbox_->mutex);
        // From here on, device failures are dropped and resetElsewhere() answers
        // VEXA_ERROR_DEVICE_NOT_FOUND itself instead of queueing on the pool.
        failureInbox_->manager = nullptr;
    }
    {
        MutexLock lock(thermalMutex_);
        // stopping() reports this flag. queueOpening(), retryReopenLater(), retryDue() and
        // thermalRefresh() check it, so no new opening, retry or refresh is started.
        stopThermal_ = true;
    }
    // Wakes any pauseBeforeRetry() wait, so it returns false at once instead of sleeping out its
    // pause.
    thermalWake_.notify_all();
    // First: an opening under way still needs the schedulers and the pool
    // (its old work thread is removed through them).
    openingPool_->stop();
    // A device failure already queued must not meet the schedulers going.
    while (!pool_->waitForIdle(1000)) {
    }
    // Only a registration that succeeded in loadPrintSettings() is undone.
    if (registeredForPrints_) {
        with_.printer->unregisterListener(this);
    }

    // Each runner joins its scheduler's thread; the requests left are
    // answered now, and the removals among them run on the pool before
    // this returns, while what they report to still exists.
    LOGP(debugProcessEnabled_, "stop device scheduler");
    for (SchedulerSlot& slot : schedulers_) {
        slot.scheduler.stop();
    }
    // waitForIdle() is tried again with the same 1000 until the pool has nothing left; there is no
    // overall time limit.
    while (!pool_->waitForIdle(1000)) {
    }
}

// Reads the flag under thermalMutex_, the same lock stopThreads() holds while it raises the flag.
bool DeviceManager::stopping() {
    MutexLock lock(thermalMutex_);
    return stopThermal_;
}

// ---------------------------------------------------------------------------
// Settings and schedulers

void DeviceManager::setDeviceList(int subclass, std::vector<std::string> deviceNames) {
    // subclass_ is set before anything else, because loadServiceSettings() reads the configuration
    // by it.
    subclass_ = subclass;
    loadServiceSettings();
    // The schedulers exist before the first work thread is created, so the devices opened in this
    // loop find quotas to fill when assignWorker() places them.
    createDeviceScheduler();
    for (const std::string& name : deviceNames) {
        createWorkThread(name, subclass);
    }
    deviceNames_ = std::move(deviceNames);
    // Devices that failed to open are counted under FOUND but not under OPENED.
    const size_t opened = lifecycle_.servingCount();
    LOGI("DEVICE FOUND : %lu", deviceNames_.size());
    LOGI("DEVICE OPENED : %lu", opened);
    // The first thermal refresh is queued on the opening pool at once, and each run posts the
    // next. With an interval of 0 or less, no refresh ever starts.
    if (updateThermalInterval_ > 0) {
        openingPool_->enqueueAfter(std::chrono::milliseconds(0), [this] { thermalRefresh(); });
    }
}

// The group's values are loaded first. loadServiceSettings() reads the configuration's
// per-subclass values only when groupTag_ is empty, so for a group manager these values are the
// ones kept.
void DeviceManager::setDeviceList(int subclass, std::vector<std::string> deviceNames, const GroupDeviceInfo& info) {
    loadGroupDeviceParams(info);
    setDeviceList(subclass, std::move(deviceNames));
}

void DeviceManager::loadGroupDeviceParams(const GroupDeviceInfo& info) {
    // insert() keeps a key that is already present, so for a duplicate tag the first count wins.
    for (const auto& entry : info.graphTagMap) {
        graphTagMap_.insert(entry);
    }
    schedulers_[kStream].required = info.streamDeviceNum;
    schedulers_[kByPass].required = info.byPassDeviceNum;
    schedulers_[kSGAD].required = info.sgadDeviceNum;
    useSGADByDefault_ = info.useSGADByDefault;
    scheduleInterval_ = info.scheduleInterval;
    maxGraphNumPerDevice_ = info.maxGraphNumPerDevice;
    maxPendingCycle_ = info.maxPendingCycle;
    maxPendingTaskNum_ = info.maxPendingTaskNum;
}

// Throws std::invalid_argument when the graph tag map can't be read. setDeviceList() passes the
// exception on before any scheduler or work thread has been made.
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
        // Negative configured counts become 0 through deviceCount().
        schedulers_[kStream].required = deviceCount(config->getStreamDeviceNumber(subclass_));
        schedulers_[kByPass].required = deviceCount(config->getByPassDeviceNumber(subclass_));
        schedulers_[kSGAD].required = deviceCount(config->getSGADDeviceNumber(subclass_));
        maxGraphNumPerDevice_ = config->getMaxGraphNumPerDevice(subclass_);
        maxPendingTaskNum_ = config->getMaxPendingTaskNum(subclass_);
        maxPendingCycle_ = config->getMaxPendingCycle(subclass_);
        scheduleInterval_ = config->getDeviceScheduleInterval(subclass_);
        useSGADByDefault_ = config->isUseSGADByDefaultEnabled(subclass_);
    }
    applyLimits();
    loadPrintSettings();
}

// Clamps the graphs per device to 1 or 2, so 0 becomes 1 and 5 becomes 2. The cache size is never
// below that limit: with a limit of 2 and a configured cache of 1, the result is 2. The tag quota
// then grows by the sum of the tag map's counts, so {a:2, b:1} adds 3.
void DeviceManager::applyLimits() {
    // A device holds one graph, or two sharing it; nothing else is planned for.
    maxGraphNumPerDevice_ = std::min(std::max(maxGraphNumPerDevice_, 1), 2);
    const long cached = Singleton<ServiceConfigParser>::instance()->getMaxCachedGraphNumber();
    maxCachedGraphNum_ = static_cast<unsigned long>(std::max<long>(maxGraphNumPerDevice_, cached));
    for (const auto& entry : graphTagMap_) {
        schedulers_[kTag].required += entry.second;
    }
}

// The snapshot mode is compared in lowercase, so "Full" enables both the base snapshot and the
// full one. Any style other than "table", the empty style included, selects the list layout. The
// manager registers with the printer only when at least one of the three prints is enabled.
void DeviceManager::loadPrintSettings() {
    const ServiceConfigParser* config = Singleton<ServiceConfigParser>::instance();
    deviceFpsPrintEnabled_ = config->isPrintDeviceFpsEnabled();
    deviceUtilizationPrintEnabled_ = config->isPrintDeviceUtilizationEnabled();
    debugProcessEnabled_ = config->isDeviceManagerDebugProcessEnabled();
    lifecycle_.setDebugProcessEnabled(debugProcessEnabled_);
    updateThermalInterval_ = config->getUpdateThermalInterval();
    const std::string mode = lowercase(config->getDeviceSnapshotMode());
    snapshotEnabled_ = mode == "base" || mode == "full";
    fullSnapshotEnabled_ = mode == "full";
    snapshotListLayout_ = config->getDeviceSnapshotStyle() != "table";
    if (with_.printer != nullptr && (deviceFpsPrintEnabled_ || deviceUtilizationPrintEnabled_ || snapshotEnabled_)) {
        registeredForPrints_ = with_.printer->registerListener(this);
    }
}

// The holder index is the kind's own number, and the static_assert keeps every kind within the
// lifecycle's holder slots. A makeScheduler supplied by the collaborators replaces the factory.
DeviceSchedulerRunner DeviceManager::makeScheduler(int kind) {
    static_assert(kSchedulerKinds <= WorkThreadLifecycle::kMaxHolders, "a lifecycle holder per scheduler");
    const char* name = kSchedulerNames[kind].kind;
    const unsigned holder = static_cast<unsigned>(kind);
    DeviceSchedulerBase::Reports reports;
    // `this`, not a shared_ptr: the destructor stops the schedulers before
    // anything else goes, and a scheduler thread must never be the one that
    // runs this manager's destructor (it would join itself). The lifecycle
    // learns which graphs each scheduler holds, so that one no device holds
    // when the last device goes fails its tasks too.
    reports.loadDone = [this, holder](GraphPtr graph, int code) {
        // The lifecycle records a graph only for a load that succeeded, but the load result is
        // reported either way.
        if (code == VEXA_ERROR_NONE) {
            lifecycle_.graphLoaded(graph, holder);
        }
        reportLoadDone(graph, code);
    };
    reports.unloadDone = [this, holder](GraphPtr graph) {
        lifecycle_.graphUnloaded(graph, holder);
        reportUnloadDone(graph);
    };
    // A removal notice from a scheduler runs on the manager's pool, not on the scheduler's own
    // thread.
    reports.removeWorkerDone = [this](WorkThreadPtr worker) { enqueueRemoveWorkerDone(std::move(worker)); };
    DeviceSchedulerRunner scheduler = with_.makeScheduler
                                          ? with_.makeScheduler(name, std::move(reports))
                                          : DeviceSchedulerFactory().createScheduler(name, std::move(reports));
    // A missing squeeze scheduler is not logged here, because createDeviceScheduler() logs its own
    // message for it.
    if (scheduler == nullptr && kind != kSqueeze) {
        LOGE("Error: failed to create %s scheduler, its devices go to the others", name);
    }
    return scheduler;
}

void DeviceManager::createDeviceScheduler() {
    // Covers every kind below squeeze. A kind with a quota of 0 gets no scheduler at all, and so
    // does one whose creation returned null: the assignment inside the condition leaves that slot
    // empty.
    for (int kind = kTag; kind < kSqueeze; ++kind) {
        SchedulerSlot& slot = schedulers_[kind];
        const unsigned long required = slot.required.load();
        if (required == 0 || (slot.scheduler = makeScheduler(kind)) == nullptr) {
            continue;
        }
        if (kind == kTag) {
            slot.scheduler->setTagMap(graphTagMap_);
        } else if (kind == kStream) {
            slot.scheduler->setStreamDeviceNum(required);
        }
        LOGI("## %s created, which requires %lu workers ##", kSchedulerNames[kind].created, required);
    }
    // The squeeze scheduler is always made, whatever its quota, and it is the only one that
    // receives the pending limits and the schedule interval.
    DeviceSchedulerRunner& squeeze = schedulers_[kSqueeze].scheduler;
    squeeze = makeScheduler(kSqueeze);
    if (squeeze == nullptr) {
        LOGE("Error: failed to create SqueezeScheduler");
        return;
    }
    LOGI("## SqueezeScheduler created ##");
    squeeze->setMaxGraphNumPerDevice(maxGraphNumPerDevice_);
    squeeze->setMaxPendingTaskNum(maxPendingTaskNum_);
    squeeze->setMaxPendingCycle(maxPendingCycle_);
    squeeze->setScheduleInterval(scheduleInterval_);
}

// ---------------------------------------------------------------------------
// Work threads

void DeviceManager::createWorkThread(const std::string& deviceName, int subclass) {
    lifecycle_.createWorkThread(deviceName, subclass);
}

void DeviceManager::removeResetWorker(const std::string& deviceName) {
    lifecycle_.removeResetWorker(deviceName);
}

unsigned DeviceManager::getDeviceResetTimes(const std::string& deviceName) {
    return lifecycle_.getDeviceResetTimes(deviceName);
}

WorkThreadPtr DeviceManager::makeWorkThread(const std::string& deviceName, int subclass) {
    const int maxCached = static_cast<int>(std::min<unsigned long>(maxCachedGraphNum_, INT_MAX));
    return WorkThread::create(deviceName, subclass, maxGraphNumPerDevice_, maxCached, workThreadCollaborators());
}

// Fills the quotas in the order tag, stream, bypass, SGAD, then uses SGAD by default, then
// squeeze, which has no limit. For example, with an SGAD quota of 1, SGAD by default and no other
// quotas, the first device fills the quota and the second raises it to 2. If one of them leaves,
// the next device fills the freed place through the quota.
void DeviceManager::assignWorker(const WorkThreadPtr& worker) {
    SchedulerSlot* taker = nullptr;
    for (int kind = kTag; kind <= kSGAD && taker == nullptr; ++kind) {
        SchedulerSlot& slot = schedulers_[kind];
        if (slot.scheduler != nullptr && slot.given < slot.required) {
            ++slot.given;
            taker = &slot;
        }
    }
    SchedulerSlot& sgad = schedulers_[kSGAD];
    SchedulerSlot& squeeze = schedulers_[kSqueeze];
    if (taker == nullptr && useSGADByDefault_ && sgad.scheduler != nullptr) {
        // Raised so that a device coming back is taken by the quota again.
        sgad.required = std::max(sgad.required.load(), ++sgad.given);
        taker = &sgad;
    }
    if (taker == nullptr && squeeze.scheduler != nullptr) {
        ++squeeze.given;
        taker = &squeeze;
    }
    if (taker == nullptr) {
        // A worker that no scheduler takes keeps no device scheduler.
        LOGE("Error: no device scheduler takes worker(%s)", worker->getName());
        return;
    }
    taker->scheduler->addWorker(worker);
    worker->setDeviceScheduler(taker->scheduler.get());
}

// Decrements the count of the slot that holds this scheduler. If no slot matches, the worker is
// only removed.
void DeviceManager::releaseWorker(const WorkThreadPtr& worker, DeviceSchedulerBase* scheduler) {
    scheduler->removeWorker(worker);
    for (SchedulerSlot& slot : schedulers_) {
        if (slot.scheduler.get() == scheduler) {
            --slot.given;
            return;
        }
    }
}

void DeviceManager::reopenDevice(const std::string& deviceName) {
    queueOpening(deviceName);
}

// The opening is dropped in three cases: the manager is stopping before the task is queued, it is
// stopping when the task runs, or the pool refuses the task. In each case the lifecycle is told
// through giveUpReturn().
void DeviceManager::queueOpening(const std::string& deviceName) {
    // A reset device not opened again gives up the resets that joined it.
    if (stopping()) {
        lifecycle_.giveUpReturn(deviceName);
        return;
    }
    const bool queued = openingPool_->enqueueNotice([this, deviceName] {
        if (stopping()) {
            lifecycle_.giveUpReturn(deviceName);
            return;
        }
        createWorkThread(deviceName, subclass_);
    });
    if (!queued) {
        lifecycle_.giveUpReturn(deviceName);
    }
}

void DeviceManager::openLater(const std::string& deviceName) {
    retryReopenLater(deviceName);
}

// Returns true only when the whole pause ran out without a stop. The loop waits again after a
// spurious wake-up, and a stop raised at any time ends the wait with false.
bool DeviceManager::pauseBeforeRetry(std::chrono::milliseconds pause) {
    const auto until = std::chrono::steady_clock::now() + pause;
    UniqueLock lock(thermalMutex_);
    while (!stopThermal_) {
        if (thermalWake_.wait_until(lock, until) == std::cv_status::timeout) {
            return !stopThermal_;
        }
    }
    return false;
}

// Counts as short both while descriptors are short now and for 5 s after the reserve last saw them
// short.
bool DeviceManager::descriptorsShort() {
    return descriptorsShortNow() ||
           DescriptorReserve::wasShortSince(std::chrono::steady_clock::now() - kShortageRemembered);
}

void DeviceManager::retryReopenLater(const std::string& deviceName) {
    std::chrono::milliseconds pause{0};
    {
        MutexLock lock(thermalMutex_);
        if (stopThermal_) {
            return;
        }
        Retry& retry = reopenRetries_[deviceName];
        // The first give-up waits 1000 ms. Each one after that doubles the previous pause, up to
        // 30000 ms. The entry lasts until a retry succeeds or the device is forgotten.
        retry.pause = retry.pause.count() == 0 ? kFirstReopenPause : std::min(retry.pause * 2, kLongestReopenPause);
        retry.due = std::chrono::steady_clock::now() + retry.pause;
        retry.pending = true;
        pause = retry.pause;
        LOGW("device(%s) is given up for now; opening it again in %ld ms", deviceName,
             static_cast<long>(retry.pause.count()));
    }
    // A second give-up before this retry runs moves the due time later. The retry posted earlier
    // then finds itself early and returns, leaving only the new one to act.
    openingPool_->enqueueAfter(pause, [this, deviceName] { retryDue(deviceName); });
}

void DeviceManager::forgetRetry(const std::string& deviceName) {
    MutexLock lock(thermalMutex_);
    reopenRetries_.erase(deviceName);
}

// Runs on the opening pool, so it never overlaps an opening or a plug event.
void DeviceManager::retryDue(const std::string& deviceName) {
    bool shortNow = false;
    {
        MutexLock lock(thermalMutex_);
        auto entry = reopenRetries_.find(deviceName);
        // Forgotten, or given up again since, due later and posted again.
        if (stopThermal_ || entry == reopenRetries_.end() || !entry->second.pending ||
            std::chrono::steady_clock::now() < entry->second.due) {
            return;
        }
        // A descriptor shortage postpones the retry by kFirstReopenPause without doubling the
        // device's pause.
        shortNow = descriptorsShortNow();
        if (shortNow) {
            // Opening it now could fail for want of them again.
            entry->second.due = std::chrono::steady_clock::now() + kFirstReopenPause;
        } else {
            entry->second.pending = false;
        }
    }
    if (shortNow) {
        openingPool_->enqueueAfter(kFirstReopenPause, [this, deviceName] { retryDue(deviceName); });
        return;
    }
    // A plug-in may have brought it back meanwhile: opening it again would
    // take it out of service.
    if (!lifecycle_.isServing(deviceName)) {
        LOGI("opening device %s again", deviceName);
        // Short of threads again, it is given up and due again with a longer
        // pause; back, a later failure starts with the shortest.
        createWorkThread(deviceName, subclass_);
    }
    // Locked again, because createWorkThread() ran without the lock and may have given the device
    // up and rescheduled it, which sets pending once more.
    MutexLock lock(thermalMutex_);
    auto entry = reopenRetries_.find(deviceName);
    if (entry != reopenRetries_.end() && !entry->second.pending) {
        reopenRetries_.erase(entry);
    }
}

// A deviceFailed supplied by the collaborators is used as it stands. The default callback holds
// the inbox, not this manager, so a failure reported after stopThreads() finds no manager and is
// dropped.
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

// An event for another subclass is left untaken, and the method returns false.
bool DeviceManager::enqueuePluginDevice(int subclass, const std::string& deviceName) {
    if (subclass != subclass_) {
        return false;
    }
    queueOpening(deviceName);
    return true;
}

bool DeviceManager::enqueuePlugoutDevice(int subclass, const std::string& deviceName) {
    if (subclass != subclass_) {
        return false;
    }
    // Gone: a retry of its opening would only fail and reset it.
    forgetRetry(deviceName);
    // Queued on the one-worker opening pool, so the removal runs after any opening of the same
    // device that was queued before it.
    openingPool_->enqueueNotice([this, deviceName] {
        if (!stopping()) {
            removeResetWorker(deviceName);
        }
    });
    return true;
}

// A null worker is ignored.
void DeviceManager::enqueueRemoveWorkerDone(WorkThreadPtr worker) {
    if (worker == nullptr) {
        return;
    }
    pool_->enqueueNotice([this, worker = std::move(worker)] { lifecycle_.removeWorkerDone(worker); });
}

void DeviceManager::enqueueDeviceFailed(WorkThreadRef worker) {
    pool_->enqueueNotice([this, worker = std::move(worker)] { lifecycle_.deviceFailed(worker); });
}

// A held graph that no longer runs on any device has its tasks failed with
// VEXA_ERROR_NO_DEVICE_FOR_GRAPH. A cached graph that no device caches any more is reported as
// unloaded.
void DeviceManager::reportGraphsLeft(const std::vector<GraphPtr>& held, const std::vector<GraphPtr>& cached) {
    for (const GraphPtr& graph : held) {
        if (graph == nullptr || graph->getRunningDeviceNum() > 0) {
            continue;
        }
        LOGW("Warn: graph(%s) lost its last device in device manager(%s)", graph->getLogName(), name_);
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

// Each graph's tasks are restored through the collaborators, when the collaborators provide a way
// to do so.
void DeviceManager::reportGraphsBack(const std::vector<GraphPtr>& graphs) {
    for (const GraphPtr& graph : graphs) {
        LOGI("graph(%s) can be served again in device manager(%s)", graph->getLogName(), name_);
        if (with_.restoreGraphTasks) {
            with_.restoreGraphTasks(graph);
        }
    }
}

// ---------------------------------------------------------------------------
// Resets

void DeviceManager::enqueueResetDevice(unsigned deviceId, RequestPtr request) {
    // The request is wrapped into a done callback that answers it through answerReset; the reset
    // then waits its turn on the manager's pool.
    WorkThread::ResetDone done = WorkThread::answering(with_.workThread.answerReset, std::move(request));
    pool_->enqueueOrDrop(
        [this, deviceId, done = std::move(done)]() mutable { resetDevice(deviceId, std::move(done)); });
}

void DeviceManager::enqueueResetAllDevices(WorkThread::ResetDone done) {
    pool_->enqueueOrDrop([this, done = std::move(done)] { resetAllDevices(done); });
}

// Devices are collected first and reset afterwards, outside forEachServing(), in the same way
// resetDevice() keeps the enqueue out of the lifecycle's lock. Shares of the tally go to every
// serving worker with a device and to every device coming back, and only then is the tally sealed.
void DeviceManager::resetAllDevices(const WorkThread::ResetDone& done) {
    std::shared_ptr<ResetTally> tally = ResetTally::create(done);
    std::vector<std::pair<WorkThreadPtr, unsigned>> serving;
    lifecycle_.forEachServing([&](const WorkThreadPtr& worker, unsigned) {
        if (std::shared_ptr<VexaDeviceBase> master = worker->getDevice()) {
            serving.emplace_back(worker, master->getDeviceId());
        }
        return true;
    });
    for (const auto& entry : serving) {
        entry.first->enqueueResetDevice(tally->share(), resetElsewhere(entry.second));
    }
    lifecycle_.joinEveryReturning([&] { return tally->share(); });
    tally->seal();
}

// When routeReset() reports the reset as joined, the lifecycle already holds done. Otherwise the
// reset goes to the worker that was found, or, when no worker has the id, it is answered with
// VEXA_ERROR_DEVICE_NOT_FOUND.
void DeviceManager::resetDevice(unsigned deviceId, WorkThread::ResetDone done) {
    const WorkThreadLifecycle::ResetRoute route = lifecycle_.routeReset(deviceId, done);
    if (route.joined) {
        return;
    }
    if (route.worker != nullptr) {
        // Out of the lifecycle's lock: it goes to the work thread's pool.
        route.worker->enqueueResetDevice(std::move(done), resetElsewhere(deviceId));
        return;
    }
    LOGE("Error: cannot find worker with deviceId(%d)", deviceId);
    done(VEXA_ERROR_DEVICE_NOT_FOUND);
}

WorkThread::ResetElsewhere DeviceManager::resetElsewhere(unsigned deviceId) const {
    std::shared_ptr<FailureInbox> inbox = failureInbox_;
    return [inbox, deviceId](WorkThread::ResetDone done) {
        // Its work thread lost the device before the reset ran: the device
        // failed and comes back, or left; looked up again on the manager's
        // pool.
        auto held = std::make_shared<WorkThread::ResetDone>(std::move(done));
        bool queued = false;
        {
            MutexLock lock(inbox->mutex);
            if (DeviceManager* manager = inbox->manager) {
                queued =
                    manager->pool_->enqueueNotice([manager, deviceId, held] { manager->resetDevice(deviceId, *held); });
            }
        }
        // Not queued: the manager has stopped and cleared the inbox, or the pool refused the task.
        if (!queued) {
            (*held)(VEXA_ERROR_DEVICE_NOT_FOUND);
        }
    };
}

// ---------------------------------------------------------------------------
// Graph routing

void DeviceManager::reportLoadDone(const GraphPtr& graph, int code) const {
    // Without a loadDone collaborator, the result is dropped.
    if (with_.loadDone) {
        with_.loadDone(graph, code);
    }
}

void DeviceManager::reportUnloadDone(const GraphPtr& graph) const {
    if (with_.unloadDone) {
        with_.unloadDone(graph);
    }
}

// The routing order is tag, stream id, the request's device tag, the SGAD flag, SGAD by default,
// then squeeze. A graph whose chosen kind has no scheduler gets VEXA_ERROR_INVALID_PARAMETER and
// no fallback. Only reaching the end with no squeeze device gives VEXA_ERROR_NO_DEVICE_FOR_GRAPH.
// A null graph gets no result at all.
void DeviceManager::enqueueLoadGraph(GraphPtr graph, GraphPlacementConfig config) {
    if (graph == nullptr) {
        LOGE("Error: load of a null graph refused");
        return;
    }
    // The clamped limit is set on the graph before a scheduler sees it.
    graph->setMaxGraphNumPerDevice(maxGraphNumPerDevice_);
    DeviceSchedulerBase* scheduler = nullptr;
    if (!graph->getTag().empty()) {
        scheduler = schedulerOf(kTag);
        if (scheduler == nullptr) {
            LOGE("Error: No device is set for tag scheduler, subclass = %u, required tag = %s", subclass_,
                 graph->getLogTag());
        }
    } else if (!graph->getStreamId().empty()) {
        scheduler = schedulerOf(kStream);
        if (scheduler == nullptr) {
            LOGE("Error: No device is set for stream scheduler, subclass = %u, required streamId = %s", subclass_,
                 graph->getLogStreamId());
        }
    } else if (!deviceTagOf(config).empty()) {
        // The load's own tag: other clients' tags on the graph say nothing of
        // where this request wants it.
        scheduler = schedulerOf(kByPass);
        if (scheduler == nullptr) {
            LOGE("Error: No device is set for bypass scheduler, subclass = %u", subclass_);
        }
    } else if (graph->getUseSGAD()) {
        // An explicit SGAD request needs at least one SGAD device given out; an SGAD scheduler
        // without devices counts as none.
        scheduler = schedulers_[kSGAD].given > 0 ? schedulerOf(kSGAD) : nullptr;
        if (scheduler == nullptr) {
            LOGE("Error: No device is set for SGAD scheduler, subclass = %u", subclass_);
        }
    } else if (useSGADByDefault_ && schedulerOf(kSGAD) != nullptr && schedulers_[kSGAD].given > 0) {
        scheduler = schedulerOf(kSGAD);
    } else if (schedulers_[kSqueeze].given > 0 && schedulerOf(kSqueeze) != nullptr) {
        scheduler = schedulerOf(kSqueeze);
    } else {
        LOGE("Error: No device available in SqueezeScheduler(%p), SqueezeDeviceNumber=0",
             static_cast<const void*>(schedulerOf(kSqueeze)));
        reportLoadDone(graph, VEXA_ERROR_NO_DEVICE_FOR_GRAPH);
        return;
    }
    if (scheduler == nullptr) {
        reportLoadDone(graph, VEXA_ERROR_INVALID_PARAMETER);
        return;
    }
    scheduler->loadGraph(std::move(graph), std::move(config));
}

// Unlike a load, any DeviceTag key in the request selects bypass, even one with an empty value. A
// tag or stream id selects its scheduler only when that scheduler exists; otherwise routing falls
// through to SGAD or squeeze.
void DeviceManager::enqueueUnloadGraph(GraphPtr graph, GraphPlacementConfig config) {
    if (graph == nullptr) {
        LOGE("Error: unload of a null graph refused");
        return;
    }
    DeviceSchedulerBase* scheduler = nullptr;
    if (config.count("DeviceTag") != 0) {
        // Only the bypass scheduler pins devices to device tags; any other
        // would take the graph off every device it placed it on.
        scheduler = schedulerOf(kByPass);
    } else if (!graph->getTag().empty() && schedulerOf(kTag) != nullptr) {
        scheduler = schedulerOf(kTag);
    } else if (!graph->getStreamId().empty() && schedulerOf(kStream) != nullptr) {
        scheduler = schedulerOf(kStream);
    } else if (graph->getUseSGAD()) {
        scheduler = schedulerOf(kSGAD);
    } else {
        scheduler = schedulerOf(kSqueeze);
    }
    // With no scheduler to ask, the graph is reported as unloaded at once, so the caller still
    // gets a result.
    if (scheduler == nullptr) {
        reportUnloadDone(graph);
        return;
    }
    scheduler->unloadGraph(std::move(graph), std::move(config));
}

// ---------------------------------------------------------------------------
// Lookups and status

bool DeviceManager::hasDevice(unsigned deviceId) {
    return lifecycle_.hasDevice(deviceId);
}

// The visit stops at the first worker that has any devices; with none, the result is false.
bool DeviceManager::hasGraphloaded() {
    bool loaded = false;
    lifecycle_.forEachServing([&](const WorkThreadPtr& worker, unsigned) {
        loaded = !worker->getDevices().empty();
        return !loaded;
    });
    return loaded;
}

// Concatenates the cached lists of every master device, so a graph cached on two devices appears
// twice.
std::vector<GraphPtr> DeviceManager::getCachedGraphs() {
    std::vector<GraphPtr> graphs;
    lifecycle_.forEachServing([&](const WorkThreadPtr& worker, unsigned) {
        if (std::shared_ptr<VexaDeviceBase> master = worker->getDevice()) {
            std::vector<GraphPtr> cached = master->getCachedGraphList();
            graphs.insert(graphs.end(), cached.begin(), cached.end());
        }
        return true;
    });
    return graphs;
}

// The time is taken once, so every row shares it. The device rows stop at kMaxDevicesInStatus,
// because returning false ends the visit, and the clones per device stop at
// kMaxGraphsPerDeviceInStatus.
void DeviceManager::queryDeviceStatus(const std::shared_ptr<VexaStatus>& status) {
    if (status == nullptr) {
        return;
    }
    const auto now = std::chrono::system_clock::now();
    std::vector<DeviceStatusRow> rows;
    lifecycle_.forEachServing([&](const WorkThreadPtr& worker, unsigned) {
        if (rows.size() == kMaxDevicesInStatus) {
            return false;
        }
        DeviceStatusRow row;
        row.name = worker->getDeviceName();
        if (std::shared_ptr<VexaDeviceBase> master = worker->getDevice()) {
            row.deviceId = master->getDeviceId();
            row.thermal = master->getThermal();
            row.utilization = master->getDeviceUtilization();
            row.memoryUsed = static_cast<unsigned>(master->getMemoryUsed());
            row.memoryTotal = static_cast<unsigned>(master->getMemoryTotal());
        }
        row.deviceTag = worker->getDeviceTag();
        row.graphTag = worker->getGraphTag();
        row.streamId = worker->getStreamId();
        row.totalFps = worker->getTotalFps();
        for (const std::shared_ptr<VexaDeviceBase>& clone : worker->getDevices()) {
            if (row.clones.size() == kMaxGraphsPerDeviceInStatus) {
                break;
            }
            row.clones.push_back(cloneRowOf(*worker, *clone));
        }
        rows.push_back(std::move(row));
        return true;
    });
    appendDeviceStatus(*status, rows, groupTag_, subclass_, now);
}

// Adds one InfoDevice per serving worker, even for a worker without a master device. The
// current-graph fields are added only for clones holding a graph, and the previous-graph fields
// only when a previous name exists. Times are formatted with "%T", hours, minutes and seconds.
void DeviceManager::updateInfoPackage(InfoPackage* package) {
    if (package == nullptr) {
        return;
    }
    lifecycle_.forEachServing([&](const WorkThreadPtr& worker, unsigned) {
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
        return true;
    });
}

// The row starts with the work thread's device name, and a master device's own name replaces it
// when there is one.
void DeviceManager::onPrintInfo() {
    if (!deviceFpsPrintEnabled_ && !deviceUtilizationPrintEnabled_ && !snapshotEnabled_) {
        return;
    }
    std::vector<DeviceStatusRow> rows;
    lifecycle_.forEachServing([&](const WorkThreadPtr& worker, unsigned resetTimes) {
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
        row.resetTimes = resetTimes;
        row.states = worker->getStates();
        row.slaveNum = static_cast<int>(worker->getSlaveNum());
        for (const std::shared_ptr<VexaDeviceBase>& clone : worker->getDevices()) {
            row.clones.push_back(cloneRowOf(*worker, *clone));
        }
        rows.push_back(std::move(row));
        return true;
    });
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

// Finds the kind by comparing scheduler pointers. A scheduler that no slot holds leaves the row
// without scheduler text. The comment comes from the first graph in the set's order, and for
// bypass it is the worker's device tag, shown only while the worker holds a graph.
void DeviceManager::describeScheduler(WorkThread& worker, DeviceStatusRow& row) const {
    DeviceSchedulerBase* held = worker.getDeviceScheduler();
    if (held == nullptr) {
        return;
    }
    int kind = kTag;
    while (kind < kSchedulerKinds && schedulerOf(kind) != held) {
        ++kind;
    }
    if (kind == kSchedulerKinds) {
        return;
    }
    row.scheduler = kSchedulerNames[kind].printed;
    std::set<GraphPtr> graphs = worker.getGraphs();
    GraphPtr first = graphs.empty() ? nullptr : *graphs.begin();
    if (kind == kTag) {
        row.comment = first != nullptr ? first->getTag() : "";
    } else if (kind == kStream) {
        row.comment = first != nullptr ? first->getStreamId() : "";
    } else if (kind == kByPass) {
        row.comment = first != nullptr ? worker.getDeviceTag() : "";
    }
}

// Negative inference counts are shown as 0 rather than wrapping to huge unsigned values.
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
// Thermal refresh

void DeviceManager::thermalRefresh() {
    // Runs on the opening pool and posts itself again after each interval, so refreshes never
    // overlap openings. Once stopping() is true, it stops posting and the chain ends.
    if (stopping()) {
        return;
    }
    // Busy devices refresh their temperature with their results.
    lifecycle_.forEachServing([](const WorkThreadPtr& worker, unsigned) {
        if (worker->getTotalFps() < kIdleFps) {
            if (std::shared_ptr<VexaDeviceBase> master = worker->getDevice()) {
                master->updateThermal();
            }
        }
        return true;
    });
    openingPool_->enqueueAfter(std::chrono::milliseconds(updateThermalInterval_), [this] { thermalRefresh(); });
}

}  // namespace vexa
