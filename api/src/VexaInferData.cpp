/*
 * Public inference-data object that forwards every call to a VexaInferDataImpl, which it allocates
 * on construction and deletes on destruction. Blobs, aux type, user data and callback go to the
 * impl, and the status code and task handle are read back from it.
 */
#include "vexa/VexaInferData.h"

#include "api/src/VexaInferDataImpl.h"

namespace vexa {

VexaInferData::VexaInferData() : impl_(new VexaInferDataImpl) {}

VexaInferData::VexaInferData(VexaBlob* input, VexaBlob* output, VexaAuxInfoType auxType)
    : impl_(new VexaInferDataImpl(input, output, auxType)) {}

VexaInferData::~VexaInferData() {
    delete impl_;
}

VexaBlob* VexaInferData::getInputBlob() {
    return impl_->getInputBlob();
}

VexaBlob* VexaInferData::getOutputBlob() {
    return impl_->getOutputBlob();
}

std::shared_ptr<VexaAuxBlob> VexaInferData::getAuxInfoBlob() {
    return impl_->getAuxInfoBlob();
}

int VexaInferData::getInferStatusCode() {
    return impl_->getInferStatusCode();
}

unsigned long VexaInferData::getTaskHandle() {
    return impl_->getTaskHandle();
}

void VexaInferData::setUserData(const void* userData) {
    impl_->setUserData(userData);
}

const void* VexaInferData::getUserData() {
    return impl_->getUserData();
}

void VexaInferData::setCallback(VexaInferCallback callback) {
    impl_->setCallback(std::move(callback));
}

// Convenience form that returns the object in a shared pointer, the form the client's inference
// calls take.
std::shared_ptr<VexaInferData> makeInferData(VexaBlob* input, VexaBlob* output, VexaAuxInfoType auxType) {
    return std::make_shared<VexaInferData>(input, output, auxType);
}

}  // namespace vexa
