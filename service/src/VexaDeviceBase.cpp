// Placeholder: replaced by the device work.
#include "service/src/VexaDeviceBase.h"

namespace vexa {

VexaDeviceBase::VexaDeviceBase(std::string name) : name_(std::move(name)) {}
VexaDeviceBase::~VexaDeviceBase() = default;
bool VexaDeviceBase::isHardwareError(int) { return false; }
int VexaDeviceBase::allocateGraph(const GraphPtr& graph) { return allocateGraphImpl(graph); }
int VexaDeviceBase::deallocateGraph(const GraphPtr& graph, bool keepCached) {
    return deallocateGraphImpl(graph, keepCached);
}
int VexaDeviceBase::loadTensor(VexaTask* task) { return loadTensorImpl(task); }
int VexaDeviceBase::getResult(VexaTask* task) { return getResultImpl(task); }
GraphPtr VexaDeviceBase::getCurrentGraph() {
    MutexLock lock(graphMutex_);
    return currentGraph_;
}

}  // namespace vexa
