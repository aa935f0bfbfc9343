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
    // An empty message, for the receiver to read into (mutableRsp).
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
    const VexaMsgRspBase* getRsp() const { return message_.get(); }
    VexaMsgRspBase* mutableRsp() { return message_.get(); }

    // Writes the description ("Response:\n", type, sequence numbers, return
    // code as unsigned 32-bit) to the log at info level and returns it.
    std::string dump() const;

private:
    const std::unique_ptr<VexaMsgRspBase> message_;
};

}  // namespace vexa
