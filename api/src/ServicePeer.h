// Whom a client is about to trust: the service's lock files and socket must
// be the service's own, before any request goes out.
#pragma once

#include <string>

#include "utils/LockFileSharing.h"
#include "utils/UserGroups.h"

namespace vexa {

// The users whose files and processes a client takes for the service's
// besides root and itself. The service is shared by the members of one group,
// so whichever member's application came first may have started it.
struct ServiceTrust {
    // api_settings.service_user: a user name or a decimal uid; "" for none; a
    // name that names no user adds nobody.
    std::string serviceUser;
    // security_settings.user_group of the installation: its members are
    // trusted ("" for the default group); a group that does not exist adds
    // nobody.
    std::string group;

    // The group's rule for the shared files, with the service user trusted.
    LockFileSharing sharing() const { return LockFileSharing(group, serviceUser); }
};

// `serviceUser` and the group configured in the installation's service
// configuration file (LockFileSharing::installationGroup), the same file and
// default the service gives its lock files and sockets by.
ServiceTrust serviceTrustOf(const std::string& serviceUser);

// True when files and processes of user `uid` may be taken for the
// service's: root, this process's effective user, the service user, or a
// member of the group (by the user and group databases). Thread-safe.
bool isTrustedServiceUser(unsigned uid, const ServiceTrust& trust);

// True for the users no member of the group can act as: root, this
// process's effective user and the service user. Where the service's process
// cannot be seen, only a listener of theirs is taken for the service.
bool isUnfakeableServiceUser(unsigned uid, const ServiceTrust& trust);

// ", which is neither root, this user, the configured service user nor a
// member of group G": the tail of every refusal of a user.
std::string untrustedUserReason(const ServiceTrust& trust);

// True when this process may use the service: it runs as root or as the
// service user, or has the group among its own groups (as the kernel judges
// access to the group's files). A group that does not exist keeps nobody
// out. Otherwise false with the reason, naming the group, in `*why`.
bool mayUseService(const ServiceTrust& trust, std::string* why);

// Checks a connection made to the socket at `socketPath`: the path must be a
// socket itself (a symbolic link or any other kind of file is refused),
// owned by a trusted user, in a directory of a trusted user that nobody
// outside the group may write to (LockFileSharing::socketDirectoryTrusted),
// and the process at the other end must run as a trusted user (see
// isTrustedServiceUser). True when the peer may be trusted; otherwise false
// with the reason in `*why` (when not null). Thread-safe; never throws.
bool verifyServicePeer(int connectionFd, const std::string& socketPath, const ServiceTrust& trust, std::string* why);

}  // namespace vexa
