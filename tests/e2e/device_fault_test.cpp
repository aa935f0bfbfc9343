// Accelerators that fail under load, over the device-access stand-in with
// failures injected into the running service: every accepted task is answered
// once, the devices serve again afterwards (a device whose reset fails leaves
// the placement, the others serve), and the service still stops at once.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>

#include <set>
#include <string>
#include <vector>

#include "protocol/vexa_message.pb.h"
#include "rudo/rudo_graph_file.h"
#include "tests/common/TestWait.h"
#include "tests/e2e/support/ServiceClient.h"
#include "tests/e2e/support/ServiceTest.h"

namespace {

using e2e::CreatedGraph;
using e2e::GraphSpec;
using e2e::InferenceOutcome;
using e2e::InferencePlan;
using e2e::ServiceClient;

constexpr int kClients = 4;
constexpr int kTasksPerClient = 60;
constexpr int kInFlight = 6;
constexpr int kWaitMs = 30000;

// The three stand-in accelerators Fake0..Fake2, booted by the stand-in
// kindler and found under the vendor id "0".
std::string acceleratorConfig() {
    return "{\n"
           "  \"service_settings\": { \"kindler_boot_timeout_sec\": 10 },\n"
           "  \"fake_device_settings\": { \"enable_fake_device\": false },\n"
           "  \"device_settings\": { \"device_vid\": \"0\" },\n"
           "  \"security_settings\": { \"user_group\": \"users\" },\n"
           "  \"debug_settings\": { \"debug_service\": true }\n"
           "}\n";
}

std::string standInGraph(uint32_t seed) {
    rudo::GraphFileInfo info;
    info.inputSize = 300;
    info.outputSize = 700;
    info.latencyUs = 200;
    info.payloadSeed = seed;
    std::vector<uint8_t> bytes = rudo::encodeGraphFile(info);
    return std::string(bytes.begin(), bytes.end());
}

struct FaultPattern {
    const char* name;
    const char* rules;     // "fail" lines of the stand-in's configuration
    bool failuresAllowed;  // tasks caught on a failing device may end failed
    bool resetExpected;
    std::set<std::string> servingAfter;
};

const FaultPattern kPatterns[] = {
    {"TransientReadWriteAndQueueFaults",
     "fail rdFifoReadElem every=37 times=3 status=-6\n"
     "fail rdFifoWriteElem every=37 times=3 status=-1002\n"
     "fail rdGraphQueueInference every=37 times=3 status=-1005\n",
     true,
     true,
     {"Fake0", "Fake1", "Fake2"}},
    // The library reports an input descriptor of the wrong size: the device
    // is reset and opened again.
    {"AMisreportedInputDescriptor",
     "fail rdGraphGetOption option=1004 every=40 times=2 length=16\n",
     true,
     true,
     {"Fake0", "Fake1", "Fake2"}},
    // Fake1 fails once (under load or in its idle temperature refresh) and
    // its reset fails: it leaves the placement, the other two serve.
    {"ADeviceWhoseResetFailsLeaves",
     "fail rdFifoReadElem device=Fake1 every=5 times=1 status=-1000\n"
     "fail rdDeviceGetOption device=Fake1 option=2000 nth=3 status=-1000\n"
     "fail rdDeviceHWReset device=Fake1 status=-1000\n",
     true,
     true,
     {"Fake0", "Fake2"}},
    // Out of device memory for an input is no device fault: the input is
    // tried again and no device is reset.
    {"OutOfMemoryAtQueueingResetsNothing",
     "fail rdGraphQueueInference every=7 times=6 status=-3\n",
     false,
     false,
     {"Fake0", "Fake1", "Fake2"}},
};

class DeviceFaultTest : public e2e::ServiceTest, public testing::WithParamInterface<FaultPattern> {
protected:
    void TearDown() override {
        ServiceTest::TearDown();
        unsetenv("VEXA_RUDO_CONFIG");
    }

    void startWithFaults(const char* rules) {
        // The service inherits the environment: the stand-in reads the rules.
        setenv("VEXA_RUDO_CONFIG", harness_.writeFile("rudo.conf", rules).c_str(), 1);
        harness_.writeServiceConfig(acceleratorConfig());
        ASSERT_TRUE(harness_.start({}));
        ASSERT_TRUE(harness_.waitForLog(kReadyLine, kServiceTimeoutMs)) << logTail();
    }

    std::set<std::string> servingDevices() {
        ServiceClient c("status");
        vexa::VexaMsgRspQueryStatus status;
        if (!c.ok() || !c.queryDevices(&status))
            return {"(no answer)"};
        return std::set<std::string>(status.device_name().begin(), status.device_name().end());
    }
};

TEST_P(DeviceFaultTest, EveryTaskIsAnsweredOnceAndTheDevicesServeAgain) {
    const FaultPattern& pattern = GetParam();
    startWithFaults(pattern.rules);

    InferencePlan plan;
    plan.count = kTasksPerClient;
    plan.inFlight = kInFlight;
    plan.expectOutput = e2e::standInResult;
    plan.failuresAllowed = pattern.failuresAllowed;
    GraphSpec graph;
    graph.bytes = standInGraph(1);
    const std::vector<InferenceOutcome> outcomes = e2e::inferFromClients(kClients, graph, plan, "load");
    for (int i = 0; i < kClients; ++i) {
        EXPECT_TRUE(outcomes[i].faults.empty()) << "client " << i << ": " << outcomes[i].summary() << "\n" << logTail();
        EXPECT_EQ(kTasksPerClient, outcomes[i].completed + outcomes[i].failed) << outcomes[i].summary();
    }
    EXPECT_EQ(pattern.resetExpected, harness_.countInLog("hardware reset device(") > 0) << logTail();

    // The faults are spent: the devices that can serve are back in the
    // placement, and a new graph runs on them.
    EXPECT_TRUE(vexa_test::eventually([&] { return servingDevices() == pattern.servingAfter; }, kWaitMs)) << logTail();
    ServiceClient fresh("fresh");
    ASSERT_TRUE(fresh.ok()) << logTail();
    graph.bytes = standInGraph(2);
    CreatedGraph created = fresh.createGraph(graph);
    ASSERT_EQ(0, created.code) << logTail();
    InferencePlan strict;
    strict.count = 20;
    strict.inFlight = 4;
    strict.expectOutput = e2e::standInResult;
    InferenceOutcome outcome = e2e::runInferences(fresh, created, strict);
    EXPECT_TRUE(outcome.faults.empty()) << outcome.summary() << "\n" << logTail();
    EXPECT_EQ(strict.count, outcome.completed);

    ASSERT_TRUE(harness_.signal(SIGUSR1));
    EXPECT_EQ(0, harness_.waitExit(kWaitMs)) << logTail();
    EXPECT_EQ(0, harness_.countInLog("not freed")) << logTail();
}

INSTANTIATE_TEST_SUITE_P(Patterns, DeviceFaultTest, testing::ValuesIn(kPatterns),
                         [](const testing::TestParamInfo<FaultPattern>& info) { return info.param.name; });

}  // namespace
