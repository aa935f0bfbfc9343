/*
 * Imports buffers shared as ION file descriptors into this process and releases them. The ION
 * device descriptor is opened by the constructor or, if that failed, by the first import through
 * ionFd. An import turns the shared fd into an ION handle, asks ION for the buffer's length and
 * maps that many bytes read-write, filling the VexaBuffer only once every step has succeeded. free
 * undoes the mapping, the handle and the shared fd recorded in that buffer.
 */
#include "service/src/BufferAllocator.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <ion/ion.h>

#include "utils/Log.h"

namespace vexa {

namespace {
constexpr int kInvalidParameter = -5;
constexpr int kIonImportFailed = -104;

// The stand-in returns -errno, other allocators a positive error number.
const char* errorText(int error) {
    // Either sign gives the same text, so an rc of -22 and one of 22 print the same message.
    return std::strerror(error < 0 ? -error : error);
}

int openIon() {
    int fd = ion_open();
    if (fd < 0)
        LOGE("Error: ion_open failed. errno = %d\n", errno);
    return fd;
}
}  // namespace

BufferAllocator::BufferAllocator() : m_ionFd(openIon()) {}

BufferAllocator::~BufferAllocator() {
    int fd = m_ionFd.load();
    if (fd > 0)
        ion_close(fd);
}

int BufferAllocator::ionFd() {
    int fd = m_ionFd.load();
    if (fd >= 0)
        return fd;
    // Reached when the constructor's open failed: each later import tries to open the device
    // again.
    int opened = openIon();
    if (opened < 0)
        return -1;
    // Another import may have opened it meanwhile: keep one.
    if (!m_ionFd.compare_exchange_strong(fd, opened)) {
        // A failed compare_exchange_strong has loaded the stored descriptor into fd, so this
        // caller closes its own descriptor and uses the one that was stored.
        ion_close(opened);
        return fd;
    }
    return opened;
}

int BufferAllocator::import(int fd, VexaBuffer* buffer) {
    if (fd <= 0) {
        LOGE("Error: fd(%d) <= 0.", fd);
        return kInvalidParameter;
    }
    if (buffer == nullptr) {
        LOGE("Error: VexaBuffer* buffer is NULL.");
        return kInvalidParameter;
    }
    // Without an ION descriptor no step of the import can run, so the import ends here.
    const int ionDevice = ionFd();
    if (ionDevice < 0)
        return kIonImportFailed;
    int handle = 0;
    int rc = ion_import(ionDevice, fd, &handle);
    if (rc != 0) {
        LOGE("Error: ion_import failed: ionFd=%d fd=%d error=%d(%s)\n", ionDevice, fd, rc, errorText(rc));
        return kIonImportFailed;
    }
    unsigned int heapMask = 0;
    unsigned int flags = 0;
    size_t length = 0;
    // The mapping length comes from ION, not from the caller, so the map covers the whole buffer.
    rc = ion_get_info(ionDevice, handle, &heapMask, &flags, &length);
    if (rc != 0) {
        LOGE("Error: ion_get_info failed: ionFd=%d user_handle=%d error=%d(%s)\n", ionDevice, handle, rc,
             errorText(rc));
        // Every failure after ion_import frees the handle again and leaves buffer untouched.
        ion_free(ionDevice, handle);
        return kIonImportFailed;
    }
    void* address = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (address == MAP_FAILED) {
        int error = errno;
        LOGE("Error: mmap failed: fd=%d size=%lu error=%d(%s)\n", fd, static_cast<unsigned long>(length), error,
             std::strerror(error));
        ion_free(ionDevice, handle);
        return kIonImportFailed;
    }
    // The fields are written only here, after the mapping has succeeded.
    buffer->address = address;
    buffer->fd = fd;
    buffer->size = length;
    buffer->ionHandle = handle;
    return 0;
}

int BufferAllocator::free(VexaBuffer* buffer) {
    if (buffer == nullptr) {
        LOGE("Error: VexaBuffer* buffer is NULL");
        return kInvalidParameter;
    }
    if (buffer->address != nullptr)
        ::munmap(buffer->address, buffer->size);
    // A handle comes only from an import, which opened the ION device.
    const int ionDevice = m_ionFd.load();
    if (buffer->ionHandle > 0 && ion_free(ionDevice, buffer->ionHandle) < 0)
        LOGE("ion_free failed: ionFd=%d ionHandle=%d", ionDevice, buffer->ionHandle);
    if (buffer->fd > 0) {
        ::close(buffer->fd);
        buffer->fd = 0;
    }
    return 0;
}

}  // namespace vexa
