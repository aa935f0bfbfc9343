#include "utils/DeviceMonitor.h"

// Placeholder bodies: the real ones replace this file.
namespace vexa {

std::unique_ptr<DeviceMonitorImpl> makeFakeDeviceMonitorImpl(int) { return nullptr; }
std::unique_ptr<DeviceMonitorImpl> makeUsbDeviceMonitorImpl() { return nullptr; }
DeviceMonitor::DeviceMonitor() = default;
DeviceMonitor::DeviceMonitor(std::unique_ptr<DeviceMonitorImpl> impl) : impl_(std::move(impl)) {}
DeviceMonitor::~DeviceMonitor() = default;
void DeviceMonitor::setFakeMode(int) {}
bool DeviceMonitor::addDeviceFilter(int, int) { return false; }
bool DeviceMonitor::launch() { return false; }
void DeviceMonitor::stop() {}
uint64_t DeviceMonitor::registerListen(Listener) { return 0; }
void DeviceMonitor::unregisterListen(uint64_t) {}
std::vector<DeviceDesc> DeviceMonitor::getDeviceList(int, int) { return {}; }
void DeviceMonitor::notifyPluginDevice(DeviceDesc) {}
void DeviceMonitor::notifyPlugoutDevice(DeviceDesc) {}
void DeviceMonitor::notify(const DeviceDesc&, PlugType) {}

}  // namespace vexa
