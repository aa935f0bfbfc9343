// Devices behind the running service, driven over its socket: start-up with
// simulated devices and with accelerators over the device-access stand-in,
// graphs loaded on them and inferences end to end with their result bytes,
// device reset, device groups set aside for one client, and a stop while
// work is in flight.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdio.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "protocol/vexa_message.pb.h"
#include "tests/common/RawClient.h"
#include "tests/common/TestWait.h"
#include "tests/e2e/support/ServiceClient.h"
#include "tests/e2e/support/ServiceTest.h"
#include "tests/e2e/support/StandInGraph.h"

namespace {

using e2e::CreatedGraph;
using e2e::GraphSpec;
using e2e::InferenceOutcome;
using e2e::InferencePlan;
using e2e::ServiceClient;
using e2e::TensorBuffer;

// The names both device paths must report; the tests compare whole sets, so the order in which the
// service lists devices does not matter.
const std::set<std::string> kThreeDevices = {"Fake0", "Fake1", "Fake2"};
// The exact line a quiet stop writes to the log; the stop tests require it exactly once.
const char* const kGoodbye = "SERVICE EXITS QUIETLY, GOODBYE!";

// Settings that deviceConfig turns into JSON. The defaults give three simulated devices, none
// reserved for groups, and a 1 ms result latency; resultLatencyMs and simulatedDevices are read
// only on the simulated branch.
struct DeviceSetup {
    bool simulated = true;
    int simulatedDevices = 3;
    int reservedForGroups = 0;
    int resultLatencyMs = 1;  // simulated devices only
};

// Simulated devices (with short latencies), or the accelerator path: real
// device objects over the device-access stand-in, found under the vendor id
// "0", which lists its three devices Fake0..Fake2; the stand-in kindler boots
// them first.
std::string deviceConfig(const DeviceSetup& setup) {
    // Exactly one of the two device blocks is emitted, and each ends in ",\n" so that the blocks
    // after it can follow.
    std::string devices;
    if (setup.simulated) {
        // With the defaults this writes fake_device_number 3 and get_result_latency 1; the stop
        // test sets 20 so that queued work is still pending when the signal comes.
        devices = "  \"fake_device_settings\": { \"enable_fake_device\": true, \"fake_device_number\": " +
                  std::to_string(setup.simulatedDevices) +
                  ", \"alloc_graph_latency\": 1, \"load_tensor_latency\": 1, \"get_result_latency\": " +
                  std::to_string(setup.resultLatencyMs) + " },\n";
    } else {
        devices =
            "  \"fake_device_settings\": { \"enable_fake_device\": false },\n"
            "  \"device_settings\": { \"device_vid\": \"0\" },\n";
    }
    // Stays empty unless reservedForGroups is above zero, so by default the JSON has no
    // scheduler_config key at all.
    std::string schedulers;
    if (setup.reservedForGroups > 0) {
        schedulers = "  \"scheduler_config\": [ { \"subclass\": 0, \"vm_device_reserved\": " +
                     std::to_string(setup.reservedForGroups) + " } ],\n";
    }
    // Blocks are joined as service, devices, schedulers, security, debug; debug_settings is last
    // and has no trailing comma, so any new block must go before it.
    return "{\n"
           "  \"service_settings\": { \"kindler_boot_timeout_sec\": 10 },\n" +
           devices + schedulers +
           "  \"security_settings\": { \"user_group\": \"users\" },\n"
           "  \"debug_settings\": { \"debug_service\": true }\n"
           "}\n";
}

// A graph file the device-access stand-in loads: inputs shorter than outputs,
// so the result formula wraps around the input.
std::string managedGraphBytes(uint32_t seed, uint32_t latencyUs = 200) {
    // 300 input and 700 output bytes; the accelerator test checks the created graph's sizes
    // against exactly these numbers. Different seeds give different graph files, so two graphs
    // made from seeds 1 and 2 differ.
    return e2e::standInGraphBytes(300, 700, latencyUs, seed);
}

// Each test writes a config, starts the service, waits for its ready line, then talks to it
// through ServiceClient objects; logTail() is appended to failure messages so the service's recent
// log shows with each failure.
class DeviceManagementTest : public e2e::ServiceTest {
protected:
    // One bound, in milliseconds, for child exits, receives and polling loops.
    static constexpr int kWaitMs = 30000;

    // The config must be written before start, which launches the service with it; readiness is
    // judged only by kReadyLine appearing in the log.
    void startWith(const DeviceSetup& setup) {
        harness_.writeServiceConfig(deviceConfig(setup));
        ASSERT_TRUE(harness_.start({}));
        ASSERT_TRUE(harness_.waitForLog(kReadyLine, kServiceTimeoutMs)) << logTail();
    }

    // Uses EXPECT rather than ASSERT, so a failed connection is recorded but the client is still
    // returned; a caller that cannot go on without it checks ok() itself.
    std::unique_ptr<ServiceClient> client(const std::string& name) {
        auto c = std::make_unique<ServiceClient>(name);
        EXPECT_TRUE(c->ok()) << name << "\n" << logTail();
        return c;
    }

    // Copies the repeated device_name field into a set, dropping order and duplicates before the
    // comparison.
    static std::set<std::string> namesOf(const vexa::VexaMsgRspQueryStatus& status) {
        return std::set<std::string>(status.device_name().begin(), status.device_name().end());
    }

    // Each client's outcome must have no faults and exactly `each` completions; the client index
    // in the message tells which one failed.
    void expectAllCompleted(const std::vector<InferenceOutcome>& outcomes, int each) {
        for (size_t i = 0; i < outcomes.size(); ++i) {
            EXPECT_TRUE(outcomes[i].faults.empty()) << "client " << i << ": " << outcomes[i].summary();
            EXPECT_EQ(each, outcomes[i].completed) << "client " << i << ": " << outcomes[i].summary();
        }
    }
};

TEST_F(DeviceManagementTest, SimulatedDevicesAreOpenedAtStartAndListed) {
    startWith(DeviceSetup());
    // Each count must be exactly 1, so a second discovery or open at start also fails the test.
    EXPECT_EQ(1, harness_.countInLog("DEVICE FOUND : 3")) << logTail();
    EXPECT_EQ(1, harness_.countInLog("DEVICE OPENED : 3")) << logTail();
    EXPECT_EQ(1, harness_.countInLog("New device manager(DeviceManager0) created with subclass(0), deviceCount(3)"))
        << logTail();

    auto c = client("status");
    vexa::VexaMsgRspQueryStatus status;
    ASSERT_TRUE(c->queryDevices(&status)) << logTail();
    EXPECT_EQ(kThreeDevices, namesOf(status));
    EXPECT_EQ(3u, status.device_total());
    // No devices are reserved in this setup, so none can be in a group.
    EXPECT_EQ(0u, status.device_in_group());
    ASSERT_EQ(3, status.device_id_size());
    // Putting the ids into a set and expecting size 3 shows that no two devices share an id.
    EXPECT_EQ(3u, std::set<uint32_t>(status.device_id().begin(), status.device_id().end()).size())
        << "device ids must tell the devices apart";
}

TEST_F(DeviceManagementTest, OneInferenceOnSimulatedDevicesCompletes) {
    startWith(DeviceSetup());
    auto c = client("one");
    CreatedGraph graph = c->createGraph(GraphSpec());
    ASSERT_EQ(0, graph.code) << logTail();
    ASSERT_GT(graph.inputSize, 0u);
    ASSERT_GT(graph.outputSize, 0u);
    // A simulated device computes nothing into the output: it must come back
    // exactly as it was sent.
    InferencePlan plan;
    // A default plan, which this test expects to complete exactly once.
    InferenceOutcome outcome = e2e::runInferences(*c, graph, plan);
    EXPECT_TRUE(outcome.faults.empty()) << outcome.summary() << "\n" << logTail();
    EXPECT_EQ(1, outcome.completed);
}

TEST_F(DeviceManagementTest, AThousandInferencesFromFourClientsEachCompleteOnce) {
    startWith(DeviceSetup());
    InferencePlan plan;
    // 4 clients × 250 = 1000 inferences, with at most 6 outstanding per client; every client must
    // finish all 250 with no faults.
    plan.count = 250;
    plan.inFlight = 6;
    expectAllCompleted(e2e::inferFromClients(4, GraphSpec(), plan), plan.count);
}

// The demo application, through the client library only, against the
// accelerator path: every step it checks (sync and async inference, result
// bytes, status query, unload) must pass.
TEST_F(DeviceManagementTest, DemoApplicationPassesOnTheAcceleratorPath) {
    DeviceSetup setup;
    setup.simulated = false;
    startWith(setup);
    // The demo gets the harness root as its graph directory; its exit status, waited on for at
    // most kWaitMs, is the only pass signal.
    pid_t demo = harness_.spawn("vexa_demo_client", {"--graph-dir", harness_.root()});
    ASSERT_GT(demo, 0);
    EXPECT_EQ(0, e2e::ServiceHarness::waitChild(demo, kWaitMs)) << logTail();
}

// Runs each test once per buffer kind used for input and output tensors.
class AcceleratorPathTest : public DeviceManagementTest, public testing::WithParamInterface<TensorBuffer::Kind> {};

TEST_P(AcceleratorPathTest, InferencesGiveTheDeviceLibrarysResultBytes) {
    DeviceSetup setup;
    setup.simulated = false;
    startWith(setup);
    EXPECT_EQ(1, harness_.countInLog("DEVICE OPENED : 3")) << logTail();
    auto c = client("status");
    vexa::VexaMsgRspQueryStatus status;
    ASSERT_TRUE(c->queryDevices(&status)) << logTail();
    EXPECT_EQ(kThreeDevices, namesOf(status));

    GraphSpec graph;
    graph.bytes = managedGraphBytes(1);
    CreatedGraph created = c->createGraph(graph);
    ASSERT_EQ(0, created.code) << logTail();
    EXPECT_EQ(300u, created.inputSize);
    EXPECT_EQ(700u, created.outputSize);

    InferencePlan plan;
    plan.kind = GetParam();
    plan.count = 100;
    plan.inFlight = 4;
    // Each output is checked against standInResult for its input rather than being compared to
    // what was sent.
    plan.expectOutput = e2e::standInResult;
    InferenceOutcome outcome = e2e::runInferences(*c, created, plan);
    ASSERT_TRUE(outcome.faults.empty()) << outcome.summary() << "\n" << logTail();
    EXPECT_EQ(plan.count, outcome.completed);

    // A thousand from four clients at once, on a second graph beside the
    // first: every result lands in its own request's output.
    graph.bytes = managedGraphBytes(2);
    // kind and expectOutput carry over from the first run; only count and inFlight change, and the
    // first graph stays loaded the whole time.
    plan.count = 250;
    plan.inFlight = 6;
    expectAllCompleted(e2e::inferFromClients(4, graph, plan), plan.count);
}

INSTANTIATE_TEST_SUITE_P(Buffers, AcceleratorPathTest,
                         testing::Values(TensorBuffer::Kind::SharedMemory, TensorBuffer::Kind::Ion),
                         [](const testing::TestParamInfo<TensorBuffer::Kind>& info) {
                             // The returned text becomes the test name suffix, so it must contain
                             // only letters, digits or underscores.
                             return info.param == TensorBuffer::Kind::Ion ? "Ion" : "SharedMemory";
                         });

// Both device kinds, for tests whose steps are the same on either.
struct DeviceKind {
    const char* name;
    bool simulated;
};
// Shared by ResetTest and StopWithWorkInFlightTest; name becomes the test suffix through
// deviceKindName.
const DeviceKind kDeviceKinds[] = {{"Simulated", true}, {"Accelerators", false}};
std::string deviceKindName(const testing::TestParamInfo<DeviceKind>& info) {
    return info.param.name;
}

class ResetTest : public DeviceManagementTest, public testing::WithParamInterface<DeviceKind> {};

TEST_P(ResetTest, ResetCodes) {
    DeviceSetup setup;
    setup.simulated = GetParam().simulated;
    startWith(setup);
    auto c = client("resetter");
    vexa::VexaMsgRspQueryStatus status;
    ASSERT_TRUE(c->queryDevices(&status)) << logTail();
    ASSERT_EQ(3, status.device_id_size());
    // The largest id reported; adding 1000 gives an id that is not in the list.
    uint32_t highest = 0;
    for (uint32_t id : status.device_id())
        highest = std::max(highest, id);
    // Built with Unregistered, so it opens the socket but is not a registered client; every
    // request it sends below is expected to return -109.
    ServiceClient stranger(ServiceClient::Unregistered{987654321});
    ASSERT_TRUE(stranger.raw().isOpen());

    // Cases run in table order against one service: a single device first, then all, then an
    // unknown id; device_id(0) and device_id(1) come from the query above.
    const struct {
        const char* what;
        ServiceClient* from;
        uint32_t deviceId;
        bool all;
        int code;
    } cases[] = {
        {"one device", c.get(), status.device_id(1), false, 0},
        {"every device", c.get(), 0, true, 0},
        {"an id no device has", c.get(), highest + 1000, false, -4},
        {"one device, unregistered client", &stranger, status.device_id(0), false, -109},
        {"every device, unregistered client", &stranger, 0, true, -109},
    };
    for (const auto& k : cases) {
        // Labels any failure inside this iteration with the case's description.
        SCOPED_TRACE(k.what);
        EXPECT_EQ(k.code, k.from->resetDevice(k.deviceId, k.all)) << logTail();
    }
    // Simulated devices still serve; a reset accelerator stays closed until
    // it arrives again.
    if (!setup.simulated)
        return;
    // After the reset of every device, the simulated service must still create a graph and run a
    // default inference on it.
    CreatedGraph graph = c->createGraph(GraphSpec());
    ASSERT_EQ(0, graph.code) << logTail();
    InferenceOutcome outcome = e2e::runInferences(*c, graph, InferencePlan());
    EXPECT_TRUE(outcome.faults.empty()) << outcome.summary() << "\n" << logTail();
}

INSTANTIATE_TEST_SUITE_P(Devices, ResetTest, testing::ValuesIn(kDeviceKinds), deviceKindName);

TEST_F(DeviceManagementTest, AGroupOfReservedDevicesServesItsOwnerUntilUngrouped) {
    DeviceSetup setup;
    // Two of the three devices are reserved for groups; the third stays with the subclass-0
    // manager.
    setup.reservedForGroups = 2;
    startWith(setup);
    auto owner = client("owner");
    auto other = client("other");
    ServiceClient stranger(ServiceClient::Unregistered{987654321});

    // Order matters: the three refusals come first and take no devices, then the owner's group of
    // 2 takes both reserved devices, so the last request finds none left.
    const struct {
        const char* what;
        ServiceClient* from;
        const char* tag;
        uint32_t count;
        int code;
    } groups[] = {
        {"unregistered client", &stranger, "8", 1, -109}, {"more devices than reserved", other.get(), "8", 3, -135},
        {"no devices", other.get(), "8", 0, -135},        {"both reserved devices", owner.get(), "7", 2, 0},
        {"none left", other.get(), "8", 1, -135},
    };
    for (const auto& k : groups) {
        SCOPED_TRACE(k.what);
        EXPECT_EQ(k.code, k.from->groupDevices(k.tag, k.count)) << logTail();
    }
    vexa::VexaMsgRspQueryStatus status;
    ASSERT_TRUE(owner->queryDevices(&status)) << logTail();
    EXPECT_EQ(kThreeDevices, namesOf(status)) << "one in the subclass manager, two in the group";
    EXPECT_EQ(2u, status.device_in_group());

    GraphSpec grouped;
    grouped.name = "grouped";
    // Tag "7" places the graph in the owner's group.
    grouped.groupTag = "7";
    CreatedGraph graph = owner->createGraph(grouped);
    ASSERT_EQ(0, graph.code) << logTail();
    InferencePlan plan;
    plan.count = 20;
    plan.inFlight = 4;
    InferenceOutcome outcome = e2e::runInferences(*owner, graph, plan);
    EXPECT_TRUE(outcome.faults.empty()) << outcome.summary() << "\n" << logTail();
    // It ran on the group's devices only.
    ASSERT_TRUE(owner->queryDevices(&status)) << logTail();
    // The three repeated fields are read by the same device index below, so their sizes must
    // match.
    ASSERT_EQ(status.device_name_size(), status.graph_load_info_size());
    ASSERT_EQ(status.device_name_size(), status.device_group_id_size());
    // Counts devices whose loaded graph names include "grouped"; each such device must report
    // group id 7, and at least one must exist.
    int holders = 0;
    for (int i = 0; i < status.device_name_size(); ++i) {
        const auto& names = status.graph_load_info(i).graph_name();
        if (std::find(names.begin(), names.end(), "grouped") == names.end())
            continue;
        ++holders;
        EXPECT_EQ(7u, status.device_group_id(i)) << status.device_name(i) << " holds the group's graph";
    }
    EXPECT_GT(holders, 0) << status.DebugString();

    // Ungroup returns 2 while the group still holds a loaded graph; for both a non-owner and an
    // unknown tag the expected code is -134.
    EXPECT_EQ(2, owner->ungroupDevices("7")) << "a graph is loaded on the group\n" << logTail();
    EXPECT_EQ(-134, other->ungroupDevices("7")) << "only the owner may ungroup\n" << logTail();
    EXPECT_EQ(-109, stranger.ungroupDevices("7"));
    EXPECT_EQ(-134, owner->ungroupDevices("9")) << "no such group";

    ASSERT_EQ(0, owner->destroyGraph(graph.id)) << logTail();
    // The unload ends after the destroy answer: 2 until then.
    int code = 1;
    // Polls ungroup until it stops returning 2 or kWaitMs passes; the last code must then be 0, so
    // the group has been released.
    EXPECT_TRUE(vexa_test::eventually(
        [&] {
            code = owner->ungroupDevices("7");
            return code != 2;
        },
        kWaitMs));
    EXPECT_EQ(0, code) << logTail();

    // The devices are reserved again, for anyone.
    EXPECT_EQ(0, other->groupDevices("8", 2)) << logTail();
    EXPECT_EQ(0, other->ungroupDevices("8")) << logTail();
}

// Tags are reported as their leading number: "12"→12, "+4"→4, " 7"→7, "15abc"→15, "-3"→2³²−3 (the
// uint32 wraparound of -3), and "abc"→0.
TEST_F(DeviceManagementTest, AGroupTagIsReportedAsTheNumberItStartsWith) {
    DeviceSetup setup;
    setup.reservedForGroups = 1;
    startWith(setup);
    auto owner = client("owner");
    // The largest uint32_t value; ungrouped devices report it as their group id here.
    const uint32_t kNoGroup = 4294967295u;
    const struct {
        const char* tag;
        uint32_t id;
    } cases[] = {
        {"12", 12}, {"+4", 4}, {" 7", 7}, {"15abc", 15}, {"-3", static_cast<uint32_t>(-3)}, {"abc", 0},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.tag);
        // Only one device is reserved, so each tag's group must be ungrouped at the end of the
        // loop before the next tag can take the device.
        ASSERT_EQ(0, owner->groupDevices(k.tag, 1)) << logTail();
        vexa::VexaMsgRspQueryStatus status;
        ASSERT_TRUE(owner->queryDevices(&status)) << logTail();
        std::multiset<uint32_t> ids(status.device_group_id().begin(), status.device_group_id().end());
        // Three devices: two outside any group report kNoGroup, and the grouped one reports the
        // expected number.
        EXPECT_EQ((std::multiset<uint32_t>{kNoGroup, kNoGroup, k.id}), ids) << status.DebugString();
        EXPECT_EQ(0, owner->ungroupDevices(k.tag)) << logTail();
    }
}

class StopWithWorkInFlightTest : public DeviceManagementTest, public testing::WithParamInterface<DeviceKind> {};

TEST_P(StopWithWorkInFlightTest, SigusrOneEndsTheServiceQuietly) {
    DeviceSetup setup;
    setup.simulated = GetParam().simulated;
    // 20 ms per simulated result, so with 8 sends per client much of the work is still queued at
    // the stop.
    setup.resultLatencyMs = 20;
    startWith(setup);
    const int kClients = 3;
    const int kInFlight = 8;
    std::vector<std::unique_ptr<ServiceClient>> clients;
    std::vector<std::vector<std::unique_ptr<TensorBuffer>>> buffers(kClients);
    for (int i = 0; i < kClients; ++i) {
        clients.push_back(client("busy" + std::to_string(i)));
        GraphSpec spec;
        // Simulated devices accept any bytes as a graph; on accelerators seeds 10 to 12 give each
        // client its own graph, with 20000 µs latency.
        spec.bytes = setup.simulated ? "graph " + std::to_string(i) : managedGraphBytes(10 + i, 20000);
        CreatedGraph graph = clients[i]->createGraph(spec);
        ASSERT_EQ(0, graph.code) << logTail();
        for (int k = 0; k < kInFlight; ++k) {
            // The buffers are kept in `buffers` until the test ends, since the service can still
            // write results into them after sendInfer returns.
            auto in = TensorBuffer::create(TensorBuffer::Kind::SharedMemory, graph.inputSize);
            auto out = TensorBuffer::create(TensorBuffer::Kind::SharedMemory, graph.outputSize);
            ASSERT_TRUE(in && out);
            // Sends without waiting for replies: 3 clients × 8 = 24 requests outstanding.
            ASSERT_TRUE(clients[i]->sendInfer(clients[i]->nextSeq(), graph.id, *in, *out));
            buffers[i].push_back(std::move(in));
            buffers[i].push_back(std::move(out));
        }
    }
    // At least one result is in, so the graphs are on devices and tasks run.
    vexa::VexaMsgRspBase message;
    bool sawDone = false;
    // Reads only client 0's messages until the first TASK_DONE, or until a receive fails or times
    // out.
    while (!sawDone && clients[0]->receive(&message, kWaitMs)) {
        sawDone = message.base().msg_type() == vexa::VEXA_MESSAGE_TASK_DONE_MSG;
    }
    ASSERT_TRUE(sawDone) << logTail();

    // A steady-clock stamp, used only for the printed stop duration.
    const long long signalled = vexa_test::steadyNowMs();
    ASSERT_TRUE(harness_.signal(SIGUSR1));
    // The service must exit with status 0 within 10 seconds of SIGUSR1.
    EXPECT_EQ(0, harness_.waitExit(10000)) << logTail();
    printf("stopped %lld ms after the signal\n", vexa_test::steadyNowMs() - signalled);
    EXPECT_EQ(1, harness_.countInLog(kGoodbye)) << logTail();
}

INSTANTIATE_TEST_SUITE_P(Devices, StopWithWorkInFlightTest, testing::ValuesIn(kDeviceKinds), deviceKindName);

// Texts a client chooses, each opening a line of its own if written raw:
// for a reader that splits on control characters, and for one that splits on
// any Unicode line break (NEL, the line and paragraph separators, and CSI, in
// UTF-8). A client's name fits.
std::string forged(const std::string& what) {
    // `what` is placed between the leading newline and the trailing bytes, so each text's escaped
    // form can be searched for with forgedAsLogged(what).
    return "\nFORGED " + what + "\r\x1b[0m\xc2\x85\xe2\x80\xa8\xe2\x80\xa9\xc2\x9b";
}

// How forged(what) reads in the log.
std::string forgedAsLogged(const std::string& what) {
    // Must match the log's escaping byte for byte, since the test searches the log for this exact
    // string.
    return "\\nFORGED " + what + "\\r\\x1b[0m\\u0085\\u2028\\u2029\\u009b";
}

// A graph with a forged name and a forged `text` in `field`.
GraphSpec forgedGraph(const std::string& name, std::string GraphSpec::*field, const std::string& text) {
    GraphSpec spec;
    spec.name = forged(name);
    spec.*field = forged(text);
    return spec;
}

// forged(what) as a JSON string's content: the controls below 0x20 as
// escapes, the rest as they are.
std::string jsonForged(const std::string& what) {
    // Only LF, CR and ESC are rewritten; the multibyte sequences stay as raw UTF-8, which a JSON
    // string may hold. For example, jsonForged("tag") begins with the two characters backslash and
    // n, then "FORGED tag".
    std::string out;
    for (char c : forged(what)) {
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\x1b') {
            out += "\\u001b";
        } else {
            out += c;
        }
    }
    return out;
}

// Six simulated devices: one held back for groups, one each for the stream
// and bypass schedulers, one for a graph tag, two for the graph mapper;
// every step log and periodic print on.
std::string chattyConfig() {
    // The graph_tag_map key is built with jsonForged("tag"), so once parsed it equals
    // forged("tag"), the graphTag of the tagged graph in the test.
    return "{\n"
           "  \"service_settings\": { \"kindler_boot_timeout_sec\": 10 },\n"
           "  \"fake_device_settings\": { \"enable_fake_device\": true, \"fake_device_number\": 6,\n"
           "    \"alloc_graph_latency\": 1, \"load_tensor_latency\": 1, \"get_result_latency\": 1 },\n"
           "  \"scheduler_config\": [ { \"subclass\": 0, \"vm_device_reserved\": 1, \"stream_device_number\": 1,\n"
           "    \"bypass_device_number\": 1, \"device_schedule_interval\": 200,\n"
           "    \"graph_tag_map\": { \"" +
           jsonForged("tag") +
           "\": 1 } } ],\n"
           "  \"security_settings\": { \"user_group\": \"users\" },\n"
           "  \"debug_settings\": { \"debug_service\": true,\n"
           "    \"info_printer\": { \"print_interval\": 1000, \"client_fps\": \"on\", \"device_fps\": \"on\",\n"
           "      \"graph_fps\": \"on\", \"device_utilization\": \"on\", \"client_snapshot_mode\": \"base\",\n"
           "      \"device_snapshot_mode\": \"full\", \"graph_snapshot_mode\": \"base\", \"task_snapshot_mode\": \"base\" },\n"
           "    \"debug_process\": { \"message_dispatcher\": \"on\", \"client_manager\": \"on\", \"task_manager\": \"on\",\n"
           "      \"task_scheduler\": \"on\", \"device_manager\": \"on\", \"device_scheduler\": \"on\", \"device\": \"on\",\n"
           "      \"device_work_thread\": \"on\", \"graph_manager\": \"on\", \"result_dispatcher\": \"on\",\n"
           "      \"change_operation\": \"on\", \"graph_mapper\": \"on\", \"info_printer\": \"on\" } },\n"
           "  \"log_level\": { \"log_info\": \"on\", \"log_warn\": \"on\", \"log_error\": \"on\", \"log_fatal\": \"on\",\n"
           "    \"log_process\": \"on\", \"log_debug\": \"on\" }\n"
           "}\n";
}

TEST_F(DeviceManagementTest, ClientTextsCannotAddLinesToTheLog) {
    // Started by hand rather than through startWith, because this test uses chattyConfig instead
    // of deviceConfig.
    harness_.writeServiceConfig(chattyConfig());
    ASSERT_TRUE(harness_.start({}));
    ASSERT_TRUE(harness_.waitForLog(kReadyLine, kServiceTimeoutMs)) << logTail();
    // Even the client's own name is forged text.
    auto c = client(forged("client"));
    // client() only records a failed connection, so this assertion stops the test there.
    ASSERT_TRUE(c->ok());

    GraphSpec plain;
    plain.name = forged("graph");
    const GraphSpec tagged = forgedGraph("tagged graph", &GraphSpec::graphTag, "tag");
    const GraphSpec streamed = forgedGraph("streamed graph", &GraphSpec::streamId, "stream");
    const GraphSpec pinned = forgedGraph("pinned graph", &GraphSpec::deviceTag, "device");
    GraphSpec grouped = forgedGraph("grouped graph", &GraphSpec::groupTag, "group");
    grouped.graphTag = forged("group graph tag");
    e2e::GroupScheduling scheduling;
    // Maps the grouped graph's forged tag inside the group's own scheduling, so that tag also
    // reaches the service as client text.
    scheduling.graphTagMap[grouped.graphTag] = 1;
    // The group is created before any graph, since the grouped graph names it by groupTag.
    ASSERT_EQ(0, c->groupDevices(grouped.groupTag, 1, 0, scheduling)) << logTail();

    const GraphSpec* specs[] = {&plain, &tagged, &streamed, &pinned, &grouped};
    std::vector<CreatedGraph> graphs;
    for (const GraphSpec* spec : specs) {
        // A copy is given per-graph bytes by index, while the spec itself keeps its name for
        // failure messages.
        GraphSpec bytes = *spec;
        bytes.bytes = "graph bytes " + std::to_string(graphs.size());
        graphs.push_back(c->createGraph(bytes));
        ASSERT_EQ(0, graphs.back().code) << spec->name << logTail();
        InferencePlan plan;
        plan.count = 4;
        plan.inFlight = 2;
        InferenceOutcome outcome = e2e::runInferences(*c, graphs.back(), plan);
        EXPECT_TRUE(outcome.faults.empty()) << outcome.summary() << "\n" << logTail();
        EXPECT_EQ(plan.count, outcome.completed) << spec->name;
    }
    // Refusals that name the client's texts.
    GraphSpec unreadable;
    unreadable.name = forged("unreadable graph");
    unreadable.path = "/nonexistent" + forged("path");
    EXPECT_NE(0, c->createGraph(unreadable).code);
    EXPECT_NE(0, c->ungroupDevices(forged("no such group")));
    // Every periodic print once more with all graphs held.
    const int prints = harness_.countInLog("GraphSnapshot(");
    EXPECT_TRUE(vexa_test::eventually([&] { return harness_.countInLog("GraphSnapshot(") >= prints + 2; }, kWaitMs))
        << logTail();

    for (const CreatedGraph& graph : graphs) {
        EXPECT_EQ(0, c->destroyGraph(graph.id)) << logTail();
    }
    // The client disconnects before SIGUSR1 stops the service.
    c.reset();
    ASSERT_TRUE(harness_.signal(SIGUSR1));
    EXPECT_EQ(0, harness_.waitExit(kServiceTimeoutMs)) << logTail();
    // The stop must log nothing containing "not freed".
    EXPECT_EQ(0, harness_.countInLog("not freed")) << logTail();

    // After the service has exited, its whole log is scanned.
    const std::string log = harness_.log();
    const struct {
        const char* bytes;
        const char* name;
    } raws[] = {{"\nFORGED", "LF"},  {"\rFORGED", "CR"},         {"\r\x1b[0m", "ESC"},      {"\xc2\x85", "NEL"},
                {"\xc2\x9b", "CSI"}, {"\xe2\x80\xa8", "U+2028"}, {"\xe2\x80\xa9", "U+2029"}};
    // None of the raw line-breaking sequences may appear anywhere in the log.
    for (const auto& raw : raws) {
        EXPECT_EQ(std::string::npos, log.find(raw.bytes)) << raw.name << " written raw\n" << logTail();
    }
    // The texts were logged, escaped.
    for (const char* what : {"client", "graph", "tag", "stream", "device", "group", "path"}) {
        EXPECT_NE(std::string::npos, log.find(forgedAsLogged(what))) << forgedAsLogged(what);
    }
}

}  // namespace
