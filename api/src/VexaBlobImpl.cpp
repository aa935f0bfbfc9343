/*
 * Implements blob memory. Each blob guards its own record with its mutex, while a process-wide ION
 * state, created once and never freed, holds the ION descriptor and a mutex under which ION is
 * opened and every allocation runs. Reallocation frees the old memory, sets the size, then tries
 * ION and falls back to a shared-memory segment labelled by shmName. The auxiliary subclass keeps
 * sizes for the parts its type set names and lays them back to back in one buffer: time taken,
 * thermal, debug.
 */
#include "api/src/VexaBlobImpl.h"

#include <atomic>
#include <sstream>
#include <thread>

#include "utils/Log.h"
#include "utils/ThreadUtils.h"

namespace vexa {

namespace {

// ION is opened once per process and stays open; its mutex also serialises
// every allocation of the process.
struct IonState {
    Mutex mutex;
    int fd GUARDED_BY(mutex) = -1;
    bool opened GUARDED_BY(mutex) = false;
    bool usable GUARDED_BY(mutex) = true;
};

// Never destroyed: blobs with static storage may still free at exit.
IonState& ionState() {
    static IonState* state = new IonState;
    return *state;
}

// Ids start at 0 and are unique within the process; fetch_add gives concurrent constructions each
// their own.
std::atomic<unsigned long> gNextBlobId{0};

}  // namespace

VexaBlobImpl::VexaBlobImpl() : blobId_(gNextBlobId.fetch_add(1)) {
    LOGD("Debug: Construct VexaBlob id:%lu, size:%lu.", blobId_, 0ul);
    init();
    LOGD("Debug: Construct VexaBlob id:%lu, size:%lu, done.", blobId_, 0ul);
}

VexaBlobImpl::~VexaBlobImpl() {
    MutexLock lock(mutex_);
    LOGD("Debug: Destruct VexaBlob id:%lu, size:%lu.", blobId_, size_);
    freeLocked();
    LOGD("Debug: Destruct VexaBlob id:%lu, size:%lu, done", blobId_, size_);
}

void VexaBlobImpl::init() {
    initIon();
}

bool VexaBlobImpl::initIon() {
    IonState& state = ionState();
    MutexLock lock(state.mutex);
    // Once ION has failed to open, the process stays on shared memory: later calls return false
    // without trying again.
    if (!state.usable) {
        return false;
    }
    if (state.opened) {
        return true;
    }
    LOGI("Info: VexaBlob initialize ion ...");
    int fd = BlobMemory::openIon();
    if (fd < 0) {
        LOGI("Use ShareMemory.");
        state.usable = false;
        return false;
    }
    state.fd = fd;
    state.opened = true;
    LOGI("Info: VexaBlob initialize ion successfully.");
    return true;
}

bool VexaBlobImpl::isIonOpened() {
    IonState& state = ionState();
    MutexLock lock(state.mutex);
    return state.opened;
}

bool VexaBlobImpl::isIonUsable() {
    IonState& state = ionState();
    MutexLock lock(state.mutex);
    return state.usable;
}

int VexaBlobImpl::allocate(unsigned long size) {
    return reallocate(size);
}

int VexaBlobImpl::reallocate(unsigned long size) {
    MutexLock lock(mutex_);
    return reallocateLocked(size);
}

int VexaBlobImpl::reallocateLocked(unsigned long size) {
    // Nothing is changed when the old memory cannot be released: the -1 comes before size_ is
    // touched.
    if (memory_ != nullptr && !freeLocked()) {
        return -1;
    }
    // alloc sizes the memory from size_, so it is set before the call; rangeSize_ follows it,
    // while rangeStart_ keeps its value.
    size_ = size;
    rangeSize_ = size;
    if (!alloc()) {
        // Nothing stands behind the blob: it must not claim a size.
        size_ = 0;
        rangeSize_ = 0;
        return -1;
    }
    return 0;
}

bool VexaBlobImpl::alloc() {
    IonState& state = ionState();
    MutexLock lock(state.mutex);
    // A failed ION allocation falls back to shared memory for this blob only; state.usable stays
    // set, so the next allocation tries ION again.
    if (state.opened && ionAlloc(state.fd)) {
        return true;
    }
    return shmAlloc();
}

bool VexaBlobImpl::ionAlloc(int ionFd) {
    std::shared_ptr<BlobMemory> memory = BlobMemory::allocateIon(ionFd, size_, blobId_);
    if (memory == nullptr) {
        return false;
    }
    memory_ = std::move(memory);
    data_ = memory_->buffer().address;
    LOGD(
        "Alloc: use ion allocated a buffer of size %lu bytes (buffer_id: %lu), sharedFd = %d, m_data = %p, "
        "m_buffer = %p.",
        size_, blobId_, memory_->buffer().fd, data_, static_cast<const void*>(&memory_->buffer()));
    return true;
}

bool VexaBlobImpl::shmAlloc() {
    // The segment has no name; this one labels it in log lines.
    const std::string name = shmName();
    // Without randomness there is no label, and then no shared memory: alloc fails and reallocate
    // empties the blob.
    if (name.empty()) {
        return false;
    }
    std::shared_ptr<BlobMemory> memory = BlobMemory::allocateShm(name, size_, blobId_);
    if (memory == nullptr) {
        return false;
    }
    memory_ = std::move(memory);
    data_ = memory_->buffer().address;
    LOGD("Alloc: use shm allocated a buffer of size %lu bytes (buffer_id: %lu), m_data = %p, m_buffer = %p.", size_,
         blobId_, data_, static_cast<const void*>(&memory_->buffer()));
    return true;
}

std::string VexaBlobImpl::shmName() const {
    std::string random;
    if (!BlobMemory::randomNamePart(&random)) {
        return std::string();
    }
    std::ostringstream name;
    // Example: blob 7 of pid 1200 gives "vexa_1200_<thread id>_7_<random>", the thread id in the
    // form the standard stream operator prints.
    name << "vexa_" << ThreadUtils::getProcessId() << "_" << std::this_thread::get_id() << "_" << blobId_ << "_"
         << random;
    return name.str();
}

bool VexaBlobImpl::free() {
    MutexLock lock(mutex_);
    return freeLocked();
}

bool VexaBlobImpl::freeLocked() {
    if (memory_ == nullptr) {
        return true;
    }
    // Checked before anything is released, so a refused record stays whole.
    if (!memory_->isValid()) {
        LOGE("Error: VexaBlob buffer->shareFd(%d) <= 0.", memory_->buffer().fd);
        return false;
    }
    LOGD("Free: free a buffer of size %lu bytes (buffer_id: %lu), m_data = %p, m_buffer = %p.", size_, blobId_, data_,
         static_cast<const void*>(&memory_->buffer()));
    // Dropping this pointer releases the memory only once no record handed out by get() is still
    // held; the range fields keep their values.
    memory_.reset();
    data_ = nullptr;
    size_ = 0;
    return true;
}

std::shared_ptr<const VexaBuffer> VexaBlobImpl::get() {
    unsigned long size = 0;
    return get(&size);
}

std::shared_ptr<const VexaBuffer> VexaBlobImpl::get(unsigned long* size) {
    MutexLock lock(mutex_);
    *size = size_;
    if (memory_ == nullptr) {
        return nullptr;
    }
    // An aliasing pointer: it shares ownership of the whole memory object but points at its buffer
    // record, so holding it keeps the memory alive.
    return std::shared_ptr<const VexaBuffer>(memory_, &memory_->buffer());
}

void* VexaBlobImpl::getData() {
    MutexLock lock(mutex_);
    return data_;
}

unsigned long VexaBlobImpl::getSize() {
    MutexLock lock(mutex_);
    return size_;
}

void VexaBlobImpl::setRange(unsigned long start, unsigned long size) {
    MutexLock lock(mutex_);
    rangeStart_ = start;
    rangeSize_ = size;
}

std::pair<unsigned long, unsigned long> VexaBlobImpl::getRange() {
    MutexLock lock(mutex_);
    return {rangeStart_, size_};
}

VexaAuxBlobImpl::VexaAuxBlobImpl(int types) : types_(types) {}

VexaAuxBlobImpl::~VexaAuxBlobImpl() = default;

int VexaAuxBlobImpl::allocate(unsigned long size) {
    MutexLock lock(mutex_);
    int result = reallocateLocked(size);
    // The aux type is stamped only on memory that now exists; a failed allocation leaves memory_
    // null and skips this.
    if (result == 0) {
        memory_->setAuxInfoType(types_);
    }
    return result;
}

int VexaAuxBlobImpl::appendAuxInfo(VexaAuxInfoType type, unsigned long size) {
    MutexLock lock(mutex_);
    return appendAuxInfoLocked(type, size);
}

int VexaAuxBlobImpl::appendAuxInfoLocked(VexaAuxInfoType type, unsigned long size) {
    // Example: with types_ = TIMETAKEN|DEBUG, a type of THERMAL gives parts 0 and changes nothing,
    // while a type of DEBUG records debugSize_ = size.
    const int parts = types_ & type;
    if (parts == 0) {
        return 0;
    }
    // Only parts of the set are recorded, and the buffer is their sum, so
    // every part getAuxData hands out lies inside the buffer.
    if ((parts & AUX_TYPE_DEBUG) != 0) {
        debugSize_ = size;
    }
    if ((parts & AUX_TYPE_TIMETAKEN) != 0) {
        timeTakenSize_ = size;
    }
    if ((parts & AUX_TYPE_THERMAL) != 0) {
        thermalSize_ = size;
    }
    // The total is rebuilt from all three sizes, so a repeated call for one part replaces its size
    // rather than adding to it; with 16 bytes time taken and 64 debug, the blob becomes 80 bytes.
    return reallocateLocked(timeTakenSize_ + thermalSize_ + debugSize_);
}

int VexaAuxBlobImpl::prepareForGraph(unsigned long debugSize, unsigned long timeTakenSize, unsigned long thermalSize) {
    MutexLock lock(mutex_);
    // Freed first, so memory whose record fails validation stops the call before any part size
    // changes.
    if (!freeLocked()) {
        return -1;
    }
    debugSize_ = (types_ & AUX_TYPE_DEBUG) != 0 ? debugSize : 0;
    timeTakenSize_ = (types_ & AUX_TYPE_TIMETAKEN) != 0 ? timeTakenSize : 0;
    thermalSize_ = (types_ & AUX_TYPE_THERMAL) != 0 ? thermalSize : 0;
    const unsigned long total = timeTakenSize_ + thermalSize_ + debugSize_;
    if (total == 0) {
        LOGE("Error: Aux blob of types %d gets no auxiliary data from the graph.", types_);
        return -1;
    }
    return reallocateLocked(total);
}

void* VexaAuxBlobImpl::getAuxData(VexaAuxInfoType type, unsigned long* size) {
    MutexLock lock(mutex_);
    if ((types_ & type) == 0) {
        LOGE("Error: Aux blob type %d not set.", static_cast<int>(type));
        return nullptr;
    }
    if (size == nullptr) {
        LOGE("Error: Size ptr is nullptr");
        return nullptr;
    }
    if (data_ == nullptr) {
        LOGE("Error: Aux blob is not be init yet.");
        return nullptr;
    }
    // Offsets follow the order time taken, thermal, debug: with sizes 16, 8 and 64, thermal starts
    // at 16 and debug at 24, in an 88-byte buffer.
    unsigned long offset = 0;
    unsigned long partSize = 0;
    // The highest bit asked for wins.
    if ((type & AUX_TYPE_TIMETAKEN) != 0) {
        offset = 0;
        partSize = timeTakenSize_;
    }
    if ((type & AUX_TYPE_THERMAL) != 0) {
        offset = timeTakenSize_;
        partSize = thermalSize_;
    }
    if ((type & AUX_TYPE_DEBUG) != 0) {
        offset = timeTakenSize_ + thermalSize_;
        partSize = debugSize_;
    }
    // A part can reach beyond size_ when allocate sized the buffer apart from the part sizes; such
    // a part is refused.
    if (offset + partSize > size_) {
        LOGE("Error: Aux blob part of type %d lies outside its %lu bytes.", static_cast<int>(type), size_);
        return nullptr;
    }
    *size = partSize;
    return static_cast<char*>(data_) + offset;
}

}  // namespace vexa
