// Status query parts, the graph and device print texts, and the device
// entries of statuses and snapshot packages.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "protocol/vexa_message.pb.h"
#include "service/src/DeviceStatusOutput.h"
#include "service/src/GraphStatusOutput.h"
#include "service/src/InfoPrinter.h"
#include "service/src/VexaStatus.h"
#include "utils/TimeHelper.h"

namespace vexa {
namespace {

using SystemClock = std::chrono::system_clock;

// ---- query parts ----

TEST(StatusPartsTest, QueryTypeSelectsExactlyItsParts) {
    // The type acts as a bit mask. 2, 4 and 8 select devices, graphs and clients alone, and OR-ed
    // values combine them, so 6 = 2|4 gives devices and graphs. Bit 1 selects all four parts, and
    // 9 = 1|8 still selects all four. 0 and 16 select nothing. count() must equal the number of
    // parts selected.
    struct Case {
        unsigned long type;
        bool fps, devices, graphs, clients;
    } cases[] = {
        {1, true, true, true, true},    {2, false, true, false, false},  {4, false, false, true, false},
        {8, false, false, false, true}, {6, false, true, true, false},   {12, false, false, true, true},
        {9, true, true, true, true},    {0, false, false, false, false}, {16, false, false, false, false},
    };
    for (const Case& c : cases) {
        StatusParts parts = StatusParts::of(c.type);
        EXPECT_EQ(c.fps, parts.serviceFps) << c.type;
        EXPECT_EQ(c.devices, parts.devices) << c.type;
        EXPECT_EQ(c.graphs, parts.graphs) << c.type;
        EXPECT_EQ(c.clients, parts.clients) << c.type;
        EXPECT_EQ(int(c.fps) + int(c.devices) + int(c.graphs) + int(c.clients), parts.count()) << c.type;
    }
}

// A filler that throws, or whose closure is dropped, still reports its part;
// a part is never reported twice.
TEST(StatusPartReporterTest, ReportsOnceOnEveryPath) {
    // pendingParts starts at 10 and each reporter lowers it exactly once, whichever way it ends.
    // Calling report twice gives 9, a reporter dropped unreported gives 8, unwinding from a throw
    // gives 7, and a moved-from reporter adds nothing beyond its target, which gives 6.
    InfoPrinter printer{InfoPrinter::Parts()};
    auto status = std::make_shared<VexaStatusExtend>(1, nullptr);
    status->pendingParts = 10;
    {
        StatusPartReporter explicitReport(&printer, status, "a");
        explicitReport.report();
        explicitReport.report();
    }
    EXPECT_EQ(9, status->pendingParts.load());
    { StatusPartReporter dropped(&printer, status, "b"); }
    EXPECT_EQ(8, status->pendingParts.load());
    try {
        StatusPartReporter thrower(&printer, status, "c");
        throw std::runtime_error("filler failed");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(7, status->pendingParts.load());
    {
        StatusPartReporter first(&printer, status, "d");
        StatusPartReporter moved(std::move(first));
    }
    EXPECT_EQ(6, status->pendingParts.load());
}

// ---- graph texts ----

GraphStatusRow graphRow(unsigned long id, const std::string& name) {
    GraphStatusRow row;
    row.id = id;
    row.name = name;
    return row;
}

TEST(GraphStatusOutputTest, RateLineListsEveryGraph) {
    // An empty list still prints its header, with count=0.
    EXPECT_EQ("GraphFps(count=0):\n", graphFpsText({}));
    GraphStatusRow a = graphRow(1, "alpha");
    a.fpsIn = 12.5f;
    a.fpsOut = 3.14159f;
    GraphStatusRow b = graphRow(2, "beta");
    // Rates print with two decimals, so 3.14159 becomes 3.14, and a row whose rates were never set
    // prints 0.00.
    EXPECT_EQ("GraphFps(count=2):\n [alpha] = (in) 12.50 (out) 3.14\n [beta] = (in) 0.00 (out) 0.00\n",
              graphFpsText({a, b}));
}

TEST(GraphStatusOutputTest, SnapshotTableHasEveryRowAndTheClosingRule) {
    // Unlike the rate line, an empty list gives no text at all, not even a header.
    EXPECT_EQ("", graphSnapshotText("RegularPrint", {}));
    // Twenty characters is too long for the 17-wide column, so the name is cut to its first seven
    // characters, "...", and its last seven. The stream id of exactly 17 characters fits and is
    // kept whole.
    GraphStatusRow row = graphRow(7, "abcdefghijklmnopqrst");  // 20 characters
    row.fpsIn = 1.5f;
    row.fpsOut = 2.25f;
    row.inferTimes = 42;
    row.waitTaskNum = 3;
    row.pending = true;
    row.pendingSeconds = 59;
    row.outCycleNum = 2;
    row.avgInferTime = 10;
    row.devReqNum = 0.5f;
    row.runningDevices = 2;
    row.cachedDevices = 3;
    row.tag = "tag";
    row.streamId = "12345678901234567";  // 17 characters: whole
    std::string expected =
        "GraphSnapshot(RegularPrint):\n"
        "| graphId      | 7                 |\n"
        "| graphName    | abcdefg...nopqrst |\n"
        "| fpsIn        | 1.50              |\n"
        "| fpsOut       | 2.25              |\n"
        "| inferTimes   | 42                |\n"
        "| waitTaskNum  | 3                 |\n"
        "| isPending    | True              |\n"
        "| pendingTime  | 00:00:59          |\n"
        "| outCycleNum  | 2                 |\n"
        "| avgInferTime | 10.00             |\n"
        "| devReqNum    | 0.50              |\n"
        "| deviceNum    | 2 / 3             |\n"
        "| graphTag     | tag               |\n"
        "| streamId     | 12345678901234567 |\n"
        "+--------------+-------------------+";
    EXPECT_EQ(expected, graphSnapshotText("RegularPrint", {row}));
}

TEST(GraphStatusOutputTest, SnapshotColumnsPerGraphAndIdleGraphShowsNoPendingTime) {
    GraphStatusRow a = graphRow(1, "a");
    // pendingSeconds is only shown for a pending row, so 500 seconds still prints as 00:00:00
    // here.
    a.pendingSeconds = 500;  // not pending: ignored
    GraphStatusRow b = graphRow(2, "b");
    std::string text = graphSnapshotText("T", {a, b});
    EXPECT_NE(std::string::npos, text.find("| isPending    | False             | False             |\n"));
    EXPECT_NE(std::string::npos, text.find("| pendingTime  | 00:00:00          | 00:00:00          |\n"));
    // The closing rule is the 16-character heading part plus 20 characters per graph column, so it
    // grows with the number of graphs.
    EXPECT_EQ(text.size() - text.rfind('\n') - 1, std::string("+--------------+").size() + 2 * 20);
}

TEST(GraphStatusOutputTest, DurationText) {
    struct Case {
        long seconds;
        const char* text;
    } cases[] = {{0, "00:00:00"}, {59, "00:00:59"}, {3725, "01:02:05"}, {360000, "100:00:00"}, {-5, "00:00:00"}};
    for (const Case& c : cases) {
        EXPECT_EQ(c.text, formatDurationString(c.seconds)) << c.seconds;
    }
}

// ---- device rows ----

DeviceCloneRow cloneWith(const std::string& graph, float fps, uint64_t count, int priority) {
    DeviceCloneRow clone;
    clone.currentGraph = graph;
    clone.fps = fps;
    clone.currentInferenceCount = count;
    clone.runtimePriority = priority;
    return clone;
}

DeviceStatusRow deviceRow(unsigned id, const std::string& name) {
    DeviceStatusRow row;
    row.deviceId = id;
    row.name = name;
    return row;
}

// A leading integer is read after any leading whitespace, with an optional sign, and anything
// after it is ignored. An empty tag gives -1 and a tag with no digits gives 0. A value outside the
// int range, such as 2147483648, also gives -1.
TEST(DeviceStatusOutputTest, GroupIdOfTag) {
    struct Case {
        const char* tag;
        int id;
    } cases[] = {{"", -1},
                 {"12", 12},
                 {"  7", 7},
                 {"\t 7", 7},
                 {"-3", -3},
                 {"+4", 4},
                 {" -8x", -8},
                 {"15abc", 15},
                 {"15 16", 15},
                 {"abc", 0},
                 {"-", 0},
                 {"2147483647", 2147483647},
                 {"-2147483648", -2147483647 - 1},
                 {"2147483648", -1},
                 {"99999999999999999999", -1}};
    for (const Case& c : cases) {
        EXPECT_EQ(c.id, groupIdOfTag(c.tag)) << c.tag;
    }
}

TEST(DeviceStatusOutputTest, RateAndUtilisationPrints) {
    DeviceStatusRow two = deviceRow(1, "dev1");
    // The idle clone of dev1 has no line of its own. A device with no loaded clone gets one
    // NoGraph line printed with a single decimal (0.0), so count=3 counts devices while four lines
    // are printed.
    two.clones = {cloneWith("a", 12.5f, 1, 0), cloneWith("", 0, 0, -1), cloneWith("b", 1, 1, 0)};
    two.utilization = 0.5f;
    DeviceStatusRow none = deviceRow(2, "dev2");
    none.clones = {cloneWith("", 0, 0, -1)};
    DeviceStatusRow bare = deviceRow(3, "dev3");
    EXPECT_EQ("DeviceFps(count=0):\n", deviceFpsText({}));
    EXPECT_EQ(
        "DeviceFps(count=3):\n"
        "[dev1@a].Fps = 12.50\n"
        "[dev1@b].Fps = 1.00\n"
        "[dev2@NoGraph].Fps = 0.0\n"
        "[dev3@NoGraph].Fps = 0.0\n",
        deviceFpsText({two, none, bare}));
    EXPECT_EQ("DeviceUtilization(count=0):\n", deviceUtilizationText({}));
    // Utilization is scaled by 100, so 0.5 prints as 50.00. The loaded graphs are joined with @
    // and idle clones are left out, which leaves dev2 as just "dev2@".
    EXPECT_EQ(
        "DeviceUtilization(count=2):\n"
        "[dev1@a@b] = 50.00\n"
        "[dev2@] = 0.00\n",
        deviceUtilizationText({two, none}));
}

// Two work threads, the second with fewer clones than the first: its cells
// of the second slave block are empty.
std::vector<DeviceStatusRow> snapshotRows() {
    DeviceStatusRow a = deviceRow(10, "dev-a");
    a.utilization = 0.25f;
    a.thermal = 45.25f;
    a.scheduler = "tag";
    a.comment = "t1";
    a.resetTimes = 2;
    a.cachedGraphs = {"g1", "g2"};
    a.states = {"RUNNING", "IDLE"};
    a.clones = {cloneWith("g1", 12.5f, 5, 1), cloneWith("", 0, 0, -1)};
    a.slaveNum = 2;
    DeviceStatusRow b = deviceRow(255, "dev-b");
    b.thermal = 40;
    b.throttlingLevel = 1;
    b.scheduler = "sgad";
    b.states = {"IDLE"};
    b.clones = {cloneWith("", 0, 0, -1)};
    b.slaveNum = 1;
    return {a, b};
}

TEST(DeviceStatusOutputTest, SnapshotTableLayout) {
    // The header shows groupTag only because it is set here. The number of slave blocks follows
    // the larger slaveNum (2). A clone without a graph shows blank fps, curGraph and rPriority
    // cells instead of 0 or -1, but its state is still printed.
    DeviceSnapshotStyle style;
    style.subclass = 3;
    style.groupTag = "17";
    style.listLayout = false;
    std::string expected =
        "DeviceSnapshot(subclass=3, groupTag=17):\n"
        "| deviceId    | 10(0xa)           | 255(0xff)         |\n"
        "| device      | dev-a             | dev-b             |\n"
        "| util%       | 25.00 %           | 0.0 %             |\n"
        "| thermal     | 45.25(0)          | 40.00(1)          |\n"
        "| scheduler   | tag               | sgad              |\n"
        "| comment     | t1                |                   |\n"
        "| resetTimes  | 2                 | 0                 |\n"
        "| cacheNum    | 2                 | 0                 |\n"
        "+-------------+-------------------+-------------------+\n"
        "| status      | RUNNING           | IDLE              |\n"
        "| fps         | 12.50             |                   |\n"
        "| curGraph    | g1                |                   |\n"
        "| rPriority   | 1                 |                   |\n"
        "+-------------+-------------------+-------------------+\n"
        "| status      | IDLE              |                   |\n"
        "| fps         |                   |                   |\n"
        "| curGraph    |                   |                   |\n"
        "| rPriority   |                   |                   |\n"
        "+-------------+-------------------+-------------------+\n";
    // The ids print in decimal with hex after them (255 becomes 255(0xff)), and thermal prints
    // with its throttling level in brackets. A zero utilization prints with one decimal, as 0.0 %.
    EXPECT_EQ(expected, deviceSnapshotText(style, snapshotRows(), SystemClock::now()));
}

TEST(DeviceStatusOutputTest, SnapshotListLayout) {
    // The list layout right-aligns each heading to a fixed width and orders a slave block's rows
    // as status, curGraph, rPriority, fps. With no group tag, the header has only the subclass.
    DeviceSnapshotStyle style;
    style.subclass = 3;
    style.listLayout = true;
    std::vector<DeviceStatusRow> rows = snapshotRows();
    rows.resize(1);
    std::string expected =
        "DeviceSnapshot(subclass=3):\n"
        "|    deviceId: 10(0xa)           |\n"
        "|      device: dev-a             |\n"
        "|       util%: 25.00 %           |\n"
        "|     thermal: 45.25(0)          |\n"
        "|   scheduler: tag               |\n"
        "|     comment: t1                |\n"
        "|  resetTimes: 2                 |\n"
        "|    cacheNum: 2                 |\n"
        "+--------------------------------+\n"
        "|      status: RUNNING           |\n"
        "|    curGraph: g1                |\n"
        "|   rPriority: 1                 |\n"
        "|         fps: 12.50             |\n"
        "+--------------------------------+\n"
        "|      status: IDLE              |\n"
        "|    curGraph:                   |\n"
        "|   rPriority:                   |\n"
        "|         fps:                   |\n"
        "+--------------------------------+\n";
    EXPECT_EQ(expected, deviceSnapshotText(style, rows, SystemClock::now()));
    // An empty device list gives an empty text, with no header.
    EXPECT_EQ("", deviceSnapshotText(style, {}, SystemClock::now()));
}

TEST(DeviceStatusOutputTest, NamesAreCutToTheLayoutWidth) {
    // The list layout keeps names of up to 18 characters whole while the table layout keeps 17.
    // Longer names are cut to seven characters, "...", and seven more.
    struct Case {
        std::string name;
        bool list;
        std::string cell;
    } cases[] = {
        {"abcdefghijklmnopqr", true, "abcdefghijklmnopqr"},  // 18: whole in the list layout
        {"abcdefghijklmnopqr", false, "abcdefg...lmnopqr"},  // cut in the table layout
        {"abcdefghijklmnopqrs", true, "abcdefg...mnopqrs"},  // 19: cut in both
        {"abcdefghijklmnopqrs", false, "abcdefg...mnopqrs"},
    };
    for (const Case& c : cases) {
        DeviceSnapshotStyle style;
        style.listLayout = c.list;
        std::string text = deviceSnapshotText(style, {deviceRow(1, c.name)}, SystemClock::now());
        std::string line = c.list ? "|      device: " + c.cell : "| device      | " + c.cell;
        EXPECT_NE(std::string::npos, text.find(line)) << c.name << " list=" << c.list << "\n" << text;
    }
}

// In full style there are maxCachedGraphNum cacheGraph rows, and the ones with no graph are blank.
// The current runTime is now minus loadTime: 3725 s gives 01:02:05. The previous runTime is the
// unload time minus the load time: 7200 - (7200 - 61) = 61 s, giving 00:01:01.
TEST(DeviceStatusOutputTest, FullSnapshotAddsCacheAndHistoryRows) {
    SystemClock::time_point now = SystemClock::now();
    DeviceStatusRow row = deviceRow(1, "dev");
    row.cachedGraphs = {"abcdefghijklmnopqr"};  // 18: cut in both layouts
    row.states = {"RUNNING"};
    DeviceCloneRow clone = cloneWith("cur", 2, 9, 0);
    clone.hasLoadTime = true;
    clone.loadTime = now - std::chrono::seconds(3725);
    clone.previousGraph = "old";
    clone.previousInferenceCount = 4;
    clone.hasPreviousLoadTime = true;
    clone.previousLoadTime = now - std::chrono::seconds(7200);
    clone.hasPreviousUnloadTime = true;
    clone.previousUnloadTime = now - std::chrono::seconds(7200 - 61);
    row.clones = {clone};
    row.slaveNum = 1;
    DeviceSnapshotStyle style;
    style.listLayout = false;
    style.full = true;
    style.maxCachedGraphNum = 2;
    std::string text = deviceSnapshotText(style, {row}, now);
    auto line = [](const std::string& heading, const std::string& value) {
        // Builds one table line as the test expects it: the heading is padded to 11 characters and
        // the value to 17, and a longer value is left as it is.
        std::string h = heading + std::string(11 - heading.size(), ' ');
        std::string v = value + std::string(value.size() < 17 ? 17 - value.size() : 0, ' ');
        return "| " + h + " | " + v + " |\n";
    };
    for (const std::string& expected :
         {line("cacheNum", "1"), line("cacheGraph0", "abcdefg...lmnopqr"), line("cacheGraph1", ""),
          line("loadTime", TimeHelper::putTime(clone.loadTime, "%Y%m%d %T")), line("runTime", "01:02:05"),
          line("inference", "9"), line("prevGraph", "old"),
          line("unloadTime", TimeHelper::putTime(clone.previousUnloadTime, "%Y%m%d %T")), line("runTime", "00:01:01"),
          line("inference", "4")}) {
        EXPECT_NE(std::string::npos, text.find(expected)) << expected << "\n" << text;
    }
    // The full rows follow the base rows of the slave block, in order.
    EXPECT_LT(text.find("| rPriority"), text.find("| loadTime"));
    // The cacheGraph rows belong to the device rows, so they come before the first rule.
    EXPECT_LT(text.find("| cacheGraph1"), text.find("+---"));
}

// The 40 rows of one call are capped at 32 device entries, and the wide device's 10 clones at 8
// graph entries. An empty tag gives groupId -1. The second call still appends a 33rd entry, so the
// cap holds for one call's rows and not for the total.
TEST(DeviceStatusOutputTest, StatusEntriesAreCappedAndStayParallelOverManagers) {
    SystemClock::time_point now = SystemClock::now();
    std::vector<DeviceStatusRow> first(40, deviceRow(1, "first"));
    DeviceStatusRow wide = deviceRow(2, "wide");
    for (int i = 0; i < 10; ++i) {
        wide.clones.push_back(cloneWith("g" + std::to_string(i), 1, 1, i));
    }
    first[0] = wide;
    VexaStatus status;
    appendDeviceStatus(status, first, "", 3, now);
    ASSERT_EQ(32u, status.devices.size());
    EXPECT_EQ(8u, status.devices[0].graphs.size());
    EXPECT_EQ(-1, status.devices[0].groupId);

    DeviceStatusRow second = deviceRow(5, "second");
    DeviceCloneRow loaded = cloneWith("x", 3, 7, 2);
    loaded.hasLoadTime = true;
    loaded.loadTime = now - std::chrono::milliseconds(1500);
    second.clones = {loaded, cloneWith("", 0, 0, -1)};
    second.memoryTotal = 512;
    appendDeviceStatus(status, {second}, "42", 4, now);
    const size_t k = 32;
    ASSERT_EQ(k + 1, status.devices.size());
    EXPECT_EQ("second", status.devices[k].name);
    EXPECT_EQ(42, status.devices[k].groupId);
    EXPECT_EQ(4, status.devices[k].subclass);
    EXPECT_EQ(512, status.devices[k].memoryTotal);
    ASSERT_EQ(2u, status.devices[k].graphs.size());
    const VexaStatusGraphEntry& entry = status.devices[k].graphs[0];
    EXPECT_EQ("x", entry.graphName);
    EXPECT_EQ(7, entry.inferenceCount);
    EXPECT_EQ(2, entry.runtimePriority);
    // runTimeMs is now minus loadTime, 1500 ms. The idle clone, which has no load time, reports 0
    // for both load and run time.
    EXPECT_EQ(1500, entry.runTimeMs);
    const VexaStatusGraphEntry& idle = status.devices[k].graphs[1];
    EXPECT_EQ("", idle.graphName);
    EXPECT_EQ(0, idle.loadTimeNs);
    EXPECT_EQ(0, idle.runTimeMs);
}

// The device already in the status has no graph entries. This call's graph entries must go on the
// entry it adds, at index 1, not on the earlier one.
TEST(DeviceStatusOutputTest, StatusGraphEntriesLineUpAfterAnUnevenFiller) {
    VexaStatus status;
    status.devices.resize(1);
    status.devices[0].name = "left-by-someone";
    DeviceStatusRow row = deviceRow(1, "mine");
    row.clones = {cloneWith("g", 1, 1, 0)};
    appendDeviceStatus(status, {row}, "", 0, SystemClock::now());
    ASSERT_EQ(2u, status.devices.size());
    EXPECT_TRUE(status.devices[0].graphs.empty());
    ASSERT_EQ(1u, status.devices[1].graphs.size());
    EXPECT_EQ("g", status.devices[1].graphs[0].graphName);
}

// Only clones with a graph add current entries: fresh and timed give two names, and only timed
// gives a load time. Only swapped has a previous graph. With no previous unload time, no unload
// time is added. The device without clones adds no current names.
TEST(DeviceStatusOutputTest, InfoDeviceCarriesCurrentAndPreviousGraphs) {
    SystemClock::time_point now = SystemClock::now();
    DeviceStatusRow row = deviceRow(9, "dev");
    row.thermal = 50.5f;
    row.throttlingLevel = 2;
    DeviceCloneRow fresh = cloneWith("cur", 4, 11, 0);  // never held another graph
    DeviceCloneRow swapped = cloneWith("", 0, 0, -1);
    swapped.previousGraph = "old";
    swapped.previousInferenceCount = 3;
    swapped.hasPreviousLoadTime = true;
    swapped.previousLoadTime = now;
    DeviceCloneRow timed = cloneWith("cur2", 1, 1, 0);
    timed.hasLoadTime = true;
    timed.loadTime = now;
    row.clones = {fresh, swapped, timed};
    InfoPackage package;
    appendInfoDevices(&package, {row, deviceRow(10, "empty")});
    ASSERT_EQ(2, package.devices_size());
    const InfoDevice& device = package.devices(0);
    EXPECT_EQ(9u, device.device_id());
    EXPECT_FLOAT_EQ(50.5f, device.thermal());
    EXPECT_EQ(2, device.thermal_throttling_level());
    EXPECT_FALSE(device.has_spare_string_2());
    ASSERT_EQ(2, device.current_graph_name_size());
    EXPECT_EQ("cur", device.current_graph_name(0));
    ASSERT_EQ(1, device.current_graph_load_time_size());  // only the clone that reports one
    EXPECT_EQ(TimeHelper::putTime(now, "%T"), device.current_graph_load_time(0));
    EXPECT_EQ(11u, device.current_inference_count(0));
    EXPECT_FLOAT_EQ(4, device.current_fps(0));
    ASSERT_EQ(2, device.current_figure_size());
    EXPECT_FLOAT_EQ(90.5f, device.current_figure(0));
    ASSERT_EQ(1, device.previous_graph_name_size());
    EXPECT_EQ("old", device.previous_graph_name(0));
    EXPECT_EQ(1, device.previous_graph_load_time_size());
    EXPECT_EQ(0, device.previous_graph_unload_time_size());
    EXPECT_EQ(3u, device.previous_inference_count(0));
    EXPECT_EQ(0, package.devices(1).current_graph_name_size());
}

}  // namespace
}  // namespace vexa
