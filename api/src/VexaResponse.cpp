#include "api/src/VexaResponse.h"

#include "protocol/src/vexa_protocol.h"

namespace vexa {

// Placeholder bodies: the contract is in the header.

VexaResponse::VexaResponse(VexaMsgRspBase* message) : message_(message) {}

VexaResponse::~VexaResponse() = default;

int VexaResponse::getReturnCode() const { return static_cast<int32_t>(message_->ret_code()); }

VexaMsgType VexaResponse::getMessageType() const { return message_->base().msg_type(); }

const char* VexaResponse::getMessageTypeStr() const { return VexaMsgTypeStr(getMessageType()); }

unsigned long VexaResponse::getReqSeqNo() const { return message_->req_seq_no(); }

unsigned long VexaResponse::getRspSeqNo() const { return message_->rsp_seq_no(); }

std::string VexaResponse::dump() const { return std::string(); }

}  // namespace vexa
