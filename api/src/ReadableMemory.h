// Whether memory an application lends the library can be read, asked of the
// kernel: reading an unmapped or protected page ourselves would end the
// process, and a socket write of it would fail part-way through a frame.
#pragma once

#include <cstddef>

namespace vexa {

struct MemoryProbe {
    enum Result {
        Readable,
        // *firstUnreadable is the offset of the first byte that cannot be
        // read (the start of its page, or 0).
        Unreadable,
        // The kernel could not be asked (*error is the errno).
        Unknown,
    };
    Result result = Unknown;
    size_t firstUnreadable = 0;
    int error = 0;
};

// Probes one byte of every page [data, data + size) touches, the way a write
// of those bytes would read them (unmapped, PROT_NONE and file pages past the
// file's end all fail), without copying the bytes: about one system call per
// 4 MiB. The pages are faulted in, as the write that follows would. Memory
// unmapped by another thread after the probe is not covered. Thread-safe.
MemoryProbe probeReadable(const void* data, size_t size);

}  // namespace vexa
