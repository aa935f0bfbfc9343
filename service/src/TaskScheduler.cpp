/*
 * Matches waiting inference tasks with work threads that ask for work on a graph.
 * TaskSchedulerRunner owns a scheduler and two thread pools, and each of its enqueue methods posts
 * a closure that calls the scheduler there: arriving and returned tasks and client notices go on
 * the task pool; worker requests, withdrawals and device notices go on the worker pool.
 * TaskSchedulerFCFS keeps, under one mutex, a queue of tasks per graph id and a list of waiting
 * work threads per graph id, so an arriving task takes a waiting worker or is queued, and an
 * arriving worker takes a queued task or waits. Tasks leaving the scheduler are gathered in lists
 * under the lock and handed to the task manager or a work thread only after the lock is released.
 * TaskSchedulerPolling differs only in the queue kind, and the factory picks a scheduler by name.
 */
#include "service/src/TaskScheduler.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <set>

#include "service/src/InfoPrinter.h"
#include "service/src/ServiceConfigParser.h"
#include "service/src/VexaClient.h"
#include "service/src/VexaGraph.h"
#include "service/src/WorkThread.h"
#include "utils/Log.h"
#include "utils/Singleton.h"
#include "utils/TimeHelper.h"

namespace vexa {

namespace {

// Weak references name the same work thread when neither orders before the other by owner, so the
// test still holds once both have expired.
bool sameWorkThread(const WorkThreadRef& a, const WorkThreadRef& b) {
    return !a.owner_before(b) && !b.owner_before(a);
}

// Only for log lines; a thread that has gone shows as "(gone)".
std::string workThreadName(const WorkThreadRef& ref) {
    std::shared_ptr<WorkThread> workThread = ref.lock();
    return workThread != nullptr ? workThread->getName() : std::string("(gone)");
}

// A graph's name as log lines carry it.
std::string graphLogName(const GraphPtr& graph) {
    return graph != nullptr ? graph->getLogName() : std::string("(null)");
}

}  // namespace

// The other settings fields are left as the struct sets them; snapshot is on only for the exact
// mode string "base".
TaskSchedulerSettings TaskSchedulerSettings::service() {
    ServiceConfigParser* config = Singleton<ServiceConfigParser>::instance();
    TaskSchedulerSettings settings;
    settings.maxWaitingTasks = config->getServerMaxTaskNumber();
    settings.snapshot = config->getTaskSnapshotMode() == "base";
    settings.processLog = config->isTaskSchedulerDebugProcessEnabled();
    return settings;
}

// ---- base and runner: the two pools ----

TaskSchedulerBase::TaskSchedulerBase(const char* name, TaskManagerBase* manager, const TaskSchedulerSettings& settings)
    : name_(name), manager_(manager), settings_(settings) {}

// The runner takes sole ownership of the scheduler; each pool gets its own bound from the
// scheduler's settings.
TaskSchedulerRunner::TaskSchedulerRunner(std::unique_ptr<TaskSchedulerBase> scheduler)
    : scheduler_(std::move(scheduler)) {
    const TaskSchedulerSettings& settings = scheduler_->getSettings();
    taskPool_.reset(new ThreadPool("TS.TaskSche", 1, settings.taskPoolBound));
    workerPool_.reset(new ThreadPool("TS.WorkSche", 1, settings.workerPoolBound));
}

TaskSchedulerRunner::~TaskSchedulerRunner() {
    // Queued closures still use the scheduler: they run first, while it is
    // whole.
    workerPool_.reset();
    // The scheduler is reset only after both pools are gone, so no queued closure can reach a
    // destroyed scheduler.
    taskPool_.reset();
    scheduler_.reset();
}

// The raw scheduler pointer in the closure stays valid only because the destructor empties both
// pools before the scheduler goes.
void TaskSchedulerRunner::enqueueScheduleTask(TaskPtr task) {
    taskPool_->enqueueOrDrop([s = scheduler_.get(), task]() mutable { s->scheduleTask(std::move(task)); });
}

// A returned task goes through the same pool as a new one, and in the same closure form.
void TaskSchedulerRunner::enqueueRescheduleTask(TaskPtr task) {
    taskPool_->enqueueOrDrop([s = scheduler_.get(), task]() mutable { s->rescheduleTask(std::move(task)); });
}

// Slave workers reach this through the task manager's pool: it must never
// wait for room, or the two pools could wait on each other.
void TaskSchedulerRunner::enqueueScheduleWorker(WorkThreadRef workThread, GraphPtr graph) {
    // Fast path: when the scheduler can record the worker as waiting at once, no closure is queued
    // at all; otherwise the request runs as a notice on the worker pool.
    if (scheduler_->noteWaitingWorker(workThread, graph, *workerPool_)) {
        return;
    }
    workerPool_->enqueueNotice(
        [s = scheduler_.get(), workThread, graph]() mutable { s->scheduleWorker(workThread, graph); });
}

// On the worker pool, behind any worker requests already queued there.
void TaskSchedulerRunner::enqueueDescheduleTask(TaskPtr task) {
    workerPool_->enqueueOrDrop([s = scheduler_.get(), task]() mutable { s->descheduleTask(std::move(task)); });
}

void TaskSchedulerRunner::enqueueDescheduleWorker(WorkThreadRef workThread, GraphPtr graph) {
    workerPool_->enqueueNotice(
        [s = scheduler_.get(), workThread, graph]() mutable { s->descheduleWorker(workThread, graph); });
}

// On the worker pool, like the other withdrawals.
void TaskSchedulerRunner::enqueueDescheduleGraph(GraphPtr graph) {
    workerPool_->enqueueOrDrop([s = scheduler_.get(), graph]() mutable { s->descheduleGraph(graph); });
}

// Device-side notices: they never wait for room. On the worker pool, so the
// requests of a work thread that has just gone are seen first.
void TaskSchedulerRunner::enqueueFailGraph(GraphPtr graph, int code) {
    workerPool_->enqueueNotice([s = scheduler_.get(), graph, code]() mutable { s->failGraph(std::move(graph), code); });
}

void TaskSchedulerRunner::enqueueRestoreGraph(GraphPtr graph) {
    // Clears only the graph's own mark, on the same pool as the failure notices.
    workerPool_->enqueueNotice([s = scheduler_.get(), graph]() mutable { s->restoreGraph(std::move(graph)); });
}

// The tag is moved into the closure and again into the call.
void TaskSchedulerRunner::enqueueFailGroup(std::string groupTag, int code) {
    workerPool_->enqueueNotice(
        [s = scheduler_.get(), tag = std::move(groupTag), code]() mutable { s->failGroup(std::move(tag), code); });
}

// A notice: it must never wait for room on the scheduler's pool.
void TaskSchedulerRunner::enqueueForgetClient(unsigned long clientId) {
    taskPool_->enqueueNotice([s = scheduler_.get(), clientId] { s->forgetClient(clientId); });
}

// True only when both pools go idle in time; each pool gets the full timeout, so the wait may
// reach twice timeoutMs (100 ms each, up to about 200 ms), and the worker pool is not waited on
// once the task pool has timed out.
bool TaskSchedulerRunner::waitForIdle(long timeoutMs) {
    return taskPool_->waitForIdle(timeoutMs) && workerPool_->waitForIdle(timeoutMs);
}

// ---- FCFS: construction and teardown ----

TaskSchedulerFCFS::TaskSchedulerFCFS(const char* name, TaskManagerBase* manager, const TaskSchedulerSettings& settings)
    : TaskSchedulerBase(name, manager, settings),
      waitingLimit_(settings.maxWaitingTasks > 0 ? static_cast<uint64_t>(settings.maxWaitingTasks) : ~0ULL) {
    // The limit set above is ~0ULL, in effect none, when maxWaitingTasks is zero or negative; with
    // 500, the task that finds 500 already waiting is refused. The snapshot listener is registered
    // only in snapshot mode with a printer set.
    if (settings_.snapshot && settings_.printer != nullptr) {
        settings_.printer->registerListener(this);
    }
}

// The listener is removed before the maps are cleared. Every queue is emptied under the lock, and
// the tasks are handed to the task manager only after it is released.
TaskSchedulerFCFS::~TaskSchedulerFCFS() {
    stopScheduling();
    DropList drop;
    {
        MutexLock lock(mutex_);
        for (auto& entry : taskQueues_) {
            std::vector<TaskPtr> tasks = entry.second.queue->takeAll();
            drop.insert(drop.end(), tasks.begin(), tasks.end());
        }
        taskQueues_.clear();
        waitingWorkers_.clear();
    }
    destroyTasks(&drop);
}

// Called by both destructors; it only undoes the registration made in the constructor.
void TaskSchedulerFCFS::stopScheduling() {
    if (settings_.snapshot && settings_.printer != nullptr) {
        settings_.printer->unregisterListener(this);
    }
}

// Queues are made lazily, one per graph, by enqueueWaitingTaskLocked; subclasses override this to
// change the queue kind.
std::unique_ptr<TaskQueueBase> TaskSchedulerFCFS::createTaskQueue() {
    return std::make_unique<TaskQueueFIFO>();
}

// Must run without mutex_ held. The list is cleared afterwards, since it would hold only
// moved-from pointers.
void TaskSchedulerFCFS::destroyTasks(DropList* drop) {
    for (TaskPtr& task : *drop) {
        manager_->enqueueDestroyTask(std::move(task));
    }
    drop->clear();
}

// ---- tasks in ----

void TaskSchedulerFCFS::scheduleTask(TaskPtr task) {
    // Runs on the task pool for each new task and answers the task manager exactly once, admitted
    // or not.
    const bool log = settings_.processLog;
    const unsigned long id = task->getId();
    LOGP(log, "[Schedule#0] schedule task(%lu) start", id);
    // A task canceled before admission is refused, not destroyed here.
    if (task->isCanceled()) {
        LOGI("[TaskSchedule] Abort schedule canceled task(%lu)", id);
        LOGP(log, "[Schedule#2] schedule task(%lu) finish", id);
        manager_->enqueueScheduleTaskDone(task, false);
        return;
    }
    // The count is read before the lock is taken, so the limit holds as of this read; a full count
    // refuses the task without queuing it.
    if (waitingCount_.load() >= waitingLimit_) {
        LOGW("[TaskSchedule] Exceed maxWaitTaks(%lu) at service end", static_cast<unsigned long>(waitingLimit_));
        LOGP(log, "[Schedule#1] WARN: exceed maxWaitTaks(%lu)", static_cast<unsigned long>(waitingLimit_));
        LOGP(log, "[Schedule#2] schedule task(%lu) finish", id);
        manager_->enqueueScheduleTaskDone(task, false);
        return;
    }
    // The admitted answer is sent from inside placeTask, after the task is queued or matched.
    placeTask(std::move(task), false, "Schedule", true);
    LOGP(log, "[Schedule#2] schedule task(%lu) finish", id);
}

// Finds the task a waiting worker, or queues it. Then it reports admission if asked, destroys what
// was dropped, fails the task when its graph or group has lost its device, or hands it to the
// worker. step only labels log lines.
void TaskSchedulerFCFS::placeTask(TaskPtr task, bool urgent, const char* step, bool reportAdmitted) {
    const unsigned long id = task->getId();
    DropList drop;
    std::shared_ptr<WorkThread> workThread;
    int lossCode = 0;
    {
        MutexLock lock(mutex_);
        // Checked under the same lock as the queues, so a failure notice cannot slip in between
        // the check and the queuing. A task without a graph skips it and is dropped below.
        lossCode = task->getGraph() ? deviceLossCodeLocked(task->getGraph()) : 0;
        if (lossCode == 0) {
            workThread = enqueueTaskIfDequeueWorkerFailed(task, urgent, &drop);
        }
    }
    // Reported once the task is queued, so that a cancel sent on the create
    // answer finds it waiting; still before it is handed over, failed or
    // dropped, none of which may come before its admission.
    if (reportAdmitted) {
        // Sent even when the task is then dropped or failed.
        manager_->enqueueScheduleTaskDone(task, true);
    }
    destroyTasks(&drop);
    if (lossCode != 0) {
        // Nothing would ever ask for it.
        DropList failed{std::move(task)};
        // The stored code is what the task finishes with, e.g. a graph marked with code 3 by
        // failGraph makes each later task of it fail with 3.
        failTasks(&failed, lossCode);
        return;
    }
    // Null means the task was queued or dropped; a queued task waits for scheduleWorker.
    if (workThread == nullptr) {
        LOGP(settings_.processLog, "[%s#1] no worker for task(%lu) (nWaitTasks=%lu)", step, id,
             static_cast<unsigned long>(waitingCount_.load()));
        return;
    }
    LOGP(settings_.processLog, "[%s#1] task(%lu) -> worker(%s)", step, id, workThread->getName());
    if (!urgent) {
        // A new task counts in and out of the graph's rates, before the
        // hand-over: once on a device the task may finish and take the last
        // hold on its graph with it.
        const GraphPtr graph = task->getGraph();
        graph->updateFpsIn();
        graph->updateFpsOut();
    }
    // Handed over outside the lock, after the rates were updated.
    workThread->enqueueLoadTensor(std::move(task));
}

// Takes back a task whose device attempt failed and puts it at the front of its graph's queue, or
// straight onto a waiting worker.
void TaskSchedulerFCFS::rescheduleTask(TaskPtr task) {
    const bool log = settings_.processLog;
    const unsigned long id = task->getId();
    LOGP(log, "[Reschedule#0] re-schedule task(%lu) start", id);
    if (task->isCanceled()) {
        LOGI("[TaskSchedule] Abort re-schedule canceled task(%lu)", id);
        LOGP(log, "[Reschedule#2] re-schedule task(%lu) finish", id);
        manager_->enqueueRescheduleTaskDone(task, false);
        return;
    }
    // Acceptance is reported before placement, so it is sent even if the task is then dropped or
    // failed.
    manager_->enqueueRescheduleTaskDone(task, true);
    // A returned task already counts as admitted: no limit here.
    placeTask(std::move(task), true, "Reschedule", false);
    LOGP(log, "[Reschedule#2] re-schedule task(%lu) finish", id);
}

// Caller holds mutex_. Returns the chosen worker, or null after the task was queued or put on the
// drop list.
std::shared_ptr<WorkThread> TaskSchedulerFCFS::enqueueTaskIfDequeueWorkerFailed(const TaskPtr& task, bool urgent,
                                                                                DropList* drop) {
    if (task->getGraph() == nullptr) {
        LOGE("Error: task(%lu) has no graph, dropped", task->getId());
        drop->push_back(task);
        return nullptr;
    }
    // A worker that is waiting means the queue is empty, since a queued task would have gone to
    // the worker when it asked.
    std::shared_ptr<WorkThread> workThread = dequeueWaitingWorkerLocked(task->getGraph());
    if (workThread == nullptr) {
        enqueueWaitingTaskLocked(task, urgent, drop);
    }
    return workThread;
}

// Caller holds mutex_. Picks the live worker with the highest runtime priority for this graph and
// removes it from the list.
std::shared_ptr<WorkThread> TaskSchedulerFCFS::dequeueWaitingWorkerLocked(const GraphPtr& graph) {
    auto entry = waitingWorkers_.find(graph->getId());
    if (entry == waitingWorkers_.end()) {
        return nullptr;
    }
    std::vector<WorkThreadRef>& workThreads = entry->second.workThreads;
    // Work threads that went away are dropped on the way.
    workThreads.erase(
        std::remove_if(workThreads.begin(), workThreads.end(), [](const WorkThreadRef& ref) { return ref.expired(); }),
        workThreads.end());
    // best starts one past the end, so nothing is erased when no thread is live.
    size_t best = workThreads.size();
    std::shared_ptr<WorkThread> bestThread;
    int bestPriority = 0;
    for (size_t i = 0; i < workThreads.size(); ++i) {
        std::shared_ptr<WorkThread> workThread = workThreads[i].lock();
        if (workThread == nullptr) {
            continue;  // went away just now
        }
        const int priority = workThread->getRuntimePriority(graph.get());
        // Strictly higher only: among equals the one that waited longest.
        if (bestThread == nullptr || priority > bestPriority) {
            best = i;
            bestThread = std::move(workThread);
            bestPriority = priority;
        }
    }
    if (best < workThreads.size()) {
        workThreads.erase(workThreads.begin() + static_cast<std::ptrdiff_t>(best));
    }
    // The entry stays in the map with an empty list, but it no longer holds the graph.
    if (workThreads.empty()) {
        entry->second.graph.reset();
    }
    return bestThread;
}

void TaskSchedulerFCFS::enqueueWaitingTaskLocked(const TaskPtr& task, bool urgent, DropList* drop) {
    // Canceled since the check before the lock: its graph may already have
    // been dropped, and a queue made for it now would never be dropped.
    if (task->isCanceled()) {
        LOGI("Destroy task(%lu), reason=canceled", task->getId());
        drop->push_back(task);
        return;
    }
    // A null client is read as one that is going away, and its task is dropped.
    std::shared_ptr<VexaClient> client = manager_->getClient(task->getClientId());
    if (client == nullptr) {
        // The client is going away; its tasks go with it.
        drop->push_back(task);
        return;
    }
    const GraphPtr& graph = task->getGraph();
    // operator[] creates the entry on a graph's first queued task; it stays until descheduleGraph,
    // a device failure or the destructor.
    GraphQueue& entry = taskQueues_[graph->getId()];
    if (entry.queue == nullptr) {
        entry.graph = graph;
        entry.queue = createTaskQueue();
    }
    entry.queue->enqueue(task, urgent);
    // These three counts are undone by countTaskOutLocked whenever a task leaves a queue.
    waitingCount_.fetch_add(1);
    graph->updateFpsIn();
    client->increaseWaitingInferenceNum();
}

// ---- work threads asking for work ----

void TaskSchedulerFCFS::scheduleWorker(WorkThreadRef workThread, GraphPtr graph) {
    // Runs on the worker pool when a work thread asks for a task of a graph.
    const bool log = settings_.processLog;
    std::shared_ptr<WorkThread> thread = workThread.lock();
    if (thread == nullptr || graph == nullptr) {
        // Nobody left to hand a task to.
        return;
    }
    const std::string name = thread->getName();
    LOGP(log, "[Schedule#0] schedule worker(%s) start", name);
    DropList drop;
    TaskPtr task;
    {
        MutexLock lock(mutex_);
        // Under the lock, the worker either takes a task or is recorded as waiting, so a task
        // arriving later finds it.
        task = enqueueWorkerIfDequeueTaskFailed(workThread, graph, &drop);
    }
    // Canceled tasks skipped while dequeuing are destroyed here, outside the lock.
    destroyTasks(&drop);
    if (task != nullptr) {
        LOGP(log, "[Schedule#1] task(%lu) -> worker(%s)", task->getId(), name);
        thread->enqueueLoadTensor(std::move(task));
    } else {
        LOGP(log, "[Schedule#1] no task for worker(%s)", name);
    }
    LOGP(log, "[Schedule#2] schedule worker(%s) finish", name);
}

// Returns true when the worker was recorded as waiting right here, on the caller's thread; false
// sends it to scheduleWorker on the pool.
bool TaskSchedulerFCFS::noteWaitingWorker(const WorkThreadRef& workThread, const GraphPtr& graph,
                                          ThreadPool& workerPool) {
    // The pool's log lines stay on the pool's thread.
    if (settings_.processLog || graph == nullptr || workThread.expired()) {
        return false;
    }
    MutexLock lock(mutex_);
    // Checked under the lock: a closure queued after this point runs after
    // the note, as it would behind the request in the queue.
    if (!workerPool.isIdle()) {
        return false;
    }
    const auto queue = taskQueues_.find(graph->getId());
    // A queued task must be handed over by scheduleWorker, which also sends the load request.
    if (queue != taskQueues_.end() && queue->second.queue->size() != 0) {
        return false;  // a task to hand over
    }
    // Only scheduleWorker clears the loss marks on a worker's arrival, so a marked graph or group
    // takes the slow path.
    if (devicelessGraphs_.count(graph->getId()) != 0 || goneGroups_.count(graph->getGroupTag()) != 0) {
        return false;
    }
    WaitingWorkers& entry = waitingWorkers_[graph->getId()];
    entry.graph = graph;
    entry.workThreads.push_back(workThread);
    return true;
}

// Caller holds mutex_. Returns a queued task for the worker, or records the worker as waiting and
// returns null.
TaskPtr TaskSchedulerFCFS::enqueueWorkerIfDequeueTaskFailed(const WorkThreadRef& workThread, const GraphPtr& graph,
                                                            DropList* drop) {
    // A device serves the graph (again).
    devicelessGraphs_.erase(graph->getId());
    // A worker's arrival clears the mark of the graph's whole group as well; erasing an absent key
    // does nothing.
    goneGroups_.erase(graph->getGroupTag());
    TaskPtr task = dequeueWaitingTaskLocked(graph, drop);
    if (task == nullptr) {
        WaitingWorkers& entry = waitingWorkers_[graph->getId()];
        entry.graph = graph;
        entry.workThreads.push_back(workThread);
    }
    return task;
}

// Caller holds mutex_. Canceled tasks are counted out, put on the drop list and skipped until a
// live one or the end is reached.
TaskPtr TaskSchedulerFCFS::dequeueWaitingTaskLocked(const GraphPtr& graph, DropList* drop) {
    auto entry = taskQueues_.find(graph->getId());
    if (entry == taskQueues_.end()) {
        return nullptr;
    }
    while (TaskPtr task = entry->second.queue->dequeue()) {
        countTaskOutLocked(task);
        if (!task->isCanceled()) {
            return task;
        }
        LOGI("Destroy task(%lu), reason=canceled", task->getId());
        drop->push_back(std::move(task));
    }
    return nullptr;
}

// Caller holds mutex_. Undoes the counts of enqueueWaitingTaskLocked; every queued task has a
// graph, since one without is dropped before queuing. A client that has gone is skipped.
void TaskSchedulerFCFS::countTaskOutLocked(const TaskPtr& task) {
    waitingCount_.fetch_sub(1);
    task->getGraph()->updateFpsOut();
    std::shared_ptr<VexaClient> client = manager_->getClient(task->getClientId());
    if (client != nullptr) {
        client->decreaseWaitingInferenceNum();
    }
}

// ---- withdrawals ----

void TaskSchedulerFCFS::descheduleTask(TaskPtr task) {
    // Runs on the worker pool when a waiting task is withdrawn.
    TaskPtr removed;
    {
        MutexLock lock(mutex_);
        removed = removeWaitingTask(task);
    }
    const bool success = removed != nullptr;
    // Only a task found in a queue is destroyed; the manager gets the done answer either way,
    // after the destroy request.
    if (success) {
        manager_->enqueueDestroyTask(std::move(removed));
    }
    manager_->enqueueDescheduleTaskDone(task, success);
    LOGP(settings_.processLog, "[Deschedule] deschedule task(%lu) %s", task->getId(), success ? "success" : "failure");
}

// Caller holds mutex_. Null when the task has no graph, its graph has no queue, or the queue does
// not hold this exact pointer.
TaskPtr TaskSchedulerFCFS::removeWaitingTask(const TaskPtr& task) {
    if (task->getGraph() == nullptr) {
        return nullptr;
    }
    auto entry = taskQueues_.find(task->getGraph()->getId());
    if (entry == taskQueues_.end()) {
        return nullptr;
    }
    TaskPtr removed = entry->second.queue->removeTask(task);
    if (removed != nullptr) {
        countTaskOutLocked(removed);
    }
    return removed;
}

void TaskSchedulerFCFS::descheduleWorker(WorkThreadRef workThread, GraphPtr graph) {
    {
        MutexLock lock(mutex_);
        // A worker that is not waiting leaves the lists unchanged.
        removeWaitingWorker(workThread, graph);
    }
    // Confirmed also when it was not waiting: its slave worker waits for it.
    std::shared_ptr<WorkThread> thread = workThread.lock();
    if (thread != nullptr) {
        thread->enqueueAbortApplyTaskDone(graph);
    }
    LOGP(settings_.processLog, "[Deschedule] deschedule worker(%s) with graph(%s) done", workThreadName(workThread),
         graphLogName(graph));
}

// Caller holds mutex_. Matches by owner, so an expired reference can still be removed; the graph
// is let go once the list is empty.
void TaskSchedulerFCFS::removeWaitingWorker(const WorkThreadRef& workThread, const GraphPtr& graph) {
    if (graph == nullptr) {
        return;
    }
    auto entry = waitingWorkers_.find(graph->getId());
    if (entry == waitingWorkers_.end()) {
        return;
    }
    std::vector<WorkThreadRef>& workThreads = entry->second.workThreads;
    auto it = std::find_if(workThreads.begin(), workThreads.end(),
                           [&workThread](const WorkThreadRef& other) { return sameWorkThread(workThread, other); });
    if (it != workThreads.end()) {
        workThreads.erase(it);
    }
    if (workThreads.empty()) {
        entry->second.graph.reset();
    }
}

// Drops everything the scheduler keeps for the graph: each queued task is counted out and
// destroyed, canceled or not, and its waiting workers are forgotten.
void TaskSchedulerFCFS::descheduleGraph(GraphPtr graph) {
    const bool log = settings_.processLog;
    const std::string name = graphLogName(graph);
    LOGP(log, "[Deschedule#0] deschedule graph(%s) start", name);
    DropList drop;
    if (graph != nullptr) {
        MutexLock lock(mutex_);
        auto queue = taskQueues_.find(graph->getId());
        if (queue != taskQueues_.end()) {
            LOGP(log, "[Deschedule#1] delete task queue for graph(%s)", name);
            drop = queue->second.queue->takeAll();
            for (const TaskPtr& task : drop) {
                countTaskOutLocked(task);
            }
            taskQueues_.erase(queue);
        }
        auto workers = waitingWorkers_.find(graph->getId());
        if (workers != waitingWorkers_.end()) {
            if (!workers->second.workThreads.empty()) {
                LOGP(log, "[Deschedule#2] erase %lu workers waiting for graph(%s)",
                     static_cast<unsigned long>(workers->second.workThreads.size()), name);
            }
            waitingWorkers_.erase(workers);
        }
    }
    destroyTasks(&drop);
    // Confirmed even for a null graph or one the scheduler never saw.
    manager_->enqueueDescheduleGraphDone(graph);
    LOGP(log, "[Deschedule#3] deschedule graph(%s) done", name);
}

// ---- graphs without a device ----

int TaskSchedulerFCFS::deviceLossCodeLocked(const GraphPtr& graph) const {
    // Caller holds mutex_. The graph's own mark wins over its group's: with code 3 for the graph
    // and 4 for its group, the result is 3; an empty tag never matches a group.
    auto lost = devicelessGraphs_.find(graph->getId());
    if (lost != devicelessGraphs_.end()) {
        return lost->second;
    }
    auto gone = graph->getGroupTag().empty() ? goneGroups_.end() : goneGroups_.find(graph->getGroupTag());
    return gone != goneGroups_.end() ? gone->second : 0;
}

// Caller holds mutex_. Empties and erases the graph's queue, with canceled tasks to drop and the
// rest to fail, and forgets its waiting workers.
void TaskSchedulerFCFS::takeQueueLocked(unsigned long graphId, DropList* failed, DropList* drop) {
    auto queue = taskQueues_.find(graphId);
    if (queue != taskQueues_.end()) {
        for (TaskPtr& task : queue->second.queue->takeAll()) {
            countTaskOutLocked(task);
            (task->isCanceled() ? drop : failed)->push_back(std::move(task));
        }
        taskQueues_.erase(queue);
    }
    // Requests of work threads that have gone with the device.
    waitingWorkers_.erase(graphId);
}

// Must run without mutex_ held; each task is finished through the task manager with the loss code.
void TaskSchedulerFCFS::failTasks(DropList* failed, int code) {
    for (TaskPtr& task : *failed) {
        LOGP(settings_.processLog, "[Fail] task(%lu) of graph(%s) has no device, status %d", task->getId(),
             graphLogName(task->getGraph()), code);
        manager_->enqueueSendTaskDone(std::move(task), code);
    }
    failed->clear();
}

// The mark stays until restoreGraph or a worker asking for this graph clears it; meanwhile
// placeTask fails new tasks with the code.
void TaskSchedulerFCFS::failGraph(GraphPtr graph, int code) {
    if (graph == nullptr) {
        return;
    }
    DropList failed;
    DropList drop;
    {
        MutexLock lock(mutex_);
        devicelessGraphs_[graph->getId()] = code;
        takeQueueLocked(graph->getId(), &failed, &drop);
    }
    if (!failed.empty()) {
        LOGW("Warn: graph(%s) has no device left, %lu waiting task(s) fail", graphLogName(graph),
             static_cast<unsigned long>(failed.size()));
    }
    destroyTasks(&drop);
    failTasks(&failed, code);
}

void TaskSchedulerFCFS::failGroup(std::string groupTag, int code) {
    if (groupTag.empty()) {
        return;
    }
    DropList failed;
    DropList drop;
    {
        MutexLock lock(mutex_);
        // The group mark reaches graphs with no queue yet, through deviceLossCodeLocked.
        goneGroups_[groupTag] = code;
        // Ids are collected first because takeQueueLocked erases from taskQueues_, which would
        // break the loop over it.
        std::vector<unsigned long> graphIds;
        for (const auto& entry : taskQueues_) {
            if (entry.second.graph && entry.second.graph->getGroupTag() == groupTag) {
                graphIds.push_back(entry.first);
            }
        }
        for (unsigned long graphId : graphIds) {
            takeQueueLocked(graphId, &failed, &drop);
        }
    }
    if (!failed.empty()) {
        LOGW("Warn: device group(%s) is gone, %lu waiting task(s) fail", StringHelper::loggable(groupTag),
             static_cast<unsigned long>(failed.size()));
    }
    destroyTasks(&drop);
    failTasks(&failed, code);
}

// Clears only the graph's own mark; a group mark stays until a worker asks for one of its graphs.
void TaskSchedulerFCFS::restoreGraph(GraphPtr graph) {
    if (graph == nullptr) {
        return;
    }
    MutexLock lock(mutex_);
    devicelessGraphs_.erase(graph->getId());
}

// Passed to every graph's queue; the FIFO kind ignores it, the polling kind drops the client's
// empty list.
void TaskSchedulerFCFS::forgetClient(unsigned long clientId) {
    MutexLock lock(mutex_);
    for (auto& entry : taskQueues_) {
        entry.second.queue->forgetClient(clientId);
    }
}

// ---- snapshot ----

void TaskSchedulerFCFS::onPrintInfo() {
    // Called by the info printer, in snapshot mode only.
    LOGI("%s", snapShot("Regular"));
}

std::string TaskSchedulerFCFS::snapShot(const std::string& tag) {
    MutexLock lock(mutex_);
    return snapShotLocked(tag);
}

// Caller holds mutex_. Lists every graph with a queue or with waiting workers, in ascending graph
// id because of the std::set.
std::string TaskSchedulerFCFS::snapShotLocked(const std::string& tag) {
    const auto start = std::chrono::system_clock::now();
    std::string text = "TaskSnapshot(" + tag + ")\n";
    text += "----------------------------- " + name_ + " ------------------------------\n";
    text += "Time: " + TimeHelper::getCurrentTime() + "\n";

    std::set<unsigned long> graphIds;
    for (const auto& entry : taskQueues_) {
        graphIds.insert(entry.first);
    }
    for (const auto& entry : waitingWorkers_) {
        if (!entry.second.workThreads.empty()) {
            graphIds.insert(entry.first);
        }
    }
    for (unsigned long graphId : graphIds) {
        auto queue = taskQueues_.find(graphId);
        auto workers = waitingWorkers_.find(graphId);
        // When there is no queue, the id came from waitingWorkers_, so workers is valid there.
        const GraphPtr& graph = queue != taskQueues_.end() ? queue->second.graph : workers->second.graph;
        text += "GraphName: [" + graphLogName(graph) + "]\n";
        if (queue != taskQueues_.end()) {
            // The queue's description already ends each line with a line break.
            text += "  " + queue->second.queue->getDescription();
        } else {
            text += "  WaitingTasks(numWaitTasks=0):\n";
        }
        // Work threads that went away are left out, as if not there.
        std::string names;
        size_t count = 0;
        if (workers != waitingWorkers_.end()) {
            for (const WorkThreadRef& ref : workers->second.workThreads) {
                if (std::shared_ptr<WorkThread> workThread = ref.lock()) {
                    names += "[" + workThread->getName() + "]";
                    ++count;
                }
            }
        }
        if (count > 0) {
            text += "  WaitingWorkers(numWaitWorkers=" + std::to_string(count) + "): " + names + "\n";
        } else {
            text += "  WaitingWorkers(numWaitWorkers=0):\n";
        }
    }
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now() - start);
    // The time spent building this text, in whole milliseconds.
    text += "TaskSnapshot costs " + std::to_string(elapsed.count()) + " ms\n";
    text += std::string(71, '-');
    return text;
}

// ---- polling ----

TaskSchedulerPolling::TaskSchedulerPolling(const char* name, TaskManagerBase* manager,
                                           const TaskSchedulerSettings& settings)
    : TaskSchedulerFCFS(name, manager, settings) {}

// Unregisters while the object is still whole; the base destructor then calls stopScheduling
// again.
TaskSchedulerPolling::~TaskSchedulerPolling() {
    stopScheduling();
}

// The only difference from FCFS: per-client turns inside each graph's queue.
std::unique_ptr<TaskQueueBase> TaskSchedulerPolling::createTaskQueue() {
    return std::make_unique<TaskQueuePolling>();
}

// ---- factory ----

std::unique_ptr<TaskSchedulerBase> TaskSchedulerFactory::createScheduler(const std::string& name,
                                                                         TaskManagerBase* manager,
                                                                         const TaskSchedulerSettings& settings) {
    // Matched case-insensitively: "FCFS" and "Fcfs" both give the FCFS scheduler.
    std::string lower = name;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    LOGD("Pass in task scheduler name = %s, iname = %s.", name, lower);
    if (lower == "fcfs") {
        LOGI("Info: ## TaskSchedulerFactory ## Created FCFS Task-Scheduler.");
        return std::make_unique<TaskSchedulerFCFS>("TS.FCFS", manager, settings);
    }
    if (lower == "polling") {
        LOGI("Info: ## TaskSchedulerFactory ## Created Polling Task-Scheduler.");
        return std::make_unique<TaskSchedulerPolling>("TS.Polling", manager, settings);
    }
    // Any other name, empty included, gives the polling scheduler; "priority" gives polling too.
    return createDefaultScheduler(manager, settings);
}

std::unique_ptr<TaskSchedulerBase> TaskSchedulerFactory::createDefaultScheduler(TaskManagerBase* manager,
                                                                                const TaskSchedulerSettings& settings) {
    LOGI("Info: ## TaskSchedulerFactory ## Create default task scheduler -- TaskSchedulerPolling");
    // Same object as the "polling" name, logged differently.
    return std::make_unique<TaskSchedulerPolling>("TS.Polling", manager, settings);
}

}  // namespace vexa
