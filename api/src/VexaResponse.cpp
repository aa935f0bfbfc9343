/*
 * Accessors over the owned VexaMsgRspBase: each reads one field of the message or of its base
 * envelope, and dump builds a multi-line text from them, logs it and returns it.
 */
#include "api/src/VexaResponse.h"

#include <cstdint>

#include "protocol/src/vexa_protocol.h"
#include "utils/Log.h"

namespace vexa {

// Takes ownership of the message pointer; the unique_ptr deletes it when the response is
// destroyed.
VexaResponse::VexaResponse(VexaMsgRspBase* message) : message_(message) {}

// Starts with a default-constructed message, so the accessors have something to read before the
// receiver fills it.
VexaResponse::VexaResponse() : message_(std::make_unique<VexaMsgRspBase>()) {}

VexaResponse::~VexaResponse() = default;

int VexaResponse::getReturnCode() const {
    // The cast to int32_t gives the signed code; dump prints the raw field instead.
    return static_cast<int32_t>(message_->ret_code());
}

VexaMsgType VexaResponse::getMessageType() const {
    return message_->base().msg_type();
}

const char* VexaResponse::getMessageTypeStr() const {
    return VexaMsgTypeStr(getMessageType());
}

unsigned long VexaResponse::getReqSeqNo() const {
    return message_->req_seq_no();
}

unsigned long VexaResponse::getRspSeqNo() const {
    return message_->rsp_seq_no();
}

std::string VexaResponse::dump() const {
    std::string text = "Response:\n";
    text += std::string("  - msgType  = ") + getMessageTypeStr() + " [" + std::to_string(getMessageType()) + "]\n";
    text += "  - reqSeqNo = " + std::to_string(getReqSeqNo()) + "\n";
    text += "  - rspSeqNo = " + std::to_string(getRspSeqNo()) + "\n";
    text += "  - retCode  = " + std::to_string(message_->ret_code()) + "\n";
    LOGI("%s", text);
    return text;
}

}  // namespace vexa
