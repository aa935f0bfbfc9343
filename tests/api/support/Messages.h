// Request messages as the client library builds them, for tests that drive
// requests and tasks without a client handle.
#pragma once

#include "protocol/vexa_message.pb.h"

namespace vexa_api_test {

// A request of `type` numbered `seq`; the caller (or the request object it
// is handed to) owns it.
inline vexa::VexaMsgReqBase* requestMessage(vexa::VexaMsgType type, unsigned long seq, bool needResponse = true) {
    auto* message = new vexa::VexaMsgReqBase;
    message->mutable_base()->set_msg_type(type);
    message->set_req_seq_no(seq);
    message->set_need_response(needResponse);
    return message;
}

}  // namespace vexa_api_test
