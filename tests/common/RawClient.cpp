/*
 * Wraps one Unix stream socket per object and makes it non-blocking in connect(). Every send and
 * read loop retries on EINTR, waits in waitFor() on EAGAIN, and gives up at a steady-clock
 * deadline. A frame is a 4-byte length in the machine's byte order followed by the serialized
 * protobuf: frame() builds it, and receiveUntil() reads it back through readExact().
 * registerClient() and unregisterClient() chain send() and receive() with their default time-outs,
 * and map any transport failure or wrong answer type to code 1.
 */
#include "tests/common/RawClient.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

namespace vexa_test {

const char* const kServiceSocket = "/var/tmp/vexa_sockets/vexa_service.sock";

namespace {

// Larger answers than this are not something the service sends; reading on
// would only hide a stream that is out of step.
constexpr int32_t kMaxResponseBytes = 64 << 20;

// Turns the time until the deadline into a poll() time-out. It is 0 once the deadline has passed,
// so poll only checks readiness, and it is capped at 2^30 so the value fits an int.
int remainingMs(long long deadlineMs) {
    long long left = deadlineMs - steadyNowMs();
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}

// Waits until `fd` reports `events` or the deadline passes.
bool waitFor(int fd, short events, long long deadlineMs) {
    // Each pass recomputes the time left, so a poll interrupted by a signal resumes with what
    // remains rather than the full wait.
    for (;;) {
        int left = remainingMs(deadlineMs);
        pollfd pfd{fd, events, 0};
        int ready = ::poll(&pfd, 1, left);
        if (ready > 0) {
            return true;
        }
        // A time-out (a return of 0) or any error other than EINTR ends the wait with false.
        if (ready == 0 || errno != EINTR) {
            return false;
        }
    }
}

}  // namespace

// The steady clock does not jump with wall-clock changes, so deadlines built from it only move
// forward.
long long steadyNowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

RawClient::~RawClient() {
    close();
}

bool RawClient::connect(const std::string& path, int timeoutMs) {
    // Drops any earlier connection first, so connect() can be called again on the same object.
    close();
    long long deadline = steadyNowMs() + timeoutMs;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Copies at most sizeof(sun_path) - 1 bytes, so the zero-initialised address keeps its
    // terminator; a longer path is cut short.
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    for (;;) {
        // Non-blocking, so a full backlog is a retry and never a hang; every
        // later call waits with poll() under its own deadline.
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) {
            return false;
        }
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) {
            fd_ = fd;
            return true;
        }
        ::close(fd);
        // Checked only after a failed attempt, so even a timeout of 0 makes one try; retries come
        // every 20 ms.
        if (steadyNowMs() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

void RawClient::close() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
    fd_ = -1;
}

size_t RawClient::sendSome(const char* data, size_t size, int timeoutMs) {
    if (fd_ < 0) {
        return 0;
    }
    long long deadline = steadyNowMs() + timeoutMs;
    size_t done = 0;
    while (done < size) {
        // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE
        // that would end the test process.
        ssize_t n = ::send(fd_, data + done, size - done, MSG_NOSIGNAL);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && waitFor(fd_, POLLOUT, deadline)) {
            continue;
        }
        // A zero return, any other error or a passed deadline stops here; done then counts only
        // what the kernel accepted.
        break;
    }
    return done;
}

bool RawClient::sendRaw(const std::string& bytes, int timeoutMs) {
    return sendSome(bytes.data(), bytes.size(), timeoutMs) == bytes.size();
}

std::string RawClient::lengthField(int32_t length) {
    // Copies the int32 as it sits in memory, so on a little-endian machine a length of 5 goes out
    // as 05 00 00 00.
    return std::string(reinterpret_cast<const char*>(&length), sizeof(length));
}

std::string RawClient::frame(const vexa::VexaMsgReqBase& request) {
    std::string body = request.SerializeAsString();
    return lengthField(static_cast<int32_t>(body.size())) + body;
}

bool RawClient::send(const vexa::VexaMsgReqBase& request, int timeoutMs) {
    return sendRaw(frame(request), timeoutMs);
}

bool RawClient::sendPartial(const vexa::VexaMsgReqBase& request, size_t count) {
    // substr clamps a count past the frame's end, so a large count sends the whole frame.
    return sendRaw(frame(request).substr(0, count));
}

bool RawClient::trickle(const std::string& bytes, int intervalMs, const std::atomic<bool>* stop) {
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (stop != nullptr && stop->load()) {
            return false;
        }
        // There is no pause before the first byte, so 4 bytes at 100 ms take about 300 ms.
        if (i > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(intervalMs));
        }
        // Each byte gets the interval plus one second to go out, so a peer that stops reading ends
        // the trickle with false.
        if (sendSome(&bytes[i], 1, intervalMs + 1000) != 1) {
            return false;
        }
    }
    return true;
}

bool RawClient::readExact(void* buffer, size_t size, long long deadlineMs) {
    char* out = static_cast<char*>(buffer);
    size_t done = 0;
    while (done < size) {
        // MSG_DONTWAIT keeps this read non-blocking whatever the descriptor's mode; a return of 0
        // (end of stream) falls through to false.
        ssize_t n = ::recv(fd_, out + done, size - done, MSG_DONTWAIT);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && waitFor(fd_, POLLIN, deadlineMs)) {
            continue;
        }
        return false;
    }
    return true;
}

bool RawClient::receiveUntil(vexa::VexaMsgRspBase& response, long long deadlineMs) {
    if (fd_ < 0) {
        return false;
    }
    int32_t length = 0;
    // One deadline covers both the length and the body. The length is checked before the body
    // buffer is allocated, so a value such as -1 or 2^30 fails at once.
    if (!readExact(&length, sizeof(length), deadlineMs) || length <= 0 || length > kMaxResponseBytes) {
        return false;
    }
    std::string body(static_cast<size_t>(length), '\0');
    if (!readExact(&body[0], body.size(), deadlineMs)) {
        return false;
    }
    // Cleared so that no field from an earlier use of response survives the parse.
    response.Clear();
    return response.ParseFromString(body);
}

bool RawClient::receive(vexa::VexaMsgRspBase& response, int timeoutMs) {
    return receiveUntil(response, steadyNowMs() + timeoutMs);
}

bool RawClient::waitClosed(int timeoutMs) {
    if (fd_ < 0) {
        return true;
    }
    long long deadline = steadyNowMs() + timeoutMs;
    char sink[65536];
    for (;;) {
        // Reads into a throwaway buffer and discards whatever arrives, until recv returns 0.
        ssize_t n = ::recv(fd_, sink, sizeof(sink), MSG_DONTWAIT);
        if (n == 0) {
            return true;
        }
        // A peer that keeps sending never lets recv report would-block, so the deadline is checked
        // here as well.
        if (n > 0 || (n < 0 && errno == EINTR)) {
            if (steadyNowMs() >= deadline) {
                return false;
            }
            continue;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            return true;  // reset by the peer
        }
        if (!waitFor(fd_, POLLIN, deadline)) {
            return false;
        }
    }
}

vexa::VexaMsgReqBase RawClient::makeRequest(vexa::VexaMsgType type, uint64_t clientId, uint64_t seq) {
    vexa::VexaMsgReqBase request;
    request.mutable_base()->set_msg_type(type);
    // An id of 0 leaves client_id unset rather than setting it to zero.
    if (clientId != 0) {
        request.mutable_base()->set_client_id(clientId);
    }
    request.set_req_seq_no(seq);
    request.set_need_response(true);
    return request;
}

uint64_t RawClient::registerClient(const std::string& name, uint64_t seq, int* code) {
    vexa::VexaMsgReqBase request = makeRequest(vexa::VEXA_MESSAGE_REGISTER_REQ, 0, seq);
    request.mutable_register_()->set_client_name(name);
    request.mutable_register_()->set_api_major_version(2);
    vexa::VexaMsgRspBase response;
    if (!send(request) || !receive(response) || response.base().msg_type() != vexa::VEXA_MESSAGE_REGISTER_RSP) {
        if (code != nullptr) {
            *code = 1;
        }
        return 0;
    }
    // Once the answer has the register type, its code and client id are passed on as they came,
    // even when the code is not 0.
    if (code != nullptr) {
        *code = codeOf(response);
    }
    return response.base().client_id();
}

int RawClient::unregisterClient(uint64_t clientId, uint64_t seq) {
    vexa::VexaMsgReqBase request = makeRequest(vexa::VEXA_MESSAGE_UNREGISTER_REQ, clientId, seq);
    vexa::VexaMsgRspBase response;
    if (!send(request) || !receive(response) || response.base().msg_type() != vexa::VEXA_MESSAGE_UNREGISTER_RSP) {
        return 1;
    }
    return codeOf(response);
}

std::vector<std::unique_ptr<RawClient>> RawClient::connectMany(size_t count, const std::string& path, int timeoutMs) {
    std::vector<std::unique_ptr<RawClient>> clients;
    clients.reserve(count);
    // Stops at the first failure; the clients already connected stay open in the result.
    for (size_t i = 0; i < count; ++i) {
        std::unique_ptr<RawClient> client(new RawClient);
        if (!client->connect(path, timeoutMs)) {
            break;
        }
        clients.push_back(std::move(client));
    }
    return clients;
}

}  // namespace vexa_test
