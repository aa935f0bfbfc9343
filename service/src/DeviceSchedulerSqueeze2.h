// The default device scheduler ("DS.Squeeze2"): every pass feeds the graph
// mapper with devices, graphs and their demand, and turns its plan into
// deep unloads, shallow unloads (kept cached) and loads.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <vector>

#include "service/src/DeviceSchedulerBase.h"
#include "service/src/GraphMapper.h"

namespace vexa {

class DeviceSchedulerSqueeze2 : public DeviceSchedulerActive {
public:
    // Not started: the factory (or a test) calls start().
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

protected:
    void handleLoadGraphFail(const GraphPtr& graph) override;
    bool mapResource() override;
    void restoreScene() override;

private:
    GraphMapper mapper;
    // The graphs and work threads the planner holds, by key.
    std::map<GraphMapper::GraphKey, GraphPtr> mappedGraphs;
    std::map<GraphMapper::WorkerKey, WorkThreadPtr> mappedWorkers;
    const bool debugLog;  // log_level.log_debug
};

}  // namespace vexa
