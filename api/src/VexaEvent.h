// Messages the service sends on its own: the task-done message.
#pragma once

#include <memory>
#include <string>

#include "api/src/VexaResponse.h"
#include "protocol/vexa_message.pb.h"

namespace vexa {

class Dispatcher2;

// Wraps and owns one received VexaMsgRspBase that answers no request.
// Built by Dispatcher2's receiver thread, handled on one of its event-pool
// threads; always held through shared pointers. Read-only after
// construction.
class VexaEvent {
public:
    // Takes ownership of `message`. A null message is a programming error:
    // "Error: Create VexaEvent with nullptr evt." and the process stops.
    explicit VexaEvent(VexaMsgRspBase* message);
    // The message `carrier` holds (not null), kept alive with the event.
    explicit VexaEvent(std::shared_ptr<const VexaResponse> carrier);
    virtual ~VexaEvent();

    VexaEvent(const VexaEvent&) = delete;
    VexaEvent& operator=(const VexaEvent&) = delete;

    unsigned long getEventSeqNo() const { return eventSeqNo_; }
    VexaMsgType getMessageType() const;
    const char* getMessageTypeStr() const;
    const VexaMsgRspBase* getEvt() const { return message_; }

    // Runs on an event-pool thread of `dispatcher`; `self` is this event.
    // The base only logs.
    virtual void handleEvent(Dispatcher2* dispatcher, std::shared_ptr<VexaEvent> self);
    // "Event: sn <n>\n" and the type line, logged at info level and returned.
    virtual std::string dump() const;

protected:
    const std::unique_ptr<VexaMsgRspBase> ownedMessage_;
    const std::shared_ptr<const VexaResponse> carrier_;
    const VexaMsgRspBase* const message_;  // ownedMessage_'s or carrier_'s
    // task_done field 2 (0 when the envelope holds no task_done member).
    const unsigned long eventSeqNo_;
};

// The end of one inference task: task id and its result status.
class VexaTaskDoneEvent : public VexaEvent {
public:
    // Fields from the task_done member (all 0 when absent): task id field 4,
    // status field 5; request sequence number from envelope field 2.
    explicit VexaTaskDoneEvent(VexaMsgRspBase* message);
    explicit VexaTaskDoneEvent(std::shared_ptr<const VexaResponse> carrier);
    ~VexaTaskDoneEvent() override;

    unsigned long getReqSeqNo() const { return reqSeqNo_; }
    unsigned long getTaskId() const { return taskId_; }
    int getTaskStatus() const { return taskStatus_; }

    // Finds the task by id in the dispatcher's wait-task-done list, delivers
    // this event to it (VexaTask::onEventReceived: status, callback, waking
    // waiters) and removes it from the list. A task not in the list is logged
    // and the event dropped. Defined in TaskDoneDelivery.cpp.
    void handleEvent(Dispatcher2* dispatcher, std::shared_ptr<VexaEvent> self) override;

private:
    const unsigned long reqSeqNo_;
    const unsigned long taskId_;
    const int taskStatus_;
};

}  // namespace vexa
