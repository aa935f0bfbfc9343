// Device scheduling end to end on simulated devices, in process: a squeeze2
// scheduler running on its own thread over three work threads, with a task
// side that sets each graph's waiting tasks (and so its demand). Shows how
// the devices are shared as demand moves, and that every load, unload and
// removal of a device is answered exactly once whatever happens meanwhile.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "service/src/DeviceSchedulerFactory.h"
#include "service/src/DeviceSchedulerSqueeze2.h"
#include "service/src/ServiceConfigParser.h"
#include "service/src/VexaFakeDevice.h"
#include "service/src/VexaGraph.h"
#include "service/src/WorkThread.h"
#include "tests/common/GraphCacheDevice.h"
#include "tests/common/FakeTaskManager.h"
#include "tests/common/ScriptedDevice.h"
#include "tests/common/TempDir.h"
#include "tests/common/TestWait.h"
#include "tests/common/WorkerTestHelpers.h"

namespace {

using vexa::DeviceSchedulerBase;
using vexa::GraphPtr;
using vexa::WorkThread;
using vexa::WorkThreadPtr;
using vexa_test::DeviceOp;
using vexa_test::DeviceScript;
using vexa_test::eventually;
using vexa_test::FakeTaskManager;
using vexa_test::GraphCacheDevice;
using vexa_test::makeTestGraph;
using vexa_test::TmCall;
using vexa_test::useServiceConfig;

constexpr int kScheduleIntervalMs = 50;
// Inference time given to every graph: one device serves 20 waiting tasks.
constexpr float kInferenceMs = 100;
constexpr unsigned kTasksPerDevice = 20;

// How often each graph and work thread was answered, by id and serial, so
// that the record keeps nothing alive.
class AnswerCounts {
public:
    DeviceSchedulerBase::Reports reports() {
        return {[this](GraphPtr graph, int code) {
                    std::lock_guard<std::mutex> lock(mutex_);
                    ++loads_[graph->getId()];
                    codes_[graph->getId()] = code;
                },
                [this](GraphPtr graph) {
                    std::lock_guard<std::mutex> lock(mutex_);
                    ++unloads_[graph->getId()];
                },
                [this](WorkThreadPtr worker) {
                    std::lock_guard<std::mutex> lock(mutex_);
                    ++removed_[worker->getSerial()];
                }};
    }
    int loads(const GraphPtr& graph) { return count(loads_, graph->getId()); }
    int code(const GraphPtr& graph) { return count(codes_, graph->getId()); }
    int unloads(const GraphPtr& graph) { return count(unloads_, graph->getId()); }
    int removed(const WorkThreadPtr& worker) { return count(removed_, worker->getSerial()); }

private:
    template <typename Key>
    int count(const std::map<Key, int>& table, Key key) {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = table.find(key);
        return it != table.end() ? it->second : 0;
    }

    std::mutex mutex_;
    std::map<unsigned long, int> loads_;
    std::map<unsigned long, int> codes_;
    std::map<unsigned long, int> unloads_;
    std::map<uint64_t, int> removed_;
};

// The task side as the scheduler reads it: waiting tasks come in and go out
// through the graph's own counters; the demand follows from them and the
// inference time.
void setWaitingTasks(const GraphPtr& graph, unsigned tasks) {
    while (graph->getNumWaitTasks() < tasks) {
        graph->updateFpsIn();
    }
    while (graph->getNumWaitTasks() > tasks) {
        graph->updateFpsOut();
    }
}

void setDemand(const GraphPtr& graph, unsigned devices) {
    setWaitingTasks(graph, devices * kTasksPerDevice);
}

GraphPtr timedGraph(unsigned long id, const std::string& name) {
    GraphPtr graph = makeTestGraph(id, name);
    graph->updateInferenceTime(kInferenceMs);
    return graph;
}

// Work threads, a scheduler over them and the records; the fake task
// manager confirms withdrawn requests for work, as unloads need.
struct Cluster {
    Cluster() { vexa_test::confirmWithdrawals(tm); }
    ~Cluster() {
        if (script != nullptr) {
            script->release(DeviceOp::Allocate);
        }
        scheduler.reset();
        workers.clear();
        tm.drainHooks();
    }

    void addFakeDevices(int n) {
        vexa::VexaFakeDevice::Settings quick;
        quick.allocGraphLatencyMs = 0;
        quick.loadTensorLatencyMs = 0;
        quick.getResultLatencyMs = 0;
        quick.latencyStddev = 0;
        for (int i = 0; i < n; ++i) {
            const std::string name = "Fake" + std::to_string(i);
            auto master = std::make_shared<vexa::VexaFakeDevice>(name, quick);
            ASSERT_EQ(0, master->openDevice());
            workers.push_back(WorkThread::create(name, master, 2, &tm));
        }
    }
    // Caching scripted devices that share one script, so a test can hold
    // every allocation.
    void addScriptedDevices(int n) {
        script = std::make_shared<DeviceScript>();
        for (int i = 0; i < n; ++i) {
            const std::string name = "Dev" + std::to_string(i);
            workers.push_back(WorkThread::create(name, std::make_shared<GraphCacheDevice>(name, script), 2, &tm));
        }
    }
    // Made by the factory (so already started), with the first `devices`
    // work threads, or all.
    void startSqueeze2(size_t devices = SIZE_MAX) {
        scheduler = vexa::DeviceSchedulerFactory().createScheduler("squeeze2", answers.reports());
        ASSERT_NE(nullptr, scheduler);
        scheduler->setScheduleInterval(kScheduleIntervalMs);
        for (size_t i = 0; i < workers.size() && i < devices; ++i) {
            scheduler->addWorker(workers[i]);
        }
    }

    // Work threads holding `graph`.
    int holders(const GraphPtr& graph) {
        int n = 0;
        for (const WorkThreadPtr& worker : workers) {
            n += worker->getGraphs().count(graph) != 0 ? 1 : 0;
        }
        return n;
    }
    // References to `graph` that the fake task manager keeps in its record.
    long taskManagerRefs(const GraphPtr& graph) {
        long n = 0;
        for (int kind = TmCall::ScheduleTaskDone; kind <= TmCall::DescheduleWorker; ++kind) {
            for (const TmCall& call : tm.calls(static_cast<TmCall::Kind>(kind))) {
                n += call.graph == graph ? 1 : 0;
            }
        }
        return n;
    }
    // Nothing but the test and the task manager's record holds `graph`.
    bool released(const GraphPtr& graph) {
        return eventually([&] { return graph.use_count() == 1 + taskManagerRefs(graph); });
    }

    FakeTaskManager tm;
    AnswerCounts answers;
    std::shared_ptr<DeviceScript> script;
    std::vector<WorkThreadPtr> workers;
    vexa::DeviceSchedulerRunner scheduler;
};

class DeviceSchedulingTest : public testing::Test {
protected:
    void SetUp() override {
        // Rates over a short window, so that a burst of arrivals is soon
        // forgotten and the demand follows the waiting tasks.
        useServiceConfig(R"({"debug_settings": {"info_printer": {"fps_buffer": 20}}})");
    }
};

TEST_F(DeviceSchedulingTest, DevicesAreSharedByDemandAndIdleGraphsSwitchedOut) {
    Cluster c;
    c.addFakeDevices(3);
    c.startSqueeze2();
    GraphPtr a = timedGraph(1, "A");
    GraphPtr b = timedGraph(2, "B");

    // Alone and busy: A spreads over every device.
    setDemand(a, 3);
    c.scheduler->loadGraph(a, {});
    ASSERT_TRUE(eventually([&] { return c.holders(a) == 3; }));
    ASSERT_TRUE(eventually([&] { return c.answers.loads(a) == 1; }));
    EXPECT_EQ(0, c.answers.code(a));

    // B arrives with a third of the work: it gets one device of the three.
    setDemand(b, 1);
    setDemand(a, 2);
    c.scheduler->loadGraph(b, {});
    ASSERT_TRUE(eventually([&] { return c.holders(a) == 2 && c.holders(b) == 1; }));
    ASSERT_TRUE(eventually([&] { return c.answers.loads(b) == 1; }));
    EXPECT_EQ(0, c.answers.code(b));

    // B idles until the planner counts it out; when A wants more, B's device
    // goes to A and B is switched out, not unloaded for good.
    setDemand(b, 0);
    ASSERT_TRUE(eventually([&] { return b->isPending(); }));
    setDemand(a, 3);
    ASSERT_TRUE(eventually([&] { return c.holders(a) == 3 && c.holders(b) == 0; }));
    EXPECT_TRUE(b->isPending());
    EXPECT_EQ(0, c.answers.unloads(b));

    // Work for B again: it comes back.
    setDemand(a, 2);
    setDemand(b, 1);
    ASSERT_TRUE(eventually([&] { return c.holders(b) == 1 && c.holders(a) == 2; }));
    EXPECT_FALSE(b->isPending());
    EXPECT_EQ(1, c.answers.loads(b));

    c.scheduler->unloadGraph(a, {});
    c.scheduler->unloadGraph(b, {});
    ASSERT_TRUE(eventually([&] { return c.answers.unloads(a) == 1 && c.answers.unloads(b) == 1; }));
    EXPECT_EQ(0, c.holders(a) + c.holders(b));
    for (const WorkThreadPtr& worker : c.workers) {
        c.scheduler->removeWorker(worker);
    }
    ASSERT_TRUE(eventually([&] {
        int removed = 0;
        for (const WorkThreadPtr& worker : c.workers) {
            removed += c.answers.removed(worker);
        }
        return removed == 3;
    }));
    c.scheduler.reset();
    EXPECT_EQ(1, c.answers.loads(a));
    EXPECT_EQ(1, c.answers.unloads(a));
    for (const WorkThreadPtr& worker : c.workers) {
        EXPECT_EQ(1, c.answers.removed(worker));
        EXPECT_EQ(1, worker.use_count());
    }
    EXPECT_TRUE(c.released(a));
    EXPECT_TRUE(c.released(b));
}

TEST_F(DeviceSchedulingTest, GraphDestroyedWhileItLoadsIsAnsweredOnceEach) {
    for (bool whileTheLoadRuns : {false, true}) {
        Cluster c;
        c.addScriptedDevices(2);
        c.startSqueeze2();
        GraphPtr g = timedGraph(1, "G");
        if (whileTheLoadRuns) {
            c.script->hold(DeviceOp::Allocate);
        }
        c.scheduler->loadGraph(g, {});
        if (whileTheLoadRuns) {
            ASSERT_TRUE(eventually([&] { return c.script->held(DeviceOp::Allocate) >= 1; }));
        }
        // The graph manager frees the graph: the unload follows the load.
        c.scheduler->unloadGraph(g, {});
        c.script->release(DeviceOp::Allocate);

        ASSERT_TRUE(eventually([&] { return c.answers.loads(g) == 1 && c.answers.unloads(g) == 1; }))
            << whileTheLoadRuns;
        EXPECT_TRUE(eventually([&] { return c.holders(g) == 0; }));
        c.scheduler.reset();
        EXPECT_EQ(1, c.answers.loads(g)) << whileTheLoadRuns;
        EXPECT_EQ(1, c.answers.unloads(g)) << whileTheLoadRuns;
        EXPECT_TRUE(c.released(g)) << whileTheLoadRuns;
    }
}

TEST_F(DeviceSchedulingTest, WorkerPluggedOutWhileLoadsRunOnItIsAnsweredOnce) {
    Cluster c;
    c.addScriptedDevices(2);
    c.startSqueeze2();
    WorkThreadPtr gone = c.workers[0];
    GraphPtr g1 = timedGraph(1, "G1");
    GraphPtr g2 = timedGraph(2, "G2");
    c.script->hold(DeviceOp::Allocate);
    c.scheduler->loadGraph(g1, {});
    c.scheduler->loadGraph(g2, {});
    ASSERT_TRUE(eventually([&] { return c.script->held(DeviceOp::Allocate) == 2; }));
    c.scheduler->removeWorker(gone);
    c.script->release(DeviceOp::Allocate);

    ASSERT_TRUE(eventually([&] { return c.answers.removed(gone) == 1; }));
    ASSERT_TRUE(eventually([&] { return c.answers.loads(g1) == 1 && c.answers.loads(g2) == 1; }));
    EXPECT_TRUE(gone->getGraphs().empty());
    c.scheduler->unloadGraph(g1, {});
    c.scheduler->unloadGraph(g2, {});
    ASSERT_TRUE(eventually([&] { return c.answers.unloads(g1) == 1 && c.answers.unloads(g2) == 1; }));
    // The scheduler let go of the work thread it plugged out.
    EXPECT_TRUE(eventually([&] { return gone.use_count() == 2; }));  // `gone` and c.workers

    c.scheduler.reset();
    EXPECT_EQ(1, c.answers.removed(gone));
    EXPECT_EQ(0, c.answers.removed(c.workers[1]));
    EXPECT_EQ(1, c.answers.loads(g1));
    EXPECT_EQ(1, c.answers.loads(g2));
    EXPECT_EQ(0, c.holders(g1) + c.holders(g2));
    EXPECT_TRUE(c.released(g1));
    EXPECT_TRUE(c.released(g2));
}

TEST_F(DeviceSchedulingTest, StopAnswersEveryQueuedRequestOnce) {
    for (bool passRunning : {false, true}) {
        Cluster c;
        c.addScriptedDevices(3);
        GraphPtr loading = timedGraph(1, "Loading");
        GraphPtr queued = timedGraph(2, "Queued");
        GraphPtr unknown = timedGraph(3, "Unknown");
        WorkThreadPtr removed = c.workers[1];
        WorkThreadPtr added = c.workers[2];
        if (passRunning) {
            c.startSqueeze2(2);
            c.script->hold(DeviceOp::Allocate);
            c.scheduler->loadGraph(loading, {});
            ASSERT_TRUE(eventually([&] { return c.script->held(DeviceOp::Allocate) >= 1; }));
        } else {
            c.scheduler = vexa::DeviceSchedulerRunner(
                std::make_unique<vexa::DeviceSchedulerSqueeze2>("DS.Squeeze2", c.answers.reports()));
            c.scheduler->addWorker(c.workers[0]);
            c.scheduler->addWorker(removed);
            c.scheduler->loadGraph(loading, {});
        }
        c.scheduler->loadGraph(queued, {});
        c.scheduler->unloadGraph(unknown, {});
        c.scheduler->removeWorker(removed);
        c.scheduler->addWorker(added);

        std::thread stopper([&] { c.scheduler.reset(); });
        if (passRunning) {
            // Only so that the stop most likely meets the pass still running.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        c.script->release(DeviceOp::Allocate);
        stopper.join();

        for (const GraphPtr* graph : {&loading, &queued}) {
            EXPECT_EQ(1, c.answers.loads(*graph)) << (*graph)->getName() << " " << passRunning;
            EXPECT_EQ(0, c.answers.unloads(*graph));
        }
        EXPECT_EQ(1, c.answers.unloads(unknown)) << passRunning;
        EXPECT_EQ(1, c.answers.removed(removed)) << passRunning;
        EXPECT_EQ(0, c.answers.removed(added)) << passRunning;
        for (const WorkThreadPtr& worker : c.workers) {
            // c.workers, and `removed` or `added`.
            EXPECT_EQ(worker == removed || worker == added ? 2 : 1, worker.use_count());
        }
        c.workers.clear();
        removed.reset();
        added.reset();
        for (const GraphPtr* graph : {&loading, &queued, &unknown}) {
            EXPECT_TRUE(c.released(*graph)) << (*graph)->getName() << " " << passRunning;
        }
    }
}

}  // namespace
