// The queues of tasks that wait for one graph inside the task scheduler.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <string>
#include <vector>

#include "service/src/VexaTask.h"
#include "utils/ThreadAnnotations.h"

namespace vexa {

// One queue per graph. A queue shares its tasks with the task manager and
// never destroys one itself: tasks it gives up (removeTask, takeAll) go back
// to the caller, which hands them to the task manager once it holds no lock.
// Every operation takes the queue's own lock for its whole run (lock order:
// scheduler, queue, task); all members may be called from any thread.
class TaskQueueBase {
public:
    virtual ~TaskQueueBase() = default;

    // Urgent (a task back from a failed device attempt): first in line
    // (for its own client only, in the polling kind); otherwise last. Sets
    // the task's status TASK_QUEUED. True; false only for a null task.
    virtual bool enqueue(TaskPtr task, bool urgent) = 0;
    // The next task to run, or null when empty.
    virtual TaskPtr dequeue() = 0;
    // Takes `task` out when it is queued here (pointer comparison); null
    // when it is not.
    virtual TaskPtr removeTask(const TaskPtr& task) = 0;
    // Takes every task out, in the order the queue would have run them
    // client by client (ascending client id in the polling kind).
    virtual std::vector<TaskPtr> takeAll() = 0;
    // Lines for the scheduler's snapshot, each ending in a line break.
    virtual std::string getDescription() = 0;
    virtual uint64_t size() = 0;
    // A client has gone and none of its tasks is left: whatever the queue
    // keeps for it may go. Nothing to do for most kinds.
    virtual void forgetClient(unsigned long /*clientId*/) {}
};

// One list served in arrival order.
class TaskQueueFIFO : public TaskQueueBase {
public:
    bool enqueue(TaskPtr task, bool urgent) override EXCLUDES(mutex_);
    TaskPtr dequeue() override EXCLUDES(mutex_);
    TaskPtr removeTask(const TaskPtr& task) override EXCLUDES(mutex_);
    std::vector<TaskPtr> takeAll() override EXCLUDES(mutex_);
    // "WaitingTasks(count=N):" then one line per task.
    std::string getDescription() override EXCLUDES(mutex_);
    uint64_t size() override EXCLUDES(mutex_);

private:
    Mutex mutex_;
    std::list<TaskPtr> tasks_ GUARDED_BY(mutex_);
};

// One list per client, served in turn in ascending client id, one task per
// turn, so one client's backlog cannot hold back another's. A client's list
// stays (empty) once made, keeping its place in the turn, until the client
// has gone (forgetClient): a long-running service would otherwise keep, and
// walk on every dequeue, one list per client it ever served.
class TaskQueuePolling : public TaskQueueBase {
public:
    bool enqueue(TaskPtr task, bool urgent) override EXCLUDES(mutex_);
    TaskPtr dequeue() override EXCLUDES(mutex_);
    // A client without a list gets an empty one.
    TaskPtr removeTask(const TaskPtr& task) override EXCLUDES(mutex_);
    std::vector<TaskPtr> takeAll() override EXCLUDES(mutex_);
    // "WaitingTasks(numClients=C numTasks=N):" then per client its header
    // line and its tasks.
    std::string getDescription() override EXCLUDES(mutex_);
    uint64_t size() override EXCLUDES(mutex_);
    // Drops the client's list when it is empty; the turn goes on with the
    // client after it.
    void forgetClient(unsigned long clientId) override EXCLUDES(mutex_);

private:
    using ClientLists = std::map<unsigned long, std::list<TaskPtr>>;

    // Front task of the first non-empty list in [first, last), moving the
    // cursor past its client; null when all are empty.
    TaskPtr takeFrom(ClientLists::iterator first, ClientLists::iterator last) REQUIRES(mutex_);

    Mutex mutex_;
    ClientLists lists_ GUARDED_BY(mutex_);
    // The client tried first by the next dequeue; end() for none.
    ClientLists::iterator cursor_ GUARDED_BY(mutex_) = lists_.end();
    uint64_t count_ GUARDED_BY(mutex_) = 0;
};

}  // namespace vexa
