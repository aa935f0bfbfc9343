// Load, unload and plug-out operations over real work threads on scripted
// devices: what they ask of the work thread, their result codes, the wait
// rules, the removal notice of a plug-out, their step lines, and a work
// thread's future that ends in an exception.
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "protocol/VexaError.h"
#include "service/src/ServiceConfigParser.h"
#include "service/src/StatusChangeOperation.h"
#include "service/src/VexaGraph.h"
#include "service/src/WorkThread.h"
#include "tests/common/GraphCacheDevice.h"
#include "tests/common/FakeTaskManager.h"
#include "tests/common/ScriptedDevice.h"
#include "tests/common/TempDir.h"
#include "tests/common/TestWait.h"
#include "tests/common/WorkerTestHelpers.h"
#include "utils/Log.h"
#include "utils/Singleton.h"

namespace {

using vexa::GraphPtr;
using vexa::LoadGraphOperation;
using vexa::PlugoutWorkerOperation;
using vexa::UnloadGraphOperation;
using vexa::WorkThread;
using vexa::WorkThreadPtr;
using vexa_test::DeviceOp;
using vexa_test::DeviceScript;
using vexa_test::eventually;
using vexa_test::FakeTaskManager;
using vexa_test::GraphCache;
using vexa_test::GraphCacheDevice;
using vexa_test::makeTestGraph;

// One work thread "WtDev0" over a caching scripted device (or not ready).
struct StatusChangeRig {
    // With ready false no master device is made, so the work thread gets a null device; the load
    // table relies on this to get VEXA_ERROR_DEVICE_ERROR without any scripted call.
    explicit StatusChangeRig(bool ready = true) {
        vexa_test::confirmWithdrawals(tm);
        std::shared_ptr<vexa::VexaDeviceBase> master;
        if (ready) {
            master = std::make_shared<GraphCacheDevice>("Dev0", script, cache);
        }
        wt = WorkThread::create("Dev0", master, 2, &tm);
    }
    // Both scripted operations are released before the work thread is dropped, so no Allocate or
    // Deallocate is still held while it goes. Hooks are drained last, after the work thread is
    // gone.
    ~StatusChangeRig() {
        script->release(DeviceOp::Allocate);
        script->release(DeviceOp::Deallocate);
        wt.reset();
        tm.drainHooks();
    }

    // Removal notices of plug-outs.
    PlugoutWorkerOperation::RemoveWorkerDone removeDone() {
        // Each call of the returned notice appends the worker it was given. The mutex matters
        // because the plug-out tests call wait on a std::async thread while the test thread reads
        // removedCount.
        return [this](WorkThreadPtr worker) {
            std::lock_guard<std::mutex> lock(mutex);
            removed.push_back(std::move(worker));
        };
    }
    // Takes the same lock as the notice, so the count can be polled while a plug-out wait is still
    // running on another thread.
    size_t removedCount() {
        std::lock_guard<std::mutex> lock(mutex);
        return removed.size();
    }

    FakeTaskManager tm;
    std::shared_ptr<DeviceScript> script = std::make_shared<DeviceScript>();
    std::shared_ptr<GraphCache> cache = std::make_shared<GraphCache>();
    WorkThreadPtr wt;
    std::mutex mutex;
    std::vector<WorkThreadPtr> removed;
};

// Switches the operations' step lines (and the log's process level) on for
// one test.
class StepLines {
public:
    // The current log mask is saved first, so the destructor can put back exactly the level found;
    // LOG_PROCESS is added to it rather than replacing it.
    StepLines() : mask_(vexa::Log::instance()->getMask()) {
        use(R"({"debug_settings": {"debug_process": {"change_operation": "on"}}})");
        vexa::setLogLevel(mask_ | vexa::LOG_PROCESS);
    }
    // Turns the step lines off again and restores the saved mask, so later tests see neither the
    // extra lines nor the raised log level.
    ~StepLines() {
        use(R"({"debug_settings": {"debug_process": {"change_operation": "off"}}})");
        vexa::setLogLevel(mask_);
    }

private:
    static void use(const std::string& json) { vexa_test::useServiceConfig(json); }
    const unsigned mask_;
};

// isOperation is true only when both the request kind and the graph match the operation. A
// plug-out operation answers false for load and unload requests alike.
TEST(StatusChangeOperationTest, IsOperationMatchesKindAndGraph) {
    StatusChangeRig rig;
    GraphPtr graph = makeTestGraph(1);
    GraphPtr other = makeTestGraph(2);
    std::shared_ptr<vexa::StatusChangeOperation> load = LoadGraphOperation::create(graph, rig.wt, 0);
    std::shared_ptr<vexa::StatusChangeOperation> unload = UnloadGraphOperation::create(graph, rig.wt, true);
    std::shared_ptr<vexa::StatusChangeOperation> plugout = PlugoutWorkerOperation::create(rig.wt, rig.removeDone());
    struct Case {
        vexa::StatusChangeOperation* operation;
        const vexa::VexaGraph* graph;
        vexa::StatusChangeRequestType type;
        bool expected;
    };
    const Case cases[] = {
        {load.get(), graph.get(), vexa::REQUEST_LOAD_GRAPH, true},
        {load.get(), graph.get(), vexa::REQUEST_UNLOAD_GRAPH, false},
        {load.get(), other.get(), vexa::REQUEST_LOAD_GRAPH, false},
        {unload.get(), graph.get(), vexa::REQUEST_UNLOAD_GRAPH, true},
        {unload.get(), graph.get(), vexa::REQUEST_LOAD_GRAPH, false},
        {unload.get(), other.get(), vexa::REQUEST_UNLOAD_GRAPH, false},
        {plugout.get(), graph.get(), vexa::REQUEST_LOAD_GRAPH, false},
        {plugout.get(), graph.get(), vexa::REQUEST_UNLOAD_GRAPH, false},
    };
    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
        EXPECT_EQ(cases[i].expected, cases[i].operation->isOperation(cases[i].graph, cases[i].type)) << i;
    }
}

// The rig is built before stdout is captured, so only the create calls' output is counted. Each of
// the five null cases must return nullptr and print exactly one refusal line, which makes five in
// all.
TEST(StatusChangeOperationTest, NullArgumentsAreRefused) {
    StatusChangeRig rig;
    GraphPtr graph = makeTestGraph(1);
    testing::internal::CaptureStdout();
    EXPECT_EQ(nullptr, LoadGraphOperation::create(nullptr, rig.wt, 0));
    EXPECT_EQ(nullptr, LoadGraphOperation::create(graph, nullptr, 0));
    EXPECT_EQ(nullptr, UnloadGraphOperation::create(nullptr, rig.wt, false));
    EXPECT_EQ(nullptr, UnloadGraphOperation::create(graph, nullptr, false));
    EXPECT_EQ(nullptr, PlugoutWorkerOperation::create(nullptr, rig.removeDone()));
    const std::vector<std::string> lines = vexa_test::splitLines(testing::internal::GetCapturedStdout());
    int refusals = 0;
    for (const std::string& line : lines) {
        refusals += line.find("Forbid nullptr as input parameter") != std::string::npos ? 1 : 0;
    }
    EXPECT_EQ(5, refusals);
}

// The result code is the work thread's status; a second wait keeps it.
TEST(StatusChangeOperationTest, LoadResultFollowsTheWorkThread) {
    struct Case {
        const char* name;
        bool ready;
        int allocateStatus;
        int expected;
        size_t cachedAfter;
    };
    const Case cases[] = {
        {"loaded", true, 0, 0, 1},
        {"device refuses", true, -9, -9, 0},
        {"work thread not ready", false, 0, vexa::VEXA_ERROR_DEVICE_ERROR, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StatusChangeRig rig(c.ready);
        rig.script->push(DeviceOp::Allocate, {c.allocateStatus});
        GraphPtr graph = makeTestGraph(1);
        auto load = LoadGraphOperation::create(graph, rig.wt, 3);
        ASSERT_NE(nullptr, load);
        load->execute();
        load->wait();
        EXPECT_EQ(c.expected, load->getRetCode());
        EXPECT_EQ(c.cachedAfter, graph->getCachedDeviceNum());
        if (c.expected == 0) {
            // The priority 3 given to create is what the work thread reports as the graph's
            // runtime priority after a successful load.
            EXPECT_EQ(3, rig.wt->getRuntimePriority(graph.get()));
        }
        // Waiting a second time must not run the load again or change its result code.
        load->wait();
        EXPECT_EQ(c.expected, load->getRetCode());
    }
}

// Without execute, wait returns at once with result code 0, and the device is never asked to
// allocate or deallocate.
TEST(StatusChangeOperationTest, WaitBeforeExecuteReturnsAtOnce) {
    StatusChangeRig rig;
    GraphPtr graph = makeTestGraph(1);
    auto load = LoadGraphOperation::create(graph, rig.wt, 0);
    auto unload = UnloadGraphOperation::create(graph, rig.wt, false);
    load->wait();
    unload->wait();
    EXPECT_EQ(0, load->getRetCode());
    EXPECT_EQ(0, unload->getRetCode());
    EXPECT_EQ(0, rig.script->calls(DeviceOp::Allocate));
    EXPECT_EQ(0, rig.script->calls(DeviceOp::Deallocate));
}

// The keepCached flag reaches the device; wait blocks until the device is
// done.
TEST(StatusChangeOperationTest, UnloadPassesKeepCachedAndWaitsForTheDevice) {
    for (bool keepCached : {true, false}) {
        SCOPED_TRACE(keepCached);
        StatusChangeRig rig;
        GraphPtr graph = makeTestGraph(1);
        // The graph is loaded through the work thread directly, with its future waited on, so the
        // unload under test has something to release.
        ASSERT_EQ(0, rig.wt->enqueueLoadGraph(graph, 0).get());
        // Holding Deallocate keeps the device call open, so the test can see that wait is still
        // blocked while the device works.
        rig.script->hold(DeviceOp::Deallocate);
        auto unload = UnloadGraphOperation::create(graph, rig.wt, keepCached);
        unload->execute();
        std::future<void> waited = std::async(std::launch::async, [&] { unload->wait(); });
        ASSERT_TRUE(eventually([&] { return rig.script->held(DeviceOp::Deallocate) == 1; }));
        // A timeout after 20 ms shows the waiter is still blocked on the held call rather than
        // having returned early.
        EXPECT_EQ(std::future_status::timeout, waited.wait_for(std::chrono::milliseconds(20)));
        rig.script->release(DeviceOp::Deallocate);
        waited.get();
        EXPECT_EQ(0, unload->getRetCode());
        // Exactly one release reached the cache, and it carried the keepCached value given to the
        // operation.
        EXPECT_EQ(std::vector<bool>{keepCached}, rig.cache->keepCachedFlags());
        EXPECT_TRUE(rig.wt->getGraphs().empty());
    }
}

TEST(StatusChangeOperationTest, UnloadStatusIsTheDevicesStatus) {
    StatusChangeRig rig;
    GraphPtr graph = makeTestGraph(1);
    ASSERT_EQ(0, rig.wt->enqueueLoadGraph(graph, 0).get());
    // The -7 queued for the next Deallocate is the status the unload must report as its result
    // code.
    rig.script->push(DeviceOp::Deallocate, {-7});
    auto unload = UnloadGraphOperation::create(graph, rig.wt, true);
    unload->execute();
    unload->wait();
    EXPECT_EQ(-7, unload->getRetCode());
}

// A release that throws on the device leaves an exception in the work
// thread's future: the operation turns it into a device error and the caller
// goes on.
TEST(StatusChangeOperationTest, AFutureEndingInAnExceptionIsADeviceError) {
    StatusChangeRig rig;
    GraphPtr graph = makeTestGraph(1);
    rig.cache->throwOnRelease = true;
    // Not held by a slave worker: released through the master device.
    auto unload = UnloadGraphOperation::create(graph, rig.wt, false);
    unload->execute();
    // The exception thrown by the release must stay inside the operation: wait returns normally
    // and the result code becomes a device error.
    EXPECT_NO_THROW(unload->wait());
    EXPECT_EQ(vexa::VEXA_ERROR_DEVICE_ERROR, unload->getRetCode());
}

TEST(StatusChangeOperationTest, PlugoutUnloadsEveryGraphUncachedBeforeTheNotice) {
    StatusChangeRig rig;
    GraphPtr first = makeTestGraph(1);
    GraphPtr second = makeTestGraph(2);
    ASSERT_EQ(0, rig.wt->enqueueLoadGraph(first, 0).get());
    ASSERT_EQ(0, rig.wt->enqueueLoadGraph(second, 0).get());
    // Holding Deallocate stops the first of the two unloads on the device, so the test can check
    // that no notice is sent while it is pending.
    rig.script->hold(DeviceOp::Deallocate);
    auto plugout = PlugoutWorkerOperation::create(rig.wt, rig.removeDone());
    plugout->execute();
    std::future<void> waited = std::async(std::launch::async, [&] { plugout->wait(); });
    // The unloads run one at a time; no notice while either is pending.
    ASSERT_TRUE(eventually([&] { return rig.script->held(DeviceOp::Deallocate) == 1; }));
    // While one unload is held, the removal notice must not have been sent yet.
    EXPECT_EQ(0u, rig.removedCount());
    rig.script->release(DeviceOp::Deallocate);
    waited.get();
    EXPECT_EQ(1u, rig.removedCount());
    EXPECT_EQ(rig.wt, rig.removed.front());
    // Both graphs were released with keepCached false, one call per graph, and afterwards neither
    // graph is cached on any device.
    EXPECT_EQ((std::vector<bool>{false, false}), rig.cache->keepCachedFlags());
    EXPECT_TRUE(rig.wt->getGraphs().empty());
    EXPECT_EQ(0u, first->getCachedDeviceNum());
    EXPECT_EQ(0u, second->getCachedDeviceNum());
    EXPECT_EQ(0, plugout->getRetCode());
}

// Without graphs, or before execute, each wait sends one notice at once.
TEST(StatusChangeOperationTest, PlugoutTellsOnEveryWait) {
    // A plug-out that is never executed still sends its notice on wait. After execute with no
    // graphs, each wait sends one more, so three waits give three notices and no Deallocate call.
    StatusChangeRig rig;
    auto early = PlugoutWorkerOperation::create(rig.wt, rig.removeDone());
    early->wait();
    EXPECT_EQ(1u, rig.removedCount());
    auto plugout = PlugoutWorkerOperation::create(rig.wt, rig.removeDone());
    plugout->execute();
    plugout->wait();
    EXPECT_EQ(2u, rig.removedCount());
    plugout->wait();
    EXPECT_EQ(3u, rig.removedCount());
    EXPECT_EQ(0, rig.script->calls(DeviceOp::Deallocate));
}

// StepLines is set up before the rig and before capture begins, so every operation below prints
// its step lines into the captured output.
TEST(StatusChangeOperationTest, StepLines) {
    StepLines on;
    StatusChangeRig rig;
    GraphPtr graph = makeTestGraph(1, "net");
    testing::internal::CaptureStdout();
    auto load = LoadGraphOperation::create(graph, rig.wt, 0);
    load->execute();
    load->wait();
    auto unload = UnloadGraphOperation::create(graph, rig.wt, true);
    unload->execute();
    unload->wait();
    // The graph is loaded again directly through the work thread, so the plug-out has a graph to
    // unload and prints its reset-device lines.
    ASSERT_EQ(0, rig.wt->enqueueLoadGraph(graph, 0).get());
    auto plugout = PlugoutWorkerOperation::create(rig.wt, rig.removeDone());
    plugout->execute();
    plugout->wait();
    const std::string out = testing::internal::GetCapturedStdout();
    const char* expected[] = {
        "load [net] to [WtDev0]",
        "wait load [net] to [WtDev0] done",
        "load [net] to [WtDev0] done, retCode=0",
        "unload [net] from [WtDev0]",
        "wait unload [net] from [WtDev0] done",
        "unload [net] from [WtDev0] done, retCode=0",
        "unload [net] from reset device [WtDev0]",
        "wait unload [net] from reset device [WtDev0] done",
        "tell DM to delete reset device [WtDev0]",
    };
    // Each expected line is searched for from where the last one was found, so the lines must
    // appear in this order. A missing line leaves from unchanged, so the lines after it are still
    // checked.
    size_t from = 0;
    for (const char* line : expected) {
        size_t at = out.find(line, from);
        EXPECT_NE(std::string::npos, at) << line;
        from = at == std::string::npos ? from : at;
    }
}

// A load request carries its graph and config and no worker; a remove-worker request carries only
// its worker and an empty config.
TEST(StatusChangeOperationTest, RequestCarriesWhatItNames) {
    StatusChangeRig rig;
    GraphPtr graph = makeTestGraph(1);
    vexa::StatusChangeRequest load(vexa::REQUEST_LOAD_GRAPH, graph, {{"DeviceTag", "a"}});
    EXPECT_EQ(vexa::REQUEST_LOAD_GRAPH, load.getType());
    EXPECT_EQ(graph, load.getGraph());
    EXPECT_EQ(nullptr, load.getWorker());
    EXPECT_EQ("a", load.getConfig().at("DeviceTag"));
    vexa::StatusChangeRequest remove(vexa::REQUEST_REMOVE_WORKER, rig.wt);
    EXPECT_EQ(rig.wt, remove.getWorker());
    EXPECT_EQ(nullptr, remove.getGraph());
    EXPECT_TRUE(remove.getConfig().empty());
}

}  // namespace
