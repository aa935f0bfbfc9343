// Keeps a listening socket reachable at its path.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "utils/AccessController.h"

namespace IPC {
class ConnectionUDS;
class Poller;
}  // namespace IPC

namespace vexa {

// The socket directory is the group's, so that any member's service can
// replace what a dead service left; any member can as well remove or replace
// a live service's socket file. The listen thread that owns a listener asks
// its keeper now and then; when the file at the path is no longer the
// listener's, a new listener is bound there (replacing whatever was put
// there) and the old one closed, leaving the file alone. Connections already
// accepted are not touched.
//
// Listen thread only: the keeper and the listener belong to it.
class ListenerKeeper {
public:
    ListenerKeeper(std::string path, AccessAttribute access);

    // At most every 100 ms: when `listener` no longer holds its socket file,
    // replaces it by a new listener on `poller` (a spare descriptor
    // reserved; a directory at the path moved aside), with a warning; true
    // when replaced. A listener that cannot be made is logged once per
    // episode and tried again 2 s later; `listener` stays as it was then.
    // Never throws.
    bool keep(std::shared_ptr<IPC::ConnectionUDS>* listener, IPC::Poller* poller);

private:
    const std::string path_;
    const AccessAttribute access_;
    std::chrono::steady_clock::time_point nextCheck_;
    bool failing_ = false;
};

}  // namespace vexa
