#include "utils/ShareMemory.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "utils/FileHelper.h"
#include "utils/Log.h"

namespace vexa {

namespace {
// Errors logged with their errno text; the texts end in a line end. errno
// is kept, so a caller can tell a taken name from other failures.
void logErrno(const char* format) {
    int error = errno;
    LOGE(format, error, std::strerror(error));
    errno = error;
}

// Takes the segment's pages now: ftruncate alone reserves none, and a
// write into a page a full /dev/shm cannot give raises SIGBUS instead of
// failing here. False with errno set (ENOSPC: no room left).
bool reserve(int fd, unsigned long size) {
    if (size == 0) {
        return true;  // nothing to take, and posix_fallocate refuses length 0
    }
    int rc;
    do {
        rc = ::posix_fallocate(fd, 0, static_cast<off_t>(size));
    } while (rc == EINTR);
    if (rc != 0) {
        errno = rc;
        logErrno("Error: posix_fallocate() failed: errno=%d (%s)\n");
        return false;
    }
    return true;
}

// Where unnamed segments are made: the directory shm_open names live in.
constexpr const char* kShmDirectory = "/dev/shm";

// Sizes a new segment and reserves its pages. False with errno set, after
// one line.
bool sizeNewSegment(int fd, unsigned long size) {
    if (::ftruncate(fd, static_cast<off_t>(size)) < 0) {
        logErrno("Error: ftruncate() failed: errno=%d (%s)\n");
        return false;
    }
    return reserve(fd, size);
}

// Maps the whole segment read-write shared. Null with errno set, after one
// line.
void* mapSegment(int fd, unsigned long size) {
    void* address = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (address == MAP_FAILED) {
        logErrno("Error: mmap() failed: errno=%d (%s)\n");
        return nullptr;
    }
    return address;
}

}  // namespace

bool ShareMemory::isOpenableName(const char* name) {
    return name != nullptr && std::strncmp(name, "vexa_", 5) == 0 && std::strchr(name, '/') == nullptr;
}

bool ShareMemory::open(const char* name, unsigned long size, int flags, unsigned mode) {
    if (name == nullptr) {
        LOGE("Error: empty name for create share memory\n");
        return false;
    }
    const bool creating = (flags & O_CREAT) != 0;
    int fd = FileHelper::moveOffZero(::shm_open(name, flags | O_CLOEXEC, static_cast<mode_t>(mode)));
    if (fd < 0) {
        logErrno("Error: shm_open() failed: errno=%d (%s)\n");
        return false;
    }
    if ((flags & O_EXCL) != 0 && ::fchmod(fd, static_cast<mode_t>(mode)) != 0) {
        logErrno("Error: fchmod() failed: errno=%d (%s)\n");
        ::close(fd);
        ::shm_unlink(name);
        return false;
    }
    if (creating && !sizeNewSegment(fd, size)) {
        const int error = errno;
        ::close(fd);
        ::shm_unlink(name);
        errno = error;
        return false;
    }
    // Touching pages past the end of a shorter segment would raise SIGBUS.
    struct stat st;
    if (!creating && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<unsigned long>(st.st_size) < size)) {
        LOGE("Error: share memory %s is smaller (%ld bytes) than the %lu bytes to map\n", StringHelper::loggable(name),
             static_cast<long>(st.st_size), size);
        ::close(fd);
        return false;
    }
    void* address = mapSegment(fd, size);
    if (address == nullptr) {
        const int error = errno;
        ::close(fd);
        if (creating)
            ::shm_unlink(name);
        errno = error;
        return false;
    }
    m_fd = fd;
    m_address = address;
    m_name = name;
    m_size = size;
    return true;
}

void* ShareMemory::create(const char* name, unsigned long size) {
    reset();
    if (!open(name, size, O_RDWR | O_CREAT))
        return nullptr;
    m_owner = true;
    return m_address;
}

void* ShareMemory::createExclusive(const char* name, unsigned long size, unsigned mode) {
    reset();
    if (!open(name, size, O_RDWR | O_CREAT | O_EXCL, mode))
        return nullptr;
    m_owner = true;
    return m_address;
}

void* ShareMemory::createUnnamed(const char* label, unsigned long size, unsigned mode) {
    reset();
    // O_EXCL: the file can never be linked into the file system, so no name
    // can ever be left behind.
    int fd = FileHelper::moveOffZero(
        ::open(kShmDirectory, O_TMPFILE | O_EXCL | O_RDWR | O_CLOEXEC, static_cast<mode_t>(mode)));
    if (fd < 0) {
        const int error = errno;
        LOGE("Error: cannot make an unnamed shared-memory segment in %s (open with O_TMPFILE): errno=%d (%s)\n",
             kShmDirectory, error, std::strerror(error));
        errno = error;
        return nullptr;
    }
    void* address = nullptr;
    if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) {
        logErrno("Error: fchmod() failed: errno=%d (%s)\n");
    } else if (sizeNewSegment(fd, size)) {
        address = mapSegment(fd, size);
    }
    if (address == nullptr) {
        const int error = errno;
        ::close(fd);
        errno = error;
        return nullptr;
    }
    m_fd = fd;
    m_address = address;
    m_name = label != nullptr ? label : "";
    m_size = size;
    m_owner = false;  // no name to remove
    return m_address;
}

void* ShareMemory::open(const char* name, unsigned long size) {
    if (!isOpenableName(name)) {
        LOGE("Error: refuse to open share memory '%s': not a vexa_ segment name\n",
             name ? StringHelper::loggable(name) : std::string("(null)"));
        return nullptr;
    }
    reset();
    return open(name, size, O_RDWR) ? m_address : nullptr;
}

bool ShareMemory::removeName() {
    if (!m_owner)
        return true;
    if (::shm_unlink(m_name.c_str()) == -1 && errno != ENOENT) {
        logErrno("Error: shm_unlink() failed: error=%d (%s)\n");
        return false;
    }
    m_owner = false;
    return true;
}

void ShareMemory::reset() {
    if (m_address == nullptr && m_fd < 0)
        return;
    if (m_address != nullptr && ::munmap(m_address, m_size) < 0)
        logErrno("Error: munmap() failed: error=%d (%s)\n");
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
    if (m_owner && ::shm_unlink(m_name.c_str()) == -1 && errno != ENOENT)
        logErrno("Error: shm_unlink() failed: error=%d (%s)\n");
    m_owner = false;
    m_address = nullptr;
    m_name.clear();
    m_size = 0;
}

}  // namespace vexa
