#include "service/src/ServiceRequest.h"

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "protocol/src/vexa_protocol.h"
#include "utils/ConnectionUDS.h"

namespace vexa {

namespace {

// The framing receives a descriptor only for the ION and shared-memory
// buffers of an infer request; any other fd field holds the peer's number and
// is not ours. Those buffers whose descriptor is still held.
std::vector<const VexaBufferMsg*> heldDescriptorBuffers(const VexaMsgReqBase& message) {
    std::vector<const VexaBufferMsg*> held;
    if (message.base().msg_type() != VEXA_MESSAGE_INFER_TASK_REQ || !message.has_infer_task()) {
        return held;
    }
    const VexaMsgReqInferTask& task = message.infer_task();
    const VexaBufferMsg* buffers[] = {
        task.has_input_buffer() ? &task.input_buffer() : nullptr,
        task.has_output_buffer() ? &task.output_buffer() : nullptr,
        task.has_aux_buffer() ? &task.aux_buffer() : nullptr,
    };
    for (const VexaBufferMsg* buffer : buffers) {
        if (buffer != nullptr && vexaPassesDescriptor(*buffer) && buffer->has_fd() && buffer->fd() >= 0) {
            held.push_back(buffer);
        }
    }
    return held;
}

}  // namespace

size_t ServiceRequest::heldDescriptors() const {
    return message && ownsDescriptors_ ? heldDescriptorBuffers(*message).size() : 0;
}

void ServiceRequest::closeDescriptors() {
    if (!message || !ownsDescriptors_) {
        return;
    }
    for (const VexaBufferMsg* buffer : heldDescriptorBuffers(*message)) {
        IPC::ConnectionUDS::closeDescriptor(buffer->fd());
        // Part of our own message: its fd field may change.
        const_cast<VexaBufferMsg*>(buffer)->set_fd(-1);
    }
}

ServiceRequest::~ServiceRequest() {
    if (!message) {
        return;
    }
    closeDescriptors();
}

}  // namespace vexa
