// A process that only manages device groups.
#pragma once

#include <string>

#include "vexa/VexaApiExport.h"
#include "vexa/VexaClient.h"

namespace vexa {

// Owns one VexaClient made with the given name and an empty configuration,
// so it starts the service and registers exactly as a client does.
//
// Thread-safety: as VexaClient. Not copyable.
class VEXA_API VexaVm {
public:
    explicit VexaVm(const char* name);
    explicit VexaVm(std::string& name);
    ~VexaVm();

    VexaVm(const VexaVm&) = delete;
    VexaVm& operator=(const VexaVm&) = delete;

    // -9 when the client did not initialise; else VexaClient's operation.
    int groupDevice(const GroupDeviceParams& params);
    int ungroupDevice(const std::string& groupTag);

private:
    VexaClient* client_;  // owned
};

}  // namespace vexa
