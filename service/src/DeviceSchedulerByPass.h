// Lazy device scheduler for graphs that clients bind to device tags of their
// own choosing ("DS.ByPass"). The first load for a device tag pins an idle
// device to it; later graphs with that tag go to the same device, with the
// runtime priority the client gave. When a pinned device is plugged out, its
// graphs come back with their tags and priorities on the next idle device.
#pragma once

#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "service/src/DeviceSchedulerBase.h"

namespace vexa {

// Load configs ("DeviceTag", "RuntimePriority", "UpdateRuntimePriority"):
// - No or an empty "DeviceTag": "Warn: must specify deviceTag when load
//   graph"; no device, answered -122 unless a device holds the graph.
// - A new tag with no idle device: "No device available"; answered -122.
// - "RuntimePriority" must be a decimal int; on a load anything else is
//   logged ("Error: invalid runtimePriority '%s'") and loads with priority 0.
// - With "UpdateRuntimePriority" (any value) the graph's priority on the
//   tag's device is changed, nothing is loaded: missing priority, unknown tag
//   or a graph not on that device log their error and change nothing, and so
//   does a priority that is not a decimal int. The load request is then
//   answered like any other (0 when a device holds the graph).
// An unload for a graph (or for one of its tags) drops what waits to be
// restored for it, so a graph is never placed after its unload is answered.
class DeviceSchedulerByPass : public DeviceSchedulerLazy {
public:
    // Not started: a DeviceSchedulerRunner runs it.
    explicit DeviceSchedulerByPass(const char* name, Reports reports = {});
    ~DeviceSchedulerByPass() override;

    // A graph of a plugged-out device, to be restored.
    struct PendingLoad {
        GraphPtr graph;
        std::string deviceTag;
        int runtimePriority = 0;
        std::shared_ptr<LoadGraphOperation> operation;  // planned in this pass, or empty
    };

    // "RuntimePriority" text as an int; false for anything but an optionally
    // signed decimal int (surrounding blanks allowed).
    static bool parsePriority(const std::string& text, int& priority);

protected:
    bool mapResource() override;
    void handleLoadGraphFail(const GraphPtr& graph) override;
    // Drops the restored entries, keeps the failed ones for a later pass.
    void processChangeOperationResult() override;

    // mapResource, step by step (scheduling thread).
    void handleUnloadGraph();
    void handleRemoveWorker();
    void handleLoadGraph();

    void unloadWholeGraph(const GraphPtr& graph);
    void unloadFromTag(const GraphPtr& graph, const std::string& tag);
    // Plans the unload of `graph` from `worker`; a device left empty by this
    // pass's unloads is unpinned and idle.
    void planUnload(const GraphPtr& graph, const WorkThreadPtr& worker);
    // Whether this pass unloads `graph` wholly or from `tag`.
    bool isUnloadedNow(const GraphPtr& graph, const std::string& tag) const;
    void restorePending();
    void loadWithTag(const GraphPtr& graph, const std::string& tag, const GraphPlacementConfig& config);
    void updatePriority(const GraphPtr& graph, const std::string& tag, const GraphPlacementConfig& config);
    // The device pinned to `tag`, pinning the first idle one when none is;
    // null when none is idle.
    WorkThreadPtr deviceForTag(const std::string& tag);
    void unpin(const WorkThreadPtr& worker);
    // Whether `worker` holds `graph` once this pass's unloads are done.
    bool holds(const WorkThreadPtr& worker, const GraphPtr& graph);

    // Scheduling thread only.
    std::list<PendingLoad> pendingLoads;
    // The device pinned to each device tag.
    std::map<std::string, WorkThreadPtr> tagWorkers;
    // Devices the load step of this pass gave to each graph.
    std::map<GraphPtr, std::vector<WorkThreadPtr>, GraphCreationOrder> assignedWorkers;
    // Graphs each device still holds once this pass's unloads are done.
    std::map<WorkThreadPtr, std::set<GraphPtr, GraphCreationOrder>, WorkerCreationOrder> remainingGraphs;
};

}  // namespace vexa
