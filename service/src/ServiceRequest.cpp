#include "service/src/ServiceRequest.h"

#include <cstdint>
#include <cstdlib>

#include "protocol/src/vexa_protocol.h"
#include "utils/ConnectionUDS.h"

namespace vexa {

namespace {

// The framing receives a descriptor only for the ION and shared-memory
// buffers of an infer request; any other fd field holds the peer's number and
// is not ours.
void closeReceivedDescriptors(const VexaMsgReqBase& message) {
    if (message.base().msg_type() != VEXA_MESSAGE_INFER_TASK_REQ || !message.has_infer_task()) {
        return;
    }
    const VexaMsgReqInferTask& task = message.infer_task();
    const VexaBufferMsg* buffers[] = {
        task.has_input_buffer() ? &task.input_buffer() : nullptr,
        task.has_output_buffer() ? &task.output_buffer() : nullptr,
        task.has_aux_buffer() ? &task.aux_buffer() : nullptr,
    };
    for (const VexaBufferMsg* buffer : buffers) {
        if (buffer != nullptr && vexaPassesDescriptor(*buffer) && buffer->has_fd() && buffer->fd() >= 0) {
            IPC::ConnectionUDS::closeDescriptor(buffer->fd());
        }
    }
}

}  // namespace

ServiceRequest::~ServiceRequest() {
    if (!message) {
        return;
    }
    // The framing clears the peer's address, so a value here is our buffer.
    if (message->has_create_graph() && message->create_graph().graph_data_addr() != 0) {
        std::free(reinterpret_cast<void*>(static_cast<uintptr_t>(message->create_graph().graph_data_addr())));
    }
    if (ownsDescriptors_) {
        closeReceivedDescriptors(*message);
    }
}

}  // namespace vexa
