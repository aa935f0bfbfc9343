// One allocation behind a blob: an ION buffer or a POSIX shared-memory
// segment, with the buffer record (VexaBuffer) that describes it.
#pragma once

#include <memory>
#include <string>

#include "utils/VexaBuffer.h"

namespace vexa {

// Owns what its record names: the mapping, the ION shareable descriptor and
// ION handle, or the ShareMemory (mapping and segment descriptor). All of it is
// released exactly once, when the last shared pointer to the object goes:
// the blob holds one, and a request whose message carries the buffer holds
// another until it is destroyed, so a descriptor is never closed (and its
// number reused) before the sender thread has written it.
//
// Thread-safety: the record is written only while the object is built and
// read-only afterwards; any thread may read it and drop its pointer.
//
// System and ION calls live in platform/linux/BlobMemoryLinux.cpp.
class BlobMemory {
public:
    // Opens the ION allocator: its descriptor, or -1 (errno set).
    static int openIon();
    // ION: allocates `size` bytes on the process's ION descriptor `ionFd`
    // (heap mask 0x10), shares and maps them. Null on failure, after one log
    // line; whatever was acquired is released again.
    static std::shared_ptr<BlobMemory> allocateIon(int ionFd, unsigned long size, unsigned long blobId);
    // Shared memory: creates a segment that never has a name (an unnamed
    // file in /dev/shm) with mode 0600, sized with its pages reserved, and
    // mapped; `name` stays in the record as a label for log lines. The
    // record's fd is the segment's descriptor, which the service uses in
    // place of a name. So the segment goes with its last descriptor and
    // mapping, even when the process is killed at any moment. Null on
    // failure, after one log line, with errno telling why (ENOSPC: /dev/shm
    // is full, which the line says); nothing is left behind.
    static std::shared_ptr<BlobMemory> allocateShm(const std::string& name, unsigned long size, unsigned long blobId);
    // Sixteen hex digits from the kernel's random source, which make a
    // segment's label unique. False, after one "Error: " line, when the
    // kernel gives none.
    static bool randomNamePart(std::string* part);

    // Takes over a record, with the ION descriptor its handle belongs to (-1
    // for shared memory). The allocators above build theirs; tests build any.
    BlobMemory(VexaBuffer record, int ionFd);
    // Releases what the record validly names: unmaps a mapping, closes a
    // descriptor above 0, frees a handle above 0, destroys the ShareMemory
    // (which closes the segment's descriptor).
    ~BlobMemory();

    BlobMemory(const BlobMemory&) = delete;
    BlobMemory& operator=(const BlobMemory&) = delete;

    const VexaBuffer& buffer() const { return buffer_; }
    // Tags the record with an auxiliary type set. Only by the blob that just
    // made the object, before any other pointer to it exists.
    void setAuxInfoType(int types) { buffer_.auxInfoType = types; }
    // False for an ION record whose shareable descriptor is 0 or less: such a
    // record cannot be released through its descriptor.
    bool isValid() const;

private:
    VexaBuffer buffer_;
    int ionFd_ = -1;  // descriptor the ION handle was made on; -1 for shared memory
};

}  // namespace vexa
