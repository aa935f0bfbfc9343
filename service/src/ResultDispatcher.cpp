#include "service/src/ResultDispatcher.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <iomanip>
#include <sstream>
#include <thread>
#include <vector>

#include "service/src/ClientManager.h"
#include "utils/ConnectionBase.h"
#include "utils/FpsCounter.h"
#include "service/src/InfoPrinter.h"
#include "utils/Log.h"
#include "service/src/ServiceConfigParser.h"
#include "service/src/TaskManager.h"
#include "utils/ThreadPool.h"
#include "service/src/VexaGraph.h"
#include "service/src/VexaStatus.h"
#include "service/src/VexaTask.h"
#include "protocol/src/vexa_protocol.h"

namespace vexa {

namespace {

ClientManager* clients() { return Singleton<ClientManager>::instance(); }

// A write that failed may have left part of a frame: make every later read
// and write of that connection fail at once, so its client is dropped (the
// listen thread sees it) and nothing more waits on it.
void shutdownConnection(int connection) {
    try {
        IPC::ConnectionPtr pinned = IPC::ConnectionBase::getConnectionById(connection);
        pinned->shutdownIO();
    } catch (const std::exception&) {
        // Already gone.
    }
}

// Element i of an index-parallel list, or `fallback` when the filler left it
// short.
template <class T>
T at(const std::vector<T>& list, size_t i, T fallback) {
    return i < list.size() ? list[i] : fallback;
}

std::string errnoText(int error) { return error == 0 ? std::string("success") : std::string(strerror(error)); }

}  // namespace

ResultDispatcher::ResultDispatcher() {
    ServiceConfigParser* config = Singleton<ServiceConfigParser>::instance();
    pool_.reset(new ThreadPool("ResDp", 1, 30000));
    finishedTasks_.reset(new FpsCounter("VexaService", "FinishedTasks", "Fps"));
    sendPool_.reset(new ThreadPool("ResDpSend", 1, 500));
    if (config->isPrintServiceFpsEnabled()) {
        Singleton<InfoPrinter>::instance()->registerListener(this);
    }
    debugProcess_ = config->isResultDispatcherDebugProcessEnabled();
    finishedTasks_->setTimeWindow(config->getFpsBufferTimeLength());
}

ResultDispatcher::~ResultDispatcher() {
    LOGP(debugProcess_, "to destruct result dispatcher");
    // Builds first: they feed the send pools.
    pool_.reset();
    std::map<unsigned long, std::shared_ptr<ThreadPool>> pools;
    {
        MutexLock lock(poolMutex_);
        pools.swap(dedicatedPools_);
    }
    LOGP(debugProcess_, "delete %lu dedicated thread pools", pools.size());
    for (auto& entry : pools) {
        entry.second.reset();  // in client-id order, each draining first
    }
    pools.clear();
    LOGP(debugProcess_, "result dispatcher destructed");
    sendPool_.reset();
}

void ResultDispatcher::post(std::function<void()> work) {
    pool_->enqueueOrDrop(std::move(work));
}

// ---- enqueue calls ----

void ResultDispatcher::enqueueSendRegisterResponse(unsigned long clientId, int socket, int code, void* userParam) {
    post([=] { sendRegisterResponse(clientId, socket, code, userParam); });
}

void ResultDispatcher::enqueueSendUnregisterResponse(unsigned long clientId, int socket, int code, void* userParam) {
    post([=] { sendUnregisterResponse(clientId, socket, code, userParam); });
}

void ResultDispatcher::enqueueSendCreateGraphResponse(VexaGraph* graph, int code, int socket, void* userParam) {
    post([=] { sendCreateGraphResponse(graph, code, socket, userParam); });
}

void ResultDispatcher::enqueueSendDestroyGraphResponse(int code, int socket, void* userParam) {
    post([=] { sendSimpleResponse(VEXA_MESSAGE_DESTROY_GRAPH_RSP, "cancel sendDestroyGraphResponse: clientId=%lu",
                                  code, socket, userParam); });
}

void ResultDispatcher::enqueueSendQueryBufferSizeResponse(unsigned long outputSize, unsigned long auxSize, int code,
                                                          int socket, void* userParam) {
    post([=] { sendQueryBufferSizeResponse(outputSize, auxSize, code, socket, userParam); });
}

void ResultDispatcher::enqueueSendCreateTaskResponse(VexaTask* task, int code, int socket, void* userParam) {
    post([=] { sendCreateTaskResponse(task, code, socket, userParam); });
}

void ResultDispatcher::enqueueSendCancelTaskResponse(bool canceled, int code, int socket, void* userParam) {
    post([=] { sendCancelTaskResponse(canceled, code, socket, userParam); });
}

void ResultDispatcher::enqueueSendTaskDoneResponse(VexaTask* task, int code) {
    post([=] { sendTaskDoneResponse(task, code); });
}

void ResultDispatcher::enqueueSendResetDeviceResponse(int code, int socket, void* userParam) {
    post([=] { sendResetDeviceResponse(code, socket, userParam); });
}

void ResultDispatcher::enqueueSendGroupDeviceResponse(int code, int socket, void* userParam) {
    post([=] { sendSimpleResponse(VEXA_MESSAGE_GROUP_DEVICE_RSP, "cancel sendGroupDeviceResponse: clientId=%lu",
                                  code, socket, userParam); });
}

void ResultDispatcher::enqueueSendUngroupDeviceResponse(int code, int socket, void* userParam) {
    post([=] { sendSimpleResponse(VEXA_MESSAGE_UNGROUP_DEVICE_RSP,
                                  "cancel sendUngroupDeviceResponse: clientId=%lu", code, socket, userParam); });
}

void ResultDispatcher::enqueueSendQueryStatusResponse(std::shared_ptr<VexaStatus> status, int socket,
                                                      void* userParam) {
    post([=] { sendQueryStatusResponse(status, socket, userParam); });
}

void ResultDispatcher::enqueueQueryServiceFps(std::shared_ptr<VexaStatus> status) {
    post([=] { queryServiceFps(status); });
}

void ResultDispatcher::enqueueRemoveDedicatedThreadPool(unsigned long clientId) {
    post([=] { removeDedicatedThreadPool(clientId); });
}

void ResultDispatcher::stopSendResponse() { stopped_ = true; }

void ResultDispatcher::onPrintInfo() { printServiceFps(); }

bool ResultDispatcher::waitForIdle(long timeoutMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    auto left = [&] {
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        return ms.count() > 0 ? static_cast<long>(ms.count()) : 0L;
    };
    // Builds feed the send pools, so settle them first, and twice over.
    for (int round = 0; round < 2; ++round) {
        if (!pool_->waitForIdle(left())) {
            return false;
        }
        std::vector<std::shared_ptr<ThreadPool>> pools;
        {
            MutexLock lock(poolMutex_);
            for (auto& entry : dedicatedPools_) {
                pools.push_back(entry.second);
            }
        }
        for (auto& pool : pools) {
            if (!pool->waitForIdle(left())) {
                return false;
            }
        }
        if (!sendPool_->waitForIdle(left())) {
            return false;
        }
    }
    return true;
}

// ---- building and routing ----

std::pair<ResultDispatcher::Request, ResultDispatcher::Response> ResultDispatcher::generateResponse(
    void* userParam, unsigned long& clientId, int socket, int type, int code) {
    if (userParam == nullptr) {
        LOGE("Error: no request info for construct response message");
        return {};
    }
    Request request(static_cast<VexaMsgReqBase*>(userParam));
    if (clientId == 0) {
        clientId = request->base().client_id();
    }
    if (!checkInputParameters(*request, clientId, socket)) {
        return {};
    }
    Response response = std::make_shared<VexaMsgRspBase>();
    response->mutable_base()->set_msg_type(static_cast<VexaMsgType>(type));
    response->mutable_base()->set_client_id(clientId);
    response->set_req_seq_no(request->req_seq_no());
    response->set_ret_code(static_cast<uint32_t>(code));
    return {request, response};
}

bool ResultDispatcher::checkInputParameters(const VexaMsgReqBase& request, unsigned long clientId, int socket) {
    if (!request.need_response()) {
        LOGD("no need to reply the request");
        return false;
    }
    if (socket < 0 && !clients()->verifyClient(clientId)) {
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

std::shared_ptr<ThreadPool> ResultDispatcher::getDedicatedThreadPool(unsigned long clientId, bool create) {
    MutexLock lock(poolMutex_);
    auto it = dedicatedPools_.find(clientId);
    if (it != dedicatedPools_.end()) {
        return it->second;
    }
    if (!create) {
        return nullptr;
    }
    auto pool = std::make_shared<ThreadPool>("ResDp" + std::to_string(clientId), 1, 200);
    dedicatedPools_[clientId] = pool;
    return pool;
}

void ResultDispatcher::removeDedicatedThreadPool(unsigned long clientId) {
    std::shared_ptr<ThreadPool> pool;
    {
        MutexLock lock(poolMutex_);
        auto it = dedicatedPools_.find(clientId);
        if (it == dedicatedPools_.end()) {
            return;
        }
        pool = std::move(it->second);
        dedicatedPools_.erase(it);
    }
    pool.reset();  // runs what is still queued for the client, then ends
}

void ResultDispatcher::sendResponse(unsigned long clientId, int socket, Response response, Completion completion) {
    bool isUnregister = response->base().msg_type() == VEXA_MESSAGE_UNREGISTER_RSP;
    if (clientId != 0) {
        // Only a running client gets a pool; an unregister response (its
        // client is already leaving) uses the pool that is still there.
        std::shared_ptr<ThreadPool> pool = getDedicatedThreadPool(clientId, clients()->verifyClient(clientId));
        if (pool) {
            pool->enqueueTask([this, clientId, socket, response, completion] {
                sendMessage(clientId, socket, response);
                if (completion) {
                    completion();
                }
            });
            return;
        }
        if (!isUnregister) {
            LOGP(debugProcess_, "abort send%s for closed client(id:%lu)", generateMessageTag(*response), clientId);
            if (response->base().msg_type() == VEXA_MESSAGE_TASK_DONE_MSG) {
                Singleton<TaskManager>::instance()->finishTaskLifeTrace(response->task_done().task_id());
            }
            if (completion) {
                completion();
            }
            return;
        }
    }
    sendPool_->enqueueTask([this, clientId, socket, response, completion, isUnregister] {
        std::string tag = generateMessageTag(*response);
        if (vexaSendRspMessage(socket, *response) != 0) {
            LOGP(debugProcess_, "Error: send%s through socket(%d) failed, ret=%s", tag, socket, errnoText(errno));
            shutdownConnection(socket);
        } else {
            LOGP(debugProcess_, "send%s through socket(%d) done, ret=%s", tag, socket, "success");
        }
        if (isUnregister) {
            clients()->enqueueNotifyUnregRspSent(clientId);
        }
        if (completion) {
            completion();
        }
    });
}

void ResultDispatcher::sendMessage(unsigned long clientId, int socket, const Response& response) {
    int type = response->base().msg_type();
    std::string tag = generateMessageTag(*response);
    int connection = clients()->getSocketByClientId(clientId);
    if (connection <= 0 && type == VEXA_MESSAGE_UNREGISTER_RSP) {
        connection = socket;
    }
    if (connection <= 0) {
        LOGP(debugProcess_, "abort send%s for closed client(id:%lu)", tag, clientId);
    } else if (vexaSendRspMessage(connection, *response) != 0) {
        LOGP(debugProcess_, "send%s to client(id:%lu) failed, ret=%s", tag, clientId, errnoText(errno));
        shutdownConnection(connection);
    } else {
        LOGP(debugProcess_, "send%s to client(id:%lu) done", tag, clientId);
    }
    // The follow-ups run whether or not the message went out, so that no
    // trace record and no client record is left waiting for it.
    if (type == VEXA_MESSAGE_TASK_DONE_MSG) {
        Singleton<TaskManager>::instance()->finishTaskLifeTrace(response->task_done().task_id());
    } else if (type == VEXA_MESSAGE_UNREGISTER_RSP) {
        clients()->enqueueNotifyUnregRspSent(clientId);
    }
}

// ---- responses ----

void ResultDispatcher::sendRegisterResponse(unsigned long clientId, int socket, int code, void* userParam) {
    auto built = generateResponse(userParam, clientId, socket, VEXA_MESSAGE_REGISTER_RSP, code);
    if (!built.second) {
        LOGP(debugProcess_, "cancel sendRegisterResponse: clientId=%lu", clientId);
        return;
    }
    LOGP(debugProcess_, "sendRegisterResponse(rspSeqNo=%lu): clientId=%lu", built.second->rsp_seq_no(), clientId);
    sendResponse(clientId, socket, built.second, nullptr);
}

void ResultDispatcher::sendUnregisterResponse(unsigned long clientId, int socket, int code, void* userParam) {
    auto built = generateResponse(userParam, clientId, socket, VEXA_MESSAGE_UNREGISTER_RSP, code);
    if (!built.second) {
        LOGP(debugProcess_, "cancel sendUnregisterResponse: clientId=%lu", clientId);
        // The client may still be waiting for this notice to leave.
        if (clientId != 0) {
            clients()->enqueueNotifyUnregRspSent(clientId);
        }
        return;
    }
    LOGP(debugProcess_, "sendUnregisterResponse(rspSeqNo=%lu): clientId=%lu", built.second->rsp_seq_no(),
         clientId);
    sendResponse(clientId, socket, built.second, nullptr);
    if (clientId != 0) {
        removeDedicatedThreadPool(clientId);
    }
}

void ResultDispatcher::sendSimpleResponse(int type, const char* cancelText, int code, int socket, void* userParam) {
    unsigned long clientId = 0;
    auto built = generateResponse(userParam, clientId, socket, type, code);
    if (!built.second) {
        LOGP(debugProcess_, cancelText, clientId);
        return;
    }
    if (type == VEXA_MESSAGE_DESTROY_GRAPH_RSP) {
        LOGP(debugProcess_, "sendDestroyGraphResponse(rspSeqNo=%lu): clientId=%lu graph=%lu",
             built.second->rsp_seq_no(), clientId, built.first->destroy_graph().graph_id());
    }
    sendResponse(clientId, socket, built.second, nullptr);
}

void ResultDispatcher::sendCreateGraphResponse(VexaGraph* graph, int code, int socket, void* userParam) {
    unsigned long clientId = 0;
    unsigned long graphId = graph == nullptr ? 0 : graph->getId();
    auto built = generateResponse(userParam, clientId, socket, VEXA_MESSAGE_CREATE_GRAPH_RSP, code);
    if (!built.second) {
        LOGP(debugProcess_, "cancel sendCreateGraphResponse: clientId=%lu graphId=%lu", clientId, graphId);
        return;
    }
    VexaMsgRspCreateGraph* payload = built.second->mutable_create_graph();
    payload->set_graph_id(graphId);
    if (graph != nullptr) {
        payload->set_input_buffer_size(graph->getInputBufferSize());
        payload->set_output_buffer_size(graph->getOutputBufferSize());
        payload->set_debug_buffer_size(graph->getDebugBufferSize());
        payload->set_timetaken_buffer_size(graph->getTimeTakensSize());
        payload->set_thermal_buffer_size(graph->getThermalBufferSize());
    }
    LOGP(debugProcess_, "sendCreateGraphResponse(rspSeqNo=%lu): clientId=%lu graphId=%lu",
         built.second->rsp_seq_no(), clientId, graphId);
    sendResponse(clientId, socket, built.second, nullptr);
}

void ResultDispatcher::sendQueryBufferSizeResponse(unsigned long outputSize, unsigned long auxSize, int code,
                                                   int socket, void* userParam) {
    unsigned long clientId = 0;
    auto built = generateResponse(userParam, clientId, socket, VEXA_MESSAGE_QUERY_BUFFER_SIZE_RSP, code);
    if (!built.second) {
        LOGP(debugProcess_, "cancel sendQueryBufferSizeResponse: clientId=%lu", clientId);
        return;
    }
    unsigned long graphId = built.first->query_buffer_size().graph_id();
    VexaMsgRspQueryBufferSize* payload = built.second->mutable_query_buffer_size();
    payload->set_graph_id(graphId);
    payload->set_output_buffer_size(outputSize);
    payload->set_aux_buffer_size(auxSize);
    LOGP(debugProcess_, "sendQueryBufferSizeResponse(rspSeqNo=%lu): clientId=%lu graph=%lu",
         built.second->rsp_seq_no(), clientId, graphId);
    sendResponse(clientId, socket, built.second, nullptr);
}

void ResultDispatcher::sendCreateTaskResponse(VexaTask* task, int code, int socket, void* userParam) {
    unsigned long clientId = 0;
    unsigned long taskId = task == nullptr ? 0 : task->getId();
    auto built = generateResponse(userParam, clientId, socket, VEXA_MESSAGE_INFER_TASK_RSP, code);
    if (task != nullptr && clientId == 0) {
        clientId = task->getClientId();
    }
    Completion completion;
    if (task != nullptr) {
        completion = [this, task, clientId, socket] { notifySendCreateTaskReponseDone(task, clientId, socket); };
    }
    if (!built.second) {
        LOGP(debugProcess_, "cancel sendCreateTaskResponse: clientId=%lu", clientId);
        // No response will go out: release the task's held message now, on
        // the client's own send thread, behind what is already queued there,
        // so that a slow client holds up no one else.
        if (completion) {
            std::shared_ptr<ThreadPool> pool;
            if (clientId != 0) {
                pool = getDedicatedThreadPool(clientId, clients()->verifyClient(clientId));
            }
            if (pool) {
                pool->enqueueTask(std::move(completion));
            } else {
                completion();  // not running: nothing is written
            }
        }
        return;
    }
    built.second->mutable_infer_task()->set_task_id(taskId);
    LOGP(debugProcess_, "sendCreateTaskResponse(rspSeqNo=%lu): clientId=%lu taskId=%lu", built.second->rsp_seq_no(),
         clientId, taskId);
    sendResponse(clientId, socket, built.second, completion);
}

void ResultDispatcher::notifySendCreateTaskReponseDone(VexaTask* task, unsigned long clientId, int socket) {
    if (task == nullptr) {
        return;
    }
    std::shared_ptr<VexaMsgRspBase> held = task->setSendCreateResponseDone();
    if (!held) {
        return;
    }
    // Written here, right after the create-task response and on the same
    // thread: queueing it on this pool could wait on itself.
    sendMessage(clientId, socket, held);
    LOGP(debugProcess_, "Found cached task done response with taskId(%lu), send it!", task->getId());
    task->resetTaskDoneResponse();
    finishedTasks_->add();
    Singleton<TaskManager>::instance()->enqueueDestroyTask(task);
}

void ResultDispatcher::sendCancelTaskResponse(bool canceled, int code, int socket, void* userParam) {
    unsigned long clientId = 0;
    auto built = generateResponse(userParam, clientId, socket, VEXA_MESSAGE_CANCEL_TASK_RSP, code);
    if (!built.second) {
        LOGP(debugProcess_, "cancel sendQueryTaskStatusResponse: clientId=%lu", clientId);
        return;
    }
    unsigned long taskId = built.first->cancel_task().task_id();
    VexaMsgRspCancelTask* payload = built.second->mutable_cancel_task();
    payload->set_task_id(taskId);
    payload->set_canceled(canceled);
    LOGP(debugProcess_, "sendCancelTaskResponse(rspSeqNo=%lu): clientId=%lu taskId=%lu", built.second->rsp_seq_no(),
         clientId, taskId);
    sendResponse(clientId, socket, built.second, nullptr);
}

void ResultDispatcher::sendTaskDoneResponse(VexaTask* task, int code) {
    if (task == nullptr) {
        LOGE("Error: send task done response failed: task == NULL");
        return;
    }
    TaskManager* tasks = Singleton<TaskManager>::instance();
    unsigned long clientId = task->getClientId();
    if (task->isCanceled()) {
        LOGP(debugProcess_, "abort sending task done response for canceled task(taskId=%lu)", task->getId());
        LOGI("Destroy task(%lu), reason=canceled", task->getId());
        tasks->enqueueDestroyTask(task);
        return;
    }
    if (!clients()->verifyClient(clientId)) {
        LOGP(debugProcess_, "abort send task done message to unregistered client(id:%lu)", clientId);
        tasks->enqueueDestroyTask(task);
        return;
    }
    if (clients()->getClientById(clientId) == nullptr) {
        LOGE("Error: getClientById (%lu) failed.", clientId);
        tasks->enqueueDestroyTask(task);
        return;
    }
    Response message = std::make_shared<VexaMsgRspBase>();
    message->mutable_base()->set_msg_type(VEXA_MESSAGE_TASK_DONE_MSG);
    VexaMsgRspTaskDone* done = message->mutable_task_done();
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
    sendResponse(clientId, -1, message, nullptr);
    finishedTasks_->add();
    tasks->enqueueDestroyTask(task);
}

void ResultDispatcher::sendResetDeviceResponse(int code, int socket, void* userParam) {
    unsigned long clientId = 0;
    auto built = generateResponse(userParam, clientId, socket, VEXA_MESSAGE_RESET_DEVICE_RSP, code);
    if (!built.second) {
        LOGP(debugProcess_, "cancel sendResetDeviceResponse: clientId=%lu", clientId);
        return;
    }
    const VexaMsgReqResetDevice& request = built.first->reset_device();
    VexaMsgRspResetDevice* payload = built.second->mutable_reset_device();
    payload->set_device_id(request.device_id());
    payload->set_reset_all_devices(request.reset_all_devices());
    LOGP(debugProcess_, "sendResetDeviceResponse(rspSeqNo=%lu): clientId=%lu deviceId=%lu",
         built.second->rsp_seq_no(), clientId, static_cast<unsigned long>(request.device_id()));
    sendResponse(clientId, socket, built.second, nullptr);
}

void ResultDispatcher::sendQueryStatusResponse(std::shared_ptr<VexaStatus> status, int socket, void* userParam) {
    unsigned long clientId = 0;
    auto built = generateResponse(userParam, clientId, socket, VEXA_MESSAGE_QUERY_STATUS_RSP, 0);
    if (!built.second) {
        LOGP(debugProcess_, "cancel sendQueryTaskStatusResponse: clientId=%lu", clientId);
        return;
    }
    unsigned long q = built.first->query_status().query_type();
    VexaMsgRspQueryStatus* out = built.second->mutable_query_status();
    const VexaStatus& s = *status;
    out->set_query_type(q);
    if (q & QUERY_PERFORMANCE) {
        out->set_service_fps(s.serviceFps);
        out->set_max_waiting_req_num(
            static_cast<uint32_t>(Singleton<ServiceConfigParser>::instance()->getServerMaxTaskNumber()));
    }
    if (q & (QUERY_PERFORMANCE | QUERY_DEVICES)) {
        out->set_device_total(static_cast<uint32_t>(s.deviceTotal));
        out->set_device_in_group(static_cast<uint32_t>(s.devicesInGroups));
        for (size_t i = 0; i < s.deviceName.size(); ++i) {
            out->add_device_group_id(static_cast<uint32_t>(at(s.deviceGroupId, i, -1)));
            out->add_device_name(s.deviceName[i]);
            out->add_device_fps(at(s.deviceFps, i, 0.0f));
        }
    }
    if (q & (QUERY_PERFORMANCE | QUERY_GRAPHS)) {
        for (size_t i = 0; i < s.graphName.size(); ++i) {
            out->add_graph_name(s.graphName[i]);
            out->add_graph_id(at(s.graphId, i, uint64_t(0)));
            out->add_graph_fps_in(at(s.graphInputFps, i, 0.0f));
            out->add_graph_fps_out(at(s.graphOutputFps, i, 0.0f));
            out->add_graph_waiting_req(static_cast<uint32_t>(at(s.graphWaitingRequests, i, 0)));
            out->add_graph_running_device_num(static_cast<uint32_t>(at(s.graphRunningDevices, i, 0)));
        }
    }
    if (q & (QUERY_PERFORMANCE | QUERY_CLIENTS)) {
        for (size_t i = 0; i < s.clientName.size(); ++i) {
            out->add_client_name(s.clientName[i]);
            out->add_client_fps(at(s.clientFps, i, 0.0f));
        }
    }
    if (q & QUERY_DEVICES) {
        for (size_t i = 0; i < s.deviceName.size(); ++i) {
            out->add_device_thermal(at(s.deviceTemperature, i, 0.0f));
            out->add_device_id(static_cast<uint32_t>(at(s.deviceId, i, 0)));
            out->add_device_subclass(static_cast<uint32_t>(at(s.deviceSubclass, i, 0)));
            out->add_device_memory_used(static_cast<uint32_t>(at(s.deviceMemoryUsed, i, 0)));
            out->add_device_memory_total(static_cast<uint32_t>(at(s.deviceMemoryTotal, i, 0)));
            out->add_device_utilization(at(s.deviceUtilization, i, 0.0f));
            out->add_device_tag(at(s.deviceTag, i, std::string()));
            out->add_graph_tag(at(s.deviceGraphTag, i, std::string()));
            out->add_stream_id(at(s.deviceStreamId, i, std::string()));
            GraphLoadInfo* load = out->add_graph_load_info();
            if (i >= s.deviceGraphs.size()) {
                continue;
            }
            for (const VexaStatusGraphEntry& entry : s.deviceGraphs[i]) {
                load->add_graph_name(entry.graphName);
                load->add_load_time(static_cast<uint64_t>(entry.loadTimeNs / 1000000));
                load->add_run_time(static_cast<uint64_t>(entry.runTimeMs));
                load->add_fps(entry.fps);
                load->add_inference_num(static_cast<uint32_t>(entry.inferenceCount));
                load->add_runtime_priority(entry.runtimePriority);
            }
        }
    }
    LOGP(debugProcess_, "sendQueryStatusResponse(rspSeqNo=%lu): clientId=%lu queryType=%lu",
         built.second->rsp_seq_no(), clientId, q);
    sendResponse(clientId, socket, built.second, nullptr);
}

void ResultDispatcher::queryServiceFps(std::shared_ptr<VexaStatus> status) {
    status->serviceFps = finishedTasks_->getFpsValue();
    Singleton<InfoPrinter>::instance()->enqueueQueryStatusDone(status, "ResultDispatcher");
}

void ResultDispatcher::printServiceFps() {
    std::ostringstream text;
    text << "ServiceFps=" << std::fixed << std::setprecision(2) << finishedTasks_->getFpsValue();
    LOGI("%s", text.str());
}

}  // namespace vexa
