// Whom a client is about to trust: the service's lock files and socket must
// be the service's own, before any request goes out.
#pragma once

#include <string>

namespace vexa {

// True when files and processes of user `uid` may be taken for the
// service's: root, this process's effective user, or `serviceUser` (a user
// name or a decimal uid; "" for none; a name that names no user adds
// nobody). Thread-safe.
bool isTrustedServiceUser(unsigned uid, const std::string& serviceUser);

// "name (uid)", or the uid alone when it names no user; for error lines.
std::string describeUser(unsigned uid);

// Checks a connection made to the socket at `socketPath`: the path must be a
// socket itself (a symbolic link or any other kind of file is refused),
// owned by a trusted user, and the process at the other end must run as a
// trusted user (see isTrustedServiceUser). True when the peer may be
// trusted; otherwise false with the reason in `*why` (when not null).
// Thread-safe; never throws.
bool verifyServicePeer(int connectionFd, const std::string& socketPath, const std::string& serviceUser,
                       std::string* why);

}  // namespace vexa
