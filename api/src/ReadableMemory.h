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

// Asks the kernel whether every byte of [data, data + size) can be read the
// way a write of them would read them (unmapped and PROT_NONE pages, and a
// file's pages past its end, all fail), without copying them. Anonymous
// memory is answered from the process's mapping list, at a cost that does
// not grow with `size` (well under a millisecond); pages of a file are
// probed one byte each, about one system call per 4 MiB, and faulted in as
// the write that follows would. Memory changed by another thread after the
// probe is not covered. Thread-safe.
MemoryProbe probeReadable(const void* data, size_t size);

}  // namespace vexa
