#include "service/src/WorkThread.h"

#include "protocol/VexaError.h"
#include "service/src/ServiceConfigParser.h"
#include "service/src/SlaveWorker.h"
#include "service/src/TaskManagerBase.h"
#include "service/src/VexaDeviceBase.h"
#include "service/src/VexaGraph.h"
#include "utils/Log.h"
#include "utils/Singleton.h"

namespace vexa {

namespace {

constexpr unsigned long kPoolBound = 100;

uint64_t nextSerial() {
    static std::atomic<uint64_t> counter{0};
    return ++counter;
}

std::future<int> readyFuture(int status) {
    std::promise<int> promise;
    promise.set_value(status);
    return promise.get_future();
}

// The master device of `name`, opened; null after an error line when it
// cannot be made or opened.
std::shared_ptr<VexaDeviceBase> openMaster(const std::string& name, int maxCachedGraphNumber) {
    std::shared_ptr<VexaDeviceBase> device = VexaDeviceBase::create(name);
    const int rc = device != nullptr ? device->openDevice() : VEXA_ERROR_DEVICE_NOT_FOUND;
    if (rc != 0) {
        LOGE("Error: open device failed, rc=%d", rc);
        return nullptr;
    }
    device->setMaxCacheGraphNumber(maxCachedGraphNumber);
    return device;
}

}  // namespace

std::shared_ptr<WorkThread> WorkThread::create(const std::string& deviceName, int subclass, int,
                                               int maxCachedGraphNumber, Collaborators with) {
    std::shared_ptr<VexaDeviceBase> master = openMaster(deviceName, maxCachedGraphNumber);
    const int maxInferenceNumber = Singleton<ServiceConfigParser>::instance()->getMaxInferenceNumber();
    return watched(new WorkThread(deviceName, subclass, std::move(master), maxInferenceNumber, with.tasks,
                                  std::move(with.answerReset)),
                   std::move(with.deviceFailed));
}

std::shared_ptr<WorkThread> WorkThread::create(std::string deviceName, std::shared_ptr<VexaDeviceBase> master,
                                               int maxInferenceNumber, TaskManagerBase* tasks, ResetAnswer answerReset,
                                               DeviceFailed deviceFailed) {
    return watched(
        new WorkThread(std::move(deviceName), 0, std::move(master), maxInferenceNumber, tasks, std::move(answerReset)),
        std::move(deviceFailed));
}

std::shared_ptr<WorkThread> WorkThread::watched(WorkThread* made, DeviceFailed deviceFailed) {
    std::shared_ptr<WorkThread> workThread(made);
    std::shared_ptr<VexaDeviceBase> master = workThread->getDevice();
    if (master != nullptr && deviceFailed) {
        // Only a weak reference travels: the thread that meets the error
        // must never be the one that deletes the work thread.
        std::weak_ptr<WorkThread> self = workThread;
        master->setErrorListener([self, deviceFailed] { deviceFailed(self); });
    }
    return workThread;
}

WorkThread::WorkThread(std::string deviceName, int subclass, std::shared_ptr<VexaDeviceBase> master,
                       int maxInferenceNumber, TaskManagerBase* tasks, ResetAnswer answerReset)
    : serial_(nextSerial()),
      name_("Wt" + deviceName),
      deviceName_(std::move(deviceName)),
      subclass_(subclass),
      maxInferenceNumber_(maxInferenceNumber < 2 ? 1 : static_cast<unsigned long>(maxInferenceNumber)),
      tasks_(tasks),
      answerReset_(answerReset ? std::move(answerReset) : ResetAnswer([](int, RequestPtr) {})) {
    if (master != nullptr) {
        // Room for the inputs in flight and the next two being queued.
        master->setFifoCapacity(static_cast<uint32_t>(maxInferenceNumber_ + 2));
    }
    {
        MutexLock lock(mutex_);
        notReady_ = master == nullptr;
        device_ = std::move(master);
    }
    syncPool_ = std::make_unique<ThreadPool>(name_ + "Sync", 1, kPoolBound);
    pool_ = std::make_unique<ThreadPool>(name_, 1, kPoolBound);
}

WorkThread::~WorkThread() {
    std::vector<std::shared_ptr<SlaveInfo>> slaves;
    std::shared_ptr<VexaDeviceBase> master;
    {
        MutexLock lock(mutex_);
        notReady_ = true;
        slaves.swap(slaves_);
        master = std::move(device_);
    }
    // The scheduler must stop counting on workers that are about to go; it
    // skips this work thread from now on, so no confirmation is awaited.
    for (const auto& slave : slaves) {
        tasks_->enqueueDescheduleWorker(weak_from_this(), slave->graph);
    }
    // Each worker hands its queued and in-flight tasks back and releases its
    // graph; out of the lock, since that takes a while.
    slaves.clear();
    master.reset();
    syncPool_.reset();
    pool_.reset();
}

std::future<int> WorkThread::enqueueLoadGraph(const GraphPtr& graph, int runtimePriority) {
    MutexLock lock(mutex_);
    if (notReady_) {
        return readyFuture(VEXA_ERROR_DEVICE_ERROR);
    }
    if (findSlave(graph.get()) != nullptr) {
        return readyFuture(0);
    }
    auto slave = std::make_shared<SlaveInfo>();
    slave->device = device_->clone();
    slave->worker = std::make_shared<SlaveWorker>(name_ + "S" + std::to_string(slaveIndex_++), weak_from_this(),
                                                  slave->device, maxInferenceNumber_, tasks_);
    slave->graph = graph;
    slave->runtimePriority = runtimePriority;
    slaves_.push_back(slave);
    // Posted under the lock so that loads and unloads run in the order they
    // were asked for; the post never waits, so the lock is not held long.
    return postSync([this, slave] {
        const int rc = slave->worker->enqueueLoadGraph(slave->graph).get();
        if (rc != 0) {
            removeSlave(slave);
        }
        return rc;
    });
}

std::future<int> WorkThread::enqueueUnloadGraph(const GraphPtr& graph, bool keepCached) {
    MutexLock lock(mutex_);
    std::shared_ptr<SlaveInfo> slave = findSlave(graph.get());
    if (slave != nullptr) {
        return postSync([this, slave, keepCached] {
            // A second unload asked before the first ended finds the worker gone.
            if (slave->worker == nullptr) {
                return 0;
            }
            const int rc = slave->worker->enqueueUnloadGraph(slave->graph, keepCached).get();
            removeSlave(slave);
            return rc;
        });
    }
    // Not held by a worker: at most cached on the device.
    std::shared_ptr<VexaDeviceBase> master = device_;
    if (master == nullptr) {
        return readyFuture(VEXA_ERROR_DEVICE_NOT_OPENED);
    }
    auto task = std::make_shared<std::packaged_task<int()>>(
        [master, graph, keepCached] { return master->deallocateGraph(graph, keepCached); });
    std::future<int> result = task->get_future();
    pool_->enqueueNotice([task] { (*task)(); });
    return result;
}

void WorkThread::enqueueLoadTensor(TaskPtr task) {
    {
        MutexLock lock(mutex_);
        std::shared_ptr<SlaveInfo> slave = notReady_ ? nullptr : findSlave(task->getGraph().get());
        if (slave != nullptr) {
            // Under the lock: the worker cannot be removed meanwhile.
            slave->worker->enqueueLoadTensor(std::move(task));
            return;
        }
    }
    tasks_->enqueueReturnTask(std::move(task));
}

void WorkThread::enqueueAbortApplyTaskDone(const GraphPtr& graph) {
    MutexLock lock(mutex_);
    if (notReady_ || graph == nullptr) {
        return;
    }
    for (const auto& slave : slaves_) {
        if (slave->worker->getGraph() == graph) {
            slave->worker->enqueueAbortApplyTaskDone();
            return;
        }
    }
}

WorkThread::ResetDone WorkThread::answering(ResetAnswer answer, RequestPtr request) {
    auto held = std::make_shared<RequestPtr>(std::move(request));
    return [answer = std::move(answer), held](int code) {
        if (answer) {
            answer(code, std::move(*held));
        }
    };
}

void WorkThread::enqueueResetDevice(RequestPtr request) {
    enqueueResetDevice(answering(answerReset_, std::move(request)));
}

namespace {

// A reset whose device had left its work thread goes elsewhere when it can.
void tellReset(const WorkThread::ResetDone& done, const WorkThread::ResetElsewhere& elsewhere, int status, bool left) {
    if (left && elsewhere) {
        elsewhere(done);
    } else {
        done(status);
    }
}

}  // namespace

void WorkThread::enqueueResetDevice(ResetDone done, ResetElsewhere elsewhere) {
    auto held = std::make_shared<std::pair<ResetDone, ResetElsewhere>>(std::move(done), std::move(elsewhere));
    if (!pool_->enqueueNotice([this, held] { resetDevice(held->first, held->second); })) {
        // Refused only while this work thread is being destroyed: its device
        // has left it.
        tellReset(held->first, held->second, VEXA_ERROR_DEVICE_NOT_FOUND, true);
    }
}

void WorkThread::resetDevice(const ResetDone& done, const ResetElsewhere& elsewhere) {
    int status = VEXA_ERROR_DEVICE_NOT_FOUND;
    bool left = true;
    {
        // Tasks for this device wait while it resets.
        MutexLock lock(mutex_);
        if (device_ != nullptr && device_->isDeviceError()) {
            // Reset already, or failed: it leaves service and comes back, if
            // at all, as a new work thread.
            status = device_->getResetStatus();
            left = false;
        } else if (device_ != nullptr) {
            status = device_->resetDevice();
            left = status == VEXA_ERROR_DEVICE_NOT_FOUND && !device_->isOpened();
        }
    }
    // Told out of the lock: the answer goes to another component's pool.
    tellReset(done, elsewhere, status, left);
}

std::shared_ptr<ResetTally> ResetTally::create(WorkThread::ResetDone done) {
    return std::shared_ptr<ResetTally>(new ResetTally(std::move(done)));
}

WorkThread::ResetDone ResetTally::share() {
    pending_.fetch_add(1);
    std::shared_ptr<ResetTally> self = shared_from_this();
    return [self](int code) { self->settle(code); };
}

void ResetTally::settle(int code) {
    int first = 0;
    code_.compare_exchange_strong(first, code);
    if (pending_.fetch_sub(1) == 1 && done_) {
        done_(code_.load());
    }
}

bool WorkThread::isReady() {
    MutexLock lock(mutex_);
    return !notReady_;
}

int WorkThread::getRuntimePriority(const VexaGraph* graph) {
    MutexLock lock(mutex_);
    std::shared_ptr<SlaveInfo> slave = findSlave(graph);
    return slave != nullptr ? slave->runtimePriority : -1;
}

void WorkThread::updateRuntimePriority(const VexaGraph* graph, int runtimePriority) {
    MutexLock lock(mutex_);
    for (const auto& slave : slaves_) {
        if (graph != nullptr && slave->graph.get() == graph) {
            slave->runtimePriority = runtimePriority;
        }
    }
}

size_t WorkThread::getSlaveNum() {
    MutexLock lock(mutex_);
    return slaves_.size();
}

std::vector<std::string> WorkThread::getStates() {
    MutexLock lock(mutex_);
    std::vector<std::string> states;
    states.reserve(slaves_.size());
    for (const auto& slave : slaves_) {
        states.push_back(slave->worker->getState());
    }
    return states;
}

std::set<GraphPtr> WorkThread::getGraphs() {
    MutexLock lock(mutex_);
    std::set<GraphPtr> graphs;
    for (const auto& slave : slaves_) {
        if (slave->graph != nullptr) {
            graphs.insert(slave->graph);
        }
    }
    return graphs;
}

std::string WorkThread::getGraphName() {
    MutexLock lock(mutex_);
    for (const auto& slave : slaves_) {
        if (slave->graph != nullptr) {
            return slave->graph->getName();
        }
    }
    return std::string();
}

std::vector<std::shared_ptr<VexaDeviceBase>> WorkThread::getDevices() {
    MutexLock lock(mutex_);
    std::vector<std::shared_ptr<VexaDeviceBase>> devices;
    for (const auto& slave : slaves_) {
        if (slave->device != nullptr) {
            devices.push_back(slave->device);
        }
    }
    return devices;
}

float WorkThread::getTotalFps() {
    MutexLock lock(mutex_);
    float total = 0;
    for (const auto& slave : slaves_) {
        if (slave->device != nullptr) {
            total += slave->device->getFps();
        }
    }
    return total;
}

std::shared_ptr<VexaDeviceBase> WorkThread::getDevice() {
    MutexLock lock(mutex_);
    return device_;
}

void WorkThread::setDeviceTag(const std::string& tag) {
    MutexLock lock(mutex_);
    deviceTag_ = tag;
}

void WorkThread::setGraphTag(const std::string& tag) {
    MutexLock lock(mutex_);
    graphTag_ = tag;
}

void WorkThread::setStreamId(const std::string& id) {
    MutexLock lock(mutex_);
    streamId_ = id;
}

std::string WorkThread::getDeviceTag() {
    MutexLock lock(mutex_);
    return deviceTag_;
}

std::string WorkThread::getGraphTag() {
    MutexLock lock(mutex_);
    return graphTag_;
}

std::string WorkThread::getStreamId() {
    MutexLock lock(mutex_);
    return streamId_;
}

std::shared_ptr<WorkThread::SlaveInfo> WorkThread::findSlave(const VexaGraph* graph) {
    if (graph == nullptr) {
        return nullptr;
    }
    for (const auto& slave : slaves_) {
        if (slave->graph.get() == graph) {
            return slave;
        }
    }
    return nullptr;
}

void WorkThread::removeSlave(std::shared_ptr<SlaveInfo> slave) {
    {
        MutexLock lock(mutex_);
        for (auto it = slaves_.begin(); it != slaves_.end(); ++it) {
            if (*it == slave) {
                slaves_.erase(it);
                break;
            }
        }
    }
    // Unreachable by forwarding calls now, so the worker is deleted here, out
    // of the lock. Only Sync closures, one at a time, still hold the record.
    std::shared_ptr<SlaveWorker> worker = std::move(slave->worker);
    slave->device.reset();
    worker.reset();
}

std::future<int> WorkThread::postSync(std::function<int()> work) {
    auto task = std::make_shared<std::packaged_task<int()>>(std::move(work));
    std::future<int> result = task->get_future();
    syncPool_->enqueueNotice([task] { (*task)(); });
    return result;
}

}  // namespace vexa
