#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "api/src/ReadableMemory.h"

namespace vexa {

namespace {

// Pages asked per system call: the kernel takes at most IOV_MAX (1024)
// vectors in one.
constexpr size_t kPagesPerCall = 1024;

size_t pageSize() {
    static const size_t size = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    return size;
}

// The byte probed for the index-th page: the first byte, then the start of
// each later page.
uintptr_t probedByte(uintptr_t start, size_t index) {
    return index == 0 ? start : (start & ~(pageSize() - 1)) + index * pageSize();
}

// Reads the one-byte vectors `pages` into `scratch`: how many were read
// before the first that could not be, or -1 with errno (EFAULT: not the
// first, or, through a pipe, one of them).
class PageReader {
public:
    virtual ~PageReader() = default;
    virtual ssize_t read(iovec* pages, size_t count, char* scratch) = 0;
};

// Our own memory through the kernel's cross-process read: no descriptor, one
// call per batch. A sandbox may refuse the call itself (ENOSYS, EPERM).
class VmReader : public PageReader {
public:
    ssize_t read(iovec* pages, size_t count, char* scratch) override {
        iovec local{scratch, count};
        return ::process_vm_readv(::getpid(), &local, 1, pages, count, 0);
    }
};

// Written to a pipe and read back: allowed everywhere, costs two descriptors
// and twice the calls.
class PipeReader : public PageReader {
public:
    PipeReader() {
        if (::pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0) {
            fds_[0] = fds_[1] = -1;
        }
    }
    ~PipeReader() override {
        for (int fd : fds_) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
    }
    bool ok() const { return fds_[0] >= 0; }
    ssize_t read(iovec* pages, size_t count, char* scratch) override {
        const ssize_t written = ::writev(fds_[1], pages, static_cast<int>(count));
        // Drained at once: a batch always fits the empty pipe.
        for (ssize_t drained = 0; drained < written;) {
            const ssize_t n = ::read(fds_[0], scratch, static_cast<size_t>(written - drained));
            if (n <= 0) {
                return -1;
            }
            drained += n;
        }
        return written;
    }

private:
    int fds_[2] = {-1, -1};
};

MemoryProbe probeWith(PageReader& reader, uintptr_t start, size_t size) {
    const size_t pages = (start + size - 1) / pageSize() - start / pageSize() + 1;
    iovec vectors[kPagesPerCall];
    char scratch[kPagesPerCall];
    MemoryProbe probe;
    for (size_t done = 0; done < pages;) {
        const size_t count = std::min(kPagesPerCall, pages - done);
        for (size_t i = 0; i < count; ++i) {
            vectors[i].iov_base = reinterpret_cast<void*>(probedByte(start, done + i));
            vectors[i].iov_len = 1;
        }
        ssize_t n = reader.read(vectors, count, scratch);
        if (n == static_cast<ssize_t>(count)) {
            done += count;
            continue;
        }
        if (n < 0 && errno != EFAULT) {
            probe.error = errno;
            return probe;
        }
        // A pipe takes a batch whole or not at all: the page that failed it
        // is found one at a time.
        size_t bad = static_cast<size_t>(std::max<ssize_t>(n, 0));
        while (bad + 1 < count && (n = reader.read(&vectors[bad], 1, scratch)) == 1) {
            ++bad;
        }
        if (n < 0 && errno != EFAULT) {
            probe.error = errno;
            return probe;
        }
        probe.result = MemoryProbe::Unreadable;
        probe.firstUnreadable = probedByte(start, done + bad) - start;
        return probe;
    }
    probe.result = MemoryProbe::Readable;
    return probe;
}

// Probes one byte of each page the range touches.
MemoryProbe probePages(uintptr_t start, size_t size) {
    VmReader vm;
    MemoryProbe probe = probeWith(vm, start, size);
    if (probe.result != MemoryProbe::Unknown || (probe.error != ENOSYS && probe.error != EPERM)) {
        return probe;
    }
    PipeReader pipe;
    if (!pipe.ok()) {
        probe.error = errno;
        return probe;
    }
    return probeWith(pipe, start, size);
}

// One line of /proc/self/maps.
struct Mapping {
    uintptr_t start = 0;
    uintptr_t end = 0;
    bool readable = false;
    // Backed by a file (or shared memory), whose pages past its end fail.
    bool fileBacked = false;
};

// This process's mappings in address order; false when they cannot be read.
bool readMappings(std::vector<Mapping>* mappings) {
    FILE* maps = std::fopen("/proc/self/maps", "re");
    if (maps == nullptr) {
        return false;
    }
    char line[4096];
    while (std::fgets(line, sizeof(line), maps) != nullptr) {
        Mapping mapping;
        unsigned long start = 0;
        unsigned long end = 0;
        char perms[5] = {0};
        unsigned long offset = 0;
        unsigned major = 0;
        unsigned minor = 0;
        unsigned long inode = 0;
        if (std::sscanf(line, "%lx-%lx %4s %lx %x:%x %lu", &start, &end, perms, &offset, &major, &minor, &inode) == 7) {
            mapping.start = start;
            mapping.end = end;
            mapping.readable = perms[0] == 'r';
            mapping.fileBacked = inode != 0;
            mappings->push_back(mapping);
        }
        // The rest of a line longer than the buffer.
        while (std::strchr(line, '\n') == nullptr && std::fgets(line, sizeof(line), maps) != nullptr) {
        }
    }
    std::fclose(maps);
    return true;
}

}  // namespace

MemoryProbe probeReadable(const void* data, size_t size) {
    const auto start = reinterpret_cast<uintptr_t>(data);
    MemoryProbe probe;
    if (size == 0) {
        probe.result = MemoryProbe::Readable;
        return probe;
    }
    if (size - 1 > UINTPTR_MAX - start) {
        // Past the end of the address space.
        probe.result = MemoryProbe::Unreadable;
        probe.firstUnreadable = UINTPTR_MAX - start + 1;
        return probe;
    }
    // The mapping list answers for anonymous memory at a cost that does not
    // grow with the buffer; only pages of a file, which may end before its
    // mapping does, are probed one by one.
    std::vector<Mapping> mappings;
    if (!readMappings(&mappings)) {
        return probePages(start, size);
    }
    const uintptr_t end = start + (size - 1) + 1;
    uintptr_t cursor = start;
    for (const Mapping& mapping : mappings) {
        if (mapping.end <= cursor) {
            continue;
        }
        if (mapping.start > cursor || !mapping.readable) {
            break;
        }
        const uintptr_t upto = end == 0 ? mapping.end : std::min(mapping.end, end);
        if (mapping.fileBacked) {
            MemoryProbe part = probePages(cursor, upto - cursor);
            if (part.result != MemoryProbe::Readable) {
                part.firstUnreadable += cursor - start;
                return part;
            }
        }
        cursor = upto;
        if (cursor == end) {
            probe.result = MemoryProbe::Readable;
            return probe;
        }
    }
    probe.result = MemoryProbe::Unreadable;
    probe.firstUnreadable = cursor - start;
    return probe;
}

}  // namespace vexa
