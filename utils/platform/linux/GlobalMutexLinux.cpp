#include "utils/GlobalMutex.h"

#include "utils/FileHelper.h"
#include "utils/Log.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <sys/sysmacros.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vexa {

GlobalMutex::GlobalMutex(std::string path, bool closeOnExec) : path_(std::move(path)), closeOnExec_(closeOnExec) {
    if (!path_.empty()) {
        MutexLock hold(mutex_);
        fd_ = openLockFile(path_, closeOnExec, &openError_);
    }
}

GlobalMutex::~GlobalMutex() {
    MutexLock hold(mutex_);
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    for (int fd : replaced_) {
        ::close(fd);
    }
}

// Lock files live in a world-writable directory: never follow a link planted
// there, and only ever lock a regular file. The descriptor is created
// close-on-exec so no fork in another thread can leak it before the flag is
// settled.
int GlobalMutex::openLockFile(const std::string& path, bool closeOnExec, int* error) {
    *error = 0;
    // An existing file is opened without O_CREAT: with protected_regular
    // set, O_CREAT on another user's file in a sticky directory is refused
    // even though the file may be read.
    const int flags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
    int fd = -1;
    for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
        fd = ::open(path.c_str(), flags);
        if (fd < 0 && errno == ENOENT) {
            fd = ::open(path.c_str(), flags | O_CREAT | O_EXCL, 0660);
        }
        if (fd >= 0 || (errno != ENOENT && errno != EEXIST)) {
            break;
        }
    }
    if (fd < 0) {
        int err = errno;
        *error = err;
        LOGE("Error: Open GlobalMutex %s failed. errno = %d [%s]", path, err, strerror(err));
        return -1;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        *error = EINVAL;
        LOGE("Error: Open GlobalMutex %s failed. errno = %d [%s]", path, EINVAL, "not a regular file");
        return -1;
    }
    if (!closeOnExec) {
        int flags = ::fcntl(fd, F_GETFD);
        if (flags >= 0) {
            ::fcntl(fd, F_SETFD, flags & ~FD_CLOEXEC);
        }
    }
    return fd;
}

namespace {

// flock that goes on after an interrupting signal; 0 or -1 with errno.
int flockRetry(int fd, int operation) {
    int rc;
    do {
        rc = ::flock(fd, operation);
    } while (rc != 0 && errno == EINTR);
    return rc;
}

}  // namespace

bool GlobalMutex::lock() {
    MutexLock hold(mutex_);
    if (fd_ < 0) {
        LOGE("Error: GlobalMutex %s is not initialized.", path_);
        return false;
    }
    if (flockRetry(fd_, LOCK_EX) != 0) {
        int err = errno;
        LOGE("Error: Lock GlobalMutex(%s) failed. errno = %d [%s]", path_, err, strerror(err));
        return false;
    }
    return true;
}

bool GlobalMutex::trylock() {
    MutexLock hold(mutex_);
    if (fd_ < 0) {
        LOGE("Error: GlobalMutex %s is not initialized.", path_);
        return false;
    }
    return flockRetry(fd_, LOCK_EX | LOCK_NB) == 0;
}

void GlobalMutex::unlock() {
    MutexLock hold(mutex_);
    if (fd_ >= 0) {
        ::flock(fd_, LOCK_UN);
    }
}

bool GlobalMutex::isOpen() {
    MutexLock hold(mutex_);
    return fd_ >= 0;
}

int GlobalMutex::openError() {
    MutexLock hold(mutex_);
    return openError_;
}

bool GlobalMutex::ownerUid(unsigned* uid) {
    MutexLock hold(mutex_);
    struct stat st;
    if (fd_ < 0 || ::fstat(fd_, &st) != 0) {
        return false;
    }
    *uid = st.st_uid;
    return true;
}

bool GlobalMutex::ownership(unsigned* uid, unsigned* gid, unsigned* mode) {
    MutexLock hold(mutex_);
    struct stat st;
    if (fd_ < 0 || ::fstat(fd_, &st) != 0) {
        return false;
    }
    *uid = st.st_uid;
    *gid = st.st_gid;
    *mode = st.st_mode & 07777;
    return true;
}

int GlobalMutex::holderPid() {
    struct stat st;
    {
        MutexLock hold(mutex_);
        if (fd_ < 0 || ::fstat(fd_, &st) != 0) {
            return -1;
        }
    }
    std::ifstream locks("/proc/locks");
    if (!locks) {
        return -1;
    }
    // "1: FLOCK  ADVISORY  WRITE 1234 08:01:5678 0 EOF"; a waiting request
    // has "->" after its number and holds nothing.
    char device[32];
    std::snprintf(device, sizeof(device), "%02x:%02x:%lu", major(st.st_dev), minor(st.st_dev),
                  static_cast<unsigned long>(st.st_ino));
    std::string line;
    while (std::getline(locks, line)) {
        std::istringstream fields(line);
        std::string number, kind, mode, access, pid, file;
        if (!(fields >> number >> kind) || kind == "->" || kind != "FLOCK") {
            continue;
        }
        if (fields >> mode >> access >> pid >> file && file == device) {
            // A holder outside our pid namespace shows as 0: held, by whom
            // cannot be told.
            const int holder = std::atoi(pid.c_str());
            return holder > 0 ? holder : -1;
        }
    }
    return 0;
}

namespace {

// A number that names a process or a descriptor under /proc; -1 otherwise.
int entryNumber(const char* name) {
    char* end = nullptr;
    const long number = std::strtol(name, &end, 10);
    return *name != '\0' && *end == '\0' && number >= 0 && number <= 0x7fffffff ? static_cast<int>(number) : -1;
}

// True when the descriptor's fdinfo shows a lock: only the open file that
// holds one does, not the others open on the same file.
bool descriptorHoldsLock(const std::string& fdinfo) {
    std::ifstream info(fdinfo);
    std::string line;
    while (std::getline(info, line)) {
        if (line.compare(0, 5, "lock:") == 0) {
            return true;
        }
    }
    return false;
}

// True when process `pid` holds the lock of `file` through one of its
// descriptors. The link text is only a quick filter (it is relative to that
// process's root and mounts): the file itself is told by device and inode,
// so a file of the same name in another mount namespace does not count.
bool holdsThroughDescriptor(int pid, const std::string& fileName, const struct stat& file) {
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* fds = ::opendir(dir.c_str());
    if (fds == nullptr) {
        return false;  // gone, or another user's process
    }
    const std::string deleted = " (deleted)";
    bool holds = false;
    while (!holds) {
        const dirent* entry = ::readdir(fds);
        if (entry == nullptr) {
            break;
        }
        if (entryNumber(entry->d_name) < 0) {
            continue;
        }
        const std::string link = dir + "/" + entry->d_name;
        char target[4096];
        const ssize_t length = ::readlink(link.c_str(), target, sizeof(target) - 1);
        if (length <= 0) {
            continue;
        }
        std::string text(target, static_cast<size_t>(length));
        if (text.size() > deleted.size() && text.compare(text.size() - deleted.size(), deleted.size(), deleted) == 0) {
            text.resize(text.size() - deleted.size());
        }
        struct stat st;
        if (text.size() < fileName.size() ||
            text.compare(text.size() - fileName.size(), fileName.size(), fileName) != 0 ||
            ::stat(link.c_str(), &st) != 0 || st.st_dev != file.st_dev || st.st_ino != file.st_ino) {
            continue;
        }
        holds = descriptorHoldsLock("/proc/" + std::to_string(pid) + "/fdinfo/" + entry->d_name);
    }
    ::closedir(fds);
    return holds;
}

}  // namespace

std::vector<int> GlobalMutex::holdersByDescriptors() {
    struct stat file;
    {
        MutexLock hold(mutex_);
        if (fd_ < 0 || ::fstat(fd_, &file) != 0) {
            return {};
        }
    }
    // Links are absolute paths; only the last name is compared.
    const size_t slash = path_.rfind('/');
    const std::string fileName = "/" + (slash == std::string::npos ? path_ : path_.substr(slash + 1));
    std::vector<int> holders;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) {
        return holders;
    }
    while (const dirent* entry = ::readdir(proc)) {
        const int pid = entryNumber(entry->d_name);
        if (pid > 0 && holdsThroughDescriptor(pid, fileName, file)) {
            holders.push_back(pid);
        }
    }
    ::closedir(proc);
    std::sort(holders.begin(), holders.end());
    return holders;
}

bool GlobalMutex::isReplaced() {
    MutexLock hold(mutex_);
    struct stat open;
    struct stat named;
    if (fd_ < 0 || ::fstat(fd_, &open) != 0) {
        return false;
    }
    return ::lstat(path_.c_str(), &named) != 0 || named.st_dev != open.st_dev || named.st_ino != open.st_ino;
}

void GlobalMutex::reopen() {
    MutexLock hold(mutex_);
    if (fd_ >= 0) {
        ::close(fd_);
    }
    fd_ = path_.empty() ? -1 : openLockFile(path_, closeOnExec_, &openError_);
}

bool GlobalMutex::replaceFile() {
    MutexLock hold(mutex_);
    struct stat open;
    struct stat named;
    if (fd_ < 0 || ::fstat(fd_, &open) != 0) {
        errno = EBADF;
        return false;
    }
    if (::lstat(path_.c_str(), &named) == 0 && named.st_dev == open.st_dev && named.st_ino == open.st_ino &&
        ::unlink(path_.c_str()) != 0) {
        return false;
    }
    const int fd = ::open(path_.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0660);
    if (fd >= 0 && !closeOnExec_) {
        ::fcntl(fd, F_SETFD, 0);
    }
    replaced_.push_back(fd_);
    // Created by someone else in between: theirs is the file now.
    fd_ = fd >= 0 ? fd : openLockFile(path_, closeOnExec_, &openError_);
    return true;
}

bool GlobalMutex::updateAccessAttribute(const std::string& group, const std::string& user, int mode) {
    MutexLock hold(mutex_);
    if (fd_ < 0) {
        LOGE("Error: GlobalMutex %s is not initialized.", path_);
        return false;
    }
    return FileHelper::updateAccessAttribute(fd_, path_.c_str(), group, user, mode);
}

bool GlobalMutex::changeOwner(unsigned uid) {
    MutexLock hold(mutex_);
    if (fd_ < 0) {
        errno = EBADF;
        return false;
    }
    return ::fchown(fd_, static_cast<uid_t>(uid), static_cast<gid_t>(-1)) == 0;
}

}  // namespace vexa
