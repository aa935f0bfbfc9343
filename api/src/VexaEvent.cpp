#include "api/src/VexaEvent.h"

#include "protocol/src/vexa_protocol.h"

namespace vexa {

// Placeholder bodies: the contract is in the header.

VexaEvent::VexaEvent(VexaMsgRspBase* message)
    : message_(message), eventSeqNo_(message != nullptr ? message->task_done().evt_seq_no() : 0) {}

VexaEvent::~VexaEvent() = default;

VexaMsgType VexaEvent::getMessageType() const { return message_->base().msg_type(); }

const char* VexaEvent::getMessageTypeStr() const { return VexaMsgTypeStr(getMessageType()); }

void VexaEvent::handleEvent(Dispatcher2*, std::shared_ptr<VexaEvent>) {}

std::string VexaEvent::dump() const { return std::string(); }

VexaTaskDoneEvent::VexaTaskDoneEvent(VexaMsgRspBase* message)
    : VexaEvent(message),
      reqSeqNo_(message->req_seq_no()),
      taskId_(message->task_done().task_id()),
      taskStatus_(message->task_done().task_status()) {}

VexaTaskDoneEvent::~VexaTaskDoneEvent() = default;

void VexaTaskDoneEvent::handleEvent(Dispatcher2*, std::shared_ptr<VexaEvent>) {}

}  // namespace vexa
