// Requests queued to a device scheduler, and the load, unload and plug-out
// operations its planning pass runs on work threads.
#pragma once

#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <string>

#include "service/src/GraphMsgInfo.h"

namespace vexa {

class VexaGraph;
class WorkThread;
using GraphPtr = std::shared_ptr<VexaGraph>;
using WorkThreadPtr = std::shared_ptr<WorkThread>;

// Creation order: graph id, then address (ids are unique in the service;
// the address only keeps distinct test graphs apart).
struct GraphCreationOrder {
    bool operator()(const GraphPtr& a, const GraphPtr& b) const;
};
// Creation order of work threads (WorkThread::getSerial).
struct WorkerCreationOrder {
    bool operator()(const WorkThreadPtr& a, const WorkThreadPtr& b) const;
};

enum StatusChangeRequestType : int {
    REQUEST_LOAD_GRAPH = 0,
    REQUEST_UNLOAD_GRAPH = 1,
    REQUEST_ADD_WORKER = 2,
    REQUEST_REMOVE_WORKER = 3,
};

// One request handed to a scheduler by another thread. It shares ownership
// of what it names, so a graph or work thread outlives every queued request
// for it.
class StatusChangeRequest {
public:
    // Types 0 and 1; `config` is copied.
    StatusChangeRequest(StatusChangeRequestType type, GraphPtr graph, GraphPlacementConfig config);
    // Types 2 and 3.
    StatusChangeRequest(StatusChangeRequestType type, WorkThreadPtr worker);

    StatusChangeRequestType getType() const { return type_; }
    const GraphPtr& getGraph() const { return graph_; }         // null for worker requests
    const WorkThreadPtr& getWorker() const { return worker_; }  // null for graph requests
    GraphPlacementConfig getConfig() const { return config_; }

private:
    StatusChangeRequestType type_;
    GraphPtr graph_;
    WorkThreadPtr worker_;
    GraphPlacementConfig config_;
};

// Created by a planning pass, started with execute() and finished with
// wait(), both on the scheduler's thread; the work runs on the work thread's
// pools. Held by shared_ptr in the pass's plan.
class StatusChangeOperation {
public:
    virtual ~StatusChangeOperation() = default;
    StatusChangeOperation(const StatusChangeOperation&) = delete;
    StatusChangeOperation& operator=(const StatusChangeOperation&) = delete;

    // preOperation(), operation(), postOperation().
    void execute();
    // Blocks until the work started by execute() is done. A load or unload
    // takes the work thread's status as its result code (once; a second
    // wait, or a wait before execute, changes nothing); a status that never
    // came (the future holds an exception) gives VEXA_ERROR_DEVICE_ERROR.
    virtual void wait() {}
    int getRetCode() const { return retCode; }
    // Whether this operation is of `type` for `graph`.
    virtual bool isOperation(const VexaGraph* graph, StatusChangeRequestType type) const;

protected:
    StatusChangeOperation();
    virtual void operation() = 0;
    virtual void preOperation() {}
    virtual void postOperation() {}

    int32_t retCode = 0;
    const bool debugProcess;  // debug_settings.debug_process.change_operation
};
using StatusChangeOperationPtr = std::shared_ptr<StatusChangeOperation>;

class LoadGraphOperation : public StatusChangeOperation {
public:
    // Null for a null argument ("Forbid nullptr as input parameter").
    static std::shared_ptr<LoadGraphOperation> create(GraphPtr graph, WorkThreadPtr workThread, int runtimePriority);
    void wait() override;
    bool isOperation(const VexaGraph* graph, StatusChangeRequestType type) const override;
    const GraphPtr& getGraph() const { return graph; }
    const WorkThreadPtr& getWorkThread() const { return workThread; }

protected:
    void operation() override;

private:
    LoadGraphOperation(GraphPtr graph, WorkThreadPtr workThread, int runtimePriority);
    GraphPtr graph;
    WorkThreadPtr workThread;
    int32_t runtimePriority;
    std::future<int> result;
};

class UnloadGraphOperation : public StatusChangeOperation {
public:
    static std::shared_ptr<UnloadGraphOperation> create(GraphPtr graph, WorkThreadPtr workThread, bool keepCached);
    void wait() override;
    bool isOperation(const VexaGraph* graph, StatusChangeRequestType type) const override;
    const GraphPtr& getGraph() const { return graph; }
    const WorkThreadPtr& getWorkThread() const { return workThread; }

protected:
    void operation() override;

private:
    UnloadGraphOperation(GraphPtr graph, WorkThreadPtr workThread, bool keepCached);
    bool keepCached;
    GraphPtr graph;
    WorkThreadPtr workThread;
    std::future<int> result;
};

// Empties a work thread whose device is gone, then tells its owner it may
// delete it.
class PlugoutWorkerOperation : public StatusChangeOperation {
public:
    // Told once per wait(), after every unload ended.
    using RemoveWorkerDone = std::function<void(WorkThreadPtr)>;
    // An empty `removeDone` tells no one.
    // The unloads do not keep the graphs cached.
    static std::shared_ptr<PlugoutWorkerOperation> create(WorkThreadPtr workThread, RemoveWorkerDone removeDone);
    void wait() override;
    const WorkThreadPtr& getWorkThread() const { return workThread; }

protected:
    void operation() override;

private:
    PlugoutWorkerOperation(WorkThreadPtr workThread, RemoveWorkerDone removeDone);
    struct GraphOrder {
        bool operator()(const GraphPtr& a, const GraphPtr& b) const;
    };
    WorkThreadPtr workThread;
    RemoveWorkerDone removeDone;
    std::map<GraphPtr, std::future<int>, GraphOrder> results;
};

}  // namespace vexa
