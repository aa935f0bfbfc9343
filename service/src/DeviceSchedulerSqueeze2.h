// The default device scheduler ("DS.Squeeze2"): every pass feeds the graph
// mapper with devices, graphs and their demand, and turns its plan into
// deep unloads, shallow unloads (kept cached) and loads.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <unordered_map>
#include <vector>

#include "service/src/DeviceSchedulerBase.h"
#include "service/src/GraphMapper.h"

namespace vexa {

// Planning runs on the scheduling thread only; the setters are for the
// owner while it sets the scheduler up (the planner locks on its own).
//
// A load the planner refuses (the graph is larger than a device) is answered
// -122 in the pass that meets it. A load while the scheduler has no device
// stays queued until a device comes. A work thread added and removed before
// any commit gets no plug-out operation (the commit answers its removal).
// A graph unloaded and loaded again in one pass is unloaded for good in that
// pass and loaded in the next. A graph being unloaded is never kept cached.
// A graph that a device change leaves without a place (its device failed or
// left, or that pass switched it out) wants at least the demand of a newly
// loaded graph in each pass that adds a device, until a device holds it
// again: idle or not, it is placed when a device comes (back).
class DeviceSchedulerSqueeze2 : public DeviceSchedulerActive {
public:
    // Not started: a DeviceSchedulerRunner runs it.
    explicit DeviceSchedulerSqueeze2(const char* name, Reports reports = {});
    // Stops the scheduling thread before the planner goes.
    ~DeviceSchedulerSqueeze2() override;

    void setMaxGraphNumPerDevice(int n) override;
    void setMaxPendingTaskNum(int n) override;
    void setMaxPendingCycle(int n) override;

    // One work thread's planned graphs in the graph exchange.
    struct WorkerState {
        WorkThreadPtr worker;
        std::set<GraphPtr, GraphCreationOrder> targetGraphs;
        std::vector<GraphPtr> cachedGraphs;
        std::set<GraphPtr, GraphCreationOrder> plannedGraphs;
    };
    using Plan = std::map<WorkThreadPtr, std::set<GraphPtr, GraphCreationOrder>, WorkerCreationOrder>;
    // Gives each device, as far as it can, a planned set holding a graph it
    // already caches. Public for tests; the scheduling thread's own.
    void adjustMapResult(Plan& plan);
    // How many times the passes have read a graph's demand; an idle graph
    // with no new demand events is fed without a read. For tests.
    uint64_t demandReads() const { return demandReadCount; }

protected:
    void handleLoadGraphFail(const GraphPtr& graph) override;
    bool mapResource() override;
    void restoreScene() override;

private:
    using GraphSet = std::set<GraphPtr, GraphCreationOrder>;

    // mapResource, step by step.
    void applyAddedWorkers();
    void applyRemovedWorkers();
    void applyUnloadRequests();
    void applyLoadRequests();
    void settleLeftGraphs();
    void feedDemand();
    // Feeds one graph (`renewed`: at least startDemand); true when the
    // planner settled it and it may go unfed until its demand events move.
    bool feedGraph(GraphMapper::GraphKey key, const GraphPtr& graph, bool renewed);
    void wakeSettledGraphs();
    void applyPendingStates();
    Plan takePlan() const;
    void planWorker(const WorkThreadPtr& worker, const GraphSet& target);

    // Planner bookkeeping shared by the steps and restoreScene.
    bool addWorkerToPlanner(const WorkThreadPtr& worker);
    void removeWorkerFromPlanner(const WorkThreadPtr& worker);
    bool addGraphToPlanner(const GraphPtr& graph);
    void removeGraphFromPlanner(const GraphPtr& graph);
    void appendOperation(StatusChangeOperationPtr operation);
    std::string formatExchange(const std::vector<std::shared_ptr<WorkerState>>& states) const;

    GraphMapper mapper;

    // Scheduling thread only. The graphs and work threads the planner holds,
    // by key; between passes exactly the planner's items.
    std::map<GraphMapper::GraphKey, GraphPtr> mappedGraphs;
    std::map<GraphMapper::WorkerKey, WorkThreadPtr> mappedWorkers;
    // What the current pass changed in the planner, so that a discarded plan
    // is undone exactly; keys only, so nothing is kept alive past a pass.
    std::set<GraphMapper::GraphKey> passAddedGraphs;
    std::set<GraphMapper::GraphKey> passRemovedGraphs;
    std::set<GraphMapper::WorkerKey> passAddedWorkers;
    std::set<GraphMapper::WorkerKey> passRemovedWorkers;
    // Graphs that lost a place when a device came or went (held by a
    // removed work thread, or switched out by that pass's plan), until a
    // device holds them again: each pass that adds a device feeds them at
    // least startDemand (the demand of a graph at its load).
    std::set<GraphMapper::GraphKey> leftGraphs;
    float startDemand = 1.0f;

    // Graphs whose last read demand and waiting tasks were both 0, with their
    // demand events as read before that read: fed 0 again, without taking
    // their locks, until the events move.
    std::unordered_map<GraphMapper::GraphKey, uint64_t> idleGraphs;
    uint64_t demandReadCount = 0;
    // The planner's graphs split in two: those fed each pass, and those the
    // planner settled (idle, switched out, no demand left), fed nothing and
    // only checked for new demand events.
    struct SettledGraph {
        GraphPtr graph;
        uint64_t events;
    };
    std::set<GraphMapper::GraphKey> fedGraphs;
    std::unordered_map<GraphMapper::GraphKey, SettledGraph> settledGraphs;
    // VexaGraph::demandMoves() when the settled graphs were last checked.
    uint64_t seenDemandMoves = 0;
    // Ticked once a pass: a graph switched out counts its out-cycles on it.
    const std::shared_ptr<std::atomic<uint64_t>> passClock = std::make_shared<std::atomic<uint64_t>>(0);

    const bool debugLog;  // log_level.log_debug
    // The graph mapper's process log: every graph's demand is read, so that
    // each pass logs each graph's line.
    const bool demandLogged;
};

}  // namespace vexa
