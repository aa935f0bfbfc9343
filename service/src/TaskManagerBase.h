// The task manager as its neighbours on the task path see it.
#pragma once

#include <memory>

#include "service/src/VexaTask.h"

namespace vexa {

class VexaClient;
class VexaGraph;
class WorkThread;

using GraphPtr = std::shared_ptr<VexaGraph>;
// Work threads are owned by the device side; the task path only remembers
// them, so a work thread that goes away is simply skipped.
using WorkThreadRef = std::weak_ptr<WorkThread>;

// What the task scheduler, the work threads and the slave workers call on
// the task manager. TaskManager is the service's implementation; tests plug
// in their own.
//
// Every call returns at once and never waits for room on a full queue: these
// are the reports and hand-backs of work already admitted, whose number is
// bounded by the tasks in flight, and their senders must never block on the
// task manager while it may be waiting on them. All members may be called
// from any thread, with any lock held except the task manager's own.
class TaskManagerBase {
public:
    virtual ~TaskManagerBase() = default;

    // Scheduler reports.
    virtual void enqueueScheduleTaskDone(TaskPtr task, bool admitted) = 0;
    virtual void enqueueRescheduleTaskDone(TaskPtr task, bool accepted) = 0;
    virtual void enqueueDescheduleTaskDone(TaskPtr task, bool removed) = 0;
    virtual void enqueueDescheduleGraphDone(GraphPtr graph) = 0;

    // A task that could not run on a device: scheduled again, or destroyed
    // when it was canceled.
    virtual void enqueueReturnTask(TaskPtr task) = 0;
    // Ends the task's life (a second destroy of one task is ignored).
    virtual void enqueueDestroyTask(TaskPtr task) = 0;
    // The task is finished with `code`: its task-done message is sent and the
    // task destroyed after it.
    virtual void enqueueSendTaskDone(TaskPtr task, int code) = 0;

    // A slave worker asks for the next task of `graph` for its work thread,
    // or withdraws that request before it unloads the graph; both are
    // forwarded to the scheduler.
    virtual void enqueueScheduleWorker(WorkThreadRef workThread, GraphPtr graph) = 0;
    virtual void enqueueDescheduleWorker(WorkThreadRef workThread, GraphPtr graph) = 0;

    // Caller's thread: the running client with this id, or null.
    virtual std::shared_ptr<VexaClient> getClient(unsigned long clientId) = 0;
};

}  // namespace vexa
