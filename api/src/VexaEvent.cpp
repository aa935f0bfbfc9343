/*
 * Wraps a service message that answers no request, either owning the raw message or sharing the
 * response that carries it. Both constructors pass the pointer through requireMessage before any
 * field is read, and the task-done subclass reads its fields through the message_ pointer that the
 * base has already set.
 */
#include "api/src/VexaEvent.h"

#include <cstdlib>

#include "protocol/src/vexa_protocol.h"
#include "utils/Log.h"

namespace vexa {

namespace {

// The envelope is checked before any field of it is read.
template <class Message>
Message* requireMessage(Message* message) {
    if (message == nullptr) {
        LOGE("Error: Create VexaEvent with nullptr evt.");
        std::abort();
    }
    return message;
}

// An empty carrier yields null, so the carrier constructor aborts the same way as a null raw
// message.
const VexaMsgRspBase* messageOf(const std::shared_ptr<const VexaResponse>& carrier) {
    return carrier ? carrier->getRsp() : nullptr;
}

}  // namespace

// message_ takes ownedMessage_'s pointer only after it is stored, which relies on the header
// declaring ownedMessage_ before message_.
VexaEvent::VexaEvent(VexaMsgRspBase* message)
    : ownedMessage_(requireMessage(message)),
      message_(ownedMessage_.get()),
      eventSeqNo_(message_->task_done().evt_seq_no()) {}

VexaEvent::VexaEvent(std::shared_ptr<const VexaResponse> carrier)
    : carrier_(std::move(carrier)),
      message_(requireMessage(messageOf(carrier_))),
      eventSeqNo_(message_->task_done().evt_seq_no()) {}

VexaEvent::~VexaEvent() = default;

VexaMsgType VexaEvent::getMessageType() const {
    return message_->base().msg_type();
}

const char* VexaEvent::getMessageTypeStr() const {
    return VexaMsgTypeStr(getMessageType());
}

void VexaEvent::handleEvent(Dispatcher2*, std::shared_ptr<VexaEvent>) {
    LOGP(true, "[VexaEvent] Handling event(%lu).", eventSeqNo_);
}

std::string VexaEvent::dump() const {
    std::string text = "Event: sn " + std::to_string(eventSeqNo_) + "\n";
    text += std::string("  - msgType  = ") + getMessageTypeStr() + " [" + std::to_string(getMessageType()) + "]\n";
    LOGI("%s", text);
    return text;
}

// The base constructor has already checked message_ and set it, so these reads never see null.
VexaTaskDoneEvent::VexaTaskDoneEvent(VexaMsgRspBase* message)
    : VexaEvent(message),
      reqSeqNo_(message_->req_seq_no()),
      taskId_(message_->task_done().task_id()),
      taskStatus_(message_->task_done().task_status()) {}

VexaTaskDoneEvent::VexaTaskDoneEvent(std::shared_ptr<const VexaResponse> carrier)
    : VexaEvent(std::move(carrier)),
      reqSeqNo_(message_->req_seq_no()),
      taskId_(message_->task_done().task_id()),
      taskStatus_(message_->task_done().task_status()) {}

VexaTaskDoneEvent::~VexaTaskDoneEvent() = default;

}  // namespace vexa
