/*
 * Wraps a heap VexaClient built with an empty option map and deleted with the wrapper; both device
 * calls return -9 without reaching the client unless its init check returns 0.
 */
#include "vexa/VexaVm.h"

namespace vexa {

VexaVm::VexaVm(const char* name) : client_(new VexaClient(name, std::map<std::string, std::string>())) {}

VexaVm::VexaVm(std::string& name) : client_(new VexaClient(name, std::map<std::string, std::string>())) {}

VexaVm::~VexaVm() {
    delete client_;
}

int VexaVm::groupDevice(const GroupDeviceParams& params) {
    if (client_->checkInitStatus() != 0) {
        return -9;
    }
    return client_->groupDevice(params);
}

int VexaVm::ungroupDevice(const std::string& groupTag) {
    if (client_->checkInitStatus() != 0) {
        return -9;
    }
    return client_->ungroupDevice(groupTag);
}

}  // namespace vexa
