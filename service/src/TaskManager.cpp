#include "service/src/TaskManager.h"

#include "service/src/ClientManager.h"
#include "service/src/GraphManager.h"
#include "utils/Log.h"
#include "service/src/ResultDispatcher.h"
#include "service/src/ServiceConfigParser.h"
#include "utils/ThreadPool.h"
#include "protocol/VexaError.h"
#include "service/src/VexaTask.h"

namespace vexa {

TaskManager::TaskManager(const char* name) : name_(name) {
    debugProcess_ = Singleton<ServiceConfigParser>::instance()->isTaskManagerDebugProcessEnabled();
    pool_.reset(new ThreadPool(name_, 1, 10000));
    destroyPool_.reset(new ThreadPool(name_ + "D", 1, 1000));
}

TaskManager::~TaskManager() {
    pool_.reset();
    destroyPool_.reset();
}

void TaskManager::post(ThreadPool& pool, ThreadPool::Task work) {
    pool.enqueueOrDrop(std::move(work));
}

void TaskManager::enqueueCreateTask(unsigned long graphId, std::unique_ptr<VexaTaskParam> param, RequestPtr request) {
    post(*pool_, [this, graphId, p = std::move(param), r = std::move(request)]() mutable {
        createTask(graphId, std::move(p), std::move(r));
    });
}

void TaskManager::enqueueCancelTask(unsigned long taskId, RequestPtr request) {
    post(*pool_, [taskId, r = std::move(request)]() mutable {
        LOGE("Error: client(%lu) cancel task(%lu): no such task", r ? r->clientId : 0, taskId);
        Singleton<ResultDispatcher>::instance()->enqueueSendCancelTaskResponse(false, VEXA_ERROR_INVALID_TASK,
                                                                               std::move(r));
    });
}

void TaskManager::enqueueNotifyClientInDestroy(unsigned long clientId) {
    // The client has no task left: its teardown may go on at once.
    post(*pool_, [=] { Singleton<ClientManager>::instance()->enqueueNotifyAllTasksDone(clientId); });
}

void TaskManager::enqueueNotifyGraphInDestroy(std::shared_ptr<VexaGraph> graph) {
    // The graph has no task left: its freeing may go on at once.
    post(*pool_, [graph]() mutable { Singleton<GraphManager>::instance()->enqueueNotifyAllTasksDone(std::move(graph)); });
}

void TaskManager::enqueueCancelClientTasksOnGraph(unsigned long clientId, unsigned long graphId) {
    // No task exists yet, so there is nothing to cancel.
    post(*pool_, [this, clientId, graphId] {
        LOGP(debugProcess_, "cancel tasks of client(%lu) on graph(%lu): none", clientId, graphId);
    });
}

void TaskManager::enqueueReturnTask(std::shared_ptr<VexaTask> task) {
    // Nothing can run it: it ends here.
    enqueueDestroyTask(std::move(task));
}

void TaskManager::enqueueDestroyTask(std::shared_ptr<VexaTask> task) {
    post(*destroyPool_, [this, task]() mutable { destroyTask(std::move(task)); });
}

void TaskManager::finishTaskLifeTrace(unsigned long taskId) { (void)taskId; }

void TaskManager::createTask(unsigned long graphId, std::unique_ptr<VexaTaskParam> param, RequestPtr request) {
    // No task is created, so the parameters (and the descriptors they
    // hold) are released here.
    param.reset();
    unsigned long clientId = request ? request->clientId : 0;
    int code = VEXA_ERROR_INVALID_GRAPH;
    if (Singleton<ClientManager>::instance()->getClientById(clientId) == nullptr) {
        LOGE("Error: invalid clientId(%lu)", clientId);
        code = VEXA_ERROR_INVALID_CLIENT;
    } else if (Singleton<GraphManager>::instance()->getLoadedGraphById(graphId) == nullptr) {
        // Tasks run only on graphs whose load is done.
        LOGE("Error: invalid graphId(%lu)", graphId);
    }
    Singleton<ResultDispatcher>::instance()->enqueueSendCreateTaskResponse(nullptr, code, std::move(request));
}

void TaskManager::destroyTask(std::shared_ptr<VexaTask> task) { task.reset(); }

}  // namespace vexa
