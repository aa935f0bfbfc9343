#include "service/src/ResultDispatcher.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <iomanip>
#include <sstream>
#include <system_error>
#include <thread>
#include <vector>

#include "protocol/src/vexa_protocol.h"
#include "service/src/AnswerPool.h"
#include "service/src/InfoPrinter.h"
#include "service/src/ServiceConfigParser.h"
#include "service/src/VexaGraph.h"
#include "service/src/VexaStatus.h"
#include "service/src/VexaTask.h"
#include "utils/ConnectionBase.h"
#include "utils/FpsCounter.h"
#include "utils/Log.h"
#include "utils/ThreadPool.h"

namespace vexa {

namespace {

constexpr unsigned long kBuildQueueBound = 30000;
constexpr unsigned long kNoClientQueueBound = 500;
constexpr unsigned long kClientQueueBound = 200;
// Every removed sender is one entry until it has drained; ResDp must never
// wait for room here, and there are never more senders than clients.
constexpr unsigned long kReaperQueueBound = 1ul << 20;

// A write that failed may have left part of a frame: make every later read
// and write of that connection fail at once, so its client is dropped (the
// listen thread sees it) and nothing more waits on it.
void shutdownConnection(int connection) {
    if (connection <= 0) {
        return;
    }
    if (IPC::ConnectionPtr pinned = IPC::ConnectionBase::findConnectionById(connection)) {
        pinned->shutdownIO();
    }
}

std::string errnoText(int error) {
    return error == 0 ? std::string("success") : std::string(strerror(error));
}

// One write attempt that never waits: bytes taken, or -1.
int writeSomeTo(int connection, const std::string& frame) {
    IPC::ConnectionPtr pinned = IPC::ConnectionBase::findConnectionById(connection);
    return pinned ? pinned->writeSome(frame.data(), static_cast<int>(frame.size())) : -1;
}

}  // namespace

// What the closures on a client's send pool share with ResDp. Lives in the
// sender, which outlives every closure of its pool.
struct ResultDispatcher::SenderState {
    // The client's connection was shut down: later messages are dropped.
    std::atomic<bool> broken{false};
    // Messages handed to the pool and not yet written (ResDp writes itself
    // only when none is).
    std::atomic<unsigned long> pending{0};
};

// One client's writer. Made and removed on ResDp; destroyed by the reaper
// (or at exit), never on its own pool's worker.
class ResultDispatcher::ClientSender {
public:
    explicit ClientSender(unsigned long clientId) {
        try {
            pool.reset(new ThreadPool("ResDp" + std::to_string(clientId), 1, kClientQueueBound));
        } catch (const std::system_error& e) {
            // Short of threads: ResDp writes what fits the socket at once,
            // and a message that does not ends the connection.
            LOGE("Error: cannot start the send thread of client(id:%lu): %s", clientId, e.what());
        }
    }
    ClientSender(const ClientSender&) = delete;
    ClientSender& operator=(const ClientSender&) = delete;

    SenderState state;
    // Declared after `state`, so destroyed first: the pool drains (its
    // closures still refer to `state`) and joins its worker. Null when its
    // thread could not be started.
    std::unique_ptr<ThreadPool> pool;
};

// What an answer carries besides its code; each kind reads its own part.
struct ResponsePayload {
    std::shared_ptr<VexaGraph> graph;    // create graph (may be null)
    std::shared_ptr<VexaTask> task;      // create task (may be null)
    std::shared_ptr<VexaStatus> status;  // query status
    unsigned long outputSize = 0;        // query buffer size
    unsigned long auxSize = 0;
    bool canceled = false;  // cancel task
};

// One kind of answer to a request. Its process lines read
// "<name>(rspSeqNo=N): clientId=C[ <detail>=D]" once built, and
// "cancel <cancelName>: clientId=C" when none is.
struct ResponseKind {
    VexaMsgType type;
    const char* name;
    // Differs from `name` where the older wording of the line is kept.
    const char* cancelName;
    // The value the sent line names; null: none.
    const char* detail;
    // Group and ungroup answers log nothing when built.
    bool logsSent;
    // The create-graph cancel line also names the graph id.
    bool cancelNamesGraph;
    // Unregister: the client's sender goes after the answer, and a client
    // left without one is told at once.
    bool endsClient;
    // Adds the kind's payload; returns the value for `detail`.
    unsigned long (*fill)(const ResponsePayload& payload, const ServiceRequest& request, VexaMsgRspBase& response);
};

namespace {

// Fields 42 to 44, 4 and 5: device counts and one entry per device.
void fillDeviceSummary(const VexaStatus& s, VexaMsgRspQueryStatus* out) {
    out->set_device_total(static_cast<uint32_t>(s.deviceTotal));
    out->set_device_in_group(static_cast<uint32_t>(s.devicesInGroups));
    for (const VexaStatusDevice& device : s.devices) {
        out->add_device_group_id(static_cast<uint32_t>(device.groupId));
        out->add_device_name(device.name);
        out->add_device_fps(device.fps);
    }
}

void fillGraphs(const VexaStatus& s, VexaMsgRspQueryStatus* out) {
    for (const VexaStatusGraph& graph : s.graphs) {
        out->add_graph_name(graph.name);
        out->add_graph_id(graph.id);
        out->add_graph_fps_in(graph.inputFps);
        out->add_graph_fps_out(graph.outputFps);
        out->add_graph_waiting_req(static_cast<uint32_t>(graph.waitingRequests));
        out->add_graph_running_device_num(static_cast<uint32_t>(graph.runningDevices));
    }
}

void fillClients(const VexaStatus& s, VexaMsgRspQueryStatus* out) {
    for (const VexaStatusClient& client : s.clients) {
        out->add_client_name(client.name);
        out->add_client_fps(client.fps);
    }
}

void fillGraphLoadInfo(const std::vector<VexaStatusGraphEntry>& graphs, GraphLoadInfo* load) {
    for (const VexaStatusGraphEntry& entry : graphs) {
        load->add_graph_name(entry.graphName);
        load->add_load_time(static_cast<uint64_t>(entry.loadTimeNs / 1000000));
        load->add_run_time(static_cast<uint64_t>(entry.runTimeMs));
        load->add_fps(entry.fps);
        load->add_inference_num(static_cast<uint32_t>(entry.inferenceCount));
        load->add_runtime_priority(entry.runtimePriority);
    }
}

// Fields 6 to 15: the per-device details.
void fillDeviceDetails(const VexaStatus& s, VexaMsgRspQueryStatus* out) {
    for (const VexaStatusDevice& device : s.devices) {
        out->add_device_thermal(device.temperature);
        out->add_device_id(static_cast<uint32_t>(device.id));
        out->add_device_subclass(static_cast<uint32_t>(device.subclass));
        out->add_device_memory_used(static_cast<uint32_t>(device.memoryUsed));
        out->add_device_memory_total(static_cast<uint32_t>(device.memoryTotal));
        out->add_device_utilization(device.utilization);
        out->add_device_tag(device.tag);
        out->add_graph_tag(device.graphTag);
        out->add_stream_id(device.streamId);
        fillGraphLoadInfo(device.graphs, out->add_graph_load_info());
    }
}

unsigned long fillQueryStatus(const ResponsePayload& p, const ServiceRequest& request, VexaMsgRspBase& response) {
    unsigned long q = request.message->query_status().query_type();
    VexaMsgRspQueryStatus* out = response.mutable_query_status();
    const VexaStatus& s = *p.status;
    out->set_query_type(q);
    if (q & QUERY_PERFORMANCE) {
        out->set_service_fps(s.serviceFps);
        out->set_max_waiting_req_num(
            static_cast<uint32_t>(Singleton<ServiceConfigParser>::instance()->getServerMaxTaskNumber()));
    }
    if (q & (QUERY_PERFORMANCE | QUERY_DEVICES)) {
        fillDeviceSummary(s, out);
    }
    if (q & (QUERY_PERFORMANCE | QUERY_GRAPHS)) {
        fillGraphs(s, out);
    }
    if (q & (QUERY_PERFORMANCE | QUERY_CLIENTS)) {
        fillClients(s, out);
    }
    if (q & QUERY_DEVICES) {
        fillDeviceDetails(s, out);
    }
    return q;
}

}  // namespace

namespace {

unsigned long fillNothing(const ResponsePayload&, const ServiceRequest&, VexaMsgRspBase&) {
    return 0;
}

unsigned long fillCreateGraph(const ResponsePayload& p, const ServiceRequest& request, VexaMsgRspBase& response) {
    unsigned long graphId = p.graph == nullptr ? 0 : p.graph->getId();
    VexaMsgRspCreateGraph* payload = response.mutable_create_graph();
    payload->set_graph_id(graphId);
    if (request.graphGivenBack != VEXA_GRAPH_NOT_GIVEN_BACK) {
        payload->set_given_back(request.graphGivenBack);
    }
    if (p.graph != nullptr) {
        payload->set_input_buffer_size(p.graph->getInputBufferSize());
        payload->set_output_buffer_size(p.graph->getOutputBufferSize());
        payload->set_debug_buffer_size(p.graph->getDebugBufferSize());
        payload->set_timetaken_buffer_size(p.graph->getTimeTakensSize());
        payload->set_thermal_buffer_size(p.graph->getThermalBufferSize());
    }
    return graphId;
}

unsigned long fillDestroyGraph(const ResponsePayload&, const ServiceRequest& request, VexaMsgRspBase&) {
    return request.message->destroy_graph().graph_id();
}

unsigned long fillQueryBufferSize(const ResponsePayload& p, const ServiceRequest& request, VexaMsgRspBase& response) {
    unsigned long graphId = request.message->query_buffer_size().graph_id();
    VexaMsgRspQueryBufferSize* payload = response.mutable_query_buffer_size();
    payload->set_graph_id(graphId);
    payload->set_output_buffer_size(p.outputSize);
    payload->set_aux_buffer_size(p.auxSize);
    return graphId;
}

unsigned long fillCreateTask(const ResponsePayload& p, const ServiceRequest&, VexaMsgRspBase& response) {
    unsigned long taskId = p.task == nullptr ? 0 : p.task->getId();
    response.mutable_infer_task()->set_task_id(taskId);
    return taskId;
}

unsigned long fillCancelTask(const ResponsePayload& p, const ServiceRequest& request, VexaMsgRspBase& response) {
    unsigned long taskId = request.message->cancel_task().task_id();
    VexaMsgRspCancelTask* payload = response.mutable_cancel_task();
    payload->set_task_id(taskId);
    payload->set_canceled(p.canceled);
    return taskId;
}

unsigned long fillResetDevice(const ResponsePayload&, const ServiceRequest& request, VexaMsgRspBase& response) {
    const VexaMsgReqResetDevice& reset = request.message->reset_device();
    VexaMsgRspResetDevice* payload = response.mutable_reset_device();
    payload->set_device_id(reset.device_id());
    payload->set_reset_all_devices(reset.reset_all_devices());
    return static_cast<unsigned long>(reset.device_id());
}

// Rows of kResponseKinds.
enum ResponseKindId {
    kRegister,
    kUnregister,
    kCreateGraph,
    kDestroyGraph,
    kQueryBufferSize,
    kCreateTask,
    kCancelTask,
    kResetDevice,
    kGroupDevice,
    kUngroupDevice,
    kQueryStatus,
    kResponseKindCount
};

// clang-format off
const ResponseKind kResponseKinds[kResponseKindCount] = {
    // type, name, cancelName, detail, logsSent, cancelNamesGraph, endsClient, fill
    {VEXA_MESSAGE_REGISTER_RSP, "sendRegisterResponse", "sendRegisterResponse", nullptr, true, false, false,
     fillNothing},
    {VEXA_MESSAGE_UNREGISTER_RSP, "sendUnregisterResponse", "sendUnregisterResponse", nullptr, true, false, true,
     fillNothing},
    {VEXA_MESSAGE_CREATE_GRAPH_RSP, "sendCreateGraphResponse", "sendCreateGraphResponse", "graphId", true, true,
     false, fillCreateGraph},
    {VEXA_MESSAGE_DESTROY_GRAPH_RSP, "sendDestroyGraphResponse", "sendDestroyGraphResponse", "graph", true, false,
     false, fillDestroyGraph},
    {VEXA_MESSAGE_QUERY_BUFFER_SIZE_RSP, "sendQueryBufferSizeResponse", "sendQueryBufferSizeResponse", "graph", true,
     false, false, fillQueryBufferSize},
    {VEXA_MESSAGE_INFER_TASK_RSP, "sendCreateTaskResponse", "sendCreateTaskResponse", "taskId", true, false, false,
     fillCreateTask},
    {VEXA_MESSAGE_CANCEL_TASK_RSP, "sendCancelTaskResponse", "sendQueryTaskStatusResponse", "taskId", true, false,
     false, fillCancelTask},
    {VEXA_MESSAGE_RESET_DEVICE_RSP, "sendResetDeviceResponse", "sendResetDeviceResponse", "deviceId", true, false,
     false, fillResetDevice},
    {VEXA_MESSAGE_GROUP_DEVICE_RSP, "sendGroupDeviceResponse", "sendGroupDeviceResponse", nullptr, false, false,
     false, fillNothing},
    {VEXA_MESSAGE_UNGROUP_DEVICE_RSP, "sendUngroupDeviceResponse", "sendUngroupDeviceResponse", nullptr, false,
     false, false, fillNothing},
    {VEXA_MESSAGE_QUERY_STATUS_RSP, "sendQueryStatusResponse", "sendQueryTaskStatusResponse", "queryType", true,
     false, false, fillQueryStatus},
};
// clang-format on

}  // namespace

ResultDispatcher::ResultDispatcher(Collaborators with) : with_(std::move(with)) {
    ServiceConfigParser* config = Singleton<ServiceConfigParser>::instance();
    pool_.reset(new ThreadPool("ResDp", 1, kBuildQueueBound));
    finishedTasks_.reset(new FpsCounter("VexaService", "FinishedTasks", "Fps"));
    sendPool_.reset(new ThreadPool("ResDpSend", 1, kNoClientQueueBound));
    reaper_.reset(new ThreadPool("ResDpReap", 1, kReaperQueueBound));
    if (config->isPrintServiceFpsEnabled()) {
        with_.printer->registerListener(this);
    }
    debugProcess_ = config->isResultDispatcherDebugProcessEnabled();
    finishedTasks_->setTimeWindow(config->getFpsBufferTimeLength());
}

ResultDispatcher::~ResultDispatcher() {
    LOGP(debugProcess_, "to destruct result dispatcher");
    // Builds first: they feed the senders.
    pool_.reset();
    sendersOnResDp_.clear();
    std::map<unsigned long, std::shared_ptr<ClientSender>> senders;
    {
        MutexLock lock(senderMutex_);
        senders.swap(senders_);
    }
    LOGP(debugProcess_, "delete %lu dedicated thread pools", senders.size());
    for (auto& entry : senders) {
        entry.second.reset();  // in client-id order, each draining first
    }
    senders.clear();
    LOGP(debugProcess_, "result dispatcher destructed");
    reaper_.reset();
    sendPool_.reset();
}

void ResultDispatcher::post(ThreadPool::Task work) {
    pool_->enqueueOrDrop(std::move(work));
}

// ---- enqueue calls ----

void ResultDispatcher::enqueueSendRegisterResponse(unsigned long clientId, int code, RequestPtr request) {
    enqueueAnswer(kRegister, code, clientId, std::move(request), ResponsePayload());
}

void ResultDispatcher::enqueueSendUnregisterResponse(unsigned long clientId, int code, RequestPtr request) {
    enqueueAnswer(kUnregister, code, clientId, std::move(request), ResponsePayload());
}

void ResultDispatcher::enqueueSendCreateGraphResponse(std::shared_ptr<VexaGraph> graph, int code, RequestPtr request) {
    ResponsePayload payload;
    payload.graph = std::move(graph);
    enqueueAnswer(kCreateGraph, code, 0, std::move(request), std::move(payload));
}

void ResultDispatcher::enqueueSendDestroyGraphResponse(int code, RequestPtr request) {
    enqueueAnswer(kDestroyGraph, code, 0, std::move(request), ResponsePayload());
}

void ResultDispatcher::enqueueSendQueryBufferSizeResponse(unsigned long outputSize, unsigned long auxSize, int code,
                                                          RequestPtr request) {
    ResponsePayload payload;
    payload.outputSize = outputSize;
    payload.auxSize = auxSize;
    enqueueAnswer(kQueryBufferSize, code, 0, std::move(request), std::move(payload));
}

void ResultDispatcher::enqueueSendCreateTaskResponse(std::shared_ptr<VexaTask> task, int code, RequestPtr request) {
    // One per task: a closure that fits in the pool's slot, unlike one that
    // carries a whole payload, travels without an allocation.
    post([this, code, r = std::move(request), t = std::move(task)]() mutable {
        ResponsePayload payload;
        payload.task = std::move(t);
        sendAnswer(kResponseKinds[kCreateTask], code, 0, std::move(r), payload);
    });
}

void ResultDispatcher::enqueueSendCancelTaskResponse(bool canceled, int code, RequestPtr request) {
    ResponsePayload payload;
    payload.canceled = canceled;
    enqueueAnswer(kCancelTask, code, 0, std::move(request), std::move(payload));
}

void ResultDispatcher::enqueueSendTaskDoneResponse(std::shared_ptr<VexaTask> task, int code) {
    // Device threads report here: they must never wait on ResDp. The number
    // of these is bounded by the tasks alive, not by the queue.
    pool_->enqueueNotice([this, task, code] { sendTaskDoneResponse(task, code); });
}

void ResultDispatcher::enqueueSendResetDeviceResponse(int code, RequestPtr request) {
    enqueueAnswer(kResetDevice, code, 0, std::move(request), ResponsePayload());
}

void ResultDispatcher::enqueueSendGroupDeviceResponse(int code, RequestPtr request) {
    enqueueAnswer(kGroupDevice, code, 0, std::move(request), ResponsePayload());
}

void ResultDispatcher::enqueueSendUngroupDeviceResponse(int code, RequestPtr request) {
    enqueueAnswer(kUngroupDevice, code, 0, std::move(request), ResponsePayload());
}

void ResultDispatcher::enqueueSendQueryStatusResponse(std::shared_ptr<VexaStatus> status, RequestPtr request) {
    ResponsePayload payload;
    payload.status = std::move(status);
    enqueueAnswer(kQueryStatus, 0, 0, std::move(request), std::move(payload));
}

void ResultDispatcher::enqueueAnswer(int kind, int code, unsigned long clientId, RequestPtr request,
                                     ResponsePayload payload) {
    post([this, kind, code, clientId, r = std::move(request), p = std::move(payload)]() mutable {
        sendAnswer(kResponseKinds[kind], code, clientId, std::move(r), p);
    });
}

void ResultDispatcher::enqueueQueryServiceFps(std::shared_ptr<VexaStatus> status) {
    post([this, status] { queryServiceFps(status); });
}

void ResultDispatcher::enqueueRemoveDedicatedThreadPool(unsigned long clientId) {
    post([this, clientId] { removeDedicatedThreadPool(clientId); });
}

void ResultDispatcher::stopSendResponse() {
    stopped_ = true;
}

void ResultDispatcher::onPrintInfo() {
    printServiceFps();
}

bool ResultDispatcher::waitForIdle(long timeoutMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    auto left = [&] {
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        return ms.count() > 0 ? static_cast<long>(ms.count()) : 0L;
    };
    // Builds feed the senders, so settle them first, and twice over.
    for (int round = 0; round < 2; ++round) {
        if (!pool_->waitForIdle(left())) {
            return false;
        }
        std::vector<std::shared_ptr<ClientSender>> senders;
        {
            MutexLock lock(senderMutex_);
            for (auto& entry : senders_) {
                senders.push_back(entry.second);
            }
        }
        for (auto& sender : senders) {
            if (sender->pool != nullptr && !sender->pool->waitForIdle(left())) {
                return false;
            }
        }
        if (!reaper_->waitForIdle(left()) || !sendPool_->waitForIdle(left())) {
            return false;
        }
    }
    return true;
}

// ---- building ----

ResultDispatcher::Response ResultDispatcher::generateResponse(const ServiceRequest* request, unsigned long& clientId,
                                                              int type, int code) {
    if (request == nullptr || !request->message) {
        LOGE("Error: no request info for construct response message");
        return nullptr;
    }
    if (clientId == 0) {
        clientId = request->message->base().client_id();
    }
    if (!checkInputParameters(*request, clientId)) {
        return nullptr;
    }
    // The request's admission ticket lives as long as its answer: a peer's
    // requests count against its share until their answers are written or
    // dropped, so one that does not read is not read either.
    Response response = AnswerPool::instance().make(request->admissionTicket);
    response->mutable_base()->set_msg_type(static_cast<VexaMsgType>(type));
    response->mutable_base()->set_client_id(clientId);
    response->set_req_seq_no(request->message->req_seq_no());
    response->set_ret_code(static_cast<uint32_t>(code));
    return response;
}

bool ResultDispatcher::checkInputParameters(const ServiceRequest& request, unsigned long clientId) {
    if (!request.message->need_response()) {
        LOGD("no need to reply the request");
        return false;
    }
    if (request.connection < 0 && !with_.verifyClient(clientId)) {
        LOGD("no clue where to send the response");
        return false;
    }
    return true;
}

std::string ResultDispatcher::generateMessageTag(const VexaMsgRspBase& response) {
    int type = response.base().msg_type();
    if (type < 0 || type > VEXA_MESSAGE_UNGROUP_DEVICE_RSP) {
        return std::string();
    }
    return "Message(rspSeqNo=" + std::to_string(response.rsp_seq_no()) + ")";
}

// The tag only decorates process lines: not built when they are off, as
// every answer passes here.
std::string ResultDispatcher::messageTag(const VexaMsgRspBase& response) const {
    return debugProcess_ ? generateMessageTag(response) : std::string();
}

// ---- senders ----

ResultDispatcher::ClientSender* ResultDispatcher::getSender(unsigned long clientId) {
    auto it = sendersOnResDp_.find(clientId);
    if (it != sendersOnResDp_.end()) {
        return it->second.get();
    }
    // Only a running client gets one.
    if (!with_.verifyClient(clientId)) {
        return nullptr;
    }
    auto sender = std::make_shared<ClientSender>(clientId);
    {
        MutexLock lock(senderMutex_);
        senders_[clientId] = sender;
    }
    return sendersOnResDp_.emplace(clientId, std::move(sender)).first->second.get();
}

void ResultDispatcher::removeDedicatedThreadPool(unsigned long clientId) {
    auto it = sendersOnResDp_.find(clientId);
    if (it == sendersOnResDp_.end()) {
        return;
    }
    std::shared_ptr<ClientSender> sender = std::move(it->second);
    sendersOnResDp_.erase(it);
    {
        MutexLock lock(senderMutex_);
        senders_.erase(clientId);
    }
    // Draining may wait on a client that does not read: never here. Moved,
    // not copied: no reference may stay behind on this thread.
    reaper_->enqueueOrDrop([s = std::move(sender)]() mutable { s.reset(); });
}

void ResultDispatcher::markBroken(SenderState& state, int connection) {
    state.broken = true;
    shutdownConnection(connection);
}

int ResultDispatcher::targetConnection(unsigned long clientId, int socket, int type) {
    int connection = with_.connectionOf(clientId);
    if (connection <= 0 && type == VEXA_MESSAGE_UNREGISTER_RSP) {
        connection = socket;
    }
    return connection;
}

void ResultDispatcher::runFollowUps(unsigned long clientId, const VexaMsgRspBase& response) {
    // They run whether or not the message went out, so that no trace record
    // and no client record is left waiting for it.
    int type = response.base().msg_type();
    if (type == VEXA_MESSAGE_TASK_DONE_MSG) {
        with_.taskDoneSent(response.task_done().task_id());
    } else if (type == VEXA_MESSAGE_UNREGISTER_RSP) {
        with_.unregisterAnswered(clientId);
    }
}

void ResultDispatcher::dropMessage(unsigned long clientId, const Response& response, const char* why) {
    if (!response) {
        return;
    }
    LOGP(debugProcess_, "abort send%s for closed client(id:%lu)%s", messageTag(*response), clientId, why);
    runFollowUps(clientId, *response);
}

// ---- routing and writing ----

void ResultDispatcher::sendResponse(unsigned long clientId, int socket, Response response, Completion completion) {
    bool isUnregister = response && response->base().msg_type() == VEXA_MESSAGE_UNREGISTER_RSP;
    if (clientId == 0) {
        sendToNoClient(clientId, socket, std::move(response), std::move(completion));
        return;
    }
    // Only a running client gets a sender; an unregister response (its
    // client is already leaving) uses the sender that is still there.
    ClientSender* sender = getSender(clientId);
    if (sender == nullptr) {
        if (isUnregister) {
            sendToNoClient(clientId, socket, std::move(response), std::move(completion));
            return;
        }
        dropMessage(clientId, response, "");
        if (completion) {
            complete(completion, nullptr, true);
        }
        return;
    }
    SenderState& state = sender->state;
    // What is handed to the pool and not yet written covers its queue: read
    // without taking the pool's lock, and a queue below the bound never
    // makes this thread wait.
    if (!state.broken && state.pending.load() >= kClientQueueBound) {
        // Waiting for room would hold every other client's answers.
        LOGE("Error: send queue of client(id:%lu) is full, its connection is shut down", clientId);
        markBroken(state, targetConnection(clientId, socket, response ? response->base().msg_type() : -1));
    }
    if (state.broken) {
        dropMessage(clientId, response, ": connection shut down");
        if (completion) {
            complete(completion, nullptr, true);
        }
        return;
    }
    std::string rest;
    int connection = -1;
    if (response && state.pending == 0 && tryWriteNow(state, clientId, socket, response, &rest, &connection)) {
        if (completion) {
            complete(completion, nullptr, true);
        }
        return;
    }
    if (sender->pool == nullptr && !response) {
        if (completion) {
            complete(completion, nullptr, true);
        }
        return;
    }
    if (sender->pool == nullptr) {
        // No thread to write the rest: as with a full queue, the connection
        // ends rather than this thread waiting on the client.
        LOGE("Error: client(id:%lu) has no send thread and its socket is full, its connection is shut down", clientId);
        markBroken(state, connection > 0
                              ? connection
                              : targetConnection(clientId, socket, response ? response->base().msg_type() : -1));
        dropMessage(clientId, response, ": connection shut down");
        if (completion) {
            complete(completion, nullptr, true);
        }
        return;
    }
    ++state.pending;
    SenderState* st = &state;
    bool queued = sender->pool->enqueueOrDrop(
        [this, st, clientId, socket, response, completion, rest = std::move(rest), connection] {
            if (response && connection > 0) {
                sendRest(*st, clientId, connection, rest, response);
            } else if (response) {
                sendMessage(*st, clientId, socket, response);
            }
            if (completion) {
                complete(completion, st, false);
            }
            --st->pending;
        });
    if (!queued) {
        --state.pending;
    }
}

bool ResultDispatcher::tryWriteNow(SenderState& state, unsigned long clientId, int socket, const Response& response,
                                   std::string* rest, int* connection) {
    std::string tag = messageTag(*response);
    *connection = targetConnection(clientId, socket, response->base().msg_type());
    std::string& frame = vexaFrameBuffer();
    int written = -1;
    if (*connection <= 0) {
        LOGP(debugProcess_, "abort send%s for closed client(id:%lu)", tag, clientId);
    } else if (vexaBuildRspFrame(*response, &frame) == 0) {
        written = writeSomeTo(*connection, frame);
    }
    if (written >= 0 && static_cast<size_t>(written) < frame.size()) {
        // The socket is full: the rest, and everything after it for this
        // client, goes to the client's own pool.
        rest->assign(frame, static_cast<size_t>(written), std::string::npos);
        vexaTrimFrameBuffer();
        return false;
    }
    vexaTrimFrameBuffer();
    if (*connection > 0 && written < 0) {
        LOGP(debugProcess_, "send%s to client(id:%lu) failed, ret=%s", tag, clientId, errnoText(errno));
        markBroken(state, *connection);
    } else if (*connection > 0) {
        LOGP(debugProcess_, "send%s to client(id:%lu) done", tag, clientId);
    }
    runFollowUps(clientId, *response);
    return true;
}

void ResultDispatcher::sendRest(SenderState& state, unsigned long clientId, int connection, const std::string& rest,
                                const Response& response) {
    std::string tag = messageTag(*response);
    bool written = false;
    if (!state.broken) {
        try {
            if (IPC::ConnectionPtr pinned = IPC::ConnectionBase::findConnectionById(connection)) {
                pinned->write(rest.data(), static_cast<int>(rest.size()));
                written = true;
            }
        } catch (const std::exception& e) {
            LOGE("%s", e.what());
        }
    }
    if (written) {
        LOGP(debugProcess_, "send%s to client(id:%lu) done", tag, clientId);
    } else {
        // Part of the frame is out: nothing else may follow it on this stream.
        LOGP(debugProcess_, "send%s to client(id:%lu) failed, ret=%s", tag, clientId, errnoText(errno));
        markBroken(state, connection);
    }
    runFollowUps(clientId, *response);
}

void ResultDispatcher::sendToNoClient(unsigned long clientId, int socket, Response response, Completion completion) {
    if (sendPool_->getQueueSize() >= kNoClientQueueBound) {
        LOGE("Error: send queue for connections without client is full, socket(%d) is shut down", socket);
        shutdownConnection(socket);
        dropMessage(clientId, response, ": queue full");
        if (completion) {
            complete(completion, nullptr, true);
        }
        return;
    }
    sendPool_->enqueueOrDrop([this, clientId, socket, response, completion] {
        if (response) {
            std::string tag = messageTag(*response);
            // Peers without a client share this thread, so one that does not
            // read must not hold the others: one write that never waits, and
            // a peer whose socket does not take the whole answer is shut down.
            std::string& frame = vexaFrameBuffer();
            int written = vexaBuildRspFrame(*response, &frame) == 0 ? writeSomeTo(socket, frame) : -1;
            bool whole = written == static_cast<int>(frame.size());
            vexaTrimFrameBuffer();
            if (!whole) {
                LOGP(debugProcess_, "Error: send%s through socket(%d) failed, ret=%s", tag, socket, errnoText(errno));
                shutdownConnection(socket);
            } else {
                LOGP(debugProcess_, "send%s through socket(%d) done, ret=%s", tag, socket, "success");
            }
            runFollowUps(clientId, *response);
        }
        if (completion) {
            complete(completion, nullptr, false);
        }
    });
}

void ResultDispatcher::sendMessage(SenderState& state, unsigned long clientId, int socket, const Response& response) {
    int type = response->base().msg_type();
    std::string tag = messageTag(*response);
    int connection = state.broken ? -1 : targetConnection(clientId, socket, type);
    if (connection <= 0) {
        LOGP(debugProcess_, "abort send%s for closed client(id:%lu)", tag, clientId);
    } else if (vexaSendRspMessage(connection, *response) != 0) {
        LOGP(debugProcess_, "send%s to client(id:%lu) failed, ret=%s", tag, clientId, errnoText(errno));
        markBroken(state, connection);
    } else {
        LOGP(debugProcess_, "send%s to client(id:%lu) done", tag, clientId);
    }
    runFollowUps(clientId, *response);
}

// ---- answers ----

void ResultDispatcher::sendAnswer(const ResponseKind& kind, int code, unsigned long clientId, RequestPtr request,
                                  const ResponsePayload& payload) {
    Response response = generateResponse(request.get(), clientId, kind.type, code);
    const TaskPtr& task = payload.task;
    if (task != nullptr && clientId == 0) {
        clientId = task->getClientId();
    }
    int socket = request ? request->connection : -1;
    Completion completion;
    completion.clientId = clientId;
    completion.socket = socket;
    if (task != nullptr) {
        completion.createdTask = task;
    } else {
        completion.closeConnection = request && request->closeAfterAnswer;
    }
    if (!response) {
        cancelAnswer(kind, clientId, socket, payload, std::move(completion));
        return;
    }
    if (kind.type == VEXA_MESSAGE_INFER_TASK_RSP) {
        // Every task's acceptance: its member comes from the answer's slot.
        AnswerPool::mutableInferTask(response);
    }
    unsigned long detail = kind.fill(payload, *request, *response);
    if (kind.detail != nullptr) {
        LOGP(debugProcess_, "%s(rspSeqNo=%lu): clientId=%lu %s=%lu", kind.name, response->rsp_seq_no(), clientId,
             kind.detail, detail);
    } else if (kind.logsSent) {
        LOGP(debugProcess_, "%s(rspSeqNo=%lu): clientId=%lu", kind.name, response->rsp_seq_no(), clientId);
    }
    sendResponse(clientId, socket, response, std::move(completion));
    if (kind.endsClient && clientId != 0) {
        removeDedicatedThreadPool(clientId);
    }
}

void ResultDispatcher::cancelAnswer(const ResponseKind& kind, unsigned long clientId, int socket,
                                    const ResponsePayload& payload, Completion completion) {
    if (kind.cancelNamesGraph) {
        LOGP(debugProcess_, "cancel %s: clientId=%lu %s=%lu", kind.cancelName, clientId, kind.detail,
             payload.graph == nullptr ? 0ul : payload.graph->getId());
    } else {
        LOGP(debugProcess_, "cancel %s: clientId=%lu", kind.cancelName, clientId);
    }
    // The client may still be waiting for this notice to leave.
    if (kind.endsClient && clientId != 0) {
        with_.unregisterAnswered(clientId);
    }
    if (!completion) {
        return;
    }
    if (payload.task != nullptr) {
        // No response will go out: release the task's held message now, on
        // the client's own sender, behind what is already queued there, so
        // that a slow client holds up no one else.
        sendResponse(clientId, socket, nullptr, std::move(completion));
    } else {
        complete(completion, nullptr, true);
    }
}

void ResultDispatcher::complete(const Completion& completion, SenderState* pool, bool onResDp) {
    if (completion.createdTask != nullptr) {
        notifySendCreateTaskReponseDone(completion.createdTask, completion.clientId, completion.socket, pool, onResDp);
    } else if (completion.closeConnection) {
        with_.closeConnection(completion.socket);
    }
}

void ResultDispatcher::notifySendCreateTaskReponseDone(const TaskPtr& task, unsigned long clientId, int socket,
                                                       SenderState* pool, bool onResDp) {
    if (task == nullptr) {
        return;
    }
    Response held = task->setSendCreateResponseDone();
    if (!held) {
        return;
    }
    if (pool != nullptr) {
        // Written right after the create-task response, on the same thread:
        // queueing it on this pool could wait on itself.
        sendMessage(*pool, clientId, socket, held);
    } else if (onResDp) {
        // Routed like any other message, so it keeps its place in the order.
        sendResponse(clientId, socket, held, Completion());
    } else {
        dropMessage(clientId, held, "");
    }
    LOGP(debugProcess_, "Found cached task done response with taskId(%lu), send it!", task->getId());
    task->resetTaskDoneResponse();
    finishedTasks_->add();
    with_.destroyTask(task);
}

void ResultDispatcher::sendTaskDoneResponse(TaskPtr task, int code) {
    if (task == nullptr) {
        LOGE("Error: send task done response failed: task == NULL");
        return;
    }
    unsigned long clientId = task->getClientId();
    // A task whose graph went away is canceled too, but its client still
    // waits for it.
    bool silent = false;
    if (!task->claimTaskDone(&silent)) {
        LOGP(debugProcess_, "task(%lu) already has its task done response", task->getId());
        with_.destroyTask(task);
        return;
    }
    if (silent) {
        LOGP(debugProcess_, "abort sending task done response for canceled task(taskId=%lu)", task->getId());
        LOGI("Destroy task(%lu), reason=canceled", task->getId());
        with_.destroyTask(task);
        return;
    }
    if (!with_.verifyClient(clientId)) {
        LOGP(debugProcess_, "abort send task done message to unregistered client(id:%lu)", clientId);
        with_.destroyTask(task);
        return;
    }
    if (with_.getClient(clientId) == nullptr) {
        LOGE("Error: getClientById (%lu) failed.", clientId);
        with_.destroyTask(task);
        return;
    }
    Response message = AnswerPool::instance().make(nullptr);
    message->mutable_base()->set_msg_type(VEXA_MESSAGE_TASK_DONE_MSG);
    VexaMsgRspTaskDone* done = AnswerPool::mutableTaskDone(message);
    unsigned long reqSeq = task->getCreateTaskRequest()->req_seq_no();
    done->set_evt_seq_no(eventSeq_.fetch_add(1));
    done->set_req_seq_no(reqSeq);
    done->set_ret_code(code);
    done->set_task_id(task->getId());
    done->set_task_status(code);
    LOGP(debugProcess_, "sendTaskDoneEvent(evtSeqNo=%lu): clientId=%lu taskId=%lu reqSeq=%lu", done->evt_seq_no(),
         clientId, task->getId(), reqSeq);
    if (task->setTaskDoneResponse(message)) {
        LOGP(debugProcess_, "Task(%lu) create response is not sent yet, cache task done response", task->getId());
        return;
    }
    sendResponse(clientId, -1, message, Completion());
    finishedTasks_->add();
    with_.destroyTask(task);
}

void ResultDispatcher::queryServiceFps(std::shared_ptr<VexaStatus> status) {
    status->serviceFps = finishedTasks_->getFpsValue();
    with_.printer->enqueueQueryStatusDone(status, "ResultDispatcher");
}

void ResultDispatcher::printServiceFps() {
    std::ostringstream text;
    text << "ServiceFps=" << std::fixed << std::setprecision(2) << finishedTasks_->getFpsValue();
    LOGI("%s", text.str());
}

}  // namespace vexa
