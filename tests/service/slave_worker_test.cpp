// Slave worker on a scripted device, reporting to a fake task manager: tasks
// in flight, retries, cancellation, hardware errors and the unload handshake.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <set>
#include <vector>

#include "protocol/VexaError.h"
#include "service/src/SlaveWorker.h"
#include "service/src/VexaGraph.h"
#include "tests/common/FakeTaskManager.h"
#include "tests/common/ScriptedDevice.h"
#include "tests/common/TestWait.h"

namespace {

using vexa::GraphPtr;
using vexa::SlaveWorker;
using vexa::TaskPtr;
using vexa_test::DeviceOp;
using vexa_test::DeviceScript;
using vexa_test::eventually;
using vexa_test::FakeTaskManager;
using vexa_test::makeTestGraph;
using vexa_test::makeTestTask;
using vexa_test::ScriptedDevice;
using vexa_test::TmCall;

// wait_for leaves the future's value in place, so a caller can still get() it once this returns
// true.
bool readyWithin(std::future<int>& f, int ms) {
    return f.wait_for(std::chrono::milliseconds(ms)) == std::future_status::ready;
}

// One worker on its own device script; the fake outlives the worker.
struct Rig {
    // The worker's device shares `script` and reports to `tm`, so tests steer and observe it
    // through those two members; `limit` caps the tasks the worker keeps on the device at once (4
    // unless given). worker is declared after tm, open, script and graph, so they already exist
    // when this initializer uses them.
    explicit Rig(unsigned long limit = 4)
        : worker(std::make_unique<SlaveWorker>("WtTestS0", vexa::WorkThreadRef{},
                                               std::make_shared<ScriptedDevice>("Test", script), limit, &tm)) {}
    // Held device operations are released before the worker is reset, so a test that ended with
    // GetResult or LoadTensor held does not leave the worker's calls parked in the script while it
    // is destroyed.
    ~Rig() {
        // The hooks stop reaching the worker before it goes.
        open.store(false);
        tm.drainHooks();
        script->release(DeviceOp::GetResult);
        script->release(DeviceOp::LoadTensor);
        worker.reset();
    }

    // Blocks on the worker's answer: 0 on success, otherwise the status the worker reports, such
    // as a failed Allocate's.
    int load() { return worker->enqueueLoadGraph(graph).get(); }
    // Plays the scheduler's part: every withdrawn request is confirmed.
    void confirmWithdrawals() {
        // Without this hook an unload waits for a confirmation that never comes, up to its abort
        // wait (see UnloadGoesOnWhenTheConfirmationNeverComes).
        tm.onDescheduleWorker = [this](vexa::WorkThreadRef, GraphPtr) {
            // Hooks may still fire while the destructor runs; once open is false they no longer
            // enqueue into a worker that is going away.
            if (open.load()) {
                worker->enqueueAbortApplyTaskDone();
            }
        };
    }
    // Plays the task manager's part: a returned task is tried again.
    void retryReturnedTasks() {
        // Each return is enqueued again, so one task keeps its load count across attempts until
        // the worker ends it with a task-done.
        tm.onReturnTask = [this](TaskPtr task) {
            if (open.load()) {
                worker->enqueueLoadTensor(std::move(task));
            }
        };
    }

    // Three tasks go on the device together and the first result read fails
    // with `status`, which the device counts as a hardware error.
    void failFirstOfThreeInFlight(int status) {
        // Marking `status` as a hardware error and queuing it for the first result read; holding
        // GetResult then lets all three tasks reach the device before any result is read.
        script->setHardwareErrors({status});
        script->push(DeviceOp::GetResult, {status});
        ASSERT_EQ(0, load());
        script->hold(DeviceOp::GetResult);
        for (int i = 0; i < 3; ++i) {
            worker->enqueueLoadTensor(makeTestTask(i, graph));
        }
        // Both conditions are needed: three tasks loaded, and the first read parked in the script,
        // so the failure meets a full device.
        ASSERT_TRUE(eventually([&] { return script->inFlight() == 3 && script->held(DeviceOp::GetResult) == 1; }));
        script->release(DeviceOp::GetResult);
    }

    FakeTaskManager tm;
    std::atomic<bool> open{true};
    std::shared_ptr<DeviceScript> script = std::make_shared<DeviceScript>();
    GraphPtr graph = makeTestGraph(1);
    std::unique_ptr<SlaveWorker> worker;
};

// With 12 tasks and a 20 ms result latency the queue outruns the device, so maxInFlight must equal
// the limit exactly: reached, never passed. Every task is loaded once and ends with code 0, and
// the worker then waits for tasks.
TEST(SlaveWorkerTest, TasksInFlightReachButNeverPassTheLimit) {
    for (unsigned long limit : {1ul, 4ul}) {
        SCOPED_TRACE(limit);
        Rig rig(limit);
        rig.script->setLatencyMs(DeviceOp::GetResult, 20);
        ASSERT_EQ(0, rig.load());
        const int tasks = 12;
        for (int i = 0; i < tasks; ++i) {
            rig.worker->enqueueLoadTensor(makeTestTask(i, rig.graph));
        }
        ASSERT_TRUE(rig.tm.waitFor(TmCall::SendTaskDone, tasks));
        EXPECT_EQ(static_cast<int>(limit), rig.script->maxInFlight());
        for (const TmCall& call : rig.tm.calls(TmCall::SendTaskDone)) {
            EXPECT_EQ(0, call.code);
            EXPECT_EQ(vexa::TASK_FINISHED, call.task->getStatus());
            EXPECT_EQ(1, call.task->getLoadCount());
        }
        EXPECT_TRUE(eventually([&] { return rig.worker->getState() == "WAIT_TASK"; }));
    }
}

// Trace of "failed reads count against their attempt": attempt 1 load -1; attempt 2 load 0, read
// -2; attempt 3 load -3; attempt 4 load succeeds (the list is spent), read -4 ends the task with
// -4. That makes 3 returns and a load count of 4, which is why the test expects returns + 1.
TEST(SlaveWorkerTest, FailedAttemptsGoBackUntilTheFourthEndsTheTask) {
    struct Case {
        const char* name;
        std::initializer_list<int> loads;    // statuses of the input loads
        std::initializer_list<int> results;  // statuses of the result reads
        int code;                            // of the task-done message
        int returns;
    };
    const Case cases[] = {
        {"one failed load", {-1}, {}, 0, 1},
        {"three failed loads then success", {-1, -1, -1}, {}, 0, 3},
        {"four failed loads", {-1, -2, -3, -4}, {}, -4, 3},
        {"failed reads count against their attempt", {-1, 0, -3}, {-2, -4}, -4, 3},
        // A client is answered only with the service's own codes.
        {"four library statuses of its own", {-1000, -1005, -1002, -1005}, {}, vexa::VEXA_ERROR_DEVICE_ERROR, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        rig.retryReturnedTasks();
        rig.script->push(DeviceOp::LoadTensor, c.loads);
        rig.script->push(DeviceOp::GetResult, c.results);
        ASSERT_EQ(0, rig.load());
        TaskPtr task = makeTestTask(7, rig.graph);
        rig.worker->enqueueLoadTensor(task);
        ASSERT_TRUE(rig.tm.waitFor(TmCall::SendTaskDone, 1));
        EXPECT_EQ(c.code, rig.tm.calls(TmCall::SendTaskDone)[0].code);
        EXPECT_EQ(c.returns, rig.tm.count(TmCall::ReturnTask));
        EXPECT_EQ(c.returns + 1, task->getLoadCount());
        EXPECT_EQ(vexa::TASK_FINISHED, task->getStatus());
    }
}

// A canceled task never touches the device: it goes to DestroyTask with load count 0 and no
// task-done, and the worker stays RUNNING.
TEST(SlaveWorkerTest, CanceledTaskIsDestroyedWithoutADeviceAttempt) {
    Rig rig;
    ASSERT_EQ(0, rig.load());
    TaskPtr task = makeTestTask(3, rig.graph);
    task->cancel();
    rig.worker->enqueueLoadTensor(task);
    ASSERT_TRUE(rig.tm.waitFor(TmCall::DestroyTask, 1));
    EXPECT_EQ(task, rig.tm.calls(TmCall::DestroyTask)[0].task);
    EXPECT_EQ(0, rig.script->calls(DeviceOp::LoadTensor));
    EXPECT_EQ(0, task->getLoadCount());
    EXPECT_EQ(0, rig.tm.count(TmCall::SendTaskDone));
    EXPECT_EQ("RUNNING", rig.worker->getState());
}

// Graph 2 is not the loaded graph 1, so the task goes back without any LoadTensor.
TEST(SlaveWorkerTest, TaskOfAnotherGraphGoesBack) {
    Rig rig;
    ASSERT_EQ(0, rig.load());
    TaskPtr task = makeTestTask(3, makeTestGraph(2));
    rig.worker->enqueueLoadTensor(task);
    ASSERT_TRUE(rig.tm.waitFor(TmCall::ReturnTask, 1));
    EXPECT_EQ(0, rig.script->calls(DeviceOp::LoadTensor));
}

// Only the first task spends an attempt, hence counts {1, 0, 0}, and GetResult is asked just once.
TEST(SlaveWorkerTest, HardwareErrorStopsTheWorkerAndHandsTasksBack) {
    Rig rig;
    ASSERT_NO_FATAL_FAILURE(rig.failFirstOfThreeInFlight(-1000));

    // The failing read goes back by the retry rule, the two behind it without
    // asking the device and without spending their attempt.
    ASSERT_TRUE(rig.tm.waitFor(TmCall::ReturnTask, 3));
    EXPECT_EQ(1, rig.script->calls(DeviceOp::GetResult));
    std::vector<int> counts;
    for (const TmCall& call : rig.tm.calls(TmCall::ReturnTask)) {
        counts.push_back(call.task->getLoadCount());
    }
    EXPECT_EQ((std::vector<int>{1, 0, 0}), counts);
    EXPECT_TRUE(eventually([&] { return rig.worker->getState() == "RD_ERROR"; }));

    // In RD_ERROR a new graph is refused with VEXA_ERROR_DEVICE_ERROR, and a new task is expected
    // back as soon as enqueueLoadTensor returns, with no LoadTensor call and no new request for
    // work.
    const int requests = rig.tm.count(TmCall::ScheduleWorker);
    EXPECT_EQ(vexa::VEXA_ERROR_DEVICE_ERROR, rig.worker->enqueueLoadGraph(makeTestGraph(2)).get());
    rig.worker->enqueueLoadTensor(makeTestTask(9, rig.graph));
    EXPECT_EQ(4, rig.tm.count(TmCall::ReturnTask));
    EXPECT_EQ(3, rig.script->calls(DeviceOp::LoadTensor));
    EXPECT_EQ(requests, rig.tm.count(TmCall::ScheduleWorker));
    EXPECT_EQ("RD_ERROR", rig.worker->getState());
}

// -1000 is pushed four times but never marked as a hardware error, so whichever operation fails,
// the worker only retries.
TEST(SlaveWorkerTest, StatusesThatAreNoHardwareErrorNeverStopTheWorker) {
    const DeviceOp ops[] = {DeviceOp::Allocate, DeviceOp::LoadTensor, DeviceOp::GetResult};
    for (DeviceOp op : ops) {
        SCOPED_TRACE(static_cast<int>(op));
        Rig rig;
        rig.retryReturnedTasks();
        rig.script->push(op, {-1000, -1000, -1000, -1000});
        int rc = rig.load();
        // With Allocate failing, graph loads are repeated until the fifth succeeds; the worker
        // must never enter RD_ERROR meanwhile.
        while (rc != 0) {
            EXPECT_NE("RD_ERROR", rig.worker->getState());
            rc = rig.load();
        }
        rig.worker->enqueueLoadTensor(makeTestTask(1, rig.graph));
        ASSERT_TRUE(rig.tm.waitFor(TmCall::SendTaskDone, 1));
        // The first task may use up the four failures; the second must then finish with code 0.
        rig.worker->enqueueLoadTensor(makeTestTask(2, rig.graph));
        ASSERT_TRUE(rig.tm.waitFor(TmCall::SendTaskDone, 2));
        EXPECT_EQ(0, rig.tm.calls(TmCall::SendTaskDone)[1].code);
        EXPECT_NE("RD_ERROR", rig.worker->getState());
    }
}

// What a failed attempt means for its task, by status: a client's buffer
// and a time-out end the task at its first attempt (the time-out with its own
// status), a device reset under the task sends it back without spending the
// attempt (only where the worker then stops), anything else goes back until
// the fourth attempt.
TEST(SlaveWorkerTest, EachFailureIsDecidedByWhoseItIs) {
    struct Case {
        const char* what;
        DeviceOp op;
        int status;
        std::set<int> hardwareErrors;
        // 1 is not a task-done code in this table; it selects the branch where the task is
        // expected back instead.
        int doneCode;   // 1: the task goes back instead
        int loadCount;  // of the task handed back
    };
    // A reset is told apart from a failure that spends an attempt only by the hardware-error set:
    // with {-126} the task goes back at load count 0, while MarkedDeviceThatKeepsServing has an
    // empty set and goes back at load count 1.
    const Case cases[] = {
        {"RefusedInput", DeviceOp::LoadTensor, vexa::VEXA_ERROR_INVALID_INPUT_BUFFER, {}, -115, 0},
        {"UnwritableOutput", DeviceOp::GetResult, vexa::VEXA_ERROR_MAP_OUTPUT_FAILED, {}, -119, 0},
        {"TimedOutResult", DeviceOp::GetResult, vexa::VEXA_ERROR_DEVICE_TIMEOUT, {-6}, -106, 0},
        {"ResetUnderTheLoad", DeviceOp::LoadTensor, vexa::VEXA_ERROR_DEVICE_ERROR, {-126}, 1, 0},
        {"ResetUnderTheResult", DeviceOp::GetResult, vexa::VEXA_ERROR_DEVICE_ERROR, {-126}, 1, 0},
        {"MarkedDeviceThatKeepsServing", DeviceOp::LoadTensor, vexa::VEXA_ERROR_DEVICE_ERROR, {}, 1, 1},
        {"DeviceFault", DeviceOp::GetResult, -1000, {-1000}, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Rig rig;
        rig.script->setHardwareErrors(c.hardwareErrors);
        rig.script->push(c.op, {c.status});
        ASSERT_EQ(0, rig.load());
        TaskPtr task = makeTestTask(1, rig.graph);
        rig.worker->enqueueLoadTensor(task);
        // Cases that end the task must not also hand it back; continue skips the return checks.
        if (c.doneCode != 1) {
            ASSERT_TRUE(rig.tm.waitFor(TmCall::SendTaskDone, 1));
            EXPECT_EQ(c.doneCode, rig.tm.calls(TmCall::SendTaskDone)[0].code);
            EXPECT_EQ(0, rig.tm.count(TmCall::ReturnTask));
            continue;
        }
        ASSERT_TRUE(rig.tm.waitFor(TmCall::ReturnTask, 1));
        EXPECT_EQ(c.loadCount, task->getLoadCount());
        EXPECT_EQ(0, rig.tm.count(TmCall::SendTaskDone));
    }
}

// Only the task whose result was late ends with the time-out status; the
// others on the device go back without spending their attempt.
TEST(SlaveWorkerTest, OnlyTheTimedOutTaskEnds) {
    Rig rig;
    ASSERT_NO_FATAL_FAILURE(rig.failFirstOfThreeInFlight(-6));

    // Three tasks are on the device: two returns and one task-done account for all of them.
    ASSERT_TRUE(rig.tm.waitFor(TmCall::ReturnTask, 2));
    ASSERT_EQ(1, rig.tm.count(TmCall::SendTaskDone));
    const TmCall done = rig.tm.calls(TmCall::SendTaskDone)[0];
    EXPECT_EQ(vexa::VEXA_ERROR_INFERENCE_TIMEOUT, done.code);
    EXPECT_EQ(1, done.task->getLoadCount());
    for (const TmCall& call : rig.tm.calls(TmCall::ReturnTask)) {
        EXPECT_NE(done.task, call.task);
        EXPECT_EQ(0, call.task->getLoadCount());
    }
    EXPECT_EQ(1, rig.script->calls(DeviceOp::GetResult));
}

// Unloading a graph that was never loaded answers 0 without a deschedule or a Deallocate.
TEST(SlaveWorkerTest, LoadingTheHeldGraphAndUnloadingNoGraphAnswerAtOnce) {
    Rig rig;
    EXPECT_EQ(0, rig.worker->enqueueUnloadGraph(rig.graph, false).get());
    EXPECT_EQ(0, rig.tm.count(TmCall::DescheduleWorker));
    EXPECT_EQ(0, rig.script->calls(DeviceOp::Deallocate));

    // A second load of the held graph is answered without a second Allocate.
    ASSERT_EQ(0, rig.load());
    EXPECT_EQ(0, rig.load());
    EXPECT_EQ(1, rig.script->calls(DeviceOp::Allocate));
    EXPECT_EQ(rig.graph, rig.worker->getGraph());
    // One request for work after the load, not two.
    EXPECT_EQ(1, rig.tm.count(TmCall::ScheduleWorker));
}

// The Allocate status is passed through unchanged; the worker stays in LOAD_GRAPH without a graph
// and counts the failure on the graph.
TEST(SlaveWorkerTest, FailedGraphLoadLeavesNoGraph) {
    Rig rig;
    rig.script->push(DeviceOp::Allocate, {-9});
    EXPECT_EQ(-9, rig.load());
    EXPECT_EQ(nullptr, rig.worker->getGraph());
    EXPECT_EQ("LOAD_GRAPH", rig.worker->getState());
    EXPECT_EQ(0, rig.tm.count(TmCall::ScheduleWorker));
    EXPECT_EQ(1, rig.graph->getLoadFailCount());
}

// Order under test: the deschedule is sent first, the unload then waits both for the two held
// tasks to finish and for the confirmation, and only then deallocates.
TEST(SlaveWorkerTest, UnloadWaitsForTasksInFlightAndTheConfirmation) {
    Rig rig;
    ASSERT_EQ(0, rig.load());
    rig.script->hold(DeviceOp::GetResult);
    rig.worker->enqueueLoadTensor(makeTestTask(1, rig.graph));
    rig.worker->enqueueLoadTensor(makeTestTask(2, rig.graph));
    ASSERT_TRUE(eventually([&] { return rig.script->inFlight() == 2; }));

    std::future<int> unload = rig.worker->enqueueUnloadGraph(rig.graph, true);
    ASSERT_TRUE(rig.tm.waitFor(TmCall::DescheduleWorker, 1));
    EXPECT_EQ(rig.graph, rig.tm.calls(TmCall::DescheduleWorker)[0].graph);
    EXPECT_FALSE(readyWithin(unload, 100));

    rig.script->release(DeviceOp::GetResult);
    ASSERT_TRUE(rig.tm.waitFor(TmCall::SendTaskDone, 2));
    EXPECT_FALSE(readyWithin(unload, 100));
    EXPECT_EQ(0, rig.script->calls(DeviceOp::Deallocate));

    rig.worker->enqueueAbortApplyTaskDone();
    EXPECT_EQ(0, unload.get());
    EXPECT_EQ(1, rig.script->calls(DeviceOp::Deallocate));
    EXPECT_EQ(nullptr, rig.worker->getGraph());
    EXPECT_EQ("WAIT_GRAPH", rig.worker->getState());

    // Tasks that arrive after the unload find no graph.
    rig.worker->enqueueLoadTensor(makeTestTask(3, rig.graph));
    EXPECT_TRUE(rig.tm.waitFor(TmCall::ReturnTask, 1));
}

// No confirmation hook is set, so the unload goes on after its abort wait; four times that wait
// allows for slack.
TEST(SlaveWorkerTest, UnloadGoesOnWhenTheConfirmationNeverComes) {
    Rig rig;
    ASSERT_EQ(0, rig.load());
    std::future<int> unload = rig.worker->enqueueUnloadGraph(rig.graph, false);
    ASSERT_TRUE(readyWithin(unload, 4 * SlaveWorker::kAbortWaitMs));
    EXPECT_EQ(0, unload.get());
    EXPECT_EQ(1, rig.script->calls(DeviceOp::Deallocate));
}

// The Deallocate status is returned, yet the graph is dropped and the worker waits for a new one.
TEST(SlaveWorkerTest, FailedReleaseReturnsItsStatusAndLeavesNoGraph) {
    Rig rig;
    rig.confirmWithdrawals();
    rig.script->push(DeviceOp::Deallocate, {-11});
    ASSERT_EQ(0, rig.load());
    EXPECT_EQ(-11, rig.worker->enqueueUnloadGraph(rig.graph, false).get());
    EXPECT_EQ(nullptr, rig.worker->getGraph());
    EXPECT_EQ("WAIT_GRAPH", rig.worker->getState());
}

// With a limit of 1 and a 50 ms result latency, four of the five tasks are still queued when the
// first result read starts; after destruction every task must be accounted for once, as returned
// or done, and the graph released once.
TEST(SlaveWorkerTest, DestroyingTheWorkerHandsQueuedTasksBackAndReleasesTheGraph) {
    Rig rig(1);
    rig.script->setLatencyMs(DeviceOp::GetResult, 50);
    ASSERT_EQ(0, rig.load());
    for (int i = 0; i < 5; ++i) {
        rig.worker->enqueueLoadTensor(makeTestTask(i, rig.graph));
    }
    ASSERT_TRUE(eventually([&] { return rig.script->calls(DeviceOp::GetResult) == 1; }));
    rig.worker.reset();
    EXPECT_EQ(5, rig.tm.count(TmCall::ReturnTask) + rig.tm.count(TmCall::SendTaskDone));
    EXPECT_EQ(1, rig.script->calls(DeviceOp::Deallocate));
}

// Indexes 0 to 6 map to the names in order; -1 and 7 give an empty string.
TEST(SlaveWorkerTest, StateNames) {
    const char* names[] = {"INIT", "WAIT_GRAPH", "LOAD_GRAPH", "UNLOAD_GRAPH", "WAIT_TASK", "RUNNING", "RD_ERROR"};
    for (int i = 0; i < 7; ++i) {
        EXPECT_EQ(names[i], SlaveWorker::stateName(i));
    }
    EXPECT_EQ("", SlaveWorker::stateName(-1));
    EXPECT_EQ("", SlaveWorker::stateName(7));
}

}  // namespace
