// The running service's periodic status lines and its snapshot socket.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "protocol/vexa_message.pb.h"
#include "tests/common/RawClient.h"
#include "tests/common/SnapshotReader.h"
#include "tests/common/TestWait.h"
#include "tests/e2e/support/ServiceClient.h"
#include "tests/e2e/support/ServiceTest.h"

namespace {

using Clock = std::chrono::steady_clock;
using vexa_test::RawClient;
using vexa_test::SnapshotReader;

// Path of the snapshot socket; each SnapshotReader here connects to it and reads InfoPackage
// frames from it.
const char* const kSnapshotSocket = "/var/tmp/vexa_sockets/vexa_snapshot.sock";

// Tests of the status prints and the snapshot socket; each test starts the service through
// harness_ with its own config.
class StatusSnapshotE2eTest : public e2e::ServiceTest {
protected:
    // Simulated devices with `infoPrinter` as debug_settings.info_printer.
    void startWithPrints(const std::string& infoPrinter) {
        harness_.writeServiceConfig(
            "{\n"
            "  \"service_settings\": { \"kindler_boot_timeout_sec\": 3 },\n"
            "  \"fake_device_settings\": { \"enable_fake_device\": true, \"fake_device_number\": 2 },\n"
            "  \"security_settings\": { \"user_group\": \"users\" },\n"
            "  \"debug_settings\": { \"debug_service\": true, \"info_printer\": { " +
            infoPrinter + " } }\n}\n");
        // The service is started and the test goes on only once the ready line has appeared in its
        // log.
        ASSERT_TRUE(harness_.start({}));
        ASSERT_TRUE(harness_.waitForLog(kReadyLine, kServiceTimeoutMs)) << logTail();
    }

    // Every print switch on, each snapshot mode "base", at the lowest interval of 1000 ms, so each
    // line PeriodicLinesAppearWithSwitchesOn waits for is printed every second.
    static std::string allPrintsOn() {
        return "\"print_interval\": 1000, \"memory_usage\": \"on\", \"graph_fps\": \"on\", "
               "\"client_fps\": \"on\", \"device_fps\": \"on\", \"device_utilization\": \"on\", "
               "\"device_snapshot_mode\": \"base\", \"client_snapshot_mode\": \"base\", "
               "\"graph_snapshot_mode\": \"base\"";
    }

    // The values are read in the loop condition and the body is empty: field 0 stops after the
    // first value and field 1 after the second (resident pages); a failed read ends the loop
    // early.
    static long statmPages(pid_t pid, int field) {
        std::ifstream in("/proc/" + std::to_string(pid) + "/statm");
        long value = -1;
        for (int i = 0; i <= field && in >> value; ++i) {
        }
        return value;
    }
};

// A client is registered before the waits, so client prints have one to show; each line then has
// 10 s, which is ten print intervals.
TEST_F(StatusSnapshotE2eTest, PeriodicLinesAppearWithSwitchesOn) {
    startWithPrints(allPrintsOn());
    RawClient client;
    ASSERT_TRUE(client.connect());
    ASSERT_NE(0u, client.registerClient("printed"));
    EXPECT_TRUE(harness_.waitForLog("ClientSnapshot(RegularPrint):", 10000)) << logTail();
    EXPECT_TRUE(harness_.waitForLog("Service Memory Status (KB): VIRT = ", 10000)) << logTail();
    EXPECT_TRUE(harness_.waitForLog("GraphFps(count=0):", 10000)) << logTail();
    EXPECT_TRUE(harness_.waitForLog("ClientFps(count=", 10000)) << logTail();
    // Printed again each interval.
    EXPECT_TRUE(vexa_test::eventually([&] { return harness_.countInLog("Service Memory Status (KB)") >= 2; }, 10000))
        << logTail();
}

// Only the interval is set, so every switch keeps its own setting; none of the eight prefixes may
// appear in the log.
TEST_F(StatusSnapshotE2eTest, NoPeriodicLinesWithSwitchesOff) {
    startWithPrints("\"print_interval\": 1000");
    RawClient client;
    ASSERT_TRUE(client.connect());
    ASSERT_NE(0u, client.registerClient("not printed"));
    // Three intervals pass; a reader's frame shows the service is running.
    SnapshotReader reader(kSnapshotSocket);
    ASSERT_TRUE(reader.connected());
    vexa::InfoPackage package;
    // The frame proves the service is up and serving before the 3 s pause, so an empty log means
    // switches off rather than a service not yet running.
    ASSERT_TRUE(reader.readFrame(&package, 1000));
    std::this_thread::sleep_for(std::chrono::milliseconds(3000));
    std::string log = harness_.log();
    for (const char* text : {"Service Memory Status", "GraphFps(", "GraphSnapshot(", "ClientFps(", "DeviceFps(",
                             "DeviceUtilization(", "DeviceSnapshot(", "ClientSnapshot("}) {
        EXPECT_EQ(std::string::npos, log.find(text)) << text;
    }
}

// With no print settings the snapshot period is the default. The first package must arrive within
// 1 s of connecting; the second may take up to 9 s.
TEST_F(StatusSnapshotE2eTest, ReaderGetsAPackageAtOnceThenOnePerPeriod) {
    startWithPrints("");
    SnapshotReader reader(kSnapshotSocket);
    ASSERT_TRUE(reader.connected());
    auto start = Clock::now();
    vexa::InfoPackage package;
    ASSERT_TRUE(reader.readFrame(&package, 1000)) << logTail();
    ASSERT_TRUE(package.has_memory());
    EXPECT_GT(package.memory().total_mib(), 0u);
    EXPECT_GT(package.memory().resident_mib() + package.memory().virtual_mib(), 0u);
    // The next one after the 5 s period, loosely.
    ASSERT_TRUE(reader.readFrame(&package, 9000)) << logTail();
    // Measured from before the first read, so the second package must come at least 3 s after the
    // first, not straight after it.
    EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count(), 3000);
}

// Reader 0 stays connected but never reads, filling its socket; the other nine each need two
// packages in turn, and requests must still be answered meanwhile.
TEST_F(StatusSnapshotE2eTest, TenReadersOneNeverReadingKeepTheServiceResponsive) {
    startWithPrints("");
    std::vector<std::unique_ptr<SnapshotReader>> readers;
    for (int i = 0; i < 10; ++i) {
        readers.push_back(std::make_unique<SnapshotReader>(kSnapshotSocket));
        ASSERT_TRUE(readers.back()->connected());
    }
    // Atomic because the nine reader threads add to it at once.
    std::atomic<int> frames{0};
    std::vector<std::thread> threads;
    // Reader 0 never reads.
    for (int i = 1; i < 10; ++i) {
        // i is copied, as the loop variable changes; readers is shared by reference and is not
        // changed while the threads run.
        threads.emplace_back([&, i] {
            vexa::InfoPackage package;
            // A read that times out ends that thread's loop, so it adds fewer than two and the
            // total falls short.
            for (int k = 0; k < 2 && readers[i]->readFrame(&package, 12000); ++k) {
                frames.fetch_add(1);
            }
        });
    }
    RawClient client;
    ASSERT_TRUE(client.connect());
    // Registered while the readers wait, to show the request socket is served alongside the
    // snapshot writes.
    EXPECT_NE(0u, client.registerClient("status-e2e")) << logTail();
    for (std::thread& t : threads) {
        t.join();
    }
    // Nine reading threads times two packages each makes 18.
    EXPECT_EQ(18, frames.load()) << logTail();
    // Still answering after the periodic writes.
    RawClient second;
    ASSERT_TRUE(second.connect());
    EXPECT_NE(0u, second.registerClient("status-e2e-2")) << logTail();
}

// Readers still connected when the service stops are closed on the way out,
// while everything their closing touches still exists (a sanitizer build
// ends with a non-zero status on any report).
TEST_F(StatusSnapshotE2eTest, AStopWithReadersConnectedEndsCleanly) {
    // Each reader reads one package first, so the service has accepted all three before the stop.
    startWithPrints("");
    std::vector<std::unique_ptr<SnapshotReader>> readers;
    for (int i = 0; i < 3; ++i) {
        readers.push_back(std::make_unique<SnapshotReader>(kSnapshotSocket));
        ASSERT_TRUE(readers.back()->connected());
        vexa::InfoPackage package;
        ASSERT_TRUE(readers.back()->readFrame(&package, 10000)) << logTail();
    }
    // SIGUSR1 stops the service, which must then exit with status 0.
    ASSERT_TRUE(harness_.signal(SIGUSR1));
    EXPECT_EQ(0, harness_.waitExit(kServiceTimeoutMs)) << logTail();
    // The log must hold no "not freed" line.
    EXPECT_EQ(0, harness_.countInLog("not freed")) << logTail();
    for (const std::unique_ptr<SnapshotReader>& reader : readers) {
        // Each reader's connection must end within 1 s of the exit; any package still queued is
        // read and dropped on the way.
        EXPECT_TRUE(reader->drainUntilClosed(1000));
    }
}

// Settings outside their range are held to it and named; so are misspelt
// keys and values of the wrong type. Prints below a second apart would follow
// each other without pause, and every simulated device costs threads.
TEST_F(StatusSnapshotE2eTest, OutOfRangeAndUnknownSettingsAreNamedAndHeldToTheirRange) {
    // One misspelt key, one value of the wrong type, a device count of 100000 and a 1 ms interval;
    // service_fps is switched on so the interval clamp can be counted.
    harness_.writeServiceConfig(
        "{\n"
        "  \"service_settings\": { \"kindler_boot_timeout_sec\": 3, \"max_graph_numbr\": 3,\n"
        "    \"max_graph_number\": \"many\" },\n"
        "  \"fake_device_settings\": { \"enable_fake_device\": true, \"fake_device_number\": 100000 },\n"
        "  \"security_settings\": { \"user_group\": \"users\" },\n"
        "  \"debug_settings\": { \"debug_service\": true, \"info_printer\": { \"print_interval\": 1,\n"
        "    \"service_fps\": \"on\" } }\n}\n");
    ASSERT_TRUE(harness_.start({}));
    ASSERT_TRUE(harness_.waitForLog(kReadyLine, kServiceTimeoutMs)) << logTail();
    // The warnings name this path, so it is built into the expected texts.
    const std::string file = harness_.path("config/vexa_service.config");
    for (const std::string& warning :
         {"Warning: unknown key 'service_settings.max_graph_numbr' in config file '" + file + "'",
          "Warning: key 'service_settings.max_graph_number' in config file '" + file +
              "' is not an integer; it is ignored",
          std::string("Warning: fake_device_settings.fake_device_number 100000 is outside 0 to 64, 64 is used"),
          std::string("Warning: debug_settings.info_printer.print_interval 1 ms is below 1000 ms, 1000 ms is used")}) {
        // Each warning must appear exactly once, not once per read of the setting.
        EXPECT_EQ(1, harness_.countInLog(warning)) << warning << "\n" << logTail();
    }
    RawClient client;
    ASSERT_TRUE(client.connect());
    const uint64_t id = client.registerClient("ranges");
    ASSERT_NE(0u, id) << logTail();
    vexa::VexaMsgReqBase query = RawClient::makeRequest(vexa::VEXA_MESSAGE_QUERY_STATUS_REQ, id, 2);
    // Query type 2 asks for the device fields, device_total among them.
    query.mutable_query_status()->set_query_type(2);
    ASSERT_TRUE(client.send(query));
    vexa::VexaMsgRspBase answer;
    ASSERT_TRUE(client.receive(answer)) << logTail();
    // 64 devices answer, so the clamp in the warning was really applied.
    EXPECT_EQ(64u, answer.query_status().device_total());

    // ServiceFps lines are counted only from here on, leaving out those printed during start-up.
    const int before = harness_.countInLog("ServiceFps=");
    std::this_thread::sleep_for(std::chrono::seconds(3));
    // One a second; back to back they would be thousands.
    EXPECT_LE(harness_.countInLog("ServiceFps=") - before, 6) << logTail();
}

// The memory line is compared with /proc readings taken just after it.
TEST_F(StatusSnapshotE2eTest, MemoryLineAgreesWithProc) {
    startWithPrints("\"print_interval\": 1000, \"memory_usage\": \"on\"");
    ASSERT_TRUE(harness_.waitForLog("Service Memory Status (KB)", 10000)) << logTail();
    // Pages to KiB; with 4096-byte pages this is 4.
    long pageKib = sysconf(_SC_PAGESIZE) / 1024;
    // statm field 0 is the program size and field 1 the resident set, both in pages.
    long virtKib = statmPages(harness_.pid(), 0) * pageKib;
    long resKib = statmPages(harness_.pid(), 1) * pageKib;
    std::smatch match;
    std::string log = harness_.log();
    // Groups 1, 2 and 4 are used; SHR is matched only so the pattern fits the whole line.
    std::regex line("VIRT = (\\d+), RES = (\\d+), SHR = (\\d+), TOTAL = (\\d+)");
    ASSERT_TRUE(std::regex_search(log, match, line));
    long loggedVirt = std::stol(match[1]);
    long loggedRes = std::stol(match[2]);
    long loggedTotal = std::stol(match[4]);
    // Loosely: the process grows a little between the two readings.
    EXPECT_GT(loggedVirt, virtKib / 2);
    EXPECT_LT(loggedVirt, virtKib * 2);
    EXPECT_GT(loggedRes, resKib / 4);
    EXPECT_LT(loggedRes, resKib * 4);
    std::ifstream meminfo("/proc/meminfo");
    std::string label;
    long totalKib = 0;
    // The first line of /proc/meminfo is "MemTotal: <kB> kB", so label takes "MemTotal:" and
    // totalKib the number, which TOTAL must equal exactly.
    meminfo >> label >> totalKib;
    EXPECT_EQ(totalKib, loggedTotal);
}

// Three simulated devices, a graph that has run once and two clients: what
// the status queries, the device and graph prints and the snapshot packages
// show of them.
class StatusWithDevicesE2eTest : public e2e::ServiceTest {
protected:
    // Time allowed for each expected print or package.
    static constexpr int kWaitMs = 15000;
    // The largest uint32_t value; the test expects every device to report it as its group id while
    // no device is grouped.
    static constexpr uint32_t kOutsideEveryGroup = 4294967295u;

    // Three devices with 1 ms latencies. After start, alpha and beta register, alpha creates
    // kGraphName and runs the default plan, which must complete one inference, so some device has
    // the graph loaded.
    void startWithDevices(const std::string& infoPrinter) {
        harness_.writeServiceConfig(
            "{\n"
            "  \"service_settings\": { \"kindler_boot_timeout_sec\": 3 },\n"
            "  \"fake_device_settings\": { \"enable_fake_device\": true, \"fake_device_number\": 3, "
            "\"alloc_graph_latency\": 1, \"load_tensor_latency\": 1, \"get_result_latency\": 1 },\n"
            "  \"security_settings\": { \"user_group\": \"users\" },\n"
            "  \"debug_settings\": { \"debug_service\": true, \"info_printer\": { " +
            infoPrinter + " } }\n}\n");
        ASSERT_TRUE(harness_.start({}));
        ASSERT_TRUE(harness_.waitForLog(kReadyLine, kServiceTimeoutMs)) << logTail();
        // Kept as members so both clients stay registered for the whole test.
        alpha_ = std::make_unique<e2e::ServiceClient>("alpha");
        beta_ = std::make_unique<e2e::ServiceClient>("beta");
        ASSERT_TRUE(alpha_->ok() && beta_->ok()) << logTail();
        e2e::GraphSpec spec;
        spec.name = kGraphName;
        graph_ = alpha_->createGraph(spec);
        ASSERT_EQ(0, graph_.code) << logTail();
        e2e::InferenceOutcome outcome = e2e::runInferences(*alpha_, graph_, e2e::InferencePlan());
        ASSERT_EQ(1, outcome.completed) << outcome.summary() << "\n" << logTail();
    }

    const char* const kGraphName = "status-graph";
    // The device and client names that status answers and packages must contain, compared as sets.
    const std::set<std::string> kDevices = {"Fake0", "Fake1", "Fake2"};
    const std::set<std::string> kClients = {"alpha", "beta"};
    std::unique_ptr<e2e::ServiceClient> alpha_;
    std::unique_ptr<e2e::ServiceClient> beta_;
    e2e::CreatedGraph graph_;
};

// Order is ignored and duplicates collapse, so callers check the list size on its own where
// repeats matter (three group ids but one distinct value).
template <typename List>
std::set<typename List::value_type> asSet(const List& list) {
    return {list.begin(), list.end()};
}

// bits is sent as query_type; each flag says whether its group of fields must be filled or left
// empty.
struct QueryCase {
    uint64_t bits;
    bool service;     // service rate and waiting limit
    bool devices;     // device totals and the short device lists
    bool deviceFull;  // the remaining device lists
    bool graphs;
    bool clients;
};

TEST_F(StatusWithDevicesE2eTest, QueryBitsFillExactlyTheirFields) {
    startWithDevices("");
    // Each bit adds its groups and the others stay empty: 5 = 1|4 gives the same as 1, 6 = 2|4
    // gives the device fields plus graphs, and the unknown bit 16 changes nothing, so 2|16 answers
    // as 2.
    const QueryCase cases[] = {
        {1, true, true, false, true, true},
        {2, false, true, true, false, false},
        {4, false, false, false, true, false},
        {8, false, false, false, false, true},
        {3, true, true, true, true, true},
        {5, true, true, false, true, true},
        {6, false, true, true, true, false},
        {12, false, false, false, true, true},
        {15, true, true, true, true, true},
        {2 | 16, false, true, true, false, false},
        // Without a known bit the caller still gets an answer, empty, rather
        // than waiting for one that never comes.
        {16, false, false, false, false, false},
        {0, false, false, false, false, false},
    };
    for (const QueryCase& c : cases) {
        SCOPED_TRACE("query_type " + std::to_string(c.bits));
        vexa::VexaMsgRspQueryStatus status;
        // beta asks, though alpha owns the graph; the answer must still list both clients and the
        // graph.
        ASSERT_TRUE(beta_->queryStatus(c.bits, &status)) << logTail();
        // The answer echoes the requested bits, even the unknown ones.
        EXPECT_EQ(c.bits, status.query_type());

        EXPECT_EQ(c.service, status.has_service_fps());
        EXPECT_EQ(c.service, status.has_max_waiting_req_num());

        EXPECT_EQ(c.devices, status.has_device_total());
        EXPECT_EQ(c.devices, status.has_device_in_group());
        if (c.devices) {
            EXPECT_EQ(kDevices, asSet(status.device_name()));
            EXPECT_EQ(3u, status.device_total());
            EXPECT_EQ(0u, status.device_in_group());
            EXPECT_EQ(3, status.device_fps_size());
            EXPECT_EQ(std::set<uint32_t>{kOutsideEveryGroup}, asSet(status.device_group_id()));
            EXPECT_EQ(3, status.device_group_id_size());
        } else {
            EXPECT_EQ(0, status.device_name_size());
            EXPECT_EQ(0, status.device_fps_size());
            EXPECT_EQ(0, status.device_group_id_size());
        }
        // Each full list has one entry per device, or none at all.
        const int full = c.deviceFull ? 3 : 0;
        EXPECT_EQ(full, status.graph_load_info_size());
        EXPECT_EQ(full, status.device_thermal_size());
        EXPECT_EQ(full, status.device_id_size());
        EXPECT_EQ(full, status.device_subclass_size());
        EXPECT_EQ(full, status.device_utilization_size());
        EXPECT_EQ(full, status.device_memory_used_size());
        EXPECT_EQ(full, status.device_memory_total_size());
        EXPECT_EQ(full, status.device_tag_size());
        EXPECT_EQ(full, status.graph_tag_size());
        EXPECT_EQ(full, status.stream_id_size());
        if (c.deviceFull) {
            // A set of three proves the three ids differ.
            EXPECT_EQ(3u, asSet(status.device_id()).size()) << "device ids must tell the devices apart";
            EXPECT_EQ(std::set<uint32_t>{0}, asSet(status.device_subclass()));
            // The graph ran once, so some device has it loaded.
            bool loaded = false;
            for (const vexa::GraphLoadInfo& info : status.graph_load_info()) {
                loaded = loaded || asSet(info.graph_name()).count(kGraphName) > 0;
            }
            EXPECT_TRUE(loaded);
        }

        const int graphs = c.graphs ? 1 : 0;
        EXPECT_EQ(graphs, status.graph_name_size());
        EXPECT_EQ(graphs, status.graph_id_size());
        EXPECT_EQ(graphs, status.graph_fps_in_size());
        EXPECT_EQ(graphs, status.graph_fps_out_size());
        EXPECT_EQ(graphs, status.graph_waiting_req_size());
        EXPECT_EQ(graphs, status.graph_running_device_num_size());
        // The sizes are checked again so that a wrong size, already reported above, does not lead
        // to reading past the end of the list.
        if (c.graphs && status.graph_name_size() == 1 && status.graph_id_size() == 1) {
            EXPECT_EQ(kGraphName, status.graph_name(0));
            EXPECT_EQ(graph_.id, status.graph_id(0));
        }

        if (c.clients) {
            EXPECT_EQ(kClients, asSet(status.client_name()));
            EXPECT_EQ(2, status.client_fps_size());
        } else {
            EXPECT_EQ(0, status.client_name_size());
            EXPECT_EQ(0, status.client_fps_size());
        }
        EXPECT_FALSE(status.has_spare_string_40());
        EXPECT_FALSE(status.has_spare_string_41());
    }
}

// name gives the instance's test name; infoPrinter is the body of info_printer; each shown text
// must appear in the log and no notShown text may.
struct PrintCase {
    const char* name;
    std::string infoPrinter;
    std::vector<std::string> shown;
    std::vector<std::string> notShown;
};

// Border lines of three device columns in each layout, and of one graph column.
std::string deviceBorder(bool listLayout) {
    // Table layout starts with a 13-dash label column and has 19-dash device columns; list layout
    // has no label column and 32-dash columns. The table border is thus "+", 13 dashes, "+", then
    // three times 19 dashes and "+", then a newline.
    std::string border = listLayout ? "+" : "+" + std::string(13, '-') + "+";
    for (int i = 0; i < 3; ++i)
        border += std::string(listLayout ? 32 : 19, '-') + "+";
    return border + "\n";
}
// A 14-dash name column and a 19-dash graph column, with no newline after.
const std::string kGraphBorder = "+" + std::string(14, '-') + "+" + std::string(19, '-') + "+";

std::vector<PrintCase> printCases() {
    // Every case shares this, so each prints the memory line that PrintsFollowTheirSwitches counts
    // print cycles by.
    const std::string clock = "\"print_interval\": 1000, \"memory_usage\": \"on\"";
    return {
        {"table_base",
         clock + ", \"device_fps\": \"on\", \"device_utilization\": \"on\", \"device_snapshot_mode\": \"base\", "
                 "\"device_snapshot_style\": \"table\", \"graph_snapshot_mode\": \"base\"",
         {"DeviceFps(count=3):\n", "DeviceUtilization(count=3):\n", "DeviceSnapshot(subclass=0):\n", "| deviceId    |",
          "| status      |", deviceBorder(false), "GraphSnapshot(RegularPrint):\n", "| graphName    | status-graph",
          kGraphBorder},
         {"cacheGraph", "prevGraph", "    deviceId: "}},
        {"list_full",
         clock + ", \"device_snapshot_mode\": \"full\", \"device_snapshot_style\": \"list\"",
         {"DeviceSnapshot(subclass=0):\n", "|    deviceId: ", deviceBorder(true), "|   prevGraph: ", "|  unloadTime: "},
         {"| deviceId    |", "DeviceFps(", "DeviceUtilization(", "GraphSnapshot("}},
        {"table_full",
         clock + ", \"device_snapshot_mode\": \"full\", \"device_snapshot_style\": \"table\"",
         {"DeviceSnapshot(subclass=0):\n", "| deviceId    |", "| prevGraph   |", "| unloadTime  |"},
         {"    deviceId: "}},
        {"list_base",
         clock + ", \"device_snapshot_mode\": \"base\", \"device_snapshot_style\": \"list\"",
         {"DeviceSnapshot(subclass=0):\n", "|    deviceId: ", "|      status: ", deviceBorder(true)},
         {"| deviceId    |", "prevGraph"}},
        // The mode is compared lower-cased, the style exactly.
        {"mode_and_style_case",
         clock + ", \"device_snapshot_mode\": \"FULL\", \"device_snapshot_style\": \"Table\"",
         {"DeviceSnapshot(subclass=0):\n", "|    deviceId: ", "|   prevGraph: "},
         {"| deviceId    |"}},
        {"unknown_mode",
         clock + ", \"device_fps\": \"on\", \"device_snapshot_mode\": \"yes\"",
         {"DeviceFps(count=3):\n"},
         {"DeviceSnapshot(", "DeviceUtilization(", "GraphSnapshot("}},
        {"all_off", clock, {}, {"DeviceFps(", "DeviceUtilization(", "DeviceSnapshot(", "GraphSnapshot(", "GraphFps("}},
    };
}

class DevicePrintTest : public StatusWithDevicesE2eTest, public testing::WithParamInterface<PrintCase> {};

// Each shown text has kWaitMs to appear; the notShown check runs only after three memory lines, so
// an absence is checked over several cycles.
TEST_P(DevicePrintTest, PrintsFollowTheirSwitches) {
    const PrintCase& c = GetParam();
    startWithDevices(c.infoPrinter);
    for (const std::string& text : c.shown) {
        EXPECT_TRUE(harness_.waitForLog(text, kWaitMs)) << text << "\n" << logTail();
    }
    // Several print cycles with the graph and devices present.
    ASSERT_TRUE(vexa_test::eventually([&] { return harness_.countInLog("Service Memory Status (KB)") >= 3; }, kWaitMs))
        << logTail();
    std::string log = harness_.log();
    for (const std::string& text : c.notShown) {
        EXPECT_EQ(std::string::npos, log.find(text)) << text;
    }
}

// The case names hold only letters and underscores, so they can serve as test name suffixes.
INSTANTIATE_TEST_SUITE_P(Layouts, DevicePrintTest, testing::ValuesIn(printCases()),
                         [](const testing::TestParamInfo<PrintCase>& info) { return std::string(info.param.name); });

// Each package must name three distinct devices, the one graph and both clients. The first package
// comes within 2 s of connecting, the second on the next period.
TEST_F(StatusWithDevicesE2eTest, SnapshotPackagesHoldEachDeviceGraphAndClientOnce) {
    startWithDevices("");
    SnapshotReader reader(kSnapshotSocket);
    ASSERT_TRUE(reader.connected());
    // Two packages: the second must not repeat the first one's entries.
    for (int frame = 0; frame < 2; ++frame) {
        SCOPED_TRACE("package " + std::to_string(frame));
        vexa::InfoPackage package;
        ASSERT_TRUE(reader.readFrame(&package, frame == 0 ? 2000 : kWaitMs)) << logTail();
        // The count is checked against the three devices, and the id set below catches the same
        // device sent twice.
        ASSERT_EQ(3, package.devices_size()) << package.DebugString();
        std::set<uint64_t> ids;
        for (const vexa::InfoDevice& device : package.devices())
            ids.insert(device.device_id());
        EXPECT_EQ(3u, ids.size()) << package.DebugString();
        ASSERT_EQ(1, package.graphs_size()) << package.DebugString();
        EXPECT_EQ(kGraphName, package.graphs(0).graph_name());
        EXPECT_EQ(graph_.id, package.graphs(0).graph_id());
        std::set<std::string> clients;
        for (const vexa::InfoClient& client : package.clients())
            clients.insert(client.client_name());
        EXPECT_EQ(kClients, clients);
        EXPECT_EQ(2, package.clients_size());
        EXPECT_TRUE(package.has_memory());
    }
}

}  // namespace
