#include "service/src/GraphMapper.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "service/src/ServiceConfigParser.h"
#include "tests/common/TempDir.h"
#include "tests/common/UnreadPipe.h"
#include "utils/Log.h"
#include "tests/service/support/ServiceTestHelpers.h"

namespace {

using vexa::GraphMapper;
using GraphKey = GraphMapper::GraphKey;
using WorkerKey = GraphMapper::WorkerKey;

// The planner reads its step-log switch when it is built: turn it on for the
// planners of this file's tests, so the texts and printouts can be checked,
// and off again for the other tests of the program.
class MapperDebugOn : public testing::Test {
public:
    static void SetUpTestSuite() { setMapperDebug("on"); }
    static void TearDownTestSuite() { setMapperDebug("off"); }

private:
    static void setMapperDebug(const std::string& value) {
        vexa_test::TempDir dir;
        const std::string file = dir.write(
            "mapper.config", "{\"debug_settings\": {\"debug_process\": {\"graph_mapper\": \"" + value + "\"}}}");
        ASSERT_TRUE(vexa::Singleton<vexa::ServiceConfigParser>::instance()->appendConfigFile(file, true));
    }
};
using GraphMapperItems = MapperDebugOn;
using GraphMapperDemand = MapperDebugOn;
using GraphMapperPlan = MapperDebugOn;
using GraphMapperSwitchOut = MapperDebugOn;
using GraphMapperEdges = MapperDebugOn;
using GraphMapperStates = MapperDebugOn;
using GraphMapperSettled = MapperDebugOn;

// Standard output (log lines and printouts) written by `run`.
template <typename Fn>
std::string captured(Fn&& run) {
    const unsigned mask = vexa::Log::instance()->getMask();
    vexa::setLogLevel(mask | vexa::LOG_PROCESS | vexa::LOG_ERROR);
    testing::internal::CaptureStdout();
    run();
    std::string out = testing::internal::GetCapturedStdout();
    vexa::setLogLevel(mask);
    return out;
}

// The printout's lines without the logger's line heads.
std::string printout(GraphMapper& mapper) {
    std::istringstream lines(captured([&] { mapper.printAll(); }));
    const std::string head = "[GraphMapper] ";
    std::string text;
    for (std::string line; std::getline(lines, line);) {
        const size_t at = line.find(head);
        if (at != std::string::npos) {
            text += line.substr(at + head.size()) + "\n";
        }
    }
    return text;
}

// The printout line of the item named `name` ("graphName=" or "workerName=").
std::string itemLine(GraphMapper& mapper, const std::string& key, const std::string& name) {
    const std::string out = captured([&] { mapper.printAll(); });
    const std::string tag = key + "=" + name + " ";
    const size_t at = out.find(tag);
    if (at == std::string::npos) {
        return "";
    }
    const size_t begin = out.rfind('\n', at) + 1;
    return out.substr(begin, out.find('\n', at) - begin);
}
std::string graphLine(GraphMapper& m, const std::string& name) {
    return itemLine(m, "graphName", name);
}
std::string deviceLine(GraphMapper& m, const std::string& name) {
    return itemLine(m, "workerName", name);
}

// The value after "key=" in a printout line.
std::string field(const std::string& line, const std::string& key) {
    const size_t at = line.find(" " + key + "=");
    if (at == std::string::npos) {
        return "";
    }
    const size_t begin = at + key.size() + 2;
    return line.substr(begin, line.find(' ', begin) - begin);
}

// The printed id of an item's printout line ("GraphItem(3 ) - ..." gives "3").
std::string itemId(const std::string& line) {
    const size_t begin = line.find('(') + 1;
    return line.substr(begin, line.find_first_of(" )", begin) - begin);
}

// Feeds the same sample until the smoothed demand settles on it.
void settle(GraphMapper& mapper, GraphKey graph, float demand, unsigned tasks = 1) {
    for (int i = 0; i < 40; ++i) {
        ASSERT_TRUE(mapper.updateGraph(graph, demand, 10, tasks));
    }
}

unsigned devicesHolding(const GraphMapper& mapper, GraphKey graph) {
    unsigned n = 0;
    for (const auto& entry : mapper.getGraphMapperResult()) {
        n += static_cast<unsigned>(entry.second.count(graph));
    }
    return n;
}

std::set<GraphKey> heldBy(const GraphMapper& mapper, WorkerKey worker) {
    auto found = mapper.getGraphMapperResult().find(worker);
    return found == mapper.getGraphMapperResult().end() ? std::set<GraphKey>{} : found->second;
}

void addDevices(GraphMapper& mapper, unsigned count, unsigned memSize = 1024) {
    for (unsigned i = 1; i <= count; ++i) {
        ASSERT_TRUE(mapper.addDevice(100 + i, memSize, "dev" + std::to_string(i)));
    }
}

// Graphs 1 to `count`, named "g<key>"; each settled on `demand` as it comes
// when one is given.
void addGraphs(GraphMapper& mapper, GraphKey count, std::optional<float> demand = std::nullopt) {
    for (GraphKey g = 1; g <= count; ++g) {
        ASSERT_TRUE(mapper.addGraph(g, 10, 1, "g" + std::to_string(g)));
        if (demand) {
            settle(mapper, g, *demand);
        }
    }
}

// ---- items ------------------------------------------------------------------

TEST_F(GraphMapperItems, MemoryNeedIsStoredWithHeadroomAndMustFitTheFirstDevice) {
    struct Case {
        unsigned deviceMem;  // 0: no device
        unsigned memReq;
        bool accepted;
        const char* stored;  // memReq printed for an accepted graph
        const char* error;   // error line for a refused one
    };
    const Case cases[] = {
        {200, 100, true, "125", nullptr},
        {200, 30, true, "37", nullptr},
        {100, 80, true, "100", nullptr},
        {100, 81, false, nullptr,
         "Error in addGraph(g): graph memory require(101 MB) is larger than device memory(100 MB)"},
        {0, 410, true, "512", nullptr},
        {0, 411, false, nullptr,
         "Error in addGraph(g): graph memory require(513 MB) is larger than device memory(512 MB)"},
        {4096, UINT_MAX, false, nullptr, "is larger than device memory(4096 MB)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.deviceMem) + " MB device, graph of " + std::to_string(c.memReq) + " MB");
        GraphMapper mapper;
        if (c.deviceMem != 0) {
            ASSERT_TRUE(mapper.addDevice(1, c.deviceMem, "dev"));
        }
        bool added = false;
        const std::string out = captured([&] { added = mapper.addGraph(7, c.memReq, 0, "g"); });
        EXPECT_EQ(c.accepted, added);
        EXPECT_EQ(c.accepted ? 1u : 0u, mapper.getGraphPendingState().count(7));
        if (c.accepted) {
            EXPECT_EQ(c.stored, field(graphLine(mapper, "g"), "memReq"));
        } else {
            EXPECT_TRUE(vexa_test::contains(out, c.error)) << out;
        }
    }
}

TEST_F(GraphMapperItems, UpdateReplacesTheNeedWithoutHeadroomAndRefusesOneThatDoesNotFit) {
    GraphMapper mapper;
    ASSERT_TRUE(mapper.addDevice(1, 200, "dev"));
    ASSERT_TRUE(mapper.addGraph(7, 100, 1, "g"));
    bool updated = true;
    const std::string out = captured([&] { updated = mapper.updateGraph(7, 1.0f, 201, 1); });
    EXPECT_FALSE(updated);
    EXPECT_TRUE(vexa_test::contains(
        out, "Error in updateGraph(): graph memory require(201 MB) is larger than device memory(200 MB)"))
        << out;
    EXPECT_EQ("125", field(graphLine(mapper, "g"), "memReq"));
    EXPECT_EQ("1", field(graphLine(mapper, "g"), "isNewGraph"));

    ASSERT_TRUE(mapper.updateGraph(7, 1.0f, 100, 1));
    EXPECT_EQ("100", field(graphLine(mapper, "g"), "memReq"));
    EXPECT_EQ("0", field(graphLine(mapper, "g"), "isNewGraph"));
}

TEST_F(GraphMapperItems, KeyZeroIsRefusedAndUnknownKeysAreErrors) {
    GraphMapper mapper;
    struct Case {
        const char* call;
        bool (*run)(GraphMapper&);
        const char* error;
    };
    const Case cases[] = {
        {"addDevice 0", [](GraphMapper& m) { return m.addDevice(0, 100, "d0"); },
         "Error in addDevice(d0): worker = nullptr"},
        {"removeDevice 0", [](GraphMapper& m) { return m.removeDevice(0); },
         "Error in removeDevice(): worker = nullptr"},
        {"addGraph 0", [](GraphMapper& m) { return m.addGraph(0, 10, 0, "g0"); },
         "Error in addGraph(g0): graph = nullptr"},
        {"removeGraph 0", [](GraphMapper& m) { return m.removeGraph(0); }, "Error in removeGraph(): graph = nullptr"},
        {"updateGraph 0", [](GraphMapper& m) { return m.updateGraph(0, 1.0f, 10, 0); },
         "Error in updateGraph(): graph = nullptr"},
        {"removeDevice unknown", [](GraphMapper& m) { return m.removeDevice(9); },
         "Error in removeDevice(): cannot find item with devicePtr(9)"},
        {"removeGraph unknown", [](GraphMapper& m) { return m.removeGraph(9); },
         "Error in removeGraph(): cannot find item with graphPtr(9)"},
        {"updateGraph unknown", [](GraphMapper& m) { return m.updateGraph(9, 1.0f, 10, 0); },
         "Error in updateGraph(): cannot find item with graphPtr(9)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.call);
        bool result = true;
        const std::string out = captured([&] { result = c.run(mapper); });
        EXPECT_FALSE(result);
        EXPECT_TRUE(vexa_test::contains(out, c.error)) << out;
    }
    EXPECT_TRUE(mapper.getGraphPendingState().empty());
    EXPECT_TRUE(mapper.mapGraph());
    EXPECT_TRUE(mapper.getGraphMapperResult().empty());
}

TEST_F(GraphMapperItems, DuplicatesAreLoggedAndLeaveTheFirstItem) {
    GraphMapper mapper;
    ASSERT_TRUE(mapper.addDevice(3, 1000, "first-dev"));
    ASSERT_TRUE(mapper.addGraph(5, 100, 0, "first"));
    bool device = false;
    bool graph = false;
    const std::string out = captured([&] {
        device = mapper.addDevice(3, 50, "second-dev");
        graph = mapper.addGraph(5, 200, 0, "second");
    });
    EXPECT_TRUE(device);
    EXPECT_TRUE(graph);
    EXPECT_TRUE(
        vexa_test::contains(out, "Error in addDevice(second-dev): found item(first-dev) with same devicePtr(3)"))
        << out;
    EXPECT_TRUE(vexa_test::contains(out, "Error in addGraph(second): found item(first) with same graphPtr(5)")) << out;
    EXPECT_EQ("125", field(graphLine(mapper, "first"), "memReq"));
    EXPECT_EQ("", graphLine(mapper, "second"));
    EXPECT_EQ("", deviceLine(mapper, "second-dev"));
}

TEST_F(GraphMapperItems, PrintoutShowsEveryItemAndIdsRestartWhenTheLastItemGoes) {
    GraphMapper mapper;
    // Whatever ids earlier planners left, the last item going restarts them.
    ASSERT_TRUE(mapper.addDevice(98, 1024, "once"));
    ASSERT_TRUE(mapper.removeDevice(98));
    ASSERT_TRUE(mapper.addGraph(99, 10, 0, "once"));
    ASSERT_TRUE(mapper.removeGraph(99));
    ASSERT_TRUE(mapper.addDevice(7, 1024, "dev0"));
    ASSERT_TRUE(mapper.addGraph(5, 100, 2, "g0"));
    ASSERT_TRUE(mapper.mapGraph());
    const std::string dashes(42, '-');
    EXPECT_EQ(dashes +
                  "\nm_deviceSet:\n"
                  "DeviceItem(0 ) - worker=7 workerName=dev0 mem=125 devStatus=2 graphNum=1 util=1.00 graphID=[0] \n"
                  "m_graphSet:\n"
                  "GraphItem(0 ) - graph=5 graphName=g0 devReq=1.00 devReqScaled=1.00 memReq=125 taskNum=2  "
                  "outCycleNum=0  dedicatedDevNum=1 sharedDevNum=0 slaveGroup=1 status=2 isMasterGraph=0  "
                  "isNewGraph=1  \n" +
                  dashes + "\n",
              printout(mapper));

    // A device item and its plan item take two ids: the printout halves them.
    ASSERT_TRUE(mapper.addDevice(8, 1024, "dev1"));
    EXPECT_TRUE(vexa_test::contains(deviceLine(mapper, "dev1"), "DeviceItem(1 )"));
    ASSERT_TRUE(mapper.addGraph(6, 10, 0, "g1"));
    EXPECT_TRUE(vexa_test::contains(graphLine(mapper, "g1"), "GraphItem(1 )"));

    ASSERT_TRUE(mapper.removeGraph(5));
    ASSERT_TRUE(mapper.removeGraph(6));
    ASSERT_TRUE(mapper.addGraph(9, 10, 0, "g2"));
    EXPECT_TRUE(vexa_test::contains(graphLine(mapper, "g2"), "GraphItem(0 )"));
    ASSERT_TRUE(mapper.removeDevice(7));
    ASSERT_TRUE(mapper.removeDevice(8));
    ASSERT_TRUE(mapper.addDevice(4, 1024, "dev2"));
    EXPECT_TRUE(vexa_test::contains(deviceLine(mapper, "dev2"), "DeviceItem(0 )"));
}

// The printout goes through the logger: with standard output a pipe that
// nobody reads, its lines are dropped and counted instead of stopping the
// planner's pass.
TEST_F(GraphMapperItems, PrintoutNeverWaitsForAReaderOfStandardOutput) {
    const vexa_test::UnreadPipeRun run = vexa_test::runWithUnreadStdout([] {
        GraphMapper mapper;
        mapper.addDevice(1, 1 << 20, "dev");
        for (GraphKey g = 1; g <= 200; ++g) {
            mapper.addGraph(g, 1, 0, "graph" + std::to_string(g));
        }
        // A pipe holds 64 KiB: these printouts are many times that.
        for (int pass = 0; pass < 100; ++pass) {
            mapper.printAll();
        }
        ::_exit(vexa::Log::instance()->getDroppedLineCount() > 0 ? 0 : 1);
    });
    ASSERT_TRUE(run.started);
    ASSERT_FALSE(run.stalled) << "the printout waited for a reader of standard output";
    EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.status;
}

// ---- demand smoothing and change detection -----------------------------------

TEST_F(GraphMapperDemand, IdleGraphFallsByATenthPerPassAndTurnsPendingBelowAThousandth) {
    GraphMapper mapper;
    addDevices(mapper, 1);
    ASSERT_TRUE(mapper.addGraph(7, 10, 0, "g"));
    const char* const demands[] = {"0.10", "0.01", "0.00"};
    const bool pending[] = {false, false, true};
    for (int pass = 0; pass < 3; ++pass) {
        SCOPED_TRACE(pass);
        ASSERT_TRUE(mapper.updateGraph(7, 0.0f, 10, 0));
        EXPECT_EQ(demands[pass], field(graphLine(mapper, "g"), "devReq"));
        EXPECT_EQ(pending[pass], mapper.getGraphPendingState().at(7));
    }
    // Waiting tasks bring it back at once; the sample then weighs two thirds.
    ASSERT_TRUE(mapper.updateGraph(7, 3.0f, 10, 1));
    EXPECT_FALSE(mapper.getGraphPendingState().at(7));
    EXPECT_EQ("2.00", field(graphLine(mapper, "g"), "devReq"));
}

TEST_F(GraphMapperDemand, UnusableSamplesAreLoggedAndCountAsZero) {
    const float samples[] = {std::numeric_limits<float>::quiet_NaN(), -1.0f, std::numeric_limits<float>::infinity()};
    for (float sample : samples) {
        SCOPED_TRACE(sample);
        GraphMapper mapper;
        addDevices(mapper, 1);
        ASSERT_TRUE(mapper.addGraph(7, 10, 0, "g"));
        bool updated = false;
        const std::string out = captured([&] { updated = mapper.updateGraph(7, sample, 10, 1); });
        EXPECT_TRUE(updated);
        EXPECT_TRUE(vexa_test::contains(out, "Error in updateGraph: devReq = ")) << out;
        EXPECT_EQ("0.33", field(graphLine(mapper, "g"), "devReq"));
        EXPECT_TRUE(mapper.mapGraph());
    }
}

TEST_F(GraphMapperDemand, ChangeNeedsBothAbsoluteAndRelativeMoveOrSixTasks) {
    struct Case {
        const char* name;
        int maxGraphPerDevice;
        float warmSample;  // < 0: none
        float probeSample;
        unsigned startTasks;
        unsigned probeTasks;
        bool changed;
    };
    // Start demand 1 / K; with tasks waiting the new sample weighs two thirds.
    const Case cases[] = {
        {"K1 moved 0.53 (26 %)", 1, -1, 2.6f, 1, 1, true},
        {"K1 moved 0.47", 1, -1, 2.4f, 1, 1, false},
        {"K2 moved 0.27 (26 %)", 2, -1, 1.3f, 1, 1, true},
        {"K2 moved 0.23", 2, -1, 1.2f, 1, 1, false},
        {"K1 moved 0.53 of 8 (7 %)", 1, 10.0f, 8.6f, 1, 1, false},
        {"K1 fell 2 of 3", 1, 10.0f, 1.0f, 1, 1, true},
        {"tasks up 6", 1, -1, 1.0f, 10, 16, true},
        {"tasks up 5", 1, -1, 1.0f, 10, 15, false},
        {"tasks down 6", 1, -1, 1.0f, 10, 4, true},
        {"tasks down 5", 1, -1, 1.0f, 10, 5, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GraphMapper mapper;
        mapper.setMaxGraphNumPerDevice(c.maxGraphPerDevice);
        addDevices(mapper, 2);
        ASSERT_TRUE(mapper.addGraph(7, 10, c.startTasks, "g"));
        if (c.warmSample >= 0) {
            ASSERT_TRUE(mapper.updateGraph(7, c.warmSample, 10, c.startTasks));
        }
        ASSERT_TRUE(mapper.mapGraph());
        const std::string update =
            captured([&] { ASSERT_TRUE(mapper.updateGraph(7, c.probeSample, 10, c.probeTasks)); });
        EXPECT_EQ(c.changed, vexa_test::contains(update, "m_graphChanged=true")) << update;
        const std::string map = captured([&] { ASSERT_TRUE(mapper.mapGraph()); });
        EXPECT_EQ(!c.changed, vexa_test::contains(map, "Not need map graph due to no changed")) << map;
    }
}

// ---- sharing devices -----------------------------------------------------------

TEST_F(GraphMapperPlan, DevicesAreSharedInProportionToDemand) {
    struct Case {
        const char* name;
        int maxGraphPerDevice;
        unsigned devices;
        std::vector<float> demands;
        std::vector<unsigned> expected;  // devices per graph
    };
    const Case cases[] = {
        // c = 0.75: A 2.93 takes 2 whole devices; C (0.4) then B (0.67) one each.
        {"whole then fractions", 1, 4, {2.2f, 0.5f, 0.3f}, {2, 1, 1}},
        {"even", 1, 3, {1.0f, 1.0f, 1.0f}, {1, 1, 1}},
        // 3.2: a remainder under a tenth of the whole share is dropped.
        {"small remainder dropped", 1, 4, {3.2f, 0.8f}, {3, 1}},
        {"demand scaled up to the devices", 1, 6, {1.0f, 0.5f}, {4, 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GraphMapper mapper;
        mapper.setMaxGraphNumPerDevice(c.maxGraphPerDevice);
        addDevices(mapper, c.devices);
        for (size_t i = 0; i < c.demands.size(); ++i) {
            ASSERT_TRUE(mapper.addGraph(i + 1, 10, 1, "g" + std::to_string(i)));
            settle(mapper, i + 1, c.demands[i]);
        }
        ASSERT_TRUE(mapper.mapGraph());
        for (size_t i = 0; i < c.demands.size(); ++i) {
            EXPECT_EQ(c.expected[i], devicesHolding(mapper, i + 1)) << "graph " << i;
        }
    }
}

TEST_F(GraphMapperPlan, TwoSmallGraphsPairOnOneDeviceWithTheLargerDemandFirst) {
    GraphMapper mapper;
    mapper.setMaxGraphNumPerDevice(2);
    addDevices(mapper, 1);
    ASSERT_TRUE(mapper.addGraph(1, 10, 1, "a"));
    ASSERT_TRUE(mapper.addGraph(2, 10, 1, "b"));
    settle(mapper, 1, 0.2f);
    settle(mapper, 2, 0.1f);
    // The ratio 0.3 is below 0.5 with more graphs than devices: scaled by 1.
    const std::string out = captured([&] { ASSERT_TRUE(mapper.mapGraph()); });
    EXPECT_TRUE(vexa_test::contains(out, "mapGraphCore: compress ratio = 1.00")) << out;
    EXPECT_EQ((std::set<GraphKey>{1, 2}), heldBy(mapper, 101));
    const std::string device = deviceLine(mapper, "dev1");
    EXPECT_EQ("0.30", field(device, "util"));
    EXPECT_TRUE(vexa_test::contains(
        device, "graphID=[" + itemId(graphLine(mapper, "a")) + "] [" + itemId(graphLine(mapper, "b")) + "] "))
        << device;
}

TEST_F(GraphMapperPlan, ThirdGraphOnAOneDeviceTwoSlotPlannerIsSwitchedOut) {
    GraphMapper mapper;
    mapper.setMaxGraphNumPerDevice(2);
    addDevices(mapper, 1);
    addGraphs(mapper, 3);
    settle(mapper, 1, 0.3f);
    settle(mapper, 2, 0.1f);
    settle(mapper, 3, 0.2f);
    const std::string out = captured([&] { ASSERT_TRUE(mapper.mapGraph()); });
    EXPECT_TRUE(vexa_test::contains(out, "doMapGraph - too much graphs, graphNum=(3, max=2)")) << out;
    EXPECT_TRUE(vexa_test::contains(out, "Need to filter out graphs number = 1")) << out;
    EXPECT_EQ((std::set<GraphKey>{1, 3}), heldBy(mapper, 101));
    EXPECT_TRUE(mapper.getGraphPendingState().at(2));
}

TEST_F(GraphMapperPlan, LeftoverFractionIsForcedBesideASingleGraph) {
    // Four new graphs of 0.5 on three devices: scaled 0.75 each, none pairs,
    // so the fourth goes into slot 1 of the least busy single-graph device.
    GraphMapper mapper;
    mapper.setMaxGraphNumPerDevice(2);
    addDevices(mapper, 3);
    addGraphs(mapper, 4);
    const std::string out = captured([&] { ASSERT_TRUE(mapper.mapGraph()); });
    EXPECT_TRUE(
        vexa_test::contains(out, "mapGraphCore: force assign - process deviceNum = 1, graphNum = 1, devUsed = 3"))
        << out;
    EXPECT_EQ((std::set<GraphKey>{1, 4}), heldBy(mapper, 101));
    EXPECT_EQ((std::set<GraphKey>{2}), heldBy(mapper, 102));
    EXPECT_EQ((std::set<GraphKey>{3}), heldBy(mapper, 103));
    EXPECT_EQ("1.00", field(deviceLine(mapper, "dev1"), "util"));
}

TEST_F(GraphMapperPlan, LeftoverFractionWithOneGraphPerDeviceIsSwitchedOut) {
    GraphMapper mapper;
    addDevices(mapper, 3);
    ASSERT_TRUE(mapper.addGraph(1, 10, 1, "a"));
    ASSERT_TRUE(mapper.addGraph(2, 10, 1, "b"));
    ASSERT_TRUE(mapper.addGraph(3, 10, 1, "c"));
    settle(mapper, 1, 2.4f);
    settle(mapper, 2, 0.3f);
    settle(mapper, 3, 0.3f);
    const std::string out = captured([&] { ASSERT_TRUE(mapper.mapGraph()); });
    EXPECT_TRUE(vexa_test::contains(out, "numGraphLeft = 1")) << out;
    EXPECT_EQ(2u, devicesHolding(mapper, 1));
    EXPECT_TRUE(mapper.getGraphPendingState().at(2));
    EXPECT_EQ(1u, devicesHolding(mapper, 3));
}

TEST_F(GraphMapperPlan, SpareDevicesGoToTheBusiestPair) {
    // Four tiny graphs on three two-slot devices: two pairs, and the spare
    // device takes the second graph of the first busiest pair.
    GraphMapper mapper;
    mapper.setMaxGraphNumPerDevice(2);
    addDevices(mapper, 3);
    addGraphs(mapper, 4, 0.1f);
    const std::string out = captured([&] { ASSERT_TRUE(mapper.mapGraph()); });
    EXPECT_TRUE(
        vexa_test::contains(out, "mapGraphCore: device lowdown - process deviceNum = 1, graphNum = 0, devUsed = 3"))
        << out;
    EXPECT_EQ((std::set<GraphKey>{1}), heldBy(mapper, 101));
    EXPECT_EQ((std::set<GraphKey>{3, 4}), heldBy(mapper, 102));
    EXPECT_EQ((std::set<GraphKey>{2}), heldBy(mapper, 103));
}

TEST_F(GraphMapperPlan, DevicesKeepTheGraphsTheyHoldBetweenPasses) {
    GraphMapper mapper;
    addDevices(mapper, 2);
    ASSERT_TRUE(mapper.addGraph(1, 10, 1, "a"));
    ASSERT_TRUE(mapper.addGraph(2, 10, 1, "b"));
    ASSERT_TRUE(mapper.mapGraph());
    ASSERT_EQ((std::set<GraphKey>{1}), heldBy(mapper, 101));
    ASSERT_EQ((std::set<GraphKey>{2}), heldBy(mapper, 102));
    // b jumps (0.67 against 2.33): it now takes a whole device first, so the
    // new plan lists it first; the devices keep their graphs all the same.
    ASSERT_TRUE(mapper.updateGraph(1, 0.5f, 10, 1));
    ASSERT_TRUE(mapper.updateGraph(2, 3.0f, 10, 1));
    const std::string out = captured([&] { ASSERT_TRUE(mapper.mapGraph()); });
    EXPECT_EQ((std::set<GraphKey>{1}), heldBy(mapper, 101));
    EXPECT_EQ((std::set<GraphKey>{2}), heldBy(mapper, 102));
    EXPECT_TRUE(vexa_test::contains(out, "mapGraphPost: matched deviceNum = 2")) << out;
    EXPECT_TRUE(vexa_test::contains(out, "mapGraphPost: device stable rate - 2/4=0.500000")) << out;
}

TEST_F(GraphMapperPlan, TiesFollowCreationOrderNotKeys) {
    const std::vector<std::vector<GraphKey>> graphOrders = {{10, 20}, {20, 10}};
    for (const auto& keys : graphOrders) {
        SCOPED_TRACE(keys.front());
        GraphMapper mapper;
        addDevices(mapper, 1);
        ASSERT_TRUE(mapper.addGraph(keys[0], 10, 3, "first"));
        ASSERT_TRUE(mapper.addGraph(keys[1], 10, 3, "second"));
        ASSERT_TRUE(mapper.mapGraph());
        // Equal new graphs: the one created first is switched out first.
        EXPECT_TRUE(mapper.getGraphPendingState().at(keys[0]));
        EXPECT_EQ((std::set<GraphKey>{keys[1]}), heldBy(mapper, 101));
    }
    const std::vector<std::vector<WorkerKey>> deviceOrders = {{7, 3}, {3, 7}};
    for (const auto& keys : deviceOrders) {
        SCOPED_TRACE(keys.front());
        GraphMapper mapper;
        ASSERT_TRUE(mapper.addDevice(keys[0], 1024, "first"));
        ASSERT_TRUE(mapper.addDevice(keys[1], 1024, "second"));
        ASSERT_TRUE(mapper.addGraph(1, 10, 1, "g"));
        settle(mapper, 1, 0.1f);
        ASSERT_TRUE(mapper.addGraph(2, 10, 1, "h"));
        settle(mapper, 2, 0.1f);
        ASSERT_TRUE(mapper.addGraph(3, 10, 1, "k"));
        settle(mapper, 3, 0.1f);
        mapper.setMaxGraphNumPerDevice(2);
        ASSERT_TRUE(mapper.mapGraph());
        // Three equal graphs on two devices: the pair lands on the first device.
        EXPECT_EQ(2u, heldBy(mapper, keys[0]).size());
        EXPECT_EQ(1u, heldBy(mapper, keys[1]).size());
    }
}

// ---- switching out and back ----------------------------------------------------

// Two new graphs for one device: "a" (1) with five waiting tasks takes it,
// "b" (2) with one waits switched out.
void mapAAndSwitchOutB(GraphMapper& mapper) {
    addDevices(mapper, 1);
    ASSERT_TRUE(mapper.addGraph(1, 10, 5, "a"));
    ASSERT_TRUE(mapper.addGraph(2, 10, 1, "b"));
    ASSERT_TRUE(mapper.mapGraph());
    ASSERT_EQ((std::set<GraphKey>{1}), heldBy(mapper, 101));
    ASSERT_TRUE(mapper.getGraphPendingState().at(2));
}

TEST_F(GraphMapperSwitchOut, PendingGraphComesBackWhenOverdue) {
    struct Case {
        const char* name;
        int maxPendingCycle;    // 0: default (3)
        int maxPendingTaskNum;  // 0: default (20)
        unsigned bTasks;        // b's waiting tasks from the second pass on
        float bSample;
        const char* holders;  // who holds the one device in passes 2, 3, 4
    };
    const Case cases[] = {
        {"waited 3 passes", 0, 0, 1, 1.0f, "aab"},
        {"limit of 1 pass: turns", 1, 0, 1, 1.0f, "bab"},
        {"21 waiting tasks", 0, 0, 21, 1.0f, "bbb"},
        {"7 tasks, lower demand: waits", 0, 0, 7, 0.5f, "aab"},
        {"21 tasks under a raised limit: waits", 0, 30, 21, 0.5f, "aab"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GraphMapper mapper;
        if (c.maxPendingCycle != 0) {
            mapper.setMaxPendingCycle(c.maxPendingCycle);
        }
        if (c.maxPendingTaskNum != 0) {
            mapper.setMaxPendingTaskNum(c.maxPendingTaskNum);
        }
        ASSERT_NO_FATAL_FAILURE(mapAAndSwitchOutB(mapper));
        for (int pass = 2; pass <= 4; ++pass) {
            SCOPED_TRACE(pass);
            ASSERT_TRUE(mapper.updateGraph(1, 1.0f, 10, 5));
            ASSERT_TRUE(mapper.updateGraph(2, c.bSample, 10, c.bTasks));
            ASSERT_TRUE(mapper.mapGraph());
            const bool bHolds = c.holders[pass - 2] == 'b';
            EXPECT_EQ((std::set<GraphKey>{bHolds ? 2ul : 1ul}), heldBy(mapper, 101));
        }
    }
}

// A graph switched out while idle, beside a device that another graph has
// just left: its first waiting task brings it onto that device at the next
// pass, not after the pending cycles.
TEST_F(GraphMapperSwitchOut, WaitingTaskTakesAnIdleDeviceAtTheNextPass) {
    GraphMapper mapper;
    ASSERT_NO_FATAL_FAILURE(mapAAndSwitchOutB(mapper));
    settle(mapper, 2, 0.0f, 0);
    ASSERT_TRUE(mapper.removeGraph(1));
    ASSERT_TRUE(mapper.mapGraph());
    ASSERT_TRUE(heldBy(mapper, 101).empty());
    ASSERT_TRUE(mapper.getGraphPendingState().at(2));

    ASSERT_TRUE(mapper.updateGraph(2, 0.0f, 10, 1));
    ASSERT_TRUE(mapper.mapGraph());
    EXPECT_EQ((std::set<GraphKey>{2}), heldBy(mapper, 101));
    EXPECT_FALSE(mapper.getGraphPendingState().at(2));
}

TEST_F(GraphMapperSwitchOut, PendingCycleLimitAloneForcesANewMapping) {
    GraphMapper mapper;
    ASSERT_NO_FATAL_FAILURE(mapAAndSwitchOutB(mapper));
    std::string out;
    for (int pass = 2; pass <= 3; ++pass) {
        out = captured([&] { ASSERT_TRUE(mapper.mapGraph()); });
        EXPECT_TRUE(vexa_test::contains(out, "Not need map graph due to no changed")) << out;
    }
    out = captured([&] { ASSERT_TRUE(mapper.mapGraph()); });
    EXPECT_TRUE(vexa_test::contains(out, "Graph reaches max pending cycle number: GraphItem(")) << out;
    EXPECT_TRUE(vexa_test::contains(out, "Graph mapping is done, cost ")) << out;
}

TEST_F(GraphMapperSwitchOut, IdleGraphsCountAmongThoseSwitchedOut) {
    // Two idle pending graphs and three busy ones on two devices: switching
    // out the one busy graph too many must not take the idle ones back (the
    // mapping would swing between 3 and 4 running graphs for ever).
    GraphMapper mapper;
    addDevices(mapper, 2);
    addGraphs(mapper, 5);
    for (GraphKey g = 1; g <= 2; ++g) {
        for (int pass = 0; pass < 3; ++pass) {
            ASSERT_TRUE(mapper.updateGraph(g, 0.0f, 10, 0));
        }
    }
    for (GraphKey g = 3; g <= 5; ++g) {
        settle(mapper, g, 1.0f);
    }
    ASSERT_TRUE(mapper.mapGraph());
    const auto pending = mapper.getGraphPendingState();
    EXPECT_TRUE(pending.at(1));
    EXPECT_TRUE(pending.at(2));
    EXPECT_TRUE(pending.at(3));
    EXPECT_EQ((std::set<GraphKey>{4}), heldBy(mapper, 101));
    EXPECT_EQ((std::set<GraphKey>{5}), heldBy(mapper, 102));
}

// ---- degenerate planners ---------------------------------------------------------

TEST_F(GraphMapperEdges, NoDeviceMeansAnEmptyPlanUntilOneArrives) {
    GraphMapper mapper;
    ASSERT_TRUE(mapper.addGraph(1, 100, 1, "g"));
    const std::string out = captured([&] { EXPECT_TRUE(mapper.mapGraph()); });
    EXPECT_TRUE(vexa_test::contains(out, "Not need map graph due to no device!")) << out;
    EXPECT_TRUE(mapper.getGraphMapperResult().empty());
    // The change is still pending: the first device gets the graph.
    ASSERT_TRUE(mapper.addDevice(5, 1024, "dev"));
    ASSERT_TRUE(mapper.mapGraph());
    EXPECT_EQ((std::set<GraphKey>{1}), heldBy(mapper, 5));
}

TEST_F(GraphMapperEdges, NoGraphGivesEveryDeviceAnEmptySet) {
    GraphMapper mapper;
    addDevices(mapper, 2);
    ASSERT_TRUE(mapper.mapGraph());
    const GraphMapper::MapperResult expected = {{101, {}}, {102, {}}};
    EXPECT_EQ(expected, mapper.getGraphMapperResult());
}

TEST_F(GraphMapperEdges, ZeroDemandEverywhereMapsWithoutDividingByZero) {
    GraphMapper mapper;
    addDevices(mapper, 2);
    ASSERT_TRUE(mapper.addGraph(1, 10, 1, "a"));
    ASSERT_TRUE(mapper.addGraph(2, 10, 1, "b"));
    // With tasks waiting the demand falls by two thirds a pass down to 0.
    for (int pass = 0; pass < 120; ++pass) {
        ASSERT_TRUE(mapper.updateGraph(1, 0.0f, 10, 1));
        ASSERT_TRUE(mapper.updateGraph(2, 0.0f, 10, 1));
    }
    ASSERT_EQ("0.00", field(graphLine(mapper, "a"), "devReq"));
    ASSERT_TRUE(mapper.mapGraph());
    EXPECT_FALSE(mapper.getGraphPendingState().at(1));
    for (const auto& entry : mapper.getGraphMapperResult()) {
        EXPECT_TRUE(entry.second.empty());
    }
    EXPECT_EQ(std::string::npos, captured([&] { mapper.printAll(); }).find("nan"));
}

TEST_F(GraphMapperEdges, RemovalsLeaveNoStaleReferences) {
    GraphMapper mapper;
    mapper.setMaxGraphNumPerDevice(2);
    addDevices(mapper, 2);
    addGraphs(mapper, 3, 0.1f);
    ASSERT_TRUE(mapper.mapGraph());
    ASSERT_EQ((std::set<GraphKey>{1, 2}), heldBy(mapper, 101));

    // Its partner stays alone in slot 0; the plan no longer names it.
    ASSERT_TRUE(mapper.removeGraph(1));
    const std::string device = deviceLine(mapper, "dev1");
    EXPECT_EQ("1", field(device, "graphNum"));
    EXPECT_EQ("[" + itemId(graphLine(mapper, "g2")) + "]", field(device, "graphID"));
    EXPECT_EQ((std::set<GraphKey>{2}), heldBy(mapper, 101));

    // A device goes while graphs still count it; then a graph it held goes.
    ASSERT_TRUE(mapper.removeDevice(102));
    EXPECT_EQ(0u, mapper.getGraphMapperResult().count(102));
    ASSERT_TRUE(mapper.removeGraph(3));
    ASSERT_TRUE(mapper.mapGraph());
    EXPECT_EQ((std::set<GraphKey>{2}), heldBy(mapper, 101));
    EXPECT_EQ(1u, mapper.getGraphMapperResult().size());
}

// ---- graphs left out of a pass -------------------------------------------------

// A graph switched out, idle or not, that stays out for the pending-cycle
// limit makes every check from then on map again, though nothing else
// changed; the graph is logged at each of them.
TEST_F(GraphMapperSwitchOut, AnIdleGraphSwitchedOutForTheCycleLimitForcesANewMapping) {
    GraphMapper mapper;
    ASSERT_NO_FATAL_FAILURE(mapAAndSwitchOutB(mapper));
    for (int pass = 2; pass <= 6; ++pass) {
        SCOPED_TRACE(pass);
        ASSERT_TRUE(mapper.updateGraph(1, 1.0f, 10, 5));
        ASSERT_TRUE(mapper.updateGraph(2, 0.0f, 10, 0));
        const std::string out = captured([&] { ASSERT_TRUE(mapper.mapGraph()); });
        // b is out one cycle more at each check: 3 from the fourth pass on.
        const bool reached = pass >= 4;
        EXPECT_EQ(!reached, vexa_test::contains(out, "Not need map graph due to no changed")) << out;
        EXPECT_EQ(reached, vexa_test::contains(out, "Graph mapping - Device Number")) << out;
        const std::string::size_type logged = out.find("Graph reaches max pending cycle number");
        ASSERT_EQ(reached, logged != std::string::npos) << out;
        if (reached) {
            const std::string line = out.substr(logged, out.find('\n', logged) - logged);
            EXPECT_TRUE(vexa_test::contains(line, "graphName=b")) << line;
            EXPECT_EQ(std::to_string(pass - 1), field(line, "outCycleNum")) << line;
        }
        // Idle, b leaves the device to a.
        EXPECT_EQ((std::set<GraphKey>{1}), heldBy(mapper, 101));
    }
}

TEST_F(GraphMapperStates, EachPendingStateChangeIsReportedOnce) {
    GraphMapper mapper;
    ASSERT_NO_FATAL_FAILURE(mapAAndSwitchOutB(mapper));
    using Changes = std::vector<std::pair<GraphKey, bool>>;
    // Both new graphs, once each; then nothing until a state moves.
    Changes first = mapper.takePendingStateChanges();
    std::sort(first.begin(), first.end());
    EXPECT_EQ((Changes{{1, false}, {2, true}}), first);
    ASSERT_TRUE(mapper.mapGraph());
    EXPECT_TRUE(mapper.takePendingStateChanges().empty());
    // b's tasks bring it back; a, idle, goes out. A move there and back
    // between two calls is no change.
    ASSERT_TRUE(mapper.updateGraph(2, 1.0f, 10, 30));
    ASSERT_TRUE(mapper.updateGraph(1, 0.0f, 10, 0));
    ASSERT_TRUE(mapper.updateGraph(1, 0.0f, 10, 3));
    EXPECT_EQ((Changes{{2, false}}), mapper.takePendingStateChanges());
    // A graph that goes and comes again is reported as new.
    ASSERT_TRUE(mapper.removeGraph(2));
    ASSERT_TRUE(mapper.addGraph(2, 10, 0, "b"));
    EXPECT_EQ((Changes{{2, false}}), mapper.takePendingStateChanges());
}

// Graphs the planner settled may go unfed: the plan and the pending states
// are the same, pass by pass, as when every graph is fed its idle sample,
// also while busy graphs come and go and a settled graph gets work again.
TEST_F(GraphMapperSettled, UnfedSettledGraphsPlanAsFedOnes) {
    struct Case {
        const char* name;
        int maxGraphPerDevice;
        unsigned devices;
    };
    const Case cases[] = {{"one graph per device", 1, 2}, {"two per device", 2, 2}, {"one device", 1, 1}};
    constexpr GraphKey kGraphs = 8;
    // Demand of graph g at pass p: 0 for the idle ones, except graph 3 which
    // wakes between passes 120 and 140 and graph 7 busy only early on.
    auto sample = [](GraphKey g, int p) -> std::pair<float, unsigned> {
        if (g == 1 || (g == 2 && p % 30 < 20)) {
            return {1.0f, 4};
        }
        if ((g == 3 && p >= 120 && p < 140) || (g == 7 && p < 10)) {
            return {0.8f, 2};
        }
        return {0.0f, 0};
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GraphMapper fed;
        GraphMapper unfed;
        std::set<GraphKey> settled;
        for (GraphMapper* m : {&fed, &unfed}) {
            m->setMaxGraphNumPerDevice(c.maxGraphPerDevice);
            addDevices(*m, c.devices);
            for (GraphKey g = 1; g <= kGraphs; ++g) {
                ASSERT_TRUE(m->addGraph(g, 10, 0, "g" + std::to_string(g)));
            }
        }
        for (int p = 0; p < 200; ++p) {
            SCOPED_TRACE(p);
            for (GraphKey g = 1; g <= kGraphs; ++g) {
                const auto s = sample(g, p);
                ASSERT_TRUE(fed.updateGraph(g, s.first, 10, s.second));
                // The owner wakes a settled graph when its demand moves.
                if (settled.count(g) != 0 && s.second == 0 && s.first == 0) {
                    continue;
                }
                bool isSettled = false;
                ASSERT_TRUE(unfed.updateGraph(g, s.first, 10, s.second, &isSettled));
                if (isSettled) {
                    settled.insert(g);
                } else {
                    settled.erase(g);
                }
            }
            ASSERT_TRUE(fed.mapGraph());
            ASSERT_TRUE(unfed.mapGraph());
            ASSERT_EQ(fed.getGraphMapperResult(), unfed.getGraphMapperResult());
            ASSERT_EQ(fed.getGraphPendingState(), unfed.getGraphPendingState());
        }
        // The idle graphs were settled and left unfed.
        EXPECT_EQ((std::set<GraphKey>{3, 4, 5, 6, 7, 8}), settled);
    }
}

// Out-cycles are counted without a write per switched-out graph: each still
// grows by one a pass while it stays out, is 0 once it runs, and a graph
// switched out again starts from 0.
TEST_F(GraphMapperSwitchOut, OutCyclesGrowByOneAPassWhileOutAndRestartAfterARun) {
    GraphMapper mapper;
    ASSERT_NO_FATAL_FAILURE(mapAAndSwitchOutB(mapper));
    for (int pass = 1; pass <= 5; ++pass) {
        ASSERT_TRUE(mapper.updateGraph(1, 1.0f, 10, 5));
        ASSERT_TRUE(mapper.updateGraph(2, 0.0f, 10, 0));
        ASSERT_TRUE(mapper.mapGraph());
        EXPECT_EQ(std::to_string(pass), field(graphLine(mapper, "b"), "outCycleNum")) << pass;
    }
    // a leaves: b runs, then a comes back busy and b, idle, goes out again.
    ASSERT_TRUE(mapper.removeGraph(1));
    ASSERT_TRUE(mapper.updateGraph(2, 1.0f, 10, 30));
    ASSERT_TRUE(mapper.mapGraph());
    ASSERT_EQ((std::set<GraphKey>{2}), heldBy(mapper, 101));
    EXPECT_EQ("0", field(graphLine(mapper, "b"), "outCycleNum"));
    ASSERT_TRUE(mapper.addGraph(1, 10, 30, "a"));
    settle(mapper, 1, 1.0f, 30);
    settle(mapper, 2, 0.0f, 0);
    ASSERT_TRUE(mapper.mapGraph());
    ASSERT_EQ((std::set<GraphKey>{1}), heldBy(mapper, 101));
    EXPECT_EQ("0", field(graphLine(mapper, "b"), "outCycleNum"));
    ASSERT_TRUE(mapper.mapGraph());
    EXPECT_EQ("1", field(graphLine(mapper, "b"), "outCycleNum"));
}

}  // namespace
