// Owner of every inference task, from creation to destruction.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "service/src/ServiceRequest.h"
#include "service/src/TaskManagerBase.h"
#include "service/src/TaskScheduler.h"
#include "utils/ThreadAnnotations.h"
#include "utils/ThreadPool.h"

namespace vexa {

class VexaClient;
class VexaGraph;
class VexaTaskParam;

// One per service, built by the service assembly; tests build their own with
// other collaborators.
//
// Requests (create, cancel) queue on the main pool "TaskManager" (1 worker,
// bound 10000) and block only while it is full. Everything else the manager
// is told (scheduler reports, returned tasks, client and graph departures)
// is queued without ever waiting for room; task destruction runs on
// "TaskManagerD" (1 worker, bound 1000), also without waiting. A
// scheduler's admission report and a destruction run on the reporting
// thread instead when their pool is idle (ThreadPool::runHereIfIdle), so
// neither worker is woken per inference. A closure dropped by a stopped
// pool frees what it holds.
//
// Answers go through the result dispatcher, with `request` (its client id
// and connection) moved along: create-task 0 with the task id once the
// scheduler admitted it; -109 client not running, -124 client or service
// task limit, -111 no loaded graph with that id or no claim of the client on
// it, -130 out of memory. Cancel: (true, 0) removed while waiting (the task
// is destroyed before this answer and gets no task-done), (false, 0) no
// longer waiting, its task-done already on its way (its graph went away), or
// an earlier cancel of the task still pending, (false, -114) unknown id,
// (false, -131) another client's task. Every task
// gets exactly one task-done message after its create-task response, unless
// it was canceled or its client went away; one whose graph goes away for its
// client before it ran gets it with -111. A task whose client or graph went
// away before the scheduler admitted it is answered -124.
//
// Task ids count up from 1 and are never reused. Tables that outlive a task
// are keyed by its id and cleared when it is destroyed, except the requests
// waiting for a scheduler answer, which that answer (always given) takes out.
//
// Lock order: the manager's lock, then a task's own lock. Nothing is queued
// on another component while the lock is held.
class TaskManager : public TaskManagerBase {
public:
    // What the manager needs from the rest of the service; the service
    // assembly fills every member with the real components, tests plug in
    // their own.
    struct Collaborators {
        std::function<std::shared_ptr<VexaClient>(unsigned long clientId)> getClient;
        // A graph whose load is done, or null.
        std::function<GraphPtr(unsigned long graphId)> getLoadedGraph;
        std::function<void(TaskPtr task, int code, RequestPtr request)> answerCreate;
        std::function<void(bool canceled, int code, RequestPtr request)> answerCancel;
        // Sends the task-done message and then hands the task to
        // enqueueDestroyTask; sends none when VexaTask::claimTaskDone fails
        // or the task is canceled and not failed. Called on device threads:
        // must not block.
        std::function<void(TaskPtr task, int code)> sendTaskDone;
        std::function<void(unsigned long clientId)> clientTasksDone;
        std::function<void(GraphPtr graph)> graphTasksDone;
    };

    struct Settings {
        std::string scheduler = "polling";
        TaskSchedulerSettings schedulerSettings;
        unsigned long mainPoolBound = 10000;
        unsigned long destroyPoolBound = 1000;
        bool processLog = false;

        static Settings service();
    };

    TaskManager(Collaborators collaborators, Settings settings, const char* name = "TaskManager");

    // Takes `param` over (freed with the descriptors it holds when no task
    // takes it).
    void enqueueCreateTask(unsigned long graphId, std::unique_ptr<VexaTaskParam> param, RequestPtr request);
    void enqueueCancelTask(unsigned long taskId, RequestPtr request);
    // The client is going away: its tasks are canceled (those waiting in the
    // scheduler are taken out and destroyed), and
    // Collaborators::clientTasksDone follows once none is left (at once when
    // it has none). A second notice while counting down changes nothing.
    void enqueueNotifyClientInDestroy(unsigned long clientId);
    // The graph is going away: its tasks stop (each still gets its
    // task-done, -111 unless it finished), the scheduler drops it, and
    // Collaborators::graphTasksDone follows once both are done.
    void enqueueNotifyGraphInDestroy(GraphPtr graph);
    // The client dropped its claim on one graph that others keep: only its
    // tasks on that graph stop, each with its task-done as above; no notice
    // follows.
    void enqueueCancelClientTasksOnGraph(unsigned long clientId, unsigned long graphId);
    // Device side: the graph lost its last device, or the device group its
    // graphs were bound to went away. Their waiting tasks, and those created
    // or handed back before a device serves the graph again, get their one
    // task-done with `code` (TaskSchedulerBase::enqueueFailGraph). Never
    // waits; nothing once stopped.
    void enqueueFailGraphTasks(GraphPtr graph, int code);
    void enqueueFailGroupTasks(std::string groupTag, int code);
    // Device side: a device serves again where the graph's tasks were
    // failed for want of one; its tasks wait from now on
    // (TaskSchedulerRunner::enqueueRestoreGraph). Never waits.
    void enqueueRestoreGraphTasks(GraphPtr graph);

    // TaskManagerBase; none waits for room. Reports and hand-backs queue on
    // the main pool, destruction on "TaskManagerD" (the admission report and
    // destruction run on the caller's thread while their pool is idle: what
    // they tell others is notices only); task-done messages go
    // straight to Collaborators::sendTaskDone. The two worker calls reach
    // the scheduler on the caller's thread (nothing once stopped).
    void enqueueScheduleTaskDone(TaskPtr task, bool admitted) override;
    void enqueueRescheduleTaskDone(TaskPtr task, bool accepted) override;
    void enqueueDescheduleTaskDone(TaskPtr task, bool removed) override;
    void enqueueDescheduleGraphDone(GraphPtr graph) override;
    void enqueueReturnTask(TaskPtr task) override;
    void enqueueDestroyTask(TaskPtr task) override;
    void enqueueSendTaskDone(TaskPtr task, int code) override;
    void enqueueScheduleWorker(WorkThreadRef workThread, GraphPtr graph) override;
    void enqueueDescheduleWorker(WorkThreadRef workThread, GraphPtr graph) override;
    std::shared_ptr<VexaClient> getClient(unsigned long clientId) override;

    // Caller's thread: ends the task's life-time trace record.
    void finishTaskLifeTrace(unsigned long taskId) EXCLUDES(traceMutex_);

    // Tasks that exist (created and not yet destroyed).
    size_t getTaskNumber() EXCLUDES(mutex_);
    // Null once stop() deleted it.
    TaskSchedulerBase* getScheduler() const { return scheduler_ ? scheduler_->get() : nullptr; }
    // Waits at most timeoutMs until the manager's and the scheduler's pools
    // are idle (tests).
    bool waitForIdle(long timeoutMs);

    // Shutdown, before the components the manager answers to go away, and
    // after the device side stopped calling in: later requests are freed
    // unanswered, the scheduler is deleted (its queued tasks are destroyed),
    // and both pools run what they hold (each wait bounded by timeoutMs).
    // Idempotent; any thread but the manager's own workers.
    void stop(long timeoutMs = 5000);

    // stop(), then drops every task still alive (no notice goes out) and
    // stops the pools.
    ~TaskManager() override;
    TaskManager(const TaskManager&) = delete;
    TaskManager& operator=(const TaskManager&) = delete;

private:
    // A departing graph: the ids of the tasks it had when the notice came;
    // done once that set is empty and the scheduler let go of the graph.
    struct GraphInDestroy {
        GraphPtr graph;
        std::set<unsigned long> tasks;
        bool descheduled = false;
    };
    // What destroyTask found done, told once the lock is released.
    struct Departures {
        unsigned long clientId = 0;
        GraphPtr graph;
    };

    void postRequest(ThreadPool::Task work);
    void postNotice(ThreadPool::Task notice);

    void createTask(unsigned long graphId, std::unique_ptr<VexaTaskParam> param, RequestPtr request);
    void scheduleTaskDone(const TaskPtr& task, bool admitted);
    void cancelTask(unsigned long taskId, RequestPtr request);
    void descheduleTaskDone(const TaskPtr& task, bool removed);
    void returnTask(TaskPtr task);
    void rescheduleTaskDone(const TaskPtr& task, bool accepted);
    void destroyTask(const TaskPtr& task);
    void notifyClientInDestroy(unsigned long clientId);
    void notifyGraphInDestroy(const GraphPtr& graph);
    void descheduleGraphDone(const GraphPtr& graph);
    void cancelClientTasksOnGraph(unsigned long clientId, unsigned long graphId);
    // Asks the scheduler to take canceled tasks out of its queues, where they
    // would otherwise wait until a device asks for their graph.
    void descheduleCanceled(const std::vector<TaskPtr>& tasks);
    bool verifyTask(const TaskPtr& task) EXCLUDES(mutex_);
    // The scheduler's entry points; null once stop() deleted it. For the main
    // pool's worker only, the thread that deletes it.
    TaskSchedulerRunner* runner() const { return scheduler_.get(); }
    // Calls `use` with the scheduler from any other thread (the device side,
    // the scheduler's own workers, a destruction on the caller's thread);
    // nothing once stop() began. stop() deletes the scheduler only after
    // every such call under way has returned.
    template <typename Fn>
    void withRunner(Fn&& use) EXCLUDES(runnerMutex_);
    // Turns further withRunner calls away and waits for those under way.
    void closeRunner() EXCLUDES(runnerMutex_);

    // createTask's checks; 0 with the client and graph, or the answer's code.
    int checkCreate(unsigned long clientId, unsigned long graphId, std::shared_ptr<VexaClient>& client,
                    GraphPtr& graph);
    // Registers a new task with `request` in the schedule list; null when it
    // cannot be allocated (`param` and `request` then stay with the caller).
    TaskPtr makeTask(unsigned long clientId, const std::shared_ptr<VexaClient>& client, const GraphPtr& graph,
                     std::unique_ptr<VexaTaskParam>& param, RequestPtr& request);
    // True (with an error line) once stop() deleted the scheduler.
    bool dropWhenStopped(const RequestPtr& request);
    void beginLifeTrace(unsigned long taskId) EXCLUDES(traceMutex_);
    // Takes the task's trace entry out; false when it had none.
    bool takeLifeTrace(unsigned long taskId, unsigned long* record) EXCLUDES(traceMutex_);
    // Erases the task and counts it out of the departures; true when it was
    // still alive.
    bool forgetTaskLocked(const TaskPtr& task, Departures* done) REQUIRES(mutex_);
    bool isAliveLocked(const TaskPtr& task) const REQUIRES(mutex_);
    void tellDepartures(const Departures& done);
    // A client's last task is gone: the scheduler's queues drop what they
    // keep for it. Without the manager's lock (it posts to the scheduler).
    void forgetClient(unsigned long clientId) EXCLUDES(mutex_);

    // Constant after construction.
    const Collaborators with_;
    const Settings settings_;
    const std::string name_;

    std::atomic<unsigned long> nextTaskId_{1};
    // Set by stop(): requests are no longer taken.
    std::atomic<bool> stopped_{false};

    Mutex mutex_;
    // A live task and, until the scheduler's report answers it, its create
    // request: one table entry per task.
    struct TaskEntry {
        TaskPtr task;
        RequestPtr createRequest;
    };
    // Hashed: a task's cost must not grow with the number of tasks alive.
    std::unordered_map<unsigned long, TaskEntry> tasks_ GUARDED_BY(mutex_);
    // Create requests of tasks destroyed before the scheduler's report,
    // by task id; cancel requests waiting for the scheduler's answer.
    std::unordered_map<unsigned long, RequestPtr> scheduleList_ GUARDED_BY(mutex_);
    std::unordered_map<unsigned long, RequestPtr> cancelList_ GUARDED_BY(mutex_);
    // Departing client id to the ids of its tasks counted at the notice.
    std::map<unsigned long, std::set<unsigned long>> clientsInDestroy_ GUARDED_BY(mutex_);
    // By graph id.
    std::map<unsigned long, GraphInDestroy> graphsInDestroy_ GUARDED_BY(mutex_);

    // Never held together with mutex_.
    Mutex traceMutex_;
    std::unordered_map<unsigned long, unsigned long> traceTable_ GUARDED_BY(traceMutex_);
    // traceTable_'s size, written under traceMutex_: takers skip the lock
    // while it is 0.
    std::atomic<size_t> traceRecords_{0};

    // withRunner calls under way, and whether closeRunner turned them away.
    // Never held while the scheduler is called; outlives the scheduler, whose
    // workers may still call in as it is deleted.
    Mutex runnerMutex_;
    std::condition_variable runnerIdle_;
    int runnerUsers_ GUARDED_BY(runnerMutex_) = 0;
    bool runnerClosed_ GUARDED_BY(runnerMutex_) = false;

    // Declared in reverse order of destruction: the scheduler reports to the
    // pools, the main pool feeds the destroy pool. scheduler_ is set by the
    // constructor and reset by stop() on the main pool's worker, the only
    // thread that uses it but through withRunner.
    std::unique_ptr<ThreadPool> destroyPool_;  // "<name>D"
    std::unique_ptr<ThreadPool> pool_;         // "<name>"
    std::unique_ptr<TaskSchedulerRunner> scheduler_;
};

template <typename Fn>
void TaskManager::withRunner(Fn&& use) {
    {
        MutexLock lock(runnerMutex_);
        if (runnerClosed_) {
            return;
        }
        ++runnerUsers_;
    }
    struct Leave {
        TaskManager& manager;
        ~Leave() {
            MutexLock lock(manager.runnerMutex_);
            if (--manager.runnerUsers_ == 0) {
                manager.runnerIdle_.notify_all();
            }
        }
    } leave{*this};
    if (TaskSchedulerRunner* s = scheduler_.get()) {
        use(*s);
    }
}

}  // namespace vexa
