// Devices that leave the running service: unplugged on the simulated bus
// while tasks wait or run, their group ungrouped, or back again. Whatever
// happens, every accepted task gets exactly one task-done, every graph is
// freed once its last claim goes, and the service stops at once when asked.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>

#include <chrono>
#include <map>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "protocol/VexaError.h"
#include "protocol/vexa_message.pb.h"
#include "tests/common/RawClient.h"
#include "tests/common/TestWait.h"
#include "tests/e2e/support/ServiceClient.h"
#include "tests/e2e/support/ServiceTest.h"
#include "tests/e2e/support/StandInGraph.h"

namespace {

using e2e::CreatedGraph;
using e2e::GraphSpec;
using e2e::ServiceClient;
using e2e::TensorBuffer;

constexpr int kDepartureWaitMs = 30000;
const char* const kDevice = "Fake0";
const char* const kGroup = "5";

// A stand-in graph whose inferences take `latencyUs` each.
std::string departureGraphBytes(uint32_t seed, uint32_t latencyUs) {
    return e2e::standInGraphBytes(64, 64, latencyUs, seed);
}

// The inferences sent on one connection, by request sequence number, and
// what came back for each: the create answer and every task-done.
class TaskLedger {
public:
    explicit TaskLedger(ServiceClient& client) : client_(client) {}

    bool send(const CreatedGraph& graph, int count) {
        for (int i = 0; i < count; ++i) {
            Entry entry;
            entry.input = TensorBuffer::create(TensorBuffer::Kind::SharedMemory, graph.inputSize);
            entry.output = TensorBuffer::create(TensorBuffer::Kind::SharedMemory, graph.outputSize);
            const uint64_t seq = client_.nextSeq();
            if (!entry.input || !entry.output || !client_.sendInfer(seq, graph.id, *entry.input, *entry.output)) {
                return false;
            }
            entries_[seq] = std::move(entry);
        }
        return true;
    }

    // Reads until every inference has its create answer and every accepted
    // one its task-done; false when that did not happen within `timeoutMs`.
    bool settle(int timeoutMs) {
        while (!settled()) {
            vexa::VexaMsgRspBase message;
            if (!client_.receive(&message, timeoutMs)) {
                return false;
            }
            take(message);
        }
        return true;
    }

    // Reads until `count` task-done messages came in all.
    bool waitForDone(size_t count, int timeoutMs) {
        while (doneCodes().size() < count) {
            vexa::VexaMsgRspBase message;
            if (!client_.receive(&message, timeoutMs)) {
                return false;
            }
            take(message);
        }
        return true;
    }

    // Settles, then listens a little longer for anything more.
    void settleAndListen(int timeoutMs) {
        EXPECT_TRUE(settle(timeoutMs)) << summary();
        vexa::VexaMsgRspBase message;
        while (client_.receive(&message, 300)) {
            take(message);
        }
    }

    // Task-done statuses of the inferences from the `first`-th sent on.
    std::multiset<int> doneCodes(size_t first = 0) const {
        std::multiset<int> codes;
        size_t index = 0;
        for (const auto& [seq, entry] : entries_) {
            if (index++ >= first) {
                codes.insert(entry.doneCodes.begin(), entry.doneCodes.end());
            }
        }
        return codes;
    }
    size_t sent() const { return entries_.size(); }
    const std::vector<std::string>& faults() const { return faults_; }

    std::string summary() const {
        std::string text;
        for (const auto& [seq, entry] : entries_) {
            text += " #" + std::to_string(seq) + ":" + (entry.answered ? std::to_string(entry.createCode) : "?");
            for (int code : entry.doneCodes)
                text += "/" + std::to_string(code);
        }
        for (const std::string& fault : faults_)
            text += "\n" + fault;
        return text;
    }

private:
    struct Entry {
        std::unique_ptr<TensorBuffer> input;
        std::unique_ptr<TensorBuffer> output;
        bool answered = false;
        int createCode = 1;
        std::vector<int> doneCodes;
    };

    bool settled() const {
        for (const auto& [seq, entry] : entries_) {
            if (!entry.answered || (entry.createCode == 0 && entry.doneCodes.empty()))
                return false;
        }
        return true;
    }

    void take(const vexa::VexaMsgRspBase& message) {
        const bool isDone = message.base().msg_type() == vexa::VEXA_MESSAGE_TASK_DONE_MSG;
        const uint64_t seq = isDone ? message.task_done().req_seq_no() : message.req_seq_no();
        auto it = entries_.find(seq);
        if (it == entries_.end()) {
            faults_.push_back("unasked message for #" + std::to_string(seq));
            return;
        }
        Entry& entry = it->second;
        if (!isDone) {
            if (entry.answered)
                faults_.push_back("second create answer for #" + std::to_string(seq));
            entry.answered = true;
            entry.createCode = vexa_test::RawClient::codeOf(message);
            return;
        }
        if (!entry.doneCodes.empty())
            faults_.push_back("second task-done for #" + std::to_string(seq));
        entry.doneCodes.push_back(message.task_done().ret_code());
    }

    ServiceClient& client_;
    std::map<uint64_t, Entry> entries_;
    std::vector<std::string> faults_;
};

// The accelerator path over the device-access stand-in, with the simulated
// bus listing only Fake0.
class DeviceDepartureTest : public e2e::ServiceTest {
protected:
    void SetUp() override {
        ServiceTest::SetUp();
        bus_ = harness_.path("bus");
        setenv("VEXA_SIM_BUS", bus_.c_str(), 1);
        setBus({kDevice});
    }

    void TearDown() override {
        ServiceTest::TearDown();
        unsetenv("VEXA_SIM_BUS");
        unsetenv("VEXA_SIM_BUS_REJOIN_MS");
    }

    // `reserved` devices held back for groups; one device per graph.
    void startService(int reserved) {
        std::string schedulers;
        if (reserved > 0) {
            schedulers =
                "  \"scheduler_config\": [ { \"subclass\": 0, \"vm_device_reserved\": " + std::to_string(reserved) +
                " } ],\n";
        }
        harness_.writeServiceConfig(
            "{\n"
            "  \"service_settings\": { \"kindler_boot_timeout_sec\": 10 },\n"
            "  \"fake_device_settings\": { \"enable_fake_device\": false },\n"
            "  \"device_settings\": { \"device_vid\": \"0\" },\n" +
            schedulers +
            "  \"security_settings\": { \"user_group\": \"users\" },\n"
            "  \"debug_settings\": { \"debug_service\": true }\n"
            "}\n");
        ASSERT_TRUE(harness_.start({}));
        ASSERT_TRUE(harness_.waitForLog(kReadyLine, kServiceTimeoutMs)) << logTail();
    }

    // Rewritten whole and renamed over, as the bus file must be.
    void setBus(const std::set<std::string>& names) {
        std::string text;
        for (const std::string& name : names)
            text += name + "\n";
        harness_.writeFile("bus.next", text);
        ASSERT_EQ(0, rename(harness_.path("bus.next").c_str(), bus_.c_str()));
    }

    static std::string removedLine() { return std::string("Old worker(Wt") + kDevice + ") is removed"; }
    static std::string createdLine() { return std::string("worker(Wt") + kDevice + ") created"; }

    void unplug() {
        const int before = harness_.countInLog(removedLine());
        setBus({});
        ASSERT_TRUE(
            vexa_test::eventually([&] { return harness_.countInLog(removedLine()) > before; }, kDepartureWaitMs))
            << logTail();
        // The work thread may leave on the device's own failure before the
        // monitor, which reads the bus every 20 ms, has seen it go; a device
        // back before that would never have left for the monitor.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }

    // A device that serves opens anew; a free held-back one can be grouped
    // again (under a tag of its own, ungrouped at once).
    void plugBackIn(bool serves, ServiceClient& client) {
        const int before = harness_.countInLog(createdLine());
        setBus({kDevice});
        if (serves) {
            ASSERT_TRUE(
                vexa_test::eventually([&] { return harness_.countInLog(createdLine()) > before; }, kDepartureWaitMs))
                << logTail();
            return;
        }
        ASSERT_TRUE(vexa_test::eventually([&] { return client.groupDevices("probe", 1) == 0; }, kDepartureWaitMs))
            << logTail();
        EXPECT_EQ(0, client.ungroupDevices("probe")) << logTail();
    }

    // Sends single inferences until one completes: the graph is back on a
    // device. True when one did.
    bool servedAgain(ServiceClient& client, const CreatedGraph& graph) {
        return vexa_test::eventually(
            [&] {
                TaskLedger probe(client);
                return probe.send(graph, 1) && probe.settle(kDepartureWaitMs) &&
                       probe.doneCodes() == std::multiset<int>{0};
            },
            kDepartureWaitMs);
    }

    void expectFreed(const CreatedGraph& graph) {
        const std::string line = "graph(" + std::to_string(graph.id) + ") destroyed";
        EXPECT_TRUE(harness_.waitForLog(line, kDepartureWaitMs)) << line << "\n" << logTail();
    }

    // The stop does not wait for graphs that can never be freed.
    void expectPromptStop() {
        ASSERT_TRUE(harness_.signal(SIGUSR1));
        EXPECT_EQ(0, harness_.waitExit(kServiceTimeoutMs)) << logTail();
        EXPECT_EQ(std::string::npos, harness_.log().find("not freed")) << logTail();
    }

    std::string bus_;
};

struct DepartureCase {
    const char* name;
    bool grouped;        // the graph is bound to a one-device group
    bool ungroup;        // the group is ungrouped after the unplug
    bool deviceReturns;  // the device is plugged in again at the end
};

void PrintTo(const DepartureCase& c, std::ostream* out) {
    *out << c.name;
}

class DeviceDepartureCaseTest : public DeviceDepartureTest, public testing::WithParamInterface<DepartureCase> {};

TEST_P(DeviceDepartureCaseTest, EveryAcceptedTaskGetsOneTaskDone) {
    const DepartureCase& c = GetParam();
    startService(c.grouped ? 1 : 0);
    ServiceClient client("departure");
    ASSERT_TRUE(client.ok()) << logTail();
    if (c.grouped) {
        ASSERT_EQ(0, client.groupDevices(kGroup, 1)) << logTail();
    }
    GraphSpec spec;
    spec.bytes = departureGraphBytes(3, 20000);
    if (c.grouped)
        spec.groupTag = kGroup;
    CreatedGraph graph = client.createGraph(spec);
    ASSERT_EQ(0, graph.code) << logTail();

    // Some run, the rest wait behind them when the device leaves.
    TaskLedger ledger(client);
    ASSERT_TRUE(ledger.send(graph, 40));
    ASSERT_TRUE(ledger.waitForDone(1, kDepartureWaitMs)) << ledger.summary() << "\n" << logTail();
    unplug();
    const size_t afterUnplug = ledger.sent();
    ASSERT_TRUE(ledger.send(graph, 5));
    if (c.ungroup) {
        EXPECT_EQ(0, client.ungroupDevices(kGroup)) << logTail();
        ASSERT_TRUE(ledger.send(graph, 5));
    }
    ASSERT_TRUE(ledger.settle(kDepartureWaitMs)) << ledger.summary() << "\n" << logTail();
    for (int code : ledger.doneCodes(afterUnplug)) {
        EXPECT_NE(0, code) << "a task accepted without a device";
    }

    if (c.deviceReturns) {
        plugBackIn(!c.ungroup, client);
        if (c.ungroup) {
            // The device is free again; nothing serves the graph of the old group.
            ASSERT_TRUE(ledger.send(graph, 3));
            ASSERT_TRUE(ledger.settle(kDepartureWaitMs)) << ledger.summary() << "\n" << logTail();
        } else {
            EXPECT_TRUE(servedAgain(client, graph)) << logTail();
        }
    }
    ledger.settleAndListen(kDepartureWaitMs);
    EXPECT_TRUE(ledger.faults().empty()) << ledger.summary();

    ASSERT_EQ(0, client.destroyGraph(graph.id)) << logTail();
    expectFreed(graph);
    expectPromptStop();
}

const DepartureCase kDepartures[] = {
    {"UnplugWhileTasksWaitAndRun", false, false, false},
    {"UnplugThenDeviceReturns", false, false, true},
    {"UnplugGroupDevice", true, false, false},
    {"UnplugGroupDeviceThenItReturns", true, false, true},
    {"UngroupAfterTheDeviceWasUnplugged", true, true, false},
    {"UngroupAfterUnplugThenDeviceReturns", true, true, true},
};

INSTANTIATE_TEST_SUITE_P(Departures, DeviceDepartureCaseTest, testing::ValuesIn(kDepartures),
                         [](const testing::TestParamInfo<DepartureCase>& info) { return info.param.name; });

// One device holds one graph at a time: the graph that ran first is switched
// out but kept in the device's cache when the second one runs. The device
// then leaves with it.
TEST_F(DeviceDepartureTest, AGraphCachedOnAnUnpluggedDeviceIsStillFreed) {
    startService(0);
    ServiceClient client("cache");
    ASSERT_TRUE(client.ok()) << logTail();
    std::vector<CreatedGraph> graphs;
    for (uint32_t seed : {1u, 2u}) {
        GraphSpec spec;
        spec.bytes = departureGraphBytes(seed, 200);
        spec.name = "cached" + std::to_string(seed);
        graphs.push_back(client.createGraph(spec));
        ASSERT_EQ(0, graphs.back().code) << logTail();
        TaskLedger ledger(client);
        ASSERT_TRUE(ledger.send(graphs.back(), 3));
        ledger.settleAndListen(kDepartureWaitMs);
        EXPECT_EQ(std::multiset<int>({0, 0, 0}), ledger.doneCodes()) << ledger.summary() << "\n" << logTail();
    }
    unplug();
    for (const CreatedGraph& graph : graphs) {
        ASSERT_EQ(0, client.destroyGraph(graph.id)) << logTail();
        expectFreed(graph);
    }
    expectPromptStop();
}

// The service starts before its accelerator (an application started it,
// or it came back while its devices were away for a reset): a load is
// refused saying that none is present, and the device plugged in later is
// served.
TEST_F(DeviceDepartureTest, AnAcceleratorPluggedInAfterTheStartIsServed) {
    setBus({});
    startService(0);
    ServiceClient client("late");
    ASSERT_TRUE(client.ok()) << logTail();
    GraphSpec spec;
    spec.bytes = departureGraphBytes(5, 200);
    EXPECT_EQ(vexa::VEXA_ERROR_INVALID_PARAMETER, client.createGraph(spec).code) << logTail();
    EXPECT_TRUE(harness_.waitForLog("Error: no accelerator is present: graph(", kDepartureWaitMs)) << logTail();
    EXPECT_EQ(0, harness_.countInLog("cannot find device manager")) << logTail();

    setBus({kDevice});
    ASSERT_TRUE(harness_.waitForLog(createdLine(), kDepartureWaitMs)) << logTail();
    CreatedGraph graph;
    ASSERT_TRUE(vexa_test::eventually(
        [&] {
            graph = client.createGraph(spec);
            return graph.code == 0;
        },
        kDepartureWaitMs))
        << graph.code << "\n"
        << logTail();
    TaskLedger ledger(client);
    ASSERT_TRUE(ledger.send(graph, 1));
    ledger.settleAndListen(kDepartureWaitMs);
    EXPECT_EQ(std::multiset<int>{0}, ledger.doneCodes()) << ledger.summary() << "\n" << logTail();
    EXPECT_TRUE(ledger.faults().empty()) << ledger.summary();

    ASSERT_EQ(0, client.destroyGraph(graph.id)) << logTail();
    expectFreed(graph);
    expectPromptStop();
}

// Real hardware drops off the bus when it is reset and comes back a little
// later: the device's work thread goes with it and a new one serves again.
TEST_F(DeviceDepartureTest, AResetDeviceLeavesTheBusAndServesAgainWhenItReturns) {
    setenv("VEXA_SIM_BUS_REJOIN_MS", "300", 1);
    startService(0);
    ServiceClient client("reset");
    ASSERT_TRUE(client.ok()) << logTail();
    GraphSpec spec;
    spec.bytes = departureGraphBytes(4, 20000);
    CreatedGraph graph = client.createGraph(spec);
    ASSERT_EQ(0, graph.code) << logTail();
    TaskLedger ledger(client);
    ASSERT_TRUE(ledger.send(graph, 20));
    ASSERT_TRUE(ledger.waitForDone(1, kDepartureWaitMs)) << ledger.summary() << "\n" << logTail();

    const int created = harness_.countInLog(createdLine());
    EXPECT_EQ(0, client.resetDevice(1, false)) << logTail();
    ASSERT_TRUE(harness_.waitForLog(removedLine(), kDepartureWaitMs)) << logTail();
    ASSERT_TRUE(vexa_test::eventually([&] { return harness_.countInLog(createdLine()) > created; }, kDepartureWaitMs))
        << logTail();
    ledger.settleAndListen(kDepartureWaitMs);
    EXPECT_TRUE(ledger.faults().empty()) << ledger.summary();
    EXPECT_TRUE(servedAgain(client, graph)) << logTail();

    ASSERT_EQ(0, client.destroyGraph(graph.id)) << logTail();
    expectFreed(graph);
    expectPromptStop();
}

}  // namespace
