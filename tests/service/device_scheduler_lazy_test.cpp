// The tag, stream, bypass and SGAD device schedulers over real work threads
// on caching scripted devices. Most tests run passes on the test's thread
// (the scheduling thread is never started) and read the plan of each pass,
// what the devices hold and who was answered; the last ones run the
// schedulers' own threads through the factory.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "protocol/VexaError.h"
#include "service/src/DeviceSchedulerByPass.h"
#include "service/src/DeviceSchedulerFactory.h"
#include "service/src/DeviceSchedulerSGAD.h"
#include "service/src/DeviceSchedulerStream.h"
#include "service/src/DeviceSchedulerTag.h"
#include "service/src/StatusChangeOperation.h"
#include "service/src/VexaGraph.h"
#include "service/src/WorkThread.h"
#include "tests/common/FakeTaskManager.h"
#include "tests/common/GraphCacheDevice.h"
#include "tests/common/SchedulerAnswers.h"
#include "tests/common/ScriptedDevice.h"
#include "tests/common/TestWait.h"
#include "tests/common/ThreadCount.h"
#include "tests/common/WorkerTestHelpers.h"
#include "utils/Log.h"
#include "tests/service/support/ServiceTestHelpers.h"

namespace {

using vexa::DeviceSchedulerBase;
using vexa::GraphPlacementConfig;
using vexa::GraphPtr;
using vexa::WorkThread;
using vexa::WorkThreadPtr;
using vexa_test::DeviceOp;
using vexa_test::DeviceScript;
using vexa_test::eventually;
using vexa_test::FakeTaskManager;
using vexa_test::GraphCacheDevice;
using vexa_test::makeTestGraph;

using Texts = std::vector<std::string>;
using Codes = std::vector<int>;
constexpr int kNoDevice = vexa::VEXA_ERROR_NO_DEVICE_FOR_GRAPH;

// A scheduler whose passes the test runs, one at a time, as its thread would.
template <class Scheduler>
class Stepper : public Scheduler {
public:
    Stepper(const char* name, DeviceSchedulerBase::Reports reports) : Scheduler(name, std::move(reports)) {}

    // One pass; its plan: "load <graph> <worker>", "unload <graph> <worker>",
    // "plugout <worker>", in plan order.
    Texts pass() {
        this->updateChangeRequest();
        this->storeChangeRequests();
        this->collectAndClassify();
        Texts plan;
        if (this->mapResource()) {
            plan = vexa_test::planTexts(this->changeOperations);
            this->commitChangeOperation();
            this->processChangeOperationResult();
        }
        this->idleWorkers.clear();
        this->graphHolders.clear();
        return plan;
    }
};

// Work threads "Wt<name>" on caching devices, a scheduler over them and its
// answers. Step lines are on, so their texts can be read.
template <class Scheduler>
struct LazySchedulerRig {
    explicit LazySchedulerRig(const char* name) {
        vexa_test::confirmWithdrawals(tm);
        vexa_test::useServiceConfig(R"({"debug_settings": {"debug_process": {"device_scheduler": "on"}}})");
        mask = vexa::Log::instance()->getMask();
        vexa::setLogLevel(mask | vexa::LOG_PROCESS);
        scheduler = std::make_unique<Stepper<Scheduler>>(name, answers.reports());
    }
    ~LazySchedulerRig() {
        for (const auto& script : scripts) {
            script->release(DeviceOp::Allocate);
        }
        scheduler.reset();
        workers.clear();
        tm.drainHooks();
        vexa::setLogLevel(mask);
        vexa_test::useServiceConfig(R"({"debug_settings": {"debug_process": {"device_scheduler": "off"}}})");
    }
    WorkThreadPtr device(const std::string& name) {
        scripts.push_back(std::make_shared<DeviceScript>());
        workers.push_back(WorkThread::create(name, std::make_shared<GraphCacheDevice>(name, scripts.back()), 2, &tm));
        return workers.back();
    }
    // Devices added to the scheduler, with one pass to take them.
    std::vector<WorkThreadPtr> devices(const std::vector<std::string>& names) {
        std::vector<WorkThreadPtr> out;
        for (const std::string& name : names) {
            out.push_back(device(name));
            scheduler->addWorker(out.back());
        }
        scheduler->pass();
        return out;
    }
    Stepper<Scheduler>& s() { return *scheduler; }
    // Whether the graph `watch` names goes once the task side's record of
    // calls (which holds graphs) is dropped.
    bool released(const std::weak_ptr<vexa::VexaGraph>& watch) {
        // The task side hears of an unload after its status came back.
        return eventually([&] {
            tm.drainHooks();
            tm.clearCalls();
            return watch.expired();
        });
    }
    // Drops the test's hold on `graph`, then offers a new device: a graph
    // the scheduler has forgotten is neither placed on it nor kept alive.
    void expectForgotten(GraphPtr& graph) {
        std::weak_ptr<vexa::VexaGraph> watch = graph;
        graph.reset();
        s().addWorker(device("B"));
        EXPECT_EQ(Texts{}, s().pass());
        EXPECT_TRUE(released(watch));
    }
    // The pass's output, and its plan in `plan`.
    std::string capturePass(Texts& plan) {
        testing::internal::CaptureStdout();
        plan = scheduler->pass();
        return testing::internal::GetCapturedStdout();
    }

    FakeTaskManager tm;
    vexa_test::SchedulerAnswers answers;
    unsigned mask = 0;
    std::vector<std::shared_ptr<DeviceScript>> scripts;
    std::vector<WorkThreadPtr> workers;
    std::unique_ptr<Stepper<Scheduler>> scheduler;
};

GraphPtr graphWithTag(unsigned long id, const std::string& tag) {
    GraphPtr graph = makeTestGraph(id, "G" + std::to_string(id));
    graph->setTag(tag);
    return graph;
}

GraphPtr graphWithStream(unsigned long id, const std::string& stream) {
    GraphPtr graph = makeTestGraph(id, "G" + std::to_string(id));
    graph->setStreamId(stream);
    return graph;
}

GraphPtr graph(unsigned long id) {
    return makeTestGraph(id, "G" + std::to_string(id));
}

// ---- Tag ----

using TagRig = LazySchedulerRig<vexa::DeviceSchedulerTag>;

void setTags(TagRig& rig, std::map<std::string, unsigned long> tags) {
    rig.s().setTagMap(tags);
}

TEST(DeviceSchedulerTagTest, HeadcountSharesTheIdleDevices) {
    TagRig rig("DS.Tag");
    setTags(rig, {{"T", 3}});
    auto w = rig.devices({"A", "B", "C", "D"});
    GraphPtr g = graphWithTag(1, "T");
    rig.s().loadGraph(g, {});
    Texts plan;
    std::string out = rig.capturePass(plan);
    EXPECT_EQ((Texts{"load G1 WtA", "load G1 WtB", "load G1 WtC"}), plan);
    EXPECT_TRUE(vexa_test::contains(out, "[DS.Tag] NEW LoadGraphOperation(graph=G1 graphTag=T worker=WtA)")) << out;
    EXPECT_EQ(Codes{0}, rig.answers.loads(1));
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ("T", w[i]->getGraphTag());
    }
    EXPECT_TRUE(w[3]->getGraphs().empty());

    // Headcount used up: a second graph of T gets nothing, and its failure
    // ends T's pending graph, so a device given back later stays idle.
    GraphPtr second = graphWithTag(2, "T");
    rig.s().loadGraph(second, {});
    out = rig.capturePass(plan);
    EXPECT_TRUE(plan.empty());
    EXPECT_TRUE(vexa_test::contains(out, "Error: no headcount for graph tag 'T'")) << out;
    EXPECT_EQ(Codes{kNoDevice}, rig.answers.loads(2));
    rig.s().removeWorker(w[0]);
    EXPECT_EQ((Texts{"plugout WtA"}), rig.s().pass());
    EXPECT_EQ(1, rig.answers.removals(w[0]));
}

TEST(DeviceSchedulerTagTest, PendingGraphTakesDevicesAsTheyComeUntilTheHeadcountIsUsed) {
    TagRig rig("DS.Tag");
    setTags(rig, {{"T", 3}});
    auto w = rig.devices({"A"});
    GraphPtr g = graphWithTag(1, "T");
    rig.s().loadGraph(g, {});
    EXPECT_EQ((Texts{"load G1 WtA"}), rig.s().pass());

    WorkThreadPtr b = rig.device("B");
    WorkThreadPtr c = rig.device("C");
    WorkThreadPtr d = rig.device("D");
    rig.s().addWorker(b);
    rig.s().addWorker(c);
    rig.s().addWorker(d);
    EXPECT_EQ((Texts{"load G1 WtB", "load G1 WtC"}), rig.s().pass());
    EXPECT_TRUE(d->getGraphs().empty());

    // Plug-out of a holder gives its headcount back; the next idle device
    // (D, idle since it came) takes G in the same pass.
    rig.s().removeWorker(b);
    EXPECT_EQ((Texts{"plugout WtB", "load G1 WtD"}), rig.s().pass());
    EXPECT_EQ(vexa_test::held({g}), d->getGraphs());
    EXPECT_EQ(Codes{0}, rig.answers.loads(1));
    EXPECT_EQ(1, rig.answers.removals(b));
}

TEST(DeviceSchedulerTagTest, UnloadGivesDevicesAndHeadcountBack) {
    TagRig rig("DS.Tag");
    setTags(rig, {{"T", 2}});
    auto w = rig.devices({"A", "B"});
    GraphPtr g = graphWithTag(1, "T");
    rig.s().loadGraph(g, {});
    rig.s().pass();
    rig.s().unloadGraph(g, {});
    Texts plan;
    std::string out = rig.capturePass(plan);
    EXPECT_EQ((Texts{"unload G1 WtA", "unload G1 WtB"}), plan);
    EXPECT_TRUE(vexa_test::contains(out, "[DS.Tag] NEW UnloadGraphOperation(graph=G1 graphTag=T worker=WtB)")) << out;
    EXPECT_EQ(1, rig.answers.unloads(1));
    EXPECT_EQ("", w[0]->getGraphTag());
    EXPECT_EQ("", w[1]->getGraphTag());

    // Both devices and both heads are free again for the next graph of T.
    GraphPtr next = graphWithTag(2, "T");
    rig.s().loadGraph(next, {});
    EXPECT_EQ((Texts{"load G2 WtA", "load G2 WtB"}), rig.s().pass());
}

TEST(DeviceSchedulerTagTest, LoadsWithoutADevice) {
    struct Case {
        const char* what;
        unsigned long headcount;
        const char* tag;
        int devices;
        const char* line;  // null: no error line
    };
    const Case cases[] = {
        {"tag not configured", 2, "X", 1, "[DS.Tag] Error: invalid graph tag 'X'"},
        {"no headcount", 0, "T", 1, "[DS.Tag] Error: no headcount for graph tag 'T'"},
        {"no idle device", 2, "T", 0, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TagRig rig("DS.Tag");
        setTags(rig, {{"T", c.headcount}});
        for (int i = 0; i < c.devices; ++i) {
            rig.devices({std::string(1, static_cast<char>('A' + i))});
        }
        rig.s().loadGraph(graphWithTag(1, c.tag), {});
        Texts plan;
        std::string out = rig.capturePass(plan);
        EXPECT_TRUE(plan.empty());
        EXPECT_EQ(Codes{kNoDevice}, rig.answers.loads(1));
        if (c.line != nullptr) {
            EXPECT_TRUE(vexa_test::contains(out, c.line)) << out;
        } else {
            EXPECT_FALSE(vexa_test::contains(out, "Error: invalid graph tag")) << out;
            EXPECT_FALSE(vexa_test::contains(out, "Error: no headcount")) << out;
        }
    }
}

// A load the device refuses: answered with the device's code; the device and
// the headcount come back for the next graph of the tag.
TEST(DeviceSchedulerTagTest, FailedLoadGivesBackWhatItTook) {
    TagRig rig("DS.Tag");
    setTags(rig, {{"T", 1}});
    auto w = rig.devices({"A"});
    rig.scripts[0]->push(DeviceOp::Allocate, {-9});
    rig.s().loadGraph(graphWithTag(1, "T"), {});
    EXPECT_EQ((Texts{"load G1 WtA"}), rig.s().pass());
    EXPECT_EQ(Codes{-9}, rig.answers.loads(1));
    rig.s().loadGraph(graphWithTag(2, "T"), {});
    EXPECT_EQ((Texts{"load G2 WtA"}), rig.s().pass());
    EXPECT_EQ(Codes{0}, rig.answers.loads(2));
}

// No pending graph outlives its unload or its failed load: a device that
// comes later gets nothing, and the scheduler holds no reference.
TEST(DeviceSchedulerTagTest, PendingGraphIsDroppedByUnloadAndFailure) {
    for (bool failed : {false, true}) {
        SCOPED_TRACE(failed ? "failed load" : "unload");
        TagRig rig("DS.Tag");
        setTags(rig, {{"T", 3}});
        rig.devices({"A"});
        GraphPtr g = graphWithTag(1, "T");
        if (failed) {
            rig.scripts[0]->push(DeviceOp::Allocate, {-9});
        }
        rig.s().loadGraph(g, {});
        rig.s().pass();
        if (!failed) {
            rig.s().unloadGraph(g, {});
            rig.s().pass();
            EXPECT_EQ(1, rig.answers.unloads(1));
        }
        rig.expectForgotten(g);
    }
}

// ---- Stream ----

using StreamRig = LazySchedulerRig<vexa::DeviceSchedulerStream>;

TEST(DeviceSchedulerStreamTest, EachLoadTakesADeviceOfItsOwn) {
    StreamRig rig("DS.Stream");
    auto w = rig.devices({"A", "B"});
    for (unsigned long id = 1; id <= 3; ++id) {
        rig.s().loadGraph(graphWithStream(id, "s" + std::to_string(id)), {});
    }
    Texts plan;
    std::string out = rig.capturePass(plan);
    EXPECT_EQ((Texts{"load G1 WtA", "load G2 WtB"}), plan);
    EXPECT_TRUE(vexa_test::contains(out, "[DS.Stream] NEW LoadGraphOperation(graph=G1 streamId=s1 worker=WtA)")) << out;
    EXPECT_EQ("s1", w[0]->getStreamId());
    EXPECT_EQ("s2", w[1]->getStreamId());
    EXPECT_EQ(Codes{0}, rig.answers.loads(1));
    EXPECT_EQ(Codes{0}, rig.answers.loads(2));
    EXPECT_EQ(Codes{kNoDevice}, rig.answers.loads(3));
}

TEST(DeviceSchedulerStreamTest, UnloadFreesTheDeviceWhichKeepsItsStreamId) {
    StreamRig rig("DS.Stream");
    auto w = rig.devices({"A"});
    GraphPtr g = graphWithStream(1, "s1");
    rig.s().loadGraph(g, {});
    rig.s().pass();
    rig.s().unloadGraph(g, {});
    rig.s().unloadGraph(graphWithStream(2, "s2"), {});  // held nowhere
    Texts plan;
    std::string out = rig.capturePass(plan);
    EXPECT_EQ((Texts{"unload G1 WtA"}), plan);
    EXPECT_TRUE(vexa_test::contains(out, "[DS.Stream] Error: cannot find loaded graph G2")) << out;
    EXPECT_EQ(1, rig.answers.unloads(1));
    EXPECT_EQ(1, rig.answers.unloads(2));
    EXPECT_EQ("s1", w[0]->getStreamId());
    rig.s().loadGraph(graphWithStream(3, "s3"), {});
    EXPECT_EQ((Texts{"load G3 WtA"}), rig.s().pass());
    EXPECT_EQ("s3", w[0]->getStreamId());
}

TEST(DeviceSchedulerStreamTest, PluggedOutGraphWaitsForTheNextIdleDevice) {
    StreamRig rig("DS.Stream");
    auto w = rig.devices({"A"});
    GraphPtr g = graphWithStream(1, "s1");
    rig.s().loadGraph(g, {});
    rig.s().pass();
    rig.s().removeWorker(w[0]);
    EXPECT_EQ((Texts{"plugout WtA"}), rig.s().pass());
    EXPECT_EQ(1, rig.answers.removals(w[0]));
    WorkThreadPtr b = rig.device("B");
    rig.s().addWorker(b);
    EXPECT_EQ((Texts{"load G1 WtB"}), rig.s().pass());
    EXPECT_EQ(vexa_test::held({g}), b->getGraphs());
    // The restore is not a load request: only the first load was answered.
    EXPECT_EQ(Codes{0}, rig.answers.loads(1));
}

TEST(DeviceSchedulerStreamTest, UnloadedGraphIsNotRestored) {
    StreamRig rig("DS.Stream");
    auto w = rig.devices({"A"});
    GraphPtr g = graphWithStream(1, "s1");
    rig.s().loadGraph(g, {});
    rig.s().pass();
    rig.s().removeWorker(w[0]);
    rig.s().pass();
    rig.s().unloadGraph(g, {});
    rig.s().pass();
    EXPECT_EQ(1, rig.answers.unloads(1));
    rig.expectForgotten(g);
}

// ---- Bypass ----

using ByPassRig = LazySchedulerRig<vexa::DeviceSchedulerByPass>;

GraphPlacementConfig onTag(const std::string& tag, int priority = 0) {
    return {{"DeviceTag", tag}, {"RuntimePriority", std::to_string(priority)}};
}

TEST(DeviceSchedulerByPassTest, OneDevicePerTag) {
    ByPassRig rig("DS.ByPass");
    auto w = rig.devices({"A", "B"});
    GraphPtr g1 = graph(1);
    GraphPtr g2 = graph(2);
    rig.s().loadGraph(g2, onTag("A", 2));
    rig.s().loadGraph(g1, onTag("A", 1));
    EXPECT_EQ((Texts{"load G1 WtA", "load G2 WtA"}), rig.s().pass());
    EXPECT_EQ("A", w[0]->getDeviceTag());
    EXPECT_EQ(vexa_test::held({g1, g2}), w[0]->getGraphs());
    EXPECT_EQ(1, w[0]->getRuntimePriority(g1.get()));
    EXPECT_EQ(2, w[0]->getRuntimePriority(g2.get()));
    EXPECT_TRUE(w[1]->getGraphs().empty());

    // Already there: nothing to do, answered loaded.
    rig.s().loadGraph(g1, onTag("A"));
    EXPECT_EQ(Texts{}, rig.s().pass());
    EXPECT_EQ((Codes{0, 0}), rig.answers.loads(1));

    // A new tag takes the other device.
    rig.s().loadGraph(g1, onTag("B"));
    EXPECT_EQ((Texts{"load G1 WtB"}), rig.s().pass());
    EXPECT_EQ("B", w[1]->getDeviceTag());
}

TEST(DeviceSchedulerByPassTest, PriorityUpdateReachesTheLoadedGraph) {
    ByPassRig rig("DS.ByPass");
    auto w = rig.devices({"A"});
    GraphPtr g = graph(1);
    rig.s().loadGraph(g, onTag("A", 1));
    rig.s().pass();
    GraphPlacementConfig update = onTag("A", 7);
    update["UpdateRuntimePriority"] = "True";
    rig.s().loadGraph(g, update);
    Texts plan;
    std::string out = rig.capturePass(plan);
    EXPECT_TRUE(plan.empty());
    EXPECT_TRUE(vexa_test::contains(out, "[DS.ByPass] Update runtimePriority of worker(WtA): 1 -> 7")) << out;
    EXPECT_EQ(7, w[0]->getRuntimePriority(g.get()));
    EXPECT_EQ((Codes{0, 0}), rig.answers.loads(1));
}

// Requests that place nothing: their log line, the answer, and the priority
// the graph keeps on the device of tag A (where it holds priority 1).
TEST(DeviceSchedulerByPassTest, RequestsThatPlaceNothing) {
    struct Case {
        const char* what;
        GraphPlacementConfig config;
        bool loadedBefore;
        const char* line;
        int code;
    };
    const Case cases[] = {
        {"no device tag",
         {{"RuntimePriority", "1"}},
         false,
         "[DS.ByPass] Warn: must specify deviceTag when load graph",
         kNoDevice},
        {"empty device tag", {{"DeviceTag", ""}}, false, "Warn: must specify deviceTag when load graph", kNoDevice},
        {"update without priority",
         {{"DeviceTag", "A"}, {"UpdateRuntimePriority", "True"}},
         true,
         "[DS.ByPass] Error: must specify runtimePriority when updating runtimePriority",
         0},
        {"update of an unknown tag",
         {{"DeviceTag", "Z"}, {"UpdateRuntimePriority", "True"}, {"RuntimePriority", "5"}},
         true,
         "[DS.ByPass] Error: cannot find device with deviceTag(Z)",
         0},
        {"update of a graph not on the device",
         {{"DeviceTag", "A"}, {"UpdateRuntimePriority", "True"}, {"RuntimePriority", "5"}},
         false,
         "[DS.ByPass] Error: graph(G2) has not been loaded on device with deviceTag(A) yet",
         kNoDevice},
        {"update with a priority that is no number",
         {{"DeviceTag", "A"}, {"UpdateRuntimePriority", "True"}, {"RuntimePriority", "5x"}},
         true,
         "[DS.ByPass] Error: invalid runtimePriority '5x'",
         0},
        {"update with a priority out of range",
         {{"DeviceTag", "A"}, {"UpdateRuntimePriority", "True"}, {"RuntimePriority", "99999999999"}},
         true,
         "[DS.ByPass] Error: invalid runtimePriority '99999999999'",
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ByPassRig rig("DS.ByPass");
        auto w = rig.devices({"A"});
        GraphPtr g1 = graph(1);
        GraphPtr g2 = graph(2);
        rig.s().loadGraph(g1, onTag("A", 1));
        rig.s().pass();
        const GraphPtr& target = c.loadedBefore ? g1 : g2;
        rig.s().loadGraph(target, c.config);
        Texts plan;
        std::string out = rig.capturePass(plan);
        EXPECT_TRUE(plan.empty());
        EXPECT_TRUE(vexa_test::contains(out, c.line)) << out;
        EXPECT_EQ(c.code, rig.answers.loads(target->getId()).back());
        EXPECT_EQ(1, w[0]->getRuntimePriority(g1.get()));
        EXPECT_EQ(vexa_test::held({g1}), w[0]->getGraphs());
    }
}

// A load whose priority is not a number still loads, with priority 0.
TEST(DeviceSchedulerByPassTest, UnreadablePriorityLoadsWithTheDefault) {
    for (const char* text : {"high", "", "3.5", "2147483648"}) {
        SCOPED_TRACE(text);
        ByPassRig rig("DS.ByPass");
        auto w = rig.devices({"A"});
        GraphPtr g = graph(1);
        rig.s().loadGraph(g, {{"DeviceTag", "A"}, {"RuntimePriority", text}});
        Texts plan;
        std::string out = rig.capturePass(plan);
        EXPECT_EQ((Texts{"load G1 WtA"}), plan);
        EXPECT_TRUE(vexa_test::contains(out, "Error: invalid runtimePriority '" + std::string(text) + "'")) << out;
        EXPECT_EQ(0, w[0]->getRuntimePriority(g.get()));
        EXPECT_EQ(Codes{0}, rig.answers.loads(1));
    }
}

TEST(DeviceSchedulerByPassTest, ParsePriority) {
    struct Case {
        const char* text;
        bool ok;
        int value;
    };
    const Case cases[] = {
        {"0", true, 0},
        {"7", true, 7},
        {"-3", true, -3},
        {"+4", true, 4},
        {" 12 ", true, 12},
        {"2147483647", true, 2147483647},
        {"-2147483648", true, INT32_MIN},
        {"2147483648", false, 0},
        {"", false, 0},
        {" ", false, 0},
        {"1x", false, 0},
        {"0x10", false, 0},
        {"3.5", false, 0},
        {"99999999999999999999", false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        int value = 0;
        EXPECT_EQ(c.ok, vexa::DeviceSchedulerByPass::parsePriority(c.text, value));
        if (c.ok) {
            EXPECT_EQ(c.value, value);
        }
    }
    int value = 5;
    EXPECT_FALSE(vexa::DeviceSchedulerByPass::parsePriority(std::string("1\0", 2), value));
    EXPECT_EQ(5, value);
}

TEST(DeviceSchedulerByPassTest, NewTagWithoutIdleDevice) {
    ByPassRig rig("DS.ByPass");
    rig.devices({"A"});
    rig.s().loadGraph(graph(1), onTag("A"));
    rig.s().pass();
    rig.s().loadGraph(graph(2), onTag("B"));
    Texts plan;
    std::string out = rig.capturePass(plan);
    EXPECT_TRUE(plan.empty());
    EXPECT_TRUE(vexa_test::contains(out, "[DS.ByPass] No device available")) << out;
    EXPECT_EQ(Codes{kNoDevice}, rig.answers.loads(2));
}

// The pinned device goes while no device is idle: its graphs wait, and come
// back with their tag and priorities on the next device that comes.
TEST(DeviceSchedulerByPassTest, PluggedOutGraphsComeBackWithTagAndPriority) {
    ByPassRig rig("DS.ByPass");
    auto w = rig.devices({"A"});
    GraphPtr g1 = graph(1);
    GraphPtr g2 = graph(2);
    rig.s().loadGraph(g1, onTag("A", 3));
    rig.s().loadGraph(g2, onTag("A", 0));
    rig.s().pass();
    rig.s().removeWorker(w[0]);
    EXPECT_EQ((Texts{"plugout WtA"}), rig.s().pass());
    EXPECT_EQ(1, rig.answers.removals(w[0]));

    WorkThreadPtr b = rig.device("B");
    rig.s().addWorker(b);
    Texts plan;
    std::string out = rig.capturePass(plan);
    EXPECT_EQ((Texts{"load G1 WtB", "load G2 WtB"}), plan);
    EXPECT_TRUE(vexa_test::contains(out, "[DS.ByPass] NEW LoadGraphOperation(graph=G1 deviceTag=A worker=WtB)")) << out;
    EXPECT_EQ("A", b->getDeviceTag());
    EXPECT_EQ(3, b->getRuntimePriority(g1.get()));
    EXPECT_EQ(0, b->getRuntimePriority(g2.get()));

    // Restored once only; later graphs of A join them.
    WorkThreadPtr c = rig.device("C");
    rig.s().addWorker(c);
    GraphPtr g3 = graph(3);
    rig.s().loadGraph(g3, onTag("A", 1));
    EXPECT_EQ((Texts{"load G3 WtB"}), rig.s().pass());
    EXPECT_EQ((Codes{0}), rig.answers.loads(1));
}

// A restore the device refuses stays and is tried again at the next request.
TEST(DeviceSchedulerByPassTest, FailedRestoreIsTriedAgain) {
    ByPassRig rig("DS.ByPass");
    auto w = rig.devices({"A"});
    GraphPtr g = graph(1);
    rig.s().loadGraph(g, onTag("A", 4));
    rig.s().pass();
    rig.s().removeWorker(w[0]);
    rig.s().pass();
    WorkThreadPtr b = rig.device("B");
    rig.scripts.back()->push(DeviceOp::Allocate, {-9});
    rig.s().addWorker(b);
    EXPECT_EQ((Texts{"load G1 WtB"}), rig.s().pass());
    EXPECT_TRUE(b->getGraphs().empty());
    rig.s().addWorker(rig.device("C"));
    EXPECT_EQ((Texts{"load G1 WtB"}), rig.s().pass());
    EXPECT_EQ(4, b->getRuntimePriority(g.get()));
    EXPECT_EQ(Codes{0}, rig.answers.loads(1));
}

TEST(DeviceSchedulerByPassTest, UnloadsByTagAndWhole) {
    ByPassRig rig("DS.ByPass");
    auto w = rig.devices({"A", "B"});
    GraphPtr g1 = graph(1);
    GraphPtr g2 = graph(2);
    rig.s().loadGraph(g1, onTag("A"));
    rig.s().loadGraph(g2, onTag("A"));
    rig.s().pass();

    // One of two graphs leaves: the device stays pinned to A.
    rig.s().unloadGraph(g1, {{"DeviceTag", "A"}});
    EXPECT_EQ((Texts{"unload G1 WtA"}), rig.s().pass());
    rig.s().loadGraph(graph(3), onTag("C"));
    EXPECT_EQ((Texts{"load G3 WtB"}), rig.s().pass());

    // The last graph leaves: A is free, and its device serves a new tag.
    rig.s().unloadGraph(g2, {});
    EXPECT_EQ((Texts{"unload G2 WtA"}), rig.s().pass());
    rig.s().loadGraph(graph(4), onTag("D"));
    EXPECT_EQ((Texts{"load G4 WtA"}), rig.s().pass());
    EXPECT_EQ("D", w[0]->getDeviceTag());

    // Whole-graph unload of a graph held nowhere.
    rig.s().unloadGraph(graph(9), {});
    Texts plan;
    std::string out = rig.capturePass(plan);
    EXPECT_TRUE(vexa_test::contains(out, "[DS.ByPass] Error: cannot find loaded graph G9")) << out;
    EXPECT_EQ(1, rig.answers.unloads(1));
    EXPECT_EQ(1, rig.answers.unloads(2));
    EXPECT_EQ(1, rig.answers.unloads(9));
}

// Two graphs leave one device in the same pass: it is free afterwards.
TEST(DeviceSchedulerByPassTest, DeviceEmptiedByOnePassIsFree) {
    ByPassRig rig("DS.ByPass");
    auto w = rig.devices({"A"});
    GraphPtr g1 = graph(1);
    GraphPtr g2 = graph(2);
    rig.s().loadGraph(g1, onTag("A"));
    rig.s().loadGraph(g2, onTag("A"));
    rig.s().pass();
    rig.s().unloadGraph(g1, {});
    rig.s().unloadGraph(g2, {{"DeviceTag", "A"}});
    rig.s().loadGraph(graph(3), onTag("B"));
    EXPECT_EQ((Texts{"unload G1 WtA", "unload G2 WtA", "load G3 WtA"}), rig.s().pass());
    EXPECT_EQ("B", w[0]->getDeviceTag());
    EXPECT_EQ(Codes{0}, rig.answers.loads(3));
}

// What waits for restore is dropped with the graph's unload (whole or of its
// tag), also one in the same pass as the plug-out.
TEST(DeviceSchedulerByPassTest, UnloadDropsWaitingRestores) {
    struct Case {
        const char* what;
        GraphPlacementConfig unload;
        bool samePass;
    };
    const Case cases[] = {
        {"whole graph, later pass", {}, false},
        {"its tag, later pass", {{"DeviceTag", "A"}}, false},
        {"whole graph, same pass", {}, true},
        {"its tag, same pass", {{"DeviceTag", "A"}}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ByPassRig rig("DS.ByPass");
        auto w = rig.devices({"A"});
        GraphPtr g = graph(1);
        rig.s().loadGraph(g, onTag("A"));
        rig.s().pass();
        rig.s().removeWorker(w[0]);
        if (!c.samePass) {
            rig.s().pass();
        }
        rig.s().unloadGraph(g, c.unload);
        rig.s().pass();
        EXPECT_EQ(1, rig.answers.unloads(1));
        EXPECT_EQ(1, rig.answers.removals(w[0]));
        rig.expectForgotten(g);
    }
}

// ---- SGAD ----

using SgadRig = LazySchedulerRig<vexa::DeviceSchedulerSGAD>;

TEST(DeviceSchedulerSGADTest, EveryGraphOnEveryDevice) {
    SgadRig rig("DS.SGAD");
    auto w = rig.devices({"A", "B", "C"});
    GraphPtr g = graph(1);
    rig.s().loadGraph(g, {});
    Texts plan;
    std::string out = rig.capturePass(plan);
    EXPECT_EQ((Texts{"load G1 WtA", "load G1 WtB", "load G1 WtC"}), plan);
    EXPECT_TRUE(vexa_test::contains(out, "[DS.SGAD] NEW LoadGraphOperation(graph=G1 worker=WtC)")) << out;
    EXPECT_TRUE(g->getUseSGAD());
    EXPECT_EQ(Codes{0}, rig.answers.loads(1));
    for (const auto& worker : w) {
        EXPECT_EQ(0, worker->getRuntimePriority(g.get()));
    }

    // A new graph and a new device in one pass: the old devices get the new
    // graph, the new device gets both.
    GraphPtr g2 = graph(2);
    WorkThreadPtr d = rig.device("D");
    rig.s().loadGraph(g2, {});
    rig.s().addWorker(d);
    plan = rig.s().pass();
    EXPECT_EQ(5u, plan.size());
    EXPECT_EQ(vexa_test::held({g, g2}), d->getGraphs());
    EXPECT_EQ(vexa_test::held({g, g2}), w[0]->getGraphs());

    rig.s().unloadGraph(g, {});
    EXPECT_EQ((Texts{"unload G1 WtA", "unload G1 WtB", "unload G1 WtC", "unload G1 WtD"}), rig.s().pass());
    EXPECT_FALSE(g->getUseSGAD());
    EXPECT_EQ(1, rig.answers.unloads(1));
    // Only G2 goes to a device that comes now.
    WorkThreadPtr e = rig.device("E");
    rig.s().addWorker(e);
    EXPECT_EQ((Texts{"load G2 WtE"}), rig.s().pass());
}

TEST(DeviceSchedulerSGADTest, LoadWithoutDevice) {
    SgadRig rig("DS.SGAD");
    GraphPtr g = graph(1);
    rig.s().loadGraph(g, {});
    EXPECT_EQ(Texts{}, rig.s().pass());
    EXPECT_EQ(Codes{kNoDevice}, rig.answers.loads(1));
    EXPECT_FALSE(g->getUseSGAD());
    rig.s().addWorker(rig.device("A"));
    EXPECT_EQ(Texts{}, rig.s().pass());
}

// A load in the pass that brings the scheduler its first devices, as when a
// group was just made, goes onto them; one whose devices also leave in that
// pass has none.
TEST(DeviceSchedulerSGADTest, LoadArrivingWithTheFirstDevices) {
    SgadRig rig("DS.SGAD");
    GraphPtr g = graph(1);
    WorkThreadPtr a = rig.device("A");
    WorkThreadPtr b = rig.device("B");
    rig.s().addWorker(a);
    rig.s().addWorker(b);
    rig.s().loadGraph(g, {});
    EXPECT_EQ((Texts{"load G1 WtA", "load G1 WtB"}), rig.s().pass());
    EXPECT_EQ(Codes{0}, rig.answers.loads(1));
    EXPECT_TRUE(g->getUseSGAD());
    EXPECT_EQ(vexa_test::held({g}), a->getGraphs());
    EXPECT_EQ(vexa_test::held({g}), b->getGraphs());

    SgadRig other("DS.SGAD");
    GraphPtr lost = graph(2);
    WorkThreadPtr c = other.device("C");
    other.s().addWorker(c);
    other.s().removeWorker(c);
    other.s().loadGraph(lost, {});
    other.s().pass();
    EXPECT_EQ(Codes{kNoDevice}, other.answers.loads(2));
    EXPECT_FALSE(lost->getUseSGAD());
}

// A device being removed gets its plug-out but no new load: the graph stays
// for the devices left and the ones that come.
TEST(DeviceSchedulerSGADTest, PlugoutKeepsTheGraphs) {
    SgadRig rig("DS.SGAD");
    auto w = rig.devices({"A", "B"});
    GraphPtr g = graph(1);
    rig.s().loadGraph(g, {});
    rig.s().pass();
    GraphPtr g2 = graph(2);
    rig.s().removeWorker(w[0]);
    rig.s().loadGraph(g2, {});
    EXPECT_EQ((Texts{"plugout WtA", "load G2 WtB"}), rig.s().pass());
    EXPECT_EQ(1, rig.answers.removals(w[0]));
    EXPECT_TRUE(w[0]->getGraphs().empty());
    WorkThreadPtr c = rig.device("C");
    rig.s().addWorker(c);
    rig.s().pass();
    EXPECT_EQ(vexa_test::held({g, g2}), c->getGraphs());

    // The last devices go in the pass of a load: the load has no device.
    rig.s().removeWorker(w[1]);
    rig.s().removeWorker(c);
    GraphPtr g3 = graph(3);
    rig.s().loadGraph(g3, {});
    EXPECT_EQ((Texts{"plugout WtB", "plugout WtC"}), rig.s().pass());
    EXPECT_EQ(Codes{kNoDevice}, rig.answers.loads(3));
}

// A graph whose load failed everywhere is not loaded on later devices, and
// the scheduler keeps no reference to it.
TEST(DeviceSchedulerSGADTest, FailedGraphIsForgotten) {
    SgadRig rig("DS.SGAD");
    auto w = rig.devices({"A"});
    GraphPtr kept = graph(1);
    rig.s().loadGraph(kept, {});
    rig.s().pass();
    GraphPtr failed = graph(2);
    std::weak_ptr<vexa::VexaGraph> watch = failed;
    rig.scripts[0]->push(DeviceOp::Allocate, {-9});
    rig.s().loadGraph(failed, {});
    rig.s().pass();
    EXPECT_EQ(Codes{-9}, rig.answers.loads(2));
    failed.reset();
    WorkThreadPtr b = rig.device("B");
    rig.s().addWorker(b);
    EXPECT_EQ((Texts{"load G1 WtB"}), rig.s().pass());
    EXPECT_TRUE(rig.released(watch));
}

// ---- Threads, factory, answers ----

TEST(DeviceSchedulerLazyFactoryTest, NamesAndThreads) {
    struct Case {
        const char* asked;
        const char* name;
        const char* line;
    };
    const Case cases[] = {
        {"tag", "DS.Tag", "Info: ## DeviceSchedulerFacotry ## Created Tag Device-Scheduler."},
        {"TAG", "DS.Tag", "Info: ## DeviceSchedulerFacotry ## Created Tag Device-Scheduler."},
        {"Tag", "DS.Tag", "Info: ## DeviceSchedulerFacotry ## Created Tag Device-Scheduler."},
        {"Stream", "DS.Stream", "Info: ## DeviceSchedulerFacotry ## Created Stream Device-Scheduler."},
        {"BYPASS", "DS.ByPass", "Info: ## DeviceSchedulerFacotry ## Created ByPass Device-Scheduler."},
        {"sgad", "DS.SGAD", "Info: ## DeviceSchedulerFacotry ## Created SGAD Device-Scheduler."},
    };
    vexa_test::SchedulerAnswers answers;
    vexa::DeviceSchedulerFactory factory;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.asked);
        testing::internal::CaptureStdout();
        vexa::DeviceSchedulerRunner scheduler = factory.createScheduler(c.asked, answers.reports());
        std::string out = testing::internal::GetCapturedStdout();
        ASSERT_NE(nullptr, scheduler);
        EXPECT_EQ(c.name, scheduler->getName());
        EXPECT_TRUE(vexa_test::contains(out, c.line)) << out;
        EXPECT_TRUE(eventually([&] { return vexa_test::threadsNamed(c.name) == 1; }));
        scheduler.reset();
        EXPECT_TRUE(vexa_test::threadGone(c.name));
    }
    EXPECT_EQ(0u, answers.total());
}

// Stopped with requests queued and never taken: each answered once, loads
// as cancelled; later requests are answered at once.
template <class Scheduler>
void checkStopAnswersQueued(const char* name) {
    SCOPED_TRACE(name);
    LazySchedulerRig<Scheduler> rig(name);
    auto w = rig.devices({"A"});
    GraphPtr loaded = graphWithTag(1, "T");
    loaded->setStreamId("s1");
    std::map<std::string, unsigned long> tags{{"T", 1}};
    rig.s().setTagMap(tags);
    rig.s().loadGraph(loaded, onTag("A"));
    rig.s().pass();
    ASSERT_EQ(Codes{0}, rig.answers.loads(1));
    GraphPtr queued = graphWithTag(2, "T");
    rig.s().loadGraph(queued, onTag("A"));
    rig.s().unloadGraph(loaded, {});
    rig.s().removeWorker(w[0]);
    rig.s().stop();
    EXPECT_EQ(Codes{vexa::VEXA_ERROR_INVALID_GRAPH}, rig.answers.loads(2));
    EXPECT_EQ(1, rig.answers.unloads(1));
    EXPECT_EQ(1, rig.answers.removals(w[0]));
    rig.s().loadGraph(graphWithTag(3, "T"), onTag("A"));
    rig.s().unloadGraph(queued, {});
    EXPECT_EQ(Codes{vexa::VEXA_ERROR_INVALID_GRAPH}, rig.answers.loads(3));
    EXPECT_EQ(1, rig.answers.unloads(2));
    EXPECT_EQ(6u, rig.answers.total());
}

TEST(DeviceSchedulerLazyFactoryTest, StopAnswersWhatIsQueued) {
    checkStopAnswersQueued<vexa::DeviceSchedulerTag>("DS.Tag");
    checkStopAnswersQueued<vexa::DeviceSchedulerStream>("DS.Stream");
    checkStopAnswersQueued<vexa::DeviceSchedulerByPass>("DS.ByPass");
    checkStopAnswersQueued<vexa::DeviceSchedulerSGAD>("DS.SGAD");
}

// Each scheduler on its own thread, with devices coming and going while
// graphs are loaded and unloaded from several threads, then stopped with
// requests still queued: every load, unload and removal answered once.
TEST(DeviceSchedulerLazyFactoryTest, EveryRequestAnsweredOnce) {
    for (const char* kind : {"tag", "stream", "bypass", "sgad"}) {
        SCOPED_TRACE(kind);
        FakeTaskManager tm;
        vexa_test::confirmWithdrawals(tm);
        vexa_test::SchedulerAnswers answers;
        std::vector<WorkThreadPtr> workers;
        for (const char* name : {"A", "B", "C", "D"}) {
            workers.push_back(WorkThread::create(name, std::make_shared<GraphCacheDevice>(name), 2, &tm));
        }
        vexa::DeviceSchedulerRunner s = vexa::DeviceSchedulerFactory().createScheduler(kind, answers.reports());
        std::map<std::string, unsigned long> tags{{"T", 2}, {"U", 1}};
        s->setTagMap(tags);
        s->setStreamDeviceNum(2);
        for (size_t i = 0; i < 3; ++i) {
            s->addWorker(workers[i]);
        }
        const int callers = 3;
        const int perCaller = 12;
        std::vector<GraphPtr> graphs;
        for (unsigned long id = 1; id <= callers * perCaller; ++id) {
            GraphPtr g = makeTestGraph(id, "G" + std::to_string(id));
            g->setTag(id % 2 == 0 ? "T" : "U");
            g->setStreamId("s" + std::to_string(id));
            graphs.push_back(g);
        }
        std::vector<std::thread> threads;
        for (int t = 0; t < callers; ++t) {
            threads.emplace_back([&, t] {
                for (int i = 0; i < perCaller; ++i) {
                    const GraphPtr& g = graphs[static_cast<size_t>(t * perCaller + i)];
                    s->loadGraph(g, {{"DeviceTag", i % 2 == 0 ? "A" : "B"}, {"RuntimePriority", "1"}});
                    if (i % 3 != 0) {
                        s->unloadGraph(g, {});
                    }
                }
            });
        }
        s->removeWorker(workers[0]);
        s->addWorker(workers[3]);
        for (std::thread& thread : threads) {
            thread.join();
        }
        s->removeWorker(workers[1]);
        s.stop();
        for (const GraphPtr& g : graphs) {
            EXPECT_EQ(1u, answers.loads(g->getId()).size()) << g->getId();
            EXPECT_EQ((g->getId() - 1) % perCaller % 3 != 0 ? 1 : 0, answers.unloads(g->getId())) << g->getId();
        }
        EXPECT_EQ(1, answers.removals(workers[0]));
        EXPECT_EQ(1, answers.removals(workers[1]));
        EXPECT_EQ(0, answers.removals(workers[2]));
        s.reset();
        workers.clear();
        tm.drainHooks();
    }
}

}  // namespace
