#include "service/src/DeviceSchedulerSGAD.h"

#include <utility>

#include "service/src/VexaGraph.h"
#include "service/src/WorkThread.h"
#include "utils/Log.h"

#define SGAD_STEP(...) VEXA_LOG(debugProcessEnabled, ::vexa::LOG_PROCESS, "PROC", name.c_str(), __VA_ARGS__)

namespace vexa {

DeviceSchedulerSGAD::DeviceSchedulerSGAD(const char* name, Reports reports)
    : DeviceSchedulerLazy(name, std::move(reports)) {}

DeviceSchedulerSGAD::~DeviceSchedulerSGAD() {
    stop();
}

bool DeviceSchedulerSGAD::mapResource() {
    newGraphs.clear();
    planUnloads();
    planRemovedWorkers();
    planLoads();
    planAddedWorkers();
    return true;
}

void DeviceSchedulerSGAD::planUnloads() {
    for (const auto& entry : unloadRequests) {
        const GraphPtr& graph = entry.first;
        // Also where no slave worker holds it: the device may cache it.
        for (const WorkThreadPtr& worker : workers) {
            SGAD_STEP("NEW UnloadGraphOperation(graph=%s worker=%s)", graph->getLogName(), worker->getName());
            changeOperations.push_back(UnloadGraphOperation::create(graph, worker, false));
        }
        graph->setUseSGAD(false);
        sgadGraphs.erase(graph);
    }
}

void DeviceSchedulerSGAD::planRemovedWorkers() {
    for (const WorkThreadPtr& worker : removedWorkers) {
        changeOperations.push_back(
            PlugoutWorkerOperation::create(worker, [this](WorkThreadPtr removed) { reportRemoveWorkerDone(removed); }));
        SGAD_STEP("NEW PlugoutWorkerOperation(worker=%s)", worker->getName());
    }
}

void DeviceSchedulerSGAD::planLoads() {
    WorkerSet staying;
    for (const WorkThreadPtr& worker : workers) {
        if (removedWorkers.count(worker) == 0) {
            staying.insert(worker);
        }
    }
    // Devices that come in this pass take the new graphs in planAddedWorkers:
    // a load that arrives with the scheduler's first devices (a group just
    // made) is theirs, not refused for want of a device.
    bool arriving = false;
    for (const WorkThreadPtr& worker : addedWorkers) {
        arriving = arriving || removedWorkers.count(worker) == 0;
    }
    if (staying.empty() && !arriving) {
        return;
    }
    for (const auto& entry : loadRequests) {
        const GraphPtr& graph = entry.first;
        for (const WorkThreadPtr& worker : staying) {
            SGAD_STEP("NEW LoadGraphOperation(graph=%s worker=%s)", graph->getLogName(), worker->getName());
            changeOperations.push_back(LoadGraphOperation::create(graph, worker, 0));
        }
        graph->setUseSGAD(true);
        if (sgadGraphs.insert(graph).second) {
            newGraphs.insert(graph);
        }
    }
}

void DeviceSchedulerSGAD::planAddedWorkers() {
    for (const WorkThreadPtr& worker : addedWorkers) {
        if (removedWorkers.count(worker) > 0) {
            continue;
        }
        for (const GraphPtr& graph : sgadGraphs) {
            SGAD_STEP("NEW LoadGraphOperation(graph=%s worker=%s)", graph->getLogName(), worker->getName());
            changeOperations.push_back(LoadGraphOperation::create(graph, worker, 0));
        }
    }
}

void DeviceSchedulerSGAD::handleLoadGraphFail(const GraphPtr& graph) {
    // A graph that was here before this pass was loaded then and stays; one
    // that came in this pass and is on no device is dropped, as its owner
    // frees it.
    if (newGraphs.erase(graph) > 0) {
        sgadGraphs.erase(graph);
    }
}

}  // namespace vexa

#undef SGAD_STEP
