// Device wrappers over a scripted device: the checks before each operation,
// the current and previous graph figures, what is counted on the graph, the
// roles of master and clone, and the busy-time counter.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "protocol/VexaError.h"
#include "service/src/VexaGraph.h"
#include "tests/common/ScriptedDevice.h"
#include "tests/common/TempDir.h"
#include "tests/common/TestWait.h"
#include "utils/ThreadUtils.h"
#include "utils/Tracer.h"

namespace {

using vexa::GraphPtr;
using vexa::UtilizationCounter;
using vexa::VexaDeviceBase;
using vexa_test::DeviceOp;
using vexa_test::makeTestGraph;
using vexa_test::makeTestTask;
using vexa_test::ScriptedDevice;

TEST(VexaDeviceBaseTest, GraphsWithoutDataAreRefused) {
    ScriptedDevice device("D");
    // A graph with empty bytes, refused like a null one.
    auto empty = std::make_shared<vexa::VexaGraph>(5, 0, vexa::VexaGraph::Bytes(), 0, "empty", 1);
    for (const GraphPtr& graph : {GraphPtr(), empty}) {
        // Both are refused before the device kind is reached, so Allocate is never counted.
        EXPECT_EQ(vexa::VEXA_ERROR_INVALID_GRAPH_DATA, device.allocateGraph(graph));
    }
    EXPECT_EQ(0, device.script()->calls(DeviceOp::Allocate));
    // A null graph to release is an invalid parameter and is also caught before the kind is
    // reached.
    EXPECT_EQ(vexa::VEXA_ERROR_INVALID_PARAMETER, device.deallocateGraph(nullptr, false));
    EXPECT_EQ(0, device.script()->calls(DeviceOp::Deallocate));
}

TEST(VexaDeviceBaseTest, AGraphWithTheCurrentBytesIsAlreadyLoaded) {
    ScriptedDevice device("D");
    GraphPtr first = makeTestGraph(1, "first");
    // The same id under another name counts as the same bytes, so the second allocation finds them
    // already current and does not call the kind.
    GraphPtr same = makeTestGraph(1, "same bytes");
    ASSERT_EQ(0, device.allocateGraph(first));
    EXPECT_EQ(0, device.allocateGraph(same));
    EXPECT_EQ(1, device.script()->calls(DeviceOp::Allocate));
    // The first graph object stays current; the second never replaces it.
    EXPECT_EQ(first, device.getCurrentGraph());
}

TEST(VexaDeviceBaseTest, FailedAllocationIsCountedAndLeavesNoCurrentGraph) {
    ScriptedDevice device("D");
    GraphPtr old = makeTestGraph(1, "old");
    GraphPtr next = makeTestGraph(2);
    ASSERT_EQ(0, device.allocateGraph(old));
    std::chrono::system_clock::time_point oldLoaded;
    ASSERT_TRUE(device.getCurrentGraphLoadTime(oldLoaded));
    auto first = makeTestTask(1, old);
    // One inference on `old`, which becomes the previous count of 1 checked below.
    ASSERT_EQ(0, device.loadTensor(first.get()));
    ASSERT_EQ(0, device.getResult(first.get()));
    // The next Allocate answers -6.
    device.script()->push(DeviceOp::Allocate, {-6});
    EXPECT_EQ(-6, device.allocateGraph(next));
    // The failure is counted on the graph that failed to load.
    EXPECT_EQ(1, next->getLoadFailCount());
    EXPECT_EQ(nullptr, device.getCurrentGraph());
    // The graph that was current became the previous one.
    EXPECT_EQ("old", device.getPreviousGraphName());
    EXPECT_EQ(1, device.getPreviousInferenceCount());
    std::chrono::system_clock::time_point loaded;
    std::chrono::system_clock::time_point unloaded;
    ASSERT_TRUE(device.getPreviousGraphLoadTime(loaded));
    ASSERT_TRUE(device.getPreviousGraphUnloadTime(unloaded));
    // The previous load time is the one `old` had while it was current, and its unload comes no
    // earlier.
    EXPECT_EQ(oldLoaded, loaded);
    EXPECT_LE(loaded, unloaded);
    EXPECT_EQ("", device.getCurrentGraphName());
    EXPECT_EQ(0, device.getCurrentInferenceCount());
    auto task = makeTestTask(1, next);
    // With no current graph, tensor and result calls are refused with the no-graph code.
    EXPECT_EQ(vexa::VEXA_ERROR_NO_GRAPH_ON_DEVICE, device.loadTensor(task.get()));
    EXPECT_EQ(vexa::VEXA_ERROR_NO_GRAPH_ON_DEVICE, device.getResult(task.get()));
    // A failed allocation alone does not put the device in error, unlike a failed release.
    EXPECT_FALSE(device.isDeviceError());
}

TEST(VexaDeviceBaseTest, EveryResultReadCountsAnInference) {
    ScriptedDevice device("D");
    GraphPtr graph = makeTestGraph(1);
    ASSERT_EQ(0, device.allocateGraph(graph));
    auto task = makeTestTask(1, graph);
    // Two scripted GetResult answers: one success and one failure.
    device.script()->push(DeviceOp::GetResult, {0, -2});
    for (int expected : {0, -2}) {
        ASSERT_EQ(0, device.loadTensor(task.get()));
        EXPECT_EQ(expected, device.getResult(task.get()));
    }
    // Both reads count on the graph, including the failed one.
    EXPECT_EQ(2u, graph->getInferenceTimes());
}

TEST(VexaDeviceBaseTest, FailedReleaseMarksTheDeviceInError) {
    ScriptedDevice device("D");
    GraphPtr graph = makeTestGraph(1);
    ASSERT_EQ(0, device.allocateGraph(graph));
    device.script()->push(DeviceOp::Deallocate, {-3});
    // The release fails, yet the current graph is cleared and the device turns to error.
    EXPECT_EQ(-3, device.deallocateGraph(graph, true));
    EXPECT_EQ(nullptr, device.getCurrentGraph());
    EXPECT_TRUE(device.isDeviceError());
    auto task = makeTestTask(1, graph);
    // In error, every operation answers the device-error code without reaching the kind, so
    // Allocate stays at the single earlier call.
    EXPECT_EQ(vexa::VEXA_ERROR_DEVICE_ERROR, device.allocateGraph(graph));
    EXPECT_EQ(vexa::VEXA_ERROR_DEVICE_ERROR, device.loadTensor(task.get()));
    EXPECT_EQ(vexa::VEXA_ERROR_DEVICE_ERROR, device.getResult(task.get()));
    EXPECT_EQ(1, device.script()->calls(DeviceOp::Allocate));
    EXPECT_EQ(0.0f, device.getFps());
    EXPECT_EQ(0.0f, device.getDeviceUtilization());
}

// What each wrapper answers before the device kind is reached.
TEST(VexaDeviceBaseTest, WrapperCodesAndWhetherTheKindIsCalled) {
    struct Case {
        const char* name;
        bool opened;
        std::function<int(ScriptedDevice&)> call;
        DeviceOp op;
        int scripted;  // what the kind answers when reached
        int expected;
        int calls;
    };
    // Open on an open device, and reset or allocate on a closed one, are answered by the wrapper
    // with 0 calls. The other cases reach the kind and return its scripted code unchanged; a
    // release is passed on even when the device is closed.
    const Case cases[] = {
        {"open an open device", true, [](ScriptedDevice& d) { return d.openDevice(); }, DeviceOp::Open, 0,
         vexa::VEXA_ERROR_DEVICE_ALREADY_OPENED, 0},
        {"open a closed device", false, [](ScriptedDevice& d) { return d.openDevice(); }, DeviceOp::Open, -2, -2, 1},
        {"reset a closed device", false, [](ScriptedDevice& d) { return d.resetDevice(); }, DeviceOp::Reset, 0,
         vexa::VEXA_ERROR_DEVICE_NOT_FOUND, 0},
        {"reset an open device", true, [](ScriptedDevice& d) { return d.resetDevice(); }, DeviceOp::Reset, -7, -7, 1},
        {"allocate on a closed device", false, [](ScriptedDevice& d) { return d.allocateGraph(makeTestGraph(1)); },
         DeviceOp::Allocate, 0, vexa::VEXA_ERROR_DEVICE_NOT_OPENED, 0},
        {"allocate on an open device", true, [](ScriptedDevice& d) { return d.allocateGraph(makeTestGraph(1)); },
         DeviceOp::Allocate, -9, -9, 1},
        {"release on a closed device", false,
         [](ScriptedDevice& d) { return d.deallocateGraph(makeTestGraph(1), false); }, DeviceOp::Deallocate, -11, -11,
         1},
    };
    for (const Case& c : cases) {
        // The third argument sets whether the device starts open.
        ScriptedDevice device("D", std::make_shared<vexa_test::DeviceScript>(), c.opened);
        // Scripted so that a call reaching the kind returns a code the wrapper would not produce
        // itself.
        device.script()->push(c.op, {c.scripted});
        EXPECT_EQ(c.expected, c.call(device)) << c.name;
        EXPECT_EQ(c.calls, device.script()->calls(c.op)) << c.name;
    }
}

TEST(VexaDeviceBaseTest, OpenCloseAndReopen) {
    ScriptedDevice device("D", std::make_shared<vexa_test::DeviceScript>(), false);
    ASSERT_EQ(0, device.openDevice());
    EXPECT_TRUE(device.isOpened());
    device.closeDevice();
    EXPECT_FALSE(device.isOpened());
    // Closing a closed device does not reach the kind again.
    device.closeDevice();
    EXPECT_EQ(1, device.script()->calls(DeviceOp::Close));
    // A closed device can be opened again.
    EXPECT_EQ(0, device.openDevice());
}

TEST(VexaDeviceBaseTest, NothingIsPreviousBeforeTheFirstRelease) {
    ScriptedDevice device("D");
    ASSERT_EQ(0, device.allocateGraph(makeTestGraph(1)));
    // A value the getters must leave untouched when they have nothing to report.
    std::chrono::system_clock::time_point untouched{};
    std::chrono::system_clock::time_point when = untouched;
    EXPECT_EQ("", device.getPreviousGraphName());
    EXPECT_EQ(0, device.getPreviousInferenceCount());
    EXPECT_FALSE(device.getPreviousGraphLoadTime(when));
    EXPECT_FALSE(device.getPreviousGraphUnloadTime(when));
    // Returning false leaves the out argument as it was.
    EXPECT_EQ(untouched, when);
    EXPECT_EQ("graph1", device.getCurrentGraphName());
    // The current graph is also the only cached one; makeTestGraph(1) names it "graph1".
    EXPECT_EQ((std::vector<std::string>{"graph1"}), device.getCachedGraphNames());
}

TEST(VexaDeviceBaseTest, ReleaseMovesTheFiguresToPrevious) {
    ScriptedDevice device("D");
    GraphPtr graph = makeTestGraph(1, "net");
    ASSERT_EQ(0, device.allocateGraph(graph));
    for (unsigned long id = 1; id <= 3; ++id) {
        auto task = makeTestTask(id, graph);
        ASSERT_EQ(0, device.loadTensor(task.get()));
        ASSERT_EQ(0, device.getResult(task.get()));
    }
    EXPECT_EQ(3, device.getCurrentInferenceCount());
    // Three results in a row give a positive rate, unlike the single result in
    // OneResultInTheWindowIsNoRate.
    EXPECT_GT(device.getFps(), 0.0f);
    // A release of another graph leaves the current one alone.
    ASSERT_EQ(0, device.deallocateGraph(makeTestGraph(2), false));
    EXPECT_EQ(graph, device.getCurrentGraph());
    ASSERT_EQ(0, device.deallocateGraph(graph, false));
    EXPECT_EQ("net", device.getPreviousGraphName());
    // The three inferences move to previous, while the current count, rate and cache are emptied.
    EXPECT_EQ(3, device.getPreviousInferenceCount());
    EXPECT_EQ(0, device.getCurrentInferenceCount());
    EXPECT_EQ(0.0f, device.getFps());
    EXPECT_TRUE(device.getCachedGraphList().empty());
}

TEST(VexaDeviceBaseTest, OneResultInTheWindowIsNoRate) {
    ScriptedDevice device("D");
    GraphPtr graph = makeTestGraph(1);
    ASSERT_EQ(0, device.allocateGraph(graph));
    auto task = makeTestTask(1, graph);
    ASSERT_EQ(0, device.loadTensor(task.get()));
    ASSERT_EQ(0, device.getResult(task.get()));
    // A rate needs more than one result in the 10000 ms window.
    EXPECT_EQ(0.0f, device.getFps());
    EXPECT_EQ("VexaDevice::D::Fps", device.getFpsCounterName());
    EXPECT_EQ(10000, device.getFpsWindowMs());
}

TEST(VexaDeviceBaseTest, MastersTakeNewIdsAndClonesCopyTheirMaster) {
    auto master = std::make_shared<ScriptedDevice>("Dev");
    auto other = std::make_shared<ScriptedDevice>("Other");
    // Each master gets the next id, so two masters made in turn differ by 1.
    EXPECT_EQ(master->getDeviceId() + 1, other->getDeviceId());
    ASSERT_EQ(0, master->allocateGraph(makeTestGraph(9)));

    std::shared_ptr<VexaDeviceBase> clone = master->clone();
    EXPECT_TRUE(clone->isClone());
    EXPECT_FALSE(master->isClone());
    EXPECT_EQ(master, clone->getMasterDevice());
    EXPECT_EQ(nullptr, master->getMasterDevice());
    EXPECT_EQ("Dev", clone->getName());
    // A clone shares its master's name, id, memory total and opened state.
    EXPECT_EQ(master->getDeviceId(), clone->getDeviceId());
    EXPECT_EQ(512, clone->getMemoryTotal());
    EXPECT_TRUE(clone->isOpened());
    // Its own current graph, and the default busy window.
    EXPECT_EQ(nullptr, clone->getCurrentGraph());
    EXPECT_EQ(5000, clone->getUtilizationWindowMs());
    // A clone of a closed master is closed too.
    auto closed = std::make_shared<ScriptedDevice>("Closed", std::make_shared<vexa_test::DeviceScript>(), false);
    // A clone of a closed master is closed, so allocation is refused without reaching the kind.
    EXPECT_EQ(vexa::VEXA_ERROR_DEVICE_NOT_OPENED, closed->clone()->allocateGraph(makeTestGraph(1)));
}

// Tasks in flight on a clone are counted on its master, whatever their
// outcome, and open one busy interval for all of them.
TEST(VexaDeviceBaseTest, ClonesCountTasksInFlightOnTheirMaster) {
    auto master = std::make_shared<ScriptedDevice>("Dev");
    std::shared_ptr<VexaDeviceBase> a = master->clone();
    std::shared_ptr<VexaDeviceBase> b = master->clone();
    GraphPtr graph = makeTestGraph(1);
    ASSERT_EQ(0, a->allocateGraph(graph));
    // a and b load different graphs; only tasks of `graph` are counted on it.
    ASSERT_EQ(0, b->allocateGraph(makeTestGraph(2)));
    auto t1 = makeTestTask(1, graph);
    auto t2 = makeTestTask(2, graph);
    auto t3 = makeTestTask(3, graph);

    ASSERT_EQ(0, a->loadTensor(t1.get()));
    ASSERT_EQ(0, b->loadTensor(t2.get()));
    // Tasks in flight are counted on the master, not on the clone.
    EXPECT_EQ(2, master->getCacheTaskNum());
    EXPECT_EQ(0, a->getCacheTaskNum());
    // A failed start is not counted, so the master still shows 2.
    master->script()->push(DeviceOp::LoadTensor, {-1});
    EXPECT_EQ(-1, a->loadTensor(t3.get()));
    EXPECT_EQ(2, master->getCacheTaskNum());
    // Busy time is read against the clock, so the test waits until it shows.
    EXPECT_TRUE(vexa_test::eventually([&] { return master->getDeviceUtilization() > 0.0f; }));

    master->script()->push(DeviceOp::GetResult, {-8});
    // A failed result still ends the task's flight and counts one inference on the clone and on
    // the graph.
    EXPECT_EQ(-8, a->getResult(t1.get()));
    EXPECT_EQ(1, master->getCacheTaskNum());
    EXPECT_EQ(1, a->getCurrentInferenceCount());
    EXPECT_EQ(1u, graph->getInferenceTimes());
    ASSERT_EQ(0, b->getResult(t2.get()));
    // Both tasks are done, so nothing is in flight.
    EXPECT_EQ(0, master->getCacheTaskNum());
    // The master counts nothing of its own.
    EXPECT_EQ(0, master->getCurrentInferenceCount());
}

TEST(VexaDeviceBaseTest, ACloneOutlivingItsMasterStillWorks) {
    auto master = std::make_shared<ScriptedDevice>("Dev");
    std::shared_ptr<VexaDeviceBase> clone = master->clone();
    // Dropping the test's handle destroys the master, which shows that the clone does not keep it
    // alive.
    master.reset();
    EXPECT_EQ(nullptr, clone->getMasterDevice());
    GraphPtr graph = makeTestGraph(1);
    ASSERT_EQ(0, clone->allocateGraph(graph));
    auto task = makeTestTask(1, graph);
    // Loads and results still work with no master to count on.
    EXPECT_EQ(0, clone->loadTensor(task.get()));
    EXPECT_EQ(0, clone->getResult(task.get()));
}

TEST(VexaDeviceBaseTest, GraphChecks) {
    GraphPtr graph = makeTestGraph(1);
    auto empty = std::make_shared<vexa::VexaGraph>(5, 0, vexa::VexaGraph::Bytes(), 0, "empty", 1);
    EXPECT_TRUE(VexaDeviceBase::verifyGraph(graph));
    EXPECT_FALSE(VexaDeviceBase::verifyGraph(empty));
    EXPECT_FALSE(VexaDeviceBase::verifyGraph(nullptr));
    // Graphs compare by content, not name: the same id matches and id 2 does not.
    EXPECT_TRUE(VexaDeviceBase::compareGraph(graph, makeTestGraph(1, "other name")));
    EXPECT_FALSE(VexaDeviceBase::compareGraph(graph, makeTestGraph(2)));
    // Two null graphs do not compare equal.
    EXPECT_FALSE(VexaDeviceBase::compareGraph(nullptr, nullptr));
}

// Span names of the rows the tracer wrote to its frames file.
std::vector<std::string> tracedSpans(const std::string& dir) {
    // The tracer's frames file is named by process id and host name inside the given directory.
    const std::string path =
        dir + "/vexa-" + std::to_string(::getpid()) + "-frames-hostname-" + ThreadUtils::getHostname() + ".csv";
    std::vector<std::string> names;
    for (const std::string& row : vexa_test::splitLines(vexa_test::readFile(path))) {
        // The span name is the first comma-separated column of each row.
        names.push_back(row.substr(0, row.find(',')));
    }
    if (!names.empty()) {
        // Drops the header row; an empty file gives no names.
        names.erase(names.begin());  // the header
    }
    return names;
}

TEST(VexaDeviceBaseTest, OperationsAreTraced) {
    vexa_test::TempDir tmp;
    vexa_test::TempDir cwd;  // the tracer's writer records itself in the working directory
    const std::string oldCwd = std::filesystem::current_path().string();
    std::filesystem::current_path(cwd.path());
    ::setenv("TMPDIR", tmp.path().c_str(), 1);
    ASSERT_TRUE(vexa::enableTracer());

    ScriptedDevice device("D");
    const std::string d = std::to_string(device.getDeviceId());
    GraphPtr graph = makeTestGraph(7);
    ASSERT_EQ(0, device.allocateGraph(graph));
    // The second allocation finds the bytes already current, so it adds no span.
    ASSERT_EQ(0, device.allocateGraph(makeTestGraph(7, "same bytes")));
    auto ok = makeTestTask(5, graph);
    ASSERT_EQ(0, device.loadTensor(ok.get()));
    ASSERT_EQ(0, device.getResult(ok.get()));
    // A start that fails closes its span at once.
    auto failed = makeTestTask(6, graph);
    device.script()->push(DeviceOp::LoadTensor, {-1});
    ASSERT_EQ(-1, device.loadTensor(failed.get()));
    ASSERT_EQ(0, device.deallocateGraph(graph, false));
    // The tracer is turned off before its file is read; the environment and working directory are
    // restored afterwards.
    vexa::disableTracer();
    ::unsetenv("TMPDIR");
    std::filesystem::current_path(oldCwd);

    // One load span, one span per inference task (including failed task 6), and one unload span;
    // the repeated allocation adds none.
    EXPECT_EQ((std::vector<std::string>{"load_graph_7_device_" + d, "task_5_inference", "task_6_inference",
                                        "unload_graph_7_device_" + d}),
              tracedSpans(tmp.path()));
}

// Busy share at `now`, with intervals placed relative to it (ms; a negative
// end means still open), window 5000 ms.
TEST(UtilizationCounterTest, BusyShareWithinTheWindow) {
    struct Interval {
        int startMs;  // before now
        int endMs;    // before now; -1 while open
    };
    struct Case {
        const char* name;
        std::vector<Interval> intervals;
        float expected;
    };
    // With a 5000 ms window: open for 2000 ms gives 0.4; open for 7000 ms is clipped to 5000,
    // giving 1.0; 7000 to 4000 keeps 1000, giving 0.2; 9000 to 6000 lies outside, giving 0;
    // several gives 1000 + 500 + 1000 = 2500, which is 0.5.
    const Case cases[] = {
        {"nothing", {}, 0.0f},
        {"open since 2 s", {{2000, -1}}, 0.4f},
        {"open since before the window", {{7000, -1}}, 1.0f},
        {"closed, reaching into the window", {{7000, 4000}}, 0.2f},
        {"closed before the window", {{9000, 6000}}, 0.0f},
        {"several", {{4000, 3000}, {2500, 2000}, {1000, -1}}, 0.5f},
    };
    for (const Case& c : cases) {
        // A fresh counter per case, with the default window of 5000 ms.
        UtilizationCounter counter("D");
        const auto now = UtilizationCounter::Clock::now();
        for (const Interval& i : c.intervals) {
            // Times are passed in, so each case does not depend on real time.
            counter.start(now - std::chrono::milliseconds(i.startMs));
            if (i.endMs >= 0) {
                counter.stop(now - std::chrono::milliseconds(i.endMs));
            }
        }
        // EXPECT_NEAR allows for float error in the division.
        EXPECT_NEAR(c.expected, counter.getUtilization(now), 0.001f) << c.name;
        // Trimming to the window does not change a repeated reading.
        EXPECT_NEAR(c.expected, counter.getUtilization(now), 0.001f) << c.name;
    }
}

TEST(UtilizationCounterTest, MisorderedCallsLeaveTheCounterUsable) {
    UtilizationCounter counter("D");
    const auto now = UtilizationCounter::Clock::now();
    // A stop with nothing open changes nothing.
    counter.stop(now - std::chrono::milliseconds(4000));
    EXPECT_EQ(0.0f, counter.getUtilization(now));
    // A second start restarts the open interval.
    counter.start(now - std::chrono::milliseconds(4000));
    counter.start(now - std::chrono::milliseconds(1000));
    // The open interval now runs from 1000 ms before now: 1000 / 5000 = 0.2.
    EXPECT_NEAR(0.2f, counter.getUtilization(now), 0.001f);
    counter.stop(now);
    // The second stop finds no open interval and changes nothing.
    counter.stop(now);
    EXPECT_NEAR(0.2f, counter.getUtilization(now), 0.001f);
    // Later, the interval leaves the window.
    EXPECT_EQ(0.0f, counter.getUtilization(now + std::chrono::milliseconds(5000)));
    // A zero window is ignored, and the window stays 5000 ms.
    counter.setTimeWindow(0);
    EXPECT_EQ(5000, counter.getTimeWindow());
}

}  // namespace
