// Tensor buffers shared with the service through their descriptors.
#pragma once

#include <utility>

#include "vexa/VexaApiExport.h"
#include "vexa/VexaTypes.h"

namespace vexa {

class VexaBlobImpl;
class VexaAuxBlobImpl;
class VexaImplAccess;

// One tensor buffer: an input, an output or (VexaAuxBlob) the auxiliary
// result of an inference. Its memory is an ION buffer when the process can
// open ION, otherwise a shared-memory segment that never has a name (an
// unnamed file in /dev/shm; log lines give it a label), so a process killed
// at any moment leaves nothing behind. The service gets the
// buffer's descriptor (the ION buffer's or the segment's) with each
// inference, never opens anything by name, and
// moves the bytes through that descriptor: it copies the input into its own
// memory before the device reads it, and the result from its own memory into
// the output once the device is done (an ION buffer whose size cannot change
// may go to the device as it is). The blob owns its memory and
// releases it when it is reallocated or destroyed. A blob must outlive every
// inference that uses it.
//
// Thread-safety: every member takes the blob's own lock, so one blob may be
// used from several threads; allocations of all blobs of the process run one
// at a time. Not copyable.
class VEXA_API VexaBlob {
public:
    // An empty blob: no memory, size 0.
    VexaBlob();
    // Releases the memory (unmaps it, closes its descriptor).
    virtual ~VexaBlob();

    VexaBlob(const VexaBlob&) = delete;
    VexaBlob& operator=(const VexaBlob&) = delete;

    // Same as reallocate. 0 on success, -1 on failure.
    virtual int allocate(unsigned long size);
    // Releases the current memory and allocates `size` fresh bytes: the data
    // address may change and the old contents are gone. 0 on success. -1
    // when the old memory cannot be released (the blob keeps it unchanged)
    // or no new memory can be had (the blob is then empty: no data, size 0).
    // Shared memory is taken whole here: a full /dev/shm gives -1 with an
    // "Error: " line saying so, never a fault at the first write, and a
    // later call succeeds once space is free again.
    int reallocate(unsigned long size);

    // Start of the memory; null while none is allocated.
    void* getData();
    const void* getData() const;
    // Size in bytes of the current memory; 0 while none is allocated.
    unsigned long getSize() const;

    // Stores a range; only its start is reported back by getRange. Neither
    // value travels to the service.
    void setRange(unsigned long start, unsigned long size);
    // (range start, current size).
    std::pair<unsigned long, unsigned long> getRange() const;

protected:
    // For VexaAuxBlob: the blob takes ownership of `impl`.
    explicit VexaBlob(VexaBlobImpl* impl);

private:
    friend class VexaImplAccess;
    VexaBlobImpl* impl_;  // owned
};

// The auxiliary result of an inference: a blob divided into the parts named
// by its type set (time taken, thermal, debug). The library sizes it for the
// graph before an inference; the application reads the parts afterwards.
class VEXA_API VexaAuxBlob : public VexaBlob {
public:
    // An empty auxiliary blob for the parts in `types`.
    explicit VexaAuxBlob(VexaAuxInfoType types);
    ~VexaAuxBlob() override;

    // Same as reallocate; on success the buffer is tagged with the blob's
    // type set.
    int allocate(unsigned long size) override;

    // Start of the part for `type`, its size in *size. With several bits in
    // `type` the part of the highest of them is returned. Null (with an
    // "Error: " log line) when no bit of `type` is in the set, `size` is
    // null, or the blob has no memory yet.
    void* getAuxData(VexaAuxInfoType type, unsigned long* size) const;

private:
    friend class VexaImplAccess;
    VexaAuxBlobImpl* auxImpl_;  // the base's implementation, seen as its real type
};

}  // namespace vexa
