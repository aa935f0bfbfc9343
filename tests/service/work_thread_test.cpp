// Work thread over a scripted master device: slave workers per graph, their
// names, failed loads, task routing, the unload handshake through the work
// thread, destruction with tasks in flight, resets, labels and status
// getters; and the by-name form over a simulated device.
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "protocol/VexaError.h"
#include "service/src/ServiceConfigParser.h"
#include "service/src/SlaveWorker.h"
#include "service/src/VexaFakeDevice.h"
#include "service/src/VexaGraph.h"
#include "service/src/WorkThread.h"
#include "tests/common/ThreadCount.h"
#include "tests/common/FakeTaskManager.h"
#include "tests/common/ScriptedDevice.h"
#include "tests/common/TempDir.h"
#include "tests/common/WorkerTestHelpers.h"
#include "tests/common/TestWait.h"

namespace {

using vexa::GraphPtr;
using vexa::TaskPtr;
using vexa::WorkThread;
using vexa_test::DeviceOp;
using vexa_test::DeviceScript;
using vexa_test::eventually;
using vexa_test::FakeTaskManager;
using vexa_test::makeTestGraph;
using vexa_test::makeTestTask;
using vexa_test::ScriptedDevice;
using vexa_test::threadGone;
using vexa_test::threadsNamed;
using vexa_test::TmCall;

// Threads of this process whose name begins with `prefix`.
// A work thread on device "Fake0". The fake task manager stands in for the
// scheduler: withdrawn requests are confirmed at once, and a request for work
// takes the next task of `waiting`, if any.
struct WorkThreadRig {
    // Sets up a scripted device that is either open or closed; reset answers are recorded under
    // the mutex as a code and the raw request pointer, which is only compared, never read.
    explicit WorkThreadRig(int maxInference = 4, bool opened = true) {
        wt = WorkThread::create("Fake0", std::make_shared<ScriptedDevice>("Fake0", script, opened), maxInference, &tm,
                                [this](int code, vexa::RequestPtr request) {
                                    std::lock_guard<std::mutex> lock(mutex);
                                    resets.emplace_back(code, request.get());
                                });
        // Confirms a withdrawn request at once; the weak reference makes the hook do nothing once
        // the work thread is gone.
        tm.onDescheduleWorker = [](vexa::WorkThreadRef ref, GraphPtr graph) {
            if (auto w = ref.lock()) {
                w->enqueueAbortApplyTaskDone(graph);
            }
        };
        // Pops the next waiting task under the lock but enqueues it after the lock is dropped, so
        // a request for work made from inside that call finds the mutex free.
        tm.onScheduleWorker = [this](vexa::WorkThreadRef ref, GraphPtr) {
            TaskPtr task;
            {
                std::lock_guard<std::mutex> lock(mutex);
                if (waiting.empty()) {
                    return;
                }
                task = waiting.front();
                waiting.pop_front();
            }
            if (auto w = ref.lock()) {
                w->enqueueLoadTensor(task);
            }
        };
    }
    ~WorkThreadRig() {
        // Held operations are released before the work thread is destroyed, so no slave thread is
        // left blocked in Allocate or GetResult while destruction waits for it.
        script->release(DeviceOp::Allocate);
        script->release(DeviceOp::GetResult);
        wt.reset();
        // Hooks still queued use this rig's members.
        tm.drainHooks();
    }
    void queue(TaskPtr task) {
        std::lock_guard<std::mutex> lock(mutex);
        waiting.push_back(std::move(task));
    }

    // Runs `tasks` tasks of `graph` through the work thread, one request
    // for work starting the chain.
    void run(const GraphPtr& graph, int tasks) {
        // Task ids start at 1000 plus the tasks already done, and the wait is for the running
        // total; a second run of 4 after 4 done uses ids 1004 to 1007 and waits for 8.
        const int done = tm.count(TmCall::SendTaskDone);
        for (int i = 0; i < tasks; ++i) {
            queue(makeTestTask(static_cast<unsigned long>(1000 + done + i), graph));
        }
        // Calls the scheduling hook directly, as the task manager would, to start the chain.
        tm.onScheduleWorker(wt, graph);
        ASSERT_TRUE(tm.waitFor(TmCall::SendTaskDone, done + tasks));
    }
    // Returns a copy taken under the lock, because answers are added from the work thread.
    std::vector<std::pair<int, vexa::ServiceRequest*>> resetAnswers() {
        std::lock_guard<std::mutex> lock(mutex);
        return resets;
    }

    // Declared first so it is destroyed last, after the work thread that holds its address.
    FakeTaskManager tm;
    // Shared with the scripted device, so tests can push results, hold operations and count calls
    // after the work thread is created.
    std::shared_ptr<DeviceScript> script = std::make_shared<DeviceScript>();
    // Guards both waiting and resets, which the work thread's callbacks reach from its own
    // threads.
    std::mutex mutex;
    std::deque<TaskPtr> waiting;
    // Reset answers: code and the request answered (freed after the answer).
    std::vector<std::pair<int, vexa::ServiceRequest*>> resets;
    std::shared_ptr<WorkThread> wt;
};

// Builds a request that is only handed to a reset and compared by address.
vexa::RequestPtr emptyRequest() {
    return std::make_unique<vexa::ServiceRequest>(nullptr, 3);
}

// Resets of several devices answered as one: once, after the last of them
// and the seal, with the first failure; never while one is untold.
TEST(ResetTallyTest, AnswersOnceAfterEveryShareWithTheFirstFailure) {
    // Shares are all taken and the tally sealed before any is told; the answer must stay empty
    // until the last one is told.
    struct Case {
        const char* what;
        std::vector<int> codes;  // told in this order
        int answer;
    };
    // With no shares the seal alone answers 0; with codes 0, NOT_FOUND, DEVICE_ERROR the answer is
    // NOT_FOUND, the first nonzero code in the order told.
    const Case cases[] = {
        {"no device", {}, 0},
        {"all reset", {0, 0, 0}, 0},
        {"the first failure counts",
         {0, vexa::VEXA_ERROR_DEVICE_NOT_FOUND, vexa::VEXA_ERROR_DEVICE_ERROR},
         vexa::VEXA_ERROR_DEVICE_NOT_FOUND},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<int> answers;
        std::shared_ptr<vexa::ResetTally> tally =
            vexa::ResetTally::create([&answers](int code) { answers.push_back(code); });
        std::vector<WorkThread::ResetDone> shares;
        for (size_t i = 0; i < c.codes.size(); ++i) {
            shares.push_back(tally->share());
        }
        tally->seal();
        for (size_t i = 0; i < c.codes.size(); ++i) {
            EXPECT_TRUE(answers.empty());
            shares[i](c.codes[i]);
        }
        EXPECT_EQ(std::vector<int>{c.answer}, answers);
    }
}

TEST(WorkThreadTest, SlaveWorkersAreNamedByARunningNumber) {
    WorkThreadRig rig;
    GraphPtr graphs[] = {makeTestGraph(1), makeTestGraph(2), makeTestGraph(3), makeTestGraph(4)};
    for (int i = 0; i < 3; ++i) {
        // Priorities 10, 11 and 12 go in, so the second graph reads 11 until it is unloaded, then
        // -1.
        ASSERT_EQ(0, rig.wt->enqueueLoadGraph(graphs[i], 10 + i).get());
    }
    EXPECT_EQ(3u, rig.wt->getSlaveNum());
    EXPECT_EQ(11, rig.wt->getRuntimePriority(graphs[1].get()));
    EXPECT_EQ(0, rig.wt->enqueueUnloadGraph(graphs[1], false).get());
    EXPECT_EQ(-1, rig.wt->getRuntimePriority(graphs[1].get()));
    ASSERT_EQ(0, rig.wt->enqueueLoadGraph(graphs[3], 0).get());

    for (const char* name : {"WtFake0S0I", "WtFake0S2I", "WtFake0S3I"}) {
        EXPECT_EQ(1, threadsNamed(name)) << name;
    }
    EXPECT_TRUE(threadGone("WtFake0S1I"));
    EXPECT_EQ((std::vector<std::string>(3, "WAIT_TASK")), rig.wt->getStates());
    // Only the one unload has released a graph on the device.
    EXPECT_EQ(1, rig.script->calls(DeviceOp::Deallocate));
}

// A failed Allocate passes its code through the load future and leaves no worker, but it still
// advances the counter, so the next load gets S1.
TEST(WorkThreadTest, FailedLoadLeavesNoWorker) {
    WorkThreadRig rig;
    GraphPtr graph = makeTestGraph(1);
    rig.script->push(DeviceOp::Allocate, {-9});
    EXPECT_EQ(-9, rig.wt->enqueueLoadGraph(graph, 5).get());
    EXPECT_EQ(0u, rig.wt->getSlaveNum());
    EXPECT_EQ(-1, rig.wt->getRuntimePriority(graph.get()));
    EXPECT_TRUE(threadGone("WtFake0S0"));
    // A later load starts afresh.
    EXPECT_EQ(0, rig.wt->enqueueLoadGraph(graph, 5).get());
    EXPECT_EQ(1, threadsNamed("WtFake0S1I"));
}

// While Allocate is held, a second load of the same graph answers 0 at once without a second
// Allocate, and the priority stays the first load's 3 rather than 8.
TEST(WorkThreadTest, SecondLoadOfAGraphAnswersAtOnce) {
    WorkThreadRig rig;
    GraphPtr graph = makeTestGraph(1);
    rig.script->hold(DeviceOp::Allocate);
    std::future<int> first = rig.wt->enqueueLoadGraph(graph, 3);
    std::future<int> second = rig.wt->enqueueLoadGraph(graph, 8);
    // A five-second bound turns a hang into a failure.
    ASSERT_EQ(std::future_status::ready, second.wait_for(std::chrono::seconds(5)));
    EXPECT_EQ(0, second.get());
    EXPECT_EQ(1u, rig.wt->getSlaveNum());
    rig.script->release(DeviceOp::Allocate);
    EXPECT_EQ(0, first.get());
    EXPECT_EQ(1, rig.script->calls(DeviceOp::Allocate));
    EXPECT_EQ(3, rig.wt->getRuntimePriority(graph.get()));
    rig.wt->updateRuntimePriority(graph.get(), 6);
    EXPECT_EQ(6, rig.wt->getRuntimePriority(graph.get()));
}

// A task whose graph has no worker here is handed back to the task manager at once; each task of
// the loaded graph makes exactly one LoadTensor call.
TEST(WorkThreadTest, TasksReachTheWorkerOfTheirGraphOnly) {
    WorkThreadRig rig;
    GraphPtr graph = makeTestGraph(1);
    ASSERT_EQ(0, rig.wt->enqueueLoadGraph(graph, 0).get());
    TaskPtr stranger = makeTestTask(99, makeTestGraph(2));
    rig.wt->enqueueLoadTensor(stranger);
    ASSERT_EQ(1, rig.tm.count(TmCall::ReturnTask));
    EXPECT_EQ(stranger, rig.tm.calls(TmCall::ReturnTask)[0].task);

    const int tasks = 8;
    for (int i = 0; i < tasks; ++i) {
        rig.queue(makeTestTask(i, graph));
    }
    // Each input load asks for the next task, so one push starts the chain.
    rig.tm.onScheduleWorker(rig.wt, graph);
    ASSERT_TRUE(rig.tm.waitFor(TmCall::SendTaskDone, tasks));
    EXPECT_EQ(tasks, rig.script->calls(DeviceOp::LoadTensor));
    EXPECT_EQ(1, rig.tm.count(TmCall::ReturnTask));
}

// Without a device a load fails with DEVICE_ERROR, a task is handed back, and an unload fails with
// DEVICE_NOT_OPENED.
TEST(WorkThreadTest, WorkThreadWithoutDeviceRefusesEverything) {
    FakeTaskManager tm;
    auto wt = WorkThread::create("Gone", nullptr, 4, &tm);
    GraphPtr graph = makeTestGraph(1);
    EXPECT_FALSE(wt->isReady());
    EXPECT_EQ(vexa::VEXA_ERROR_DEVICE_ERROR, wt->enqueueLoadGraph(graph, 0).get());
    wt->enqueueLoadTensor(makeTestTask(1, graph));
    EXPECT_EQ(1, tm.count(TmCall::ReturnTask));
    EXPECT_EQ(vexa::VEXA_ERROR_DEVICE_NOT_OPENED, wt->enqueueUnloadGraph(graph, false).get());
}

// Unloading a graph no worker holds goes to the master's Deallocate, and its -7 comes back through
// the future.
TEST(WorkThreadTest, UnloadOfAGraphNoWorkerHoldsGoesThroughTheMaster) {
    WorkThreadRig rig;
    rig.script->push(DeviceOp::Deallocate, {-7});
    EXPECT_EQ(-7, rig.wt->enqueueUnloadGraph(makeTestGraph(1), true).get());
    EXPECT_EQ(1, rig.script->calls(DeviceOp::Deallocate));
}

// With GetResult held and two tasks in flight, the unload must stay pending for 100 ms and finish
// within kAbortWaitMs once results are released.
TEST(WorkThreadTest, UnloadWaitsForTasksInFlight) {
    WorkThreadRig rig;
    GraphPtr graph = makeTestGraph(1);
    ASSERT_EQ(0, rig.wt->enqueueLoadGraph(graph, 0).get());
    rig.script->hold(DeviceOp::GetResult);
    rig.wt->enqueueLoadTensor(makeTestTask(1, graph));
    rig.wt->enqueueLoadTensor(makeTestTask(2, graph));
    ASSERT_TRUE(eventually([&] { return rig.script->inFlight() == 2; }));
    std::future<int> unload = rig.wt->enqueueUnloadGraph(graph, false);
    EXPECT_EQ(std::future_status::timeout, unload.wait_for(std::chrono::milliseconds(100)));
    rig.script->release(DeviceOp::GetResult);
    ASSERT_EQ(std::future_status::ready, unload.wait_for(std::chrono::milliseconds(vexa::SlaveWorker::kAbortWaitMs)));
    EXPECT_EQ(0, unload.get());
    // Both in-flight tasks are finished before the worker goes, leaving none.
    EXPECT_EQ(2, rig.tm.count(TmCall::SendTaskDone));
    EXPECT_EQ(0u, rig.wt->getSlaveNum());
}

// Destroying the work thread mid-run must take under five seconds and account for all six tasks,
// each either handed back or finished.
TEST(WorkThreadTest, DestructionWithTasksInFlightHandsThemBack) {
    WorkThreadRig rig(2);
    rig.script->setLatencyMs(DeviceOp::GetResult, 50);
    GraphPtr graph = makeTestGraph(1);
    ASSERT_EQ(0, rig.wt->enqueueLoadGraph(graph, 0).get());
    const int tasks = 6;
    for (int i = 0; i < tasks; ++i) {
        rig.wt->enqueueLoadTensor(makeTestTask(i, graph));
    }
    ASSERT_TRUE(eventually([&] { return rig.script->calls(DeviceOp::GetResult) >= 1; }));
    const auto start = std::chrono::steady_clock::now();
    rig.wt.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));

    EXPECT_EQ(tasks, rig.tm.count(TmCall::ReturnTask) + rig.tm.count(TmCall::SendTaskDone));
    // The last withdrawal is for the graph that was loaded, and the graph is released on the
    // device once.
    ASSERT_GE(rig.tm.count(TmCall::DescheduleWorker), 1);
    EXPECT_EQ(graph, rig.tm.calls(TmCall::DescheduleWorker).back().graph);
    EXPECT_EQ(1, rig.script->calls(DeviceOp::Deallocate));
    // The "WtFake0" prefix covers the master and every slave thread.
    EXPECT_TRUE(threadGone("WtFake0"));
}

// Every reset request gets exactly one answer, with the device's status.
TEST(WorkThreadTest, ResetIsAnsweredOnce) {
    struct Case {
        const char* name;
        bool opened;
        int scripted;
        int expected;
        int resets;  // calls reaching the device kind
    };
    // A closed device answers DEVICE_NOT_FOUND without its Reset being called; on an open device
    // the scripted code, such as -7, is the answer.
    const Case cases[] = {
        {"open device", true, 0, 0, 1},
        {"reset fails", true, -7, -7, 1},
        {"closed device", false, 0, vexa::VEXA_ERROR_DEVICE_NOT_FOUND, 0},
    };
    for (const Case& c : cases) {
        WorkThreadRig rig(4, c.opened);
        rig.script->push(DeviceOp::Reset, {c.scripted});
        vexa::RequestPtr request = emptyRequest();
        vexa::ServiceRequest* sent = request.get();
        rig.wt->enqueueResetDevice(std::move(request));
        ASSERT_TRUE(eventually([&] { return !rig.resetAnswers().empty(); })) << c.name;
        // Destroying the work thread before reading makes sure no second answer can arrive later.
        rig.wt.reset();
        auto answers = rig.resetAnswers();
        ASSERT_EQ(1u, answers.size()) << c.name;
        EXPECT_EQ(c.expected, answers[0].first) << c.name;
        EXPECT_EQ(sent, answers[0].second) << c.name;
        EXPECT_EQ(c.resets, rig.script->calls(DeviceOp::Reset)) << c.name;
    }
}

TEST(WorkThreadTest, ResetWithoutDeviceIsAnswered) {
    FakeTaskManager tm;
    std::vector<int> codes;
    std::mutex mutex;
    auto wt = WorkThread::create("Gone", nullptr, 4, &tm, [&](int code, vexa::RequestPtr) {
        std::lock_guard<std::mutex> lock(mutex);
        codes.push_back(code);
    });
    EXPECT_EQ(nullptr, wt->getDevice());
    wt->enqueueResetDevice(emptyRequest());
    // Destruction runs what is still queued, so the answer is in by then.
    wt.reset();
    EXPECT_EQ(std::vector<int>{vexa::VEXA_ERROR_DEVICE_NOT_FOUND}, codes);
}

// Five resets, each taking 20 ms, are still queued when the work thread is destroyed, and every
// one must be answered.
TEST(WorkThreadTest, ResetsQueuedAtDestructionAreAllAnswered) {
    WorkThreadRig rig;
    rig.script->setLatencyMs(DeviceOp::Reset, 20);
    const int requests = 5;
    for (int i = 0; i < requests; ++i) {
        rig.wt->enqueueResetDevice(emptyRequest());
    }
    rig.wt.reset();
    EXPECT_EQ(static_cast<size_t>(requests), rig.resetAnswers().size());
}

// Labels start empty and read back what was set; the scheduler pointer is only stored and compared
// here, so the rig's address serves.
TEST(WorkThreadTest, LabelsAndDeviceScheduler) {
    WorkThreadRig rig;
    EXPECT_EQ("", rig.wt->getDeviceTag());
    EXPECT_EQ("", rig.wt->getGraphTag());
    EXPECT_EQ("", rig.wt->getStreamId());
    EXPECT_EQ(nullptr, rig.wt->getDeviceScheduler());
    rig.wt->setDeviceTag("cam");
    rig.wt->setGraphTag("faces");
    rig.wt->setStreamId("s1");
    auto* scheduler = reinterpret_cast<vexa::DeviceSchedulerBase*>(&rig);
    rig.wt->setDeviceScheduler(scheduler);
    EXPECT_EQ("cam", rig.wt->getDeviceTag());
    EXPECT_EQ("faces", rig.wt->getGraphTag());
    EXPECT_EQ("s1", rig.wt->getStreamId());
    EXPECT_EQ(scheduler, rig.wt->getDeviceScheduler());
    // The name is "Wt" before the device name, and this form of create gives subclass 0.
    EXPECT_EQ("WtFake0", rig.wt->getName());
    EXPECT_EQ("Fake0", rig.wt->getDeviceName());
    EXPECT_EQ(0, rig.wt->getSubclass());
}

// Loaded graphs form the set, the graph name is the first loaded, and each worker has its own
// clone whose master is the work thread's device.
TEST(WorkThreadTest, StatusGettersFollowTheWorkers) {
    WorkThreadRig rig;
    EXPECT_TRUE(rig.wt->getGraphs().empty());
    EXPECT_EQ("", rig.wt->getGraphName());
    EXPECT_TRUE(rig.wt->getDevices().empty());
    EXPECT_EQ(0.0f, rig.wt->getTotalFps());

    GraphPtr first = makeTestGraph(1, "first");
    GraphPtr second = makeTestGraph(2, "second");
    ASSERT_EQ(0, rig.wt->enqueueLoadGraph(first, 0).get());
    ASSERT_EQ(0, rig.wt->enqueueLoadGraph(second, 0).get());
    EXPECT_EQ((std::set<GraphPtr>{first, second}), rig.wt->getGraphs());
    EXPECT_EQ("first", rig.wt->getGraphName());
    std::vector<std::shared_ptr<vexa::VexaDeviceBase>> devices = rig.wt->getDevices();
    ASSERT_EQ(2u, devices.size());
    for (const auto& device : devices) {
        EXPECT_TRUE(device->isClone());
        EXPECT_EQ(rig.wt->getDevice(), device->getMasterDevice());
    }
    EXPECT_NE(devices[0], devices[1]);

    rig.run(first, 4);
    // Frame rate is positive once tasks have run, and drops to 0 when only the never-run second
    // graph remains.
    EXPECT_GT(rig.wt->getTotalFps(), 0.0f);
    // The master counted the tasks in flight and none is left.
    EXPECT_EQ(0, rig.wt->getDevice()->getCacheTaskNum());

    ASSERT_EQ(0, rig.wt->enqueueUnloadGraph(first, false).get());
    EXPECT_EQ("second", rig.wt->getGraphName());
    EXPECT_EQ(0.0f, rig.wt->getTotalFps());
    // A clone copy taken earlier stays readable after its worker went.
    EXPECT_EQ(nullptr, devices[0]->getCurrentGraph());
}

// The device's input queue is two larger than the tasks a worker keeps in
// flight, which is at least 1.
TEST(WorkThreadTest, TasksInFlightAndFifoCapacity) {
    // The input queue is two more than the tasks kept in flight, and a maximum of 1, 0 or -4 all
    // keep one in flight with a queue of 3; 3 keeps three with a queue of 5.
    struct Case {
        int maxInference;
        uint32_t fifo;
        int maxInFlight;
    };
    const Case cases[] = {{1, 3, 1}, {0, 3, 1}, {-4, 3, 1}, {3, 5, 3}};
    for (const Case& c : cases) {
        WorkThreadRig rig(c.maxInference);
        EXPECT_EQ(c.fifo, rig.script->fifoCapacity()) << c.maxInference;
        rig.script->setLatencyMs(DeviceOp::GetResult, 5);
        GraphPtr graph = makeTestGraph(1);
        ASSERT_EQ(0, rig.wt->enqueueLoadGraph(graph, 0).get());
        rig.run(graph, 12);
        EXPECT_LE(rig.script->maxInFlight(), c.maxInFlight) << c.maxInference;
    }
}

using vexa_test::useServiceConfig;

// By-name creation builds a simulated device from the service config; the name becomes WtFake2 and
// the subclass 7.
TEST(WorkThreadByNameTest, OpensASimulatedDeviceAndRunsTasks) {
    useServiceConfig(R"({
        "service_settings": {"max_inference_number": 2},
        "fake_device_settings": {"enable_fake_device": true, "alloc_graph_latency": 1, "load_tensor_latency": 1,
                                 "get_result_latency": 2, "latency_distribution_stddev": 0.5}})");
    FakeTaskManager tm;
    tm.onDescheduleWorker = [](vexa::WorkThreadRef ref, GraphPtr graph) {
        if (auto w = ref.lock()) {
            w->enqueueAbortApplyTaskDone(graph);
        }
    };
    std::vector<int> codes;
    std::mutex mutex;
    WorkThread::Collaborators with;
    with.tasks = &tm;
    with.answerReset = [&](int code, vexa::RequestPtr) {
        std::lock_guard<std::mutex> lock(mutex);
        codes.push_back(code);
    };
    auto wt = WorkThread::create("Fake2", 7, 1, 4, with);
    ASSERT_TRUE(wt->isReady());
    EXPECT_EQ("WtFake2", wt->getName());
    EXPECT_EQ(7, wt->getSubclass());
    auto master = std::dynamic_pointer_cast<vexa::VexaFakeDevice>(wt->getDevice());
    ASSERT_NE(nullptr, master);
    EXPECT_TRUE(master->isOpened());

    GraphPtr graph = makeTestGraph(1);
    ASSERT_EQ(0, wt->enqueueLoadGraph(graph, 0).get());
    // Loading caches one device on the graph, and unloading with true takes it back to zero.
    EXPECT_EQ(1u, graph->getCachedDeviceNum());
    for (unsigned long id = 1; id <= 3; ++id) {
        wt->enqueueLoadTensor(makeTestTask(id, graph));
    }
    ASSERT_TRUE(tm.waitFor(TmCall::SendTaskDone, 3));
    for (const TmCall& call : tm.calls(TmCall::SendTaskDone)) {
        EXPECT_EQ(0, call.code);
    }
    // Each of the three finished tasks counts as one inference on the graph.
    EXPECT_EQ(3u, graph->getInferenceTimes());
    wt->enqueueResetDevice(emptyRequest());
    // A reset still queued when the work thread goes is answered "no open
    // device"; this one is to run on the open device.
    ASSERT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> lock(mutex);
        return !codes.empty();
    }));
    ASSERT_EQ(0, wt->enqueueUnloadGraph(graph, true).get());
    EXPECT_EQ(0u, graph->getCachedDeviceNum());
    // Hooks still queued use tm, so they are drained after the work thread goes and before tm
    // leaves scope.
    wt.reset();
    tm.drainHooks();
    EXPECT_EQ(std::vector<int>{0}, codes);
}

// With the simulated device off, no device is made for the name, and loads fail with DEVICE_ERROR.
TEST(WorkThreadByNameTest, ADeviceThatCannotBeMadeLeavesItNotReady) {
    useServiceConfig(R"({"fake_device_settings": {"enable_fake_device": false}})");
    FakeTaskManager tm;
    WorkThread::Collaborators with;
    with.tasks = &tm;
    with.answerReset = [](int, vexa::RequestPtr) {};
    auto wt = WorkThread::create("Missing", 0, 1, 4, with);
    EXPECT_FALSE(wt->isReady());
    EXPECT_EQ(nullptr, wt->getDevice());
    EXPECT_EQ(vexa::VEXA_ERROR_DEVICE_ERROR, wt->enqueueLoadGraph(makeTestGraph(1), 0).get());
}

// The master's first error reaches the work thread's owner once, with the
// work thread, whatever marked it; later errors say nothing more.
TEST(WorkThreadDeviceFailure, TheMastersFirstErrorIsReportedOnce) {
    FakeTaskManager tm;
    auto script = std::make_shared<DeviceScript>();
    std::mutex mutex;
    std::vector<std::weak_ptr<WorkThread>> reports;
    auto wt = WorkThread::create("Fake0", std::make_shared<ScriptedDevice>("Fake0", script), 4, &tm,
                                 WorkThread::ResetAnswer(), [&](std::weak_ptr<WorkThread> failed) {
                                     std::lock_guard<std::mutex> lock(mutex);
                                     reports.push_back(failed);
                                 });
    // A release through the master that fails marks it in error.
    script->push(DeviceOp::Deallocate, {-1000, -1000});
    GraphPtr graph = makeTestGraph(1, "g");
    EXPECT_EQ(-1000, wt->enqueueUnloadGraph(graph, false).get());
    EXPECT_EQ(-1000, wt->enqueueUnloadGraph(graph, false).get());
    // Reports are read under the same mutex the failure callback takes.
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_EQ(1u, reports.size());
    EXPECT_EQ(wt, reports[0].lock());
    // The reset status stays 0 because the error report did not lead to a reset.
    EXPECT_EQ(0, wt->getDevice()->getResetStatus()) << "no reset was made";
}

}  // namespace
