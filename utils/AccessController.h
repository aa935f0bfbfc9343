// The access attribute (group, mode) the service gives its lock files and
// sockets, so that members of one group can use them.
#pragma once

#include "utils/LockFileSharing.h"
#include "utils/Singleton.h"

#include <string>
#include <tuple>

namespace vexa {

class GlobalMutex;

// (group, user, mode): the form getAccessAttribute hands to the socket layer.
using AccessAttribute = std::tuple<std::string, std::string, int>;

// The process-wide attribute, reached through
// Singleton<AccessController>::instance(); separate instances are allowed
// (tests). Starts as user "", the default sharing group ("users") and mode
// 0660 (see LockFileSharing).
//
// No lock: it is set once at start-up, before any socket is created, and only
// read afterwards. Callers that set it later must not race with readers.
class AccessController {
public:
    AccessController() = default;

    // Replaces all three. The service passes an empty user, the configured
    // group (security_settings.user_group) and 0660.
    void setAccessAttribute(std::string user, std::string group, int mode);

    // Returns (group, user, mode).
    AccessAttribute getAccessAttribute() const;

    // Applies the current attribute to the file at `path` (see
    // FileHelper::updateAccessAttribute: a symbolic link is refused). False
    // with an "Error: " line on failure.
    bool updateAccessAttribute(const char* path) const;

    // Applies the current attribute to an open lock file through its
    // descriptor. Prefer this for lock files: the file changed is the one
    // that is locked, whatever happens to the path meanwhile.
    bool updateAccessAttribute(GlobalMutex& mutex) const;

private:
    std::string user_;
    std::string group_ = kDefaultSharingGroup;
    int mode_ = kSharedFileMode;
};

}  // namespace vexa
