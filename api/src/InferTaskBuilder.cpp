/*
 * Checks a graph's infer data and fills an infer-task message with its input, output and optional
 * auxiliary buffer records. checkInferData runs first and collects the input and output buffers
 * with their sizes into InferBuffers. fillInferTask then writes each buffer into the message
 * through addBuffer/VexaBufferToMsg. It attaches each accepted buffer to the task, so the buffer
 * lives as long as the task. The aux blob is sized for the graph only at fill time, and its record
 * is written last.
 */
#include "api/src/InferTaskBuilder.h"

#include "api/src/ImplAccess.h"
#include "api/src/VexaBlobImpl.h"
#include "api/src/VexaGraphImpl.h"
#include "api/src/VexaInferDataImpl.h"
#include "utils/StringHelper.h"

namespace vexa {

namespace {

// A missing blob gives an empty pointer, which addBuffer then refuses with its "cannot be sent"
// text.
std::shared_ptr<const VexaBuffer> bufferOf(VexaBlob* blob) {
    return blob == nullptr ? nullptr : VexaImplAccess::blob(*blob)->get();
}

// A buffer record that made it into the message travels with the task.
int addBuffer(const std::shared_ptr<const VexaBuffer>& buffer, VexaBufferMsg* message, VexaTask* task, const char* what,
              std::string* error) {
    // An empty buffer fails before VexaBufferToMsg, which dereferences it.
    if (!buffer || !VexaBufferToMsg(buffer.get(), message)) {
        *error = StringHelper::format("Error: Invalid input parameter, %s buffer cannot be sent.", what);
        return -1;
    }
    // Only buffers whose record was written are kept, so a failed buffer is not held by the task.
    task->keepBuffer(buffer);
    return 0;
}

// Sizes the auxiliary blob for `graph` and puts its buffer in the message.
int addAuxBuffer(const VexaGraph& graph, VexaInferDataImpl* data, bool async, VexaMsgReqInferTask* message,
                 VexaTask* task, std::string* error) {
    std::shared_ptr<VexaAuxBlob> auxBlob = data->getAuxBlob();
    if (!auxBlob) {
        *error = async ? "Error: Aux blob has not been set."
                       : "Error: Invalid input parameter, aux blob has not been set in inferData";
        return -1;
    }
    VexaAuxBlobImpl* aux = VexaImplAccess::auxBlob(*auxBlob);
    const VexaGraphImpl* graphImpl = VexaImplAccess::graph(graph);
    if (aux->prepareForGraph(graphImpl->getAuxSize(AUX_TYPE_DEBUG), graphImpl->getAuxSize(AUX_TYPE_TIMETAKEN),
                             graphImpl->getAuxSize(AUX_TYPE_THERMAL)) != 0) {
        // No part of this graph has a size, or no memory: nothing to send.
        *error = "Error: Aux blob cannot be allocated for this graph.";
        return -1;
    }
    if (addBuffer(aux->get(), message->mutable_aux_buffer(), task, "aux", error) != 0) {
        return -1;
    }
    message->mutable_aux_buffer()->set_flag(true);
    // Overwrites the aux type VexaBufferToMsg copied from the buffer with the blob's requested
    // types.
    message->mutable_aux_buffer()->set_aux_type(static_cast<VexaBufferMsg_AuxInfoType>(aux->queryAuxBlobInfoType()));
    return 0;
}

}  // namespace

bool isWireAuxType(int types) {
    return VexaBufferMsg_AuxInfoType_IsValid(types);
}

bool VexaBufferToMsg(const VexaBuffer* buffer, VexaBufferMsg* message) {
    // Both enum checks come before any field is set, so a refused buffer leaves the message
    // untouched.
    if (!VexaBufferMsg_MemType_IsValid(buffer->memType) || !isWireAuxType(buffer->auxInfoType)) {
        return false;
    }
    message->set_buffer_type(static_cast<VexaBufferMsg_MemType>(buffer->memType));
    message->set_aux_type(static_cast<VexaBufferMsg_AuxInfoType>(buffer->auxInfoType));
    message->set_shm_name(buffer->shmName);
    message->set_fd(buffer->fd);
    message->set_size(buffer->size);
    message->set_flag(buffer->flag != 0);
    return true;
}

int checkInferData(const VexaGraph* graph, VexaInferData* data, std::string* error) {
    // Runs the full check and discards the collected buffers.
    InferBuffers buffers;
    return checkInferData(graph, data, &buffers, error);
}

int checkInferData(const VexaGraph* graph, VexaInferData* data, InferBuffers* buffers, std::string* error) {
    if (data == nullptr) {
        *error = "Error: Invalid input parameter, inferData = nullptr";
        return -1;
    }
    if (graph == nullptr) {
        *error = "Error: Invalid input parameter, graphHandle is nullptr.";
        return -1;
    }
    VexaInferDataImpl* impl = VexaImplAccess::inferData(*data);
    VexaBlob* input = impl->getInputBlob();
    VexaBlob* output = impl->getOutputBlob();
    if (input == nullptr) {
        *error = "Error: Invalid input parameter, input blob has not been set in inferData.";
        return -1;
    }
    if (output == nullptr) {
        *error = "Error: Invalid input parameter, output blob has not been set in inferData.";
        return -1;
    }
    // Input is fetched before output, so when only the output fails, buffers->input and inputSize
    // are already filled.
    buffers->input = VexaImplAccess::blob(*input)->get(&buffers->inputSize);
    if (!buffers->input) {
        *error = "Error: Input blob has not been initialized.";
        return -1;
    }
    buffers->output = VexaImplAccess::blob(*output)->get(&buffers->outputSize);
    if (!buffers->output) {
        *error = "Error: Output blob has not been initialized.";
        return -1;
    }
    std::shared_ptr<VexaAuxBlob> aux = impl->getAuxBlob();
    // The aux blob is only type-checked here. Its sizing for the graph, which can still fail,
    // happens in addAuxBuffer during the fill.
    if (aux) {
        int types = VexaImplAccess::auxBlob(*aux)->queryAuxBlobInfoType();
        if (!isWireAuxType(types)) {
            *error = StringHelper::format(
                "Error: Invalid input parameter, aux type %d cannot be requested (use 1, 2, 4 or 7).", types);
            return -1;
        }
    }
    return 0;
}

int fillInferTask(const VexaGraph& graph, const std::shared_ptr<VexaInferData>& data, bool async, VexaTask* task,
                  std::string* error) {
    VexaInferDataImpl* impl = VexaImplAccess::inferData(*data);
    InferBuffers buffers;
    // This overload carries no sizes. A blob that is unset yields an empty buffer, and the fill
    // then fails on it.
    buffers.input = bufferOf(impl->getInputBlob());
    buffers.output = bufferOf(impl->getOutputBlob());
    return fillInferTask(graph, data, buffers, async, task, error);
}

int fillInferTask(const VexaGraph& graph, const std::shared_ptr<VexaInferData>& data, const InferBuffers& buffers,
                  bool async, VexaTask* task, std::string* error) {
    VexaInferDataImpl* impl = VexaImplAccess::inferData(*data);
    // The infer data is attached before any buffer check, so it stays on the task even when this
    // returns -1.
    task->setInferData(data);
    VexaMsgReqInferTask* message = task->getReq()->mutable_infer_task();
    message->set_graph_id(VexaImplAccess::graph(graph)->getGraphHandle());
    // The short-circuit skips the output record when the input fails, and the error text names the
    // input.
    if (addBuffer(buffers.input, message->mutable_input_buffer(), task, "input", error) != 0 ||
        addBuffer(buffers.output, message->mutable_output_buffer(), task, "output", error) != 0) {
        return -1;
    }
    if (impl->hasAuxBlob()) {
        return addAuxBuffer(graph, impl, async, message, task, error);
    }
    // Without an aux blob, the record is still present in the message, flagged false.
    message->mutable_aux_buffer()->set_flag(false);
    return 0;
}

}  // namespace vexa
