// Owner of every inference task, from creation to destruction.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "service/src/ServiceRequest.h"
#include "utils/ThreadPool.h"

namespace vexa {

template <class T>
class Singleton;
class VexaGraph;
class VexaTask;
class VexaTaskParam;

// Process-wide, reached through Singleton<TaskManager>::instance(), named
// "TaskManager". Enqueue calls queue on the main pool "TaskManager" (1 worker,
// bound 10000), task destruction on "TaskManagerD" (1 worker, bound 1000);
// they return at once and block only while that queue is full. Answers go
// through the result dispatcher; `request` (with the client id and the
// connection it came on) is moved along to it. A closure dropped by a stopped
// pool frees what it holds, request and parameters included.
//
// Present state: no task is ever admitted. A create-task request is answered
// -109 for a client that is not running, else -111 (no graph loaded under that
// id, or none can run yet), and its parameters are released; a cancel is answered -114. A client going away has
// no task, so its all-tasks-done notice is sent at once.
class TaskManager {
public:
    // Takes `param` over (it is freed, with the descriptors it holds, when no
    // task takes it).
    void enqueueCreateTask(unsigned long graphId, std::unique_ptr<VexaTaskParam> param, RequestPtr request);
    void enqueueCancelTask(unsigned long taskId, RequestPtr request);
    // The client is going away: its tasks are canceled and
    // ClientManager::enqueueNotifyAllTasksDone follows once none is left.
    void enqueueNotifyClientInDestroy(unsigned long clientId);
    // The graph is going away: its tasks are canceled and
    // GraphManager::enqueueNotifyAllTasksDone follows once none is left.
    void enqueueNotifyGraphInDestroy(std::shared_ptr<VexaGraph> graph);
    // The client dropped its claim on one graph that others keep: only its
    // tasks on that graph are canceled (no notice follows; the client's own
    // going-away notice stays for its departure).
    void enqueueCancelClientTasksOnGraph(unsigned long clientId, unsigned long graphId);
    // A task that could not run on a device, back for scheduling.
    void enqueueReturnTask(std::shared_ptr<VexaTask> task);
    // "TaskManagerD": ends the task's life; it is deleted there unless another
    // stage still holds it (then when that stage lets go).
    void enqueueDestroyTask(std::shared_ptr<VexaTask> task);
    // Caller's thread: ends the task's life-time trace record.
    void finishTaskLifeTrace(unsigned long taskId);

    ~TaskManager();
    TaskManager(const TaskManager&) = delete;
    TaskManager& operator=(const TaskManager&) = delete;

private:
    friend class Singleton<TaskManager>;
    explicit TaskManager(const char* name = "TaskManager");

    void post(ThreadPool& pool, ThreadPool::Task work);
    void createTask(unsigned long graphId, std::unique_ptr<VexaTaskParam> param, RequestPtr request);
    void destroyTask(std::shared_ptr<VexaTask> task);

    const std::string name_;
    bool debugProcess_ = false;
    // Declared in destruction order: the main pool feeds the destroy pool.
    std::unique_ptr<ThreadPool> destroyPool_;
    std::unique_ptr<ThreadPool> pool_;
};

}  // namespace vexa
