/*
 * Plans each pass of the stream scheduler in three steps that all append to changeOperations, so
 * operations come out in step order. Unloads free their devices into idleWorkers. Removed devices
 * are plugged out, and the graphs they held wait in pendingGraphs for an idle device. New loads
 * then each take one idle device, which is marked with the graph's stream id. assignedWorkers
 * records only this pass's load-step devices, so that handleLoadGraphFail can return them to idle;
 * it is cleared when the load step starts and when results are processed.
 */
#include "service/src/DeviceSchedulerStream.h"

#include <utility>

#include "service/src/VexaGraph.h"
#include "service/src/WorkThread.h"
#include "utils/Log.h"

#define STREAM_STEP(...) VEXA_LOG(debugProcessEnabled, ::vexa::LOG_PROCESS, "PROC", name.c_str(), __VA_ARGS__)

namespace vexa {

DeviceSchedulerStream::DeviceSchedulerStream(const char* name, Reports reports)
    : DeviceSchedulerLazy(name, std::move(reports)) {}

DeviceSchedulerStream::~DeviceSchedulerStream() {
    stop();
}

// The order is needed: unloads go first so that the devices they free are already idle when
// plugged-out graphs and new loads look for one.
bool DeviceSchedulerStream::mapResource() {
    handleUnloadGraph();
    handleRemoveWorker();
    handleLoadGraph();
    return true;
}

void DeviceSchedulerStream::handleUnloadGraph() {
    for (const auto& entry : unloadRequests) {
        const GraphPtr& graph = entry.first;
        // The graph may be freed once its unload is answered.
        pendingGraphs.erase(graph);
        auto holders = graphHolders.find(graph);
        // A graph with no holders is logged and skipped, but it has already left pendingGraphs
        // above.
        if (holders == graphHolders.end()) {
            VEXA_LOG(true, LOG_ERROR, "ERROR", name.c_str(), "Error: cannot find loaded graph %s", graph->getLogName());
            continue;
        }
        for (const WorkThreadPtr& worker : holders->second) {
            STREAM_STEP("NEW UnloadGraphOperation(graph=%s streamId=%s worker=%s)", graph->getLogName(),
                        graph->getLogStreamId(), worker->getName());
            // Every device holding the graph gets its own unload operation.
            changeOperations.push_back(UnloadGraphOperation::create(graph, worker, false));
            // The device is idle at once, so later steps of this same pass may load another graph
            // onto it.
            idleWorkers.insert(worker);
        }
        // Dropping the holders entry means a later unload of the same graph finds nothing and logs
        // the error.
        graphHolders.erase(holders);
    }
}

void DeviceSchedulerStream::handleRemoveWorker() {
    for (const WorkThreadPtr& worker : removedWorkers) {
        STREAM_STEP("NEW PlugoutWorkerOperation(worker=%s)", worker->getName());
        changeOperations.push_back(
            PlugoutWorkerOperation::create(worker, [this](WorkThreadPtr removed) { reportRemoveWorkerDone(removed); }));
        for (const GraphPtr& graph : worker->getGraphs()) {
            // A graph unloaded in this same pass does not come back.
            if (graph != nullptr && unloadRequests.count(graph) == 0) {
                pendingGraphs.insert(graph);
            }
        }
    }
    // Waiting graphs take idle devices in GraphCreationOrder, the set's ordering. Those left when
    // the idle devices run out stay pending for a later pass.
    while (!pendingGraphs.empty() && !idleWorkers.empty()) {
        GraphPtr graph = *pendingGraphs.begin();
        pendingGraphs.erase(pendingGraphs.begin());
        WorkThreadPtr worker = takeIdleWorker();
        STREAM_STEP("NEW LoadGraphOperation(graph=%s streamId=%s worker=%s)", graph->getLogName(),
                    graph->getLogStreamId(), worker->getName());
        // This reload sets no stream id on the device and is not recorded in assignedWorkers.
        changeOperations.push_back(LoadGraphOperation::create(graph, worker, 0));
    }
}

void DeviceSchedulerStream::handleLoadGraph() {
    // Assignments from an earlier pass are dropped, so a failure only returns devices given in
    // this pass.
    assignedWorkers.clear();
    for (const auto& entry : loadRequests) {
        // When no idle device is left, the remaining loads get nothing in this pass.
        if (idleWorkers.empty()) {
            return;
        }
        const GraphPtr& graph = entry.first;
        WorkThreadPtr worker = takeIdleWorker();
        STREAM_STEP("NEW LoadGraphOperation(graph=%s streamId=%s worker=%s)", graph->getLogName(),
                    graph->getLogStreamId(), worker->getName());
        changeOperations.push_back(LoadGraphOperation::create(graph, worker, 0));
        worker->setStreamId(graph->getStreamId());
        // Recorded so that handleLoadGraphFail can put the device back into idleWorkers.
        assignedWorkers[graph].push_back(worker);
    }
}

void DeviceSchedulerStream::handleLoadGraphFail(const GraphPtr& graph) {
    auto assigned = assignedWorkers.find(graph);
    if (assigned != assignedWorkers.end()) {
        // The devices this pass gave the failed graph become idle again. Removing the graph from
        // pendingGraphs keeps it from being placed again by a later pass.
        idleWorkers.insert(assigned->second.begin(), assigned->second.end());
        assignedWorkers.erase(assigned);
    }
    pendingGraphs.erase(graph);
}

void DeviceSchedulerStream::processChangeOperationResult() {
    // After results are processed, nothing refers to the graphs given devices in this pass.
    assignedWorkers.clear();
}

}  // namespace vexa

#undef STREAM_STEP
