// Inputs, results, auxiliary data and temperature of the accelerator device.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "protocol/VexaError.h"
#include "rudo/rudo_vexa.h"
#include "service/src/BufferAllocator.h"
#include "service/src/KestriXBuffer.h"
#include "service/src/StagingBuffers.h"
#include "service/src/VexaGraph.h"
#include "service/src/VexaKestriXDevice.h"
#include "service/src/VexaTask.h"
#include "utils/Log.h"

using vexa::MutexLock;
using vexa::VexaBuffer;
using vexa::VexaTask;

#define KLOG_FREQ(...) VEXA_LOG(debugProcess_, ::vexa::LOG_FREQUENT, "FREQ", logName_.c_str(), __VA_ARGS__)
#define KLOG_DEBUG(...) VEXA_LOG(true, ::vexa::LOG_DEBUG, "DEBUG", logName_.c_str(), __VA_ARGS__)
#define KLOG_INFO(...) VEXA_LOG(true, ::vexa::LOG_INFO, "INFO", logName_.c_str(), __VA_ARGS__)
#define KLOG_WARN(...) VEXA_LOG(true, ::vexa::LOG_WARN, "WARN", logName_.c_str(), __VA_ARGS__)
#define KLOG_ERROR(...) VEXA_LOG(true, ::vexa::LOG_ERROR, "ERROR", logName_.c_str(), __VA_ARGS__)

namespace {

constexpr int kAuxTimeTaken = 1;
constexpr int kAuxThermal = 2;
constexpr int kAuxDebug = 4;
constexpr uint8_t kAuxFillOnFailure = 0xA5;

bool hasAux(VexaTask* task) {
    return task->getTaskParam()->getAuxBuffer()->flag != 0;
}

float elapsedMs(std::chrono::steady_clock::time_point since) {
    return std::fabs(std::chrono::duration<float, std::milli>(std::chrono::steady_clock::now() - since).count());
}

// The device's time of one inference: the difference of the last two marks.
float inferenceTimeOf(const std::vector<float>& marks) {
    return marks[marks.size() - 1] - marks[marks.size() - 2];
}

// The descriptor the service moves a buffer's bytes through: the one the
// client passed with the request; -1 when there is none.
int clientDescriptor(const VexaBuffer& buffer) {
    const bool passed = buffer.memType == vexa::VEXA_BUFFER_ION || buffer.memType == vexa::VEXA_BUFFER_SHARE_MEMORY;
    return passed && buffer.fd > 0 ? buffer.fd : -1;
}

// A buffer the device would read or write past its end is refused before any
// library call; `needed` is 0 when the graph's size is not known. False with
// the reason in `why`. `resizable` tells, as isResizableMemory() would, how
// the descriptor's bytes must move; true when there is no descriptor yet.
bool verifyBuffer(VexaBuffer& buffer, uint64_t needed, vexa::ClientAccess access, bool& resizable, std::string& why) {
    resizable = true;
    if (buffer.size == 0) {
        why = "invalid buffer size 0";
        return false;
    }
    if (buffer.memType == vexa::VEXA_BUFFER_ION && buffer.fd <= 0) {
        why = "invalid shareFd " + std::to_string(buffer.fd);
        return false;
    }
    if (buffer.size < needed) {
        why =
            "buffer of " + std::to_string(buffer.size) + " bytes is smaller than the graph's " + std::to_string(needed);
        return false;
    }
    // The size a client states is only a claim; what the descriptor holds now
    // is what counts. A segment without a descriptor fails at mapping.
    const int fd = clientDescriptor(buffer);
    if (fd < 0) {
        return true;
    }
    vexa::ClientMemory memory;
    std::string reason;
    if (!vexa::inspectClientDescriptor(fd, access, memory, reason)) {
        why = "buffer(fd=" + std::to_string(fd) + ") refused: " + reason;
        return false;
    }
    if (memory.bytes < std::max(needed, buffer.size)) {
        why = "buffer(fd=" + std::to_string(fd) + ") holds " + std::to_string(memory.bytes) + " bytes, fewer than " +
              std::to_string(std::max(needed, buffer.size));
        return false;
    }
    resizable = memory.resizable;
    return true;
}

// One line per refused task: the client's buffer is its own business.
bool verifyTaskBuffer(const VexaTask& task, VexaBuffer& buffer, uint64_t needed, vexa::ClientAccess access,
                      const char* what, bool& resizable) {
    std::string why;
    if (verifyBuffer(buffer, needed, access, resizable, why)) {
        return true;
    }
    LOGE("Error: task(%lu) %s %s", task.getId(), what, why.c_str());
    return false;
}

// Room for one result in the service's memory: what the graph produces, never
// the client's claim, which may be far larger than anything it holds.
size_t resultCapacity(VexaTask* task) {
    const uint64_t graphBytes = task->getGraph() ? task->getGraph()->getOutputBufferSize() : 0;
    const uint64_t bytes = graphBytes > 0 ? graphBytes : task->getTaskParam()->getOutputBuffer()->size;
    return static_cast<size_t>(std::min<uint64_t>(bytes, UINT32_MAX));
}

// The part of the auxiliary buffer that its sections can fill.
size_t auxSpan(const VexaTask& task, const VexaBuffer& aux) {
    vexa::GraphPtr graph = task.getGraph();
    const uint64_t sections =
        graph ? graph->getTimeTakensSize() + graph->getThermalBufferSize() + graph->getDebugBufferSize() : 0;
    const uint64_t bytes = sections > 0 ? std::min(sections, aux.size) : aux.size;
    return static_cast<size_t>(std::min<uint64_t>(bytes, UINT32_MAX));
}

// The calling thread's staging memory of one direction, kept from task to
// task. Only the current task's bytes leave it: an input is read whole before
// the library sees it, and a client gets only the length the library wrote.
vexa::StagingBuffers::Lease staging(vexa::StagingBuffers::Direction direction, size_t bytes) {
    return vexa::StagingBuffers::service().acquire(direction, bytes);
}

constexpr auto kInputStaging = vexa::StagingBuffers::Direction::Input;
constexpr auto kResultStaging = vexa::StagingBuffers::Direction::Result;

}  // namespace

// ---- checks and mapping ----

int VexaKestriXDevice::verifyInput(VexaTask* task, bool& inputResizable) {
    const uint64_t needed = task->getGraph() ? task->getGraph()->getInputBufferSize() : 0;
    return verifyTaskBuffer(*task, *task->getTaskParam()->getInputBuffer(), needed, vexa::ClientAccess::Read, "input",
                            inputResizable)
               ? 0
               : vexa::VEXA_ERROR_INVALID_INPUT_BUFFER;
}

int VexaKestriXDevice::verifyOutputs(VexaTask* task, bool& outputResizable) {
    const uint64_t needed = task->getGraph() ? task->getGraph()->getOutputBufferSize() : 0;
    if (!verifyTaskBuffer(*task, *task->getTaskParam()->getOutputBuffer(), needed, vexa::ClientAccess::Write, "output",
                          outputResizable)) {
        return vexa::VEXA_ERROR_INVALID_OUTPUT_BUFFER;
    }
    bool auxResizable = true;
    if (hasAux(task) && !verifyTaskBuffer(*task, *task->getTaskParam()->getAuxBuffer(), 0, vexa::ClientAccess::Write,
                                          "aux", auxResizable)) {
        return vexa::VEXA_ERROR_INVALID_AUX_BUFFER;
    }
    return 0;
}

bool VexaKestriXDevice::mapBuffer(VexaBuffer& buffer) {
    if (buffer.address != nullptr) {
        return true;
    }
    if (buffer.memType == vexa::VEXA_BUFFER_ION) {
        vexa::Singleton<vexa::BufferAllocator>::instance()->import(buffer.fd, &buffer);
        if (buffer.address == nullptr) {
            KLOG_ERROR("Error: ion buffer(shareFd=%d) mapping failed", buffer.fd);
            return false;
        }
        return true;
    }
    if (buffer.memType != vexa::VEXA_BUFFER_SHARE_MEMORY) {
        return false;
    }
    // The segment is reached through the descriptor its client passed, never
    // by its name, which is only a label: whoever started the service, it
    // needs no right to the client's segments, and no one else can be
    // made to use them.
    if (clientDescriptor(buffer) < 0) {
        KLOG_ERROR("Error: share memory buffer('%s') mapping failed", StringHelper::loggable(buffer.shmName));
        return false;
    }
    return true;
}

// ---- inputs ----

int VexaKestriXDevice::loadTensorImpl(VexaTask* task) {
    if (isMasterInError()) {
        return vexa::VEXA_ERROR_DEVICE_ERROR;
    }
    // A result that could not be collected would stay in the output fifo and
    // be read by the next task: every buffer is checked before starting.
    bool inputResizable = true;
    bool outputResizable = true;
    int rc = verifyInput(task, inputResizable);
    if (rc == 0) {
        rc = verifyOutputs(task, outputResizable);
    }
    if (rc != 0) {
        return rc;
    }
    const LibraryCall attempt = LibraryCall::attempt(resetsMadeOnThisThread());
    if (!useSystemTensor_ && task->getTaskParam()->getInputBuffer()->memType == vexa::VEXA_BUFFER_ION) {
        return settle(loadTensorIon(task, inputResizable), attempt).status;
    }
    return settle(loadTensorRaw(task), attempt).status;
}

int VexaKestriXDevice::readInputDescriptor(rdGraphHandle_t* graph, uint32_t* totalSize) {
    rdTensorDescriptor_t descriptor;
    std::memset(&descriptor, 0, sizeof(descriptor));
    uint32_t length = sizeof(descriptor);
    KLOG_FREQ("rdGraphGetOption(%p, RD_RO_GRAPH_INPUT_TENSOR_DESCRIPTORS)", static_cast<void*>(graph));
    const int rc = rdGraphGetOption(graph, RD_RO_GRAPH_INPUT_TENSOR_DESCRIPTORS, &descriptor, &length);
    if (rc != 0) {
        KLOG_ERROR("Error: rdFifoGetOption() failed, device=%s rc=%d", getName(), rc);
        return settle(rc).status;
    }
    if (length != sizeof(descriptor)) {
        KLOG_ERROR("Error: rdFifoGetOption() failed, error=UNMATCH_TENSOR_DISCRIPTOR_LENGTH");
        return settle(vexa::VEXA_ERROR_TENSOR_DESCRIPTOR_MISMATCH).status;
    }
    *totalSize = descriptor.totalSize;
    return 0;
}

int VexaKestriXDevice::queueInference(const GraphHandles& handles) {
    rdFifoHandle_t* fifoIn = handles.fifoIn;
    rdFifoHandle_t* fifoOut = handles.fifoOut;
    const int rc = rdGraphQueueInference(handles.graphHandle, &fifoIn, 1, &fifoOut, 1);
    if (rc != 0) {
        KLOG_ERROR("Error: rdGraphQueueInference() failed, device=%s rc=%d", getName(), rc);
        const vexa::DeviceOutcome outcome = settle(rc);
        if (outcome.fault == vexa::DeviceFault::Memory) {
            // The refused input is still queued; the next one must not meet it.
            const int renewed = replaceInputFifo(handles);
            return renewed != 0 ? renewed : rc;
        }
        return outcome.status;
    }
    return 0;
}

int VexaKestriXDevice::prepareInput(VexaTask* task, GraphHandles* handles, uint32_t* totalSize) {
    if (!findHandles(task->getGraph().get(), *handles)) {
        return vexa::VEXA_ERROR_INVALID_PARAMETER;
    }
    int rc = readInputDescriptor(handles->graphHandle, totalSize);
    if (rc != 0) {
        return rc;
    }
    const VexaBuffer& input = *task->getTaskParam()->getInputBuffer();
    if (input.size < *totalSize) {
        KLOG_ERROR("Error: invalid buffer size %lu", static_cast<unsigned long>(input.size));
        return vexa::VEXA_ERROR_INVALID_INPUT_BUFFER;
    }
    return 0;
}

// The input goes to the device from the service's own memory: the library
// never reads memory that the client can shrink under it.
uint8_t* VexaKestriXDevice::stageInput(VexaTask* task, uint8_t* data, uint32_t length) {
    const VexaBuffer& input = *task->getTaskParam()->getInputBuffer();
    std::string why;
    if (!vexa::readClientDescriptor(clientDescriptor(input), data, length, why)) {
        KLOG_ERROR("Error: read inputTensor failed, device=%s taskId=%lu: %s", getName(), task->getId(), why.c_str());
        return nullptr;
    }
    return data;
}

int VexaKestriXDevice::writeInput(VexaTask* task, const GraphHandles& handles, uint8_t* data, uint32_t totalSize) {
    KLOG_FREQ("rdFifoWriteElem(%p) taskId=%lu length=%u", static_cast<void*>(handles.fifoIn), task->getId(), totalSize);
    const int rc = rdFifoWriteElem(handles.fifoIn, data, &totalSize, task->getId());
    if (rc != 0) {
        return settle(rc, LibraryCall::onTask("rdFifoWriteElem", task->getId())).status;
    }
    return queueInference(handles);
}

int VexaKestriXDevice::loadTensorRaw(VexaTask* task) {
    GraphHandles handles;
    uint32_t totalSize = 0;
    int rc = prepareInput(task, &handles, &totalSize);
    if (rc != 0) {
        return rc;
    }
    VexaBuffer& input = *task->getTaskParam()->getInputBuffer();
    KLOG_DEBUG("[TrackFd] map: clientId=%lu graphId=%lu taskId=%lu inFd=%d", task->getClientId(),
               task->getGraph()->getId(), task->getId(), input.fd);
    vexa::StagingBuffers::Lease memory = staging(kInputStaging, totalSize);
    uint8_t* data = mapBuffer(input) ? stageInput(task, memory.data(), totalSize) : nullptr;
    if (data == nullptr) {
        KLOG_ERROR("Error: map inputTensor failed, device=%s taskId=%lu", getName(), task->getId());
        return vexa::VEXA_ERROR_MAP_INPUT_FAILED;
    }
    return writeInput(task, handles, data, totalSize);
}

int VexaKestriXDevice::loadTensorIon(VexaTask* task, bool inputResizable) {
    GraphHandles handles;
    uint32_t totalSize = 0;
    int rc = prepareInput(task, &handles, &totalSize);
    if (rc != 0) {
        return rc;
    }
    const VexaBuffer& input = *task->getTaskParam()->getInputBuffer();
    if (inputResizable) {
        vexa::StagingBuffers::Lease memory = staging(kInputStaging, totalSize);
        uint8_t* data = stageInput(task, memory.data(), totalSize);
        if (data == nullptr) {
            return vexa::VEXA_ERROR_MAP_INPUT_FAILED;
        }
        return writeInput(task, handles, data, totalSize);
    }
    // Memory that cannot shrink goes to the device as it is.
    KLOG_FREQ("rdFifoWriteIonElem(%p) taskId=%lu fd=%d length=%u", static_cast<void*>(handles.fifoIn), task->getId(),
              input.fd, totalSize);
    rc = rdFifoWriteIonElem(handles.fifoIn, static_cast<int64_t>(input.fd), &totalSize, task->getId());
    if (rc != 0) {
        return settle(rc, LibraryCall::onTask("rdFifoWriteIonElem", task->getId())
                              .carrying("input", vexa::VEXA_ERROR_MAP_INPUT_FAILED))
            .status;
    }
    return queueInference(handles);
}

// ---- results ----

int VexaKestriXDevice::getResultImpl(VexaTask* task) {
    if (isMasterInError()) {
        return vexa::VEXA_ERROR_DEVICE_ERROR;
    }
    bool outputResizable = true;
    int rc = verifyOutputs(task, outputResizable);
    if (rc != 0) {
        drainResult(task);
        return rc;
    }
    vexa::VexaTaskParam* param = task->getTaskParam();
    const bool ionOutput = param->getOutputBuffer()->memType == vexa::VEXA_BUFFER_ION;
    const bool ionAux = !hasAux(task) || param->getAuxBuffer()->memType == vexa::VEXA_BUFFER_ION;
    const LibraryCall attempt = LibraryCall::attempt(resetsMadeOnThisThread());
    rc = settle((!useSystemTensor_ && ionOutput && ionAux) ? getResultIon(task, outputResizable) : getResultRaw(task),
                attempt)
             .status;
    if (resultsToSkip_.load() > 0) {
        resultsToSkip_.fetch_sub(1);
    }
    return rc;
}

int VexaKestriXDevice::getResultRaw(VexaTask* task) {
    GraphHandles handles;
    if (!findHandles(task->getGraph().get(), handles)) {
        return vexa::VEXA_ERROR_INVALID_PARAMETER;
    }
    VexaBuffer& output = *task->getTaskParam()->getOutputBuffer();
    KLOG_DEBUG("[TrackFd] map: clientId=%lu graphId=%lu taskId=%lu outFd=%d", task->getClientId(),
               task->getGraph()->getId(), task->getId(), output.fd);
    if (!mapBuffer(output)) {
        KLOG_ERROR("Error: map outputBuffer failed, device=%s taskId=%lu", getName(), task->getId());
        drainResult(task);
        return vexa::VEXA_ERROR_MAP_OUTPUT_FAILED;
    }
    return collectResult(task, handles);
}

// Reads the task's result into scratch memory and drops it, so that the next
// task reads its own.
void VexaKestriXDevice::drainResult(VexaTask* task) {
    GraphHandles handles;
    if (!findHandles(task->getGraph().get(), handles)) {
        return;
    }
    uint32_t length = static_cast<uint32_t>(resultCapacity(task));
    vexa::StagingBuffers::Lease memory = staging(kResultStaging, length);
    uint64_t userParameter = 0;
    rdFifoReadElem(handles.fifoOut, memory.data(), &length, &userParameter);
    KLOG_INFO("Getting result in the case of mapBuffer failed: taskIdOrigin=%lu taskIdAttach=%lu", task->getId(),
              static_cast<unsigned long>(userParameter));
}

int VexaKestriXDevice::getResultIon(VexaTask* task, bool outputResizable) {
    GraphHandles handles;
    if (!findHandles(task->getGraph().get(), handles)) {
        return vexa::VEXA_ERROR_INVALID_PARAMETER;
    }
    const VexaBuffer& output = *task->getTaskParam()->getOutputBuffer();
    if (outputResizable) {
        return collectResult(task, handles);
    }
    // Memory that cannot shrink takes the result from the device directly.
    uint32_t length = static_cast<uint32_t>(output.size);
    uint64_t userParameter = 0;
    KLOG_FREQ("rdFifoReadIonElem(%p) taskId=%lu fd=%d length=%u", static_cast<void*>(handles.fifoOut), task->getId(),
              output.fd, length);
    const int rc = rdFifoReadIonElem(handles.fifoOut, static_cast<int64_t>(output.fd), &length, &userParameter);
    if (rc != 0) {
        const vexa::DeviceOutcome outcome = settle(rc, LibraryCall::onTask("rdFifoReadIonElem", task->getId())
                                                           .carrying("output", vexa::VEXA_ERROR_MAP_OUTPUT_FAILED)
                                                           .explaining(LibraryCall::TimeOut::Inference));
        if (outcome.fault == vexa::DeviceFault::Client) {
            // The result is still queued: the next task must read its own.
            drainResult(task);
        }
        return outcome.status;
    }
    if (!resultIsOwn(task, userParameter)) {
        return vexa::VEXA_ERROR_DEVICE_ERROR;
    }
    return finishResult(task, handles);
}

// The result comes into the service's own memory and only then goes to the
// client's output, through its descriptor: a client that shrinks its buffer
// while the device works loses its result, and nothing else. The result is
// taken from the fifo in every case, so the next task reads its own.
int VexaKestriXDevice::collectResult(VexaTask* task, const GraphHandles& handles) {
    const size_t capacity = resultCapacity(task);
    std::optional<vexa::StagingBuffers::Lease> memory(staging(kResultStaging, capacity));
    uint8_t* data = memory->data();
    uint32_t length = static_cast<uint32_t>(capacity);
    uint64_t userParameter = 0;
    KLOG_FREQ("rdFifoReadElem(%p) taskId=%lu length=%u", static_cast<void*>(handles.fifoOut), task->getId(), length);
    int rc = rdFifoReadElem(handles.fifoOut, data, &length, &userParameter);
    if (rc != 0) {
        return settle(rc,
                      LibraryCall::onTask("rdFifoReadElem", task->getId()).explaining(LibraryCall::TimeOut::Inference))
            .status;
    }
    if (!resultIsOwn(task, userParameter)) {
        return vexa::VEXA_ERROR_DEVICE_ERROR;
    }
    const VexaBuffer& output = *task->getTaskParam()->getOutputBuffer();
    std::string why;
    if (!vexa::writeClientDescriptor(clientDescriptor(output), data, std::min<size_t>(length, capacity), why)) {
        KLOG_ERROR("Error: write outputBuffer failed, device=%s taskId=%lu: %s", getName(), task->getId(), why.c_str());
        return vexa::VEXA_ERROR_MAP_OUTPUT_FAILED;
    }
    memory.reset();
    return finishResult(task, handles);
}

bool VexaKestriXDevice::resultIsOwn(VexaTask* task, uint64_t userParameter) {
    if (userParameter == task->getId()) {
        return true;
    }
    KLOG_WARN("Warn: unmatched task sequence: device=%s taskIdOrigin=%lu taskIdAttach=%lu", getName(), task->getId(),
              static_cast<unsigned long>(userParameter));
    // The output holds another task's result: the device and the service no
    // longer agree on what is in flight.
    settle(vexa::VEXA_ERROR_DEVICE_ERROR);
    return false;
}

// The steps after the output was delivered: the auxiliary data and the two
// refreshes.
int VexaKestriXDevice::finishResult(VexaTask* task, const GraphHandles& handles) {
    if (hasAux(task)) {
        VexaBuffer& aux = *task->getTaskParam()->getAuxBuffer();
        KLOG_DEBUG("[TrackFd] map: clientId=%lu graphId=%lu taskId=%lu auxFd=%d", task->getClientId(),
                   task->getGraph()->getId(), task->getId(), aux.fd);
        const int rc = getAuxBufferData(handles.graphHandle, aux, *task);
        if (rc != 0) {
            return rc;
        }
    }
    const int rc = updateThermalInfo();
    if (rc != 0) {
        return rc;
    }
    return updateInferenceTimeInfo(handles.graphHandle);
}

void VexaKestriXDevice::logTimeoutSuggestion() {
    KLOG_WARN(
        "\n     ** Suggestion: This error is probably caused by the inference requires more time than the set "
        "timeout (%d s).\n            You can try to increase the timeout with following steps:\n            (1) "
        "increasing the \"common_timeout\" value (seconds) in $VEXA_INSTALL_DIR/config/vexa_service.config, and "
        "restart the service; \n            (2) kill vexadaemon: [Linux] kill -9 $(pidof vexadaemon); [Windows] kill with "
        "Windows Task Manager;\n            (3) restart your application again.\n     ** OR caused by the graph "
        "used doesn't match to firmware running on KestriX.\n            In this case, you need to check your "
        "network to see whether it's supported by KestriX.\n",
        commonTimeout_);
}

// ---- auxiliary data ----

// Reads the graph's time-taken marks; `allocFailure` is the status when the
// host has no memory for them. A failing size query requests the reset here;
// a failing read of the marks sets `readFailed` and leaves it to the caller.
int VexaKestriXDevice::readTimeTaken(rdGraphHandle_t* graph, std::vector<float>& times, int allocFailure,
                                     bool& readFailed) {
    readFailed = false;
    uint32_t arrayBytes = 0;
    uint32_t length = sizeof(arrayBytes);
    int rc = rdGraphGetOption(graph, RD_RO_GRAPH_TIME_TAKEN_ARRAY_SIZE, &arrayBytes, &length);
    if (rc != 0) {
        KLOG_ERROR("Error: rdGraphGetOption(RD_RO_GRAPH_TIME_TAKEN_ARRAY_SIZE) failed, device=%s rc=%d", getName(), rc);
        return settle(rc).status;
    }
    try {
        times.assign((arrayBytes + sizeof(float) - 1) / sizeof(float), 0.0f);
    } catch (const std::bad_alloc&) {
        KLOG_ERROR("Error: [dev:%s] calloc(%u) faled.", getName(), arrayBytes);
        return allocFailure;
    }
    length = arrayBytes;
    rc = rdGraphGetOption(graph, RD_RO_GRAPH_TIME_TAKEN, times.data(), &length);
    if (rc != 0) {
        KLOG_ERROR("Error: rdGraphGetOption(RD_RO_GRAPH_TIME_TAKEN) failed, device=%s rc=%d", getName(), rc);
        readFailed = true;
        return rc;
    }
    times.resize(std::min<size_t>(times.size(), length / sizeof(float)));
    return 0;
}

// The sections are put together in the service's memory and written to the
// client's buffer in one go, as the output is.
int VexaKestriXDevice::getAuxBufferData(rdGraphHandle_t* graph, VexaBuffer& aux, const VexaTask& task) {
    if (!mapBuffer(aux)) {
        KLOG_ERROR("Error: map aux buffer failed, device=%s", getName());
        return vexa::VEXA_ERROR_MAP_AUX_FAILED;
    }
    std::vector<uint8_t> data(auxSpan(task, aux));
    auto deliver = [&](size_t bytes) {
        const int fd = clientDescriptor(aux);
        if (!vexa::isResizableMemory(fd)) {
            std::memcpy(aux.address, data.data(), bytes);
            return true;
        }
        std::string why;
        if (!vexa::writeClientDescriptor(fd, data.data(), bytes, why)) {
            KLOG_ERROR("Error: write aux buffer failed, device=%s taskId=%lu: %s", getName(), task.getId(),
                       why.c_str());
            return false;
        }
        return true;
    };
    auto failWith = [&](int rc) {
        std::fill(data.begin(), data.end(), kAuxFillOnFailure);
        deliver(data.size());
        return settle(rc).status;
    };
    size_t used = 0;
    auto left = [&] { return static_cast<uint32_t>(data.size() - used); };
    if (aux.auxInfoType & kAuxTimeTaken) {
        std::vector<float> times;
        bool readFailed = false;
        const int rc = readTimeTaken(graph, times, vexa::VEXA_ERROR_OUT_OF_MEMORY, readFailed);
        if (rc != 0) {
            return readFailed ? failWith(rc) : rc;
        }
        const uint32_t bytes = std::min<uint32_t>(static_cast<uint32_t>(times.size() * sizeof(float)), left());
        std::memcpy(data.data() + used, times.data(), bytes);
        used += bytes;
        vexa::GraphPtr current = getCurrentGraph();
        if (resultsToSkip_.load() == 0 && current != nullptr && times.size() >= 3) {
            current->updateInferenceTime(inferenceTimeOf(times));
            lastInferTimeUpdate_ = std::chrono::steady_clock::now();
        }
    }
    if (aux.auxInfoType & kAuxThermal) {
        uint8_t stats[kThermalStatsBytes] = {};
        uint32_t length = sizeof(stats);
        const int rc = rdDeviceGetOption(deviceHandle_.load(), RD_RO_DEVICE_THERMAL_STATS, stats, &length);
        if (rc != 0) {
            KLOG_ERROR("Error: rdDeviceGetOption(RD_RO_DEVICE_THERMAL_STATS) failed, device=%s rc=%d", getName(), rc);
            return failWith(rc);
        }
        const uint32_t bytes = std::min(std::min<uint32_t>(length, sizeof(stats)), left());
        std::memcpy(data.data() + used, stats, bytes);
        used += bytes;
    }
    if (aux.auxInfoType & kAuxDebug) {
        uint32_t length = left();
        const int rc = rdGraphGetOption(graph, RD_RO_GRAPH_DEBUG_INFO, data.data() + used, &length);
        if (rc != 0) {
            KLOG_ERROR("Error: rdGraphGetOption(RD_RO_GRAPH_DEBUG_INFO) failed, device=%s rc=%d", getName(), rc);
            return failWith(rc);
        }
        used += std::min(length, left());
    }
    return deliver(used) ? 0 : vexa::VEXA_ERROR_MAP_AUX_FAILED;
}

// ---- inference time and temperature ----

int VexaKestriXDevice::updateInferenceTimeInfo(rdGraphHandle_t* graph) {
    if (isDeviceError()) {
        return vexa::VEXA_ERROR_DEVICE_ERROR;
    }
    vexa::GraphPtr current = getCurrentGraph();
    if (current == nullptr || resultsToSkip_.load() > 0) {
        return 0;
    }
    if (static_cast<float>(updateInferTimeInterval_) > elapsedMs(lastInferTimeUpdate_)) {
        return 0;
    }
    std::vector<float> times;
    bool readFailed = false;
    const int rc = readTimeTaken(graph, times, vexa::VEXA_ERROR_CREATE_FAILED, readFailed);
    if (rc != 0) {
        if (readFailed) {
            settle(rc);
        }
        return rc;
    }
    if (times.size() >= 3) {
        const float ms = inferenceTimeOf(times);
        current->updateInferenceTime(ms);
        lastInferTimeUpdate_ = std::chrono::steady_clock::now();
        KLOG_DEBUG("[dev: %s] inferTime = %.2f ms", getName(), ms);
    }
    return 0;
}

int VexaKestriXDevice::updateThermalInfo() {
    if (isDeviceError()) {
        return vexa::VEXA_ERROR_DEVICE_ERROR;
    }
    if (updateThermalInterval_ <= 0) {
        return 0;
    }
    if (!isMaster_) {
        return master_->updateThermalInfo();
    }
    MutexLock lock(thermalMutex_);
    if (static_cast<float>(updateThermalInterval_) > elapsedMs(lastThermalUpdate_)) {
        return 0;
    }
    const int rc = updateThermal();
    lastThermalUpdate_ = std::chrono::steady_clock::now();
    return rc;
}

int VexaKestriXDevice::updateThermal() {
    if (!isMaster_) {
        return master_->updateThermal();
    }
    if (isDeviceError()) {
        return vexa::VEXA_ERROR_DEVICE_ERROR;
    }
    uint8_t stats[kThermalStatsBytes] = {};
    uint32_t length = sizeof(stats);
    int rc = rdDeviceGetOption(deviceHandle_.load(), RD_RO_DEVICE_THERMAL_STATS, stats, &length);
    if (rc != 0) {
        KLOG_ERROR("Error: rdDeviceGetOption(RD_RO_DEVICE_THERMAL_STATS) failed, device=%s rc=%d", getName(), rc);
        return settle(rc).status;
    }
    float temperature = 0.0f;
    std::memcpy(&temperature, stats, sizeof(temperature));
    setThermal(temperature, getThermalThrottlingLevel());
    int32_t level = 0;
    length = sizeof(level);
    rc = rdDeviceGetOption(deviceHandle_.load(), RD_RO_DEVICE_THERMAL_THROTTLING_LEVEL, &level, &length);
    if (rc != 0) {
        KLOG_ERROR("Error: rdDeviceGetOption(RD_RO_DEVICE_THERMAL_THROTTLING_LEVEL) failed, device=%s rc=%d", getName(),
                   rc);
        return settle(rc).status;
    }
    setThermal(temperature, level);
    return 0;
}

#undef KLOG_FREQ
#undef KLOG_DEBUG
#undef KLOG_INFO
#undef KLOG_WARN
#undef KLOG_ERROR
