// A response message received from the service.
#pragma once

#include <memory>
#include <string>

#include "protocol/vexa_message.pb.h"

namespace vexa {

// Wraps and owns one VexaMsgRspBase. Built by Dispatcher2's receiver thread
// and handed, as a shared pointer, to the request it answers; read-only after
// construction, so any thread may read it.
class VexaResponse {
public:
    // Takes ownership of `message` (not null).
    explicit VexaResponse(VexaMsgRspBase* message);
    // An empty message on the response's own arena, for the receiver to
    // read into (mutableRsp): the response is then one allocation.
    VexaResponse();
    ~VexaResponse();

    VexaResponse(const VexaResponse&) = delete;
    VexaResponse& operator=(const VexaResponse&) = delete;

    // Envelope field 4 as a signed VexaError code; 0 is success.
    int getReturnCode() const;
    VexaMsgType getMessageType() const;
    const char* getMessageTypeStr() const;
    unsigned long getReqSeqNo() const;
    unsigned long getRspSeqNo() const;
    const VexaMsgRspBase* getRsp() const { return message_; }
    VexaMsgRspBase* mutableRsp() { return message_; }

    // Writes the description ("Response:\n", type, sequence numbers, return
    // code as unsigned 32-bit) to the log at info level and returns it.
    std::string dump() const;

private:
    // Room for any response the service sends but a query's answer; more
    // spills to the heap.
    static constexpr size_t kArenaBlockBytes = 512;
    alignas(16) char arenaBlock_[kArenaBlockBytes];
    google::protobuf::Arena arena_;
    // On arena_, or owned (ownedMessage_).
    VexaMsgRspBase* const message_;
    const std::unique_ptr<VexaMsgRspBase> ownedMessage_;
};

}  // namespace vexa
