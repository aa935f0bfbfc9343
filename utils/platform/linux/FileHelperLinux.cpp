/*
 * Linux file helpers: whole-file reads, appends, exclusive creation, existence and executability
 * checks, and group and mode changes that never follow a symbolic link. A path-based attribute
 * change runs in a fixed order. openForChange opens the entry itself with O_PATH and O_NOFOLLOW,
 * then admits only sockets and regular files with a single link. The group is set through fchownat
 * on that descriptor, and the mode through the descriptor's /proc link. FdCloser closes each
 * descriptor once its open has succeeded, and failures are logged with errno left set for the
 * caller.
 */
#include "utils/FileHelper.h"

#include "utils/Log.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Closes a descriptor at scope end.
class FdCloser {
public:
    // A negative descriptor is accepted and never closed, so a failed open may be wrapped too.
    explicit FdCloser(int fd) : fd_(fd) {}
    ~FdCloser() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    // Copying is refused so that each descriptor is closed exactly once.
    FdCloser(const FdCloser&) = delete;
    FdCloser& operator=(const FdCloser&) = delete;

private:
    int fd_;
};

// Opens the entry itself (never a link's target) for attribute changes. On
// failure returns -1 with errno set; a symbolic link gives ELOOP.
int openEntryNoFollow(const char* path) {
    // With O_PATH, O_NOFOLLOW does not fail on a link; it opens the link itself. That is why the
    // S_ISLNK check below is needed.
    int fd = ::open(path, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        // close may overwrite errno, so the fstat error is saved and restored for the caller.
        int saved = errno;
        ::close(fd);
        errno = saved;
        return -1;
    }
    if (S_ISLNK(st.st_mode)) {
        ::close(fd);
        errno = ELOOP;
        return -1;
    }
    return fd;
}

// Which entries may have their group and mode changed: a socket, or a regular
// file with a single link.
bool isChangeableEntry(int fd, const char* path) {
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        LOGE("Error: cannot read status of %s. errno = %d [%s]", path, errno, strerror(errno));
        return false;
    }
    if (S_ISSOCK(st.st_mode)) {
        return true;
    }
    if (!S_ISREG(st.st_mode)) {
        LOGE("Error: %s is not a regular file or socket.", path);
        errno = EINVAL;
        return false;
    }
    // A second link means the same inode can be reached under another name, and that name would
    // see the change as well.
    if (st.st_nlink > 1) {
        LOGE("Error: %s has more than one link; its attributes are left unchanged.", path);
        errno = EPERM;
        return false;
    }
    return true;
}

// Opens `path` for an attribute change, logging why it cannot be changed.
int openForChange(const char* path) {
    int fd = openEntryNoFollow(path);
    if (fd < 0) {
        if (errno == ENOENT) {
            LOGE("Error: file %s doesn't exist.", path);
        } else if (errno == ELOOP) {
            LOGE("Error: %s is a symbolic link; refused.", path);
        } else {
            LOGE("Error: cannot open %s. errno = %d [%s]", path, errno, strerror(errno));
        }
        return -1;
    }
    if (!isChangeableEntry(fd, path)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Group id by name; false when the group is unknown.
bool lookupGroupId(const char* group, gid_t* gid) {
    // sysconf gives -1 when the system sets no limit, and 16384 bytes are used then.
    long bufSize = ::sysconf(_SC_GETGR_R_SIZE_MAX);
    std::vector<char> buf(bufSize > 0 ? static_cast<size_t>(bufSize) : 16384);
    struct group entry;
    struct group* found = nullptr;
    // ERANGE means the buffer is too small, so it doubles until the entry fits (for example 1024,
    // then 2048, then 4096). Any other error ends the loop with found still null, which reads as
    // an unknown group.
    while (::getgrnam_r(group, &entry, buf.data(), buf.size(), &found) == ERANGE) {
        buf.resize(buf.size() * 2);
    }
    if (found == nullptr) {
        return false;
    }
    *gid = found->gr_gid;
    return true;
}

// Group change on a descriptor from openEntryNoFollow (O_PATH) or a normal
// open; a null group asks the system for no change.
bool changeGroupOnFd(int fd, const char* group) {
    // An id of -1 tells fchownat to leave that id alone, so the owner never changes and a null
    // group changes nothing.
    gid_t gid = static_cast<gid_t>(-1);
    if (group != nullptr && !lookupGroupId(group, &gid)) {
        LOGE("Error: Cannot get group id of group: %s\n", group);
        return false;
    }
    // An empty path with AT_EMPTY_PATH acts on the descriptor itself, and this also works on
    // O_PATH descriptors.
    return ::fchownat(fd, "", static_cast<uid_t>(-1), gid, AT_EMPTY_PATH) == 0;
}

// Mode change on a descriptor from openEntryNoFollow. fchmod refuses O_PATH
// descriptors; the /proc link names the very inode the descriptor holds.
bool changeModeOnPathFd(int fd, int mode) {
    // For descriptor 7 this is "/proc/self/fd/7". chmod follows that link to the inode the
    // descriptor holds, not to the name that was opened.
    std::string link = "/proc/self/fd/" + std::to_string(fd);
    return ::chmod(link.c_str(), static_cast<mode_t>(mode)) == 0;
}

// An empty string logs as "no_change". The pointer is valid only while `text` lives.
const char* orNoChange(const std::string& text) {
    return text.empty() ? "no_change" : text.c_str();
}

}  // namespace

// A null or empty path gives false. stat follows links, so a link to an existing file counts as
// existing.
bool FileHelper::exist(const char* path) {
    struct stat st;
    return path != nullptr && path[0] != '\0' && ::stat(path, &st) == 0;
}

char* FileHelper::readFile(const char* path, unsigned long* size) {
    if (path == nullptr || size == nullptr) {
        return nullptr;
    }
    // O_NONBLOCK keeps the open of a FIFO from waiting for a writer. Anything other than a regular
    // file is then rejected.
    int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    struct stat st;
    const bool opened = fd >= 0 && ::fstat(fd, &st) == 0;
    if (!opened || !S_ISREG(st.st_mode)) {
        // The caller's line names errno: it must say why, not what the
        // logging left behind.
        int error = errno;
        if (opened) {
            // The file opened but is not regular: a directory gives EISDIR, and any other kind
            // gives EINVAL.
            error = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        }
        if (fd >= 0) {
            ::close(fd);
        }
        LOGE("failed to open file %s", path);
        errno = error;
        return nullptr;
    }
    FdCloser closer(fd);
    // The size is fixed at fstat time. A file that later shrinks gives a short read and fails, and
    // one that grows is read only up to this length.
    unsigned long length = static_cast<unsigned long>(st.st_size);
    // An empty file still gets a 1-byte allocation, so the result is non-null with size 0. The
    // caller releases it with free.
    char* buffer = static_cast<char*>(std::malloc(length > 0 ? length : 1));
    if (buffer == nullptr) {
        LOGE("failed to malloc buffer with %d bytes", length);
        return nullptr;
    }
    unsigned long done = 0;
    while (done < length) {
        ssize_t n = ::read(fd, buffer + done, length - done);
        // An interrupted read is retried. End of file or any other error stops the loop.
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        done += static_cast<unsigned long>(n);
    }
    // A short read frees the buffer and leaves *size untouched.
    if (done < length) {
        const int error = errno;
        LOGE("failed to read file %s with %d bytes", path, length);
        std::free(buffer);
        errno = error;
        return nullptr;
    }
    *size = length;
    return buffer;
}

namespace {

// Runs `change` on the entry at `path` opened without following links; false
// when the path is null or cannot be opened so.
template <typename Change>
bool changeWithoutFollowing(const char* path, Change change) {
    // Invalid path: errno = EINVAL, so callers see the same errno convention as the other
    // failures.
    if (path == nullptr) {
        errno = EINVAL;
        return false;
    }
    int fd = openForChange(path);
    if (fd < 0) {
        return false;
    }
    // The descriptor is closed after `change` runs, whatever it returns.
    FdCloser closer(fd);
    return change(fd);
}

}  // namespace

// `user` is ignored, so only the group can change. The entry must still open and pass the checks,
// even when the group is null.
bool FileHelper::changeFileOwner(const char* path, const char* user, const char* group) {
    (void)user;
    return changeWithoutFollowing(path, [group](int fd) { return changeGroupOnFd(fd, group); });
}

bool FileHelper::changeFileMode(const char* path, int mode) {
    // A negative mode leaves the mode alone. A missing or refused entry still gives false.
    return changeWithoutFollowing(path, [mode](int fd) { return mode < 0 || changeModeOnPathFd(fd, mode); });
}

// An empty group or a negative mode leaves that attribute unchanged, and `user` only appears in
// the log. The group is set before the mode, so a failed mode change leaves the new group in
// place.
bool FileHelper::updateAccessAttribute(const char* path, const std::string& group, const std::string& user, int mode) {
    if (path == nullptr) {
        errno = EINVAL;
        LOGE("Error: Failed to set owner to file: %s", "(null)");
        return false;
    }
    int fd = openForChange(path);
    if (fd < 0) {
        LOGE("Error: Failed to set owner to file: %s", path);
        return false;
    }
    FdCloser closer(fd);
    if (!changeGroupOnFd(fd, group.empty() ? nullptr : group.c_str())) {
        LOGE("Error: Failed to set owner to file: %s", path);
        return false;
    }
    if (mode >= 0 && !changeModeOnPathFd(fd, mode)) {
        LOGE("Error: Failed to set owner and mode to file: %s", path);
        return false;
    }
    LOGI("Set file:%s owner: user-'%s', group-'%s', mode-'0%o'", path, orNoChange(user), orNoChange(group), mode);
    return true;
}

// The caller's descriptor must name a regular file with exactly one link. The mode goes through
// fchmod, which needs a descriptor that was not opened with O_PATH.
bool FileHelper::updateAccessAttribute(int fd, const char* path, const std::string& group, const std::string& user,
                                       int mode) {
    const char* name = path != nullptr ? path : "(null)";
    struct stat st;
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) {
        LOGE("Error: Failed to set owner to file: %s", name);
        return false;
    }
    if (!changeGroupOnFd(fd, group.empty() ? nullptr : group.c_str())) {
        LOGE("Error: Failed to set owner to file: %s", name);
        return false;
    }
    if (mode >= 0 && ::fchmod(fd, static_cast<mode_t>(mode)) != 0) {
        LOGE("Error: Failed to set owner and mode to file: %s", name);
        return false;
    }
    LOGI("Set file:%s owner: user-'%s', group-'%s', mode-'0%o'", name, orNoChange(user), orNoChange(group), mode);
    return true;
}

bool FileHelper::createNewFile(const std::string& path, int mode) {
    // O_EXCL fails on any existing entry, a link included, so only a brand-new file is made. The
    // process umask still trims `mode`.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(mode));
    if (fd < 0) {
        LOGE("Error: cannot create file %s. errno = %d [%s]", path, errno, strerror(errno));
        return false;
    }
    ::close(fd);
    return true;
}

long FileHelper::appendToFile(const std::string& path, const std::string& text) {
    // O_NONBLOCK keeps the open of a FIFO from waiting, and fstat then rejects anything that is
    // not regular.
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        return -1;
    }
    FdCloser closer(fd);
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        return -1;
    }
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        done += static_cast<size_t>(n);
    }
    // Returns the bytes actually written, which may be fewer than the text on a write error. -1
    // comes only from the open or type check.
    return static_cast<long>(done);
}

bool FileHelper::isExecutableFile(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Any descriptor other than 0 is returned as is.
int FileHelper::moveOffZero(int fd) {
    if (fd != 0) {
        return fd;
    }
    // Descriptor 0 is duplicated to the lowest free number of 1 or above, marked close-on-exec,
    // and then closed. If the duplication fails, 0 is closed anyway and -1 is returned.
    int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 1);
    ::close(fd);
    return moved;
}
