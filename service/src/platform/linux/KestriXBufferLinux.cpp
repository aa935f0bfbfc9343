#include "service/src/KestriXBuffer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

namespace vexa {

namespace {

std::string callFailureText(const char* call) {
    return std::string(call) + ": " + std::strerror(errno);
}

// The file-system magic of dma-buf descriptors.
constexpr long kDmaBufMagic = 0x444d4142;

// Eventfds, timerfds, epoll, pidfds and inotify descriptors have no file type
// either: only a dma-buf is memory. Its own file system says so; where that
// is not told, its fdinfo names the exporter.
bool isDmaBuf(int fd) {
    struct statfs fs;
    if (::fstatfs(fd, &fs) == 0 && static_cast<long>(fs.f_type) == kDmaBufMagic) {
        return true;
    }
    std::ifstream info("/proc/self/fdinfo/" + std::to_string(fd));
    std::string line;
    while (std::getline(info, line)) {
        if (line.compare(0, 9, "exp_name:") == 0) {
            return true;
        }
    }
    return false;
}

bool currentLength(int fd, ClientMemory& memory, std::string& why) {
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        why = callFailureText("fstat");
        return false;
    }
    // Shared memory and memfd-backed buffers are regular files; a platform
    // buffer of fixed size (a dma-buf) has no file type and may report no
    // size, which the library then checks itself.
    const mode_t type = st.st_mode & S_IFMT;
    if (type != S_IFREG && type != 0) {
        why = "not a memory buffer (file type " + std::to_string(type) + ")";
        return false;
    }
    if (type == 0 && !isDmaBuf(fd)) {
        why = "not a memory buffer (no file type and not a dma-buf)";
        return false;
    }
    memory.bytes = (type == 0 && st.st_size <= 0) ? UINT64_MAX : static_cast<uint64_t>(st.st_size);
    memory.resizable = type == S_IFREG;
    return true;
}

}  // namespace

bool inspectClientDescriptor(int fd, ClientAccess access, ClientMemory& memory, std::string& why) {
    if (fd <= 0) {
        why = "no descriptor";
        return false;
    }
    if (!currentLength(fd, memory, why)) {
        return false;
    }
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0) {
        why = callFailureText("fcntl");
        return false;
    }
    const int mode = flags & O_ACCMODE;
    if (access == ClientAccess::Read && mode != O_RDONLY && mode != O_RDWR) {
        why = "not open for reading";
        return false;
    }
    // An appending descriptor would put the result after the end.
    if (access == ClientAccess::Write && ((mode != O_WRONLY && mode != O_RDWR) || (flags & O_APPEND) != 0)) {
        why = "not open for writing in place";
        return false;
    }
    return true;
}

bool isResizableMemory(int fd) {
    struct stat st;
    return ::fstat(fd, &st) != 0 || S_ISREG(st.st_mode);
}

bool readClientDescriptor(int fd, void* to, size_t length, std::string& why) {
    auto* cursor = static_cast<uint8_t*>(to);
    size_t done = 0;
    while (done < length) {
        const ssize_t n = ::pread(fd, cursor + done, length - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            why = callFailureText("pread");
            return false;
        }
        if (n == 0) {
            why = "only " + std::to_string(done) + " of " + std::to_string(length) + " bytes there";
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

bool writeClientDescriptor(int fd, const void* from, size_t length, std::string& why) {
    ClientMemory memory;
    if (!currentLength(fd, memory, why)) {
        return false;
    }
    if (memory.bytes < length) {
        why = "holds " + std::to_string(memory.bytes) + " of the " + std::to_string(length) + " bytes to write";
        return false;
    }
    const auto* cursor = static_cast<const uint8_t*>(from);
    size_t done = 0;
    while (done < length) {
        const ssize_t n = ::pwrite(fd, cursor + done, length - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            why = n < 0 ? callFailureText("pwrite") : "short write";
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace vexa
