/*
 * Public blob classes that forward each call to an implementation object they own. VexaBlob
 * creates or adopts one VexaBlobImpl and deletes it when destroyed. VexaAuxBlob hands its base a
 * VexaAuxBlobImpl and keeps a second, typed pointer to that same object for its auxiliary calls.
 */
#include "vexa/VexaBlob.h"

#include "api/src/ImplAccess.h"
#include "api/src/VexaBlobImpl.h"

namespace vexa {

VexaBlob::VexaBlob() : impl_(new VexaBlobImpl) {}

VexaBlob::VexaBlob(VexaBlobImpl* impl) : impl_(impl) {}

VexaBlob::~VexaBlob() {
    delete impl_;
}

int VexaBlob::allocate(unsigned long size) {
    return impl_->allocate(size);
}

int VexaBlob::reallocate(unsigned long size) {
    return impl_->reallocate(size);
}

void* VexaBlob::getData() {
    return impl_->getData();
}

const void* VexaBlob::getData() const {
    return impl_->getData();
}

unsigned long VexaBlob::getSize() const {
    return impl_->getSize();
}

void VexaBlob::setRange(unsigned long start, unsigned long size) {
    impl_->setRange(start, size);
}

std::pair<unsigned long, unsigned long> VexaBlob::getRange() const {
    return impl_->getRange();
}

// The base is built first and owns the new object; auxImpl_ is then read back from it through
// VexaImplAccess, so both pointers name one implementation.
VexaAuxBlob::VexaAuxBlob(VexaAuxInfoType types)
    : VexaBlob(new VexaAuxBlobImpl(types)), auxImpl_(static_cast<VexaAuxBlobImpl*>(VexaImplAccess::blob(*this))) {}

// The base deletes the one implementation both pointers refer to.
VexaAuxBlob::~VexaAuxBlob() = default;

int VexaAuxBlob::allocate(unsigned long size) {
    return auxImpl_->allocate(size);
}

void* VexaAuxBlob::getAuxData(VexaAuxInfoType type, unsigned long* size) const {
    return auxImpl_->getAuxData(type, size);
}

}  // namespace vexa
