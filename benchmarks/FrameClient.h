// One client connection that speaks the request socket's framing through the
// protocol layer, exactly as a client process would.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "protocol/vexa_message.pb.h"

namespace IPC {
class ConnectionUDS;
}

namespace bench {

// Not thread-safe: one thread drives one client. Every failure is a false or
// 0 result; nothing throws.
class FrameClient {
public:
    FrameClient();
    ~FrameClient();
    FrameClient(const FrameClient&) = delete;
    FrameClient& operator=(const FrameClient&) = delete;

    // Connects to the socket at `path`, retrying until `timeoutMs` passed.
    bool connect(const std::string& path, int timeoutMs);
    // Registers under `name`; true when the service answered 0. Later
    // queries carry the client id it handed out.
    bool registerAs(const std::string& name);
    // One query-status round trip with query type 0 (no status part asked):
    // true when the matching answer arrived with code 0.
    bool queryStatus();
    void close();

private:
    bool exchange(const vexa::VexaMsgReqBase& request);

    std::unique_ptr<IPC::ConnectionUDS> connection_;
    int id_ = -1;
    uint64_t clientId_ = 0;
    uint64_t seq_ = 0;
    // Reused across round trips so the loop measures the path, not allocation.
    vexa::VexaMsgReqBase query_;
    vexa::VexaMsgRspBase response_;
};

}  // namespace bench
