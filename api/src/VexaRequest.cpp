#include "api/src/VexaRequest.h"

#include "protocol/src/vexa_protocol.h"

namespace vexa {

// Placeholder bodies: the contract is in the header.

VexaRequest::VexaRequest(VexaMsgReqBase* message)
    : message_(message), needResponse_(message->need_response()), reqSeqNo_(message->req_seq_no()) {}

VexaRequest::~VexaRequest() = default;

VexaMsgType VexaRequest::getMessageType() const { return message_->base().msg_type(); }

const char* VexaRequest::getMessageTypeStr() const { return VexaMsgTypeStr(getMessageType()); }

void VexaRequest::waitToSend() { sendMutex_.lock(); }

void VexaRequest::reqIsSent() { sendMutex_.unlock(); }

std::shared_ptr<VexaResponse> VexaRequest::waitResponse() { return nullptr; }

void VexaRequest::onResponseReceived(std::shared_ptr<VexaResponse>) {}

std::string VexaRequest::dump(bool) const { return std::string(); }

VexaTask::VexaTask(VexaMsgReqBase* message) : VexaRequest(message) { needEvent_ = true; }

VexaTask::~VexaTask() = default;

unsigned long VexaTask::getTaskId() const { return taskId_.load(); }

void VexaTask::cancelTask() {
    MutexLock lock(requestMutex_);
    canceled_ = true;
}

std::shared_ptr<VexaTaskDoneEvent> VexaTask::waitEvent(long) {
    MutexLock lock(taskDoneMutex_);
    return taskDoneDelivered_ ? event_ : nullptr;
}

void VexaTask::onEventReceived(std::shared_ptr<VexaTaskDoneEvent>) {}

void VexaTask::onResponseReceived(std::shared_ptr<VexaResponse>) {}

}  // namespace vexa
