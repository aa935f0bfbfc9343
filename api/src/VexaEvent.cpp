#include "api/src/VexaEvent.h"

#include <cstdlib>

#include "api/src/Dispatcher2.h"
#include "protocol/src/vexa_protocol.h"
#include "utils/Log.h"

namespace vexa {

namespace {

// The envelope is checked before any field of it is read.
VexaMsgRspBase* requireMessage(VexaMsgRspBase* message) {
    if (message == nullptr) {
        LOGE("Error: Create VexaEvent with nullptr evt.");
        std::abort();
    }
    return message;
}

}  // namespace

VexaEvent::VexaEvent(VexaMsgRspBase* message)
    : message_(requireMessage(message)), eventSeqNo_(message_->task_done().evt_seq_no()) {}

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

VexaTaskDoneEvent::VexaTaskDoneEvent(VexaMsgRspBase* message)
    : VexaEvent(message),
      reqSeqNo_(message_->req_seq_no()),
      taskId_(message_->task_done().task_id()),
      taskStatus_(message_->task_done().task_status()) {}

VexaTaskDoneEvent::~VexaTaskDoneEvent() = default;

void VexaTaskDoneEvent::handleEvent(Dispatcher2* dispatcher, std::shared_ptr<VexaEvent> self) {
    LOGP(true, "[TaskDoneEvent] Handling event(%lu), ReqSeqNo = %lu, TaskId = %lu", eventSeqNo_, reqSeqNo_, taskId_);
    std::shared_ptr<VexaTaskDoneEvent> event = std::dynamic_pointer_cast<VexaTaskDoneEvent>(self);
    if (dispatcher == nullptr || event.get() != this) {
        LOGE("Error: TaskDoneEvent [EventSeqNo:%lu] handled without its dispatcher or itself.", eventSeqNo_);
        return;
    }
    std::shared_ptr<VexaTask> task = dispatcher->getRequestByTaskId(taskId_);
    if (!task) {
        LOGE(
            "Error: Failed to get RequestByTaskId (%ld) [ReqSeqNo:%ld] in dispatcher, when processing "
            "TaskDoneEvent [EventSeqNo:%ld].",
            taskId_, reqSeqNo_, eventSeqNo_);
        return;
    }
    // Another notice already owns this task's completion (a repeated message,
    // or the lost-connection notice): the first one stands.
    if (!task->claimDelivery()) {
        LOGE("Error: Task (%lu) is already completed; TaskDoneEvent [EventSeqNo:%lu] dropped.", taskId_, eventSeqNo_);
        return;
    }
    task->onEventReceived(event);
    dispatcher->withdrawRequest(task);
}

}  // namespace vexa
