// The service's import and release of ION buffers that clients share.
//
// One per process through Singleton<BufferAllocator>::instance(), created on
// first use. No lock: the ION descriptor is an atomic that changes only from
// "not open" to open, and every call works on its own VexaBuffer, so imports
// (device threads) and frees (task manager threads) may run concurrently.
#pragma once

#include <atomic>

#include "utils/Singleton.h"
#include "utils/VexaBuffer.h"

namespace vexa {

class BufferAllocator {
public:
    // Opens the ION device; a failure is logged, and the next import tries
    // again (a failure at the descriptor limit passes), failing with -104
    // while it cannot be opened; shared-memory buffers keep working.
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

    int getIonFd() const { return m_ionFd.load(); }

private:
    friend class Singleton<BufferAllocator>;

    // The ION descriptor, opened now if it is not open yet; -1 when it cannot be.
    int ionFd();

    std::atomic<int> m_ionFd;
};

}  // namespace vexa
