// The squeeze2 scheduler's planner: shares a device manager's devices among
// graphs in proportion to their measured demand, at most a fixed number of
// graphs per device, and switches out (makes pending) graphs that get no
// device. A computation over plain data: graphs and devices are named by
// keys, and every "first" among items follows their creation order, so a
// plan is the same run to run.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "utils/ThreadAnnotations.h"

namespace vexa {

class GraphMapper {
public:
    // A graph's id (VexaGraph::getId) and a work thread's serial
    // (WorkThread::getSerial); 0 stands for "none" and is refused.
    using GraphKey = unsigned long;
    using WorkerKey = uint64_t;
    // The plan: for every device, the graphs it should hold.
    using MapperResult = std::map<WorkerKey, std::set<GraphKey>>;

    GraphMapper();
    ~GraphMapper();
    GraphMapper(const GraphMapper&) = delete;
    GraphMapper& operator=(const GraphMapper&) = delete;

    void setMaxGraphNumPerDevice(int n) EXCLUDES(mapperMutex);  // n > 0
    void setMaxPendingTaskNum(int n) EXCLUDES(mapperMutex);     // n > 0
    void setMaxPendingCycle(int n) EXCLUDES(mapperMutex);       // n >= 0

    // memSize in MB. True also for a duplicate (logged, nothing changed).
    bool addDevice(WorkerKey worker, unsigned memSize, std::string name) EXCLUDES(mapperMutex);
    bool removeDevice(WorkerKey worker) EXCLUDES(mapperMutex);
    // memReq in MB, stored with 25 % headroom. False for key 0 and for a
    // graph larger than a device (it is then not in the planner); true also
    // for a duplicate.
    bool addGraph(GraphKey graph, unsigned memReq, unsigned taskNum, std::string name) EXCLUDES(mapperMutex);
    bool removeGraph(GraphKey graph) EXCLUDES(mapperMutex);
    // One pass's demand sample (devices wanted), memory need (MB, no
    // headroom) and waiting tasks. `settled`, when given, is set true when
    // the graph is now idle, switched out and with no demand left: an idle
    // sample (0, the same memReq, 0) would change nothing, so the caller may
    // stop sending one until the graph's demand moves. The planner keeps a
    // settled graph switched out meanwhile, as those samples would.
    bool updateGraph(GraphKey graph, float devReq, unsigned memReq, unsigned taskNum, bool* settled = nullptr)
        EXCLUDES(mapperMutex);

    // Computes a new plan when graphs or devices changed enough (else keeps
    // the last one). False when no plan could be made.
    bool mapGraph() EXCLUDES(mapperMutex);
    // The last plan. Valid until the next call that changes the planner; the
    // caller copies it on the thread that drives the planner.
    const MapperResult& getGraphMapperResult() const;
    // True for every graph switched out: by the last plan, or since then by
    // updateGraph (an idle graph whose demand fell below 0.001); false for
    // one that waiting tasks brought back.
    std::unordered_map<GraphKey, bool> getGraphPendingState() EXCLUDES(mapperMutex);
    // The same states, only those that changed since the last call (every
    // graph added since then is in it once): what the owner needs to keep
    // its graphs' pending flags in step without a walk of every graph.
    std::vector<std::pair<GraphKey, bool>> takePendingStateChanges() EXCLUDES(mapperMutex);
    // Debug printout through the logger (graph_mapper debug switch).
    void printAll() EXCLUDES(mapperMutex);

private:
    // The items, the sets and the working algorithm are the implementation's.
    struct Impl;

    Mutex mapperMutex;
    // State below is protected by mapperMutex.
    std::unique_ptr<Impl> impl GUARDED_BY(mapperMutex);
    // Written under mapperMutex (mapGraph, and removals that drop a key from
    // it); read without it by the one thread that drives the planner.
    MapperResult m_mapperResult;
};

}  // namespace vexa
