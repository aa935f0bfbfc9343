// The members of VexaDeviceBase that pick the concrete device. Kept out of
// VexaDeviceBase.cpp so that the base never includes its subclasses.
#include "service/src/VexaDeviceBase.h"
#include "service/src/VexaFakeDevice.h"
#include "service/src/VexaKestriXDevice.h"

namespace vexa {

std::shared_ptr<VexaDeviceBase> VexaDeviceBase::create(const std::string& name) {
    if (isFakeDeviceModeEnabled(nullptr)) {
        return std::make_shared<VexaFakeDevice>(name);
    }
    return std::make_shared<VexaKestriXDevice>(name);
}

void VexaDeviceBase::initPlatform() {
    if (!isFakeDeviceModeEnabled(nullptr)) {
        VexaKestriXDevice::initPlatform();
    }
}

int VexaDeviceBase::resetAllDevices() {
    if (isFakeDeviceModeEnabled(nullptr)) {
        return 0;
    }
    return VexaKestriXDevice::resetAllDevices();
}

int VexaDeviceBase::getGraphInfo(const char* data, size_t size, VexaGraphInfo part, size_t& out) {
    if (isFakeDeviceModeEnabled(nullptr)) {
        return VexaFakeDevice::getGraphInfo(data, size, part, out);
    }
    return VexaKestriXDevice::getGraphInfo(data, size, static_cast<int>(part), out);
}

}  // namespace vexa
