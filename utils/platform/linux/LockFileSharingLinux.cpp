/*
 * Decides whether the service's shared files (the lock file, the socket directory and stale
 * sockets) may be used by this process, and carries out takeovers and replacements. Owners are
 * classed against the effective uid as this user, root, a trusted member (the service user or the
 * configured group), or a stranger. factsOf and pathFacts gather SharedFileFacts: the owner class,
 * whether group and mode match what the service ships, and whether the entry may be removed.
 * decideSharedFileUse turns those facts into an action, and prepareSocketDirectory repeats that
 * decision a bounded number of times. Refusals are logged with a remedy for an administrator.
 */
#include "utils/LockFileSharing.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "utils/GlobalMutex.h"
#include "utils/Log.h"
#include "utils/UserGroups.h"
#include "utils/platform/linux/SocketLinux.h"

namespace vexa {

// Trusted means root, this effective user, the service user when it exists, or a member of gid_
// when the group exists.
bool LockFileSharing::isTrustedOwner(unsigned uid) const {
    if (uid == 0 || uid == ::geteuid()) {
        return true;
    }
    if (serviceUserExists_ && uid == serviceUid_) {
        return true;
    }
    return groupExists_ && isUserInGroup(uid, gid_);
}

// Root may change any file, and any other user only a file it owns.
bool LockFileSharing::mayChangeFileOf(unsigned owner) {
    const unsigned self = ::geteuid();
    return self == 0 || owner == self;
}

bool LockFileSharing::mayUseService(std::string* why) const {
    const unsigned self = ::geteuid();
    // Use is allowed for root, for the service user, when no group is configured, or when gid_ is
    // among this process's groups. `why` is filled only on refusal and only when non-null.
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

// Self is tested before root, so a process running as root that owns the file gets kSelf, not
// kRoot.
SharedFileFacts::Owner LockFileSharing::ownerOf(unsigned uid) const {
    if (uid == ::geteuid()) {
        return SharedFileFacts::Owner::kSelf;
    }
    if (uid == 0) {
        return SharedFileFacts::Owner::kRoot;
    }
    return isTrustedOwner(uid) ? SharedFileFacts::Owner::kMember : SharedFileFacts::Owner::kStranger;
}

namespace {

// Whether this process may remove or rename the entry at `path`, owned by
// `owner`, as its directory's mode and sticky bit allow.
bool entryRemovable(const std::string& path, unsigned owner) {
    // Root may remove anything.
    const unsigned self = ::geteuid();
    if (self == 0) {
        return true;
    }
    const std::string parent = IPC::sys::parentDirectory(path);
    struct stat dir;
    // Others need write and search access to the parent, checked with the effective ids
    // (AT_EACCESS).
    if (::stat(parent.c_str(), &dir) != 0 || ::faccessat(AT_FDCWD, parent.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
        return false;
    }
    // In a sticky directory only the entry's owner or the directory's owner may remove it. For
    // example, in a 1777 directory owned by root, an entry of uid 1001 is not removable by uid
    // 1000.
    return (dir.st_mode & S_ISVTX) == 0 || owner == self || dir.st_uid == self;
}

// Group rwx, nothing for others, no sticky bit: any member may replace an
// entry, nobody else may reach one. The owner's bits and setgid are free.
bool isGroupOnlyDirectoryMode(unsigned mode) {
    // The mask covers the sticky, group and other bits. 0770 and 02770 both give 070 and pass.
    // 01770 gives 01070 and 0775 gives 075, so both fail.
    return (mode & 01077) == 070;
}

// A directory mode of 040770 prints as "0770".
std::string octal(unsigned mode) {
    char text[16];
    std::snprintf(text, sizeof(text), "0%o", mode & 07777);
    return text;
}

std::string describeGroup(unsigned gid) {
    // An entry too large for the fixed buffer, or an unknown gid, falls back to the bare number.
    char buffer[4096];
    struct group entry;
    struct group* found = nullptr;
    if (::getgrgid_r(static_cast<gid_t>(gid), &entry, buffer, sizeof(buffer), &found) == 0 && found != nullptr) {
        return std::string(found->gr_name) + " (" + std::to_string(gid) + ")";
    }
    return std::to_string(gid);
}

const char* kindOf(unsigned mode) {
    if (S_ISLNK(mode)) {
        return "a symbolic link";
    }
    if (S_ISDIR(mode)) {
        return "a directory";
    }
    if (S_ISFIFO(mode)) {
        return "a FIFO";
    }
    if (S_ISSOCK(mode)) {
        return "a socket";
    }
    // Character and block devices fall through to "a special file".
    return S_ISREG(mode) ? "a regular file" : "a special file";
}

}  // namespace

SharedFileFacts LockFileSharing::factsOf(SharedFileFacts::Actor actor, bool directory, const std::string& path,
                                         unsigned uid, unsigned gid, unsigned mode) const {
    SharedFileFacts facts;
    facts.actor = actor;
    facts.actorIsRoot = ::geteuid() == 0;
    facts.directory = directory;
    facts.entry = SharedFileFacts::Entry::kExpected;
    facts.owner = ownerOf(uid);
    // With no configured group, any group counts as shipped.
    const bool groupShipped = !groupExists_ || gid == gid_;
    // A directory must have the group-only mode. A file's permission bits must equal
    // kSharedFileMode exactly.
    facts.shipped = groupShipped && (directory ? isGroupOnlyDirectoryMode(mode)
                                               : (mode & 07777) == static_cast<unsigned>(kSharedFileMode));
    // Removability is judged by the entry's parent directory and this process's effective uid.
    facts.removable = entryRemovable(path, uid);
    return facts;
}

SharedFileFacts LockFileSharing::pathFacts(const std::string& path, bool directory, SharedFileFacts::Actor actor,
                                           struct stat* st) const {
    // lstat judges a link itself. A link is then neither a directory nor a regular file, so it
    // ends up as kOther below.
    if (::lstat(path.c_str(), st) != 0) {
        // Something this process cannot even look at is not usable.
        SharedFileFacts facts;
        facts.actor = actor;
        facts.actorIsRoot = ::geteuid() == 0;
        facts.directory = directory;
        // ENOENT marks the entry as missing, which can be created. Any other lstat error marks it
        // as something else.
        facts.entry = errno == ENOENT ? SharedFileFacts::Entry::kMissing : SharedFileFacts::Entry::kOther;
        facts.usable = false;
        return facts;
    }
    SharedFileFacts facts = factsOf(actor, directory, path, st->st_uid, st->st_gid, st->st_mode);
    if (!(directory ? S_ISDIR(st->st_mode) : S_ISREG(st->st_mode))) {
        facts.entry = SharedFileFacts::Entry::kOther;
    }
    return facts;
}

SharedFileFacts LockFileSharing::lockFileFacts(GlobalMutex& file, SharedFileFacts::Actor actor, unsigned* owner) const {
    unsigned uid = 0;
    unsigned gid = 0;
    unsigned mode = 0;
    // ownership() fails when the mutex is not open. The facts then come from the path, are forced
    // unusable, and *owner is left untouched.
    if (!file.ownership(&uid, &gid, &mode)) {
        struct stat st;
        SharedFileFacts facts = pathFacts(file.getPath(), false, actor, &st);
        facts.usable = false;
        return facts;
    }
    *owner = uid;
    // GlobalMutex opens nothing but a regular file.
    return factsOf(actor, false, file.getPath(), uid, gid, mode);
}

// Each message tells why the file is unusable, in order: cannot be examined, not a regular file,
// or wrong owner, group and mode. An untrusted owner gets the untrusted reason and a removal
// remedy. A trusted one gets chgrp and chmod commands, removal, or a root start.
std::string LockFileSharing::unusableLockFile(GlobalMutex& file) const {
    const std::string& path = file.getPath();
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) {
        return "lock file " + path + " cannot be made or looked at by user " + describeUser(::geteuid());
    }
    if (!S_ISREG(st.st_mode)) {
        return "lock file " + path + " is " + kindOf(st.st_mode) + " of user " + describeUser(st.st_uid) +
               ", not a regular file; an administrator can remove it";
    }
    std::string text = "lock file " + path + " of user " + describeUser(st.st_uid) + ", group " +
                       describeGroup(st.st_gid) + ", mode " + octal(st.st_mode) + ", cannot be opened by user " +
                       describeUser(::geteuid());
    if (!isTrustedOwner(st.st_uid)) {
        return text + untrustedReason() + foreignFileRemedy(path);
    }
    return text + "; its owner can give it group " + group_ + " and mode 0660 (chgrp " + group_ + " " + path +
           "; chmod 0660 " + path + "), an administrator can remove it, or start the service as root (" +
           rootStartCommand() + "), which takes it over";
}

bool LockFileSharing::takeOverLockFile(GlobalMutex& file, unsigned owner) const {
    // Giving the file to uid 0 needs root. errno is saved before the log call can change it.
    if (!file.changeOwner(0)) {
        const int err = errno;
        LOGE("Error: Lock file %s of user %s cannot be taken over. errno = %d [%s].", file.getPath(),
             describeUser(owner), err, strerror(err));
        return false;
    }
    // The group and mode are set through the already open descriptor. Success here does not affect
    // the return value, since the takeover counts once root owns the file.
    file.updateAccessAttribute(group_, "", kSharedFileMode);
    if (isTrustedOwner(owner)) {
        LOGW("Warning: Lock file %s was owned by user %s; it has been taken over (owner root, group %s, mode 0660).",
             file.getPath(), describeUser(owner), group_);
    } else {
        LOGW("Warning: Lock file %s was owned by user %s, who is not a member of group %s; it has been taken over.",
             file.getPath(), describeUser(owner), group_);
    }
    return true;
}

bool LockFileSharing::replaceLockFile(GlobalMutex& file) {
    // An open mutex replaces its file through replaceFile, which unlinks the path only while it
    // still names the open inode.
    if (file.isOpen()) {
        return file.replaceFile();
    }
    // Never opened: only the entry at the path goes.
    if (::unlink(file.getPath().c_str()) != 0 && errno != ENOENT) {
        return false;
    }
    file.reopen();
    return true;
}

bool LockFileSharing::clearStaleSocket(const std::string& path) const {
    // lstat finding nothing means there is nothing to clear, and that counts as success.
    IPC::sys::removeMovedAside(path);
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) {
        return true;
    }
    // clearName failing means the socket stays, and the log names its owner and a remedy.
    if (IPC::sys::clearName(path) < 0) {
        const int err = errno;
        const unsigned owner = st.st_uid;
        LOGE("Error: Socket %s is owned by user %s%s and cannot be replaced. errno = %d [%s]%s.", path,
             describeUser(owner), isTrustedOwner(owner) ? std::string() : untrustedReason(), err, strerror(err),
             foreignFileRemedy(path));
        return false;
    }
    // Replacing the socket of a trusted owner is silent, and only an untrusted owner's socket is
    // reported.
    if (!isTrustedOwner(st.st_uid)) {
        LOGW("Warning: Socket %s was owned by user %s, who is not a member of group %s; it has been replaced.", path,
             describeUser(st.st_uid), group_);
    }
    return true;
}

bool LockFileSharing::prepareSocketDirectory(const std::string& path) const {
    // Bounded: each round handles what someone else put there meanwhile.
    for (int attempt = 0; attempt < 3; ++attempt) {
        struct stat st;
        const SharedFileFacts facts = pathFacts(path, true, SharedFileFacts::Actor::kService, &st);
        switch (decideSharedFileUse(facts)) {
            case SharedFileUse::kUse:
                return true;
            case SharedFileUse::kCreate:
                // 0700 until it has its group and mode: nobody else uses it half made.
                if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
                    const int err = errno;
                    LOGE("Error: Socket directory %s cannot be made. errno = %d [%s].", path, err, strerror(err));
                    return false;
                }
                continue;
            case SharedFileUse::kShare:
                return takeSocketDirectory(path, st.st_uid, false);
            case SharedFileUse::kTakeOver:
                return takeSocketDirectory(path, st.st_uid, true);
            case SharedFileUse::kReplace:
                // Unlinking a directory fails here. ENOENT means the entry is already gone.
                if (::unlink(path.c_str()) == 0 || errno == ENOENT) {
                    LOGW("Warning: %s was not a directory; it has been replaced by the socket directory.", path);
                    continue;
                }
                // Breaking out of the switch leads to the refusal message below, then false.
                break;
            case SharedFileUse::kRefuse:
                break;
        }
        // The message depends on the refusal: wrong kind of entry, a stranger owner, or wrong mode
        // and group.
        if (facts.entry != SharedFileFacts::Entry::kExpected) {
            LOGE("Error: %s is not a directory but a file of user %s, and cannot be replaced%s.", path,
                 describeUser(st.st_uid), foreignFileRemedy(path));
        } else if (facts.owner == SharedFileFacts::Owner::kStranger) {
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
    LOGE("Error: Socket directory %s keeps changing; the service cannot start.", path);
    return false;
}

bool LockFileSharing::takeSocketDirectory(const std::string& path, unsigned owner, bool toRoot) const {
    // Through a descriptor of the directory itself, not a name someone
    // could swap meanwhile.
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // Each step runs only if the one before succeeded, so a failed step skips the rest.
    bool done = fd >= 0;
    // Another user's directory becomes root's: its former owner could
    // otherwise change its mode and lock every member out.
    if (done && toRoot) {
        done = ::fchown(fd, 0, static_cast<gid_t>(-1)) == 0;
    }
    // With no configured group only the mode is set.
    if (done && groupExists_) {
        done = ::fchown(fd, static_cast<uid_t>(-1), gid_) == 0;
    }
    if (done) {
        done = ::fchmod(fd, kSocketDirectoryMode) == 0;
    }
    // errno is read before close, which could overwrite it.
    const int err = errno;
    if (fd >= 0) {
        ::close(fd);
    }
    if (!done) {
        LOGE("Error: Socket directory %s cannot be given group %s and mode 0770. errno = %d [%s].", path, group_, err,
             strerror(err));
        return false;
    }
    // Sharing the directory without a takeover logs nothing. A takeover warns and says whether the
    // former owner was trusted.
    if (toRoot && !isTrustedOwner(owner)) {
        LOGW(
            "Warning: Socket directory %s was owned by user %s, who is not a member of group %s; it has been taken "
            "over.",
            path, describeUser(owner), group_);
    } else if (toRoot) {
        LOGW(
            "Warning: Socket directory %s was owned by user %s; it has been taken over (owner root, group %s, mode "
            "0770).",
            path, describeUser(owner), group_);
    }
    return true;
}

// The checks run in order: lstat must succeed, so a link is refused as not a directory; the owner
// must be trusted; then writability is checked. A sticky directory passes the writability check.
// Otherwise no write bit for others is allowed, and a group write bit only when the group is gid_.
// For example, 0775 with group gid_ passes, 0777 fails, and 01777 passes.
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
