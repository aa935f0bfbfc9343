// The application's handle on the inference service.
#pragma once

#include <map>
#include <string>

#include "vexa/VexaApiExport.h"
#include "vexa/VexaQuery.h"
#include "vexa/VexaTypes.h"

namespace vexa {

class VexaClientImpl;
class VexaImplAccess;

// A device group to set aside for one user: `deviceNum` reserved devices of
// `subclass` under `groupTag`, with the scheduling settings of the group's
// own device manager (they replace the subclass's service settings).
struct GroupDeviceParams {
    std::string groupTag;  // must not be empty
    unsigned int deviceNum = 0;
    int subclass = 0;
    std::map<std::string, unsigned int> graphTagMap;  // graph tag -> devices
    unsigned int streamDeviceNum = 0;
    unsigned int byPassDeviceNum = 0;
    unsigned int sgadDeviceNum = 0;
    bool useSGADByDefault = false;
    int scheduleInterval = 0;  // ms between passes of the periodic scheduler
    int maxGraphNumPerDevice = 0;
    int maxPendingCycle = 0;
    int maxPendingTaskNum = 0;
};

// Creating a client starts the service when none runs, connects to it and
// registers under the client's name; checkInitStatus tells whether that
// worked. Every operation returns a VexaApiStatus code, and -9 while the
// client is not initialised. A process may hold several clients; each has
// its own connection.
//
// Thread-safety: operations may be called from several threads at once;
// construction and destruction must not overlap with other calls. Not
// copyable.
class VEXA_API VexaClient {
public:
    // A null name registers as "unnamed", an empty one as "Unnamed"; names
    // longer than 32 characters are refused (-1). `config` is kept, unused.
    VexaClient(const char* name, std::map<std::string, std::string> config);
    VexaClient(std::string name, std::map<std::string, std::string> config);
    // Unregisters (when initialised) and closes the connection. Graphs still
    // loaded are not unloaded by this.
    ~VexaClient();

    VexaClient(const VexaClient&) = delete;
    VexaClient& operator=(const VexaClient&) = delete;

    // 0 when the client is usable, else the status of the step that failed:
    // -2 no VEXA_INSTALL_DIR, service not started or not reachable; -1 no
    // client configuration file or a name that is too long; or the service's
    // refusal of the registration, folded.
    int checkInitStatus();

    // Resets one device; answered once the reset is done. -1 for an id no
    // device has. The id 0xDEAD resets every device.
    int resetDevice(unsigned int deviceId);
    int resetAllDevices();
    // Makes the group (0 also when the tag is already grouped). -4 for an
    // empty tag (nothing sent); -5 when fewer reserved devices of the
    // subclass are free than asked, or none is asked; -7 when the group
    // cannot be set up.
    int groupDevice(const GroupDeviceParams& params);
    // Gives the group's devices back: 0; -4 for a tag that is not grouped
    // (or not grouped by this client); 2 while a device of the group still
    // holds a graph (try again once its graphs are unloaded).
    int ungroupDevice(const std::string& groupTag);
    // Asks for the parts in `type` and appends them to *result (clear() a
    // reused result first). -1 for a null result or a type without any of
    // the four parts; the result is filled whatever status the service gave.
    int query(QueryType type, VexaQuery* result);
    // The same into a new result; a failed query gives one that is not valid.
    VexaQuery query(QueryType type);

    // Asks the device-access library whether an accelerator is present: 0
    // when one is, else -1. Needs no client, configuration or service, and
    // starts nothing.
    static int checkDeviceWithoutBoot();

private:
    friend class VexaImplAccess;
    VexaClientImpl* impl_;  // owned
};

// A client for a process that only manages device groups. It initialises,
// starts the service when needed and registers like any client.
class VEXA_API VexaVm {
public:
    explicit VexaVm(const char* name);
    explicit VexaVm(std::string& name);
    ~VexaVm();

    VexaVm(const VexaVm&) = delete;
    VexaVm& operator=(const VexaVm&) = delete;

    // VexaClient's operations; -9 when the client failed to initialise.
    int groupDevice(const GroupDeviceParams& params);
    int ungroupDevice(const std::string& groupTag);

private:
    VexaClient* client_;  // owned
};

}  // namespace vexa
