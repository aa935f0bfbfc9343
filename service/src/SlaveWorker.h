// Runs the tasks of one graph on one device clone.
#pragma once

#include <atomic>
#include <condition_variable>
#include <future>
#include <memory>
#include <vector>
#include <string>

#include "service/src/TaskManagerBase.h"
#include "service/src/VexaTask.h"
#include "utils/Semaphore.h"
#include "utils/ThreadAnnotations.h"
#include "utils/ThreadPool.h"

namespace vexa {

class VexaDeviceBase;

// Made by a work thread for each graph it loads. The "<name>I" pool (1
// worker, bound 50) runs graph loads, graph unloads and input loads in order;
// the "<name>G" pool (1 worker, bound 50) collects results. Up to `limit`
// tasks wait on the device for their results at once.
//
// While it holds a graph it keeps one request for work outstanding at the
// task scheduler (through the task manager, naming its work thread). What a
// failed task becomes is decided in handleTaskWithRunError; a finished task goes to
// TaskManagerBase::enqueueSendTaskDone. The first status the device counts as
// a hardware error stops the worker taking work: later graph loads answer
// -126, tasks that reach it go back to the task manager (without a device
// attempt), and its state stays RD_ERROR.
//
// Every public member may be called from any thread.
class SlaveWorker {
public:
    enum State { INIT = 0, WAIT_GRAPH, LOAD_GRAPH, UNLOAD_GRAPH, WAIT_TASK, RUNNING, RD_ERROR };

    // `device` is the clone the worker drives; `tasks` must outlive the
    // worker. A `limit` of 0 counts as 1.
    SlaveWorker(std::string name, WorkThreadRef workThread, std::shared_ptr<VexaDeviceBase> device, unsigned long limit,
                TaskManagerBase* tasks);
    // Stops taking work, waits until both pools are idle (closures still
    // queued hand their tasks back), releases the graph it holds on the clone
    // and stops the pools. Never call it from the worker's own pools.
    ~SlaveWorker();

    SlaveWorker(const SlaveWorker&) = delete;
    SlaveWorker& operator=(const SlaveWorker&) = delete;

    // 0 once the graph is allocated on the clone (or already held), -126
    // when the worker stopped taking work, else the device's status (-126
    // for a device-access library status outside the service's codes).
    std::future<int> enqueueLoadGraph(GraphPtr graph);
    // 0 at once when no graph is held. Otherwise withdraws the request for
    // work, waits until no task is in flight and the withdrawal is confirmed
    // (enqueueAbortApplyTaskDone; at most kAbortWaitMs), releases the graph
    // and returns the device's status.
    std::future<int> enqueueUnloadGraph(GraphPtr graph, bool keepCached);
    // Queues the task's input load, or hands the task back at once when the
    // worker stopped taking work.
    void enqueueLoadTensor(TaskPtr task);
    // The task scheduler dropped the worker's request for work.
    void enqueueAbortApplyTaskDone();

    // The graph held, or null.
    GraphPtr getGraph() EXCLUDES(mutex_);
    std::string getState() const;
    const std::string& getName() const { return name_; }

    // Name of a state value; empty for a value outside the table.
    static std::string stateName(int state);
    // Bound of an unload's wait for the withdrawal to be confirmed.
    static constexpr long kAbortWaitMs = 5000;

private:
    int loadGraph(const GraphPtr& graph);
    int unloadGraph(const GraphPtr& graph, bool keepCached);
    void loadTensor(TaskPtr task);
    void enqueueGetResult(TaskPtr task);
    void getResult(TaskPtr task);
    // The one place that ends a failed task, or hands it back to the task
    // manager. `step` is the device call that failed ("loadTensor" or
    // "getResult"); null when the device was not asked (the worker stopped
    // or goes away), and then the task goes back, its attempt given back when
    // `attempted`. Otherwise a client's refused buffer ends it with its
    // status and a time-out ends it (alone) with -106; a device reset under
    // it sends it back without spending an attempt (only where the worker
    // then stops); any other failure sends it back until it has had 4
    // attempts, then ends it. A client is only ever answered one of the
    // service's own codes.
    void handleTaskWithRunError(TaskPtr task, int rc, const char* step, bool attempted);
    void returnTask(TaskPtr task, int rc, const char* why);
    void endTask(TaskPtr task, int rc, const char* why);
    void handleDeviceError(int rc);
    void applyNextTask();
    void abortApplyTask();
    void insertRunningTask(const TaskPtr& task) EXCLUDES(mutex_);
    void eraseRunningTask(const TaskPtr& task) EXCLUDES(mutex_);
    void waitRunningTaskNotFull() EXCLUDES(mutex_);
    void waitNoRunningTask() EXCLUDES(mutex_);
    void sendTaskDoneResponse(TaskPtr task, int code);
    // Writes the displayed state; RD_ERROR is never left.
    void setState(State state);

    // Constant after construction.
    const std::string name_;
    const WorkThreadRef workThread_;
    const std::shared_ptr<VexaDeviceBase> device_;
    const unsigned long limit_;
    TaskManagerBase* const tasks_;
    bool debugProcess_ = false;

    std::atomic<int> state_{INIT};  // for display only
    std::atomic<bool> alive_{true};
    std::atomic<bool> applying_{true};
    Semaphore abortDone_;

    // The graph held, as the I pool sees it: written and read only there
    // (loads, unloads and input loads all run on it), so without the lock.
    GraphPtr inputGraph_;

    Mutex mutex_;
    // Written only on the I pool, with inputGraph_; read by the work thread.
    GraphPtr graph_ GUARDED_BY(mutex_);
    // Oldest first.
    std::vector<TaskPtr> runningTasks_ GUARDED_BY(mutex_);
    std::condition_variable notFull_;
    std::condition_variable noRunning_;

    std::unique_ptr<ThreadPool> resultPool_;  // "<name>G"
    std::unique_ptr<ThreadPool> inputPool_;   // "<name>I"
};

}  // namespace vexa
