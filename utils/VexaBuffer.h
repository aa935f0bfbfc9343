// Description of one tensor buffer, shared by the client library's blobs and
// the service's task parameters. Moved, not copied: it owns shm.
//
// Memory type, aux info type, shm name, fd, size and flag travel in infer
// requests (VexaBufferMsg fields 1-6); the rest stays in the process that maps
// the buffer. Destroying a VexaBuffer destroys its shm (unmapped, its
// descriptor, which fd then names, closed, and its name removed when owner);
// the holder releases any other mapping and descriptor.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "utils/ShareMemory.h"

namespace vexa {

// Values of VexaBufferMsg_MemType.
enum VexaBufferMemType : int32_t {
    VEXA_BUFFER_NONE = 0,
    VEXA_BUFFER_ION = 1,
    VEXA_BUFFER_SHARE_MEMORY = 2,
};

struct VexaBuffer {
    int32_t memType = VEXA_BUFFER_NONE;
    int32_t auxInfoType = 0;           // a VexaBufferMsg_AuxInfoType value
    std::string shmName;               // segment name for VEXA_BUFFER_SHARE_MEMORY; a label only
    std::unique_ptr<ShareMemory> shm;  // this process's mapping of the segment
    int32_t fd = 0;                    // ION or segment descriptor in this process; 0 none
    void* address = nullptr;           // mapping in this process
    uint64_t size = 0;                 // bytes
    int32_t ionHandle = 0;             // ION user handle of an imported buffer; 0 none
    uint64_t blobId = 0;               // client library's blob number; 0 in the service
    int32_t flag = 0;
};

}  // namespace vexa
