/*
 * Holds a graph's bytes and the sizes the service reported for it, either owning a malloc'd buffer
 * read from a file or borrowing caller memory.
 */
#include "api/src/VexaGraphImpl.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "utils/FileHelper.h"
#include "utils/Log.h"

namespace vexa {

VexaGraphImpl::~VexaGraphImpl() {
    releaseData();
}

// Frees only bytes this object read itself; borrowed memory is just forgotten. The reset lets a
// later init or the destructor run this again without a double free.
void VexaGraphImpl::releaseData() {
    if (ownsData_) {
        std::free(const_cast<void*>(data_));
    }
    data_ = nullptr;
    dataSize_ = 0;
    ownsData_ = false;
}

bool VexaGraphImpl::init(const std::string& name, const std::string& path) {
    releaseData();
    name_ = name;
    path_ = path;
    if (!FileHelper::exist(path)) {
        LOGE("Error: graph file %s doesn't exist.", path);
        return false;
    }
    unsigned long size = 0;
    // Cleared first so that the errno logged on failure comes from this read and not from an
    // earlier call.
    errno = 0;
    char* bytes = FileHelper::readFile(path, &size);
    if (bytes == nullptr) {
        int error = errno;
        LOGE("Error: graph file (%s) read error, errno = %d[%s].", path, error, std::strerror(error));
        return false;
    }
    data_ = bytes;
    dataSize_ = size;
    ownsData_ = true;
    return true;
}

bool VexaGraphImpl::init(const std::string& name, const void* data, unsigned long size) {
    releaseData();
    name_ = name;
    path_.clear();
    data_ = data;
    dataSize_ = size;
    ownsData_ = false;
    return true;
}

void VexaGraphImpl::setAuxBufferSize(unsigned long debugSize, unsigned long timeTakenSize, unsigned long thermalSize) {
    debugSize_ = debugSize;
    timeTakenSize_ = timeTakenSize;
    thermalSize_ = thermalSize;
}

// For example types 5 (debug 4 plus time taken 1) returns debugSize_ + timeTakenSize_ and leaves
// thermal out.
unsigned long VexaGraphImpl::getAuxSize(int types) const {
    unsigned long total = 0;
    if ((types & AUX_TYPE_DEBUG) != 0) {
        total += debugSize_;
    }
    if ((types & AUX_TYPE_TIMETAKEN) != 0) {
        total += timeTakenSize_;
    }
    if ((types & AUX_TYPE_THERMAL) != 0) {
        total += thermalSize_;
    }
    return total;
}

}  // namespace vexa
