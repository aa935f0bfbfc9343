/*
 * Tracks each device's work thread from creation through service to removal, with every set and
 * map here guarded by mutex_ except loaded_, which has loadedMutex_ (taken inside mutex_ by
 * takeAwaitingLocked). createWorkThread claims the device name, waits on a per-device semaphore
 * until any earlier work thread is removed, opens a new one and then either serves it or gives up.
 * A removal starts in destroyWorkThread and ends in removeWorkerDone, which closes the master,
 * forgets its graphs and posts that semaphore. Graphs awaiting a device are failed only once no
 * device serves, returns or is being created. They are reported back when one serves again.
 */
#include "service/src/WorkThreadLifecycle.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <iterator>
#include <thread>
#include <utility>

#include "protocol/VexaError.h"
#include "rudo/rudo_vexa.h"
#include "service/src/VexaDeviceBase.h"
#include "service/src/VexaGraph.h"
#include "utils/Log.h"
#include "utils/ThreadUtils.h"

namespace vexa {

namespace {

// Two attempts, so a device that keeps failing costs at most one kRetryPause before the creation
// is given up.
constexpr int kCreateAttempts = 2;
constexpr std::chrono::milliseconds kRetryPause{1000};

}  // namespace

WorkThreadLifecycle::WorkThreadLifecycle(Owner& owner) : owner_(owner) {}

// ---------------------------------------------------------------------------
// Creation

void WorkThreadLifecycle::createWorkThread(const std::string& deviceName, int subclass) {
    // Null means a creation of this device name is already under way; this call then does nothing.
    std::shared_ptr<Semaphore> oldWorkerGone = beginCreation(deviceName);
    if (oldWorkerGone == nullptr) {
        return;
    }
    // Passes at once when nothing was being removed (value 1); otherwise blocks until
    // removeWorkerDone posts for the old work thread.
    oldWorkerGone->wait();
    LOGP(debugProcessEnabled_, "to create worker on device(%s)", deviceName);
    // The caller (a pool's worker, the starting thread) keeps its own name.
    const std::string callerName = ThreadUtils::getName();
    // The thread carries the device's name only while the work thread is made, and gets its own
    // name back right after.
    ThreadUtils::setName(deviceName + "BOOT");
    bool threadsShort = false;
    WorkThreadPtr worker = openWorkThread(deviceName, subclass, &threadsShort);
    ThreadUtils::setName(callerName);
    if (worker == nullptr) {
        // A shortage of threads or descriptors is not blamed on the device: it is retried later
        // without a reset. Any other failure ends in a hardware reset.
        if (threadsShort || owner_.descriptorsShort()) {
            giveUpForNow(deviceName);
        } else {
            giveUpCreation(deviceName);
        }
        return;
    }
    finishCreation(deviceName, subclass, worker);
}

// Claims the name and starts removing any work thread still registered under it, both under one
// lock so a concurrent creation sees the claim. The orphan is queued only after the lock is
// released.
std::shared_ptr<Semaphore> WorkThreadLifecycle::beginCreation(const std::string& deviceName) {
    WorkThreadPtr orphan;
    std::shared_ptr<Semaphore> oldWorkerGone;
    {
        MutexLock lock(mutex_);
        if (creatingDevices_.count(deviceName) != 0) {
            return nullptr;
        }
        creatingDevices_.insert(deviceName);
        const bool removing = destroyWorkThread(deviceName, orphan);
        std::shared_ptr<Semaphore>& slot = workerRemovedSemaphores_[deviceName];
        if (slot == nullptr) {
            slot = std::make_shared<Semaphore>();
        }
        // A removal started earlier (destroyWorkThread returns true for a work thread already in
        // removing_) also resets the semaphore to 0, so the new creation waits for it.
        slot->resetValue(removing ? 0 : 1);
        oldWorkerGone = slot;
    }
    if (orphan != nullptr) {
        owner_.queueRemoveWorkerDone(std::move(orphan));
    }
    return oldWorkerGone;
}

// Returns the first ready work thread. *threadsShort is set when making it throws or when the
// owner refuses the pause; the caller uses the flag to skip the hardware reset.
WorkThreadPtr WorkThreadLifecycle::openWorkThread(const std::string& deviceName, int subclass, bool* threadsShort) {
    for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
        LOGI("times %d: try to create worker on device(%s)", attempt, deviceName);
        WorkThreadPtr worker;
        try {
            worker = owner_.makeWorkThread(deviceName, subclass);
        } catch (const std::exception& e) {
            // Not the device's fault: no second attempt at once, no reset.
            LOGE("Error: cannot make a worker on device(%s): %s", deviceName, e.what());
            *threadsShort = true;
            return nullptr;
        }
        if (worker != nullptr && worker->isReady()) {
            LOGI("[SUCCESS] times %d: create worker on device(%s)", attempt, deviceName);
            return worker;
        }
        LOGE("[FAILED] times %d: create worker on device(%s)", attempt, deviceName);
        // Dropped before pausing, so the failed work thread is not kept alive through the next
        // attempt.
        worker.reset();
        // No pause after the last attempt; a false answer from pauseBeforeRetry ends the loop
        // early.
        if (attempt + 1 < kCreateAttempts && !owner_.pauseBeforeRetry(kRetryPause)) {
            // Not the device's doing either: given up without a reset.
            LOGI("device(%s) is not tried again: its device manager stops", deviceName);
            *threadsShort = true;
            return nullptr;
        }
    }
    return nullptr;
}

// The device id is known only if a work thread of this device served before, because serveLocked
// records it. Joined resets and failed graphs are reported after the lock is released.
void WorkThreadLifecycle::giveUpCreation(const std::string& deviceName) {
    std::vector<GraphPtr> fail;
    std::vector<WorkThread::ResetDone> joined;
    {
        MutexLock lock(mutex_);
        fail = forgetCreationLocked(deviceName, &joined);
        auto id = deviceIds_.find(deviceName);
        if (id == deviceIds_.end()) {
            LOGE("Don't find device %s, please restart service!!! ", deviceName);
        } else {
            LOGE("Try to reset it again. Device Name: %s, Device ID: %d ", deviceName, id->second);
            // It comes back, if at all, as a new plug-in.
            (void)rdDeviceHWResetbyDeviceID(id->second);
        }
    }
    reportGivenUp(joined, fail);
}

// Same bookkeeping as giveUpCreation but with no hardware reset: the owner opens the device again
// later.
void WorkThreadLifecycle::giveUpForNow(const std::string& deviceName) {
    std::vector<GraphPtr> fail;
    std::vector<WorkThread::ResetDone> joined;
    {
        MutexLock lock(mutex_);
        fail = forgetCreationLocked(deviceName, &joined);
    }
    reportGivenUp(joined, fail);
    owner_.openLater(deviceName);
}

// Acts only while the device is still returning, so a device that already served again, or was
// given up already, is not reported twice.
void WorkThreadLifecycle::giveUpReturn(const std::string& deviceName) {
    std::vector<GraphPtr> fail;
    std::vector<WorkThread::ResetDone> joined;
    {
        MutexLock lock(mutex_);
        if (returningDevices_.erase(deviceName) == 0) {
            return;
        }
        joined = takeJoinedLocked(deviceName);
        fail = takeAwaitingLocked();
    }
    reportGivenUp(joined, fail);
}

// Every joined reset is told VEXA_ERROR_DEVICE_NOT_FOUND. Graphs are reported only while
// reporting_ is set.
void WorkThreadLifecycle::reportGivenUp(const std::vector<WorkThread::ResetDone>& joined,
                                        const std::vector<GraphPtr>& fail) {
    for (const WorkThread::ResetDone& done : joined) {
        done(VEXA_ERROR_DEVICE_NOT_FOUND);
    }
    if (!fail.empty() && reporting_.load()) {
        owner_.reportGraphsLeft(fail, {});
    }
}

// Joined resets get VEXA_ERROR_NONE, because the device came back. Every graph failed for want of
// a device is reported back; weak references to freed graphs are skipped.
void WorkThreadLifecycle::finishCreation(const std::string& deviceName, int subclass, const WorkThreadPtr& worker) {
    std::vector<GraphPtr> back;
    std::vector<WorkThread::ResetDone> joined;
    {
        MutexLock lock(mutex_);
        joined = takeJoinedLocked(deviceName);
        for (const std::weak_ptr<VexaGraph>& ref : failedForWant_) {
            if (GraphPtr graph = ref.lock()) {
                back.push_back(std::move(graph));
            }
        }
        // Cleared so those graphs can be failed again, once each, if every device goes away later.
        failedForWant_.clear();
        serveLocked(deviceName, subclass, worker);
    }
    for (const WorkThread::ResetDone& done : joined) {
        done(VEXA_ERROR_NONE);
    }
    if (!back.empty() && reporting_.load()) {
        owner_.reportGraphsBack(back);
    }
}

// Moves the device from creating or returning to serving and hands the worker to the owner. The
// device id is recorded only the first time it is served.
void WorkThreadLifecycle::serveLocked(const std::string& deviceName, int subclass, const WorkThreadPtr& worker) {
    creatingDevices_.erase(deviceName);
    returningDevices_.erase(deviceName);
    serving_.insert(worker);
    workThreadByName_[deviceName] = worker;
    if (deviceIds_.count(deviceName) == 0) {
        if (std::shared_ptr<VexaDeviceBase> master = worker->getDevice()) {
            deviceIds_[deviceName] = master->getDeviceId();
        }
    }
    owner_.assignWorker(worker);
    LOGI("worker(%s) created on device(%s), type(%d)", worker->getName(), deviceName, subclass);
    // An error met before the work thread served found no serving work thread.
    std::shared_ptr<VexaDeviceBase> master = worker->getDevice();
    if (master != nullptr && master->isDeviceError()) {
        owner_.queueDeviceFailed(worker);
    }
}

// Returns true when a work thread is registered under the name, whether its removal starts now or
// started earlier. The worker stays in workThreadByName_ until removeWorkerDone. The graphs it
// holds now are kept for that step.
bool WorkThreadLifecycle::destroyWorkThread(const std::string& deviceName, WorkThreadPtr& orphan) {
    auto entry = workThreadByName_.find(deviceName);
    if (entry == workThreadByName_.end()) {
        return false;
    }
    const WorkThreadPtr worker = entry->second;
    // A repeated request does not start the removal again, but the caller still sees a removal in
    // progress.
    if (removing_.count(worker) != 0) {
        return true;
    }
    serving_.erase(worker);
    removing_.insert(worker);
    const std::set<GraphPtr> held = worker->getGraphs();
    heldWhenRemoved_[worker].assign(held.begin(), held.end());
    DeviceSchedulerBase* scheduler = worker->getDeviceScheduler();
    if (scheduler == nullptr) {
        // No scheduler will report it empty: the removal is finished here.
        orphan = worker;
        return true;
    }
    // Only queues: allowed under mutex_ by the lock order.
    owner_.releaseWorker(worker, scheduler);
    return true;
}

// Counts a reset whenever a work thread is registered under the name, even one already being
// removed.
void WorkThreadLifecycle::removeResetWorker(const std::string& deviceName) {
    WorkThreadPtr orphan;
    {
        MutexLock lock(mutex_);
        if (destroyWorkThread(deviceName, orphan)) {
            ++deviceResetTimes_[deviceName];
        }
    }
    if (orphan != nullptr) {
        owner_.queueRemoveWorkerDone(std::move(orphan));
    }
}

// Ignores a worker not being removed. Closing and reporting happen out of mutex_. Only the call
// that erases the worker from removing_ afterwards posts the semaphore.
void WorkThreadLifecycle::removeWorkerDone(const WorkThreadPtr& worker) {
    std::vector<GraphPtr> held;
    {
        MutexLock lock(mutex_);
        if (removing_.count(worker) == 0) {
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
    if (reporting_.load()) {
        owner_.reportGraphsLeft(graphsToFail(held), cached);
    }
    MutexLock lock(mutex_);
    if (removing_.erase(worker) == 0) {
        return;
    }
    const std::string& deviceName = worker->getDeviceName();
    auto entry = workThreadByName_.find(deviceName);
    // Erased only when the entry still names this worker.
    if (entry != workThreadByName_.end() && entry->second == worker) {
        workThreadByName_.erase(entry);
    }
    std::shared_ptr<Semaphore>& gone = workerRemovedSemaphores_[deviceName];
    // Created when missing, so the next creation of this device finds the post.
    if (gone == nullptr) {
        gone = std::make_shared<Semaphore>();
    }
    gone->post();
    LOGI("Old worker(%s) is removed", worker->getName());
}

// Three outcomes. A reset status of 0 marks the device returning and reopens it. A failed reset
// while descriptors are short opens it later. Any other failed reset waits for the device to be
// plugged in again.
void WorkThreadLifecycle::deviceFailed(const WorkThreadRef& ref) {
    WorkThreadPtr worker = ref.lock();
    if (worker == nullptr) {
        return;
    }
    const std::string deviceName = worker->getDeviceName();
    std::shared_ptr<VexaDeviceBase> master = worker->getDevice();
    // A work thread without a master counts as a failed reset.
    const int resetStatus = master != nullptr ? master->getResetStatus() : VEXA_ERROR_DEVICE_ERROR;
    // Judged as the failure arrives, before the device is seen gone: the
    // descriptors may be free again a moment later.
    const bool descriptorsShort = resetStatus != 0 && owner_.descriptorsShort();
    WorkThreadPtr orphan;
    {
        MutexLock lock(mutex_);
        // Already leaving (plug-out, an earlier notice) or never served.
        if (serving_.count(worker) == 0) {
            // Only the first notice for a serving work thread acts, so a device is counted and
            // reopened once per failure.
            return;
        }
        destroyWorkThread(deviceName, orphan);
        ++deviceResetTimes_[deviceName];
        if (resetStatus == 0) {
            // Its graphs' tasks wait for it rather than fail.
            returningDevices_.insert(deviceName);
        }
    }
    if (orphan != nullptr) {
        owner_.queueRemoveWorkerDone(std::move(orphan));
    }
    if (descriptorsShort) {
        // The device library may have failed for want of descriptors, not
        // the device: nothing would plug it in again.
        LOGE(
            "Error: device(%s) failed and its reset failed, rc=%d, while the service was short of descriptors; it "
            "is opened again once they are free",
            deviceName, resetStatus);
        owner_.openLater(deviceName);
        return;
    }
    if (resetStatus != 0) {
        LOGE("Error: device(%s) failed and its reset failed, rc=%d; it serves again once it is plugged in again",
             deviceName, resetStatus);
        return;
    }
    // A reset device can be opened again; the new work thread waits for the
    // old one to be emptied and removed.
    LOGW("device(%s) failed and was reset; opening it again", deviceName);
    owner_.reopenDevice(deviceName);
}

// Removes the master's name from each cached graph's cached and running device lists and returns
// those graphs; empty when the master is gone.
std::vector<GraphPtr> WorkThreadLifecycle::forgetDevice(const WorkThreadPtr& worker) {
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

// Prunes graphs already placed again or freed, then adds each held graph not already waiting. For
// example, with A waiting and {A, B} held, only B is added. Nothing is returned while some device
// can still serve.
std::vector<GraphPtr> WorkThreadLifecycle::graphsToFail(const std::vector<GraphPtr>& held) {
    MutexLock lock(mutex_);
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
    // While a device of this manager serves or can come back, its scheduler
    // places the graphs again and their tasks wait for that.
    return takeAwaitingLocked();
}

// A device being created or returning counts as able to serve, so waiting graphs are not failed in
// the gap before it serves.
bool WorkThreadLifecycle::deviceCanServeLocked() const {
    return !serving_.empty() || !returningDevices_.empty() || !creatingDevices_.empty();
}

// Takes the device's joined resets and drops it from creating and returning before deciding which
// waiting graphs fail.
std::vector<GraphPtr> WorkThreadLifecycle::forgetCreationLocked(const std::string& deviceName,
                                                                std::vector<WorkThread::ResetDone>* joined) {
    *joined = takeJoinedLocked(deviceName);
    creatingDevices_.erase(deviceName);
    returningDevices_.erase(deviceName);
    // The graphs that waited for this device wait no longer.
    return takeAwaitingLocked();
}

// Also takes every graph in loaded_, so idle graphs fail alongside displaced ones. A graph listed
// in both awaitingPlacement_ and loaded_ is taken only once: the first copy enters failedForWant_
// and the check skips the second.
std::vector<GraphPtr> WorkThreadLifecycle::takeAwaitingLocked() {
    if (deviceCanServeLocked()) {
        return {};
    }
    // Those no device holds now (idle, or switched out for another) wait
    // for a device as much as those that lost theirs.
    std::vector<GraphPtr> candidates;
    for (const std::weak_ptr<VexaGraph>& ref : awaitingPlacement_) {
        candidates.push_back(ref.lock());
    }
    awaitingPlacement_.clear();
    {
        MutexLock lock(loadedMutex_);
        for (const auto& entry : loaded_) {
            candidates.push_back(entry.first.lock());
        }
    }
    std::vector<GraphPtr> graphs;
    for (GraphPtr& graph : candidates) {
        // Still on a device being removed: its removal lists it again. Failed
        // already: its tasks fail until a device serves, and it is told once.
        if (graph == nullptr || graph->getRunningDeviceNum() > 0 || failedForWantLocked(graph)) {
            continue;
        }
        failedForWant_.push_back(graph);
        graphs.push_back(std::move(graph));
    }
    return graphs;
}

bool WorkThreadLifecycle::failedForWantLocked(const GraphPtr& graph) const {
    return std::any_of(failedForWant_.begin(), failedForWant_.end(),
                       [&](const std::weak_ptr<VexaGraph>& ref) { return ref.lock() == graph; });
}

// Each holder index below kMaxHolders owns one bit; holder 3, for example, sets bit value 8 on the
// graph's entry.
void WorkThreadLifecycle::graphLoaded(const GraphPtr& graph, unsigned holder) {
    if (graph == nullptr || holder >= kMaxHolders) {
        return;
    }
    MutexLock lock(loadedMutex_);
    // After a sweep leaves 40 live entries, the next sweep comes at 80 entries, or at kFirstSweep
    // if that is larger.
    if (loaded_.size() >= sweepAt_) {
        // Graphs freed without an unload go once the table has doubled
        // since the last sweep, so each sweep is paid for by as many loads.
        for (auto entry = loaded_.begin(); entry != loaded_.end();) {
            entry = entry->first.expired() ? loaded_.erase(entry) : std::next(entry);
        }
        sweepAt_ = std::max(kFirstSweep, 2 * loaded_.size());
    }
    loaded_[graph] |= HolderBits{1} << holder;
}

// Clears only this holder's bit. The entry goes when no bit is left; an unknown graph is ignored.
void WorkThreadLifecycle::graphUnloaded(const GraphPtr& graph, unsigned holder) {
    if (graph == nullptr || holder >= kMaxHolders) {
        return;
    }
    MutexLock lock(loadedMutex_);
    auto entry = loaded_.find(graph);
    if (entry == loaded_.end()) {
        return;
    }
    // Another scheduler may still hold it (switched out while idle).
    entry->second &= ~(HolderBits{1} << holder);
    if (entry->second == 0) {
        loaded_.erase(entry);
    }
}

unsigned WorkThreadLifecycle::getDeviceResetTimes(const std::string& deviceName) {
    MutexLock lock(mutex_);
    auto entry = deviceResetTimes_.find(deviceName);
    return entry != deviceResetTimes_.end() ? entry->second : 0;
}

// A work thread that is still registered but being removed does not count as serving.
bool WorkThreadLifecycle::isServing(const std::string& deviceName) {
    MutexLock lock(mutex_);
    auto entry = workThreadByName_.find(deviceName);
    return entry != workThreadByName_.end() && serving_.count(entry->second) != 0;
}

size_t WorkThreadLifecycle::servingCount() {
    MutexLock lock(mutex_);
    return serving_.size();
}

// The pointer refers into returningDevices_ and is valid only while mutex_ is held and the name
// stays there.
const std::string* WorkThreadLifecycle::returningLocked(unsigned deviceId) const {
    for (const std::string& deviceName : returningDevices_) {
        auto id = deviceIds_.find(deviceName);
        if (id != deviceIds_.end() && id->second == deviceId) {
            return &deviceName;
        }
    }
    return nullptr;
}

WorkThreadPtr WorkThreadLifecycle::servingLocked(unsigned deviceId) const {
    for (const WorkThreadPtr& worker : serving_) {
        std::shared_ptr<VexaDeviceBase> master = worker->getDevice();
        if (master != nullptr && master->getDeviceId() == deviceId) {
            return worker;
        }
    }
    return nullptr;
}

// Returns the serving work thread for the id. Failing that, a returning device takes `done` into
// joinedResets_ (leaving the argument moved-from) and joined is set. With neither, the caller gets
// an empty route.
WorkThreadLifecycle::ResetRoute WorkThreadLifecycle::routeReset(unsigned deviceId, WorkThread::ResetDone& done) {
    MutexLock lock(mutex_);
    ResetRoute route;
    route.worker = servingLocked(deviceId);
    if (route.worker == nullptr) {
        if (const std::string* deviceName = returningLocked(deviceId)) {
            joinedResets_[*deviceName].push_back(std::move(done));
            route.joined = true;
        }
    }
    return route;
}

bool WorkThreadLifecycle::hasDevice(unsigned deviceId) {
    MutexLock lock(mutex_);
    return servingLocked(deviceId) != nullptr || returningLocked(deviceId) != nullptr;
}

// Each returning device gets its own share, and `share` is called under mutex_.
void WorkThreadLifecycle::joinEveryReturning(const std::function<WorkThread::ResetDone()>& share) {
    MutexLock lock(mutex_);
    for (const std::string& deviceName : returningDevices_) {
        joinedResets_[deviceName].push_back(share());
    }
}

std::vector<WorkThread::ResetDone> WorkThreadLifecycle::takeJoinedLocked(const std::string& deviceName) {
    std::vector<WorkThread::ResetDone> joined;
    auto entry = joinedResets_.find(deviceName);
    if (entry != joinedResets_.end()) {
        joined = std::move(entry->second);
        joinedResets_.erase(entry);
    }
    return joined;
}

unsigned WorkThreadLifecycle::resetTimesLocked(const std::string& deviceName) const {
    auto entry = deviceResetTimes_.find(deviceName);
    return entry != deviceResetTimes_.end() ? entry->second : 0;
}

// Empties serving_ and the name map without marking anything as removing. The graphs are forgotten
// out of the lock, and the work threads go to the caller.
std::vector<WorkThreadPtr> WorkThreadLifecycle::takeServing() {
    std::vector<WorkThreadPtr> serving;
    {
        MutexLock lock(mutex_);
        for (const WorkThreadPtr& worker : serving_) {
            serving.push_back(worker);
            workThreadByName_.erase(worker->getDeviceName());
        }
        serving_.clear();
    }
    for (const WorkThreadPtr& worker : serving) {
        forgetDevice(worker);
    }
    return serving;
}

}  // namespace vexa
