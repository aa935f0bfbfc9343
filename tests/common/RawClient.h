// A bare client of a request socket: writes frames, or any bytes, exactly as
// given and reads response frames, every call bounded by a time-out, so tests
// can play any peer, well-behaved or hostile. Needs nothing but a socket path:
// the end-to-end tests use the installed service's, the dispatcher tests
// their own.
//
// One RawClient is one connection. Not thread-safe: one thread at a time per
// object (different objects may be used on different threads).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "protocol/vexa_message.pb.h"

namespace vexa_test {

extern const char* const kServiceSocket;  // "/var/tmp/vexa_sockets/vexa_service.sock"

// Milliseconds of the steady clock: the unit of every deadline below.
long long steadyNowMs();

class RawClient {
public:
    RawClient() = default;
    ~RawClient();
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    // Connects, retrying while the listener is missing or its backlog is full,
    // until `timeoutMs` passed. False when it never worked.
    bool connect(const std::string& path = kServiceSocket, int timeoutMs = 10000);
    void close();
    bool isOpen() const { return fd_ >= 0; }
    int fd() const { return fd_; }

    // Writes the bytes as they are. False on a write error (the peer closed)
    // or when they could not all be written within `timeoutMs` (the peer does
    // not read); how much went out is then unknown to the caller.
    bool sendRaw(const std::string& bytes, int timeoutMs = 30000);
    // Writes as much of `data` as the peer takes before `timeoutMs`, an error
    // or the end; the number of bytes written.
    size_t sendSome(const char* data, size_t size, int timeoutMs);
    // Writes one frame: the 4-byte length and the serialized request.
    bool send(const vexa::VexaMsgReqBase& request, int timeoutMs = 30000);
    // Writes only the first `count` bytes of the request's frame.
    bool sendPartial(const vexa::VexaMsgReqBase& request, size_t count);
    // Writes `bytes` one byte at a time, `intervalMs` apart. Stops early, with
    // false, on a write error or once `*stop` is true.
    bool trickle(const std::string& bytes, int intervalMs, const std::atomic<bool>* stop = nullptr);

    // Reads one response frame. False on time-out, end of stream, a length
    // outside 1..64 MiB or bytes that do not parse.
    bool receive(vexa::VexaMsgRspBase& response, int timeoutMs = 10000);
    // The same with an absolute deadline (steadyNowMs()).
    bool receiveUntil(vexa::VexaMsgRspBase& response, long long deadlineMs);
    // True when the peer closed the connection within `timeoutMs`; whatever
    // still arrives before the end is read and dropped.
    bool waitClosed(int timeoutMs = 10000);

    // A request envelope with base type and client id (absent when 0),
    // sequence number and need_response set.
    static vexa::VexaMsgReqBase makeRequest(vexa::VexaMsgType type, uint64_t clientId, uint64_t seq);
    // The frame bytes of `request`.
    static std::string frame(const vexa::VexaMsgReqBase& request);
    // The 4-byte length field as it travels, for frames built by hand.
    static std::string lengthField(int32_t length);

    // Register and wait for the answer: the new client id, 0 on any failure
    // (code in *code when given; 1 when no register answer came).
    uint64_t registerClient(const std::string& name, uint64_t seq = 0, int* code = nullptr);
    // Unregister and wait for the answer: its code, or 1 when none came.
    int unregisterClient(uint64_t clientId, uint64_t seq);

    static int codeOf(const vexa::VexaMsgRspBase& response) { return static_cast<int32_t>(response.ret_code()); }

    // Opens `count` connections to `path`, each within `timeoutMs`; stops at
    // the first that cannot connect, so the result may be shorter. The caller
    // needs a descriptor limit above `count`.
    static std::vector<std::unique_ptr<RawClient>> connectMany(size_t count, const std::string& path = kServiceSocket,
                                                               int timeoutMs = 10000);

private:
    // Reads exactly `size` bytes before the deadline; false otherwise.
    bool readExact(void* buffer, size_t size, long long deadlineMs);

    int fd_ = -1;
};

}  // namespace vexa_test
