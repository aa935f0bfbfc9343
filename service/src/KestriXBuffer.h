// How the accelerator device reaches a client's buffer: only through the
// buffer's descriptor, never through a mapping. The client keeps its own
// descriptor of the same memory and may shrink it at any moment; a read or
// write through a mapping past the new end would raise SIGBUS in the service,
// while pread/pwrite only come back short or with an error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace vexa {

enum class ClientAccess { Read, Write };

// What inspectClientDescriptor learnt of a descriptor.
struct ClientMemory {
    uint64_t bytes = 0;     // its current length; UINT64_MAX when fixed-size memory does not tell
    bool resizable = true;  // as isResizableMemory() answers
};

// Checks that `fd` can serve as a tensor buffer: a regular file (shared
// memory, an ION buffer) or a dma-buf (fixed-size memory without a file type;
// other descriptors without one, such as an eventfd, are refused), opened for
// `access` (writes: not in append mode). True with what it is in `memory`;
// false with the reason in `why`.
// Thread-safe.
bool inspectClientDescriptor(int fd, ClientAccess access, ClientMemory& memory, std::string& why);

// True unless `fd` is memory of fixed size (a platform buffer without a file
// type), which no one can shrink and which the device library may take
// directly; such memory is not read or written through the descriptor.
bool isResizableMemory(int fd);

// Reads `length` bytes from offset 0. False when fewer are there (the client
// shrank it) or the read fails; `why` then tells. Thread-safe.
bool readClientDescriptor(int fd, void* to, size_t length, std::string& why);

// Writes `length` bytes at offset 0, after checking that the memory still
// holds them: a buffer shrunk meanwhile is refused, not grown back. False
// with `why` on a refusal or a failed or short write. Thread-safe.
bool writeClientDescriptor(int fd, const void* from, size_t length, std::string& why);

}  // namespace vexa
