// An infer request that passes a descriptor for each of its buffers, for
// tests that make the service hold descriptors of a half-sent frame.
#pragma once

#include <cstdint>

#include "protocol/vexa_message.pb.h"

namespace vexa_test {

// Makes `request` an infer request for graph `graphId` over three ION buffers
// of `size` bytes: the service reads one descriptor record per buffer after
// the frame, in the order input, output, aux.
inline void setIonInferTask(vexa::VexaMsgReqBase* request, uint64_t graphId, uint32_t size) {
    request->mutable_base()->set_msg_type(vexa::VEXA_MESSAGE_INFER_TASK_REQ);
    vexa::VexaMsgReqInferTask* task = request->mutable_infer_task();
    task->set_graph_id(graphId);
    for (vexa::VexaBufferMsg* buffer :
         {task->mutable_input_buffer(), task->mutable_output_buffer(), task->mutable_aux_buffer()}) {
        buffer->set_buffer_type(vexa::VexaBufferMsg::ION_BUFFER);
        buffer->set_size(size);
    }
}

}  // namespace vexa_test
