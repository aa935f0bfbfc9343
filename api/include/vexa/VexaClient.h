// The application's handle on the inference service.
#pragma once

#include <map>
#include <string>

#include "vexa/VexaApiExport.h"
#include "vexa/VexaTypes.h"

namespace vexa {

class VexaClientImpl;
class VexaImplAccess;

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

private:
    friend class VexaImplAccess;
    VexaClientImpl* impl_;  // owned
};

}  // namespace vexa
