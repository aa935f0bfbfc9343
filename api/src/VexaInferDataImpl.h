// Implementation of VexaInferData.
#pragma once

#include <memory>

#include "protocol/VexaError.h"
#include "utils/ThreadAnnotations.h"
#include "vexa/VexaBlob.h"
#include "vexa/VexaInferData.h"

namespace vexa {

// State of one inference. The application builds it; the client's receiver
// thread stores the task handle (VexaTask::onResponseReceived) and an event
// thread the status (VexaTask::onEventReceived), while the application reads
// both.
//
// Thread-safety: every member but the blob getters takes mutex_. The callback is
// handed out as a copy and must be called outside any lock of this object.
class VexaInferDataImpl {
public:
    // No blobs, aux type 0, no fatal lines.
    VexaInferDataImpl();
    // Null blobs are logged at fatal level and left out of the lists; a
    // non-zero `auxType` creates an empty VexaAuxBlob of that set.
    VexaInferDataImpl(VexaBlob* input, VexaBlob* output, int auxType);

    VexaInferDataImpl(const VexaInferDataImpl&) = delete;
    VexaInferDataImpl& operator=(const VexaInferDataImpl&) = delete;

    // Set at construction and never changed, so read without the lock (an
    // inference reads them several times).
    VexaBlob* getInputBlob() const { return input_; }
    VexaBlob* getOutputBlob() const { return output_; }
    std::shared_ptr<VexaAuxBlob> getAuxInfoBlob() EXCLUDES(mutex_);

    // The raw status (a VexaError code, or -100 for a lost connection).
    void setInferStatusCode(int status) EXCLUDES(mutex_);
    int getRawStatusCode() EXCLUDES(mutex_);
    // The raw status folded by errorCodeMap.
    int getInferStatusCode() EXCLUDES(mutex_);

    void setTaskHandle(unsigned long handle) EXCLUDES(mutex_);
    unsigned long getTaskHandle() EXCLUDES(mutex_);

    void setUserData(const void* userData) EXCLUDES(mutex_);
    const void* getUserData() EXCLUDES(mutex_);

    // Stores the callback when it has a target; an empty one changes nothing.
    void setCallback(VexaInferCallback callback) EXCLUDES(mutex_);
    VexaInferCallback getCallback() EXCLUDES(mutex_);
    bool hasCallback() EXCLUDES(mutex_);

    bool hasAuxBlob() const { return auxBlob_ != nullptr; }
    // The auxiliary blob or empty; set at construction and never changed, so
    // read without the lock.
    std::shared_ptr<VexaAuxBlob> getAuxBlob() const { return auxBlob_; }

private:
    // Constant after construction.
    VexaBlob* const input_;   // not owned; may be null
    VexaBlob* const output_;  // not owned; may be null
    const std::shared_ptr<VexaAuxBlob> auxBlob_;

    Mutex mutex_;
    unsigned long taskHandle_ GUARDED_BY(mutex_) = ~0ul;
    int status_ GUARDED_BY(mutex_) = VEXA_ERROR_NONE;
    const void* userData_ GUARDED_BY(mutex_) = nullptr;
    VexaInferCallback callback_ GUARDED_BY(mutex_);
};

}  // namespace vexa
