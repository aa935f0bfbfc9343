#include "service/src/DeviceManager.h"

// Placeholder bodies: the real ones replace this file.
namespace vexa {

DeviceManager::DeviceManager(std::string name, std::string groupTag)
    : name_(std::move(name)), groupTag_(std::move(groupTag)) {}
DeviceManager::~DeviceManager() = default;
void DeviceManager::setDeviceList(int subclass, std::vector<std::string> deviceNames) {
    subclass_ = subclass;
    deviceNames_ = std::move(deviceNames);
}
void DeviceManager::setDeviceList(int subclass, std::vector<std::string> deviceNames, const GroupDeviceInfo&) {
    setDeviceList(subclass, std::move(deviceNames));
}
void DeviceManager::createWorkThread(const std::string&, int) {}
bool DeviceManager::enqueuePluginDevice(int, const std::string&) { return false; }
bool DeviceManager::enqueuePlugoutDevice(int, const std::string&) { return false; }
void DeviceManager::removeResetWorker(const std::string&) {}
void DeviceManager::enqueueRemoveWorkerDone(WorkThreadPtr) {}
void DeviceManager::enqueueResetDevice(unsigned, RequestPtr) {}
void DeviceManager::enqueueLoadGraph(GraphPtr, GraphPlacementConfig) {}
void DeviceManager::enqueueUnloadGraph(GraphPtr, GraphPlacementConfig) {}
bool DeviceManager::hasDevice(unsigned) { return false; }
bool DeviceManager::hasGraphloaded() { return false; }
void DeviceManager::queryDeviceStatus(const std::shared_ptr<VexaStatus>&) {}
void DeviceManager::updateInfoPackage(InfoPackage*) {}
void DeviceManager::onPrintInfo() {}

}  // namespace vexa
