/*
 * Turns each TaskManagerBase notification into a TmCall, appended under mutex_ on the caller's
 * thread, and then wakes anyone waiting on changed_. The three notifications that have test hooks
 * also post a closure to a one-thread pool. The hook therefore runs later, off the caller's
 * thread, in posting order. Tests read the record through count, waitFor and calls, and use
 * drainHooks to wait for the pool.
 */
#include "tests/common/FakeTaskManager.h"

#include <chrono>

namespace vexa_test {

using vexa::GraphPtr;
using vexa::TaskPtr;
using vexa::WorkThreadRef;

// One worker thread makes hooks run one at a time, in the order they were posted.
FakeTaskManager::FakeTaskManager() : hooks_(std::make_unique<vexa::ThreadPool>("FakeTm", 1, 100)) {}

FakeTaskManager::~FakeTaskManager() {
    // Posted hooks capture this, so the pool is stopped here, before the record and the mutex go.
    hooks_.reset();
}

void FakeTaskManager::enqueueScheduleTaskDone(TaskPtr task, bool admitted) {
    record({TmCall::ScheduleTaskDone, std::move(task), nullptr, {}, admitted, 0}, nullptr);
}

void FakeTaskManager::enqueueRescheduleTaskDone(TaskPtr task, bool accepted) {
    record({TmCall::RescheduleTaskDone, std::move(task), nullptr, {}, accepted, 0}, nullptr);
}

void FakeTaskManager::enqueueDescheduleTaskDone(TaskPtr task, bool removed) {
    record({TmCall::DescheduleTaskDone, std::move(task), nullptr, {}, removed, 0}, nullptr);
}

void FakeTaskManager::enqueueDescheduleGraphDone(GraphPtr graph) {
    record({TmCall::DescheduleGraphDone, nullptr, std::move(graph), {}, false, 0}, nullptr);
}

void FakeTaskManager::enqueueReturnTask(TaskPtr task) {
    std::function<void()> hook;
    if (onReturnTask) {
        // The lambda copies task before the next line moves it into the record, so the hook and
        // the record each hold it.
        hook = [this, task] { onReturnTask(task); };
    }
    record({TmCall::ReturnTask, std::move(task), nullptr, {}, false, 0}, std::move(hook));
}

void FakeTaskManager::enqueueDestroyTask(TaskPtr task) {
    record({TmCall::DestroyTask, std::move(task), nullptr, {}, false, 0}, nullptr);
}

void FakeTaskManager::enqueueSendTaskDone(TaskPtr task, int code) {
    record({TmCall::SendTaskDone, std::move(task), nullptr, {}, false, code}, nullptr);
}

void FakeTaskManager::enqueueScheduleWorker(WorkThreadRef workThread, GraphPtr graph) {
    std::function<void()> hook;
    if (onScheduleWorker) {
        // The work thread and graph are copied into the hook before they are moved into the
        // record.
        hook = [this, workThread, graph] { onScheduleWorker(workThread, graph); };
    }
    record({TmCall::ScheduleWorker, nullptr, std::move(graph), std::move(workThread), false, 0}, std::move(hook));
}

void FakeTaskManager::enqueueDescheduleWorker(WorkThreadRef workThread, GraphPtr graph) {
    std::function<void()> hook;
    if (onDescheduleWorker) {
        hook = [this, workThread, graph] { onDescheduleWorker(workThread, graph); };
    }
    record({TmCall::DescheduleWorker, nullptr, std::move(graph), std::move(workThread), false, 0}, std::move(hook));
}

std::shared_ptr<vexa::VexaClient> FakeTaskManager::getClient(unsigned long) {
    // No client lookup is done; every id yields null.
    return nullptr;
}

int FakeTaskManager::count(TmCall::Kind kind) {
    vexa::MutexLock lock(mutex_);
    return countLocked(kind);
}

// The caller must hold mutex_.
int FakeTaskManager::countLocked(TmCall::Kind kind) {
    int n = 0;
    for (const TmCall& call : calls_) {
        n += call.kind == kind ? 1 : 0;
    }
    return n;
}

bool FakeTaskManager::waitFor(TmCall::Kind kind, int n, int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    vexa::UniqueLock lock(mutex_);
    // The count is rechecked after every wake, so spurious or unrelated wakeups do not end the
    // wait early.
    while (countLocked(kind) < n) {
        if (changed_.wait_until(lock, deadline) == std::cv_status::timeout) {
            // On timeout a final check still counts a call recorded right at the deadline.
            return countLocked(kind) >= n;
        }
    }
    return true;
}

std::vector<TmCall> FakeTaskManager::calls(TmCall::Kind kind) {
    vexa::MutexLock lock(mutex_);
    std::vector<TmCall> out;
    for (const TmCall& call : calls_) {
        if (call.kind == kind) {
            out.push_back(call);
        }
    }
    return out;
}

bool FakeTaskManager::drainHooks(int timeoutMs) {
    return hooks_->waitForIdle(timeoutMs);
}

void FakeTaskManager::clearCalls() {
    vexa::MutexLock lock(mutex_);
    calls_.clear();
}

void FakeTaskManager::record(TmCall call, std::function<void()> hook) {
    {
        vexa::MutexLock lock(mutex_);
        calls_.push_back(std::move(call));
    }
    // The notification comes after the lock is released, so a woken waiter can take the mutex at
    // once and find the new call.
    changed_.notify_all();
    if (hook) {
        // The hook is posted only after its call is recorded, so a hook always finds its own call
        // in calls_; the caller never waits for it to run.
        hooks_->enqueueNotice(std::move(hook));
    }
}

}  // namespace vexa_test
