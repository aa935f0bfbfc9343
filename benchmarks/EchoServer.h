// The baseline server: one thread that reads request frames and answers each
// at once, with the same framing and message types as the service but none of
// its hand-offs between pools.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "protocol/vexa_message.pb.h"
#include "utils/Poller.h"

namespace IPC {
class ConnectionUDS;
struct PollEvent;
}  // namespace IPC

namespace bench {

// Listens on a socket file and serves every connection from one thread until
// destroyed. Each request gets one response: its type + 1, its sequence
// number, code 0, and an empty payload of the matching kind (an empty status
// for a query-status request, as the service sends for query type 0).
class EchoServer {
public:
    // Throws std::runtime_error when the socket cannot be made.
    explicit EchoServer(const std::string& path);
    // Stops the thread, closes the listening socket and every connection.
    ~EchoServer();
    EchoServer(const EchoServer&) = delete;
    // CPU time the serving thread used so far, in microseconds; -1 when it
    // cannot be read.
    double cpuMicros();
    EchoServer& operator=(const EchoServer&) = delete;

private:
    void serve();
    void handle(const IPC::PollEvent& event);
    // False when the connection must be closed.
    bool answer(int id);

    // The poller owns accepted connections and deletes them last.
    IPC::Poller poller_;
    std::unique_ptr<IPC::ConnectionUDS> listener_;
    std::atomic<bool> stopping_{false};
    // Used by the serving thread only.
    vexa::VexaMsgReqBase request_;
    vexa::VexaMsgRspBase response_;
    std::thread thread_;
};

}  // namespace bench
