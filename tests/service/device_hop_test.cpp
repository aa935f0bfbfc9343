// What a task costs a slave worker's two threads on a simulated device clone
// without latency, the device hops of every sync inference: once warm, the
// input thread and the result thread hand a task on without heap allocations.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <vector>

#include "service/src/SlaveWorker.h"
#include "service/src/TaskManagerBase.h"
#include "service/src/VexaFakeDevice.h"
#include "service/src/VexaGraph.h"
#include "service/src/VexaTask.h"
#include "tests/common/AllocationCounter.h"
#include "tests/common/ScriptedDevice.h"
#include "utils/Semaphore.h"

namespace {

using vexa::GraphPtr;
using vexa::TaskPtr;
using vexa::WorkThreadRef;

// Reads each worker thread's allocation count where the worker reaches the
// task manager: the input thread asks for work as each input load begins, the
// result thread reports each finished task. Reading allocates nothing.
class CountingTasks : public vexa::TaskManagerBase {
public:
    void enqueueScheduleTaskDone(TaskPtr, bool) override {}
    void enqueueRescheduleTaskDone(TaskPtr, bool) override {}
    void enqueueDescheduleTaskDone(TaskPtr, bool) override {}
    void enqueueDescheduleGraphDone(GraphPtr) override {}
    void enqueueReturnTask(TaskPtr) override { failures.fetch_add(1); }
    void enqueueDestroyTask(TaskPtr) override { failures.fetch_add(1); }
    void enqueueSendTaskDone(TaskPtr, int code) override {
        resultThread.store(vexa_test::tAllocations);
        if (code != 0) {
            failures.fetch_add(1);
        }
        done.post();
    }
    void enqueueScheduleWorker(WorkThreadRef, GraphPtr) override { inputThread.store(vexa_test::tAllocations); }
    void enqueueDescheduleWorker(WorkThreadRef, GraphPtr) override {}
    std::shared_ptr<vexa::VexaClient> getClient(unsigned long) override { return nullptr; }

    std::atomic<unsigned long> inputThread{0};
    std::atomic<unsigned long> resultThread{0};
    std::atomic<int> failures{0};
    vexa::Semaphore done;
};

vexa::VexaFakeDevice::Settings noLatency() {
    vexa::VexaFakeDevice::Settings s;
    s.allocGraphLatencyMs = 0;
    s.loadTensorLatencyMs = 0;
    s.getResultLatencyMs = 0;
    s.latencyStddev = 0;
    return s;
}

TEST(DeviceHopTest, ATaskCostsTheWorkerThreadsNoAllocationOnceWarm) {
    if (!vexa_test::kCounting) {
        GTEST_SKIP() << "allocations are not counted under a sanitizer";
    }
    CountingTasks tasks;
    auto master = std::make_shared<vexa::VexaFakeDevice>("Fake0", noLatency());
    ASSERT_EQ(0, master->openDevice());
    GraphPtr graph = vexa_test::makeTestGraph(1);
    auto worker = std::make_unique<vexa::SlaveWorker>("WtFake0S0", WorkThreadRef{}, master->clone(), 4, &tasks);
    ASSERT_EQ(0, worker->enqueueLoadGraph(graph).get());

    // One task at a time, as a sync client sends them. Task ids of several
    // digits: a name built from one would not fit a short string.
    auto runOne = [&](unsigned long id) {
        TaskPtr task = vexa_test::makeTestTask(id, graph);
        worker->enqueueLoadTensor(task);
        tasks.done.wait();
    };
    const unsigned long warmUp = 100;
    const unsigned long measured = 1000;
    unsigned long id = 100000;
    for (unsigned long i = 0; i < warmUp; ++i) {
        runOne(++id);
    }
    const unsigned long inputBefore = tasks.inputThread.load();
    const unsigned long resultBefore = tasks.resultThread.load();
    for (unsigned long i = 0; i < measured; ++i) {
        runOne(++id);
    }
    const double inputPerTask = static_cast<double>(tasks.inputThread.load() - inputBefore) / measured;
    const double resultPerTask = static_cast<double>(tasks.resultThread.load() - resultBefore) / measured;
    worker.reset();

    EXPECT_EQ(0, tasks.failures.load());
    // The counters' time-stamp lists grow by a block now and then; anything
    // done per task would count 1 or more.
    EXPECT_LT(inputPerTask, 0.2);
    EXPECT_LT(resultPerTask, 0.2);
}

}  // namespace
