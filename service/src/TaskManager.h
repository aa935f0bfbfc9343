// Owner of every inference task, from creation to destruction.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace vexa {

template <class T>
class Singleton;
class ThreadPool;
class VexaGraph;
class VexaTask;
class VexaTaskParam;

// Process-wide, reached through Singleton<TaskManager>::instance(), named
// "TaskManager". Enqueue calls queue on the main pool "TaskManager" (1 worker,
// bound 10000), task destruction on "TaskManagerD" (1 worker, bound 1000);
// they return at once. Answers go through the result dispatcher, which owns
// `userParam` from the call on. Only the task manager deletes tasks.
//
// Present state: no task is ever admitted. A create-task request is answered
// -109 for a client that is not running, else -111 (no graph), and its
// parameters are released; a cancel is answered -114. A client going away has
// no task, so its all-tasks-done notice is sent at once.
class TaskManager {
public:
    // Takes `param` over (it is freed, with the descriptors it holds, when no
    // task takes it).
    void enqueueCreateTask(unsigned long clientId, unsigned long graphId, VexaTaskParam* param, int socket,
                           void* userParam);
    void enqueueCancelTask(unsigned long clientId, unsigned long taskId, int socket, void* userParam);
    // The client is going away: its tasks are canceled and
    // ClientManager::enqueueNotifyAllTasksDone follows once none is left.
    void enqueueNotifyClientInDestroy(unsigned long clientId);
    // The graph is going away: GraphManager::enqueueNotifyAllTasksDone follows
    // once none of its tasks is left.
    void enqueueNotifyGraphInDestroy(VexaGraph* graph);
    // A task that could not run on a device, back for scheduling.
    void enqueueReturnTask(VexaTask* task);
    // "TaskManagerD": deletes the task.
    void enqueueDestroyTask(VexaTask* task);
    // Caller's thread: ends the task's life-time trace record.
    void finishTaskLifeTrace(unsigned long taskId);

    ~TaskManager();
    TaskManager(const TaskManager&) = delete;
    TaskManager& operator=(const TaskManager&) = delete;

private:
    friend class Singleton<TaskManager>;
    explicit TaskManager(const char* name = "TaskManager");

    void post(ThreadPool& pool, std::function<void()> work);
    void createTask(unsigned long clientId, unsigned long graphId, VexaTaskParam* param, int socket,
                    void* userParam);
    void destroyTask(VexaTask* task);

    const std::string name_;
    bool debugProcess_ = false;
    // Declared in destruction order: the main pool feeds the destroy pool.
    std::unique_ptr<ThreadPool> destroyPool_;
    std::unique_ptr<ThreadPool> pool_;
};

}  // namespace vexa
