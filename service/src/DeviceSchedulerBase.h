// Device schedulers decide which work threads hold which graphs. Other
// threads queue load, unload, add-worker and remove-worker requests and
// return at once; the scheduler's own thread ("DS.<kind>", started and joined
// by a DeviceSchedulerRunner) takes them, plans operations on its work
// threads, runs them all, waits for them all and reports every load and
// unload.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "service/src/GraphMsgInfo.h"
#include "service/src/StatusChangeOperation.h"
#include "utils/ThreadAnnotations.h"

namespace vexa {

using GraphRequestMap = std::multimap<GraphPtr, GraphPlacementConfig, GraphCreationOrder>;
using WorkerSet = std::set<WorkThreadPtr, WorkerCreationOrder>;

class DeviceSchedulerBase {
public:
    // Where results go (the device manager fills them); any left empty tells
    // no one.
    struct Reports {
        std::function<void(GraphPtr graph, int code)> loadDone;
        std::function<void(GraphPtr graph)> unloadDone;
        std::function<void(WorkThreadPtr worker)> removeWorkerDone;
    };

    // Answers what is left (see stop()). No thread may run the scheduler any
    // more: its runner joins it before the scheduler is destroyed.
    virtual ~DeviceSchedulerBase();
    DeviceSchedulerBase(const DeviceSchedulerBase&) = delete;
    DeviceSchedulerBase& operator=(const DeviceSchedulerBase&) = delete;

    virtual void setStreamDeviceNum(unsigned long) {}
    virtual void setTagMap(std::map<std::string, unsigned long>&) {}
    virtual void setMaxGraphNumPerDevice(int) {}
    virtual void setMaxPendingTaskNum(int) {}
    virtual void setMaxPendingCycle(int) {}
    virtual void setScheduleInterval(int) {}

    std::string getName() const { return name; }

    // Any thread; queue one request and wake the scheduling thread. Results
    // reach the Reports only: each load request gets one loadDone, each
    // unload request one unloadDone, each removed worker one
    // removeWorkerDone. A load cancelled by a later unload in the same pass,
    // or left when the scheduler stops, is answered with
    // VEXA_ERROR_INVALID_GRAPH. After stop() a request is answered at once on
    // the caller's thread. A null graph or worker is refused with an error
    // line and no answer.
    void loadGraph(GraphPtr graph, GraphPlacementConfig config) EXCLUDES(requestMutex);
    void unloadGraph(GraphPtr graph, GraphPlacementConfig config) EXCLUDES(requestMutex);
    void addWorker(WorkThreadPtr worker) EXCLUDES(requestMutex);
    void removeWorker(WorkThreadPtr worker) EXCLUDES(requestMutex);

    // The scheduling thread's body, for DeviceSchedulerRunner only: passes
    // until requestStop().
    void run() { schedule(); }
    // Any thread: later requests are answered at once, and run() returns
    // after its current pass.
    void requestStop() EXCLUDES(requestMutex);
    // Stops taking requests and answers every request left: loads as failed,
    // unloads as done, removed workers as removed. Only while no thread runs
    // the scheduler (DeviceSchedulerRunner::stop joins it first).
    // Idempotent and safe from several threads (later calls wait for the
    // first); never call it from the scheduling thread (a report sink).
    void stop() EXCLUDES(requestMutex, stopMutex);
    bool isStopped() const { return stopped.load(); }

protected:
    DeviceSchedulerBase(const char* name, Reports reports);

    // Scheduling thread: give back what the plan reserved for a graph that no
    // device holds after the commit.
    virtual void handleLoadGraphFail(const GraphPtr& graph) = 0;
    // The thread body (Active or Lazy).
    virtual void schedule() = 0;

    // Scheduling thread: move incomingRequests to takenRequests.
    void updateChangeRequest() EXCLUDES(requestMutex);
    // Scheduling thread: classify takenRequests into the request maps and
    // worker sets, then empty it.
    void storeChangeRequests();
    // Scheduling thread: execute every operation, wait for every one, report
    // every load and unload, update `workers`, clear the pass.
    void commitChangeOperation();
    // Planning: the load of `graph` can never be served here (for example it
    // is larger than any device); unless a device holds the graph after the
    // commit, the commit calls handleLoadGraphFail once and reports `code`
    // for it in this pass, with no retry. Forgotten when the plan is not
    // committed.
    void refuseLoad(const GraphPtr& graph, int code);

    // Reports through the configured sinks.
    void reportLoadDone(const GraphPtr& graph, int code) const;
    void reportUnloadDone(const GraphPtr& graph) const;
    void reportRemoveWorkerDone(const WorkThreadPtr& worker) const;
    const Reports& getReports() const { return reports; }

    const std::string name;
    const bool debugProcessEnabled;  // debug_settings.debug_process.device_scheduler
    bool retryFailedLoad = false;

    // Scheduling thread only (and construction / destruction).
    GraphRequestMap loadRequests;
    GraphRequestMap unloadRequests;
    WorkerSet addedWorkers;
    WorkerSet removedWorkers;
    WorkerSet workers;
    std::list<StatusChangeRequest> takenRequests;
    std::vector<StatusChangeOperationPtr> changeOperations;
    std::map<GraphPtr, int, GraphCreationOrder> refusedLoads;  // see refuseLoad

    // Scheduling thread: forget a plan that is not committed.
    void dropPlan();
    // Scheduling thread: waits until a request is queued or the scheduler
    // stops; gives up after `timeout` when one is given.
    void waitForRequest() EXCLUDES(requestMutex);
    void waitForRequest(std::chrono::milliseconds timeout) EXCLUDES(requestMutex);
    bool hasIncomingRequest() EXCLUDES(requestMutex);

private:
    static Reports withServiceDefaults(Reports reports);
    void queueRequest(StatusChangeRequest request) EXCLUDES(requestMutex);
    // After stop(): the answer a request would have had.
    void answerUnserved(const StatusChangeRequest& request) const;
    // Left requests of every kind, after the thread has gone.
    void answerLeftRequests() EXCLUDES(requestMutex);

    void storeLoad(const GraphPtr& graph, GraphPlacementConfig config);
    void storeUnload(const GraphPtr& graph, GraphPlacementConfig config);
    // Commit steps.
    void runOperations();
    void reportLoads(GraphRequestMap& kept, std::map<GraphPtr, int, GraphCreationOrder>& keptCounts);
    int failedLoadCode(const GraphPtr& graph) const;
    // Whether every device here is known too small for `graph`: one of at
    // least their size refused it for memory while it held no other graph.
    bool isTooLargeForEveryDevice(const GraphPtr& graph) const;
    void updateWorkers();
    bool hasPlugout(const WorkThreadPtr& worker) const;
    // How many load requests the entry of `graph` stands for.
    int loadRequestCount(const GraphPtr& graph) const;

    const Reports reports;

    // Scheduling thread only: load requests merged into each loadRequests
    // entry (each still gets its own answer).
    std::map<GraphPtr, int, GraphCreationOrder> loadRequestCounts;

    // Shared with the requesting threads.
    Mutex requestMutex;
    std::condition_variable_any requestCondition;
    std::list<StatusChangeRequest> incomingRequests GUARDED_BY(requestMutex);
    // Set under requestMutex (so a waiting pass is not missed), read without.
    std::atomic<bool> stopped{false};
    // Serialises stop(), so a second one returns only once every request has
    // been answered.
    Mutex stopMutex;
};

// Plans at least once per schedule interval, and when requests arrive.
class DeviceSchedulerActive : public DeviceSchedulerBase {
public:
    // Above 0 is stored; else "Warn: invalid scheduleInterval %d." and the
    // old value stays. Default 5000 ms.
    void setScheduleInterval(int interval) override;

protected:
    DeviceSchedulerActive(const char* name, Reports reports);

    // Scheduling thread: plan the pass into changeOperations; true to commit.
    virtual bool mapResource() = 0;
    // Scheduling thread: undo the bookkeeping of a plan that is not committed.
    virtual void restoreScene() = 0;

    bool hasNewChangeRequest();
    void waitChangeRequestUntilTimeout();
    void schedule() override;

private:
    // mapResource(), with an exception counted as a plan not to commit.
    bool planPass();

    std::atomic<int> scheduleInterval{5000};
};

// Plans when requests arrive.
class DeviceSchedulerLazy : public DeviceSchedulerBase {
protected:
    DeviceSchedulerLazy(const char* name, Reports reports);

    virtual bool mapResource() = 0;
    // After each commit; nothing here.
    virtual void processChangeOperationResult() {}

    void waitChangeRequest();
    // Rebuild idleWorkers and graphHolders from addedWorkers and workers;
    // workers being removed are left out of both.
    void collectAndClassify();
    void schedule() override;
    // The first idle worker, taken out of idleWorkers (which holds one).
    WorkThreadPtr takeIdleWorker();

    // Scheduling thread only; rebuilt every pass.
    WorkerSet idleWorkers;
    std::map<GraphPtr, std::vector<WorkThreadPtr>, GraphCreationOrder> graphHolders;

private:
    bool planPass();
};

}  // namespace vexa
