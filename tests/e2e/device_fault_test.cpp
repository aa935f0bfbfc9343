// Accelerators that fail under load, over the device-access stand-in with
// failures injected into the running service: every accepted task is answered
// once, the devices serve again afterwards (a device whose reset fails leaves
// the placement, the others serve), and the service still stops at once.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "protocol/VexaError.h"
#include "protocol/vexa_message.pb.h"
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

constexpr int kFaultClients = 4;
constexpr int kTasksPerClient = 60;
constexpr int kFaultInFlight = 6;
constexpr int kFaultWaitMs = 30000;

const std::set<std::string> kAllDevices = {"Fake0", "Fake1", "Fake2"};

// The first reopening of each device fails, so that for a second after a
// reset of all devices none serves.
constexpr const char* kFirstReopeningFails =
    "fail rdDeviceOpenBooted device=Fake0 nth=2\n"
    "fail rdDeviceOpenBooted device=Fake1 nth=2\n"
    "fail rdDeviceOpenBooted device=Fake2 nth=2\n";

GraphSpec faultTestGraph(uint32_t seed, uint32_t latencyUs = 200) {
    GraphSpec graph;
    graph.bytes = e2e::standInGraphBytes(300, 700, latencyUs, seed);
    return graph;
}

// `count` inferences, four at a time, each with the right output.
InferencePlan checkedPlan(int count) {
    InferencePlan plan;
    plan.count = count;
    plan.inFlight = 4;
    plan.expectOutput = e2e::standInResult;
    return plan;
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
    // tried again and no device is reset. Three failures, one fewer than the
    // loads a task gets, so that none can fail for good whichever tasks the
    // failures meet (with six, one task met four under load).
    {"OutOfMemoryAtQueueingResetsNothing",
     "fail rdGraphQueueInference every=7 times=3 status=-3\n",
     false,
     false,
     {"Fake0", "Fake1", "Fake2"}},
};

class AcceleratorTest : public e2e::ServiceTest {
protected:
    void TearDown() override {
        ServiceTest::TearDown();
        unsetenv("VEXA_RUDO_CONFIG");
    }

    void startWithFaults(const char* rules, const std::string& config = e2e::standinAcceleratorConfig()) {
        // The service inherits the environment: the stand-in reads the rules.
        setenv("VEXA_RUDO_CONFIG", harness_.writeFile("rudo.conf", rules).c_str(), 1);
        harness_.writeServiceConfig(config);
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

    // Waits until exactly these devices are in the placement.
    void expectServing(const std::set<std::string>& devices) {
        EXPECT_TRUE(vexa_test::eventually([&] { return servingDevices() == devices; }, kFaultWaitMs)) << logTail();
    }

    // A graph of `client` serves ten inferences, then every device is reset.
    void serveThenResetAll(ServiceClient& client, uint32_t seed, CreatedGraph* created) {
        ASSERT_TRUE(client.ok()) << logTail();
        *created = client.createGraph(faultTestGraph(seed));
        ASSERT_EQ(0, created->code) << logTail();
        InferenceOutcome before = e2e::runInferences(client, *created, checkedPlan(10));
        ASSERT_TRUE(before.faults.empty()) << before.summary() << "\n" << logTail();
        ASSERT_EQ(0, client.resetDevice(0, true)) << logTail();
    }

    // Starts the service with the thread-fault library preloaded, reading
    // the file `control` (see ThreadShortage below).
    void startPreloaded(const std::string& control) {
        setenv("LD_PRELOAD", VEXA_THREAD_FAULTS_LIB, 1);
        setenv("VEXA_TEST_THREAD_FAULTS", control.c_str(), 1);
        startWithFaults("");
        unsetenv("LD_PRELOAD");
        unsetenv("VEXA_TEST_THREAD_FAULTS");
    }

    // Stops the service and checks that it left nothing behind.
    void stopCleanly() {
        ASSERT_TRUE(harness_.signal(SIGUSR1));
        EXPECT_EQ(0, harness_.waitExit(kFaultWaitMs)) << logTail();
        EXPECT_EQ(0, harness_.countInLog("not freed")) << logTail();
    }
};

class DeviceFaultTest : public AcceleratorTest, public testing::WithParamInterface<FaultPattern> {};

TEST_P(DeviceFaultTest, EveryTaskIsAnsweredOnceAndTheDevicesServeAgain) {
    const FaultPattern& pattern = GetParam();
    startWithFaults(pattern.rules);

    InferencePlan plan;
    plan.count = kTasksPerClient;
    plan.inFlight = kFaultInFlight;
    plan.expectOutput = e2e::standInResult;
    plan.failuresAllowed = pattern.failuresAllowed;
    const std::vector<InferenceOutcome> outcomes =
        e2e::inferFromClients(kFaultClients, faultTestGraph(1), plan, "load");
    for (int i = 0; i < kFaultClients; ++i) {
        EXPECT_TRUE(outcomes[i].faults.empty()) << "client " << i << ": " << outcomes[i].summary() << "\n" << logTail();
        EXPECT_EQ(kTasksPerClient, outcomes[i].completed + outcomes[i].failed) << outcomes[i].summary();
    }
    EXPECT_EQ(pattern.resetExpected, harness_.countInLog("hardware reset device(") > 0) << logTail();

    // The faults are spent: the devices that can serve are back in the
    // placement, and a new graph runs on them.
    expectServing(pattern.servingAfter);
    ServiceClient fresh("fresh");
    ASSERT_TRUE(fresh.ok()) << logTail();
    CreatedGraph created = fresh.createGraph(faultTestGraph(2));
    ASSERT_EQ(0, created.code) << logTail();
    const InferencePlan strict = checkedPlan(20);
    InferenceOutcome outcome = e2e::runInferences(fresh, created, strict);
    EXPECT_TRUE(outcome.faults.empty()) << outcome.summary() << "\n" << logTail();
    EXPECT_EQ(strict.count, outcome.completed);
    stopCleanly();
}

INSTANTIATE_TEST_SUITE_P(Patterns, DeviceFaultTest, testing::ValuesIn(kPatterns),
                         [](const testing::TestParamInfo<FaultPattern>& info) { return info.param.name; });

// The device scheduler plans only once a minute here, and on requests. A
// graph that served a little is idle when every device fails and is reset;
// when the devices come back it is placed again at once, so its next tasks
// wait for no planning pass.
TEST_F(AcceleratorTest, AGraphWhoseDevicesComeBackWaitsForNoPlanningPass) {
    constexpr long long kPassMs = 60000;
    std::string config = e2e::standinAcceleratorConfig();
    config.erase(config.rfind('}'));
    config += ", \"scheduler_config\": [{ \"subclass\": 0, \"device_schedule_interval\": " + std::to_string(kPassMs) +
              " }]\n}\n";
    startWithFaults("", config);
    ServiceClient client("idle");
    CreatedGraph created;
    ASSERT_NO_FATAL_FAILURE(serveThenResetAll(client, 10, &created));
    ASSERT_TRUE(vexa_test::eventually([&] { return harness_.countInLog("failed and was reset") == 3; }, kFaultWaitMs))
        << logTail();
    expectServing(kAllDevices);

    const InferencePlan plan = checkedPlan(10);
    InferenceOutcome after = e2e::runInferences(client, created, plan);
    EXPECT_TRUE(after.faults.empty()) << after.summary() << "\n" << logTail();
    EXPECT_EQ(plan.count, after.completed) << after.summary();
    // Far below the pass, far above a slow machine's hand-overs.
    EXPECT_LT(after.longestWaitMs, kPassMs / 4) << after.summary() << "\n" << logTail();
    stopCleanly();
}

// A graph slower than the library's time-out (1 s by default) ends its task
// with the time-out status on the device it ran on: no other device is tried
// and reset, and the advice names the unit and the file of the setting.
TEST_F(AcceleratorTest, ATimedOutTaskEndsOnTheDeviceItRanOn) {
    startWithFaults("");
    ServiceClient client("slow");
    ASSERT_TRUE(client.ok()) << logTail();
    CreatedGraph created = client.createGraph(faultTestGraph(3, 2500 * 1000));
    ASSERT_EQ(0, created.code) << logTail();

    InferencePlan plan;
    plan.expectOutput = e2e::standInResult;
    plan.failuresAllowed = true;
    InferenceOutcome outcome = e2e::runInferences(client, created, plan);
    EXPECT_TRUE(outcome.faults.empty()) << outcome.summary() << "\n" << logTail();
    EXPECT_EQ(1, outcome.failed) << outcome.summary();
    EXPECT_EQ(vexa::VEXA_ERROR_INFERENCE_TIMEOUT, outcome.lastFailure) << outcome.summary() << "\n" << logTail();
    EXPECT_EQ(1, harness_.countInLog("hardware reset device(")) << logTail();
    EXPECT_EQ(0, harness_.countInLog("Return task(")) << logTail();
    EXPECT_EQ(1, harness_.countInLog("set timeout (1 s)")) << logTail();
    EXPECT_EQ(1, harness_.countInLog("$VEXA_INSTALL_DIR/config/vexa_service.config")) << logTail();

    // The reset device serves again.
    expectServing(kAllDevices);
    stopCleanly();
}

// Results that come late now and then (-6) on a graph that four clients
// share, several tasks in flight on each device: only the late task ends,
// with the time-out status, and the attempt's failure is logged in the
// usual words; the tasks on the device with it are answered once, with
// their result, from another attempt.
TEST_F(AcceleratorTest, OnlyTheLateTaskEndsWithTheTimeOut) {
    startWithFaults("fail rdFifoReadElem every=29 times=4 status=-6\n");
    InferencePlan plan;
    plan.count = kTasksPerClient;
    plan.inFlight = kFaultInFlight;
    plan.expectOutput = e2e::standInResult;
    plan.failuresAllowed = true;
    const std::vector<InferenceOutcome> outcomes =
        e2e::inferFromClients(kFaultClients, faultTestGraph(6), plan, "late");
    int failed = 0;
    for (int i = 0; i < kFaultClients; ++i) {
        EXPECT_TRUE(outcomes[i].faults.empty()) << "client " << i << ": " << outcomes[i].summary() << "\n" << logTail();
        EXPECT_EQ(plan.count, outcomes[i].completed + outcomes[i].failed) << outcomes[i].summary();
        if (outcomes[i].failed > 0) {
            EXPECT_EQ(vexa::VEXA_ERROR_INFERENCE_TIMEOUT, outcomes[i].lastFailure) << outcomes[i].summary();
        }
        failed += outcomes[i].failed;
    }
    const int late = harness_.countInLog(") failed, rc=-6");
    EXPECT_GT(late, 0) << logTail();
    EXPECT_EQ(late, failed) << logTail();
    EXPECT_EQ(late, harness_.countInLog("done with error(-106)")) << logTail();

    expectServing(kAllDevices);
    stopCleanly();
}

// Clients may reset one device or all of them while other clients' tasks
// run: the tasks on a reset device go back to the queue and each ends once,
// successfully, when a device serves again; a graph whose devices all went
// in one burst is placed again when they come back.
TEST_F(AcceleratorTest, ResetsAskedByAClientFailNoTask) {
    startWithFaults(kFirstReopeningFails);
    ServiceClient resetter("resetter");
    ASSERT_TRUE(resetter.ok()) << logTail();
    std::vector<int> codes;
    std::thread resets([&] {
        // Fake0..Fake2 have the ids 1 to 3; 0 with "all" resets every device.
        // The first three go at once: no device serves for a while after.
        const struct {
            int pauseMs;
            uint32_t id;
            bool all;
        } kResets[] = {{300, 1, false}, {0, 2, false}, {0, 3, false}, {1500, 0, true}, {600, 2, false}};
        for (const auto& reset : kResets) {
            std::this_thread::sleep_for(std::chrono::milliseconds(reset.pauseMs));
            codes.push_back(resetter.resetDevice(reset.id, reset.all));
        }
    });
    InferencePlan plan;
    plan.count = 250;
    plan.inFlight = kFaultInFlight;
    plan.expectOutput = e2e::standInResult;
    const std::vector<InferenceOutcome> outcomes =
        e2e::inferFromClients(kFaultClients, faultTestGraph(4, 3000), plan, "work");
    resets.join();
    for (int i = 0; i < kFaultClients; ++i) {
        EXPECT_TRUE(outcomes[i].faults.empty()) << "client " << i << ": " << outcomes[i].summary() << "\n" << logTail();
        EXPECT_EQ(plan.count, outcomes[i].completed) << outcomes[i].summary();
    }
    for (int code : codes) {
        EXPECT_NE(1, code) << "a reset was not answered";
    }
    EXPECT_EQ(0, harness_.countInLog("has no device left")) << logTail();

    expectServing(kAllDevices);
    stopCleanly();
}

// A member resets every device again as soon as each reset is answered,
// while four clients infer: each device is reset through its own work
// thread, so their tasks go back without spending an attempt and never meet
// a device-access library status; none fails.
TEST_F(AcceleratorTest, ALoopOfResetsOfEveryDeviceFailsNoTask) {
    startWithFaults("");
    ServiceClient resetter("resetter");
    ASSERT_TRUE(resetter.ok()) << logTail();
    // The graph is loaded before the resets begin: the clients' own loads
    // join it.
    ServiceClient holder("holder");
    ASSERT_TRUE(holder.ok()) << logTail();
    ASSERT_EQ(0, holder.createGraph(faultTestGraph(7)).code) << logTail();
    std::atomic<bool> done{false};
    std::vector<int> codes;
    std::thread resets([&] {
        while (!done.load()) {
            codes.push_back(resetter.resetDevice(0, true));
        }
    });
    InferencePlan plan;
    plan.count = 150;
    plan.inFlight = kFaultInFlight;
    plan.expectOutput = e2e::standInResult;
    const std::vector<InferenceOutcome> outcomes =
        e2e::inferFromClients(kFaultClients, faultTestGraph(7), plan, "work");
    done.store(true);
    resets.join();
    for (int i = 0; i < kFaultClients; ++i) {
        EXPECT_TRUE(outcomes[i].faults.empty()) << "client " << i << ": " << outcomes[i].summary() << "\n" << logTail();
        EXPECT_EQ(plan.count, outcomes[i].completed) << outcomes[i].summary();
    }
    ASSERT_FALSE(codes.empty());
    for (int code : codes) {
        EXPECT_EQ(0, code) << logTail();
    }
    // No attempt met a library status (-1000 and below).
    EXPECT_EQ(0, harness_.countInLog("error=-10")) << logTail();

    expectServing(kAllDevices);
    stopCleanly();
}

// Thread starts the service cannot make for a while after every device was
// reset, as under a process limit that other processes of its user fill. A
// library preloaded into the service fails them: each line names the
// starting threads (by a part of their name) and how many of their starts
// fail, all of them while the line stays when no count is given.
struct ThreadShortage {
    const char* name;
    const char* rules;
    // Openings tried again that the test waits for before threads are free.
    int retriesWhileShort;
    // What the service logs when such a start fails where this row aims.
    const char* refusedLine;
};

const ThreadShortage kShortages[] = {
    // The threads that open the reset devices again cannot start the work
    // threads' own threads, three times: those devices are given up, without
    // a reset, and opened again later.
    {"WorkThreadsOnce", "BOOT 3\n", 0, "cannot make a worker on device"},
    // No thread that opens a device can start them, past several retries:
    // the devices are given up again each time until threads are free.
    {"WorkThreadsPastTheRetries", "BOOT\n", 4, "cannot make a worker on device"},
};

class ThreadShortageTest : public AcceleratorTest, public testing::WithParamInterface<ThreadShortage> {};

TEST_P(ThreadShortageTest, TheServiceStaysUpAndTheDevicesComeBackOnceThreadsAreFree) {
    const ThreadShortage& shortage = GetParam();
    const std::string control = harness_.path("thread_faults");
    startPreloaded(control);
    ServiceClient client("short");
    ASSERT_TRUE(client.ok()) << logTail();
    CreatedGraph created = client.createGraph(faultTestGraph(8));
    ASSERT_EQ(0, created.code) << logTail();
    InferenceOutcome before = e2e::runInferences(client, created, checkedPlan(10));
    ASSERT_TRUE(before.faults.empty()) << before.summary() << "\n" << logTail();

    harness_.writeFile("thread_faults", shortage.rules);
    ASSERT_EQ(0, client.resetDevice(0, true)) << logTail();
    ASSERT_TRUE(vexa_test::eventually([&] { return harness_.countInLog(shortage.refusedLine) > 0; }, kFaultWaitMs))
        << logTail();
    ASSERT_TRUE(vexa_test::eventually(
        [&] { return harness_.countInLog("opening device ") >= shortage.retriesWhileShort; }, kFaultWaitMs))
        << logTail();
    // Tasks sent meanwhile are each answered once, done or failed.
    InferencePlan meanwhile = checkedPlan(10);
    meanwhile.failuresAllowed = true;
    InferenceOutcome during = e2e::runInferences(client, created, meanwhile);
    EXPECT_TRUE(during.faults.empty()) << during.summary() << "\n" << logTail();
    EXPECT_EQ(meanwhile.count, during.completed + during.failed) << during.summary();

    ASSERT_EQ(0, unlink(control.c_str()));
    expectServing(kAllDevices);
    // Given up for want of threads is no device fault: nothing was reset
    // for it.
    EXPECT_EQ(0, harness_.countInLog("Try to reset it again")) << logTail();
    // The devices serve the graph again once it is placed.
    ASSERT_TRUE(vexa_test::eventually(
        [&] {
            InferenceOutcome probe = e2e::runInferences(client, created, meanwhile);
            return probe.faults.empty() && probe.completed == meanwhile.count;
        },
        kFaultWaitMs))
        << logTail();
    stopCleanly();
}

// A client whose own send thread cannot be started is still answered: what
// fits its socket is written at once, and every task is answered once.
TEST_F(AcceleratorTest, AClientWhoseSendThreadCannotStartIsAnsweredAll) {
    const std::string control = harness_.path("thread_faults");
    startPreloaded(control);
    // The result dispatcher's worker starts each client's send thread.
    harness_.writeFile("thread_faults", "ResDpT\n");
    ServiceClient client("unsent");
    ASSERT_TRUE(client.ok()) << logTail();
    CreatedGraph created = client.createGraph(faultTestGraph(9));
    ASSERT_EQ(0, created.code) << logTail();
    InferencePlan plan;
    plan.count = kTasksPerClient;
    plan.inFlight = kFaultInFlight;
    plan.expectOutput = e2e::standInResult;
    InferenceOutcome outcome = e2e::runInferences(client, created, plan);
    EXPECT_TRUE(outcome.faults.empty()) << outcome.summary() << "\n" << logTail();
    EXPECT_EQ(plan.count, outcome.completed) << outcome.summary();
    EXPECT_GT(harness_.countInLog("cannot start the send thread of client"), 0) << logTail();
    ASSERT_EQ(0, unlink(control.c_str()));
    stopCleanly();
}

INSTANTIATE_TEST_SUITE_P(Shortages, ThreadShortageTest, testing::ValuesIn(kShortages),
                         [](const testing::TestParamInfo<ThreadShortage>& info) { return info.param.name; });

// Every device fails in one burst (a reset of all of them, met by each
// device's next call) and none serves for a second: the graph's tasks wait
// meanwhile, and the graph is placed again when its devices come back.
TEST_F(AcceleratorTest, AGraphIsPlacedAgainAfterEveryDeviceFailedAtOnce) {
    startWithFaults(kFirstReopeningFails);
    ServiceClient client("placed");
    CreatedGraph created;
    ASSERT_NO_FATAL_FAILURE(serveThenResetAll(client, 5, &created));
    const InferencePlan plan = checkedPlan(10);
    ASSERT_TRUE(vexa_test::eventually([&] { return harness_.countInLog("failed and was reset") == 3; }, kFaultWaitMs))
        << logTail();
    InferenceOutcome during = e2e::runInferences(client, created, plan);
    EXPECT_TRUE(during.faults.empty()) << during.summary() << "\n" << logTail();
    EXPECT_EQ(plan.count, during.completed);

    expectServing(kAllDevices);
    InferenceOutcome after = e2e::runInferences(client, created, plan);
    EXPECT_TRUE(after.faults.empty()) << after.summary() << "\n" << logTail();
    EXPECT_EQ(plan.count, after.completed);
    stopCleanly();
}

}  // namespace
