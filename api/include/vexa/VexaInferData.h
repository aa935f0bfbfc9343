// Everything about one inference: buffers, result status, task handle,
// user data and completion callback.
#pragma once

#include <functional>
#include <memory>

#include "vexa/VexaApiExport.h"
#include "vexa/VexaBlob.h"
#include "vexa/VexaTypes.h"

namespace vexa {

class VexaInferDataImpl;
class VexaImplAccess;
class VexaInferData;

// Completion callback of an asynchronous inference. Runs on one of the
// client's event threads, once per accepted task and never for a canceled
// one: with the task's result, or with the lost-connection status (-2) when
// the connection dies or the client is destroyed before the result came.
// The status is stored before it runs, and waiters of the task wake after it
// returns. The second argument is always null (user data travels through
// getUserData). What it may do, and what blocking in it costs, is described
// with VexaClient.
using VexaInferCallback = std::function<void(std::shared_ptr<VexaInferData>, void*)>;

// Created by the application and handed to an inference in shared form
// (makeInferData). The input and output blobs stay the application's and
// must outlive the inference data; the auxiliary blob is created here and
// shared with whoever asks for it.
//
// Thread-safety: every member takes the object's lock; the library writes the
// status and the task handle from its own threads while the application
// reads them. Not copyable.
class VEXA_API VexaInferData {
public:
    // No blobs, no auxiliary blob.
    VexaInferData();
    // A null input or output is reported at fatal level; the object is still
    // made, and inferences refuse it. A non-zero `auxType` creates an empty
    // auxiliary blob for those parts.
    VexaInferData(VexaBlob* input, VexaBlob* output, VexaAuxInfoType auxType);
    ~VexaInferData();

    VexaInferData(const VexaInferData&) = delete;
    VexaInferData& operator=(const VexaInferData&) = delete;

    // Null when none was given.
    VexaBlob* getInputBlob();
    VexaBlob* getOutputBlob();
    // Empty when no auxiliary type was given.
    std::shared_ptr<VexaAuxBlob> getAuxInfoBlob();

    // Result of the inference as a public status (VexaApiStatus); 0 until the
    // task has finished.
    int getInferStatusCode();
    // The service's task id; all ones until the inference was accepted.
    unsigned long getTaskHandle();

    void setUserData(const void* userData);
    const void* getUserData();

    // Installs the completion callback; an empty function changes nothing.
    void setCallback(VexaInferCallback callback);

private:
    friend class VexaImplAccess;
    VexaInferDataImpl* impl_;  // owned
};

// A new VexaInferData under a shared pointer: the form every inference takes.
VEXA_API std::shared_ptr<VexaInferData> makeInferData(VexaBlob* input, VexaBlob* output, VexaAuxInfoType auxType);

}  // namespace vexa
