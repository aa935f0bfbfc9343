// Graphs placed by the tag, stream, bypass and SGAD device schedulers of the
// running service on simulated devices, set up by the service's
// configuration or by a group request: where each graph lands (the status
// query's per-device lists), which loads are refused and with what log line.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "protocol/vexa_message.pb.h"
#include "tests/common/TestWait.h"
#include "tests/e2e/support/ServiceClient.h"
#include "tests/e2e/support/ServiceTest.h"

namespace {

using e2e::CreatedGraph;
using e2e::GraphSpec;
using e2e::GroupScheduling;
using e2e::ServiceClient;

// Tests build graph specs with the helpers below, start the service through a fixture that writes
// a fake-device configuration with one scheduler_config entry, load graphs through the client, and
// read placement back from the status query as DeviceRow values. The status can lag behind a
// load's answer, so placement and log checks poll with eventually for up to kLazyWaitMs (30000 ms,
// 30 s). The fixture's client_ is set only by startWith, so create, devices and holders need that
// call first. The group tests reuse the fixture: they reserve three of four devices, group them
// under kLazyGroupTag, and run one GroupCase per instance.
constexpr int kLazyWaitMs = 30000;
constexpr int kRefused = -122;    // no device of the scheduler took the graph
constexpr int kNoScheduler = -5;  // the manager has no scheduler for the graph
// The group tag is sent as a string, and the group test expects device_group_id 7 on every device
// that holds a graph.
const char* const kLazyGroupTag = "7";

// A graph with bytes of its own, so that no two of them are the same graph.
GraphSpec graph(const std::string& name) {
    GraphSpec spec;
    spec.name = name;
    // The name is folded into the bytes, so differently named specs never share bytes, while a
    // spec rebuilt with the same name, such as b2 in the priority change, carries the same bytes
    // again.
    spec.bytes = "graph bytes of " + name;
    return spec;
}

GraphSpec tagged(const std::string& name, const std::string& graphTag) {
    GraphSpec spec = graph(name);
    spec.graphTag = graphTag;
    return spec;
}

GraphSpec streamed(const std::string& name, const std::string& streamId) {
    GraphSpec spec = graph(name);
    spec.streamId = streamId;
    return spec;
}

GraphSpec bound(const std::string& name, const std::string& deviceTag, int priority) {
    GraphSpec spec = graph(name);
    spec.deviceTag = deviceTag;
    spec.runtimePriority = priority;
    return spec;
}

GraphSpec sgad(const std::string& name) {
    GraphSpec spec = graph(name);
    spec.useSgad = true;
    return spec;
}

// One device as the status query lists it.
struct DeviceRow {
    std::string name;
    std::string deviceTag;
    std::string graphTag;
    std::string streamId;
    std::vector<std::string> graphs;
    std::vector<int> priorities;

    int priorityOf(const std::string& graphName) const {
        auto it = std::find(graphs.begin(), graphs.end(), graphName);
        // Returns -1 when the graph is absent and also when the priority list length differs from
        // the name list, so a name is never paired with another graph's priority. For example,
        // graphs {b1,b2} with priorities {3,0} give priorityOf("b2") == 0.
        return it == graphs.end() || priorities.size() != graphs.size() ? -1 : priorities[it - graphs.begin()];
    }
    bool holds(const std::string& graphName) const {
        return std::find(graphs.begin(), graphs.end(), graphName) != graphs.end();
    }
};

class LazySchedulersTest : public e2e::ServiceTest {
protected:
    // `schedulerConfig`: the members of the subclass's scheduler_config entry.
    std::string config(int devices, const std::string& schedulerConfig) {
        // Device count and the extra members are spliced into one entry. With schedulerConfig
        // empty it is just { "subclass": 0 }; with "\"stream_device_number\": 2" it becomes {
        // "subclass": 0, "stream_device_number": 2 }. Fake latencies are all 1, and
        // device_scheduler debug output is on because the tests match scheduler log lines.
        return "{\n"
               "  \"service_settings\": { \"kindler_boot_timeout_sec\": 3 },\n"
               "  \"fake_device_settings\": { \"enable_fake_device\": true, \"fake_device_number\": " +
               std::to_string(devices) +
               ",\n"
               "      \"alloc_graph_latency\": 1, \"load_tensor_latency\": 1, \"get_result_latency\": 1 },\n"
               "  \"scheduler_config\": [ { \"subclass\": 0" +
               (schedulerConfig.empty() ? "" : ", " + schedulerConfig) +
               " } ],\n"
               "  \"security_settings\": { \"user_group\": \"users\" },\n"
               "  \"log_level\": { \"log_process\": \"on\" },\n"
               "  \"debug_settings\": { \"debug_service\": true,\n"
               "                        \"debug_process\": { \"device_scheduler\": \"on\" } }\n"
               "}\n";
    }

    void startWith(int devices, const std::string& schedulerConfig) {
        harness_.writeServiceConfig(config(devices, schedulerConfig));
        ASSERT_TRUE(harness_.start({}));
        // The client is made only after the ready line is logged, not just after the harness start
        // returns.
        ASSERT_TRUE(harness_.waitForLog(kReadyLine, kServiceTimeoutMs)) << logTail();
        client_ = std::make_unique<ServiceClient>("lazy");
        ASSERT_TRUE(client_->ok()) << logTail();
    }

    // Only the answer code is kept: 0 when accepted, kRefused or kNoScheduler for the refusals
    // these tests expect.
    int create(const GraphSpec& spec) { return client_->createGraph(spec).code; }

    std::vector<DeviceRow> devices() {
        vexa::VexaMsgRspQueryStatus status;
        std::vector<DeviceRow> rows;
        if (!client_->queryDevices(&status)) {
            ADD_FAILURE() << "no status\n" << logTail();
            return rows;
        }
        // Rows follow device_name. Every other repeated field is read at the same index only if
        // that field is long enough, so a short field leaves the member empty instead of reading
        // out of range.
        for (int i = 0; i < status.device_name_size(); ++i) {
            DeviceRow row;
            row.name = status.device_name(i);
            if (i < status.device_tag_size())
                row.deviceTag = status.device_tag(i);
            if (i < status.graph_tag_size())
                row.graphTag = status.graph_tag(i);
            if (i < status.stream_id_size())
                row.streamId = status.stream_id(i);
            if (i < status.graph_load_info_size()) {
                const auto& info = status.graph_load_info(i);
                row.graphs.assign(info.graph_name().begin(), info.graph_name().end());
                row.priorities.assign(info.runtime_priority().begin(), info.runtime_priority().end());
            }
            rows.push_back(row);
        }
        return rows;
    }

    int holders(const std::string& graphName) {
        int n = 0;
        // holds is true or false per device, so each device adds at most 1 whatever its load list
        // contains.
        for (const DeviceRow& row : devices())
            n += row.holds(graphName) ? 1 : 0;
        return n;
    }

    // Loads end with the answer, but the status may lag a scheduler pass.
    bool eventuallyHeldBy(const std::string& graphName, int count) {
        // The match is exact: with count 2, a graph seen on 1 or 3 devices keeps polling until the
        // wait runs out.
        return vexa_test::eventually([&] { return holders(graphName) == count; }, kLazyWaitMs);
    }

    bool logHas(const std::string& text) {
        // Any occurrence counts, so a line already logged by an earlier step also satisfies a
        // later check.
        return vexa_test::eventually([&] { return harness_.countInLog(text) > 0; }, kLazyWaitMs);
    }

    std::unique_ptr<ServiceClient> client_;
};

TEST_F(LazySchedulersTest, TagGraphsTakeTheirHeadcountOfDevices) {
    // "U" keeps a tag device idle, so that refusals are decided by the
    // headcount and the tag, not by a lack of devices.
    startWith(4, "\"graph_tag_map\": { \"T\": 2, \"U\": 1 }");
    // The 3 workers are the tag map's headcounts added up, 2 for T plus 1 for U.
    EXPECT_EQ(1, harness_.countInLog("## TagScheduler created, which requires 3 workers ##")) << logTail();

    ASSERT_EQ(0, create(tagged("first", "T"))) << logTail();
    EXPECT_TRUE(eventuallyHeldBy("first", 2)) << logTail();
    for (const DeviceRow& row : devices()) {
        if (row.holds("first")) {
            EXPECT_EQ("T", row.graphTag) << row.name;
        }
    }

    // Each refused load is paired with the log line its refusal must produce. second is refused
    // because first already holds both T devices; unknown is refused because X is not in the map.
    const struct {
        GraphSpec spec;
        const char* line;
    } refused[] = {
        {tagged("second", "T"), "Error: no headcount for graph tag 'T'"},
        {tagged("unknown", "X"), "Error: invalid graph tag 'X'"},
    };
    for (const auto& k : refused) {
        SCOPED_TRACE(k.spec.name);
        EXPECT_EQ(kRefused, create(k.spec)) << logTail();
        EXPECT_TRUE(logHas(k.line)) << logTail();
        EXPECT_EQ(0, holders(k.spec.name));
    }
    EXPECT_EQ(2, holders("first")) << "a refused graph leaves the first alone";
    // The idle device still serves its own tag.
    EXPECT_EQ(0, create(tagged("third", "U"))) << logTail();
    EXPECT_TRUE(eventuallyHeldBy("third", 1)) << logTail();
}

TEST_F(LazySchedulersTest, AGraphTagMapWithoutANumberStopsTheStart) {
    harness_.writeServiceConfig(config(3, "\"graph_tag_map\": { \"T\": \"two\" }"));
    ASSERT_TRUE(harness_.start({}));
    // A non-numeric headcount stops the start: the failed lock is taken, the process exits with
    // 255, and the ready line is never logged.
    EXPECT_TRUE(e2e::ServiceHarness::waitLockHeld(e2e::kServiceFailedLock, kLazyWaitMs)) << logTail();
    EXPECT_EQ(255, harness_.waitExit(kLazyWaitMs)) << logTail();
    EXPECT_EQ(1, harness_.countInLog("Please check \"graph_tag_map\" configuration in vexa_service.config"))
        << logTail();
    EXPECT_EQ(0, harness_.countInLog(kReadyLine));
}

TEST_F(LazySchedulersTest, EachStreamGraphTakesADeviceOfItsOwn) {
    // Two of the three devices go to the stream scheduler, so after s1 and s2 each take one, s3
    // finds none and is refused.
    startWith(3, "\"stream_device_number\": 2");
    EXPECT_EQ(1, harness_.countInLog("## StreamScheduler created, which requires 2 workers ##")) << logTail();
    const struct {
        GraphSpec spec;
        int code;
    } loads[] = {
        {streamed("s1", "one"), 0},
        {streamed("s2", "two"), 0},
        {streamed("s3", "three"), kRefused},
    };
    for (const auto& k : loads) {
        SCOPED_TRACE(k.spec.name);
        EXPECT_EQ(k.code, create(k.spec)) << logTail();
    }
    EXPECT_TRUE(eventuallyHeldBy("s1", 1)) << logTail();
    EXPECT_TRUE(eventuallyHeldBy("s2", 1)) << logTail();
    EXPECT_EQ(0, holders("s3"));
    for (const DeviceRow& row : devices()) {
        if (row.holds("s1")) {
            EXPECT_EQ("one", row.streamId);
        }
        if (row.holds("s2")) {
            EXPECT_EQ("two", row.streamId);
        }
        // One device per stream: no row may list both stream graphs.
        EXPECT_FALSE(row.holds("s1") && row.holds("s2")) << row.name << " holds both stream graphs";
    }
}

TEST_F(LazySchedulersTest, AStreamGraphWithoutStreamDevicesIsRefused) {
    // With no stream_device_number there is no stream scheduler at all, so the answer is
    // kNoScheduler rather than kRefused.
    startWith(2, "");
    EXPECT_EQ(kNoScheduler, create(streamed("s1", "one"))) << logTail();
    EXPECT_TRUE(logHas("Error: No device is set for stream scheduler, subclass = 0, required streamId = one"))
        << logTail();
}

TEST_F(LazySchedulersTest, GraphsOfOneDeviceTagShareItsDeviceAndTakePriorityChanges) {
    startWith(3, "\"bypass_device_number\": 1");
    EXPECT_EQ(1, harness_.countInLog("## ByPassScheduler created, which requires 1 workers ##")) << logTail();
    // Both graphs name device tag A, and there is a single bypass device, so they must share it,
    // each keeping its own runtime priority.
    ASSERT_EQ(0, create(bound("b1", "A", 3))) << logTail();
    ASSERT_EQ(0, create(bound("b2", "A", 0))) << logTail();
    ASSERT_TRUE(eventuallyHeldBy("b1", 1)) << logTail();
    ASSERT_TRUE(eventuallyHeldBy("b2", 1)) << logTail();
    for (const DeviceRow& row : devices()) {
        if (!row.holds("b1"))
            continue;
        EXPECT_TRUE(row.holds("b2")) << row.name;
        EXPECT_EQ("A", row.deviceTag) << row.name;
        EXPECT_EQ(3, row.priorityOf("b1"));
        EXPECT_EQ(0, row.priorityOf("b2"));
    }

    // Same name, bytes and tag as the loaded b2, with updateRuntimePriority set. The log line
    // ending "): 0 -> 5" and the status priority must show the change, while the holder count
    // stays at 1.
    GraphSpec change = bound("b2", "A", 5);
    change.updateRuntimePriority = true;
    EXPECT_EQ(0, create(change)) << logTail();
    EXPECT_TRUE(logHas("): 0 -> 5")) << logTail();
    EXPECT_TRUE(vexa_test::eventually(
        [&] {
            for (const DeviceRow& row : devices()) {
                if (row.priorityOf("b2") == 5)
                    return true;
            }
            return false;
        },
        kLazyWaitMs))
        << logTail();
    EXPECT_EQ(1, holders("b2")) << "a priority change loads nothing";
}

TEST_F(LazySchedulersTest, ASgadGraphIsOnEverySgadDevice) {
    // Two of three devices go to SGAD, so everywhere must land on both and plain on the remaining
    // one, with no device holding the pair.
    startWith(3, "\"sgad_device_number\": 2");
    EXPECT_EQ(1, harness_.countInLog("## SGADScheduler created, which requires 2 workers ##")) << logTail();
    ASSERT_EQ(0, create(sgad("everywhere"))) << logTail();
    EXPECT_TRUE(eventuallyHeldBy("everywhere", 2)) << logTail();
    // The squeeze device stays free of it.
    ASSERT_EQ(0, create(graph("plain"))) << logTail();
    EXPECT_TRUE(eventuallyHeldBy("plain", 1)) << logTail();
    for (const DeviceRow& row : devices()) {
        EXPECT_FALSE(row.holds("plain") && row.holds("everywhere")) << row.name;
    }
}

// A group of all reserved devices, scheduled as the request says; its graphs
// load with the group tag.
struct GroupCase {
    const char* name;
    GroupScheduling scheduling;
    const char* creationLine;
    std::vector<GraphSpec> graphs;
    std::vector<int> codes;
    // Indexed like graphs and codes; 0 means the graph must end up on no device.
    std::vector<int> holders;  // devices holding each graph afterwards
};

class GroupSchedulingTest : public LazySchedulersTest, public testing::WithParamInterface<GroupCase> {};

// Fills the group's scheduler request; each case below sets only one of the four settings to a
// nonzero value.
GroupScheduling scheduling(std::map<std::string, uint32_t> tags, uint32_t streams, uint32_t bypass, uint32_t sgadNum) {
    GroupScheduling s;
    s.graphTagMap = std::move(tags);
    s.streamDevices = streams;
    s.bypassDevices = bypass;
    s.sgadDevices = sgadNum;
    return s;
}

// The cases mirror the single-service tests above, but the Tag case has no U entry, so its
// creation line asks for 2 workers, not 3.
const GroupCase kGroupCases[] = {
    {"Tag",
     scheduling({{"T", 2}}, 0, 0, 0),
     "## TagScheduler created, which requires 2 workers ##",
     {tagged("first", "T"), tagged("second", "T"), tagged("unknown", "X")},
     {0, kRefused, kRefused},
     {2, 0, 0}},
    {"Stream",
     scheduling({}, 2, 0, 0),
     "## StreamScheduler created, which requires 2 workers ##",
     {streamed("s1", "one"), streamed("s2", "two"), streamed("s3", "three")},
     {0, 0, kRefused},
     {1, 1, 0}},
    {"Bypass",
     scheduling({}, 0, 1, 0),
     "## ByPassScheduler created, which requires 1 workers ##",
     {bound("b1", "A", 3), bound("b2", "A", 0)},
     {0, 0},
     {1, 1}},
    {"Sgad",
     scheduling({}, 0, 0, 2),
     "## SGADScheduler created, which requires 2 workers ##",
     {sgad("everywhere")},
     {0},
     {2}},
};

TEST_P(GroupSchedulingTest, GroupGraphsArePlacedByTheGroupsSchedulers) {
    const GroupCase& k = GetParam();
    // Three of the four devices are reserved, and the case's scheduler must not exist until the
    // group request creates it over those three.
    startWith(4, "\"vm_device_reserved\": 3");
    ASSERT_EQ(0, harness_.countInLog(k.creationLine)) << "only the group makes this scheduler";
    ASSERT_EQ(0, client_->groupDevices(kLazyGroupTag, 3, 0, k.scheduling)) << logTail();
    EXPECT_TRUE(logHas(k.creationLine)) << logTail();
    // codes is checked to pair with graphs; holders is indexed the same way in the next loop
    // without a size check.
    ASSERT_EQ(k.graphs.size(), k.codes.size());
    for (size_t i = 0; i < k.graphs.size(); ++i) {
        GraphSpec spec = k.graphs[i];
        // Every graph is loaded into the group by adding kLazyGroupTag to a copy of the case's
        // spec.
        spec.groupTag = kLazyGroupTag;
        SCOPED_TRACE(spec.name);
        EXPECT_EQ(k.codes[i], create(spec)) << logTail();
    }
    for (size_t i = 0; i < k.graphs.size(); ++i) {
        SCOPED_TRACE(k.graphs[i].name);
        EXPECT_TRUE(eventuallyHeldBy(k.graphs[i].name, k.holders[i])) << logTail();
    }
    vexa::VexaMsgRspQueryStatus status;
    ASSERT_TRUE(client_->queryDevices(&status));
    // Devices with an empty load list are skipped, so idle or ungrouped devices don't fail the
    // check; every device holding any graph must report group id 7.
    for (int i = 0; i < status.device_name_size() && i < status.graph_load_info_size(); ++i) {
        if (status.graph_load_info(i).graph_name_size() == 0)
            continue;
        ASSERT_LT(i, status.device_group_id_size());
        EXPECT_EQ(7u, status.device_group_id(i)) << status.device_name(i) << " holds a group graph";
    }
}

// The case name becomes the instance suffix, giving test names such as
// Schedulers/GroupSchedulingTest.GroupGraphsArePlacedByTheGroupsSchedulers/Tag.
INSTANTIATE_TEST_SUITE_P(Schedulers, GroupSchedulingTest, testing::ValuesIn(kGroupCases),
                         [](const testing::TestParamInfo<GroupCase>& info) { return std::string(info.param.name); });

}  // namespace
