/*
 * Public graph handle that forwards every accessor to a VexaGraphImpl it creates on construction
 * and deletes on destruction. getId reports the handle stored from the service's answer, 0 until
 * one is set.
 */
#include "vexa/VexaGraph.h"

#include "api/src/VexaGraphImpl.h"

namespace vexa {

VexaGraph::VexaGraph() : impl_(new VexaGraphImpl) {}

// Deleting the impl also frees the bytes when they were read from a file.
VexaGraph::~VexaGraph() {
    delete impl_;
}

std::string VexaGraph::getName() const {
    return impl_->getName();
}

std::string VexaGraph::getPath() const {
    return impl_->getPath();
}

unsigned long VexaGraph::getId() const {
    return impl_->getGraphHandle();
}

const void* VexaGraph::getData() const {
    return impl_->getData();
}

unsigned long VexaGraph::getDataSize() const {
    return impl_->getDataSize();
}

unsigned long VexaGraph::getInputSize() const {
    return impl_->getInputSize();
}

unsigned long VexaGraph::getOutputSize() const {
    return impl_->getOutputSize();
}

unsigned long VexaGraph::getAuxSize(VexaAuxInfoType types) const {
    return impl_->getAuxSize(types);
}

}  // namespace vexa
