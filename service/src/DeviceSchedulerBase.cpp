#include "service/src/DeviceSchedulerBase.h"

namespace vexa {

// PLACEHOLDER bodies: replaced by the real implementation.
bool GraphCreationOrder::operator()(const GraphPtr& a, const GraphPtr& b) const { return a < b; }
bool WorkerCreationOrder::operator()(const WorkThreadPtr& a, const WorkThreadPtr& b) const { return a < b; }

DeviceSchedulerBase::DeviceSchedulerBase(const char* name, Reports reports)
    : name(name), debugProcessEnabled(false), reports(std::move(reports)) {}
DeviceSchedulerBase::~DeviceSchedulerBase() { stop(); }
void DeviceSchedulerBase::loadGraph(GraphPtr, GraphPlacementConfig) {}
void DeviceSchedulerBase::unloadGraph(GraphPtr, GraphPlacementConfig) {}
void DeviceSchedulerBase::addWorker(WorkThreadPtr) {}
void DeviceSchedulerBase::removeWorker(WorkThreadPtr) {}
void DeviceSchedulerBase::start() {}
void DeviceSchedulerBase::stop() {}
void DeviceSchedulerBase::updateChangeRequest() {}
void DeviceSchedulerBase::storeChangeRequests() {}
void DeviceSchedulerBase::commitChangeOperation() {}
void DeviceSchedulerBase::reportLoadDone(const GraphPtr&, int) const {}
void DeviceSchedulerBase::reportUnloadDone(const GraphPtr&) const {}
void DeviceSchedulerBase::reportRemoveWorkerDone(const WorkThreadPtr&) const {}
void DeviceSchedulerBase::refuseLoad(const GraphPtr&, int) {}
void DeviceSchedulerBase::queueRequest(StatusChangeRequest) {}

DeviceSchedulerActive::DeviceSchedulerActive(const char* name, Reports reports)
    : DeviceSchedulerBase(name, std::move(reports)) {}
void DeviceSchedulerActive::setScheduleInterval(int) {}
bool DeviceSchedulerActive::hasNewChangeRequest() { return false; }
void DeviceSchedulerActive::waitChangeRequestUntilTimeout() {}
void DeviceSchedulerActive::schedule() {}

DeviceSchedulerLazy::DeviceSchedulerLazy(const char* name, Reports reports)
    : DeviceSchedulerBase(name, std::move(reports)) {}
void DeviceSchedulerLazy::waitChangeRequest() {}
void DeviceSchedulerLazy::collectAndClassify() {}
void DeviceSchedulerLazy::schedule() {}

}  // namespace vexa
