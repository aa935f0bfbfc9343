// Placeholder: replaced by the task-manager work. Admits no task.
#include "service/src/TaskManager.h"

#include "protocol/VexaError.h"
#include "service/src/ClientManager.h"
#include "service/src/GraphManager.h"
#include "service/src/ResultDispatcher.h"
#include "service/src/ServiceConfigParser.h"
#include "service/src/VexaClient.h"
#include "service/src/VexaTask.h"
#include "utils/Log.h"
#include "utils/Singleton.h"

namespace vexa {

TaskManager::Collaborators TaskManager::Collaborators::service() {
    Collaborators c;
    c.getClient = [](unsigned long id) { return Singleton<ClientManager>::instance()->getClientById(id); };
    c.getLoadedGraph = [](unsigned long id) { return Singleton<GraphManager>::instance()->getLoadedGraphById(id); };
    c.answerCreate = [](TaskPtr task, int code, RequestPtr request) {
        Singleton<ResultDispatcher>::instance()->enqueueSendCreateTaskResponse(std::move(task), code, std::move(request));
    };
    c.answerCancel = [](bool canceled, int code, RequestPtr request) {
        Singleton<ResultDispatcher>::instance()->enqueueSendCancelTaskResponse(canceled, code, std::move(request));
    };
    c.sendTaskDone = [](TaskPtr task, int code) {
        Singleton<ResultDispatcher>::instance()->enqueueSendTaskDoneResponse(std::move(task), code);
    };
    c.clientTasksDone = [](unsigned long id) { Singleton<ClientManager>::instance()->enqueueNotifyAllTasksDone(id); };
    c.graphTasksDone = [](GraphPtr graph) {
        Singleton<GraphManager>::instance()->enqueueNotifyAllTasksDone(std::move(graph));
    };
    return c;
}

TaskManager::Settings TaskManager::Settings::service() {
    Settings s;
    s.processLog = Singleton<ServiceConfigParser>::instance()->isTaskManagerDebugProcessEnabled();
    return s;
}

TaskManager::TaskManager() : TaskManager(Collaborators::service(), Settings::service()) {}

TaskManager::TaskManager(Collaborators collaborators, Settings settings, const char* name)
    : with_(std::move(collaborators)), settings_(std::move(settings)), name_(name) {
    pool_.reset(new ThreadPool(name_, 1, settings_.mainPoolBound));
    destroyPool_.reset(new ThreadPool(name_ + "D", 1, settings_.destroyPoolBound));
}

TaskManager::~TaskManager() {
    scheduler_.reset();
    pool_.reset();
    destroyPool_.reset();
}

void TaskManager::postRequest(ThreadPool::Task work) { pool_->enqueueOrDrop(std::move(work)); }
void TaskManager::postNotice(ThreadPool::Task notice) { pool_->enqueueNotice(std::move(notice)); }

void TaskManager::enqueueCreateTask(unsigned long graphId, std::unique_ptr<VexaTaskParam> param, RequestPtr request) {
    postRequest([this, graphId, p = std::move(param), r = std::move(request)]() mutable {
        createTask(graphId, std::move(p), std::move(r));
    });
}

void TaskManager::createTask(unsigned long graphId, std::unique_ptr<VexaTaskParam> param, RequestPtr request) {
    param.reset();
    unsigned long clientId = request ? request->clientId : 0;
    int code = VEXA_ERROR_INVALID_GRAPH;
    if (with_.getClient(clientId) == nullptr) {
        code = VEXA_ERROR_INVALID_CLIENT;
    } else if (with_.getLoadedGraph(graphId) == nullptr) {
        LOGE("Error: invalid graphId %lu", graphId);
    }
    with_.answerCreate(nullptr, code, std::move(request));
}

void TaskManager::enqueueCancelTask(unsigned long taskId, RequestPtr request) {
    postRequest([this, taskId, r = std::move(request)]() mutable {
        LOGE("Error: invalid taskId %lu", taskId);
        with_.answerCancel(false, VEXA_ERROR_INVALID_TASK, std::move(r));
    });
}

void TaskManager::enqueueNotifyClientInDestroy(unsigned long clientId) {
    postNotice([this, clientId] { with_.clientTasksDone(clientId); });
}

void TaskManager::enqueueNotifyGraphInDestroy(GraphPtr graph) {
    postNotice([this, graph]() mutable { with_.graphTasksDone(std::move(graph)); });
}

void TaskManager::enqueueCancelClientTasksOnGraph(unsigned long, unsigned long) {}
void TaskManager::enqueueScheduleTaskDone(TaskPtr, bool) {}
void TaskManager::enqueueRescheduleTaskDone(TaskPtr, bool) {}
void TaskManager::enqueueDescheduleTaskDone(TaskPtr, bool) {}
void TaskManager::enqueueDescheduleGraphDone(GraphPtr) {}
void TaskManager::enqueueReturnTask(TaskPtr task) { enqueueDestroyTask(std::move(task)); }
void TaskManager::enqueueDestroyTask(TaskPtr task) {
    destroyPool_->enqueueNotice([task]() mutable { task.reset(); });
}
void TaskManager::enqueueSendTaskDone(TaskPtr task, int code) { with_.sendTaskDone(std::move(task), code); }
void TaskManager::enqueueScheduleWorker(WorkThreadRef, GraphPtr) {}
void TaskManager::enqueueDescheduleWorker(WorkThreadRef, GraphPtr) {}
std::shared_ptr<VexaClient> TaskManager::getClient(unsigned long clientId) { return with_.getClient(clientId); }
void TaskManager::finishTaskLifeTrace(unsigned long) {}
size_t TaskManager::getTaskNumber() {
    MutexLock lock(mutex_);
    return tasks_.size();
}
bool TaskManager::waitForIdle(long timeoutMs) {
    return pool_->waitForIdle(timeoutMs) && destroyPool_->waitForIdle(timeoutMs);
}

}  // namespace vexa
