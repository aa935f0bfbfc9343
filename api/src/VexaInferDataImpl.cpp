/*
 * Holds the state of one inference that the application and the client's threads share. The input,
 * output and optional aux blobs are fixed at construction. The status code, task handle, user
 * pointer and completion callback are each read and written under mutex_. The status is stored raw
 * and passes through errorCodeMap only when read with getInferStatusCode.
 */
#include "api/src/VexaInferDataImpl.h"

#include "api/src/ErrorCodeMap.h"
#include "utils/Log.h"

namespace vexa {

namespace {

// Type 0 means no aux blob and yields null. Any other value is cast to VexaAuxInfoType as is and
// gets a fresh blob of that type.
std::shared_ptr<VexaAuxBlob> makeAuxBlob(int auxType) {
    if (auxType == 0) {
        return nullptr;
    }
    return std::make_shared<VexaAuxBlob>(static_cast<VexaAuxInfoType>(auxType));
}

}  // namespace

VexaInferDataImpl::VexaInferDataImpl() : input_(nullptr), output_(nullptr) {}

VexaInferDataImpl::VexaInferDataImpl(VexaBlob* input, VexaBlob* output, int auxType)
    : input_(input), output_(output), auxBlob_(makeAuxBlob(auxType)) {
    if (input == nullptr) {
        LOGFATAL("Fatal: VexaInferData initialized failed, inputBlob is nullptr.");
    }
    if (output == nullptr) {
        LOGFATAL("Fatal: VexaInferData initialized failed, outputBlob is nullptr.");
    }
}

std::shared_ptr<VexaAuxBlob> VexaInferDataImpl::getAuxInfoBlob() {
    MutexLock lock(mutex_);
    return auxBlob_;
}

void VexaInferDataImpl::setInferStatusCode(int status) {
    MutexLock lock(mutex_);
    status_ = status;
}

int VexaInferDataImpl::getRawStatusCode() {
    MutexLock lock(mutex_);
    return status_;
}

// getRawStatusCode takes and releases the lock itself, so errorCodeMap runs unlocked.
int VexaInferDataImpl::getInferStatusCode() {
    return errorCodeMap(getRawStatusCode());
}

void VexaInferDataImpl::setTaskHandle(unsigned long handle) {
    MutexLock lock(mutex_);
    taskHandle_ = handle;
}

unsigned long VexaInferDataImpl::getTaskHandle() {
    MutexLock lock(mutex_);
    return taskHandle_;
}

void VexaInferDataImpl::setUserData(const void* userData) {
    MutexLock lock(mutex_);
    userData_ = userData;
}

const void* VexaInferDataImpl::getUserData() {
    MutexLock lock(mutex_);
    return userData_;
}

void VexaInferDataImpl::setCallback(VexaInferCallback callback) {
    // The emptiness check comes before the lock, so an empty callback never touches mutex_ or the
    // stored one.
    if (!callback) {
        return;
    }
    MutexLock lock(mutex_);
    callback_ = std::move(callback);
}

VexaInferCallback VexaInferDataImpl::getCallback() {
    MutexLock lock(mutex_);
    return callback_;
}

bool VexaInferDataImpl::hasCallback() {
    MutexLock lock(mutex_);
    return static_cast<bool>(callback_);
}

}  // namespace vexa
