// Squeeze2 device scheduler, one pass at a time on the test's thread, over
// real work threads on caching scripted devices: which operations a pass
// plans, what reaches the devices (deep or shallow releases, cache hits),
// who is answered, and how a discarded plan is planned again.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "protocol/VexaError.h"
#include "service/src/DeviceSchedulerSqueeze2.h"
#include "service/src/ServiceConfigParser.h"
#include "service/src/StatusChangeOperation.h"
#include "service/src/VexaGraph.h"
#include "service/src/WorkThread.h"
#include "tests/common/GraphCacheDevice.h"
#include "tests/common/SchedulerAnswers.h"
#include "tests/common/FakeTaskManager.h"
#include "tests/common/TempDir.h"
#include "tests/common/TestWait.h"
#include "tests/common/WorkerTestHelpers.h"
#include "utils/Log.h"
#include "tests/service/support/ServiceTestHelpers.h"

namespace {

using vexa::DeviceSchedulerSqueeze2;
using vexa::GraphPtr;
using vexa::WorkThread;
using vexa::WorkThreadPtr;
using vexa_test::DeviceOp;
using vexa_test::DeviceScript;
using vexa_test::FakeTaskManager;
using vexa_test::GraphCache;
using vexa_test::GraphCacheDevice;
using vexa_test::makeTestGraph;
using vexa_test::useServiceConfig;

using PassTexts = std::vector<std::string>;

// The scheduler with its pass steps in reach, so a test runs passes on its
// own thread (the scheduling thread is never started).
class Squeeze2 : public DeviceSchedulerSqueeze2 {
public:
    // Forwards the reports from the rig's answers to the base scheduler; "DS.Squeeze2" is the
    // prefix that the step-line test later finds in front of each logged line.
    explicit Squeeze2(Reports reports) : DeviceSchedulerSqueeze2("DS.Squeeze2", std::move(reports)) {}

    using DeviceSchedulerSqueeze2::commitChangeOperation;
    using DeviceSchedulerSqueeze2::mapResource;
    using DeviceSchedulerSqueeze2::restoreScene;

    // Brings the pending requests into the pass: updateChangeRequest first, then
    // storeChangeRequests. Tests that step through a pass by hand call this before mapResource,
    // just as pass does.
    void take() {
        updateChangeRequest();
        storeChangeRequests();
    }
    // A pass that no new request interrupts.
    PassTexts pass() {
        // When planning fails, restoreScene discards the partial plan, and the single text
        // returned makes any comparison with an expected plan fail visibly instead of passing as
        // an empty plan.
        take();
        if (!mapResource()) {
            restoreScene();
            return {"mapResource failed"};
        }
        // The plan texts are read before commitChangeOperation, so the returned list is what this
        // pass planned, whatever the commit then does with changeOperations.
        PassTexts ops = planned();
        commitChangeOperation();
        return ops;
    }
    // The plan of the pass: "load <graph> <worker>", "unload <graph>
    // <worker>", "plugout <worker>", in plan order.
    PassTexts planned() const { return vexa_test::planTexts(changeOperations); }
};

using Loads = std::vector<std::pair<unsigned long, int>>;
using Ids = std::vector<unsigned long>;
using Releases = std::vector<std::pair<unsigned long, bool>>;

// Lists each release that device's cache recorded, in order, as (graph id, keepCached). In these
// tests `true` is a shallow release that leaves the graph cached, and `false` is a deep one that
// also drops it from the cache.
Releases releasesOf(const std::shared_ptr<GraphCacheDevice>& master) {
    Releases out;
    for (const GraphCache::Release& r : master->cache()->releases()) {
        out.emplace_back(r.graphId, r.keepCached);
    }
    return out;
}

// Work threads on caching devices; the fake task manager confirms every
// withdrawn request for work, as an unload needs.
struct SqueezeSchedulerRig {
    SqueezeSchedulerRig() { vexa_test::confirmWithdrawals(tm); }
    // Each device's scripted Allocate step is released first. Then the scheduler is reset before
    // the work threads it was given, and the task manager's hooks are drained last.
    ~SqueezeSchedulerRig() {
        for (const auto& master : masters) {
            master->script()->release(DeviceOp::Allocate);
        }
        scheduler.reset();
        workers.clear();
        tm.drainHooks();
    }
    // A work thread "Wt<name>" on a new caching device.
    WorkThreadPtr device(const std::string& name, std::shared_ptr<DeviceScript> script = nullptr) {
        // A null script gets a fresh default DeviceScript, so a caller passes one only to script
        // results, such as failing allocations.
        auto master =
            std::make_shared<GraphCacheDevice>(name, script != nullptr ? script : std::make_shared<DeviceScript>());
        // masters and workers grow together, so master(i) is the device behind workers[i]; the
        // exchange test relies on this index pairing.
        masters.push_back(master);
        workers.push_back(WorkThread::create(name, master, 2, &tm));
        return workers.back();
    }
    // at() throws for an index past the devices created so far, instead of reading past the
    // vector.
    std::shared_ptr<GraphCacheDevice> master(size_t i) { return masters.at(i); }
    // Graph 1, loaded by a pass onto `worker`, added as the first device.
    GraphPtr loadOn(const WorkThreadPtr& worker) {
        GraphPtr graph = makeTestGraph(1);
        // The worker is added in the same pass as the load, so the single planned operation is
        // that load; EXPECT rather than ASSERT still returns the graph if the plan differs.
        scheduler->addWorker(worker);
        scheduler->loadGraph(graph, {});
        EXPECT_EQ((PassTexts{"load graph1 " + worker->getName()}), scheduler->pass());
        return graph;
    }
    // Graphs 1 to `count` loaded, with passes until each load is answered.
    std::vector<GraphPtr> loadGraphs(unsigned long count) {
        // All load requests are queued before any pass runs, so the first pass sees every graph at
        // once.
        std::vector<GraphPtr> graphs;
        for (unsigned long id = 1; id <= count; ++id) {
            graphs.push_back(makeTestGraph(id));
            scheduler->loadGraph(graphs.back(), {});
        }
        // Passes run until every load is answered, capped at 100 so that a scheduler which never
        // answers cannot hang the test. Callers check the answer count themselves afterwards.
        for (int i = 0; i < 100 && answers.loads().size() < graphs.size(); ++i) {
            scheduler->pass();
        }
        return graphs;
    }

    // The task manager and answers are declared before the scheduler, so answers.reports() exists
    // when the scheduler is built from it.
    FakeTaskManager tm;
    vexa_test::SchedulerAnswers answers;
    std::vector<std::shared_ptr<GraphCacheDevice>> masters;
    std::vector<WorkThreadPtr> workers;
    std::unique_ptr<Squeeze2> scheduler = std::make_unique<Squeeze2>(answers.reports());
};

// One load and one unload each become a single operation and get exactly one answer. Later passes
// with nothing new plan nothing and answer nothing again.
TEST(DeviceSchedulerSqueeze2Test, LoadsAndUnloadsBecomeOperationsAnsweredOnce) {
    SqueezeSchedulerRig rig;
    WorkThreadPtr a = rig.device("A");
    GraphPtr g = makeTestGraph(1);
    rig.scheduler->addWorker(a);
    rig.scheduler->loadGraph(g, {});
    EXPECT_EQ((PassTexts{"load graph1 WtA"}), rig.scheduler->pass());
    // (1, 0) is graph id 1 answered with 0, the success result; a refused load carries its error
    // code here instead.
    EXPECT_EQ((Loads{{1, 0}}), rig.answers.loads());
    EXPECT_EQ(vexa_test::held({g}), a->getGraphs());

    // The plan equals what the device holds: nothing to do.
    EXPECT_EQ(PassTexts{}, rig.scheduler->pass());

    rig.scheduler->unloadGraph(g, {});
    EXPECT_EQ((PassTexts{"unload graph1 WtA"}), rig.scheduler->pass());
    EXPECT_EQ((Ids{1}), rig.answers.unloads());
    // An unload the graph manager asked for is deep: keepCached is false.
    EXPECT_EQ((Releases{{1, false}}), releasesOf(rig.master(0)));
    EXPECT_TRUE(a->getGraphs().empty());
    EXPECT_EQ(PassTexts{}, rig.scheduler->pass());
    EXPECT_EQ(1u, rig.answers.loads().size());
}

// adjustMapResult keeps each device's planned set but may hand it to another device so that the
// sets land where they are cached. For example, with caches A:XY and B:X and plan A:X, B:Y, Y is
// cached only on A, so A gets Y and B is left with X.
TEST(DeviceSchedulerSqueeze2Test, ExchangeGivesEachDeviceAPlannedSetItCaches) {
    // Graphs by letter; caches in the device's order; plans by device.
    struct Case {
        const char* what;
        std::vector<std::string> caches;
        std::vector<std::string> plan;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"crossed plan is swapped back", {"X", "Y"}, {"Y", "X"}, {"X", "Y"}},
        {"nothing planned", {"X", ""}, {"", ""}, {"", ""}},
        {"a device without a useful cache is served last", {"", "X"}, {"X", "Y"}, {"Y", "X"}},
        {"the least cached graph is taken first", {"XY", "X"}, {"X", "Y"}, {"Y", "X"}},
        {"a tie goes to the device's first cached graph", {"YX", "XY"}, {"X", "Y"}, {"Y", "X"}},
        {"sets of two move whole", {"Z", "X"}, {"XY", "Z"}, {"Z", "XY"}},
        {"a cached graph planned nowhere changes nothing", {"W", ""}, {"X", "Y"}, {"X", "Y"}},
        {"three devices", {"", "Z", "Y"}, {"Y", "X", "Z"}, {"X", "Z", "Y"}},
    };
    for (const Case& c : cases) {
        SqueezeSchedulerRig rig;
        // W, X, Y and Z get ids 1 to 4 in that order and are named by their letter. The same four
        // graphs are used by caches, plans and expectations.
        std::map<char, GraphPtr> graphs;
        unsigned long nextId = 1;
        for (char letter : std::string("WXYZ")) {
            graphs[letter] = makeTestGraph(nextId++, std::string(1, letter));
        }
        // Builds sets ordered by GraphCreationOrder so that they compare equal to the scheduler's
        // Plan values; an empty string gives an empty set.
        auto setOf = [&](const std::string& letters) {
            std::set<GraphPtr, vexa::GraphCreationOrder> out;
            for (char letter : letters) {
                out.insert(graphs[letter]);
            }
            return out;
        };
        DeviceSchedulerSqueeze2::Plan plan;
        for (size_t i = 0; i < c.caches.size(); ++i) {
            // Devices are named A, B, C by position, and each cached letter is seeded into that
            // device's own cache under its device name.
            WorkThreadPtr worker = rig.device(std::string(1, static_cast<char>('A' + i)));
            for (char letter : c.caches[i]) {
                rig.master(i)->cache()->seed(graphs[letter], worker->getDeviceName());
            }
            plan[worker] = setOf(c.plan[i]);
        }
        // Called straight on a hand-built plan, with no worker added and no pass run: only the
        // plan and the device caches take part.
        rig.scheduler->adjustMapResult(plan);
        for (size_t i = 0; i < c.caches.size(); ++i) {
            // Expectations are checked per device position, and the case text names the failing
            // case.
            EXPECT_EQ(setOf(c.expected[i]), plan[rig.workers[i]]) << c.what << ", device " << i;
        }
    }
}

// Both graphs are already on the devices before the scheduler sees them, so a crossed plan must be
// swapped back to match and turn into no operation. Both loads are still answered with success.
TEST(DeviceSchedulerSqueeze2Test, CrossedPlanOverHeldGraphsMakesNoOperation) {
    SqueezeSchedulerRig rig;
    // B is older, so a planner without history gives it the first graph; A
    // already holds that graph and B the other.
    WorkThreadPtr b = rig.device("B");
    WorkThreadPtr a = rig.device("A");
    GraphPtr x = makeTestGraph(1, "X");
    GraphPtr y = makeTestGraph(2, "Y");
    // Waits for each direct load on the work thread, and 0 is its success result. A then holds X
    // and B holds Y before either worker is added.
    ASSERT_EQ(0, a->enqueueLoadGraph(x, 0).get());
    ASSERT_EQ(0, b->enqueueLoadGraph(y, 0).get());

    // A is added before B, although B's work thread was created first.
    rig.scheduler->addWorker(a);
    rig.scheduler->addWorker(b);
    rig.scheduler->loadGraph(x, {});
    rig.scheduler->loadGraph(y, {});
    EXPECT_EQ(PassTexts{}, rig.scheduler->pass());
    EXPECT_EQ((Loads{{1, 0}, {2, 0}}), rig.answers.loads());
    EXPECT_EQ(vexa_test::held({x}), a->getGraphs());
    EXPECT_EQ(vexa_test::held({y}), b->getGraphs());
    EXPECT_EQ(PassTexts{}, rig.scheduler->pass());
}

TEST(DeviceSchedulerSqueeze2Test, UnloadOfACachedGraphIsOneDeepUnload) {
    // The graph is either only seeded into the device's cache, with nothing held by the worker, or
    // loaded by a pass. The unload must be one deep release in both cases, and the cache must end
    // up empty.
    for (bool heldByWorker : {false, true}) {
        SqueezeSchedulerRig rig;
        WorkThreadPtr a = rig.device("A");
        GraphPtr g = makeTestGraph(1);
        rig.scheduler->addWorker(a);
        if (heldByWorker) {
            rig.scheduler->loadGraph(g, {});
        } else {
            rig.master(0)->cache()->seed(g, a->getDeviceName());
        }
        // This pass brings the setup in before the unload; its plan is not checked.
        rig.scheduler->pass();

        rig.scheduler->unloadGraph(g, {});
        EXPECT_EQ((PassTexts{"unload graph1 WtA"}), rig.scheduler->pass()) << heldByWorker;
        EXPECT_EQ((Releases{{1, false}}), releasesOf(rig.master(0))) << heldByWorker;
        EXPECT_TRUE(rig.master(0)->cache()->list().empty());
        EXPECT_TRUE(a->getGraphs().empty());
        EXPECT_EQ((Ids{1}), rig.answers.unloads());
    }
}

// Switching an idle graph out for a new one releases it shallowly, so it stays in the device
// cache. When its demand returns it is loaded back through a cache hit, and neither switch is
// answered to the graph manager.
TEST(DeviceSchedulerSqueeze2Test, SwitchedOutGraphIsUnloadedShallowlyAndComesBackFromCache) {
    SqueezeSchedulerRig rig;
    WorkThreadPtr a = rig.device("A");
    GraphPtr g1 = makeTestGraph(1);
    GraphPtr g2 = makeTestGraph(2);
    rig.scheduler->addWorker(a);
    rig.scheduler->loadGraph(g1, {});
    // ASSERT stops the test here if the first load was not planned, because every later step
    // expects graph1 on A.
    ASSERT_EQ((PassTexts{"load graph1 WtA"}), rig.scheduler->pass());
    // Idle: no waiting task, its demand falls.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(PassTexts{}, rig.scheduler->pass());
    }

    // One device, one graph per device: the idle graph makes room.
    rig.scheduler->loadGraph(g2, {});
    // Unload comes before load within the pass so that the one-graph device has room. The unload
    // is shallow (keepCached true), and the cache then lists both graphs in load order.
    EXPECT_EQ((PassTexts{"unload graph1 WtA", "load graph2 WtA"}), rig.scheduler->pass());
    EXPECT_EQ((Releases{{1, true}}), releasesOf(rig.master(0)));
    EXPECT_EQ((std::vector<GraphPtr>{g1, g2}), rig.master(0)->cache()->list());
    EXPECT_TRUE(g1->isPending());
    EXPECT_EQ(vexa_test::held({g2}), a->getGraphs());

    // Tasks arrive for it while the other idles: it comes back, from the
    // device's cache.
    for (int i = 0; i < 10; ++i) {
        // Each updateFpsIn call counts as an arriving task; ten of them raise graph1's demand
        // above the idle graph2's.
        g1->updateFpsIn();
    }
    PassTexts back;
    // The demand may take a few passes to show, so passes run until the first non-empty plan, at
    // most ten.
    for (int i = 0; i < 10 && back.empty(); ++i) {
        back = rig.scheduler->pass();
    }
    EXPECT_EQ((PassTexts{"unload graph2 WtA", "load graph1 WtA"}), back);
    EXPECT_EQ(vexa_test::held({g1}), a->getGraphs());
    // Exactly one cache hit: graph1 came back from the device cache rather than from a fresh load.
    EXPECT_EQ(1, rig.master(0)->cache()->hits());
    EXPECT_FALSE(g1->isPending());
    EXPECT_TRUE(g2->isPending());
    // Neither move is a request of the graph manager.
    EXPECT_EQ((Loads{{1, 0}, {2, 0}}), rig.answers.loads());
    EXPECT_TRUE(rig.answers.unloads().empty());
}

TEST(DeviceSchedulerSqueeze2Test, GraphLargerThanTheDevicesIsRefusedOnce) {
    SqueezeSchedulerRig rig;
    rig.scheduler->addWorker(rig.device("A"));
    GraphPtr big = makeTestGraph(1);
    // The memory requirement is more than any device has, so no pass may place the graph at all.
    big->setMemReq(600);  // the scripted device has 512 MB
    rig.scheduler->loadGraph(big, {});
    // It is refused in the first pass with no operation planned, and answered once with
    // NO_DEVICE_FOR_GRAPH. Later passes neither answer again nor try to allocate on the device.
    EXPECT_EQ(PassTexts{}, rig.scheduler->pass());
    EXPECT_EQ((Loads{{1, vexa::VEXA_ERROR_NO_DEVICE_FOR_GRAPH}}), rig.answers.loads());
    rig.scheduler->pass();
    rig.scheduler->pass();
    EXPECT_EQ(1u, rig.answers.loads().size());
    EXPECT_EQ(0, rig.master(0)->script()->calls(DeviceOp::Allocate));
}

// With no device at all, a load is not refused: it stays unanswered across passes and is placed by
// the first pass after a device is added.
TEST(DeviceSchedulerSqueeze2Test, LoadWithoutAnyDeviceWaitsForOne) {
    SqueezeSchedulerRig rig;
    GraphPtr g = makeTestGraph(1);
    rig.scheduler->loadGraph(g, {});
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(PassTexts{}, rig.scheduler->pass());
    }
    EXPECT_TRUE(rig.answers.loads().empty());

    WorkThreadPtr a = rig.device("A");
    rig.scheduler->addWorker(a);
    EXPECT_EQ((PassTexts{"load graph1 WtA"}), rig.scheduler->pass());
    EXPECT_EQ((Loads{{1, 0}}), rig.answers.loads());
}

TEST(DeviceSchedulerSqueeze2Test, WorkerAddedAndRemovedBeforeAnyCommitGetsNoPlugout) {
    // A worker that was added and removed before any commit never reached a device, so it gets no
    // plugout. The second case first makes a plan that includes it and then discards it, which
    // must not count as a commit.
    for (bool discardedPlanBetween : {false, true}) {
        SqueezeSchedulerRig rig;
        WorkThreadPtr a = rig.device("A");
        rig.scheduler->addWorker(a);
        if (discardedPlanBetween) {
            rig.scheduler->take();
            ASSERT_TRUE(rig.scheduler->mapResource());
            rig.scheduler->restoreScene();
        }
        rig.scheduler->removeWorker(a);
        EXPECT_EQ(PassTexts{}, rig.scheduler->pass()) << discardedPlanBetween;
        // The removal is still answered once, with the work thread's serial.
        EXPECT_EQ(std::vector<uint64_t>{a->getSerial()}, rig.answers.removed());

        // Gone from the planner too: a load finds no device.
        rig.scheduler->loadGraph(makeTestGraph(1), {});
        // A load request afterwards is planned nowhere and left unanswered, which shows the
        // removed worker is gone from the planner.
        EXPECT_EQ(PassTexts{}, rig.scheduler->pass()) << discardedPlanBetween;
        EXPECT_TRUE(rig.answers.loads().empty());
        EXPECT_EQ(1u, rig.answers.removed().size());
    }
}

// Removing a loaded worker while adding another gives, in one pass, the plugout first and then the
// graph's load onto the new worker. Each request is answered once.
TEST(DeviceSchedulerSqueeze2Test, RemovedWorkerIsPluggedOutAndItsGraphMoves) {
    SqueezeSchedulerRig rig;
    WorkThreadPtr a = rig.device("A");
    WorkThreadPtr b = rig.device("B");
    GraphPtr g = rig.loadOn(a);

    rig.scheduler->addWorker(b);
    rig.scheduler->removeWorker(a);
    EXPECT_EQ((PassTexts{"plugout WtA", "load graph1 WtB"}), rig.scheduler->pass());
    EXPECT_EQ(std::vector<uint64_t>{a->getSerial()}, rig.answers.removed());
    EXPECT_TRUE(a->getGraphs().empty());
    EXPECT_EQ(vexa_test::held({g}), b->getGraphs());
    EXPECT_EQ(PassTexts{}, rig.scheduler->pass());
    EXPECT_EQ(1u, rig.answers.removed().size());
    EXPECT_EQ(1u, rig.answers.loads().size());
}

// An idle graph loses its place when a device goes: its own device fails,
// or the pass for another device's departure switches it out. When a device
// comes (back), it is placed again at once, idle or not, also once the
// passes without a device settled it: its next task must not wait for a
// later pass to see its demand.
TEST(DeviceSchedulerSqueeze2Test, AnIdleGraphThatADeviceChangeLeftIsPlacedWhenADeviceComes) {
    // passesBeforeComing is the number of passes run with no device for the graph between the
    // removal and the arrival of device C.
    struct Case {
        const char* name;
        bool ownDeviceGoes;
        int passesBeforeComing;  // enough for its demand to fall to 0
    };
    for (const Case& c : {Case{"its own device goes", true, 0}, Case{"another device goes", false, 0},
                          Case{"its own device goes, settled meanwhile", true, 100},
                          Case{"another device goes, settled meanwhile", false, 100}}) {
        SCOPED_TRACE(c.name);
        SqueezeSchedulerRig rig;
        WorkThreadPtr a = rig.device("A");
        WorkThreadPtr b = rig.device("B");
        GraphPtr g = rig.loadOn(a);
        rig.scheduler->addWorker(b);
        // Four passes with no tasks leave graph1 idle, switched out to pending but still held by
        // A; the ASSERTs check that starting point.
        for (int i = 0; i < 4; ++i) {
            rig.scheduler->pass();
        }
        ASSERT_TRUE(g->isPending());
        ASSERT_EQ(vexa_test::held({g}), a->getGraphs());

        WorkThreadPtr leaving = c.ownDeviceGoes ? a : b;
        rig.scheduler->removeWorker(leaving);
        rig.scheduler->pass();
        // In both cases neither remaining worker holds the graph after the removal pass, including
        // A when it is B that leaves.
        EXPECT_TRUE(a->getGraphs().empty() && b->getGraphs().empty());
        for (int i = 0; i < c.passesBeforeComing; ++i) {
            rig.scheduler->pass();
        }

        WorkThreadPtr back = rig.device("C");
        rig.scheduler->addWorker(back);
        // A single pass after C is added must already place the graph; either C or the worker that
        // stayed may take it.
        rig.scheduler->pass();
        WorkThreadPtr stayed = c.ownDeviceGoes ? b : a;
        // The count is summed over both workers, since the case does not fix which one takes the
        // graph; at least one must hold it.
        EXPECT_LE(1u, back->getGraphs().count(g) + stayed->getGraphs().count(g));
        // Placed, it stays while it idles.
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(PassTexts{}, rig.scheduler->pass());
        }
        EXPECT_LE(1u, back->getGraphs().count(g) + stayed->getGraphs().count(g));
    }
}

// Discarding a plan with restoreScene must leave no planned operations, and planning again must
// give the very same plan, for each kind of request in turn.
TEST(DeviceSchedulerSqueeze2Test, DiscardedPlanIsPlannedAgainTheSame) {
    SqueezeSchedulerRig rig;
    WorkThreadPtr a = rig.device("A");
    WorkThreadPtr b = rig.device("B");
    GraphPtr g = makeTestGraph(1);
    rig.scheduler->addWorker(a);
    rig.scheduler->addWorker(b);
    // This first pass only takes both workers in; nothing is planned.
    rig.scheduler->pass();

    // One request of each kind, each planned, discarded and planned again.
    struct Step {
        std::function<void()> request;
        PassTexts plan;
    };
    // A graph alone gets every device.
    const Step steps[] = {
        {[&] { rig.scheduler->loadGraph(g, {}); }, {"load graph1 WtA", "load graph1 WtB"}},
        {[&] { rig.scheduler->unloadGraph(g, {}); }, {"unload graph1 WtA", "unload graph1 WtB"}},
        {[&] { rig.scheduler->removeWorker(b); }, {"plugout WtB"}},
        {[&] { rig.scheduler->loadGraph(g, {}); }, {"load graph1 WtA"}},
    };
    // Each step runs request, take, plan, discard, an empty check, a second plan and then a
    // commit; only the commit reaches the devices and the answers.
    for (const Step& step : steps) {
        step.request();
        rig.scheduler->take();
        ASSERT_TRUE(rig.scheduler->mapResource());
        EXPECT_EQ(step.plan, rig.scheduler->planned());
        rig.scheduler->restoreScene();
        EXPECT_EQ(PassTexts{}, rig.scheduler->planned());
        ASSERT_TRUE(rig.scheduler->mapResource());
        EXPECT_EQ(step.plan, rig.scheduler->planned());
        rig.scheduler->commitChangeOperation();
    }
    // The loads in the first and last steps are each answered once, even though each was planned
    // twice.
    EXPECT_EQ((Loads{{1, 0}, {1, 0}}), rig.answers.loads());
    EXPECT_EQ((Ids{1}), rig.answers.unloads());
    EXPECT_EQ(std::vector<uint64_t>{b->getSerial()}, rig.answers.removed());
    EXPECT_EQ(PassTexts{}, rig.scheduler->pass());
}

// When an unload and a load of the same graph arrive before one pass, only the unload is planned
// and done deeply. The load waits for the next pass, enters the planner afresh and gets its own
// answer.
TEST(DeviceSchedulerSqueeze2Test, UnloadThenLoadInOnePassLoadsTheGraphAgain) {
    SqueezeSchedulerRig rig;
    WorkThreadPtr a = rig.device("A");
    GraphPtr g = makeTestGraph(1);
    rig.scheduler->addWorker(a);
    rig.scheduler->loadGraph(g, {});
    rig.scheduler->pass();

    rig.scheduler->unloadGraph(g, {});
    rig.scheduler->loadGraph(g, {});
    EXPECT_EQ((PassTexts{"unload graph1 WtA"}), rig.scheduler->pass());
    EXPECT_EQ((Releases{{1, false}}), releasesOf(rig.master(0)));
    EXPECT_EQ((Ids{1}), rig.answers.unloads());
    // The load waits for the next pass and enters the planner anew.
    EXPECT_EQ((PassTexts{"load graph1 WtA"}), rig.scheduler->pass());
    EXPECT_EQ(vexa_test::held({g}), a->getGraphs());
    EXPECT_EQ((Loads{{1, 0}, {1, 0}}), rig.answers.loads());
    EXPECT_EQ(PassTexts{}, rig.scheduler->pass());
}

TEST(DeviceSchedulerSqueeze2Test, FailedLoadIsTriedOnceMore) {
    struct Case {
        std::initializer_list<int> allocations;
        int answer;
        int allocateCalls;
    };
    // allocations are the scripted Allocate results, taken in order. One failure is answered 0
    // after the retry succeeds; two failures are answered with the scripted code. In both cases
    // there are exactly two Allocate calls.
    const Case cases[] = {{{-3}, 0, 2}, {{-3, -3}, -3, 2}};
    for (const Case& c : cases) {
        SqueezeSchedulerRig rig;
        WorkThreadPtr a = rig.device("A");
        rig.master(0)->script()->push(DeviceOp::Allocate, c.allocations);
        GraphPtr g = makeTestGraph(1);
        rig.scheduler->addWorker(a);
        rig.scheduler->loadGraph(g, {});
        // The failed first attempt leaves the load unanswered; the second pass plans the same load
        // again and answers it, whatever the outcome.
        EXPECT_EQ((PassTexts{"load graph1 WtA"}), rig.scheduler->pass());
        EXPECT_TRUE(rig.answers.loads().empty());
        EXPECT_EQ((PassTexts{"load graph1 WtA"}), rig.scheduler->pass());
        EXPECT_EQ((Loads{{1, c.answer}}), rig.answers.loads());
        EXPECT_EQ(c.allocateCalls, rig.master(0)->script()->calls(DeviceOp::Allocate));
        // A further pass neither retries nor answers a third time.
        rig.scheduler->pass();
        EXPECT_EQ(1u, rig.answers.loads().size());
    }
}

TEST(DeviceSchedulerSqueeze2Test, TwoGraphsShareADeviceWhenAllowed) {
    SqueezeSchedulerRig rig;
    // The limit is raised before any device or graph is added, so one pass can put both graphs on
    // the single device.
    rig.scheduler->setMaxGraphNumPerDevice(2);
    WorkThreadPtr a = rig.device("A");
    GraphPtr g1 = makeTestGraph(1);
    GraphPtr g2 = makeTestGraph(2);
    rig.scheduler->addWorker(a);
    rig.scheduler->loadGraph(g1, {});
    rig.scheduler->loadGraph(g2, {});
    EXPECT_EQ((PassTexts{"load graph1 WtA", "load graph2 WtA"}), rig.scheduler->pass());
    EXPECT_EQ(vexa_test::held({g1, g2}), a->getGraphs());
    EXPECT_EQ((Loads{{1, 0}, {2, 0}}), rig.answers.loads());
}

TEST(DeviceSchedulerSqueeze2Test, DemandThatIsNotAFiniteNumberCountsAsNone) {
    // An infinite inference time makes the graph's own demand figure 0/0
    // without waiting tasks and x/0 with them.
    for (unsigned waiting : {0u, 10u}) {
        SqueezeSchedulerRig rig;
        WorkThreadPtr a = rig.device("A");
        GraphPtr g = makeTestGraph(1);
        rig.scheduler->addWorker(a);
        rig.scheduler->loadGraph(g, {});
        ASSERT_EQ((PassTexts{"load graph1 WtA"}), rig.scheduler->pass());
        // An infinite inference time makes the demand non-finite; the ASSERT checks that both
        // waiting counts do reach that state.
        g->updateInferenceTime(std::numeric_limits<float>::infinity());
        for (unsigned i = 0; i < waiting; ++i) {
            g->updateFpsIn();
        }
        ASSERT_FALSE(std::isfinite(g->getDevReqNum())) << waiting;
        for (int i = 0; i < 5; ++i) {
            EXPECT_EQ(PassTexts{}, rig.scheduler->pass()) << waiting;
        }
        EXPECT_EQ(vexa_test::held({g}), a->getGraphs());
        // The graph stays held in both cases; it is marked pending only when no task waits.
        EXPECT_EQ(waiting == 0, g->isPending()) << waiting;
    }
}

// Once the planner has settled idle graphs, later passes stop reading their demand, and
// demandReads stays the same. A graph that gets a request is read again, once per pass while it
// waits, until it is placed.
TEST(DeviceSchedulerSqueeze2Test, IdleGraphsWithoutNewRequestsAreFedWithoutReadingTheirDemand) {
    SqueezeSchedulerRig rig;
    WorkThreadPtr a = rig.device("A");
    rig.scheduler->addWorker(a);
    // Passes take the loads in; one more reads each: none has a request.
    const std::vector<GraphPtr> graphs = rig.loadGraphs(20);
    ASSERT_EQ(graphs.size(), rig.answers.loads().size());
    // One more pass after all loads are answered lets each graph be read once; the counter taken
    // next is the settled baseline.
    rig.scheduler->pass();
    const uint64_t settled = rig.scheduler->demandReads();
    for (int i = 0; i < 5; ++i) {
        rig.scheduler->pass();
    }
    EXPECT_EQ(settled, rig.scheduler->demandReads());
    // Unread, they still stay switched out.
    for (const GraphPtr& g : graphs) {
        EXPECT_TRUE(g->isPending()) << g->getName();
    }

    // A request in: that graph alone is read, at every pass while it waits,
    // and it is brought onto the device.
    const GraphPtr& woken = graphs[7];
    woken->updateFpsIn();
    PassTexts back;
    uint64_t reads = settled;
    for (int i = 0; i < 10 && back.empty(); ++i) {
        back = rig.scheduler->pass();
        // Each pass while the graph waits adds exactly one read, for the woken graph alone.
        EXPECT_EQ(++reads, rig.scheduler->demandReads()) << i;
    }
    EXPECT_TRUE(std::find(back.begin(), back.end(), "load graph8 WtA") != back.end()) << ::testing::PrintToString(back);
    EXPECT_FALSE(woken->isPending());
}

// Left out of the passes once the planner has settled them, idle graphs
// still count their passes switched out, and one that gets requests after
// many passes is read again and placed.
TEST(DeviceSchedulerSqueeze2Test, GraphsIdleForManyPassesCountTheirPassesOutAndComeBackOnRequests) {
    SqueezeSchedulerRig rig;
    WorkThreadPtr a = rig.device("A");
    rig.scheduler->addWorker(a);
    // Five graphs share one device; after 100 idle passes, all five are pending.
    const std::vector<GraphPtr> graphs = rig.loadGraphs(5);
    ASSERT_EQ(graphs.size(), rig.answers.loads().size());
    // Long enough for the demand of each to fall to nothing.
    for (int i = 0; i < 100; ++i) {
        rig.scheduler->pass();
    }
    const uint64_t reads = rig.scheduler->demandReads();
    std::vector<int> cycles;
    for (const GraphPtr& g : graphs) {
        ASSERT_TRUE(g->isPending()) << g->getName();
        cycles.push_back(g->getOutCycleNum());
    }
    for (int i = 0; i < 7; ++i) {
        rig.scheduler->pass();
    }
    EXPECT_EQ(reads, rig.scheduler->demandReads());
    for (size_t i = 0; i < graphs.size(); ++i) {
        // Each of the seven passes without demand reads adds exactly one to every graph's
        // out-cycle count.
        EXPECT_EQ(cycles[i] + 7, graphs[i]->getOutCycleNum()) << graphs[i]->getName();
    }

    // graphs[3] is graph4; three arriving tasks are enough for it to be read and placed within ten
    // passes.
    const GraphPtr& woken = graphs[3];
    for (int i = 0; i < 3; ++i) {
        woken->updateFpsIn();
    }
    PassTexts back;
    for (int i = 0; i < 10 && back.empty(); ++i) {
        back = rig.scheduler->pass();
    }
    EXPECT_TRUE(std::find(back.begin(), back.end(), "load graph4 WtA") != back.end()) << ::testing::PrintToString(back);
    EXPECT_EQ(vexa_test::held({woken}), a->getGraphs());
    EXPECT_FALSE(woken->isPending());
    // Being placed resets its out-cycle count to 0, and it ends up the only graph on the device.
    EXPECT_EQ(0, woken->getOutCycleNum());
    EXPECT_GT(rig.scheduler->demandReads(), reads);
}

TEST(DeviceSchedulerSqueeze2Test, StepLinesNameEveryOperation) {
    // Turns on the scheduler's debug process lines and debug logging, and saves the log mask so
    // that both can be set back after the test.
    useServiceConfig(R"({"debug_settings": {"debug_process": {"device_scheduler": "on"}},
                         "log_level": {"log_debug": "on"}})");
    const unsigned mask = vexa::Log::instance()->getMask();
    vexa::setLogLevel(mask | vexa::LOG_PROCESS | vexa::LOG_DEBUG);
    std::string out;
    {
        SqueezeSchedulerRig rig;
        WorkThreadPtr a = rig.device("A");
        WorkThreadPtr b = rig.device("B");
        GraphPtr x = makeTestGraph(1, "X");
        GraphPtr y = makeTestGraph(2, "Y");
        rig.master(0)->cache()->seed(x, a->getDeviceName());
        rig.master(1)->cache()->seed(y, b->getDeviceName());
        testing::internal::CaptureStdout();
        // A crossed plan: A is planned Y but caches X, and B the reverse. The logged exchange line
        // reads planned set, then adjusted set, then cache, for example "(WtA): [ Y ] -> [ X ] { X
        // }".
        DeviceSchedulerSqueeze2::Plan plan{{a, {y}}, {b, {x}}};
        rig.scheduler->adjustMapResult(plan);

        // One pass each for a load, an unload and a removal, so each kind of operation logs its
        // NEW line. The unload is a requested one and therefore logs shallow=False.
        rig.scheduler->addWorker(a);
        rig.scheduler->loadGraph(x, {});
        rig.scheduler->pass();
        rig.scheduler->unloadGraph(x, {});
        rig.scheduler->pass();
        rig.scheduler->removeWorker(a);
        rig.scheduler->pass();
        out = testing::internal::GetCapturedStdout();
    }
    vexa::setLogLevel(mask);
    useServiceConfig(R"({"debug_settings": {"debug_process": {"device_scheduler": "off"}},
                         "log_level": {"log_debug": "off"}})");

    // Matches the whole three-line exchange block at once, so the device lines must follow the
    // header in this order.
    EXPECT_NE(std::string::npos, out.find("[DS.Squeeze2] GraphExchangeStatus:\n"
                                          "(WtA): [ Y ] -> [ X ] { X }\n"
                                          "(WtB): [ X ] -> [ Y ] { Y }\n"))
        << out;
    for (const char* line : {"[DS.Squeeze2] NEW LoadGraphOperation(graph=X worker=WtA)",
                             "[DS.Squeeze2] NEW UnloadGraphOperation(graph=X worker=WtA, shallow=False)",
                             "[DS.Squeeze2] NEW PlugoutWorkerOperation(worker=WtA)"}) {
        EXPECT_NE(std::string::npos, out.find(line)) << line << "\n" << out;
    }
}

}  // namespace
