// Delivery of a task-done event to its task. It works on the dispatcher's
// task list and on the task, so it lives beside the event rather than in
// it: the event unit then needs neither, and the dispatcher, the requests
// and the events include one another in one direction only.
#include <memory>

#include "api/src/Dispatcher2.h"
#include "api/src/VexaEvent.h"
#include "api/src/VexaRequest.h"
#include "utils/Log.h"

namespace vexa {

void VexaTaskDoneEvent::handleEvent(Dispatcher2* dispatcher, std::shared_ptr<VexaEvent> self) {
    LOGP(true, "[TaskDoneEvent] Handling event(%lu), ReqSeqNo = %lu, TaskId = %lu", eventSeqNo_, reqSeqNo_, taskId_);
    std::shared_ptr<VexaTaskDoneEvent> event = std::dynamic_pointer_cast<VexaTaskDoneEvent>(self);
    if (dispatcher == nullptr || event.get() != this) {
        LOGE("Error: TaskDoneEvent [EventSeqNo:%lu] handled without its dispatcher or itself.", eventSeqNo_);
        return;
    }
    std::shared_ptr<VexaTask> task = dispatcher->getRequestByTaskId(taskId_);
    if (!task) {
        // A canceled task still ends at the service, which then tells us.
        if (dispatcher->forgetCanceledTask(taskId_)) {
            LOGD("Debug: TaskDoneEvent [EventSeqNo:%lu] of canceled task (%lu) dropped.", eventSeqNo_, taskId_);
            return;
        }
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
