// A task manager for tests of the task path: records every call it gets and
// can pass some of them on.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <vector>

#include "service/src/TaskManagerBase.h"
#include "utils/ThreadAnnotations.h"
#include "utils/ThreadPool.h"

namespace vexa_test {

// One call received.
struct TmCall {
    enum Kind {
        ScheduleTaskDone,
        RescheduleTaskDone,
        DescheduleTaskDone,
        DescheduleGraphDone,
        ReturnTask,
        DestroyTask,
        SendTaskDone,
        ScheduleWorker,
        DescheduleWorker,
    };
    Kind kind;
    vexa::TaskPtr task;              // the calls about a task
    vexa::GraphPtr graph;            // the graph calls and the worker calls
    vexa::WorkThreadRef workThread;  // the worker calls
    bool flag = false;               // admitted / accepted / removed
    int code = 0;                    // SendTaskDone
};

// Thread-safe. Like the real one, no call waits: each is recorded on the
// caller's thread, and the hooks run afterwards on the fake's own thread, one
// at a time in call order, so a hook may call back into a work thread.
// Construct it before, and destroy it after, whatever reports to it.
class FakeTaskManager : public vexa::TaskManagerBase {
public:
    using WorkerHook = std::function<void(vexa::WorkThreadRef, vexa::GraphPtr)>;
    using TaskHook = std::function<void(vexa::TaskPtr)>;

    FakeTaskManager();
    ~FakeTaskManager() override;

    // Set before the first call arrives.
    WorkerHook onScheduleWorker;
    WorkerHook onDescheduleWorker;
    TaskHook onReturnTask;

    void enqueueScheduleTaskDone(vexa::TaskPtr task, bool admitted) override;
    void enqueueRescheduleTaskDone(vexa::TaskPtr task, bool accepted) override;
    void enqueueDescheduleTaskDone(vexa::TaskPtr task, bool removed) override;
    void enqueueDescheduleGraphDone(vexa::GraphPtr graph) override;
    void enqueueReturnTask(vexa::TaskPtr task) override;
    void enqueueDestroyTask(vexa::TaskPtr task) override;
    void enqueueSendTaskDone(vexa::TaskPtr task, int code) override;
    void enqueueScheduleWorker(vexa::WorkThreadRef workThread, vexa::GraphPtr graph) override;
    void enqueueDescheduleWorker(vexa::WorkThreadRef workThread, vexa::GraphPtr graph) override;
    std::shared_ptr<vexa::VexaClient> getClient(unsigned long clientId) override;

    int count(TmCall::Kind kind) EXCLUDES(mutex_);
    // Waits at most `timeoutMs` until `kind` was called `n` times or more.
    bool waitFor(TmCall::Kind kind, int n, int timeoutMs = 10000) EXCLUDES(mutex_);
    // Every call of `kind`, in arrival order.
    std::vector<TmCall> calls(TmCall::Kind kind) EXCLUDES(mutex_);
    // Waits at most `timeoutMs` until every hook posted so far has run.
    bool drainHooks(int timeoutMs = 10000);
    // Forgets the calls recorded so far, and the tasks and graphs they hold.
    void clearCalls() EXCLUDES(mutex_);

private:
    void record(TmCall call, std::function<void()> hook) EXCLUDES(mutex_);
    int countLocked(TmCall::Kind kind) REQUIRES(mutex_);

    vexa::Mutex mutex_;
    std::condition_variable_any changed_;
    std::vector<TmCall> calls_ GUARDED_BY(mutex_);

    // Runs the hooks; declared last so it stops before the rest goes.
    std::unique_ptr<vexa::ThreadPool> hooks_;
};

}  // namespace vexa_test
