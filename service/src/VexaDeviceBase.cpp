#include "service/src/VexaDeviceBase.h"

#include "protocol/VexaError.h"
#include "service/src/VexaGraph.h"

namespace vexa {

namespace {

bool hasData(const GraphPtr& graph) {
    return graph != nullptr && graph->getData() != nullptr && graph->getDataSize() != 0;
}

// Two graph objects with the same bytes are the same graph to the device.
bool sameGraph(const GraphPtr& a, const GraphPtr& b) {
    return a != nullptr && b != nullptr && a->getHash() == b->getHash();
}

}  // namespace

VexaDeviceBase::VexaDeviceBase(std::string name) : name_(std::move(name)) {}

VexaDeviceBase::~VexaDeviceBase() = default;

bool VexaDeviceBase::isHardwareError(int) { return false; }

int VexaDeviceBase::allocateGraph(const GraphPtr& graph) {
    if (deviceError_.load()) {
        return VEXA_ERROR_DEVICE_ERROR;
    }
    MutexLock deviceLock(deviceMutex_);
    if (!hasData(graph)) {
        return VEXA_ERROR_INVALID_GRAPH_DATA;
    }
    if (sameGraph(getCurrentGraph(), graph)) {
        return 0;
    }
    clearCurrentGraph();
    const int rc = allocateGraphImpl(graph);
    if (rc != 0) {
        graph->increaseLoadFailCount();
        return rc;
    }
    MutexLock lock(graphMutex_);
    currentGraph_ = graph;
    return 0;
}

int VexaDeviceBase::deallocateGraph(const GraphPtr& graph, bool keepCached) {
    if (graph == nullptr) {
        return VEXA_ERROR_INVALID_PARAMETER;
    }
    MutexLock deviceLock(deviceMutex_);
    const int rc = deallocateGraphImpl(graph, keepCached);
    {
        MutexLock lock(graphMutex_);
        if (currentGraph_ == graph) {
            currentGraph_.reset();
        }
    }
    if (rc != 0) {
        // A device that cannot release a graph is in an unknown state.
        markDeviceError();
    }
    return rc;
}

int VexaDeviceBase::loadTensor(VexaTask* task) {
    if (deviceError_.load()) {
        return VEXA_ERROR_DEVICE_ERROR;
    }
    if (getCurrentGraph() == nullptr) {
        return VEXA_ERROR_NO_GRAPH_ON_DEVICE;
    }
    return loadTensorImpl(task);
}

int VexaDeviceBase::getResult(VexaTask* task) {
    if (deviceError_.load()) {
        return VEXA_ERROR_DEVICE_ERROR;
    }
    const GraphPtr graph = getCurrentGraph();
    if (graph == nullptr) {
        return VEXA_ERROR_NO_GRAPH_ON_DEVICE;
    }
    const int rc = getResultImpl(task);
    // A failed read still used the device for one inference.
    graph->increaseInferenceTimes();
    return rc;
}

GraphPtr VexaDeviceBase::getCurrentGraph() {
    MutexLock lock(graphMutex_);
    return currentGraph_;
}

void VexaDeviceBase::clearCurrentGraph() {
    MutexLock lock(graphMutex_);
    currentGraph_.reset();
}

}  // namespace vexa
