// Status-query results: reading the service's answer (including answers
// whose parallel lists are short or missing), reuse, clearing, the load
// status texts and the readable dump.
#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "api/src/ImplAccess.h"
#include "api/src/VexaQueryImpl.h"
#include "protocol/vexa_message.pb.h"
#include "vexa/VexaQuery.h"

namespace {

using vexa::VexaGraphLoadStatus;
using vexa::VexaQuery;

// Tests extractQueryAnswer, which reads a query-status response into a VexaQuery, and the texts
// VexaQuery and VexaGraphLoadStatus produce from it. The echoed type selects what is read. Bit 1
// gives the scalars plus device, graph and client rows, bit 2 device rows with details and
// per-device graph loads, 4 graph rows, and 8 client rows. Rows follow each name list, with gaps
// read as 0 or "". Copies of a VexaQuery share one result, so a second extract appends rows and
// clear empties every copy. dumpTexts renders the selected lists in a fixed order.
const long kCacheTasks = 77;

// Only the message type and the echoed query type are set, and every list is left empty.
vexa::VexaMsgRspBase answerOfType(unsigned long bits) {
    vexa::VexaMsgRspBase response;
    response.mutable_base()->set_msg_type(vexa::VEXA_MESSAGE_QUERY_STATUS_RSP);
    response.mutable_query_status()->set_query_type(bits);
    return response;
}

// Two devices, two graphs, two clients, every list complete.
vexa::VexaMsgRspBase fullAnswer(unsigned long bits) {
    vexa::VexaMsgRspBase response = answerOfType(bits);
    vexa::VexaMsgRspQueryStatus* s = response.mutable_query_status();
    s->set_service_fps(120.5f);
    s->set_max_waiting_req_num(300);
    s->set_device_total(3);
    s->set_device_in_group(1);
    for (int i = 0; i < 2; ++i) {
        s->add_device_name("Fake" + std::to_string(i));
        // -1 goes in as an unsigned value and reads back as the int -1.
        s->add_device_group_id(static_cast<unsigned>(i == 0 ? -1 : 7));
        s->add_device_fps(10.0f + i);
        // Empty tags and stream ids are shown as "-" in the device dump.
        s->add_device_tag(i == 0 ? "" : "dt1");
        s->add_graph_tag(i == 0 ? "gt0" : "");
        s->add_stream_id("");
        s->add_device_id(static_cast<unsigned>(i + 1));
        s->add_device_thermal(40.0f + i);
        s->add_device_subclass(3);
        s->add_device_memory_used(16u * static_cast<unsigned>(i));
        s->add_device_memory_total(512);
        // 0.5 is dumped as 50%.
        s->add_device_utilization(i == 0 ? 0.5f : 0.0f);
        // Each device gets a load list, but only device 0's holds an entry, so the lists are 1 and
        // 0 long.
        vexa::GraphLoadInfo* loads = s->add_graph_load_info();
        if (i == 0) {
            loads->add_graph_name("net");
            loads->add_load_time(1700000000123ull);
            loads->add_run_time(3723000);  // 1 h 2 min 3 s
            // Printed with two decimals (12.35) in the device dump and as 12.3457 in the graph
            // list.
            loads->add_fps(12.34567f);
            loads->add_inference_num(5);
            loads->add_runtime_priority(2);
        }
    }
    for (int i = 0; i < 2; ++i) {
        s->add_graph_name("graph" + std::to_string(i));
        s->add_graph_id(static_cast<unsigned long>(100 + i));
        s->add_graph_fps_in(12.34567f);
        s->add_graph_fps_out(3.0f);
        s->add_graph_waiting_req(static_cast<unsigned>(i));
        s->add_graph_running_device_num(1);
        s->add_client_name("client" + std::to_string(i));
        s->add_client_fps(1.5f);
    }
    return response;
}

// kCacheTasks is what getMaxCacheNumTask reports when bit 1 is echoed.
bool extract(const vexa::VexaMsgRspBase& response, VexaQuery* query) {
    return vexa::extractQueryAnswer(response, query, kCacheTasks);
}

TEST(QueryResultTest, NewResultIsEmpty) {
    VexaQuery query;
    EXPECT_FALSE(query.isValid());
    EXPECT_EQ(0, query.getType());
    EXPECT_EQ(0, query.getDeviceNum());
    EXPECT_EQ(0, query.getGraphNum());
    EXPECT_EQ(0, query.getClientNum());
    EXPECT_TRUE(query.getGraphLoadStatusOnDevice().empty());
}

TEST(QueryResultTest, FullAnswerFillsEveryList) {
    VexaQuery query;
    // 15 sets bits 1, 2, 4 and 8, so every part is read.
    ASSERT_TRUE(extract(fullAnswer(15), &query));
    EXPECT_TRUE(query.isValid());
    EXPECT_EQ(15, query.getType());
    EXPECT_FLOAT_EQ(120.5f, query.getServiceFps());
    EXPECT_EQ(300, query.getMaxWaitingReqNum());
    EXPECT_EQ(kCacheTasks, query.getMaxCacheNumTask());
    EXPECT_EQ(3, query.getDeviceTotal());
    EXPECT_EQ(1, query.getDeviceInGroup());
    EXPECT_EQ((std::vector<std::string>{"Fake0", "Fake1"}), query.getDeviceName());
    EXPECT_EQ((std::vector<int>{-1, 7}), query.getDeviceGroupId());
    EXPECT_EQ((std::vector<unsigned int>{1, 2}), query.getDeviceId());
    EXPECT_EQ((std::vector<std::string>{"", "dt1"}), query.getDeviceTag());
    EXPECT_EQ((std::vector<unsigned int>{0, 16}), query.getDeviceMemoryUsed());
    EXPECT_EQ((std::vector<float>{0.5f, 0.0f}), query.getDeviceUtilization());
    EXPECT_EQ((std::vector<unsigned long>{100, 101}), query.getGraphId());
    EXPECT_EQ((std::vector<std::string>{"client0", "client1"}), query.getClientName());

    // One load list per device, in device order.
    auto loads = query.getGraphLoadStatusOnDevice();
    ASSERT_EQ(2u, loads.size());
    ASSERT_EQ(1u, loads[0].size());
    EXPECT_TRUE(loads[1].empty());
    const VexaGraphLoadStatus& load = loads[0][0];
    EXPECT_EQ("net", load.getName());
    EXPECT_FLOAT_EQ(12.34567f, load.getFps());
    EXPECT_EQ(5u, load.getInferenceNum());
    EXPECT_EQ(2, load.getRunTimePriority());
    EXPECT_EQ(1700000000123ul, load.getLoadTime());
    EXPECT_EQ(3723000ul, load.getRunTime());
}

// A malformed answer: every row follows its name list, and whatever a
// shorter parallel list lacks reads as 0 or "".
TEST(QueryResultTest, ShortAndMissingParallelListsReadAsEmpty) {
    // Three device names make three device rows, while the other device lists are shorter or
    // absent. Graph fields beyond the one id, and the client fps, are missing too.
    vexa::VexaMsgRspBase response = answerOfType(15);
    vexa::VexaMsgRspQueryStatus* s = response.mutable_query_status();
    for (const char* name : {"A", "B", "C"})
        s->add_device_name(name);
    s->add_device_fps(9.0f);
    s->add_device_id(4);
    s->add_device_id(5);
    s->add_device_tag("t");
    vexa::GraphLoadInfo* loads = s->add_graph_load_info();  // only the first device has one
    loads->add_graph_name("g0");
    // Two graph names give device 0 two load entries, though only the first has fps and run time.
    loads->add_graph_name("g1");
    loads->add_fps(2.0f);
    loads->add_run_time(1000);
    s->add_graph_name("x");
    s->add_graph_name("y");
    s->add_graph_id(42);
    s->add_client_name("c");

    VexaQuery query;
    ASSERT_TRUE(extract(response, &query));
    EXPECT_EQ(3, query.getDeviceNum());
    // Missing entries read as 0: fps has only the first value, ids the first two.
    EXPECT_EQ((std::vector<float>{9.0f, 0, 0}), query.getDeviceFps());
    EXPECT_EQ((std::vector<int>{0, 0, 0}), query.getDeviceGroupId());
    EXPECT_EQ((std::vector<unsigned int>{4, 5, 0}), query.getDeviceId());
    EXPECT_EQ((std::vector<std::string>{"t", "", ""}), query.getDeviceTag());
    EXPECT_EQ((std::vector<std::string>{"", "", ""}), query.getStreamId());
    EXPECT_EQ((std::vector<float>{0, 0, 0}), query.getDeviceThermal());
    EXPECT_EQ((std::vector<unsigned int>{0, 0, 0}), query.getDeviceMemoryTotal());
    EXPECT_EQ((std::vector<unsigned long>{42, 0}), query.getGraphId());
    EXPECT_EQ((std::vector<float>{0, 0}), query.getGraphFpsOut());
    EXPECT_EQ((std::vector<unsigned int>{0, 0}), query.getGraphRunningDeviceNum());
    EXPECT_EQ((std::vector<float>{0}), query.getClientFps());

    // Devices 1 and 2 have no load info at all, yet each gets an empty list, so the outer list
    // still has one entry per device.
    auto perDevice = query.getGraphLoadStatusOnDevice();
    ASSERT_EQ(3u, perDevice.size());
    ASSERT_EQ(2u, perDevice[0].size());
    EXPECT_TRUE(perDevice[1].empty());
    EXPECT_TRUE(perDevice[2].empty());
    EXPECT_FLOAT_EQ(2.0f, perDevice[0][0].getFps());
    EXPECT_EQ(1000ul, perDevice[0][0].getRunTime());
    EXPECT_EQ("g1", perDevice[0][1].getName());
    EXPECT_EQ(0.0f, perDevice[0][1].getFps());
    EXPECT_EQ(0ul, perDevice[0][1].getLoadTime());
    EXPECT_EQ(0u, perDevice[0][1].getInferenceNum());

    // The dump reads the same lists and must stay within them too.
    for (const std::string& text : vexa::VexaImplAccess::query(query)->dumpTexts(15)) {
        EXPECT_FALSE(text.empty());
    }
}

// The parts read follow the type the service echoes, not the one asked.
TEST(QueryResultTest, EchoedTypeSelectsTheParts) {
    // The flags say which parts each echoed type is expected to fill. 32 is no part bit, so 15 |
    // 32 reads like 15, while getType still reports 47.
    struct Case {
        unsigned long bits;
        bool scalars, deviceRows, deviceDetails, graphRows, clientRows;
    } cases[] = {
        {1, true, true, false, true, true},    {2, false, true, true, false, false},
        {4, false, false, false, true, false}, {8, false, false, false, false, true},
        {6, false, true, true, true, false},   {15 | 32, true, true, true, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bits);
        VexaQuery query;
        ASSERT_TRUE(extract(fullAnswer(c.bits), &query));
        EXPECT_EQ(static_cast<int>(c.bits), query.getType());
        EXPECT_EQ(c.scalars ? 300 : 0, query.getMaxWaitingReqNum());
        EXPECT_EQ(c.scalars ? kCacheTasks : 0, query.getMaxCacheNumTask());
        EXPECT_EQ(c.deviceRows ? 2 : 0, query.getDeviceNum());
        EXPECT_EQ(c.deviceRows ? 2u : 0u, query.getDeviceFps().size());
        // getDeviceTotal comes with the device rows, so type 2 has it although it has no scalars.
        EXPECT_EQ(c.deviceRows ? 3 : 0, query.getDeviceTotal());
        EXPECT_EQ(c.deviceDetails ? 2u : 0u, query.getDeviceId().size());
        EXPECT_EQ(c.deviceDetails ? 2u : 0u, query.getDeviceUtilization().size());
        // Per-device graph loads come only with device details.
        EXPECT_EQ(c.deviceDetails ? 2u : 0u, query.getGraphLoadStatusOnDevice().size());
        EXPECT_EQ(c.graphRows ? 2 : 0, query.getGraphNum());
        EXPECT_EQ(c.graphRows ? 2u : 0u, query.getGraphWaitingReq().size());
        EXPECT_EQ(c.clientRows ? 2 : 0, query.getClientNum());
        EXPECT_EQ(c.clientRows ? 2u : 0u, query.getClientFps().size());
    }
}

TEST(QueryResultTest, OtherResponsesAreNotRead) {
    vexa::VexaMsgRspBase response = fullAnswer(15);
    // The same content under another message type is rejected, and the query stays as new.
    response.mutable_base()->set_msg_type(vexa::VEXA_MESSAGE_REGISTER_RSP);
    VexaQuery query;
    EXPECT_FALSE(extract(response, &query));
    EXPECT_FALSE(query.isValid());
    EXPECT_EQ(0, query.getDeviceNum());
}

TEST(QueryResultTest, ReuseAccumulatesRowsUntilCleared) {
    VexaQuery query;
    ASSERT_TRUE(extract(fullAnswer(15), &query));
    // The copy shares the underlying result, so the second extract below is visible through it.
    VexaQuery copy = query;  // shares the result
    auto firstLoads = query.getGraphLoadStatusOnDevice();
    // A second read into a used query appends, so two devices become four, and graphs, clients and
    // device ids double as well. The per-device load lists stay at two.
    ASSERT_TRUE(extract(fullAnswer(15), &query));
    EXPECT_EQ(4, copy.getDeviceNum());
    EXPECT_EQ(4u, copy.getDeviceId().size());
    EXPECT_EQ(4, copy.getGraphNum());
    EXPECT_EQ(4, copy.getClientNum());
    auto loads = copy.getGraphLoadStatusOnDevice();
    ASSERT_EQ(2u, loads.size());
    ASSERT_EQ(1u, loads[0].size());
    // firstLoads was copied out earlier, so its entries stay alive and readable.
    EXPECT_EQ("net", firstLoads[0][0].getName());  // a copied list keeps its entries alive

    // Clearing through the copy resets the shared result, so query goes back to invalid, type 0
    // and empty lists.
    copy.clear();
    EXPECT_FALSE(query.isValid());
    EXPECT_EQ(0, query.getType());
    EXPECT_EQ(0.0f, query.getServiceFps());
    EXPECT_EQ(0, query.getDeviceNum());
    EXPECT_EQ(0, query.getDeviceTotal());
    EXPECT_TRUE(query.getDeviceId().empty());
    EXPECT_TRUE(query.getGraphLoadStatusOnDevice().empty());
    EXPECT_EQ("net", firstLoads[0][0].getName());
}

// Sets the millisecond fields directly, so the text getters can be checked without a response.
VexaGraphLoadStatus loadStatus(unsigned long loadTimeMs, unsigned long runTimeMs) {
    VexaGraphLoadStatus status;
    vexa::VexaGraphLoadStatusImpl* impl = vexa::VexaImplAccess::loadStatus(status);
    impl->loadTimeMs = loadTimeMs;
    impl->runTimeMs = runTimeMs;
    return status;
}

// Whole seconds only, with hours taken modulo 24. 59999 ms gives 00:00:59, 3723000 ms is 1 h 2 min
// 3 s, and 25 h gives 01:00:00. The "%Y" passed does not change the result.
TEST(QueryResultTest, RunTimeTextIsHoursMinutesSeconds) {
    struct Case {
        unsigned long ms;
        const char* text;
    } cases[] = {
        {0, "00:00:00"},
        {59999, "00:00:59"},
        {3723000, "01:02:03"},
        {25ul * 3600000, "01:00:00"},
        {23ul * 3600000 + 59 * 60000 + 59000, "23:59:59"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.text, loadStatus(0, c.ms).getRunTimeStr("%Y")) << c.ms;
    }
}

// The load time is cut to whole seconds, so the extra 999 ms leave the text unchanged, then
// formatted as local time with the given format. The expectation is built the same way so it holds
// in any time zone.
TEST(QueryResultTest, LoadTimeTextIsLocalTimeOfWholeSeconds) {
    const long seconds = 1700000000;
    std::tm local{};
    ASSERT_NE(nullptr, localtime_r(&seconds, &local));
    char expected[64];
    std::strftime(expected, sizeof(expected), "%Y/%m/%d %H:%M:%S", &local);
    EXPECT_EQ(expected, loadStatus(seconds * 1000ul + 999, 0).getLoadTimeStr("%Y/%m/%d %H:%M:%S"));
}

// Reads the dump through the impl, one text per selected part.
std::vector<std::string> dumpOf(const VexaQuery& query, unsigned long bits) {
    return vexa::VexaImplAccess::query(query)->dumpTexts(bits);
}

TEST(QueryResultTest, DumpWritesTheSelectedListsInOrder) {
    VexaQuery query;
    ASSERT_TRUE(extract(fullAnswer(15), &query));
    // 0 selects nothing and 16 is no part bit, so both give no texts.
    EXPECT_TRUE(dumpOf(query, 0).empty());
    EXPECT_TRUE(dumpOf(query, 16).empty());
    // Texts come in device, graph, client, performance order, although the bits for these are 2,
    // 4, 8 and 1.
    std::vector<std::string> texts = dumpOf(query, 15);
    ASSERT_EQ(4u, texts.size());
    EXPECT_EQ(0u, texts[0].find("DeviceList:\n"));
    EXPECT_EQ(0u, texts[1].find("GraphList:\n"));
    EXPECT_EQ(0u, texts[2].find("ClientList:\n"));
    EXPECT_EQ(0u, texts[3].find("PerformanceList:\n"));
}

TEST(QueryResultTest, DumpTexts) {
    VexaQuery query;
    ASSERT_TRUE(extract(fullAnswer(15), &query));
    const std::string loadTime = loadStatus(1700000000123ul, 0).getLoadTimeStr("%Y/%m/%d %H:%M:%S");
    // Empty tags print as "-", memory in MB and utilization as a percent. Load entries are
    // indented under their device, with fps to two decimals and both times as text. A device
    // without loads still prints its loadNum=0 line.
    EXPECT_EQ(
        "DeviceList:\n"
        "[0] deviceId:1, subclass:3, deviceTag:-, graphTag:gt0, streamId:-, memoryUsed:0MB, "
        "memoryTotal:512MB, utilization:50%\n"
        "   > graphLoadStatus(loadNum=1):\n"
        "     - graphName:net, fps:12.35, inferNum:5, runTimePriority:2, loadTime: " +
            loadTime +
            ", runTime: 01:02:03\n"
            "[1] deviceId:2, subclass:3, deviceTag:dt1, graphTag:-, streamId:-, memoryUsed:16MB, "
            "memoryTotal:512MB, utilization:0%\n"
            "   > graphLoadStatus(loadNum=0):\n",
        dumpOf(query, 2)[0]);
    // Graph fps show six significant digits (12.3457), and whole values drop their decimals (3).
    EXPECT_EQ("GraphList:\n[0] graphName:graph0 fpsIn:12.3457 fpsOut:3\n[1] graphName:graph1 fpsIn:12.3457 fpsOut:3\n",
              dumpOf(query, 4)[0]);
    EXPECT_EQ("ClientList:\n[0] clientName:client0 fps:1.5\n[1] clientName:client1 fps:1.5\n", dumpOf(query, 8)[0]);
    EXPECT_EQ(
        "PerformanceList:\nserviceFps:120.5\n[0] deviceName:Fake0, deviceId:1, deviceFps:10\n"
        "[1] deviceName:Fake1, deviceId:2, deviceFps:11\n",
        dumpOf(query, 1)[0]);
}

// Without device details there are no ids to show beside the device names.
TEST(QueryResultTest, PerformanceDumpWithoutDeviceIds) {
    VexaQuery query;
    // Type 1 reads device names and fps but no ids, so the performance rows show "-" and the
    // device list is only its heading.
    ASSERT_TRUE(extract(fullAnswer(1), &query));
    EXPECT_EQ(
        "PerformanceList:\nserviceFps:120.5\n[0] deviceName:Fake0, deviceId:-, deviceFps:10\n"
        "[1] deviceName:Fake1, deviceId:-, deviceFps:11\n",
        dumpOf(query, 1)[0]);
    EXPECT_EQ("DeviceList:\n", dumpOf(query, 2)[0]);
}

}  // namespace
