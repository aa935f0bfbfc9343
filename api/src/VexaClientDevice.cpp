// The client's device, group and status-query operations.
#include <cerrno>
#include <cstring>
#include <new>

#include "api/src/VexaClientImpl.h"
#include "api/src/VexaQueryImpl.h"
#include "utils/Log.h"

namespace vexa {

namespace {

// Resetting the device of this id resets every device.
const unsigned int kResetAllDeviceId = 0xDEAD;
// A query type passes if it has at least one of these bits. Unknown bits alongside them go to the
// service as they are.
const unsigned long kKnownQueryParts = QUERY_PERFORMANCE | QUERY_DEVICE | QUERY_GRAPH | QUERY_CLIENT;

}  // namespace

// The what argument only names the message in the log. A null return is turned into -7 by every
// caller.
std::shared_ptr<VexaRequest> VexaClientImpl::buildRequest(VexaMsgType type, const char* what) {
    try {
        std::shared_ptr<VexaRequest> request = createReq<VexaRequest>(type, true);
        request->getReq()->mutable_base()->set_client_id(clientId_);
        return request;
    } catch (const std::bad_alloc&) {
        // Captured first, because the logging call may itself change errno.
        int error = errno;
        LOGE("Error: createReq<%s, VexaRequest> failed, errno = %d[%s].", what, error, std::strerror(error));
        return nullptr;
    }
}

// Returns -2 and dumps the request when no response came, whether the send failed or the wait gave
// up. Otherwise it returns the service's code after errorCodeMap. The response is handed out even
// when that code is an error.
int VexaClientImpl::emitAndFold(const std::shared_ptr<VexaRequest>& request, const char* failureLine,
                                std::shared_ptr<VexaResponse>* answer) {
    std::shared_ptr<VexaResponse> response = emit(request);
    if (!response) {
        LOGE("%s", failureLine);
        request->dump(true);
        return -2;
    }
    if (answer != nullptr) {
        *answer = response;
    }
    return errorCodeMap(response->getReturnCode());
}

int VexaClientImpl::resetDevice(unsigned int deviceId, unsigned char resetAll) {
    // Gives -2 while closing and -9 when uninitialised. This is checked before the dispatcher, so
    // those states win over -2 from a dead dispatcher.
    if (int status = entryStatus()) {
        return status;
    }
    if (!isDispatcherAlive()) {
        return -2;
    }
    std::shared_ptr<VexaRequest> request = buildRequest(VEXA_MESSAGE_RESET_DEVICE_REQ, "VexaMsgReqResetDevice");
    if (!request) {
        return -7;
    }
    VexaMsgReqResetDevice* message = request->getReq()->mutable_reset_device();
    message->set_device_id(deviceId);
    // Examples: (3, 0) sends 0; (0xDEAD, 0) sends 1; (0, 1), used by resetAllDevices, sends 1.
    message->set_reset_all_devices(deviceId == kResetAllDeviceId || resetAll != 0 ? 1 : 0);
    return emitAndFold(request, "Error: emit resetDevice failed.");
}

int VexaClientImpl::groupDevice(const GroupDeviceParams& params) {
    if (int status = entryStatus()) {
        return status;
    }
    if (!isDispatcherAlive()) {
        return -2;
    }
    // An empty tag is refused with -4 before any request is built.
    if (params.groupTag.empty()) {
        return -4;
    }
    std::shared_ptr<VexaRequest> request = buildRequest(VEXA_MESSAGE_GROUP_DEVICE_REQ, "VexaMsgReqGroupDevice");
    if (!request) {
        return -7;
    }
    VexaMsgReqGroupDevice* message = request->getReq()->mutable_group_device();
    message->set_group_tag(params.groupTag);
    message->set_device_num(params.deviceNum);
    message->set_subclass(params.subclass);
    for (const auto& entry : params.graphTagMap) {
        (*message->mutable_graph_tag_map())[entry.first] = entry.second;
    }
    // These counts and limits are copied without any range check; only the service judges them.
    message->set_stream_device_number(params.streamDeviceNum);
    message->set_bypass_device_number(params.byPassDeviceNum);
    message->set_sgad_device_number(params.sgadDeviceNum);
    message->set_use_sgad_by_default(params.useSGADByDefault);
    message->set_device_schedule_interval(params.scheduleInterval);
    message->set_max_graph_per_device(params.maxGraphNumPerDevice);
    message->set_max_cycle_switch_out(params.maxPendingCycle);
    message->set_max_task_number_switch_out(params.maxPendingTaskNum);
    return emitAndFold(request, "Error: emit group device failed.");
}

int VexaClientImpl::ungroupDevice(const std::string& groupTag) {
    if (int status = entryStatus()) {
        return status;
    }
    if (!isDispatcherAlive()) {
        return -2;
    }
    std::shared_ptr<VexaRequest> request = buildRequest(VEXA_MESSAGE_UNGROUP_DEVICE_REQ, "VexaMsgReqUngroupDevice");
    if (!request) {
        return -7;
    }
    // An empty tag goes as it is: the service answers that it is not grouped.
    request->getReq()->mutable_ungroup_device()->set_group_tag(groupTag);
    return emitAndFold(request, "Error: emit ungroup device failed.");
}

int VexaClientImpl::query(QueryType type, VexaQuery* result) {
    if (int status = entryStatus()) {
        return status;
    }
    // Checked before the dispatcher, so a null result gives -1 even when the connection is down.
    if (result == nullptr) {
        LOGE("Error: Invalid query pointer.");
        return -1;
    }
    if (!isDispatcherAlive()) {
        return -2;
    }
    unsigned long bits = static_cast<unsigned long>(type);
    // Example: a type with none of the four bits gives -1, and nothing is sent.
    if ((bits & kKnownQueryParts) == 0) {
        LOGE("Error: Invalid query type(%lu).", bits);
        return -1;
    }
    std::shared_ptr<VexaRequest> request = buildRequest(VEXA_MESSAGE_QUERY_STATUS_REQ, "VexaMsgReqQueryStatus");
    if (!request) {
        return -7;
    }
    request->getReq()->mutable_query_status()->set_query_type(bits);
    std::shared_ptr<VexaResponse> response;
    int status = emitAndFold(request, "Error: emit queryBufferSize failed.", &response);
    // Set whenever the service answered, even with an error code, so the result may be filled
    // while the status is nonzero.
    if (response) {
        extractQueryResult(response->getRsp(), result);
    }
    return status;
}

void VexaClientImpl::extractQueryResult(const VexaMsgRspBase* response, VexaQuery* result) {
    if (response != nullptr) {
        // Reads the cache-task limit current at extraction time, which loadConfiguration may have
        // set from the client configuration.
        extractQueryAnswer(*response, result, gMaxCacheTaskNum.load());
    }
}

}  // namespace vexa
