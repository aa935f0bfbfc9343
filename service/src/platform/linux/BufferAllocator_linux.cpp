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
    if (m_ionFd > 0)
        ion_close(m_ionFd);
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
    int handle = 0;
    int rc = ion_import(m_ionFd, fd, &handle);
    if (rc != 0) {
        LOGE("Error: ion_import failed: ionFd=%d fd=%d error=%d(%s)\n", m_ionFd, fd, rc, errorText(rc));
        return kIonImportFailed;
    }
    unsigned int heapMask = 0;
    unsigned int flags = 0;
    size_t length = 0;
    rc = ion_get_info(m_ionFd, handle, &heapMask, &flags, &length);
    if (rc != 0) {
        LOGE("Error: ion_get_info failed: ionFd=%d user_handle=%d error=%d(%s)\n", m_ionFd, handle, rc, errorText(rc));
        ion_free(m_ionFd, handle);
        return kIonImportFailed;
    }
    void* address = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (address == MAP_FAILED) {
        int error = errno;
        LOGE("Error: mmap failed: fd=%d size=%lu error=%d(%s)\n", fd, static_cast<unsigned long>(length), error,
             std::strerror(error));
        ion_free(m_ionFd, handle);
        return kIonImportFailed;
    }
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
    if (buffer->ionHandle > 0 && ion_free(m_ionFd, buffer->ionHandle) < 0)
        LOGE("ion_free failed: ionFd=%d ionHandle=%d", m_ionFd, buffer->ionHandle);
    if (buffer->fd > 0) {
        ::close(buffer->fd);
        buffer->fd = 0;
    }
    return 0;
}

}  // namespace vexa
