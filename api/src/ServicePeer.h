// Whom a client is about to talk to: the service's socket must be the
// service's own, before any request goes out.
#pragma once

#include <string>

namespace vexa {

// Checks a connection made to the socket at `socketPath`: the path must be a
// socket itself (a symbolic link or any other kind of file is refused), and
// the process at the other end must run as root, as this process's user, or
// as the owner of the regular file at `aliveLockPath` (the user the service
// runs as). True when the peer may be trusted; otherwise false with the
// reason in `*why` (when not null). Thread-safe; never throws.
bool verifyServicePeer(int connectionFd, const std::string& socketPath, const std::string& aliveLockPath,
                       std::string* why);

}  // namespace vexa
