// Work thread over a scripted master device: slave workers per graph, their
// names, failed loads, task routing, the unload handshake through the work
// thread, and destruction with tasks in flight.
#include <gtest/gtest.h>

#include <dirent.h>

#include <chrono>
#include <deque>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <string>

#include "protocol/VexaError.h"
#include "service/src/SlaveWorker.h"
#include "service/src/VexaGraph.h"
#include "service/src/WorkThread.h"
#include "tests/common/FakeTaskManager.h"
#include "tests/common/ScriptedDevice.h"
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
using vexa_test::TmCall;

// Threads of this process whose name begins with `prefix`.
int threadsNamed(const std::string& prefix) {
    DIR* dir = opendir("/proc/self/task");
    int count = 0;
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') {
            continue;
        }
        std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
        std::string name;
        std::getline(comm, name);
        count += name.compare(0, prefix.size(), prefix) == 0 ? 1 : 0;
    }
    closedir(dir);
    return count;
}

// A work thread on device "Fake0". The fake task manager stands in for the
// scheduler: withdrawn requests are confirmed at once, and a request for work
// takes the next task of `waiting`, if any.
struct Rig {
    explicit Rig(int maxInference = 4) {
        wt = WorkThread::create("Fake0", std::make_shared<ScriptedDevice>("Fake0", script), maxInference, &tm);
        tm.onDescheduleWorker = [](vexa::WorkThreadRef ref, GraphPtr graph) {
            if (auto w = ref.lock()) {
                w->enqueueAbortApplyTaskDone(graph);
            }
        };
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
    ~Rig() {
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

    FakeTaskManager tm;
    std::shared_ptr<DeviceScript> script = std::make_shared<DeviceScript>();
    std::mutex mutex;
    std::deque<TaskPtr> waiting;
    std::shared_ptr<WorkThread> wt;
};

TEST(WorkThreadTest, SlaveWorkersAreNamedByARunningNumber) {
    Rig rig;
    GraphPtr graphs[] = {makeTestGraph(1), makeTestGraph(2), makeTestGraph(3), makeTestGraph(4)};
    for (int i = 0; i < 3; ++i) {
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
    EXPECT_EQ(0, threadsNamed("WtFake0S1I"));
    EXPECT_EQ((std::vector<std::string>(3, "WAIT_TASK")), rig.wt->getStates());
    EXPECT_EQ(1, rig.script->calls(DeviceOp::Deallocate));
}

TEST(WorkThreadTest, FailedLoadLeavesNoWorker) {
    Rig rig;
    GraphPtr graph = makeTestGraph(1);
    rig.script->push(DeviceOp::Allocate, {-9});
    EXPECT_EQ(-9, rig.wt->enqueueLoadGraph(graph, 5).get());
    EXPECT_EQ(0u, rig.wt->getSlaveNum());
    EXPECT_EQ(-1, rig.wt->getRuntimePriority(graph.get()));
    EXPECT_EQ(0, threadsNamed("WtFake0S0"));
    // A later load starts afresh.
    EXPECT_EQ(0, rig.wt->enqueueLoadGraph(graph, 5).get());
    EXPECT_EQ(1, threadsNamed("WtFake0S1I"));
}

TEST(WorkThreadTest, SecondLoadOfAGraphAnswersAtOnce) {
    Rig rig;
    GraphPtr graph = makeTestGraph(1);
    rig.script->hold(DeviceOp::Allocate);
    std::future<int> first = rig.wt->enqueueLoadGraph(graph, 3);
    std::future<int> second = rig.wt->enqueueLoadGraph(graph, 8);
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

TEST(WorkThreadTest, TasksReachTheWorkerOfTheirGraphOnly) {
    Rig rig;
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

TEST(WorkThreadTest, UnloadOfAGraphNoWorkerHoldsGoesThroughTheMaster) {
    Rig rig;
    rig.script->push(DeviceOp::Deallocate, {-7});
    EXPECT_EQ(-7, rig.wt->enqueueUnloadGraph(makeTestGraph(1), true).get());
    EXPECT_EQ(1, rig.script->calls(DeviceOp::Deallocate));
}

TEST(WorkThreadTest, UnloadWaitsForTasksInFlight) {
    Rig rig;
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
    EXPECT_EQ(2, rig.tm.count(TmCall::SendTaskDone));
    EXPECT_EQ(0u, rig.wt->getSlaveNum());
}

TEST(WorkThreadTest, DestructionWithTasksInFlightHandsThemBack) {
    Rig rig(2);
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
    ASSERT_GE(rig.tm.count(TmCall::DescheduleWorker), 1);
    EXPECT_EQ(graph, rig.tm.calls(TmCall::DescheduleWorker).back().graph);
    EXPECT_EQ(1, rig.script->calls(DeviceOp::Deallocate));
    EXPECT_EQ(0, threadsNamed("WtFake0"));
}

}  // namespace
