/*
 * Allocates the memory behind a blob, either from ION (allocate, share as a descriptor, map) or as
 * a shared-memory segment, and wraps the mapping in a BlobMemory whose destructor undoes those
 * steps. Both paths fill a VexaBuffer through mappedRecord and then add their own handles. On
 * failure they log, release what was taken so far and return null.
 */
#include "api/src/BlobMemory.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <ion/ion.h>

#include "utils/FileHelper.h"
#include "utils/Log.h"
#include "utils/ShareMemory.h"
#include "utils/StringHelper.h"

namespace vexa {

namespace {

constexpr unsigned kIonHeapMask = 0x10;
constexpr unsigned kIonFlags = 0;
// Owner only: the service gets the segment's descriptor with each request.
constexpr unsigned kShmMode = 0600;
// Bytes of kernel randomness in a segment name.
constexpr size_t kRandomNameBytes = 8;

// The part of a record both kinds of allocation fill alike.
VexaBuffer mappedRecord(VexaBufferMemType type, void* address, unsigned long size, unsigned long blobId) {
    VexaBuffer record;
    record.memType = type;
    record.address = address;
    record.size = size;
    record.blobId = blobId;
    return record;
}

// What an application can do about a shortage; empty for other errors.
std::string shortageText(int error, unsigned long size) {
    // ENOSPC and ENOMEM get advice appended to the error log; the leading space separates it from
    // the errno text.
    if (error == ENOSPC) {
        return StringHelper::format(
            " Shared memory (/dev/shm) has no room left for %lu bytes; the blob is empty. Free space there and "
            "allocate again.",
            size);
    }
    if (error == ENOMEM) {
        return StringHelper::format(
            " The system has no memory left for %lu bytes of shared memory; the blob is empty. Free memory and "
            "allocate again.",
            size);
    }
    return std::string();
}

}  // namespace

// Fills `part` with 16 hex characters from 8 bytes of getrandom, looping because one call may
// return fewer bytes than asked. EINTR retries; any other failure or a zero count logs and returns
// false with `part` untouched.
bool BlobMemory::randomNamePart(std::string* part) {
    unsigned char bytes[kRandomNameBytes];
    size_t have = 0;
    while (have < sizeof(bytes)) {
        ssize_t got = ::getrandom(bytes + have, sizeof(bytes) - have, 0);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            int error = errno;
            LOGE("Error: VexaBlob cannot name a shared-memory segment: getrandom failed. errno = %d(%s).", error,
                 std::strerror(error));
            return false;
        }
        have += static_cast<size_t>(got);
    }
    static const char kHex[] = "0123456789abcdef";
    part->clear();
    for (unsigned char byte : bytes) {
        // High nibble first: the byte 0x3c yields "3c".
        part->push_back(kHex[byte >> 4]);
        part->push_back(kHex[byte & 0xf]);
    }
    return true;
}

int BlobMemory::openIon() {
    int fd = ion_open();
    return fd >= 0 ? fd : -1;
}

std::shared_ptr<BlobMemory> BlobMemory::allocateIon(int ionFd, unsigned long size, unsigned long blobId) {
    int handle = 0;
    uint64_t ignored0 = 0;
    uint64_t ignored1 = 0;
    // The two trailing out values are not used; only the handle is kept.
    if (ion_alloc_only(ionFd, size, 0, kIonHeapMask, kIonFlags, &handle, &ignored0, &ignored1) < 0) {
        int error = errno;
        // Debug level: the blob falls back to shared memory.
        LOGD("Error: VexaBlob ion_alloc(fd=%d size=%lu mask=%x flag=%x) failed. errno = %d(%s).", ionFd, size,
             kIonHeapMask, kIonFlags, error, std::strerror(error));
        return nullptr;
    }
    int shareFd = -1;
    // If ion_share or FileHelper::moveOffZero fails, the ION handle is freed here, since no
    // BlobMemory exists yet to free it.
    if (ion_share(ionFd, handle, &shareFd) < 0 || (shareFd = FileHelper::moveOffZero(shareFd)) < 0) {
        int error = errno;
        LOGE("Error: VexaBlob ion_share failed. errno = %d(%s).", error, std::strerror(error));
        ion_free(ionFd, handle);
        return nullptr;
    }
    void* address = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, shareFd, 0);
    if (address == MAP_FAILED) {
        int error = errno;
        LOGE("Error: VexaBlob mmap failed. errno = %d(%s).", error, std::strerror(error));
        ::close(shareFd);
        ion_free(ionFd, handle);
        return nullptr;
    }
    VexaBuffer record = mappedRecord(VEXA_BUFFER_ION, address, size, blobId);
    record.fd = shareFd;
    record.ionHandle = handle;
    // The ION device descriptor is kept so the destructor can pass it to ion_free; this object
    // never closes it.
    return std::make_shared<BlobMemory>(std::move(record), ionFd);
}

std::shared_ptr<BlobMemory> BlobMemory::allocateShm(const std::string& name, unsigned long size, unsigned long blobId) {
    auto shm = std::make_unique<ShareMemory>();
    // Owner-only mode; a null address means failure, with errno describing it.
    void* address = shm->createUnnamed(name.c_str(), size, kShmMode);
    if (address == nullptr) {
        int error = errno;
        LOGE("Error: VexaBlob create shareMemory failed. errno = %d(%s).%s", error, std::strerror(error),
             shortageText(error, size));
        // errno is saved before the ShareMemory is destroyed and restored afterwards, so the
        // caller sees the allocation error rather than whatever the cleanup set.
        shm.reset();
        errno = error;
        return nullptr;
    }
    VexaBuffer record = mappedRecord(VEXA_BUFFER_SHARE_MEMORY, address, size, blobId);
    record.shmName = name;
    record.fd = shm->getDescriptor();  // passed with each request; the segment keeps it
    record.shm = std::move(shm);
    return std::make_shared<BlobMemory>(std::move(record), -1);
}

BlobMemory::BlobMemory(VexaBuffer record, int ionFd) : buffer_(std::move(record)), ionFd_(ionFd) {}

BlobMemory::~BlobMemory() {
    // Shared memory is released entirely by its ShareMemory object; the munmap, close and ion_free
    // steps below are for ION only, and other types are left alone.
    if (buffer_.memType == VEXA_BUFFER_SHARE_MEMORY) {
        buffer_.shm.reset();  // unmaps and removes the name
        return;
    }
    if (buffer_.memType != VEXA_BUFFER_ION) {
        return;
    }
    // Each release is guarded, so a partly filled record releases only what it holds; a munmap
    // failure is logged and cleanup goes on.
    if (buffer_.address != nullptr && ::munmap(buffer_.address, buffer_.size) != 0) {
        int error = errno;
        LOGE("Error: VexaBlob munmap failed. errno = %d(%s).", error, std::strerror(error));
    }
    if (buffer_.fd > 0) {
        ::close(buffer_.fd);
    }
    if (buffer_.ionHandle > 0) {
        ion_free(ionFd_, buffer_.ionHandle);
    }
}

bool BlobMemory::isValid() const {
    // Only ION is checked: it is valid when its shared descriptor is above 0, and every other type
    // counts as valid.
    return buffer_.memType != VEXA_BUFFER_ION || buffer_.fd > 0;
}

}  // namespace vexa
