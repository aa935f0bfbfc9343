// The service's import and release of ION buffers that clients share.
//
// One per process through Singleton<BufferAllocator>::instance(), created on
// first use. No lock: the ION descriptor never changes after construction and
// every call works on its own VexaBuffer, so imports (device threads) and
// frees (task manager threads) may run concurrently.
#pragma once

#include "utils/Singleton.h"
#include "utils/VexaBuffer.h"

namespace vexa {

class BufferAllocator {
public:
    // Opens the ION device; a failure is logged and kept: every import then
    // fails with -104 while shared-memory buffers keep working.
    BufferAllocator();
    ~BufferAllocator();

    BufferAllocator(const BufferAllocator&) = delete;
    BufferAllocator& operator=(const BufferAllocator&) = delete;

    // Maps the ION buffer shared by fd read-write and fills buffer's fd,
    // address, size (the length ION reports) and ionHandle. Returns 0; -5 for
    // fd <= 0 or a null buffer; -104 when an ION call or the mapping fails, in
    // which case buffer is unchanged and nothing stays imported or mapped.
    // fd stays owned by the caller until free() closes it.
    int import(int fd, VexaBuffer* buffer);

    // Unmaps the buffer, frees its ION handle and closes its fd (set to 0).
    // Returns 0, or -5 for a null buffer. Call once per buffer.
    int free(VexaBuffer* buffer);

    int getIonFd() const { return m_ionFd; }

private:
    friend class Singleton<BufferAllocator>;

    const int m_ionFd;
};

}  // namespace vexa
