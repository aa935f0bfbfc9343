/*
 * Drives the service's request socket from one thread. connect retries until a deadline, while
 * registerAs and queryStatus build requests with rising sequence numbers. Both requests go through
 * exchange, which sends one frame and reads one answer into the reused response_. Queries sent
 * before registerAs carry no client id.
 */
#include "benchmarks/FrameClient.h"

#include <chrono>
#include <exception>
#include <thread>

#include "protocol/src/vexa_protocol.h"
#include "utils/ConnectionUDS.h"

namespace bench {

namespace {

// A stalled peer fails the run instead of hanging it.
constexpr int kClientIoTimeoutMs = 10000;

}  // namespace

FrameClient::FrameClient() = default;

FrameClient::~FrameClient() {
    close();
}

bool FrameClient::connect(const std::string& path, int timeoutMs) {
    // Drops any earlier connection first, so id_ and clientId_ start again from -1 and 0.
    close();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        try {
            auto connection = std::make_unique<IPC::ConnectionUDS>(nullptr);
            connection->setReceiveTimeout(kClientIoTimeoutMs);
            connection->setSendTimeout(kClientIoTimeoutMs);
            if (connection->connect(path)) {
                // The socket's id is kept apart from the object, because exchange sends and
                // receives by id.
                id_ = connection->getId();
                connection_ = std::move(connection);
                return true;
            }
        } catch (const std::exception&) {
            // A full listen backlog or a socket not there yet: try again.
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        // Retries every 20 ms; with timeoutMs 0 there is exactly one attempt.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

void FrameClient::close() {
    if (connection_) {
        connection_->close();
        connection_.reset();
    }
    id_ = -1;
    clientId_ = 0;
}

bool FrameClient::exchange(const vexa::VexaMsgReqBase& request) {
    if (id_ < 0 || vexa::vexaSendReqMessage(id_, request) != 0 || vexa::vexaReceiveRspMessage(id_, response_) != 0) {
        return false;
    }
    // An answer counts only when its type is the request's plus one, its sequence number matches
    // and its code is 0.
    return response_.base().msg_type() == request.base().msg_type() + 1 &&
           response_.req_seq_no() == request.req_seq_no() && response_.ret_code() == 0;
}

bool FrameClient::registerAs(const std::string& name) {
    vexa::VexaMsgReqBase request;
    request.mutable_base()->set_msg_type(vexa::VEXA_MESSAGE_REGISTER_REQ);
    request.set_req_seq_no(seq_++);
    request.set_need_response(true);
    request.mutable_register_()->set_client_name(name);
    request.mutable_register_()->set_api_major_version(2);
    if (!exchange(request)) {
        return false;
    }
    clientId_ = response_.base().client_id();
    // A client id of 0 counts as failure even when the code was 0.
    return clientId_ != 0;
}

bool FrameClient::queryStatus() {
    if (!query_.has_base()) {
        query_.mutable_base()->set_msg_type(vexa::VEXA_MESSAGE_QUERY_STATUS_REQ);
        query_.set_need_response(true);
        query_.mutable_query_status()->set_query_type(0);
    }
    if (clientId_ != 0) {
        query_.mutable_base()->set_client_id(clientId_);
    }
    // close does not reset seq_, so the numbers keep rising across reconnects.
    query_.set_req_seq_no(seq_++);
    return exchange(query_);
}

}  // namespace bench
