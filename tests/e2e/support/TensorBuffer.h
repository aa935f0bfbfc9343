// A tensor buffer as a client hands it to the service: a POSIX shared-memory
// segment or an ION buffer, mapped in this process; either way its descriptor
// travels after the request frame.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "protocol/vexa_message.pb.h"

namespace e2e {

class TensorBuffer {
public:
    enum class Kind { SharedMemory, Ion };

    // A new buffer of `size` bytes (> 0), zero-filled; null on failure, with
    // the reason in *error when given. Shared-memory names are unique in the
    // machine (process id and a counter), since /dev/shm is shared by every
    // test run.
    static std::unique_ptr<TensorBuffer> create(Kind kind, size_t size, std::string* error = nullptr);
    // Unmaps; removes the segment name or closes the ION descriptor.
    ~TensorBuffer();
    TensorBuffer(const TensorBuffer&) = delete;
    TensorBuffer& operator=(const TensorBuffer&) = delete;

    Kind kind() const { return kind_; }
    uint8_t* data() const { return data_; }
    size_t size() const { return size_; }
    // The descriptor to pass after the frame.
    int descriptor() const { return fd_; }

    // Writes this buffer's description into a request's buffer message.
    void describe(vexa::VexaBufferMsg* message) const;

    // Cuts the memory behind the buffer to `bytes`, as a hostile client may
    // while the service works on it; data() must not be touched past that
    // from then on. False on failure.
    bool truncate(size_t bytes) const;
    // The inode of the memory, to find the service's mappings of it; 0 when
    // it cannot be found.
    unsigned long inode() const;

private:
    TensorBuffer(Kind kind, size_t size) : kind_(kind), size_(size) {}

    const Kind kind_;
    const size_t size_;
    uint8_t* data_ = nullptr;
    int fd_ = -1;          // ION share descriptor or the segment's
    std::string shmName_;  // shared memory
};

const char* kindName(TensorBuffer::Kind kind);

}  // namespace e2e
