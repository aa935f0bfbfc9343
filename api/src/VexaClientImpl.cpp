#include "api/src/VexaClientImpl.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "api/src/GraphLoadConfig.h"
#include "api/src/ImplAccess.h"
#include "api/src/InferTaskBuilder.h"
#include "api/src/ReadableMemory.h"
#include "api/src/ServiceStarter.h"
#include "api/src/VexaGraphImpl.h"
#include "api/src/VexaInferDataImpl.h"
#include "protocol/GraphMemory.h"
#include "protocol/src/vexa_protocol.h"
#include "utils/CommonHelper.h"
#include "utils/FileHelper.h"
#include "utils/Log.h"
#include "utils/Singleton.h"
#include "utils/StringHelper.h"
#include "utils/TimeHelper.h"

namespace vexa {

std::atomic<long> gMaxCacheTaskNum{50};

namespace {

const char* const kApiVersion = "2.2";
const unsigned kApiMajorVersion = 2;
const size_t kMaxClientNameLength = 32;
const size_t kMaxGraphNameLength = 512;
const char* const kApiConfigFile = "/config/vexa_api.config";

// The client's process-level lines follow log_level.log_process alone.
const bool kProcessLog = true;

// Why the service refused a graph, for the application's log: the folded
// status alone cannot tell a busy service from bad data. A refusal for want
// of a device is measured by VexaClientImpl::graphRefusalReason.

// A refusal for want of a device while the service sees no accelerator at all.
const char* const kNoAcceleratorText =
    "no accelerator is present: the service serves one as soon as it is plugged in, and the load may be retried "
    "then. An accelerator that is plugged in but not seen does not carry the USB ids device_settings.device_vid and "
    "device_settings.device_pid of the service's vexa_service.config";

const char* refusalReasonText(int code, VexaGraphGivenBack givenBack) {
    switch (code) {
        case VEXA_ERROR_TOO_MANY_GRAPH:
            switch (givenBack) {
                case VEXA_GRAPH_STOPPED_ARRIVING:
                    return "its own data stopped arriving, so the service gave back what it held of the bound "
                           "for graphs being received; it may be retried later";
                case VEXA_GRAPH_TOO_SLOW:
                    return "its own data arrived too slowly to be whole within 30 s while it held more than its "
                           "user's share of the bound for graphs being received and another user's graph waited, "
                           "so the service gave it back; it may be retried later";
                case VEXA_GRAPH_NOT_GIVEN_BACK:
                    break;
            }
            return "the service holds as many graphs as it may, or other clients' graphs being received fill its "
                   "bound; it may be retried later";
        case VEXA_ERROR_INVALID_GRAPH_PATH:
            return "the service could not take the graph's bytes";
        case VEXA_ERROR_INVALID_GRAPH_FORMAT:
            return "the graph data is not in a format the devices can read";
        case VEXA_ERROR_INVALID_GRAPH:
            return "no such graph is loaded, or it was unloaded while it loaded";
        case VEXA_ERROR_INVALID_PARAMETER:
            return "no device is set up for it: none serves its subclass, group, tag, stream, device tag or SGAD "
                   "flag";
        default:
            return vexaErrorText(code);
    }
}

// Nothing of a load goes out unless all of its bytes can: a write that
// faults part-way through them would leave a partial frame on the stream,
// and with it the whole connection would be lost. 0, or the status with its
// line.
int checkGraphBytes(const void* data, unsigned long size) {
    if (size > kVexaMaxGraphBytes) {
        LOGE("Error: graph data at %p of %lu bytes is larger than a graph may be (%lu bytes); nothing was sent.", data,
             size, kVexaMaxGraphBytes);
        return -1;
    }
    const MemoryProbe probe = probeReadable(data, size);
    switch (probe.result) {
        case MemoryProbe::Readable:
            return 0;
        case MemoryProbe::Unreadable:
            LOGE(
                "Error: graph data at %p of %lu bytes cannot be read from byte %lu on (not mapped, or not readable); "
                "nothing was sent.",
                data, size, probe.firstUnreadable);
            return -1;
        case MemoryProbe::Unknown:
            break;
    }
    LOGE("Error: cannot learn whether graph data at %p of %lu bytes can be read: %s; nothing was sent.", data, size,
         std::strerror(probe.error));
    return -7;
}

}  // namespace

VexaClientImpl::VexaClientImpl(std::string name, std::map<std::string, std::string> config)
    : name_(name.empty() ? "Unnamed" : std::move(name)), config_(std::move(config)) {
    initStatus_ = init();
}

VexaClientImpl::~VexaClientImpl() {
    if (isInherited()) {
        // The registration, the connection and its threads are the
        // parent's: unregistering would drop its client, and the threads to
        // join do not exist here. The dispatcher is leaked on purpose.
        dispatcher_->closeInheritedDescriptors();
        static_cast<void>(dispatcher_.release());
        return;
    }
    ScopedLogPrefix prefix("[" + name_ + "] ");
    // Callbacks run until the dispatcher has stopped, some by this
    // destructor; whatever they call now fails at once.
    closing_.store(true);
    unregisterClient();
    if (dispatcher_) {
        // Stopped before it is freed: a callback run meanwhile may still
        // reach it through this client. Joining needs no answer from the
        // service, so a dead service does not hold this up.
        dispatcher_->shutdown();
    }
    dispatcher_.reset();
    LOGI("Info: Vexa client unregistered.");
}

int VexaClientImpl::init() {
    initialized_ = false;
    int status = loadConfiguration();
    if (status != 0) {
        return status;
    }
    const std::string serviceUser = configParser_.getServiceUser();
    // Held until registered, so an idle service cannot stop in between.
    const auto booted = Singleton<ServiceStarter>::instance()->bootAndHold(serviceUser);
    if (!booted) {
        LOGE("Error: Failed to boot service.\n");
        return -2;
    }
    // Checked after the start on purpose: a refused name still finds a
    // service running, as the next client will need it anyway.
    if (name_.size() > kMaxClientNameLength) {
        std::fprintf(stderr, "Error: invalid client name, client name should not longer than %zu\n",
                     kMaxClientNameLength);
        return -1;
    }
    ScopedLogPrefix prefix("[" + name_ + "] ");
    LOGI("Vexa api version: %s", kApiVersion);

    LOGI("Info: Create Dispatcher2.");
    ServiceEndpoint endpoint;
    endpoint.serviceUser = serviceUser;
    endpoint.servicePid = booted->servicePid();
    dispatcher_.reset(new Dispatcher2(name_, gMaxCacheTaskNum.load(), endpoint));
    LOGI("Info: RegisterClient %s.", name_);
    status = registerClient();
    LOGI("Client Id: %s", clientId_);

    if (!CommonHelper::liftMaxOpenFileLimit()) {
        std::fputs(
            "## Warning: failed to lift max fd open count limitation for vexadaemon.\n"
            "##          This might lead to error (TOO MANY OPEN FILES) when there are too many\n"
            "##          threads sending task in a very fast speed.\n",
            stderr);
    }
    initialized_ = status == 0;
    return status;
}

// Steps 1 to 3 of the initialisation: installation directory, client
// configuration file, log mask and the settings the operations read.
int VexaClientImpl::loadConfiguration() {
    std::string installDir = CommonHelper::getVexaInstallDir();
    if (installDir.empty()) {
        std::fputs("## Error: Must specify VEXA_INSTALL_DIR env.\n", stderr);
        return -2;
    }
    std::string configPath = installDir + kApiConfigFile;
    if (!FileHelper::exist(configPath)) {
        std::fprintf(stderr, "## Error: Default config file %s cannot be found.\n", configPath.c_str());
        return -1;
    }
    // Names unknown keys and values of the wrong type as it loads.
    configParser_.loadConfigFile();
    setLogLevel(getLogLevel(&configParser_));
    gMaxCacheTaskNum.store(configParser_.getMaxCacheTaskNum());
    timeoutSeconds_ = configParser_.getTimeout();
    nextReqSeqNo_.store(0);
    return 0;
}

int VexaClientImpl::registerClient() {
    std::shared_ptr<VexaRequest> request = createReq<VexaRequest>(VEXA_MESSAGE_REGISTER_REQ, true);
    VexaMsgReqRegister* message = request->getReq()->mutable_register_();
    message->set_client_name(name_);
    message->set_api_major_version(kApiMajorVersion);
    std::shared_ptr<VexaResponse> response = emit(request);
    if (!response) {
        LOGE("Error: emit registerClient [%s] failed.", name_);
        request->dump(true);
        return -2;
    }
    // Kept also when the service refused: it names the record it refused.
    clientId_ = response->getRsp()->base().client_id();
    const int code = response->getReturnCode();
    const int status = errorCodeMap(code);
    if (code == VEXA_ERROR_TOO_MANY_TASK) {
        LOGE(
            "Error: client '%s' refused by the service (returns %d; service code %d): the service has no room for "
            "another connection of this user; each user may hold only a share of its connections, and this user's "
            "hold it. Close clients (or other connections to the service) of this user that are not needed, then "
            "create the VexaClient again.",
            name_, status, code);
    } else if (code == VEXA_ERROR_NO_RIGHTS) {
        LOGE(
            "Error: client '%s' refused by the service (returns %d; service code %d): the service serves only root, "
            "its own user and the members of its group (security_settings.user_group), and this process's user is "
            "none of them by the service's user and group databases: a uid without an account (such as a "
            "subordinate uid of a user namespace) is refused, even with the group among its own. Run the "
            "application as a member of the group.",
            name_, status, code);
    } else if (code != VEXA_ERROR_NONE) {
        LOGE("Error: client '%s' refused by the service (returns %d; service code %d): %s", name_, status, code,
             vexaErrorText(code));
    }
    return status;
}

int VexaClientImpl::unregisterClient() {
    if (!initialized_.load()) {
        return -9;
    }
    // Once only: the service closes the connection after its answer, and
    // every later operation must see a client that is no longer usable.
    initialized_ = false;
    std::shared_ptr<VexaRequest> request = createReq<VexaRequest>(VEXA_MESSAGE_UNREGISTER_REQ, true);
    request->getReq()->mutable_base()->set_client_id(clientId_);
    std::shared_ptr<VexaResponse> response = emit(request);
    if (!response) {
        LOGE("Error: emit unregisterClient [%s] failed.", name_);
        request->dump(true);
        return -2;
    }
    return errorCodeMap(response->getReturnCode());
}

std::shared_ptr<VexaResponse> VexaClientImpl::emit(std::shared_ptr<VexaRequest> request) {
    LOGP(kProcessLog, "[Client] Emit Request %s (ReqSeqNo: %ld).", request->getMessageTypeStr(),
         request->getReqSeqNo());
    if (!dispatcher_ || !dispatcher_->sendRequest(request)) {
        LOGE("Error: dispatcher send request failed");
        return nullptr;
    }
    LOGP(kProcessLog, "[Client] Wait for response for %s (ReqSeqNo: %ld).", request->getMessageTypeStr(),
         request->getReqSeqNo());
    std::shared_ptr<VexaResponse> response = request->waitResponse();
    if (!response) {
        // Given up: the connection must not write or deliver to it later,
        // as the caller frees what the request points at.
        dispatcher_->withdrawRequest(request);
    }
    return response;
}

// ---- Graph loading and inference ----

int VexaClientImpl::loadGraph(std::shared_ptr<VexaGraph>& graph, const std::string& name, const std::string& path,
                              const std::map<std::string, std::string>& config) {
    if (int status = entryStatus()) {
        return status;
    }
    if (name.size() > kMaxGraphNameLength) {
        return -1;
    }
    graph = std::make_shared<VexaGraph>();
    if (!VexaImplAccess::graph(*graph)->init(name, path)) {
        LOGE("Error: Invalid graph path = %s", path);
        return -4;
    }
    return loadGraphImpl(graph, config);
}

int VexaClientImpl::loadGraph(std::shared_ptr<VexaGraph>& graph, const std::string& name, const void* data,
                              unsigned long size, const std::map<std::string, std::string>& config) {
    if (int status = entryStatus()) {
        return status;
    }
    if (data == nullptr) {
        LOGE("Error: Invalid parameter: graphData = nullptr");
        return -4;
    }
    if (size == 0) {
        LOGE("Error: Invalid parameter: graphLen = %ld (<=0).", size);
        return -4;
    }
    if (name.size() > kMaxGraphNameLength) {
        return -1;
    }
    graph = std::make_shared<VexaGraph>();
    VexaImplAccess::graph(*graph)->init(name, data, size);
    return loadGraphImpl(graph, config);
}

int VexaClientImpl::loadGraphImpl(std::shared_ptr<VexaGraph>& graph, const std::map<std::string, std::string>& config) {
    if (!isDispatcherAlive()) {
        return -2;
    }
    if (!graph) {
        LOGE("Error: Invalid parameter: output graphHandle is nullptr.");
        return -1;
    }
    VexaGraphImpl* impl = VexaImplAccess::graph(*graph);
    if (impl->getData() == nullptr) {
        LOGE("Error: Invalid parameter: input graphData is nullptr.");
        return -1;
    }
    if (impl->getDataSize() == 0) {
        LOGE("Error: Invalid parameter: input graphLen is 0.");
        return -1;
    }
    if (int status = checkGraphBytes(impl->getData(), impl->getDataSize())) {
        return status;
    }
    std::string name = impl->getName();
    if (name.empty()) {
        // The default name goes to the service only; the graph keeps none.
        name = "Graph-" + TimeHelper::putTime(std::chrono::system_clock::now(), "%y%m%d-%H%M%S");
        LOGI("Warn: Use default graph name = %s.", name);
    }
    std::shared_ptr<VexaRequest> request = createReq<VexaRequest>(VEXA_MESSAGE_CREATE_GRAPH_REQ, true);
    request->getReq()->mutable_base()->set_client_id(clientId_);
    VexaMsgReqCreateGraph* message = request->getReq()->mutable_create_graph();
    message->set_graph_data_addr(static_cast<uint64_t>(reinterpret_cast<uintptr_t>(impl->getData())));
    message->set_graph_data_size(impl->getDataSize());
    std::string error;
    if (readLoadConfig(config, message, &error) != 0) {
        LOGE("%s", error);
        return -1;
    }
    message->set_graph_name(name);
    std::shared_ptr<VexaResponse> response = emit(request);
    // The service may answer before it has read the bytes (a graph over its
    // bound is refused at once and drained): they are the caller's again
    // only once their write has ended.
    dispatcher_->withdrawRequest(request);
    if (!response) {
        LOGE("Error: emit CreateQzGraphFromMemory failed.");
        request->dump(true);
        return -2;
    }
    if (message->update_runtime_priority()) {
        // Only the priority of a graph the service holds changed; the
        // application keeps the handle of its first load.
        graph.reset();
    } else {
        storeLoadAnswer(impl, response->getRsp()->create_graph());
        insertGraphHandle(graph);
    }
    const int code = response->getReturnCode();
    const int status = errorCodeMap(code);
    if (code != VEXA_ERROR_NONE) {
        LOGE("Error: graph '%s' refused by the service (returns %d; service code %d): %s", name, status, code,
             graphRefusalReason(code, impl->getDataSize(), response->getRsp()->create_graph()));
    }
    return status;
}

std::string VexaClientImpl::graphRefusalReason(int code, unsigned long size, const VexaMsgRspCreateGraph& answer) {
    if (code != VEXA_ERROR_NO_DEVICE_FOR_GRAPH && code != VEXA_ERROR_GRAPH_TOO_LARGE &&
        code != VEXA_ERROR_INVALID_PARAMETER) {
        return refusalReasonText(code, answer.given_back());
    }
    // Only now are the devices asked for: one more round trip, on a refusal
    // alone.
    VexaQuery devices;
    unsigned largest = 0;
    if (query(QUERY_DEVICE, &devices) == 0) {
        if (devices.getDeviceTotal() == 0) {
            return kNoAcceleratorText;
        }
        for (unsigned memory : devices.getDeviceMemoryTotal()) {
            largest = std::max(largest, memory);
        }
    }
    if (code == VEXA_ERROR_INVALID_PARAMETER) {
        return refusalReasonText(code, answer.given_back());
    }
    if (code == VEXA_ERROR_GRAPH_TOO_LARGE) {
        // Measured by a device: the memory the graph declares, not its size.
        const std::string devicesHave = largest == 0 ? std::string("any device has")
                                                     : StringHelper::format("the largest device has (%u MiB)", largest);
        return "no device can hold it: it needs more device memory than " + devicesHave + "; a retry will not help";
    }
    const uint64_t needed = plannedGraphMemoryMiB(size >> 20);
    if (largest == 0 || needed <= largest) {
        return vexaErrorText(code);
    }
    return StringHelper::format(
        "no device can hold it: its %lu bytes need %lu MiB of device memory (a quarter more than the graph), the "
        "largest device has %u MiB; a retry will not help",
        size, needed, largest);
}

void VexaClientImpl::storeLoadAnswer(VexaGraphImpl* graph, const VexaMsgRspCreateGraph& answer) {
    graph->setGraphHandle(answer.graph_id());
    graph->setInputSize(answer.input_buffer_size());
    graph->setOutputSize(answer.output_buffer_size());
    graph->setAuxBufferSize(answer.debug_buffer_size(), answer.timetaken_buffer_size(), answer.thermal_buffer_size());
}

int VexaClientImpl::unloadGraph(std::shared_ptr<VexaGraph> graph, const std::map<std::string, std::string>& config) {
    if (int status = entryStatus()) {
        return status;
    }
    if (!graph) {
        LOGE("Error: Invalid parameter: VexaGraph::Ptr graph = nullptr");
        return -4;
    }
    if (!isDispatcherAlive()) {
        return -2;
    }
    const std::string deviceTag = parseConfig(config, "DEVICE_TAG");
    // A tagged unload releases only that device tag at the service, which
    // leaves this client's claim to the graph to its other handles.
    const HandleUse use = deviceTag.empty() ? releaseSharedGraphHandle(graph)
                                            : (verifyGraphHandle(graph) ? HandleUse::Last : HandleUse::Unknown);
    if (use == HandleUse::Unknown) {
        LOGE("Error: Invalid graphHandle.");
        return -1;
    }
    if (use == HandleUse::Shared) {
        VexaImplAccess::graph(*graph)->markUnloaded();
        return 0;
    }
    std::shared_ptr<VexaRequest> request = createReq<VexaRequest>(VEXA_MESSAGE_DESTROY_GRAPH_REQ, true);
    request->getReq()->mutable_base()->set_client_id(clientId_);
    VexaMsgReqDestroyGraph* message = request->getReq()->mutable_destroy_graph();
    message->set_graph_id(graph->getId());
    message->set_device_tag(deviceTag);
    std::shared_ptr<VexaResponse> response = emit(request);
    if (!response) {
        LOGE("Error: emit destroyQzGraph failed.");
        request->dump(true);
        return -2;
    }
    removeGraphHandle(graph);
    VexaImplAccess::graph(*graph)->markUnloaded();
    return errorCodeMap(response->getReturnCode());
}

int VexaClientImpl::inferTaskSync(std::shared_ptr<VexaGraph> graph, std::shared_ptr<VexaInferData> data,
                                  unsigned long* taskId) {
    if (int status = entryStatus()) {
        return status;
    }
    if (!checkInferArguments(graph, data)) {
        return -4;
    }
    int status = inferTaskSyncImpl(graph, data);
    if (taskId != nullptr) {
        *taskId = data->getTaskHandle();
    }
    return status;
}

int VexaClientImpl::inferTaskAsync(std::shared_ptr<VexaGraph> graph, std::shared_ptr<VexaInferData> data,
                                   unsigned long* taskId) {
    if (int status = entryStatus()) {
        return status;
    }
    if (!checkInferArguments(graph, data)) {
        return -4;
    }
    int status = inferTaskAsyncImpl(graph, data);
    if (taskId != nullptr) {
        *taskId = data->getTaskHandle();
    }
    return status;
}

bool VexaClientImpl::checkInferArguments(const std::shared_ptr<VexaGraph>& graph,
                                         const std::shared_ptr<VexaInferData>& data) {
    if (!graph) {
        LOGE("Error: Invalid parameter: VexaGraph::Ptr graph = nullptr.");
        return false;
    }
    if (!data) {
        LOGE("Error: Invalid parameter: VexaInferData::Ptr inferData = nullptr.");
        return false;
    }
    // Another handle of the same graph may keep it loaded at the service.
    if (VexaImplAccess::graph(*graph)->isUnloaded()) {
        LOGE("Error: Invalid parameter: graph %s has been unloaded.", graph->getName());
        return false;
    }
    return true;
}

std::shared_ptr<VexaTask> VexaClientImpl::buildInferTask(const std::shared_ptr<VexaGraph>& graph,
                                                         const std::shared_ptr<VexaInferData>& data, bool async,
                                                         int* status) {
    std::string error;
    InferBuffers buffers;
    *status = checkInferData(graph.get(), data.get(), &buffers, &error);
    if (*status == 0) {
        *status = checkBufferSizes(*graph, buffers, &error);
    }
    if (*status != 0) {
        LOGE("%s", error);
        return nullptr;
    }
    std::shared_ptr<VexaTask> task = createReq<VexaTask>(VEXA_MESSAGE_INFER_TASK_REQ, true);
    task->setTimeout(timeoutSeconds_);
    task->getReq()->mutable_base()->set_client_id(clientId_);
    *status = fillInferTask(*graph, data, buffers, async, task.get(), &error);
    if (*status != 0) {
        LOGE("%s", error);
        return nullptr;
    }
    return task;
}

// The service refuses a buffer smaller than the graph's tensor only after
// trying it on every device, and then as an invalid handle. A larger one is
// accepted there, so it is here. The auxiliary blob is sized for the graph
// when the task is built.
int VexaClientImpl::checkBufferSizes(const VexaGraph& graph, const InferBuffers& buffers, std::string* error) {
    struct Side {
        const char* what;
        unsigned long size;
        unsigned long needed;
    };
    for (const Side& side : {Side{"Input", buffers.inputSize, graph.getInputSize()},
                             Side{"Output", buffers.outputSize, graph.getOutputSize()}}) {
        if (side.size < side.needed) {
            *error = StringHelper::format("Error: %s blob holds %lu bytes, the graph needs %lu.", side.what, side.size,
                                          side.needed);
            return -1;
        }
    }
    return 0;
}

int VexaClientImpl::inferTaskSyncImpl(const std::shared_ptr<VexaGraph>& graph,
                                      const std::shared_ptr<VexaInferData>& data) {
    if (!isDispatcherAlive()) {
        return -2;
    }
    int status = 0;
    std::shared_ptr<VexaTask> task = buildInferTask(graph, data, false, &status);
    if (!task) {
        return status;
    }
    // One sleep for the whole inference: emit returns once the task is settled.
    task->setResultTimeout(static_cast<long>(timeoutSeconds_) * 1000L);
    std::shared_ptr<VexaResponse> response = emit(task);
    if (!response) {
        if (task->isDescriptorClosed()) {
            return -1;  // the send logged which blob and descriptor
        }
        LOGE("Error: emit InferTaskSync [ReqSeqNo: %ld] failed.", task->getReqSeqNo());
        task->dump(true);
        return -2;
    }
    unsigned long taskId = task->getTaskId();
    dispatcher_->updateMaxReceivedTaskId(taskId);
    int code = response->getReturnCode();
    if (code < 0) {
        dropRefusedTask(task);
        LOGE("Error: InferTaskSync (Req:%ld/%ld Rsp:%ld, Task:%ld) got return code %d.", task->getReqSeqNo(),
             response->getReqSeqNo(), response->getRspSeqNo(), taskId, code);
        return errorCodeMap(code);
    }
    // Settled already: the result, or its time-out has passed.
    std::shared_ptr<VexaTaskDoneEvent> event = task->waitEvent(0);
    if (!event) {
        // A late task-done message still completes the task as usual.
        LOGE("Error: wait InferTaskSync(reqSeqNo=%ld taskId=%lu) result timeout failed.", task->getReqSeqNo(), taskId);
        return -3;
    }
    VexaImplAccess::inferData(*data)->setTaskHandle(event->getTaskId());
    return errorCodeMap(event->getTaskStatus());
}

int VexaClientImpl::inferTaskAsyncImpl(const std::shared_ptr<VexaGraph>& graph,
                                       const std::shared_ptr<VexaInferData>& data) {
    if (!isDispatcherAlive()) {
        return -2;
    }
    std::string error;
    if (checkInferData(graph.get(), data.get(), &error) != 0) {
        LOGE("%s", error);
        return -1;
    }
    long limit = gMaxCacheTaskNum.load();
    if (limit > 0 && static_cast<long>(dispatcher_->getWaitTaskDoneSize()) > limit) {
        return -5;
    }
    int status = 0;
    std::shared_ptr<VexaTask> task = buildInferTask(graph, data, true, &status);
    if (!task) {
        return status;
    }
    std::shared_ptr<VexaResponse> response = emit(task);
    if (!response) {
        if (task->isDescriptorClosed()) {
            task->cancelTask();
            return -1;  // the send logged which blob and descriptor
        }
        LOGE("Error: emit InferTaskAsync [ReqSeqNo: %ld] failed.", task->getReqSeqNo());
        task->dump(true);
        return -2;
    }
    unsigned long taskId = task->getTaskId();
    int code = response->getReturnCode();
    if (code < 0) {
        dropRefusedTask(task);
        LOGE("Error: InferTaskAsync (Req:%ld/%ld Rsp:%ld, Task:%lu) got return code %d.", task->getReqSeqNo(),
             response->getReqSeqNo(), response->getRspSeqNo(), taskId, code);
    } else {
        dispatcher_->updateMaxReceivedTaskId(taskId);
    }
    return errorCodeMap(code);
}

// A refused task never gets a task-done message. It is taken out by identity,
// as its id may be 0, and canceled so that a connection lost meanwhile
// runs no callback for a task its caller already sees refused.
void VexaClientImpl::dropRefusedTask(const std::shared_ptr<VexaTask>& task) {
    task->cancelTask();
    dispatcher_->withdrawRequest(task);
}

int VexaClientImpl::waitTask(unsigned long taskId, long timeout) {
    if (int status = entryStatus()) {
        return status;
    }
    if (!isDispatcherAlive()) {
        return -2;
    }
    if (!dispatcher_->verifyTask(taskId)) {
        LOGE("Error: Invalid taskId(taskId;%lu).", taskId);
        return -4;
    }
    std::shared_ptr<VexaTask> task = dispatcher_->getRequestByTaskId(taskId);
    if (!task) {
        return 0;
    }
    // Its waiters wake only after its callback: from inside that callback
    // the result is final already.
    if (task->inOwnCallback()) {
        std::shared_ptr<VexaInferData> data = task->getInferData();
        return data ? errorCodeMap(VexaImplAccess::inferData(*data)->getRawStatusCode()) : 0;
    }
    // A poll (timeout 0) still sees a result delivered to a task that has
    // not yet left the list, so a finished task is never reported running.
    std::shared_ptr<VexaTaskDoneEvent> event = task->waitEvent(timeout);
    return event ? errorCodeMap(event->getTaskStatus()) : 2;
}

int VexaClientImpl::cancelTask(unsigned long taskId) {
    if (int status = entryStatus()) {
        return status;
    }
    if (isInherited()) {
        return -2;
    }
    std::shared_ptr<VexaTask> task = dispatcher_ ? dispatcher_->cancelRequestByTaskId(taskId) : nullptr;
    if (task) {
        task->cancelTask();
    } else {
        LOGD("Debug: Can not fetchRequestByTaskId(%lu), task completed.", taskId);
    }
    return 0;
}

int VexaClientImpl::entryStatus() const {
    if (closing_.load()) {
        return -2;
    }
    return initialized_.load() ? 0 : -9;
}

bool VexaClientImpl::isDispatcherAlive() const {
    return dispatcher_ && dispatcher_->isDispatcherAlive();
}

bool VexaClientImpl::isInherited() const {
    return dispatcher_ && dispatcher_->isInherited();
}

void VexaClientImpl::insertGraphHandle(std::shared_ptr<VexaGraph> graph) {
    MutexLock lock(graphListMutex_);
    graphList_.push_back(std::move(graph));
}

bool VexaClientImpl::verifyGraphHandle(const std::shared_ptr<VexaGraph>& graph) {
    MutexLock lock(graphListMutex_);
    for (const auto& entry : graphList_) {
        if (entry == graph) {
            return true;
        }
    }
    return false;
}

VexaClientImpl::HandleUse VexaClientImpl::releaseSharedGraphHandle(const std::shared_ptr<VexaGraph>& graph) {
    MutexLock lock(graphListMutex_);
    auto self = std::find(graphList_.begin(), graphList_.end(), graph);
    if (self == graphList_.end()) {
        return HandleUse::Unknown;
    }
    // Id 0 is no graph of the service (a refused load): nothing is shared.
    const unsigned long id = graph->getId();
    const bool shared = id != 0 && std::any_of(graphList_.begin(), graphList_.end(), [&](const auto& entry) {
                            return entry != graph && entry->getId() == id;
                        });
    if (!shared) {
        return HandleUse::Last;
    }
    graphList_.erase(self);
    return HandleUse::Shared;
}

bool VexaClientImpl::removeGraphHandle(const std::shared_ptr<VexaGraph>& graph) {
    MutexLock lock(graphListMutex_);
    for (auto it = graphList_.begin(); it != graphList_.end(); ++it) {
        if (*it == graph) {
            graphList_.erase(it);
            return true;
        }
    }
    return false;
}

// ---- Device, group and query operations ----

// Their bodies are in VexaClientDevice.cpp.

}  // namespace vexa
