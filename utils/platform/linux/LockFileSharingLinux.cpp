#include "utils/LockFileSharing.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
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

namespace {

// Group rwx, nothing for others, no sticky bit: any member may replace an
// entry, nobody else may reach one. The owner's bits and setgid are free.
bool isGroupOnlyDirectoryMode(unsigned mode) {
    return (mode & 01077) == 070;
}

std::string octal(unsigned mode) {
    char text[16];
    std::snprintf(text, sizeof(text), "0%o", mode & 07777);
    return text;
}

}  // namespace

bool LockFileSharing::prepareSocketDirectory(const std::string& path) const {
    // Bounded: each round handles what someone else put there meanwhile.
    for (int attempt = 0; attempt < 3; ++attempt) {
        struct stat st;
        if (::lstat(path.c_str(), &st) != 0) {
            // 0700 until it has its group and mode: nobody else uses it half made.
            if ((errno == ENOENT && ::mkdir(path.c_str(), 0700) == 0) || errno == EEXIST) {
                continue;
            }
            const int err = errno;
            LOGE("Error: Socket directory %s cannot be made. errno = %d [%s].", path, err, strerror(err));
            return false;
        }
        if (!S_ISDIR(st.st_mode)) {
            if (mayChangeFileOf(st.st_uid) && ::unlink(path.c_str()) == 0) {
                LOGW("Warning: %s was not a directory; it has been replaced by the socket directory.", path);
                continue;
            }
            LOGE("Error: %s is not a directory but a file of user %s, and cannot be replaced%s.", path,
                 describeUser(st.st_uid), foreignFileRemedy(path));
            return false;
        }
        const bool trusted = isTrustedOwner(st.st_uid);
        if (trusted && (!groupExists_ || st.st_gid == gid_) && isGroupOnlyDirectoryMode(st.st_mode)) {
            return true;
        }
        if (!mayChangeFileOf(st.st_uid)) {
            if (!trusted) {
                LOGE("Error: %s.", refusalOf("Socket directory", path, st.st_uid));
            } else {
                LOGE(
                    "Error: Socket directory %s of user %s has mode %s and group id %u, not mode 0770 and group %s, "
                    "and only its owner or an administrator can change that%s.",
                    path, describeUser(st.st_uid), octal(st.st_mode), static_cast<unsigned>(st.st_gid), group_,
                    foreignFileRemedy(path));
            }
            return false;
        }
        return takeSocketDirectory(path, st.st_uid, trusted);
    }
    LOGE("Error: Socket directory %s keeps changing; the service cannot start.", path);
    return false;
}

bool LockFileSharing::takeSocketDirectory(const std::string& path, unsigned owner, bool trusted) const {
    // Through a descriptor of the directory itself, not a name someone
    // could swap meanwhile.
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    bool done = fd >= 0;
    // A stranger's directory (only root gets here with one) becomes root's.
    if (done && !trusted) {
        done = ::fchown(fd, 0, static_cast<gid_t>(-1)) == 0;
    }
    if (done && groupExists_) {
        done = ::fchown(fd, static_cast<uid_t>(-1), gid_) == 0;
    }
    if (done) {
        done = ::fchmod(fd, kSocketDirectoryMode) == 0;
    }
    const int err = errno;
    if (fd >= 0) {
        ::close(fd);
    }
    if (!done) {
        LOGE("Error: Socket directory %s cannot be given group %s and mode 0770. errno = %d [%s].", path, group_, err,
             strerror(err));
        return false;
    }
    if (!trusted) {
        LOGW(
            "Warning: Socket directory %s was owned by user %s, who is not a member of group %s; it has been taken "
            "over.",
            path, describeUser(owner), group_);
    }
    return true;
}

bool LockFileSharing::socketDirectoryTrusted(const std::string& path, std::string* why) const {
    struct stat st;
    std::string reason;
    if (::lstat(path.c_str(), &st) != 0) {
        reason = path + " cannot be read: errno = " + std::to_string(errno) + " [" + strerror(errno) + "]";
    } else if (!S_ISDIR(st.st_mode)) {
        reason = path + " is not a directory";
    } else if (!isTrustedOwner(st.st_uid)) {
        reason = refusalOf("the socket directory", path, st.st_uid);
    } else if ((st.st_mode & S_ISVTX) == 0 &&
               ((st.st_mode & S_IWOTH) != 0 || ((st.st_mode & S_IWGRP) != 0 && !(groupExists_ && st.st_gid == gid_)))) {
        reason = "the socket directory " + path + " (mode " + octal(st.st_mode) +
                 ") may be written by users outside group " + group_ + foreignFileRemedy(path);
    } else {
        return true;
    }
    if (why != nullptr) {
        *why = reason;
    }
    return false;
}

}  // namespace vexa
