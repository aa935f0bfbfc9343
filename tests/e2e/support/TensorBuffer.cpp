/*
 * Creates the memory a client hands to the service, either a POSIX shared-memory segment or an ION
 * buffer, and maps it read-write in this process. create does all the fallible work and returns
 * null on any failure, so the destructor is the single place that unmaps, closes and unlinks
 * whatever was set up so far. describe then fills a request's buffer message from the fields that
 * create filled in.
 */
#include "tests/e2e/support/TensorBuffer.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "ion/ion.h"

namespace e2e {

namespace {

// The ION stand-in heap that clients allocate from.
constexpr unsigned kIonHeapMask = 0x10;

// One allocator descriptor for the whole test process, as a client library
// keeps one.
int ionDevice() {
    // A local static is opened once and reused. A failed open is kept and never retried.
    static const int fd = ion_open();
    return fd;
}

std::string uniqueShmName() {
    static std::atomic<unsigned> counter{0};
    // The process id separates concurrent test runs and the atomic counter separates buffers in
    // one process, so O_EXCL below does not collide.
    return "vexa_e2e_" + std::to_string(getpid()) + "_" + std::to_string(counter.fetch_add(1));
}

void setError(std::string* error, const std::string& text) {
    if (error)
        *error = text;
}

}  // namespace

const char* kindName(TensorBuffer::Kind kind) {
    return kind == TensorBuffer::Kind::Ion ? "ION" : "shared memory";
}

std::unique_ptr<TensorBuffer> TensorBuffer::create(Kind kind, size_t size, std::string* error) {
    if (size == 0) {
        setError(error, "empty buffer");
        return nullptr;
    }
    std::unique_ptr<TensorBuffer> buffer(new TensorBuffer(kind, size));
    if (kind == Kind::Ion) {
        int handle = 0;
        // When the device could not be opened, its negative result stands as rc and no allocation
        // is tried.
        int rc = ionDevice() < 0 ? ionDevice()
                                 : ion_alloc_only(ionDevice(), size, 0, kIonHeapMask, 0, &handle, nullptr, nullptr);
        if (rc == 0) {
            rc = ion_share(ionDevice(), handle, &buffer->fd_);
            ion_free(ionDevice(), handle);  // the shared descriptor keeps the memory
        }
        if (rc != 0) {
            setError(error, std::string("ION allocation failed: ") + std::strerror(-rc));
            return nullptr;
        }
    } else {
        const std::string name = uniqueShmName();
        buffer->fd_ = shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (buffer->fd_ < 0) {
            setError(error, "shm " + name + ": " + std::strerror(errno));
            return nullptr;
        }
        // The name is recorded before ftruncate so that returning null after a failure still
        // unlinks the segment through the destructor.
        buffer->shmName_ = name;  // ours to remove from here on
        // A new segment has size 0; extending it fills it with zeros, which is where the
        // zero-filled promise comes from.
        if (ftruncate(buffer->fd_, static_cast<off_t>(size)) != 0) {
            setError(error, "shm " + name + ": " + std::strerror(errno));
            return nullptr;
        }
    }
    void* address = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, buffer->fd_, 0);
    if (address == MAP_FAILED) {
        setError(error, std::string("mmap: ") + std::strerror(errno));
        return nullptr;
    }
    buffer->data_ = static_cast<uint8_t*>(address);
    return buffer;
}

TensorBuffer::~TensorBuffer() {
    if (data_)
        munmap(data_, size_);
    if (fd_ >= 0)
        close(fd_);
    if (!shmName_.empty())
        shm_unlink(shmName_.c_str());
}

void TensorBuffer::describe(vexa::VexaBufferMsg* message) const {
    message->set_size(size_);
    if (kind_ == Kind::Ion) {
        message->set_buffer_type(vexa::VexaBufferMsg::ION_BUFFER);
        message->set_fd(fd_);
    } else {
        message->set_buffer_type(vexa::VexaBufferMsg::SHARE_MEMORY);
        message->set_shm_name(shmName_);
        message->set_fd(fd_);
    }
}

}  // namespace e2e

namespace e2e {

// It is const because only the memory behind the descriptor changes, not the object's fields.
// size() keeps reporting the original size.
bool TensorBuffer::truncate(size_t bytes) const {
    return ftruncate(fd_, static_cast<off_t>(bytes)) == 0;
}

unsigned long TensorBuffer::inode() const {
    struct stat st;
    // Returns 0 when fstat fails.
    return fstat(fd_, &st) == 0 ? static_cast<unsigned long>(st.st_ino) : 0;
}

}  // namespace e2e
