#include "service/src/SlaveWorker.h"

#include <algorithm>

#include "protocol/VexaError.h"
#include "service/src/ServiceConfigParser.h"
#include "service/src/VexaDeviceBase.h"
#include "service/src/VexaGraph.h"
#include "utils/Log.h"
#include "utils/Singleton.h"

// Step lines carry the worker's name, so several workers can be told apart.
#define WORKER_PROC(...) VEXA_LOG(debugProcess_, ::vexa::LOG_PROCESS, "PROC", name_.c_str(), __VA_ARGS__)

namespace vexa {

namespace {

constexpr unsigned long kWorkerPoolBound = 50;
constexpr unsigned long kReservedRunning = 64;
constexpr long kIdleStepMs = 1000;
constexpr auto kNoRunningStep = std::chrono::seconds(1);
// A task goes back for another attempt until it has had this many.
constexpr uint16_t kMaxLoadCount = 3;

// A graph's name as log lines carry it.
std::string graphNameOrEmpty(const GraphPtr& graph) {
    return graph != nullptr ? graph->getLogName() : std::string();
}

}  // namespace

SlaveWorker::SlaveWorker(std::string name, WorkThreadRef workThread, std::shared_ptr<VexaDeviceBase> device,
                         unsigned long limit, TaskManagerBase* tasks)
    : name_(std::move(name)),
      workThread_(std::move(workThread)),
      device_(std::move(device)),
      limit_(limit < 1 ? 1 : limit),
      tasks_(tasks) {
    {
        // Room for every task in flight (within reason), so that taking one
        // in allocates nothing.
        MutexLock lock(mutex_);
        runningTasks_.reserve(std::min(limit_, kReservedRunning));
    }
    resultPool_ = std::make_unique<ThreadPool>(name_ + "G", 1, kWorkerPoolBound);
    inputPool_ = std::make_unique<ThreadPool>(name_ + "I", 1, kWorkerPoolBound);
    debugProcess_ = Singleton<ServiceConfigParser>::instance()->isDeviceWorkThreadDebugProcessEnabled();
    setState(WAIT_GRAPH);
}

SlaveWorker::~SlaveWorker() {
    alive_.store(false);
    applying_.store(false);
    // Queued closures now hand their tasks back; an input load waiting for
    // room goes on once a result leaves the set.
    while (!inputPool_->waitForIdle(kIdleStepMs)) {
    }
    while (!resultPool_->waitForIdle(kIdleStepMs)) {
    }
    device_->deallocateGraph(getGraph(), false);
    resultPool_.reset();
    inputPool_.reset();
}

std::future<int> SlaveWorker::enqueueLoadGraph(GraphPtr graph) {
    return inputPool_->enqueue([this, graph = std::move(graph)] { return loadGraph(graph); });
}

std::future<int> SlaveWorker::enqueueUnloadGraph(GraphPtr graph, bool keepCached) {
    return inputPool_->enqueue([this, graph = std::move(graph), keepCached] { return unloadGraph(graph, keepCached); });
}

void SlaveWorker::enqueueLoadTensor(TaskPtr task) {
    if (!alive_.load()) {
        handleTaskWithRunError(std::move(task), VEXA_ERROR_DEVICE_ERROR, nullptr, false);
        return;
    }
    // Never waits: the caller holds its work thread's lock, and one request
    // for work at a time bounds what arrives here.
    TaskPtr kept = task;
    if (!inputPool_->enqueueNotice([this, task = std::move(task)]() mutable { loadTensor(std::move(task)); })) {
        handleTaskWithRunError(std::move(kept), VEXA_ERROR_DEVICE_ERROR, nullptr, false);
    }
}

void SlaveWorker::enqueueAbortApplyTaskDone() {
    abortDone_.post();
}

GraphPtr SlaveWorker::getGraph() {
    MutexLock lock(mutex_);
    return graph_;
}

std::string SlaveWorker::getState() const {
    return stateName(state_.load());
}

std::string SlaveWorker::stateName(int state) {
    static const char* const kNames[] = {"INIT",      "WAIT_GRAPH", "LOAD_GRAPH", "UNLOAD_GRAPH",
                                         "WAIT_TASK", "RUNNING",    "RD_ERROR"};
    if (state < INIT || state > RD_ERROR) {
        return "";
    }
    return kNames[state];
}

void SlaveWorker::setState(State state) {
    // RD_ERROR stays shown: the worker takes no more work after it.
    int current = state_.load();
    while (current != RD_ERROR && !state_.compare_exchange_weak(current, state)) {
    }
}

int SlaveWorker::loadGraph(const GraphPtr& graph) {
    if (!alive_.load()) {
        return VEXA_ERROR_DEVICE_ERROR;
    }
    if (graph != nullptr && inputGraph_ == graph) {
        return 0;
    }
    setState(LOAD_GRAPH);
    WORKER_PROC("call allocateGraph(%s)", graphNameOrEmpty(graph));
    const int rc = device_->allocateGraph(graph);
    WORKER_PROC("called allocateGraph(%s)", graphNameOrEmpty(graph));
    if (rc != 0) {
        LOGE("[%s] Error: allocateGraph(%s) failed, rc=%d", name_, graphNameOrEmpty(graph), rc);
        handleDeviceError(rc);
        return VexaDeviceBase::clientStatusOf(rc);
    }
    setState(WAIT_TASK);
    {
        MutexLock lock(mutex_);
        graph_ = graph;
    }
    inputGraph_ = graph;
    applyNextTask();
    return 0;
}

int SlaveWorker::unloadGraph(const GraphPtr& graph, bool keepCached) {
    if (inputGraph_ == nullptr) {
        return 0;
    }
    abortApplyTask();
    waitNoRunningTask();
    // The confirmation comes from the task scheduler's thread; a work thread
    // that is going away may never deliver it, so the wait is bounded.
    if (!abortDone_.waitFor(kAbortWaitMs)) {
        LOGE("[%s] Error: withdrawal of the request for graph(%s) not confirmed within %ld ms, unloading anyway", name_,
             graphNameOrEmpty(graph), kAbortWaitMs);
    }
    setState(UNLOAD_GRAPH);
    WORKER_PROC("call deallocateGraph(%s)", graphNameOrEmpty(graph));
    const int rc = device_->deallocateGraph(graph, keepCached);
    WORKER_PROC("called deallocateGraph(%s)", graphNameOrEmpty(graph));
    {
        MutexLock lock(mutex_);
        graph_.reset();
    }
    inputGraph_.reset();
    setState(WAIT_GRAPH);
    if (rc != 0) {
        LOGE("[%s] Error: deallocateGraph(%s) failed, rc=%d", name_, graphNameOrEmpty(graph), rc);
        handleDeviceError(rc);
    }
    return rc;
}

void SlaveWorker::loadTensor(TaskPtr task) {
    if (!alive_.load() || task->getGraph() == nullptr || task->getGraph() != inputGraph_) {
        handleTaskWithRunError(std::move(task), VEXA_ERROR_DEVICE_ERROR, nullptr, false);
        return;
    }
    WORKER_PROC("begin loadTensor(%lu)", task->getId());
    setState(RUNNING);
    applyNextTask();
    if (task->isCanceled()) {
        LOGI("Destroy task(%lu), reason=canceled", task->getId());
        tasks_->enqueueDestroyTask(std::move(task));
        return;
    }
    waitRunningTaskNotFull();
    // A hardware error or the worker's end may have come during the wait:
    // the task gets its attempt elsewhere instead of on a failed device.
    if (!alive_.load()) {
        handleTaskWithRunError(std::move(task), VEXA_ERROR_DEVICE_ERROR, nullptr, false);
        return;
    }
    task->setStatus(TASK_LOADING);
    WORKER_PROC("call loadTensor(%lu)", task->getId());
    const int rc = device_->loadTensor(task.get());
    WORKER_PROC("called loadTensor(%lu)", task->getId());
    task->addLoadCount();
    if (rc != 0) {
        handleTaskWithRunError(std::move(task), rc, "loadTensor", true);
        handleDeviceError(rc);
        return;
    }
    task->setStatus(TASK_LOADED);
    WORKER_PROC("enqueueGetResult(%lu)", task->getId());
    enqueueGetResult(std::move(task));
}

void SlaveWorker::enqueueGetResult(TaskPtr task) {
    insertRunningTask(task);
    // The running set bounds what waits here, and this pool never waits for
    // the input pool, so the post need not wait for room.
    TaskPtr kept = task;
    if (!resultPool_->enqueueNotice([this, task = std::move(task)]() mutable { getResult(std::move(task)); })) {
        eraseRunningTask(kept);
        handleTaskWithRunError(std::move(kept), VEXA_ERROR_DEVICE_ERROR, nullptr, true);
    }
}

void SlaveWorker::getResult(TaskPtr task) {
    WORKER_PROC("getResult(%lu)", task->getId());
    if (!alive_.load()) {
        // The device failed while the task was on it.
        eraseRunningTask(task);
        handleTaskWithRunError(std::move(task), VEXA_ERROR_DEVICE_ERROR, nullptr, true);
        return;
    }
    WORKER_PROC("call getResult(%lu)", task->getId());
    const int rc = device_->getResult(task.get());
    WORKER_PROC("called getResult(%lu)", task->getId());
    eraseRunningTask(task);
    if (rc == 0) {
        sendTaskDoneResponse(std::move(task), 0);
        return;
    }
    handleTaskWithRunError(std::move(task), rc, "getResult", true);
    handleDeviceError(rc);
}

void SlaveWorker::handleTaskWithRunError(TaskPtr task, int rc, const char* step, bool attempted) {
    if (step == nullptr) {
        // The device failed before or while the task waited on it, or the
        // worker goes away: no fault of the task.
        if (attempted) {
            task->takeBackLoadCount();
        }
        tasks_->enqueueReturnTask(std::move(task));
        return;
    }
    LOGE("[%s] Error: %s(%lu) failed, rc=%d", name_, step, task->getId(), rc);
    switch (VexaDeviceBase::faultOf(rc)) {
        case DeviceFault::Client:
            // Every device would refuse the client's buffer the same way.
            endTask(std::move(task), rc, "the client's buffer is unusable on any device");
            return;
        case DeviceFault::TimeOut:
            // Only this task: the others on the device go back when the
            // reset reaches them.
            endTask(std::move(task), VEXA_ERROR_INFERENCE_TIMEOUT, "its result outlasted the time-out");
            return;
        case DeviceFault::Reset:
            // Only where the worker then stops taking work, or the task
            // could come back to the same device for ever.
            if (device_->isHardwareError(rc)) {
                task->takeBackLoadCount();
                returnTask(std::move(task), rc, "its device was reset under it, the attempt does not count");
                return;
            }
            break;
        default:
            break;
    }
    if (task->getLoadCount() > kMaxLoadCount) {
        endTask(std::move(task), rc, nullptr);
        return;
    }
    returnTask(std::move(task), rc, nullptr);
}

void SlaveWorker::returnTask(TaskPtr task, int rc, const char* why) {
    const unsigned long id = task->getId();
    LOGI("[%s] Return task(%lu) to TaskManager, loadCount=%d error=%d", name_, id,
         static_cast<int>(task->getLoadCount()), rc);
    if (why != nullptr) {
        LOGI("[%s] task(%lu) goes back: %s", name_, id, why);
    }
    tasks_->enqueueReturnTask(std::move(task));
}

void SlaveWorker::endTask(TaskPtr task, int rc, const char* why) {
    const unsigned long id = task->getId();
    LOGE("[%s] Task(%lu) done with error(%d)", name_, id, rc);
    if (why != nullptr) {
        LOGE("[%s] task(%lu) ends at this attempt: %s", name_, id, why);
    }
    const int code = VexaDeviceBase::clientStatusOf(rc);
    if (code != rc) {
        LOGE("[%s] task(%lu) is answered %d for the device-access library's status %d", name_, id, code, rc);
    }
    sendTaskDoneResponse(std::move(task), code);
}

void SlaveWorker::handleDeviceError(int rc) {
    if (!device_->isHardwareError(rc)) {
        return;
    }
    // Only the first hardware error, on either thread, stops the worker.
    if (alive_.exchange(false)) {
        applying_.store(false);
        state_.store(RD_ERROR);
    }
}

void SlaveWorker::applyNextTask() {
    if (applying_.load()) {
        tasks_->enqueueScheduleWorker(workThread_, inputGraph_);
    }
}

void SlaveWorker::abortApplyTask() {
    tasks_->enqueueDescheduleWorker(workThread_, inputGraph_);
}

void SlaveWorker::insertRunningTask(const TaskPtr& task) {
    MutexLock lock(mutex_);
    runningTasks_.push_back(task);
}

void SlaveWorker::eraseRunningTask(const TaskPtr& task) {
    bool empty = false;
    {
        MutexLock lock(mutex_);
        // Results come back in input order: the task is almost always first.
        const auto it = std::find(runningTasks_.begin(), runningTasks_.end(), task);
        if (it != runningTasks_.end()) {
            runningTasks_.erase(it);
        }
        empty = runningTasks_.empty();
        if (empty) {
            setState(WAIT_TASK);
        }
    }
    notFull_.notify_one();
    if (empty) {
        noRunning_.notify_one();
    }
}

void SlaveWorker::waitRunningTaskNotFull() {
    UniqueLock lock(mutex_);
    while (runningTasks_.size() >= limit_) {
        lock.wait(notFull_);
    }
}

void SlaveWorker::waitNoRunningTask() {
    UniqueLock lock(mutex_);
    while (!runningTasks_.empty()) {
        lock.waitFor(noRunning_, kNoRunningStep);
        WORKER_PROC("m_runningTasks.size()=%lu", runningTasks_.size());
    }
}

void SlaveWorker::sendTaskDoneResponse(TaskPtr task, int code) {
    task->setStatus(TASK_FINISHED);
    tasks_->enqueueSendTaskDone(std::move(task), code);
}

}  // namespace vexa

#undef WORKER_PROC
