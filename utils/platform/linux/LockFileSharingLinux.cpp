#include "utils/LockFileSharing.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "utils/Log.h"
#include "utils/UserGroups.h"

namespace vexa {

bool LockFileSharing::isTrustedOwner(unsigned uid) const {
    if (uid == 0 || uid == ::geteuid()) {
        return true;
    }
    if (serviceUserExists_ && uid == serviceUid_) {
        return true;
    }
    return groupExists_ && isUserInGroup(uid, gid_);
}

bool LockFileSharing::mayChangeFileOf(unsigned owner) {
    const unsigned self = ::geteuid();
    return self == 0 || owner == self;
}

bool LockFileSharing::mayUseService(std::string* why) const {
    const unsigned self = ::geteuid();
    if (self == 0 || (serviceUserExists_ && serviceUid_ == self) || !groupExists_ || processHasGroup(gid_)) {
        return true;
    }
    if (why != nullptr) {
        *why = "user " + describeUser(self) + " is not a member of group " + group_ +
               ", the group that shares the VEXA Service; an administrator can add the user to group " + group_ +
               ", or set security_settings.user_group in " + installationConfigPath() +
               " to a group of the user (then log in again)";
    }
    return false;
}

bool LockFileSharing::clearStaleSocket(const std::string& path) const {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) {
        return true;
    }
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        const int err = errno;
        const unsigned owner = st.st_uid;
        LOGE("Error: Socket %s is owned by user %s%s and cannot be replaced. errno = %d [%s]%s.", path,
             describeUser(owner), isTrustedOwner(owner) ? std::string() : untrustedReason(), err, strerror(err),
             foreignFileRemedy(path));
        return false;
    }
    if (!isTrustedOwner(st.st_uid)) {
        LOGW("Warning: Socket %s was owned by user %s, who is not a member of group %s; it has been replaced.", path,
             describeUser(st.st_uid), group_);
    }
    return true;
}

}  // namespace vexa
