// Which waiting task runs next, and on which device.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "service/src/PrintInfoListener.h"
#include "service/src/TaskManagerBase.h"
#include "service/src/TaskQueue.h"
#include "utils/ThreadAnnotations.h"
#include "utils/ThreadPool.h"

namespace vexa {

class InfoPrinter;

struct TaskSchedulerSettings {
    // Tasks allowed to wait in all queues together; 0 or less: no limit.
    long maxWaitingTasks = 300;
    // Bounds of "TS.TaskSche" and "TS.WorkSche".
    unsigned long taskPoolBound = 3000;
    unsigned long workerPoolBound = 1000;
    // Log a snapshot at every cycle of `printer` (none without one); the
    // printer must outlive the scheduler.
    bool snapshot = false;
    InfoPrinter* printer = nullptr;
    bool processLog = false;

    // From the service settings.
    static TaskSchedulerSettings service();
};

// The planning of a task scheduler: which waiting task runs next, and on
// which device. It has no thread of its own: a TaskSchedulerRunner owns it
// and the two pools its members run on, and stops those pools before the
// scheduler goes. New and returned tasks (and client departures) run on the
// task pool, everything else on the worker pool, each pool one member at a
// time; the two pools run at once. Outcomes go to the task manager as
// TaskManagerBase calls, which never block.
class TaskSchedulerBase {
public:
    // `manager` must outlive the scheduler.
    TaskSchedulerBase(const char* name, TaskManagerBase* manager, const TaskSchedulerSettings& settings);
    virtual ~TaskSchedulerBase() = default;

    TaskSchedulerBase(const TaskSchedulerBase&) = delete;
    TaskSchedulerBase& operator=(const TaskSchedulerBase&) = delete;

    // What each TaskSchedulerRunner::enqueue... call runs (see there).
    virtual void scheduleTask(TaskPtr task) = 0;
    virtual void rescheduleTask(TaskPtr task) = 0;
    virtual void scheduleWorker(WorkThreadRef workThread, GraphPtr graph) = 0;
    virtual void descheduleTask(TaskPtr task) = 0;
    virtual void descheduleWorker(WorkThreadRef workThread, GraphPtr graph) = 0;
    virtual void descheduleGraph(GraphPtr graph) = 0;
    virtual void forgetClient(unsigned long /*clientId*/) {}
    virtual void failGraph(GraphPtr /*graph*/, int /*code*/) {}
    virtual void failGroup(std::string /*groupTag*/, int /*code*/) {}
    virtual void restoreGraph(GraphPtr /*graph*/) {}
    // Serves a worker request on the caller's thread when all it would do
    // is note the work thread as waiting (no task of the graph waits) and
    // `workerPool` holds nothing that came before it: a thread woken for
    // that would wake nobody. False when the request must go to the pool.
    virtual bool noteWaitingWorker(const WorkThreadRef& /*workThread*/, const GraphPtr& /*graph*/,
                                   ThreadPool& /*workerPool*/) {
        return false;
    }

    std::string getName() const { return name_; }
    const TaskSchedulerSettings& getSettings() const { return settings_; }

protected:
    // Constant after construction.
    const std::string name_;
    TaskManagerBase* const manager_;
    const TaskSchedulerSettings settings_;
};

// Owns a task scheduler and its two pools, "TS.TaskSche" and "TS.WorkSche"
// (1 worker each, bounds from the scheduler's settings). The pools are
// stopped and joined here before the scheduler is destroyed, so no closure
// ever meets a scheduler that is half destroyed.
//
// Entry points queue a closure and return at once: new and returned tasks on
// "TS.TaskSche", worker requests, their withdrawal, cancels and graph
// removals on "TS.WorkSche". A call from outside blocks only while that
// queue is full; worker requests and their withdrawal never wait (their
// number is bounded by the slave workers). Every member but the destructor
// may be called from any thread.
class TaskSchedulerRunner {
public:
    explicit TaskSchedulerRunner(std::unique_ptr<TaskSchedulerBase> scheduler);
    // Stops the worker pool, then the task pool, each running what it holds
    // first; then the scheduler goes (handing its queued tasks to the task
    // manager). Not from the pools' own workers.
    ~TaskSchedulerRunner();

    TaskSchedulerRunner(const TaskSchedulerRunner&) = delete;
    TaskSchedulerRunner& operator=(const TaskSchedulerRunner&) = delete;

    // A new task: admitted while fewer than the limit wait, reported with
    // enqueueScheduleTaskDone, then given to the waiting work thread with the
    // highest runtime priority or queued.
    void enqueueScheduleTask(TaskPtr task);
    // A task back from a device: first in line, without the limit.
    void enqueueRescheduleTask(TaskPtr task);
    // A slave worker's request for the next task of `graph`. One that only
    // notes the work thread as waiting is served right here when nothing is
    // queued before it (noteWaitingWorker).
    void enqueueScheduleWorker(WorkThreadRef workThread, GraphPtr graph);
    // Cancel: the task is removed (and destroyed) only while it waits.
    void enqueueDescheduleTask(TaskPtr task);
    // Withdraws one request of the work thread for `graph` and confirms it
    // through WorkThread::enqueueAbortApplyTaskDone.
    void enqueueDescheduleWorker(WorkThreadRef workThread, GraphPtr graph);
    // Drops the graph's queue (its tasks are destroyed) and waiting work
    // threads, then reports enqueueDescheduleGraphDone.
    void enqueueDescheduleGraph(GraphPtr graph);
    // A client has gone and none of its tasks is left: the queues drop what
    // they keep for it.
    void enqueueForgetClient(unsigned long clientId);
    // The graph lost its last device: each of its waiting tasks, and each of
    // its tasks scheduled or handed back until a work thread asks for the
    // graph again, gets its task-done with `code` (enqueueSendTaskDone;
    // canceled ones are destroyed). On "TS.WorkSche", after the work
    // threads' requests queued before it; never waits for room.
    void enqueueFailGraph(GraphPtr graph, int code);
    // The same for every graph bound to the device group `groupTag`, which
    // went away; a work thread asking for one of them ends it.
    void enqueueFailGroup(std::string groupTag, int code);
    // A device of the graph's manager serves again: its tasks wait for it
    // to be placed instead of failing. On "TS.WorkSche"; never waits.
    void enqueueRestoreGraph(GraphPtr graph);

    // Waits at most timeoutMs until both pools are idle (tests, shutdown).
    bool waitForIdle(long timeoutMs);

    TaskSchedulerBase* get() const { return scheduler_.get(); }
    TaskSchedulerBase* operator->() const { return get(); }

private:
    // Constant after construction.
    std::unique_ptr<TaskSchedulerBase> scheduler_;
    std::unique_ptr<ThreadPool> taskPool_;    // "TS.TaskSche"
    std::unique_ptr<ThreadPool> workerPool_;  // "TS.WorkSche"
};

// One first-in first-out queue per graph.
class TaskSchedulerFCFS : public TaskSchedulerBase, public PrintInfoListener {
public:
    TaskSchedulerFCFS(const char* name, TaskManagerBase* manager, const TaskSchedulerSettings& settings);
    // Every task still queued is handed to the task manager for destruction.
    ~TaskSchedulerFCFS() override;

    // Logs the snapshot tagged "Regular".
    void onPrintInfo() override;
    // The snapshot text: every graph with a queue or waiting work threads,
    // in ascending graph id.
    std::string snapShot(const std::string& tag) EXCLUDES(mutex_);
    // Tasks in all queues together.
    uint64_t getWaitingCount() const { return waitingCount_.load(); }

    void scheduleTask(TaskPtr task) override;
    void rescheduleTask(TaskPtr task) override;
    void scheduleWorker(WorkThreadRef workThread, GraphPtr graph) override;
    void descheduleTask(TaskPtr task) override;
    void descheduleWorker(WorkThreadRef workThread, GraphPtr graph) override;
    void descheduleGraph(GraphPtr graph) override;
    void forgetClient(unsigned long clientId) override EXCLUDES(mutex_);
    void failGraph(GraphPtr graph, int code) override EXCLUDES(mutex_);
    void failGroup(std::string groupTag, int code) override EXCLUDES(mutex_);
    void restoreGraph(GraphPtr graph) override EXCLUDES(mutex_);
    bool noteWaitingWorker(const WorkThreadRef& workThread, const GraphPtr& graph, ThreadPool& workerPool) override
        EXCLUDES(mutex_);

protected:
    virtual std::unique_ptr<TaskQueueBase> createTaskQueue();
    // Leaves the status printer; idempotent. Every concrete scheduler calls
    // it first in its own destructor: the printer calls a virtual member,
    // which must not run while the object is being torn down to a base.
    void stopScheduling();

private:
    struct GraphQueue {
        GraphPtr graph;
        std::unique_ptr<TaskQueueBase> queue;
    };
    // An entry whose last work thread left stays, emptied and without its
    // graph, so that the next request for the graph allocates nothing; an
    // empty entry counts as none.
    struct WaitingWorkers {
        GraphPtr graph;
        std::vector<WorkThreadRef> workThreads;  // in order of arrival
    };
    // Tasks taken out under the lock, handed to the task manager after it.
    using DropList = std::vector<TaskPtr>;

    // The best waiting work thread for the task's graph, or else the task
    // is queued (or put in `drop` when its client is gone) and null returned.
    // Hands the task to the best waiting work thread, or queues it (first
    // when urgent); `step` names the log lines ("Schedule", "Reschedule").
    // With `reportAdmitted`, the task is reported admitted once it is queued
    // or its work thread chosen, before it is handed over.
    void placeTask(TaskPtr task, bool urgent, const char* step, bool reportAdmitted) EXCLUDES(mutex_);
    std::shared_ptr<WorkThread> enqueueTaskIfDequeueWorkerFailed(const TaskPtr& task, bool urgent, DropList* drop)
        REQUIRES(mutex_);
    // The next live task of the graph (canceled ones go to `drop`), or else
    // the work thread is noted as waiting and null returned.
    TaskPtr enqueueWorkerIfDequeueTaskFailed(const WorkThreadRef& workThread, const GraphPtr& graph, DropList* drop)
        REQUIRES(mutex_);
    std::shared_ptr<WorkThread> dequeueWaitingWorkerLocked(const GraphPtr& graph) REQUIRES(mutex_);
    void enqueueWaitingTaskLocked(const TaskPtr& task, bool urgent, DropList* drop) REQUIRES(mutex_);
    TaskPtr dequeueWaitingTaskLocked(const GraphPtr& graph, DropList* drop) REQUIRES(mutex_);
    // Undoes the counts of a task that leaves a queue other than to a device.
    void countTaskOutLocked(const TaskPtr& task) REQUIRES(mutex_);
    // The task taken out of its queue, or null when it does not wait.
    TaskPtr removeWaitingTask(const TaskPtr& task) REQUIRES(mutex_);
    void removeWaitingWorker(const WorkThreadRef& workThread, const GraphPtr& graph) REQUIRES(mutex_);
    std::string snapShotLocked(const std::string& tag) REQUIRES(mutex_);
    void destroyTasks(DropList* drop);
    // The failure code for tasks of a graph that has no device, or 0.
    int deviceLossCodeLocked(const GraphPtr& graph) const REQUIRES(mutex_);
    // Takes the graph's waiting tasks out: the live ones into `failed`, the
    // canceled ones into `drop`.
    void takeQueueLocked(unsigned long graphId, DropList* failed, DropList* drop) REQUIRES(mutex_);
    void failTasks(DropList* failed, int code);

    // Constant after construction.
    const uint64_t waitingLimit_;

    std::atomic<uint64_t> waitingCount_{0};

    Mutex mutex_;
    // Both keyed by graph id.
    std::map<unsigned long, GraphQueue> taskQueues_ GUARDED_BY(mutex_);
    std::map<unsigned long, WaitingWorkers> waitingWorkers_ GUARDED_BY(mutex_);
    // Graphs (by id) and device groups (by tag) without a device, with the
    // code their tasks fail with; a work thread asking for the graph ends it.
    std::map<unsigned long, int> devicelessGraphs_ GUARDED_BY(mutex_);
    std::map<std::string, int> goneGroups_ GUARDED_BY(mutex_);
};

// The default: per graph, clients are served in turn.
class TaskSchedulerPolling : public TaskSchedulerFCFS {
public:
    TaskSchedulerPolling(const char* name, TaskManagerBase* manager, const TaskSchedulerSettings& settings);
    ~TaskSchedulerPolling() override;

protected:
    std::unique_ptr<TaskQueueBase> createTaskQueue() override;
};

class TaskSchedulerFactory {
public:
    // "fcfs" (any case): TaskSchedulerFCFS "TS.FCFS"; "polling":
    // TaskSchedulerPolling "TS.Polling"; anything else the default. Not
    // running: a TaskSchedulerRunner runs it.
    static std::unique_ptr<TaskSchedulerBase> createScheduler(const std::string& name, TaskManagerBase* manager,
                                                              const TaskSchedulerSettings& settings);
    static std::unique_ptr<TaskSchedulerBase> createDefaultScheduler(TaskManagerBase* manager,
                                                                     const TaskSchedulerSettings& settings);
};

}  // namespace vexa
