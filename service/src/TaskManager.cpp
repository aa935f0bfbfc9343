#include "service/src/TaskManager.h"

#include <algorithm>
#include <chrono>
#include <future>
#include <new>
#include <vector>

#include "protocol/VexaError.h"
#include "service/src/ServiceConfigParser.h"
#include "service/src/VexaClient.h"
#include "service/src/VexaGraph.h"
#include "service/src/VexaTask.h"
#include "utils/Log.h"
#include "utils/Singleton.h"
#include "utils/Tracer.h"

namespace vexa {

TaskManager::Settings TaskManager::Settings::service() {
    ServiceConfigParser* config = Singleton<ServiceConfigParser>::instance();
    Settings s;
    s.scheduler = config->getTaskScheduler();
    s.schedulerSettings = TaskSchedulerSettings::service();
    s.processLog = config->isTaskManagerDebugProcessEnabled();
    return s;
}

TaskManager::TaskManager(Collaborators collaborators, Settings settings, const char* name)
    : with_(std::move(collaborators)), settings_(std::move(settings)), name_(name) {
    pool_.reset(new ThreadPool(name_, 1, settings_.mainPoolBound));
    destroyPool_.reset(new ThreadPool(name_ + "D", 1, settings_.destroyPoolBound));
    scheduler_ = std::make_unique<TaskSchedulerRunner>(
        TaskSchedulerFactory::createScheduler(settings_.scheduler, this, settings_.schedulerSettings));
}

TaskManager::~TaskManager() {
    stop();
    std::unordered_map<unsigned long, TaskEntry> tasks;
    std::unordered_map<unsigned long, RequestPtr> schedule, cancel;
    {
        MutexLock lock(mutex_);
        tasks.swap(tasks_);
        schedule.swap(scheduleList_);
        cancel.swap(cancelList_);
        clientsInDestroy_.clear();
        graphsInDestroy_.clear();
    }
    {
        MutexLock lock(traceMutex_);
        traceTable_.clear();
    }
    // The main pool's last closures may still hand tasks to the destroy pool.
    pool_.reset();
    destroyPool_.reset();
}

void TaskManager::stop(long timeoutMs) {
    if (stopped_.exchange(true)) {
        return;
    }
    // Deleted on the main pool's worker, the one thread that uses it for
    // requests and reports; its last reports and dropped tasks queue behind.
    std::promise<void> gone;
    std::future<void> goneFuture = gone.get_future();
    bool queued = pool_->enqueueNotice([this, &gone] {
        closeRunner();
        std::unique_ptr<TaskSchedulerRunner> scheduler = std::move(scheduler_);
        scheduler.reset();
        gone.set_value();
    });
    if (queued) {
        goneFuture.wait();
    } else {
        closeRunner();  // deleted with the manager, after the pools
    }
    // The main pool's last reports may still hand tasks to the destroy pool.
    pool_->waitForIdle(timeoutMs);
    destroyPool_->waitForIdle(timeoutMs);
    pool_->waitForIdle(timeoutMs);
}

void TaskManager::closeRunner() {
    UniqueLock lock(runnerMutex_);
    runnerClosed_ = true;
    while (runnerUsers_ > 0) {
        lock.wait(runnerIdle_);
    }
}

void TaskManager::postRequest(ThreadPool::Task work) {
    if (stopped_.load()) {
        LOGE("Error: %s is stopped, request dropped", name_);
        return;  // the closure frees the request
    }
    pool_->enqueueOrDrop(std::move(work));
}

void TaskManager::postNotice(ThreadPool::Task notice) {
    pool_->enqueueNotice(std::move(notice));
}

// ---- requests ----

void TaskManager::enqueueCreateTask(unsigned long graphId, std::unique_ptr<VexaTaskParam> param, RequestPtr request) {
    postRequest([this, graphId, p = std::move(param), r = std::move(request)]() mutable {
        createTask(graphId, std::move(p), std::move(r));
    });
}

void TaskManager::enqueueCancelTask(unsigned long taskId, RequestPtr request) {
    postRequest([this, taskId, r = std::move(request)]() mutable { cancelTask(taskId, std::move(r)); });
}

int TaskManager::checkCreate(unsigned long clientId, unsigned long graphId, std::shared_ptr<VexaClient>& client,
                             GraphPtr& graph) {
    client = with_.getClient(clientId);
    if (client == nullptr) {
        LOGE("Error: invalid clientId %lu", clientId);
        return VEXA_ERROR_INVALID_CLIENT;
    }
    if (!client->allowInferTask()) {
        LOGP(settings_.processLog, "aggressive client(id:%lu) with too many task requests", clientId);
        return VEXA_ERROR_TOO_MANY_TASK;
    }
    graph = with_.getLoadedGraph(graphId);
    if (graph == nullptr) {
        LOGE("Error: invalid graphId %lu", graphId);
        return VEXA_ERROR_INVALID_GRAPH;
    }
    // A graph id is no capability: only a client that created or shares the
    // graph (by name, or through a device tag) may run it.
    if (!graph->holdsClaim(clientId)) {
        LOGE("Error: client(%lu) holds no claim on graph %lu", clientId, graphId);
        return VEXA_ERROR_INVALID_GRAPH;
    }
    return 0;
}

TaskPtr TaskManager::makeTask(unsigned long clientId, const std::shared_ptr<VexaClient>& client, const GraphPtr& graph,
                              std::unique_ptr<VexaTaskParam>& param, RequestPtr& request) {
    // Taken even when the allocation fails, so an id is never handed out twice.
    unsigned long id = nextTaskId_.fetch_add(1);
    TaskPtr task;
    try {
        task =
            std::make_shared<VexaTask>(id, client, graph, std::move(param), request ? request->message.get() : nullptr);
    } catch (const std::bad_alloc&) {
        LOGE("Error: new task operation failed");
        return nullptr;
    }
    beginLifeTrace(id);
    MutexLock lock(mutex_);
    LOGP(settings_.processLog, "task(%lu) created for client(%lu) with userParam(%p)", id, clientId,
         static_cast<const void*>(request.get()));
    tasks_.emplace(id, TaskEntry{task, std::move(request)});
    return task;
}

bool TaskManager::dropWhenStopped(const RequestPtr& request) {
    if (runner() != nullptr) {
        return false;
    }
    LOGE("Error: %s is stopped, request(%p) dropped", name_, static_cast<const void*>(request.get()));
    return true;
}

void TaskManager::createTask(unsigned long graphId, std::unique_ptr<VexaTaskParam> param, RequestPtr request) {
    if (dropWhenStopped(request)) {
        return;
    }
    unsigned long clientId = request ? request->clientId : 0;
    std::shared_ptr<VexaClient> client;
    GraphPtr graph;
    int code = checkCreate(clientId, graphId, client, graph);
    TaskPtr task;
    if (code == 0) {
        task = makeTask(clientId, client, graph, param, request);
        code = task ? 0 : VEXA_ERROR_CREATE_FAILED;
    }
    if (code != 0) {
        with_.answerCreate(nullptr, code, std::move(request));
        return;  // `param`, unless a task took it, frees its buffers here
    }
    // After the schedule-list entry exists: the scheduler may report at once.
    runner()->enqueueScheduleTask(task);
}

void TaskManager::cancelTask(unsigned long taskId, RequestPtr request) {
    if (dropWhenStopped(request)) {
        return;
    }
    unsigned long clientId = request ? request->clientId : 0;
    TaskPtr task;
    int code = 0;
    {
        MutexLock lock(mutex_);
        auto it = tasks_.find(taskId);
        if (it == tasks_.end()) {
            code = VEXA_ERROR_INVALID_TASK;
        } else if (it->second.task->getClientId() != clientId) {
            code = VEXA_ERROR_NO_RIGHTS;
        } else if (cancelList_.count(taskId) == 0) {
            task = it->second.task;
            cancelList_[taskId] = std::move(request);
        }
        // Otherwise an earlier cancel of the task still waits for the
        // scheduler, whose one answer goes to that request: this one did not
        // cancel anything.
    }
    if (code == VEXA_ERROR_INVALID_TASK) {
        LOGE("Error: invalid taskId %lu", taskId);
    }
    if (task == nullptr) {
        with_.answerCancel(false, code, std::move(request));
        return;
    }
    runner()->enqueueDescheduleTask(task);
}

// ---- scheduler reports and hand-backs ----

void TaskManager::enqueueScheduleTaskDone(TaskPtr task, bool admitted) {
    // The report comes right after the request that made the task, which the
    // main pool has usually finished: the scheduler's thread, already awake,
    // serves it in the pool's stead rather than waking it for so little.
    if (pool_->runHereIfIdle([this, &task, admitted] { scheduleTaskDone(task, admitted); })) {
        return;
    }
    postNotice([this, task, admitted] { scheduleTaskDone(task, admitted); });
}

void TaskManager::enqueueRescheduleTaskDone(TaskPtr task, bool accepted) {
    postNotice([this, task, accepted] { rescheduleTaskDone(task, accepted); });
}

void TaskManager::enqueueDescheduleTaskDone(TaskPtr task, bool removed) {
    postNotice([this, task, removed] { descheduleTaskDone(task, removed); });
}

void TaskManager::enqueueDescheduleGraphDone(GraphPtr graph) {
    postNotice([this, graph] { descheduleGraphDone(graph); });
}

void TaskManager::enqueueReturnTask(TaskPtr task) {
    postNotice([this, task]() mutable { returnTask(std::move(task)); });
}

void TaskManager::enqueueDestroyTask(TaskPtr task) {
    // Mostly the result dispatcher, done with the task's messages: it frees
    // the task itself while the destroy pool sleeps, and wakes it only to
    // keep the order behind destructions already queued.
    if (destroyPool_->runHereIfIdle([this, &task] { destroyTask(task); })) {
        return;
    }
    destroyPool_->enqueueNotice([this, task] { destroyTask(task); });
}

void TaskManager::enqueueSendTaskDone(TaskPtr task, int code) {
    // Straight to the result dispatcher, whose task-done queue never waits for
    // room: one hand-off less per task.
    with_.sendTaskDone(std::move(task), code);
}

void TaskManager::enqueueScheduleWorker(WorkThreadRef workThread, GraphPtr graph) {
    withRunner([&](TaskSchedulerRunner& s) { s.enqueueScheduleWorker(std::move(workThread), std::move(graph)); });
}

void TaskManager::enqueueDescheduleWorker(WorkThreadRef workThread, GraphPtr graph) {
    withRunner([&](TaskSchedulerRunner& s) { s.enqueueDescheduleWorker(std::move(workThread), std::move(graph)); });
}

std::shared_ptr<VexaClient> TaskManager::getClient(unsigned long clientId) {
    return with_.getClient(clientId);
}

bool TaskManager::isAliveLocked(const TaskPtr& task) const {
    auto it = tasks_.find(task->getId());
    return it != tasks_.end() && it->second.task == task;
}

bool TaskManager::verifyTask(const TaskPtr& task) {
    MutexLock lock(mutex_);
    return isAliveLocked(task);
}

void TaskManager::scheduleTaskDone(const TaskPtr& task, bool admitted) {
    RequestPtr request;
    bool alive = false;
    bool listed = false;
    {
        MutexLock lock(mutex_);
        auto entry = tasks_.find(task->getId());
        alive = entry != tasks_.end() && entry->second.task == task;
        if (alive && entry->second.createRequest != nullptr) {
            listed = true;
            request = std::move(entry->second.createRequest);
        } else if (!alive) {
            // Destroyed before this report: its request waits apart.
            auto it = scheduleList_.find(task->getId());
            if (it != scheduleList_.end()) {
                listed = true;
                request = std::move(it->second);
                scheduleList_.erase(it);
            }
        }
    }
    if (!alive) {
        // Dropped with its client or graph before this report. The client
        // still waits for an answer: it gets the one of a task canceled
        // before admission.
        LOGE("Error: invalid task pointer %p", static_cast<const void*>(task.get()));
        if (request != nullptr) {
            with_.answerCreate(nullptr, VEXA_ERROR_TOO_MANY_TASK, std::move(request));
        }
        return;
    }
    if (!listed) {
        LOGE("Error: cannot find task(%lu) in task schedule list, destroy it", task->getId());
        task->claimTaskDone();
        destroyTask(task);
        return;
    }
    const void* userParam = request.get();
    if (admitted) {
        LOGP(settings_.processLog, "task(%lu) scheduled success, userParam=%p", task->getId(), userParam);
        with_.answerCreate(task, 0, std::move(request));
        return;
    }
    LOGP(settings_.processLog, "task(%lu) scheduled failed, userParam=%p, reason: VEXA_ERROR_TOO_MANY_TASK.",
         task->getId(), userParam);
    with_.answerCreate(nullptr, VEXA_ERROR_TOO_MANY_TASK, std::move(request));
    LOGP(settings_.processLog, "Destroy task(%lu), reason=scheduled failed", task->getId());
    task->claimTaskDone();  // the refusal was its answer
    destroyTask(task);
}

void TaskManager::descheduleTaskDone(const TaskPtr& task, bool removed) {
    RequestPtr request;
    bool asked = false;
    {
        MutexLock lock(mutex_);
        auto it = cancelList_.find(task->getId());
        if (it != cancelList_.end()) {
            request = std::move(it->second);
            cancelList_.erase(it);
            asked = request != nullptr;
        }
    }
    // The cancel's answer ends the task only when it takes the task's one
    // answer: a graph that went away may have claimed it for a task-done
    // already, which then stays the task's only end.
    bool canceled = false;
    if (removed) {
        if (asked) {
            canceled = task->claimTaskDone();
        }
        // Before the answer, so that a cancel that follows it finds the task
        // gone; the scheduler's own destroy request is then ignored.
        destroyTask(task);
    }
    if (asked) {
        with_.answerCancel(canceled, 0, std::move(request));
    }
}

void TaskManager::returnTask(TaskPtr task) {
    if (!verifyTask(task)) {
        return;
    }
    if (task->isCanceled()) {
        LOGP(settings_.processLog, "Destroy task(%lu), reason=canceled", task->getId());
        destroyTask(task);
        return;
    }
    if (runner() == nullptr) {
        destroyTask(task);  // stopped: nothing will run it any more
        return;
    }
    runner()->enqueueRescheduleTask(std::move(task));
}

void TaskManager::rescheduleTaskDone(const TaskPtr& task, bool accepted) {
    if (accepted) {
        return;
    }
    LOGP(settings_.processLog, "Destroy task(%lu), reason=rescheduled failed", task->getId());
    destroyTask(task);
}

// ---- destruction and departures ----

bool TaskManager::forgetTaskLocked(const TaskPtr& task, Departures* done) {
    if (!isAliveLocked(task)) {
        return false;
    }
    unsigned long id = task->getId();
    if (settings_.processLog) {
        LOGF(true, "%s", task->getSummary());
    }
    auto entry = tasks_.find(id);
    if (entry->second.createRequest != nullptr) {
        // The scheduler's report on it is still due and answers this request.
        scheduleList_.emplace(id, std::move(entry->second.createRequest));
    }
    tasks_.erase(entry);
    auto client = clientsInDestroy_.find(task->getClientId());
    if (client != clientsInDestroy_.end() && client->second.erase(id) > 0 && client->second.empty()) {
        done->clientId = client->first;
        clientsInDestroy_.erase(client);
    }
    auto graph = task->getGraph() ? graphsInDestroy_.find(task->getGraph()->getId()) : graphsInDestroy_.end();
    if (graph != graphsInDestroy_.end() && graph->second.tasks.erase(id) > 0 && graph->second.tasks.empty() &&
        graph->second.descheduled) {
        done->graph = graph->second.graph;
        graphsInDestroy_.erase(graph);
    }
    return true;
}

void TaskManager::destroyTask(const TaskPtr& task) {
    // Dropped because its graph went away: the client still gets its
    // task-done, after which the result dispatcher destroys it again.
    bool pending = false;
    if (int code = task->takeOwedFailure(&pending); code != 0 && verifyTask(task)) {
        LOGP(settings_.processLog, "task(%lu) of a departed graph ends with status %d", task->getId(), code);
        with_.sendTaskDone(task, code);
        return;
    }
    if (pending) {
        return;  // its task-done is on the way
    }
    Departures done;
    {
        MutexLock lock(mutex_);
        if (!forgetTaskLocked(task, &done)) {
            return;
        }
    }
    // The task itself is freed (buffers released, counts given back) when its
    // last holder lets go; the caller still holds it here.
    unsigned long record = 0;
    if (takeLifeTrace(task->getId(), &record)) {
        TraceEndCsv(record);
    }
    LOGP(settings_.processLog, "task(%lu) destroyed", task->getId());
    tellDepartures(done);
}

void TaskManager::tellDepartures(const Departures& done) {
    if (done.clientId != 0) {
        LOGP(settings_.processLog, "no task related with client(%lu), notify ClientManager", done.clientId);
        forgetClient(done.clientId);
        with_.clientTasksDone(done.clientId);
    }
    if (done.graph != nullptr) {
        LOGP(settings_.processLog, "no task related with graph(%s), notify GraphManager", done.graph->getLogName());
        with_.graphTasksDone(done.graph);
    }
}

void TaskManager::enqueueNotifyClientInDestroy(unsigned long clientId) {
    postNotice([this, clientId] { notifyClientInDestroy(clientId); });
}

void TaskManager::enqueueNotifyGraphInDestroy(GraphPtr graph) {
    postNotice([this, graph] { notifyGraphInDestroy(graph); });
}

void TaskManager::enqueueCancelClientTasksOnGraph(unsigned long clientId, unsigned long graphId) {
    postNotice([this, clientId, graphId] { cancelClientTasksOnGraph(clientId, graphId); });
}

void TaskManager::enqueueFailGraphTasks(GraphPtr graph, int code) {
    withRunner([&](TaskSchedulerRunner& s) { s.enqueueFailGraph(std::move(graph), code); });
}

void TaskManager::enqueueRestoreGraphTasks(GraphPtr graph) {
    withRunner([&](TaskSchedulerRunner& s) { s.enqueueRestoreGraph(std::move(graph)); });
}

void TaskManager::enqueueFailGroupTasks(std::string groupTag, int code) {
    withRunner([&](TaskSchedulerRunner& s) { s.enqueueFailGroup(std::move(groupTag), code); });
}

void TaskManager::notifyClientInDestroy(unsigned long clientId) {
    std::vector<TaskPtr> canceled;
    {
        MutexLock lock(mutex_);
        if (clientsInDestroy_.count(clientId) != 0) {
            return;
        }
        // Only the tasks alive now are waited for; the set makes the count
        // exact whatever else is destroyed meanwhile.
        std::set<unsigned long> ids;
        for (auto& [id, entry] : tasks_) {
            const TaskPtr& task = entry.task;
            if (task->getClientId() == clientId) {
                task->cancel();
                ids.insert(id);
                canceled.push_back(task);
            }
        }
        if (!ids.empty()) {
            LOGP(settings_.processLog, "there are %d tasks related with client(%lu)", static_cast<int>(ids.size()),
                 clientId);
            clientsInDestroy_.emplace(clientId, std::move(ids));
        }
    }
    if (!canceled.empty()) {
        descheduleCanceled(canceled);
        return;
    }
    LOGP(settings_.processLog, "no task related with client(%lu), notify ClientManager", clientId);
    forgetClient(clientId);
    with_.clientTasksDone(clientId);
}

void TaskManager::forgetClient(unsigned long clientId) {
    withRunner([&](TaskSchedulerRunner& s) { s.enqueueForgetClient(clientId); });
}

void TaskManager::descheduleCanceled(const std::vector<TaskPtr>& tasks) {
    TaskSchedulerRunner* scheduler = runner();
    if (scheduler == nullptr) {
        return;  // stopped: its queues went with it
    }
    // A removal report answers only a client's own cancel of the task that
    // still waits for one, as that cancel's report would have.
    for (const TaskPtr& task : tasks) {
        scheduler->enqueueDescheduleTask(task);
    }
}

void TaskManager::notifyGraphInDestroy(const GraphPtr& graph) {
    if (graph == nullptr) {
        return;
    }
    {
        MutexLock lock(mutex_);
        if (graphsInDestroy_.count(graph->getId()) != 0) {
            return;
        }
        GraphInDestroy entry;
        entry.graph = graph;
        for (auto& [id, live] : tasks_) {
            const TaskPtr& task = live.task;
            if (task->getGraph() == graph) {
                task->failWith(VEXA_ERROR_INVALID_GRAPH);
                entry.tasks.insert(id);
            }
        }
        if (!entry.tasks.empty()) {
            LOGP(settings_.processLog, "there are %u tasks related with graph(%s)",
                 static_cast<unsigned>(entry.tasks.size()), graph->getLogName());
        }
        graphsInDestroy_.emplace(graph->getId(), std::move(entry));
    }
    if (runner() == nullptr) {
        descheduleGraphDone(graph);  // stopped: the scheduler holds nothing
        return;
    }
    runner()->enqueueDescheduleGraph(graph);
}

void TaskManager::descheduleGraphDone(const GraphPtr& graph) {
    {
        MutexLock lock(mutex_);
        auto it = graphsInDestroy_.find(graph->getId());
        if (it == graphsInDestroy_.end()) {
            return;
        }
        if (!it->second.tasks.empty()) {
            it->second.descheduled = true;
            return;
        }
        graphsInDestroy_.erase(it);
    }
    Departures done;
    done.graph = graph;
    tellDepartures(done);
}

void TaskManager::cancelClientTasksOnGraph(unsigned long clientId, unsigned long graphId) {
    std::vector<TaskPtr> canceled;
    {
        MutexLock lock(mutex_);
        for (auto& entry : tasks_) {
            const TaskPtr& task = entry.second.task;
            if (task->getClientId() == clientId && task->getGraph() && task->getGraph()->getId() == graphId) {
                task->failWith(VEXA_ERROR_INVALID_GRAPH);
                canceled.push_back(task);
            }
        }
    }
    descheduleCanceled(canceled);
}

// ---- life-time trace ----

void TaskManager::beginLifeTrace(unsigned long taskId) {
    // Every task passes here: with the tracer off there is no span to keep.
    if (!isTracerOn()) {
        return;
    }
    std::string name = "task_" + std::to_string(taskId);
    unsigned long record = TraceBeginCsv(name.c_str());
    MutexLock lock(traceMutex_);
    traceTable_.emplace(taskId, record);
    traceRecords_.store(traceTable_.size(), std::memory_order_relaxed);
}

bool TaskManager::takeLifeTrace(unsigned long taskId, unsigned long* record) {
    // A task's record, if any, was made before the task reached its taker
    // through the pools, so an empty table is seen here without the lock.
    if (traceRecords_.load(std::memory_order_relaxed) == 0) {
        return false;
    }
    MutexLock lock(traceMutex_);
    auto it = traceTable_.find(taskId);
    if (it == traceTable_.end()) {
        return false;
    }
    *record = it->second;
    traceTable_.erase(it);
    traceRecords_.store(traceTable_.size(), std::memory_order_relaxed);
    return true;
}

void TaskManager::finishTaskLifeTrace(unsigned long taskId) {
    unsigned long record = 0;
    if (takeLifeTrace(taskId, &record)) {
        TraceEndCsv(record);
    }
}

// ---- figures ----

size_t TaskManager::getTaskNumber() {
    MutexLock lock(mutex_);
    return tasks_.size();
}

bool TaskManager::waitForIdle(long timeoutMs) {
    // Work hops between the manager's and the scheduler's pools: idle means
    // every pool found idle in one round, with none busy again after it.
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    auto left = [&] {
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        return ms > 0 ? static_cast<long>(ms) : 0L;
    };
    do {
        TaskSchedulerRunner* s = stopped_.load() ? nullptr : scheduler_.get();
        bool idle =
            pool_->waitForIdle(left()) && destroyPool_->waitForIdle(left()) && (s == nullptr || s->waitForIdle(left()));
        if (idle && pool_->isIdle() && destroyPool_->isIdle() && (s == nullptr || s->waitForIdle(0))) {
            return true;
        }
    } while (left() > 0);
    return false;
}

}  // namespace vexa
