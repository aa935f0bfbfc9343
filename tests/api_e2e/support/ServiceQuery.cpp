/*
 * Speaks the service's framed protocol directly over a Unix stream socket, where each message is a
 * 4-byte length in host byte order followed by the serialized protobuf. queryClientNames opens one
 * Connection and uses it to register with sequence number 0, query with 1 and unregister with 2.
 * Each answer is matched to its request by that number. One deadline, set when the Connection is
 * built, bounds every read of the whole exchange.
 */
#include "tests/api_e2e/support/ServiceQuery.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>

#include "protocol/vexa_message.pb.h"

namespace vexa_api_e2e {

namespace {

using Clock = std::chrono::steady_clock;

class Connection {
public:
    // The deadline is computed once, so all reads share one budget: with timeoutMs 10000 the whole
    // exchange, not each read, gets 10 s.
    explicit Connection(int timeoutMs) : deadline_(Clock::now() + std::chrono::milliseconds(timeoutMs)) {
        fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, "/var/tmp/vexa_sockets/vexa_service.sock", sizeof(address.sun_path) - 1);
        // On a failed connect the descriptor is closed and set to -1, so ok() reports false and
        // the destructor does not close it a second time.
        if (fd_ >= 0 && connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
            close(fd_);
            fd_ = -1;
        }
    }
    ~Connection() {
        if (fd_ >= 0)
            close(fd_);
    }

    bool ok() const { return fd_ >= 0; }

    bool send(const vexa::VexaMsgReqBase& request) {
        std::string body = request.SerializeAsString();
        int32_t length = static_cast<int32_t>(body.size());
        // The length's bytes are copied straight from the int32, so the prefix is in host byte
        // order.
        std::string frame(reinterpret_cast<const char*>(&length), sizeof(length));
        frame += body;
        // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE; a partial
        // send counts as failure.
        return ::send(fd_, frame.data(), frame.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(frame.size());
    }

    bool receive(vexa::VexaMsgRspBase* response) {
        int32_t length = 0;
        // Non-positive lengths and anything above 64 << 20 = 67108864 bytes are rejected before
        // the body buffer is allocated.
        if (!readExact(&length, sizeof(length)) || length <= 0 || length > (64 << 20))
            return false;
        std::string body(static_cast<size_t>(length), '\0');
        return readExact(&body[0], body.size()) && response->ParseFromString(body);
    }

    // The next response to request `seq`, skipping anything else.
    bool receiveAnswer(uint64_t seq, vexa::VexaMsgRspBase* response) {
        while (receive(response)) {
            // Answers to other sequence numbers, and task-done messages even for this one, are
            // read and dropped; the loop ends when a read fails or times out.
            if (response->req_seq_no() == seq && response->base().msg_type() != vexa::VEXA_MESSAGE_TASK_DONE_MSG) {
                return true;
            }
        }
        return false;
    }

private:
    bool readExact(void* buffer, size_t size) {
        char* at = static_cast<char*>(buffer);
        while (size > 0) {
            // The remaining time is recomputed on each pass, so a reply arriving in pieces cannot
            // stretch the wait past the deadline.
            long left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
            pollfd ready{fd_, POLLIN, 0};
            if (left <= 0 || poll(&ready, 1, static_cast<int>(left)) <= 0)
                return false;
            ssize_t n = recv(fd_, at, size, 0);
            // Zero means the service closed the connection.
            if (n <= 0)
                return false;
            at += n;
            size -= static_cast<size_t>(n);
        }
        return true;
    }

    int fd_ = -1;
    Clock::time_point deadline_;
};

vexa::VexaMsgReqBase makeRequest(vexa::VexaMsgType type, uint64_t clientId, uint64_t seq) {
    vexa::VexaMsgReqBase request;
    request.mutable_base()->set_msg_type(type);
    // A client id of 0 is left unset, as for the registration, which happens before the service
    // has assigned an id.
    if (clientId != 0)
        request.mutable_base()->set_client_id(clientId);
    request.set_req_seq_no(seq);
    request.set_need_response(true);
    return request;
}

}  // namespace

bool queryClientNames(std::vector<std::string>* names, const std::string& observerName, int timeoutMs) {
    Connection connection(timeoutMs);
    if (!connection.ok())
        return false;
    vexa::VexaMsgReqBase registration = makeRequest(vexa::VEXA_MESSAGE_REGISTER_REQ, 0, 0);
    registration.mutable_register_()->set_client_name(observerName);
    registration.mutable_register_()->set_api_major_version(2);
    vexa::VexaMsgRspBase answer;
    if (!connection.send(registration) || !connection.receiveAnswer(0, &answer) || answer.ret_code() != 0) {
        return false;
    }
    // The id the service assigned in the registration answer identifies this observer in the later
    // requests.
    uint64_t id = answer.base().client_id();

    vexa::VexaMsgReqBase query = makeRequest(vexa::VEXA_MESSAGE_QUERY_STATUS_REQ, id, 1);
    query.mutable_query_status()->set_query_type(8);
    if (!connection.send(query) || !connection.receiveAnswer(1, &answer) || answer.ret_code() != 0)
        return false;
    names->assign(answer.query_status().client_name().begin(), answer.query_status().client_name().end());

    // The unregister's outcome is not checked: once the names are read, the result is true.
    connection.send(makeRequest(vexa::VEXA_MESSAGE_UNREGISTER_REQ, id, 2));
    connection.receiveAnswer(2, &answer);
    return true;
}

}  // namespace vexa_api_e2e
