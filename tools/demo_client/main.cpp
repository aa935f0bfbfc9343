// vexa_demo_client: a minimal client of the request socket. Registers under a
// name (first argument, default "demo"), asks for the full status, unregisters
// and prints each answer. Exit status 0 when every step was answered with 0.
#include <cstdint>
#include <iostream>
#include <memory>
#include <string>

#include "utils/ConnectionUDS.h"
#include "utils/Poller.h"
#include "protocol/src/vexa_protocol.h"

namespace {

const char* const kSocketPath = "/var/tmp/vexa_service.sock";
const int kTimeoutMs = 10000;

vexa::VexaMsgReqBase makeRequest(vexa::VexaMsgType type, uint64_t clientId, uint64_t seq) {
    vexa::VexaMsgReqBase request;
    request.mutable_base()->set_msg_type(type);
    if (clientId != 0) {
        request.mutable_base()->set_client_id(clientId);
    }
    request.set_req_seq_no(seq);
    request.set_need_response(true);
    return request;
}

// Sends `request` and reads its answer; false (after a message) on failure.
bool exchange(int id, const vexa::VexaMsgReqBase& request, vexa::VexaMsgRspBase& response) {
    if (vexa::vexaSendReqMessage(id, request) != 0) {
        std::cerr << "send failed" << std::endl;
        return false;
    }
    if (vexa::vexaReceiveRspMessage(id, response) != 0) {
        std::cerr << "no answer from the service" << std::endl;
        return false;
    }
    if (response.base().msg_type() != request.base().msg_type() + 1 || response.req_seq_no() != request.req_seq_no()) {
        std::cerr << "unexpected answer of type " << response.base().msg_type() << std::endl;
        return false;
    }
    return true;
}

int code(const vexa::VexaMsgRspBase& response) { return static_cast<int32_t>(response.ret_code()); }

void printStatus(const vexa::VexaMsgRspQueryStatus& status) {
    std::cout << "status: service fps " << status.service_fps() << ", max waiting requests "
              << status.max_waiting_req_num() << ", devices " << status.device_total() << " ("
              << status.device_in_group() << " in groups)" << std::endl;
    for (int i = 0; i < status.device_name_size(); ++i) {
        std::cout << "  device " << status.device_name(i) << " fps " << status.device_fps(i) << std::endl;
    }
    for (int i = 0; i < status.graph_name_size(); ++i) {
        std::cout << "  graph " << status.graph_id(i) << " " << status.graph_name(i) << std::endl;
    }
    for (int i = 0; i < status.client_name_size(); ++i) {
        std::cout << "  client " << status.client_name(i) << " fps " << status.client_fps(i) << std::endl;
    }
}

int run(const std::string& name) {
    IPC::Poller poller;
    auto connection = std::make_shared<IPC::ConnectionUDS>(&poller);
    connection->setReceiveTimeout(kTimeoutMs);
    connection->setSendTimeout(kTimeoutMs);
    if (!connection->connect(kSocketPath)) {
        std::cerr << "cannot connect to " << kSocketPath << " (is vexadaemon running?)" << std::endl;
        return 1;
    }
    int id = connection->getId();
    uint64_t seq = 0;

    vexa::VexaMsgReqBase reg = makeRequest(vexa::VEXA_MESSAGE_REGISTER_REQ, 0, seq++);
    reg.mutable_register_()->set_client_name(name);
    reg.mutable_register_()->set_api_major_version(2);
    vexa::VexaMsgRspBase response;
    if (!exchange(id, reg, response)) {
        return 1;
    }
    uint64_t clientId = response.base().client_id();
    std::cout << "register: code " << code(response) << ", client id " << clientId << std::endl;
    if (code(response) != 0) {
        return 1;
    }

    vexa::VexaMsgReqBase query = makeRequest(vexa::VEXA_MESSAGE_QUERY_STATUS_REQ, clientId, seq++);
    query.mutable_query_status()->set_query_type(1 | 2 | 4 | 8);
    bool statusOk = exchange(id, query, response);
    if (statusOk) {
        std::cout << "query status: code " << code(response) << std::endl;
        printStatus(response.query_status());
        statusOk = code(response) == 0;
    }

    vexa::VexaMsgReqBase unreg = makeRequest(vexa::VEXA_MESSAGE_UNREGISTER_REQ, clientId, seq++);
    if (!exchange(id, unreg, response)) {
        return 1;
    }
    std::cout << "unregister: code " << code(response) << std::endl;
    connection->close();
    return statusOk && code(response) == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    std::string name = argc > 1 ? argv[1] : "demo";
    try {
        return run(name);
    } catch (const std::exception& e) {
        std::cerr << "error: " << e.what() << std::endl;
        return 1;
    }
}
