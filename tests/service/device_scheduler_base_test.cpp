// The device scheduler framework over real work threads on scripted
// devices, with small planners written by each test: classification of
// requests, the commit and its reports (every requester answered exactly
// once), worker bookkeeping, the lazy and active loops, stop(), creation
// order, and the factory's names.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "protocol/VexaError.h"
#include "service/src/DeviceSchedulerBase.h"
#include "service/src/DeviceSchedulerFactory.h"
#include "service/src/StatusChangeOperation.h"
#include "service/src/VexaGraph.h"
#include "service/src/WorkThread.h"
#include "tests/common/ThreadCount.h"
#include "tests/common/GraphCacheDevice.h"
#include "tests/common/FakeTaskManager.h"
#include "tests/common/ScriptedDevice.h"
#include "tests/common/TestWait.h"
#include "tests/common/WorkerTestHelpers.h"
#include "utils/Log.h"

namespace {

using vexa::DeviceSchedulerBase;
using vexa::GraphPlacementConfig;
using vexa::GraphPtr;
using vexa::LoadGraphOperation;
using vexa::PlugoutWorkerOperation;
using vexa::StatusChangeOperationPtr;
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
using vexa_test::threadGone;
using vexa_test::threadsNamed;

// The code these tests expect as the answer to a load that an unload of the same graph, or stop(),
// ends before it can run.
constexpr int kCancelled = vexa::VEXA_ERROR_INVALID_GRAPH;

// Every answer a scheduler gave, from any thread.
class GivenAnswers {
public:
    // Each callback takes mutex_ before appending, because the scheduling thread, work threads and
    // stop() may report from different threads. The lambdas capture this, so a GivenAnswers must
    // outlive every scheduler handed these sinks.
    DeviceSchedulerBase::Reports sinks() {
        DeviceSchedulerBase::Reports reports;
        // Keeps (graph, code) pairs in arrival order, so loadCodes can check both how many answers
        // a graph got and their order, e.g. {0, kCancelled}.
        reports.loadDone = [this](GraphPtr graph, int code) {
            std::lock_guard<std::mutex> lock(mutex_);
            loads_.emplace_back(std::move(graph), code);
        };
        reports.unloadDone = [this](GraphPtr graph) {
            std::lock_guard<std::mutex> lock(mutex_);
            unloads_.push_back(std::move(graph));
        };
        reports.removeWorkerDone = [this](WorkThreadPtr worker) {
            std::lock_guard<std::mutex> lock(mutex_);
            removed_.push_back(std::move(worker));
        };
        return reports;
    }
    // Codes reported for `graph`, in order.
    std::vector<int> loadCodes(const GraphPtr& graph) {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<int> codes;
        // Matches by pointer identity, so two requests for one graph yield two codes; a graph
        // never loaded yields an empty vector.
        for (const auto& entry : loads_) {
            if (entry.first == graph) {
                codes.push_back(entry.second);
            }
        }
        return codes;
    }
    int unloads(const GraphPtr& graph) {
        std::lock_guard<std::mutex> lock(mutex_);
        // Counts by pointer identity; a result of 2 shows an unload answered twice, which the
        // tests check against.
        return static_cast<int>(std::count(unloads_.begin(), unloads_.end(), graph));
    }
    int removals(const WorkThreadPtr& worker) {
        std::lock_guard<std::mutex> lock(mutex_);
        return static_cast<int>(std::count(removed_.begin(), removed_.end(), worker));
    }
    size_t total() {
        std::lock_guard<std::mutex> lock(mutex_);
        // Tests compare this sum with the number of requests made, to show there is no stray or
        // duplicate answer anywhere.
        return loads_.size() + unloads_.size() + removed_.size();
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        loads_.clear();
        unloads_.clear();
        removed_.clear();
    }

private:
    // Guards all three vectors; every member, the sink lambdas included, locks it.
    std::mutex mutex_;
    std::vector<std::pair<GraphPtr, int>> loads_;
    std::vector<GraphPtr> unloads_;
    std::vector<WorkThreadPtr> removed_;
};

// What a test planner reads and writes, for both thread models.
template <class Base, class Derived>
class TestScheduler : public Base {
public:
    using Planner = std::function<bool(Derived&)>;

    // The default name "DS.Test" is the thread name that threadsNamed and threadGone look for in
    // the lazy tests.
    explicit TestScheduler(DeviceSchedulerBase::Reports reports, const char* name = "DS.Test")
        : Base(name, std::move(reports)) {}
    // Calls stop() while the derived object is still whole, since the scheduler calls this class's
    // mapResource and handleLoadGraphFail overrides.
    ~TestScheduler() override { this->stop(); }

    // Set before start(); runs on the scheduling thread.
    Planner planner;

    // Planner helpers.
    void plan(StatusChangeOperationPtr operation) {
        // A fatal gtest assertion returns from this void function, so a null operation is never
        // queued and the test is marked failed.
        ASSERT_NE(nullptr, operation);
        // Goes into the base's changeOperations, which commitChangeOperation runs only when the
        // planner returns true.
        this->changeOperations.push_back(std::move(operation));
    }
    // LoadResults shows that the code becomes the load's answer and that handleLoadGraphFail runs;
    // RetriedLoads shows that a refused load is not retried.
    void refuse(const GraphPtr& graph, int code) { this->refuseLoad(graph, code); }
    // With retry on, RetriedLoads shows a graph whose load failed once staying in loads()
    // unanswered, and being answered only after its second failure.
    void setRetry(bool retry) { this->retryFailedLoad = retry; }
    // These views read the base's classified state, for planners during a pass and for assertions
    // after it.
    const vexa::GraphRequestMap& loads() const { return this->loadRequests; }
    const vexa::GraphRequestMap& unloads() const { return this->unloadRequests; }
    const vexa::WorkerSet& added() const { return this->addedWorkers; }
    const vexa::WorkerSet& removed() const { return this->removedWorkers; }
    const vexa::WorkerSet& owned() const { return this->workers; }
    // Hands planners the scheduler's own removeWorkerDone sink, so a plug-out a test plans reports
    // into the same GivenAnswers.
    PlugoutWorkerOperation::RemoveWorkerDone removeDone() const { return this->getReports().removeWorkerDone; }

    // Test thread, scheduler not started: take and classify what is queued.
    void classify() {
        // Takes the queued requests, then sorts them into loads, unloads, added and removed. These
        // are the scheduling thread's steps, so they are run here only before start().
        this->updateChangeRequest();
        this->storeChangeRequests();
    }
    void classifyRaw(vexa::StatusChangeRequest request) {
        // Skips the request queue, so a request whose type no public call can make (type 7 in
        // WorkersAndUnknownTypes) still reaches classification.
        this->takenRequests.push_back(std::move(request));
        this->storeChangeRequests();
    }
    void commit() { this->commitChangeOperation(); }

    // Figures of the scheduling thread, read by the test.
    int passes() const { return passes_.load(); }
    int restores() const { return restores_.load(); }
    // Returns a copy under the lock, because handleLoadGraphFail may append on the scheduling
    // thread while the test reads.
    std::vector<GraphPtr> failedLoads() {
        std::lock_guard<std::mutex> lock(mutex_);
        return failed_;
    }
    std::vector<int> restoresAtFail() {
        std::lock_guard<std::mutex> lock(mutex_);
        return restoresAtFail_;
    }

protected:
    // Counts every pass, discarded ones included, before the planner runs. A planner reading
    // passes() therefore sees 1 in the first pass. With no planner set, an empty plan is
    // committed.
    bool mapResource() override {
        ++passes_;
        // The cast gives the planner the concrete scheduler, with extra views such as idle() and
        // holders() on the lazy one.
        return planner ? planner(static_cast<Derived&>(*this)) : true;
    }
    // Notes the restore count at each failure, so an active test can tell which plan committed it.
    // In AtMostThreeDiscardedPlans each entry is 3.
    void handleLoadGraphFail(const GraphPtr& graph) override {
        std::lock_guard<std::mutex> lock(mutex_);
        failed_.push_back(graph);
        restoresAtFail_.push_back(restores_.load());
    }
    // Only ActiveScheduler::restoreScene calls this, so restores() stays 0 for the lazy scheduler.
    void countRestore() { ++restores_; }

private:
    // Atomic because the scheduling thread writes these counters while the test polls them inside
    // eventually().
    std::atomic<int> passes_{0};
    std::atomic<int> restores_{0};
    std::mutex mutex_;
    std::vector<GraphPtr> failed_;
    std::vector<int> restoresAtFail_;
};

// Passes itself as Derived, so Planner takes a LazyScheduler& and sees idle() and holders().
class LazyScheduler : public TestScheduler<vexa::DeviceSchedulerLazy, LazyScheduler> {
public:
    using TestScheduler::TestScheduler;
    // collectAndClassify fills this set. CollectAndClassify shows it holding owned or newly added
    // workers that hold no graph and are not being removed this pass.
    const vexa::WorkerSet& idle() const { return idleWorkers; }
    // Ordered by GraphCreationOrder, so graphs are visited in the order the CreationOrder test
    // pins down.
    const std::map<GraphPtr, std::vector<WorkThreadPtr>, vexa::GraphCreationOrder>& holders() const {
        return graphHolders;
    }
    // One pass as the lazy thread runs it, on the test's thread.
    void pass() {
        // Mirrors one lazy loop iteration on the test's thread: take and sort requests, gather
        // idle workers and holders, plan, and commit only on true. It is valid only while the
        // scheduler is not started.
        classify();
        collectAndClassify();
        if (mapResource()) {
            commit();
        }
    }
};

class ActiveScheduler : public TestScheduler<vexa::DeviceSchedulerActive, ActiveScheduler> {
public:
    using TestScheduler::TestScheduler;

protected:
    // Called when a plan is thrown away; here it only counts, so tests can see how many plans were
    // discarded.
    void restoreScene() override { countRestore(); }
};

// A planner in the lazy schedulers' manner: unload each unloaded graph from
// its holders, plug out each removed worker it owns, load each loaded graph
// on the first idle worker.
bool simplePlan(LazyScheduler& s) {
    // Unloads are planned first: each worker that holds an unloaded graph gets its own
    // UnloadGraphOperation. A graph held nowhere gets none, yet
    // UnloadsAreReportedWhateverTheyReturn still sees it answered.
    for (const auto& entry : s.unloads()) {
        auto holders = s.holders().find(entry.first);
        if (holders != s.holders().end()) {
            for (const WorkThreadPtr& worker : holders->second) {
                s.plan(UnloadGraphOperation::create(entry.first, worker, false));
            }
        }
    }
    for (const WorkThreadPtr& worker : s.removed()) {
        // Only owned workers are plugged out. A worker added and removed in the same pass is not
        // owned yet, and OwnedWorkersAfterACommit shows the commit still reports its removal.
        if (s.owned().count(worker) > 0) {
            s.plan(PlugoutWorkerOperation::create(worker, s.removeDone()));
        }
    }
    // Works on a copy, so each load takes a distinct idle worker. With 2 idle workers and 3 loads,
    // the third load stays unplanned; LoadResults shows such a load is answered
    // VEXA_ERROR_NO_DEVICE_FOR_GRAPH.
    vexa::WorkerSet idle = s.idle();
    for (const auto& entry : s.loads()) {
        if (idle.empty()) {
            break;
        }
        // WorkerSet is ordered the way CreationOrder checks, so the earliest-created idle worker
        // is taken first.
        s.plan(LoadGraphOperation::create(entry.first, *idle.begin(), 0));
        idle.erase(idle.begin());
    }
    // Always true, so every lazy plan is committed.
    return true;
}

// Work threads over caching scripted devices, the task manager they report
// to, and the answers. Declared so that the scheduler goes first, then the
// work threads, then the task manager.
struct BaseSchedulerRig {
    BaseSchedulerRig() { vexa_test::confirmWithdrawals(tm); }
    ~BaseSchedulerRig() {
        // Both device ops of every script are released before any scheduler or work thread is torn
        // down.
        for (auto& script : scripts) {
            script->release(DeviceOp::Allocate);
            script->release(DeviceOp::Deallocate);
        }
        // The runner goes first, since it owns a started scheduler, then whichever scheduler was
        // never started, then the work threads. No scheduler outlives the workers it plans on, and
        // tm is drained last.
        runner.reset();
        lazy.reset();
        active.reset();
        workers.clear();
        answers.clear();
        tm.drainHooks();
    }
    // A work thread "Wt<name>"; not ready when `ready` is false.
    WorkThreadPtr worker(const std::string& name, bool ready = true) {
        // Each worker gets its own script, so scripts[i] pairs with workers[i], and a test can
        // push statuses to scripts.back() right after making a worker.
        scripts.push_back(std::make_shared<DeviceScript>());
        std::shared_ptr<vexa::VexaDeviceBase> master;
        // A worker that is not ready has a null master device; OwnedWorkersAfterACommit shows it
        // is never owned.
        if (ready) {
            master = std::make_shared<GraphCacheDevice>(name, scripts.back(), cache);
        }
        // Work threads keep a raw pointer to tm, so tm is declared first and destroyed last.
        workers.push_back(WorkThread::create(name, master, 2, &tm));
        return workers.back();
    }
    LazyScheduler& makeLazy(LazyScheduler::Planner planner = simplePlan) {
        // Replaces any earlier lazy scheduler. A planner lambda that captures test locals needs
        // them alive until the scheduler stops, which the tests ensure by keeping the locals in
        // the test body.
        lazy = std::make_unique<LazyScheduler>(answers.sinks());
        lazy->planner = std::move(planner);
        return *lazy;
    }
    // A lazy scheduler with the simple planner over one work thread "WtA",
    // which holds `graph` after one pass.
    LazyScheduler& lazyHolding(const GraphPtr& graph) {
        LazyScheduler& s = makeLazy();
        s.addWorker(worker("A"));
        s.loadGraph(graph, {});
        // After this one pass the graph has been answered 0 and is held by the new worker,
        // rig.workers.back().
        s.pass();
        return s;
    }

    FakeTaskManager tm;
    GivenAnswers answers;
    // Shared by every GraphCacheDevice, so one throwOnRelease switch or keepCachedFlags read
    // covers all devices.
    std::shared_ptr<GraphCache> cache = std::make_shared<GraphCache>();
    std::vector<std::shared_ptr<DeviceScript>> scripts;
    std::vector<WorkThreadPtr> workers;
    // The scheduler made last, handed to `runner` when the test starts it.
    std::unique_ptr<LazyScheduler> lazy;
    std::unique_ptr<ActiveScheduler> active;
    vexa::DeviceSchedulerRunner runner;

    void start() {
        // The scheduler moves into the runner only on the first start. After that, lazy and active
        // are null and the test's reference points into the runner. A second start() goes straight
        // to runner.start(), which ThreadServesRequestsAndStops expects to start no second thread.
        if (runner == nullptr) {
            runner =
                lazy ? vexa::DeviceSchedulerRunner(std::move(lazy)) : vexa::DeviceSchedulerRunner(std::move(active));
        }
        runner.start();
    }
    // The runner's stop once started, else the scheduler's own.
    void stop() {
        // Tests call this twice; StopAnswersWhatIsLeft expects the second call to add no answers.
        if (runner != nullptr) {
            runner.stop();
        } else if (lazy) {
            lazy->stop();
        } else if (active) {
            active->stop();
        }
    }
};

// ---- Classification ----

// Requests for one graph in one pass: what stays classified and what is
// answered at once.
TEST(DeviceSchedulerClassifyTest, RequestsForOneGraph) {
    struct Step {
        // 'L' calls loadGraph and anything else calls unloadGraph; tag is the DeviceTag in that
        // request's config.
        char kind;  // 'L' load, 'U' unload
        const char* tag;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        size_t loadEntries;
        const char* loadTag;  // of the one entry left
        size_t unloadEntries;
        std::vector<int> answeredNow;
    };
    // From the table: an unload with no tag, or with the load's tag, ends earlier loads with
    // kCancelled. An unload for another tag leaves the load, and so does a load that follows an
    // unload. Repeated loads merge into one entry holding the last config; unloads never merge.
    const Case cases[] = {
        {"load then unload: the load ends, the unload stays", {{'L', "a"}, {'U', ""}}, 0, "", 1, {kCancelled}},
        {"unload then load: both stay", {{'U', ""}, {'L', "a"}}, 1, "a", 1, {}},
        {"two loads: one entry, the later config", {{'L', "a"}, {'L', "b"}}, 1, "b", 0, {}},
        {"two loads then unload: both loads end",
         {{'L', "a"}, {'L', "b"}, {'U', ""}},
         0,
         "",
         1,
         {kCancelled, kCancelled}},
        {"two unloads", {{'U', ""}, {'U', ""}}, 0, "", 2, {}},
        {"load of one tag then unload of that tag: the load ends", {{'L', "a"}, {'U', "a"}}, 0, "", 1, {kCancelled}},
        {"load of one tag then unload of another: both stay", {{'L', "b"}, {'U', "a"}}, 1, "b", 1, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BaseSchedulerRig rig;
        LazyScheduler& s = rig.makeLazy();
        GraphPtr graph = makeTestGraph(1);
        for (const Step& step : c.steps) {
            // Every request carries a DeviceTag, even an empty one, so each case exercises the tag
            // rule.
            GraphPlacementConfig config{{"DeviceTag", step.tag}};
            step.kind == 'L' ? s.loadGraph(graph, config) : s.unloadGraph(graph, config);
        }
        // Only classification runs, with no plan or commit, so any answer seen here was given
        // while the requests were sorted.
        s.classify();
        EXPECT_EQ(c.loadEntries, s.loads().size());
        if (c.loadEntries == 1) {
            EXPECT_EQ(c.loadTag, s.loads().begin()->second.at("DeviceTag"));
        }
        EXPECT_EQ(c.unloadEntries, s.unloads().size());
        EXPECT_EQ(c.answeredNow, rig.answers.loadCodes(graph));
        // In no case is an unload answered during classification alone.
        EXPECT_EQ(0, rig.answers.unloads(graph));
    }
}

TEST(DeviceSchedulerClassifyTest, WorkersAndUnknownTypes) {
    BaseSchedulerRig rig;
    LazyScheduler& s = rig.makeLazy();
    WorkThreadPtr a = rig.worker("A");
    WorkThreadPtr b = rig.worker("B");
    s.addWorker(a);
    s.addWorker(b);
    // Removing b after adding it in the same pass leaves b in both added and removed;
    // classification does not cancel the pair.
    s.removeWorker(b);
    s.classify();
    EXPECT_EQ((vexa::WorkerSet{a, b}), s.added());
    EXPECT_EQ((vexa::WorkerSet{b}), s.removed());

    // The scheduler's log lines go to stdout, so capturing it is how the test sees the
    // unknown-type error.
    testing::internal::CaptureStdout();
    // Type 7 is logged as unknown and dropped, leaving loads and unloads empty.
    s.classifyRaw(vexa::StatusChangeRequest(static_cast<vexa::StatusChangeRequestType>(7), makeTestGraph(2), {}));
    EXPECT_NE(std::string::npos,
              testing::internal::GetCapturedStdout().find("Error: Unknown StatusChangeRequestType: 7."));
    EXPECT_TRUE(s.loads().empty());
    EXPECT_TRUE(s.unloads().empty());
}

TEST(DeviceSchedulerClassifyTest, CreationOrder) {
    // The graph with number 5 is made first, yet number 2 sorts first, so the order follows the
    // number given to makeTestGraph and not the order of the calls.
    GraphPtr later = makeTestGraph(5);
    GraphPtr earlier = makeTestGraph(2);
    vexa::GraphRequestMap graphs{{later, {}}, {earlier, {}}};
    EXPECT_EQ(earlier, graphs.begin()->first);

    FakeTaskManager tm;
    // X is made before Y and sorts first, even though the set is listed with Y first.
    WorkThreadPtr first = WorkThread::create("X", nullptr, 1, &tm);
    WorkThreadPtr second = WorkThread::create("Y", nullptr, 1, &tm);
    vexa::WorkerSet set{second, first};
    EXPECT_EQ(first, *set.begin());
}

// ---- Commit ----

// One graph loaded in one pass: the code reported, and whether the planner
// was told to give back what it reserved.
TEST(DeviceSchedulerCommitTest, LoadResults) {
    struct Case {
        const char* name;
        bool planLoad;
        bool cachedBefore;
        int allocateStatus;
        int refuseCode;  // 0: not refused
        int expected;
        bool failHandled;
    };
    // Traces: "the device refused" plans the load, Allocate returns -9, and -9 is reported with
    // the failure handled. "Already on a device" plans nothing and is answered 0, because the
    // graph already counts a cached device.
    const Case cases[] = {
        {"loaded", true, false, 0, 0, 0, false},
        {"already on a device, nothing planned", false, true, 0, 0, 0, false},
        {"no device for it", false, false, 0, 0, vexa::VEXA_ERROR_NO_DEVICE_FOR_GRAPH, true},
        {"the device refused", true, false, -9, 0, -9, true},
        {"refused by the plan", false, false, 0, vexa::VEXA_ERROR_NOT_ENOUGH_DEVICE, vexa::VEXA_ERROR_NOT_ENOUGH_DEVICE,
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BaseSchedulerRig rig;
        WorkThreadPtr worker = rig.worker("A");
        GraphPtr graph = makeTestGraph(1);
        if (c.cachedBefore) {
            // Gives the graph one cached device, so the commit treats it as already loaded without
            // any operation.
            graph->appendCachedDevice("elsewhere");
        }
        // Queues the status for the first Allocate; it is unused when no load is planned.
        rig.scripts.back()->push(DeviceOp::Allocate, {c.allocateStatus});
        LazyScheduler& s = rig.makeLazy([&](LazyScheduler& self) {
            if (c.planLoad) {
                self.plan(LoadGraphOperation::create(graph, worker, 0));
            }
            if (c.refuseCode != 0) {
                self.refuse(graph, c.refuseCode);
            }
            return true;
        });
        s.loadGraph(graph, {});
        testing::internal::CaptureStdout();
        s.pass();
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(std::vector<int>{c.expected}, rig.answers.loadCodes(graph));
        EXPECT_EQ(c.failHandled ? 1u : 0u, s.failedLoads().size());
        // The error line must appear exactly when the reported code is nonzero.
        const std::string error =
            "Error: DeviceScheduler(DS.Test) failed to loadGraph(1), error=" + std::to_string(c.expected);
        EXPECT_EQ(c.expected != 0, out.find(error) != std::string::npos) << out;
        // With retry off, every load entry is cleared after the commit, whatever its result.
        EXPECT_TRUE(s.loads().empty());
    }
}

// With retries, a graph that failed fewer than two loads is planned again
// without a report; a refused load is never retried.
TEST(DeviceSchedulerCommitTest, RetriedLoads) {
    BaseSchedulerRig rig;
    WorkThreadPtr worker = rig.worker("A");
    // One failing Allocate for each of the two passes.
    rig.scripts.back()->push(DeviceOp::Allocate, {-9, -9});
    GraphPtr retried = makeTestGraph(1);
    GraphPtr refused = makeTestGraph(2);
    LazyScheduler& s = rig.makeLazy([&](LazyScheduler& self) {
        for (const auto& entry : self.loads()) {
            if (entry.first == retried) {
                self.plan(LoadGraphOperation::create(retried, worker, 0));
            } else {
                self.refuse(entry.first, vexa::VEXA_ERROR_NOT_ENOUGH_DEVICE);
            }
        }
        return true;
    });
    s.setRetry(true);
    // The two loads of retried merge into one entry; RetriedLoads still expects two answers.
    s.loadGraph(retried, {});
    s.loadGraph(retried, {});
    s.loadGraph(refused, {});
    s.pass();
    // Pass 1: retried fails with -9 but has failed only once, so it stays unanswered. The refused
    // graph is answered at once and leaves loads().
    EXPECT_TRUE(rig.answers.loadCodes(retried).empty());
    EXPECT_EQ(std::vector<int>{vexa::VEXA_ERROR_NOT_ENOUGH_DEVICE}, rig.answers.loadCodes(refused));
    ASSERT_EQ(1u, s.loads().size());
    EXPECT_EQ(retried, s.loads().begin()->first);

    s.pass();
    // Two requests met in the first pass: each gets its answer.
    EXPECT_EQ((std::vector<int>{-9, -9}), rig.answers.loadCodes(retried));
    EXPECT_EQ(std::vector<int>{vexa::VEXA_ERROR_NOT_ENOUGH_DEVICE}, rig.answers.loadCodes(refused));
    EXPECT_EQ((std::vector<GraphPtr>{retried, refused, retried}), s.failedLoads());
    EXPECT_TRUE(s.loads().empty());
}

TEST(DeviceSchedulerCommitTest, TwoLoadsOfOneGraphArePlannedOnce) {
    BaseSchedulerRig rig;
    rig.worker("A");
    rig.worker("B");
    LazyScheduler& s = rig.makeLazy();
    s.addWorker(rig.workers[0]);
    s.addWorker(rig.workers[1]);
    // The first pass commits both workers, so both are idle when the graph's loads arrive.
    s.pass();
    GraphPtr graph = makeTestGraph(1);
    // Two loads with different RuntimePriority merge, so only one Allocate runs across both
    // scripts, and each requester gets 0.
    s.loadGraph(graph, {{"RuntimePriority", "1"}});
    s.loadGraph(graph, {{"RuntimePriority", "2"}});
    s.pass();
    // One load on one device; every requester hears of it.
    EXPECT_EQ((std::vector<int>{0, 0}), rig.answers.loadCodes(graph));
    EXPECT_EQ(1, rig.scripts[0]->calls(DeviceOp::Allocate) + rig.scripts[1]->calls(DeviceOp::Allocate));
}

// The graph is destroyed while its load waits: the load ends as cancelled,
// the unload still runs and is reported, each once.
TEST(DeviceSchedulerCommitTest, LoadOvertakenByUnload) {
    BaseSchedulerRig rig;
    GraphPtr held = makeTestGraph(1);
    LazyScheduler& s = rig.lazyHolding(held);
    WorkThreadPtr worker = rig.workers.back();
    ASSERT_EQ(std::vector<int>{0}, rig.answers.loadCodes(held));
    // A further load (say for another device tag) and the destroy meet.
    s.loadGraph(held, {{"DeviceTag", "x"}});
    s.unloadGraph(held, {});
    s.pass();
    // The 0 is lazyHolding's earlier load; the kCancelled answers the later one.
    EXPECT_EQ((std::vector<int>{0, kCancelled}), rig.answers.loadCodes(held));
    EXPECT_EQ(1, rig.answers.unloads(held));
    // The graph has no cached device left and the worker is empty, so the unload really ran.
    EXPECT_EQ(0u, held->getCachedDeviceNum());
    EXPECT_TRUE(worker->getGraphs().empty());
    // A load ended by an unload is not a failed load, so handleLoadGraphFail is not called for it.
    EXPECT_TRUE(s.failedLoads().empty());
}

// Whatever the unload's result, it is reported done once.
TEST(DeviceSchedulerCommitTest, UnloadsAreReportedWhateverTheyReturn) {
    for (int status : {0, -7}) {
        SCOPED_TRACE(status);
        BaseSchedulerRig rig;
        GraphPtr graph = makeTestGraph(1);
        LazyScheduler& s = rig.lazyHolding(graph);
        // Whether Deallocate returns 0 or -7, the graph's unload is reported exactly once.
        rig.scripts.back()->push(DeviceOp::Deallocate, {status});
        s.unloadGraph(graph, {});
        s.unloadGraph(makeTestGraph(2), {});  // held nowhere
        s.pass();
        EXPECT_EQ(1, rig.answers.unloads(graph));
        // Three answers: lazyHolding's load answer and the two unloads.
        EXPECT_EQ(3u, rig.answers.total());
    }
}

// An exception in a work thread's future does not stop the pass.
TEST(DeviceSchedulerCommitTest, AnOperationEndingInAnExceptionIsAFailedOperation) {
    BaseSchedulerRig rig;
    WorkThreadPtr worker = rig.worker("A");
    GraphPtr graph = makeTestGraph(1);
    GraphPtr next = makeTestGraph(2);
    LazyScheduler& s = rig.makeLazy([&](LazyScheduler& self) {
        for (const auto& entry : self.unloads()) {
            // Not held by a slave worker: released by the master, which throws.
            self.plan(UnloadGraphOperation::create(entry.first, worker, false));
        }
        return simplePlan(self);
    });
    s.addWorker(worker);
    // Makes the cache throw on release, so the planned unload ends in an exception.
    rig.cache->throwOnRelease = true;
    s.unloadGraph(graph, {});
    rig.start();
    // The unload is still answered once despite the exception.
    ASSERT_TRUE(eventually([&] { return rig.answers.unloads(graph) == 1; }));
    rig.cache->throwOnRelease = false;
    // A later load succeeding on the same worker shows the scheduling thread kept running.
    s.loadGraph(next, {});
    ASSERT_TRUE(eventually([&] { return rig.answers.loadCodes(next).size() == 1; }));
    EXPECT_EQ(std::vector<int>{0}, rig.answers.loadCodes(next));
}

// ---- Workers ----

TEST(DeviceSchedulerWorkersTest, OwnedWorkersAfterACommit) {
    BaseSchedulerRig rig;
    WorkThreadPtr ready = rig.worker("A");
    WorkThreadPtr notReady = rig.worker("B", false);
    WorkThreadPtr brief = rig.worker("C");
    WorkThreadPtr leaving = rig.worker("D");
    LazyScheduler& s = rig.makeLazy();
    s.addWorker(leaving);
    // The first pass makes leaving owned, so the second pass can plan its plug-out.
    s.pass();
    ASSERT_EQ((vexa::WorkerSet{leaving}), s.owned());

    s.addWorker(ready);
    s.addWorker(notReady);
    s.addWorker(brief);
    s.removeWorker(brief);
    s.removeWorker(leaving);
    s.pass();
    // Only ready is left: notReady never becomes owned, brief was added and removed in one pass,
    // and leaving was plugged out.
    EXPECT_EQ((vexa::WorkerSet{ready}), s.owned());
    // One notice each: `leaving` through its plug-out, `brief` (never owned,
    // no plug-out planned) from the commit.
    EXPECT_EQ(1, rig.answers.removals(leaving));
    EXPECT_EQ(1, rig.answers.removals(brief));
    EXPECT_EQ(0, rig.answers.removals(ready));
    EXPECT_TRUE(s.added().empty());
    EXPECT_TRUE(s.removed().empty());
}

TEST(DeviceSchedulerWorkersTest, PlugoutEmptiesTheRemovedWorker) {
    BaseSchedulerRig rig;
    GraphPtr graph = makeTestGraph(1);
    LazyScheduler& s = rig.lazyHolding(graph);
    WorkThreadPtr worker = rig.workers.back();
    // lazyHolding's single pass left exactly one graph on the worker, which the plug-out must
    // clear.
    ASSERT_EQ(1u, worker->getGraphs().size());
    s.removeWorker(worker);
    s.pass();
    EXPECT_EQ(1, rig.answers.removals(worker));
    EXPECT_TRUE(worker->getGraphs().empty());
    // The one cache release that the plug-out caused carried the flag false.
    EXPECT_EQ(std::vector<bool>{false}, rig.cache->keepCachedFlags());
    EXPECT_TRUE(s.owned().empty());
}

// Idle workers and graph holders, without the workers being removed.
TEST(DeviceSchedulerWorkersTest, CollectAndClassify) {
    BaseSchedulerRig rig;
    WorkThreadPtr holder = rig.worker("A");
    WorkThreadPtr empty = rig.worker("B");
    WorkThreadPtr leaving = rig.worker("C");
    WorkThreadPtr fresh = rig.worker("D");
    WorkThreadPtr addedAndLeaving = rig.worker("E");
    GraphPtr graph = makeTestGraph(1);
    vexa::WorkerSet idle;
    std::map<GraphPtr, std::vector<WorkThreadPtr>, vexa::GraphCreationOrder> holders;
    LazyScheduler& s = rig.makeLazy([&](LazyScheduler& self) {
        // These snapshots capture the state as the planner sees it during the pass, before the
        // commit changes it.
        idle = self.idle();
        holders = self.holders();
        for (const auto& entry : self.loads()) {
            // Every load goes to holder, so after the first pass only holder holds the graph.
            self.plan(LoadGraphOperation::create(entry.first, holder, 0));
        }
        return true;
    });
    s.addWorker(holder);
    s.addWorker(empty);
    s.addWorker(leaving);
    s.loadGraph(graph, {});
    s.pass();
    s.addWorker(fresh);
    s.addWorker(addedAndLeaving);
    s.removeWorker(leaving);
    s.removeWorker(addedAndLeaving);
    s.pass();
    // In pass 2: holder holds the graph, leaving is being removed, and addedAndLeaving was added
    // and removed together. That leaves empty and the newly added fresh as the idle workers.
    EXPECT_EQ((vexa::WorkerSet{empty, fresh}), idle);
    ASSERT_EQ(1u, holders.size());
    EXPECT_EQ(std::vector<WorkThreadPtr>{holder}, holders[graph]);
}

// ---- Threads and stop ----

TEST(DeviceSchedulerLazyTest, ThreadServesRequestsAndStops) {
    // A lingering thread from another test would throw off the name counts below.
    ASSERT_TRUE(threadGone("DS.Test")) << "a scheduler of an earlier test is still running";
    BaseSchedulerRig rig;
    WorkThreadPtr worker = rig.worker("A");
    LazyScheduler& s = rig.makeLazy();
    s.addWorker(worker);
    rig.start();
    rig.start();  // once only
    GraphPtr graph = makeTestGraph(1);
    s.loadGraph(graph, {});
    ASSERT_TRUE(eventually([&] { return rig.answers.loadCodes(graph).size() == 1; }));
    EXPECT_EQ(std::vector<int>{0}, rig.answers.loadCodes(graph));
    // A thread the scheduler's thread starts carries its name until it names itself.
    EXPECT_TRUE(eventually([] { return threadsNamed("DS.Test") == 1; }));
    rig.stop();
    EXPECT_TRUE(threadGone("DS.Test"));
}

// The runner joins the scheduling thread before any destructor of the
// scheduler starts, even with a pass under way, so no pass meets a scheduler
// half destroyed.
TEST(DeviceSchedulerLazyTest, RunnerJoinsTheThreadBeforeTheSchedulerGoes) {
    ASSERT_TRUE(threadGone("DS.Watch")) << "a scheduler of an earlier test is still running";
    // Renames the thread DS.Watch. Its destructor records how many threads with that name still
    // exist when it runs.
    struct Watched : LazyScheduler {
        explicit Watched(DeviceSchedulerBase::Reports reports) : LazyScheduler(std::move(reports), "DS.Watch") {}
        ~Watched() override { *threadLeft = threadsNamed("DS.Watch"); }
        int* threadLeft = nullptr;
    };
    BaseSchedulerRig rig;
    std::atomic<bool> inPass{false};
    std::atomic<bool> release{false};
    auto owned = std::make_unique<Watched>(rig.answers.sinks());
    int threadLeft = -1;
    owned->threadLeft = &threadLeft;
    // The planner blocks until release is set, so runner.reset() begins while a pass is under way.
    owned->planner = [&](LazyScheduler& self) {
        inPass = true;
        while (!release) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return simplePlan(self);
    };
    vexa::DeviceSchedulerRunner runner(std::move(owned));
    runner.start();
    // Gives the lazy thread a request to plan, so the blocking planner is entered.
    runner->addWorker(rig.worker("A"));
    ASSERT_TRUE(eventually([&] { return inPass.load(); }));
    // Frees the pass 20 ms after reset() has begun, so reset() must wait for the pass to finish.
    std::thread releaser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        release = true;
    });
    runner.reset();
    releaser.join();
    // 0 means the thread was gone before the destructor ran; -1 would mean the destructor never
    // ran.
    EXPECT_EQ(0, threadLeft);
}

// Requests the thread never served are answered by stop(), and later ones at
// once; nothing twice.
TEST(DeviceSchedulerLazyTest, StopAnswersWhatIsLeft) {
    struct Case {
        const char* name;
        bool started;  // the thread classified them, and its plan was not committed
    };
    for (const Case& c : {Case{"queued", false}, Case{"classified", true}}) {
        SCOPED_TRACE(c.name);
        BaseSchedulerRig rig;
        WorkThreadPtr worker = rig.worker("A");
        // The planner always returns false, so nothing classified is ever committed.
        LazyScheduler& s = rig.makeLazy([](LazyScheduler&) { return false; });
        GraphPtr load = makeTestGraph(1);
        GraphPtr unload = makeTestGraph(2);
        GraphPtr cancelled = makeTestGraph(3);
        // Six answers are expected: two cancelled loads of load, the cancelled load of cancelled,
        // both unloads, and the worker's removal.
        s.loadGraph(load, {});
        s.loadGraph(load, {});
        s.unloadGraph(unload, {});
        s.loadGraph(cancelled, {});
        s.unloadGraph(cancelled, {});
        s.addWorker(worker);
        s.removeWorker(worker);
        if (c.started) {
            rig.start();
            // Waits for one pass, so the requests are classified but left uncommitted when stop()
            // runs.
            ASSERT_TRUE(eventually([&] { return s.passes() == 1; }));
        }
        rig.stop();
        rig.stop();
        EXPECT_EQ((std::vector<int>{kCancelled, kCancelled}), rig.answers.loadCodes(load));
        EXPECT_EQ(std::vector<int>{kCancelled}, rig.answers.loadCodes(cancelled));
        EXPECT_EQ(1, rig.answers.unloads(unload));
        EXPECT_EQ(1, rig.answers.unloads(cancelled));
        EXPECT_EQ(1, rig.answers.removals(worker));
        // The second stop() added nothing, so the total is still six.
        EXPECT_EQ(6u, rig.answers.total());

        GraphPtr late = makeTestGraph(4);
        // After stop, requests are answered at once on the caller's thread: the load as
        // kCancelled, the unload done, and the removal counted again.
        s.loadGraph(late, {});
        s.unloadGraph(late, {});
        s.removeWorker(worker);
        EXPECT_EQ(std::vector<int>{kCancelled}, rig.answers.loadCodes(late));
        EXPECT_EQ(1, rig.answers.unloads(late));
        EXPECT_EQ(2, rig.answers.removals(worker));
        // The scheduler stays stopped, so no DS.Test thread appears.
        rig.start();  // a stopped scheduler stays stopped
        EXPECT_TRUE(threadGone("DS.Test"));
    }
}

// Many callers at once against a running scheduler, then stop: each request
// answered exactly once.
TEST(DeviceSchedulerLazyTest, EveryRequestAnsweredOnceUnderLoad) {
    BaseSchedulerRig rig;
    LazyScheduler& s = rig.makeLazy();
    for (const char* name : {"A", "B", "C"}) {
        s.addWorker(rig.worker(name));
    }
    rig.start();
    const int callers = 4;
    // 4 callers times 30 graphs gives 120 graphs, and one load and one unload each gives 240
    // answers.
    const int perCaller = 30;
    std::vector<std::vector<GraphPtr>> graphs(callers);
    std::vector<std::thread> threads;
    for (int t = 0; t < callers; ++t) {
        for (int i = 0; i < perCaller; ++i) {
            // Ids run from 1 to 120 (t * 30 + i + 1), so every graph is distinct.
            graphs[t].push_back(makeTestGraph(static_cast<unsigned long>(1 + t * perCaller + i)));
        }
        // t is captured by value. graphs is captured by reference and is filled before each thread
        // starts, and it is not resized afterwards.
        threads.emplace_back([&, t] {
            for (const GraphPtr& graph : graphs[t]) {
                s.loadGraph(graph, {});
                s.unloadGraph(graph, {});
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    rig.stop();
    for (const auto& list : graphs) {
        for (const GraphPtr& graph : list) {
            EXPECT_EQ(1u, rig.answers.loadCodes(graph).size()) << graph->getId();
            EXPECT_EQ(1, rig.answers.unloads(graph)) << graph->getId();
        }
    }
    EXPECT_EQ(static_cast<size_t>(2 * callers * perCaller), rig.answers.total());
}

// ---- Active ----

// Requests arriving during every plan: three plans are thrown away, the
// fourth is committed anyway.
TEST(DeviceSchedulerActiveTest, AtMostThreeDiscardedPlans) {
    BaseSchedulerRig rig;
    rig.active = std::make_unique<ActiveScheduler>(rig.answers.sinks());
    ActiveScheduler& s = *rig.active;
    // A long interval keeps timed passes out of the expected count of five.
    s.setScheduleInterval(60000);
    std::vector<GraphPtr> graphs;
    for (unsigned long id = 1; id <= 5; ++id) {
        graphs.push_back(makeTestGraph(id));
    }
    s.planner = [&](ActiveScheduler& self) {
        // Passes 1 to 4 see a new request arrive while they plan.
        int pass = self.passes();
        if (pass <= 4) {
            self.loadGraph(graphs[static_cast<size_t>(pass)], {});
        }
        return true;
    };
    s.loadGraph(graphs[0], {});
    rig.start();
    // Trace: passes 1 to 3 each see a new request and are discarded (restores 1 to 3). Pass 4 is
    // committed anyway and fails graphs 0 to 3, and pass 5 fails graph 4. No worker was added, so
    // every load is answered VEXA_ERROR_NO_DEVICE_FOR_GRAPH.
    ASSERT_TRUE(eventually([&] { return rig.answers.loadCodes(graphs[4]).size() == 1; }));
    EXPECT_EQ(5, s.passes());
    EXPECT_EQ(3, s.restores());
    // Graphs 0 to 3 were committed by the forced fourth plan, after three
    // restores; graph 4 by the fifth.
    EXPECT_EQ((std::vector<int>{3, 3, 3, 3, 3}), s.restoresAtFail());
    for (const GraphPtr& graph : graphs) {
        EXPECT_EQ(std::vector<int>{vexa::VEXA_ERROR_NO_DEVICE_FOR_GRAPH}, rig.answers.loadCodes(graph));
    }
}

TEST(DeviceSchedulerActiveTest, PlansEveryIntervalAndKeepsAValidOne) {
    BaseSchedulerRig rig;
    rig.active = std::make_unique<ActiveScheduler>(rig.answers.sinks());
    ActiveScheduler& s = *rig.active;
    // 20 is accepted; the 0 and -3 set afterwards are rejected with a warning, and 20 is kept.
    s.setScheduleInterval(20);
    testing::internal::CaptureStdout();
    s.setScheduleInterval(0);
    s.setScheduleInterval(-3);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(std::string::npos, out.find("Warn: invalid scheduleInterval 0."));
    EXPECT_NE(std::string::npos, out.find("Warn: invalid scheduleInterval -3."));
    rig.start();
    // Without requests, passes keep coming, at the kept 20 ms and not in a
    // busy loop (a stored 0 or -3 would wait not at all).
    ASSERT_TRUE(eventually([&] { return s.passes() >= 3; }));
    const auto start = std::chrono::steady_clock::now();
    const int before = s.passes();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto elapsedMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    // A loose bound: with 200 ms elapsed it allows fewer than 220 passes, which only a loop that
    // never waits would exceed.
    EXPECT_LT(s.passes() - before, 20 * (elapsedMs / 20 + 1));
    // There were no requests, so there are no answers.
    EXPECT_EQ(0u, rig.answers.total());
}

// A plan the scheduler does not commit is restored and its refusals dropped;
// the requests stay for a later plan.
TEST(DeviceSchedulerActiveTest, APlanNotCommittedIsRestored) {
    BaseSchedulerRig rig;
    rig.active = std::make_unique<ActiveScheduler>(rig.answers.sinks());
    ActiveScheduler& s = *rig.active;
    s.setScheduleInterval(10);
    GraphPtr graph = makeTestGraph(1);
    s.planner = [&](ActiveScheduler& self) {
        // Pass 1 refuses and returns false, so the plan is restored and the refusal is dropped: no
        // VEXA_ERROR_NOT_ENOUGH_DEVICE answer ever appears.
        if (self.passes() == 1) {
            self.refuse(graph, vexa::VEXA_ERROR_NOT_ENOUGH_DEVICE);
            return false;
        }
        return true;
    };
    s.loadGraph(graph, {});
    rig.start();
    ASSERT_TRUE(eventually([&] { return rig.answers.loadCodes(graph).size() == 1; }));
    EXPECT_EQ(1, s.restores());
    // A later pass commits; with no workers the load is answered VEXA_ERROR_NO_DEVICE_FOR_GRAPH.
    EXPECT_EQ(std::vector<int>{vexa::VEXA_ERROR_NO_DEVICE_FOR_GRAPH}, rig.answers.loadCodes(graph));
}

// ---- Factory ----

TEST(DeviceSchedulerFactoryTest, NamesInAnyCase) {
    struct Case {
        const char* name;  // null: the null pointer
        bool made;
        const char* line;  // expected info line, or null for none
    };
    // Both lines are matched exactly as the factory logs them.
    const char* const squeeze = "Info: ## DeviceSchedulerFacotry ## Created Squeeze Device-Scheduler2.";
    const char* const byDefault = "Info: ## DeviceSchedulerFacotry ## Create default scheduler -- SqueezeScheduler";
    // Every name makes a scheduler named DS.Squeeze2. Only "squeeze2", in any letter case, logs
    // the squeeze line; every other name, an empty one, or null logs the default line.
    const Case cases[] = {
        {"squeeze2", true, squeeze},  {"SQUEEZE2", true, squeeze}, {"Squeeze2", true, squeeze},
        {"squeeze", true, byDefault}, {"", true, byDefault},       {"nonsense", true, byDefault},
        {nullptr, true, byDefault},
    };
    const unsigned mask = vexa::Log::instance()->getMask();
    // Adds debug to the log mask so the "Pass in device scheduler name" line is printed; the old
    // mask is put back after the loop.
    vexa::setLogLevel(mask | vexa::LOG_DEBUG);
    GivenAnswers answers;
    vexa::DeviceSchedulerFactory factory;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name == nullptr ? "(null)" : c.name);
        testing::internal::CaptureStdout();
        vexa::DeviceSchedulerRunner scheduler = factory.createScheduler(c.name, answers.sinks());
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(c.made, scheduler != nullptr);
        if (scheduler != nullptr) {
            EXPECT_EQ("DS.Squeeze2", scheduler->getName());
        }
        // Each case expects exactly one of the two info lines, and not the other.
        EXPECT_EQ(c.line != nullptr && std::string(c.line) == squeeze, out.find(squeeze) != std::string::npos);
        EXPECT_EQ(c.line != nullptr && std::string(c.line) == byDefault, out.find(byDefault) != std::string::npos);
        // The factory logs both the name as given and its lower-case form. A null name has no text
        // to check.
        if (c.name != nullptr) {
            std::string lower = c.name;
            for (char& ch : lower) {
                // The cast to unsigned char keeps std::tolower defined for every char value.
                ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            }
            EXPECT_NE(std::string::npos,
                      out.find("Pass in device scheduler name = " + std::string(c.name) + ", iname = " + lower + "."));
        }
    }
    vexa::setLogLevel(mask);
    // The schedulers made here received no requests, so they gave no answers.
    EXPECT_EQ(0u, answers.total());
}

}  // namespace
