// Lazy device scheduler for graphs with a graph tag ("DS.Tag"): each tag may
// take a number of devices (its headcount). A graph of a tag is loaded at
// once on as many idle devices as the headcount allows; the first graph
// loaded for a tag becomes its pending graph and receives the tag's further
// devices as they become idle, until the headcount is used up.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "service/src/DeviceSchedulerBase.h"
#include "utils/ThreadAnnotations.h"

namespace vexa {

// Results reach the Reports only (see DeviceSchedulerBase). A load of a tag
// missing from the tag map ("Error: invalid graph tag '%s'") or of a tag
// without headcount left ("Error: no headcount for graph tag '%s'") gets no
// device and is answered -122 unless some device already holds the graph;
// so are loads left when the idle devices run out.
class DeviceSchedulerTag : public DeviceSchedulerLazy {
public:
    // Not started: a DeviceSchedulerRunner runs it.
    explicit DeviceSchedulerTag(const char* name, Reports reports = {});
    ~DeviceSchedulerTag() override;

    // Any thread: the tags and how many devices each may take from now on
    // (replaces the remaining headcounts).
    void setTagMap(std::map<std::string, unsigned long>& map) override EXCLUDES(tagMutex);

protected:
    bool mapResource() override EXCLUDES(tagMutex);
    void handleLoadGraphFail(const GraphPtr& graph) override EXCLUDES(tagMutex);
    // Forgets the devices this pass gave, so no graph is held past it.
    void processChangeOperationResult() override;

    // mapResource, step by step (scheduling thread).
    void handleUnloadGraph() REQUIRES(tagMutex);
    void handleRemoveWorker() REQUIRES(tagMutex);
    void handleLoadGraph() REQUIRES(tagMutex);
    void handlePendingGraph() REQUIRES(tagMutex);

    void planLoad(const GraphPtr& graph, const std::string& tag, const WorkThreadPtr& worker);

    // setTagMap runs on the owner's thread while passes may run.
    Mutex tagMutex;
    // Remaining headcount per graph tag.
    std::map<std::string, unsigned long> tagMap GUARDED_BY(tagMutex);

    // Scheduling thread only.
    // Per tag, the graph that receives the tag's further devices.
    std::map<std::string, GraphPtr> pendingGraphs;
    // Devices the load step of this pass gave to each graph.
    std::map<GraphPtr, std::vector<WorkThreadPtr>, GraphCreationOrder> assignedWorkers;
};

}  // namespace vexa
