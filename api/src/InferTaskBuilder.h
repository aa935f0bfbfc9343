// The infer-task message of one inference, built from a graph and its
// inference data.
#pragma once

#include <memory>
#include <string>

#include "api/src/VexaRequest.h"
#include "protocol/vexa_message.pb.h"
#include "utils/VexaBuffer.h"
#include "vexa/VexaGraph.h"
#include "vexa/VexaInferData.h"

namespace vexa {

// Copies memory type, aux type, segment name, descriptor, size and flag.
// False, `message` untouched, when the memory type or the aux type has no
// value in the message's enumerations (a value the service could not parse).
bool VexaBufferToMsg(const VexaBuffer* buffer, VexaBufferMsg* message);

// Whether an auxiliary type set can travel in an infer-task message: 0, 1,
// 2, 4 and 7 only.
bool isWireAuxType(int types);

// The input and output buffer records of one inference and their blobs'
// sizes, read once (one lock each) for its checks and its message.
struct InferBuffers {
    std::shared_ptr<const VexaBuffer> input;
    std::shared_ptr<const VexaBuffer> output;
    unsigned long inputSize = 0;
    unsigned long outputSize = 0;
};

// The checks made before an inference takes a sequence number, in order: no
// inference data, no graph, no input or output blob, an input or output blob
// never allocated, and an auxiliary type set the message cannot carry. 0, or
// -1 with the "Error: " text to log in *error. Thread-safe. The second form
// leaves in *buffers what it read, for fillInferTask.
int checkInferData(const VexaGraph* graph, VexaInferData* data, std::string* error);
int checkInferData(const VexaGraph* graph, VexaInferData* data, InferBuffers* buffers, std::string* error);

// Fills `task`'s infer-task member (graph id, the three buffers) after
// checkInferData passed, hands the task the inference data, and keeps the
// buffers' memory and descriptors with the task until it is destroyed. An
// auxiliary blob is first reallocated to the graph's part sizes (earlier
// contents are lost). `async` picks the text for a missing auxiliary blob.
// 0, or -1 with the text in *error (nothing to send then). Not for two
// inferences sharing one inference data at once.
int fillInferTask(const VexaGraph& graph, const std::shared_ptr<VexaInferData>& data, bool async, VexaTask* task,
                  std::string* error);
// The same with the buffers checkInferData read.
int fillInferTask(const VexaGraph& graph, const std::shared_ptr<VexaInferData>& data, const InferBuffers& buffers,
                  bool async, VexaTask* task, std::string* error);

}  // namespace vexa
