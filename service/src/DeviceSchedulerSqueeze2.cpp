#include "service/src/DeviceSchedulerSqueeze2.h"

namespace vexa {

// PLACEHOLDER bodies: replaced by the real implementation.
DeviceSchedulerSqueeze2::DeviceSchedulerSqueeze2(const char* name, Reports reports)
    : DeviceSchedulerActive(name, std::move(reports)), debugLog(false) {}
DeviceSchedulerSqueeze2::~DeviceSchedulerSqueeze2() { stop(); }
void DeviceSchedulerSqueeze2::setMaxGraphNumPerDevice(int) {}
void DeviceSchedulerSqueeze2::setMaxPendingTaskNum(int) {}
void DeviceSchedulerSqueeze2::setMaxPendingCycle(int) {}
void DeviceSchedulerSqueeze2::adjustMapResult(Plan&) {}
void DeviceSchedulerSqueeze2::handleLoadGraphFail(const GraphPtr&) {}
bool DeviceSchedulerSqueeze2::mapResource() { return false; }
void DeviceSchedulerSqueeze2::restoreScene() {}

}  // namespace vexa
