// Implementation of VexaBlob and VexaAuxBlob.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "api/src/BlobMemory.h"
#include "utils/ThreadAnnotations.h"
#include "utils/VexaBuffer.h"
#include "vexa/VexaTypes.h"

namespace vexa {

// The memory of one blob. Allocation prefers ION and falls back to POSIX
// shared memory: per process once opening ION has failed, per blob when an
// ION allocation fails. Shared-memory segments are named
// "vexa_<pid>_<thread id>_<blob id>_<random>", owner-only, and the name is
// removed as soon as the segment is mapped (it stays a label in log lines):
// the service reaches a segment through the descriptor sent with each
// request, and a killed process leaves nothing in /dev/shm.
//
// Locks: each blob's mutex_ guards its fields; every public member takes it,
// so any thread may use a blob. All allocations of the process, and the one
// opening of ION, run under one process-wide allocation mutex, taken inside a
// blob's lock (blob lock first), never the other way round.
class VexaBlobImpl {
public:
    // Takes the next blob id and opens ION when this process has not tried
    // yet. Allocates nothing.
    VexaBlobImpl();
    // free() under the lock; what it cannot release through the record is
    // released as the memory object goes.
    virtual ~VexaBlobImpl();

    VexaBlobImpl(const VexaBlobImpl&) = delete;
    VexaBlobImpl& operator=(const VexaBlobImpl&) = delete;

    // reallocate(size).
    virtual int allocate(unsigned long size);
    // Under the lock: releases the current memory (-1 when that fails, the
    // blob unchanged), then allocates `size` bytes. 0 on success; -1 when no
    // memory could be had, the blob then empty (no data, size 0).
    int reallocate(unsigned long size) EXCLUDES(mutex_);

    // The current buffer record, or empty when none is allocated. The pointer
    // keeps the memory and its descriptor alive until dropped, also after the
    // blob has released or replaced it: a request holds it until it has been
    // written (see VexaRequest::keepBuffer). Only the record's fields other
    // than the mapped address may be used by holders.
    std::shared_ptr<const VexaBuffer> get() EXCLUDES(mutex_);
    // The same, and the blob's size read with it in *size.
    std::shared_ptr<const VexaBuffer> get(unsigned long* size) EXCLUDES(mutex_);

    void* getData() EXCLUDES(mutex_);
    unsigned long getSize() EXCLUDES(mutex_);
    void setRange(unsigned long start, unsigned long size) EXCLUDES(mutex_);
    // (range start, current size).
    std::pair<unsigned long, unsigned long> getRange() EXCLUDES(mutex_);
    unsigned long getBlobId() const { return blobId_; }

    // Releases the current memory under the lock: true when there was none
    // or it was let go; false (logged, memory kept) for a record that fails
    // validation. The mapping is unmapped once, when the memory object goes.
    bool free() EXCLUDES(mutex_);

    // A fresh label for this blob's segment on the calling thread, with a
    // random part from the kernel; the segment itself has no name. Empty,
    // after an "Error: " line, when the kernel gives no randomness.
    std::string shmName() const;

    // Process-wide ION state, for tests: whether ION is open, and whether the
    // process still tries to use it.
    static bool isIonOpened();
    static bool isIonUsable();

protected:
    // Opens ION once per process (under the allocation mutex); false when the
    // process uses shared memory.
    static bool initIon();

    // Run by the constructor.
    void init();

    // The steps behind reallocate and free, with the lock held.
    int reallocateLocked(unsigned long size) REQUIRES(mutex_);
    bool freeLocked() REQUIRES(mutex_);
    // Under the allocation mutex: ionAlloc when ION is open, else or on its
    // failure shmAlloc. Each fills memory_ and data_ for size_; true on success.
    bool alloc() REQUIRES(mutex_);
    bool ionAlloc(int ionFd) REQUIRES(mutex_);
    bool shmAlloc() REQUIRES(mutex_);

    mutable Mutex mutex_;
    void* data_ GUARDED_BY(mutex_) = nullptr;
    unsigned long size_ GUARDED_BY(mutex_) = 0;
    unsigned long rangeStart_ GUARDED_BY(mutex_) = 0;
    unsigned long rangeSize_ GUARDED_BY(mutex_) = 0;
    std::shared_ptr<BlobMemory> memory_ GUARDED_BY(mutex_);

    // Constant after construction.
    const unsigned long blobId_;
};

// An auxiliary blob: one buffer holding the parts named by its type set, back
// to back as time taken, thermal, debug.
class VexaAuxBlobImpl : public VexaBlobImpl {
public:
    explicit VexaAuxBlobImpl(int types);
    ~VexaAuxBlobImpl() override;

    // reallocate(size); on success the buffer's aux type becomes the type set.
    int allocate(unsigned long size) override;

    // Records the size of the part(s) in `type`, grows the blob by `size`
    // and reallocates it to the new total (contents are lost). Nothing, 0,
    // when no bit of `type` is in the set; -1 when the reallocation failed.
    int appendAuxInfo(VexaAuxInfoType type, unsigned long size) EXCLUDES(mutex_);

    // Sizes the blob for a graph in one step under the lock: releases the
    // memory, forgets earlier part sizes and appends the debug, time-taken
    // and thermal sizes of the parts in the set, in that order. 0, or -1 when
    // the memory could not be released or allocated (a total of 0 bytes
    // included). The client calls this before an inference with an
    // auxiliary blob.
    int prepareForGraph(unsigned long debugSize, unsigned long timeTakenSize, unsigned long thermalSize)
        EXCLUDES(mutex_);

    // Start of the part for `type` (the highest bit of it wins) with its size
    // in *size; null with an "Error: " line when no bit is in the set, size
    // is null, or there is no memory.
    void* getAuxData(VexaAuxInfoType type, unsigned long* size) EXCLUDES(mutex_);

    int queryAuxBlobInfoType() const { return types_; }
    // Whether any bit of `type` is in the set.
    bool checkInfoType(VexaAuxInfoType type) const { return (types_ & type) != 0; }

private:
    int appendAuxInfoLocked(VexaAuxInfoType type, unsigned long size) REQUIRES(mutex_);

    // Constant after construction.
    const int types_;

    unsigned long debugSize_ GUARDED_BY(mutex_) = 0;
    unsigned long timeTakenSize_ GUARDED_BY(mutex_) = 0;
    unsigned long thermalSize_ GUARDED_BY(mutex_) = 0;
};

}  // namespace vexa
