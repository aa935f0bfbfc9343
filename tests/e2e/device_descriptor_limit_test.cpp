// The installed vexadaemon on the stand-in accelerators (on the simulated
// bus, whose file the stand-in reads at every call) at a descriptor limit of
// 128, loaded by 8 clients that keep 40 inferences over ION buffers in flight
// each. Every request is answered, 0 or -124, and every accepted task gets
// exactly one task-done. The requests' descriptors leave the last half of
// the service's reserve free; a device that fails all the same while
// descriptors are short (the stand-in also holds a copy of each buffer's
// descriptor while its task runs) serves again once they are free: after the
// load every device serves and a new client's inference answers 0. The
// service then stops cleanly.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "protocol/vexa_message.pb.h"
#include "tests/common/RawClient.h"
#include "tests/common/TestWait.h"
#include "tests/e2e/support/SavedDescriptorLimit.h"
#include "tests/e2e/support/ServiceClient.h"
#include "tests/e2e/support/ServiceTest.h"
#include "tests/e2e/support/StandInGraph.h"

namespace {

using e2e::CreatedGraph;
using e2e::GraphSpec;
using e2e::ServiceClient;
using e2e::TensorBuffer;
using vexa_test::RawClient;

constexpr rlim_t kServiceDescriptorLimit = 128;
constexpr int kClients = 8;
constexpr int kInFlight = 40;
constexpr int kInferencesPerClient = 400;
constexpr int kDeviceLimitWaitMs = 30000;
constexpr int kTooManyTaskCode = -124;
const std::set<std::string> kDevices = {"Fake0", "Fake1", "Fake2"};

std::string limitGraphBytes(uint32_t seed) {
    return e2e::standInGraphBytes(64, 64, 500, seed);
}

// What one client's inferences came to: each request's answer, and the
// task-dones of each accepted task.
struct ClientTally {
    int answered0 = 0;
    std::map<int, int> refusals;         // by code
    std::map<uint64_t, int> doneByTask;  // task-dones per accepted task
    std::map<int, int> doneCodes;        // task-dones by status
    std::vector<std::string> faults;

    std::string text() const {
        std::string out = std::to_string(answered0) + " answered 0";
        for (const auto& entry : refusals)
            out += ", " + std::to_string(entry.second) + " refused " + std::to_string(entry.first);
        for (const auto& entry : doneCodes)
            out += ", " + std::to_string(entry.second) + " done with " + std::to_string(entry.first);
        for (size_t i = 0; i < faults.size() && i < 5; ++i)
            out += "\n  " + faults[i];
        return out;
    }
};

// One client keeping kInFlight inferences over its own ION buffers in flight
// until kInferencesPerClient were sent and each has its end: a refusal, or an
// answer 0 and its task-done.
class LoadClient {
public:
    explicit LoadClient(int index) : index_(index), client_("fdload" + std::to_string(index)) {}

    // Registers, loads its graph and makes its buffers: false when that
    // failed (said in the tally).
    bool setUp() {
        if (!client_.ok()) {
            tally_.faults.push_back("not registered");
            return false;
        }
        GraphSpec spec;
        spec.name = "load" + std::to_string(index_);
        spec.bytes = limitGraphBytes(static_cast<uint32_t>(index_ + 1));
        graph_ = client_.createGraph(spec);
        if (graph_.code != 0) {
            tally_.faults.push_back("graph not made: " + std::to_string(graph_.code));
            return false;
        }
        slots_.resize(kInFlight);
        for (Slot& slot : slots_) {
            slot.input = TensorBuffer::create(TensorBuffer::Kind::Ion, graph_.inputSize);
            slot.output = TensorBuffer::create(TensorBuffer::Kind::Ion, graph_.outputSize);
            if (!slot.input || !slot.output) {
                tally_.faults.push_back("no ION buffer");
                return false;
            }
        }
        return true;
    }

    void run() {
        ServiceClient& client = client_;
        const CreatedGraph& graph = graph_;
        std::vector<Slot*> idle;
        for (Slot& slot : slots_)
            idle.push_back(&slot);
        std::map<uint64_t, Slot*> open;  // by request sequence number
        int sent = 0;
        while (sent < kInferencesPerClient || !open.empty()) {
            while (sent < kInferencesPerClient && !idle.empty()) {
                Slot* slot = idle.back();
                idle.pop_back();
                const uint64_t seq = client.nextSeq();
                if (!client.sendInfer(seq, graph.id, *slot->input, *slot->output)) {
                    tally_.faults.push_back("send failed");
                    return;
                }
                slot->answered = false;
                open[seq] = slot;
                ++sent;
            }
            vexa::VexaMsgRspBase message;
            if (!client.receive(&message, kDeviceLimitWaitMs)) {
                tally_.faults.push_back("no answer within " + std::to_string(kDeviceLimitWaitMs) + " ms, " +
                                        std::to_string(open.size()) + " open");
                return;
            }
            const bool isDone = message.base().msg_type() == vexa::VEXA_MESSAGE_TASK_DONE_MSG;
            const uint64_t seq = isDone ? message.task_done().req_seq_no() : message.req_seq_no();
            auto entry = open.find(seq);
            if (entry == open.end()) {
                tally_.faults.push_back("message for no open request: type " +
                                        std::to_string(message.base().msg_type()) + " #" + std::to_string(seq));
                continue;
            }
            Slot* slot = entry->second;
            if (isDone) {
                ++tally_.doneByTask[message.task_done().task_id()];
                ++tally_.doneCodes[message.task_done().ret_code()];
                if (!slot->answered)
                    tally_.faults.push_back("task-done before its answer #" + std::to_string(seq));
                open.erase(entry);
                idle.push_back(slot);
                continue;
            }
            if (slot->answered) {
                tally_.faults.push_back("second answer #" + std::to_string(seq));
                continue;
            }
            slot->answered = true;
            const int code = RawClient::codeOf(message);
            if (code == 0) {
                ++tally_.answered0;
                continue;
            }
            ++tally_.refusals[code];
            open.erase(entry);
            idle.push_back(slot);
        }
        // Anything after the last end is one too many.
        vexa::VexaMsgRspBase extra;
        if (client.receive(&extra, 300))
            tally_.faults.push_back("unasked message of type " + std::to_string(extra.base().msg_type()));
        client.destroyGraph(graph.id);
    }

    const ClientTally& tally() const { return tally_; }

private:
    struct Slot {
        std::unique_ptr<TensorBuffer> input;
        std::unique_ptr<TensorBuffer> output;
        bool answered = false;
    };

    const int index_;
    ServiceClient client_;
    CreatedGraph graph_;
    std::vector<Slot> slots_;
    ClientTally tally_;
};

class DeviceDescriptorLimitTest : public e2e::ServiceTest {
protected:
    void SetUp() override {
        ServiceTest::SetUp();
        // Eight clients' ION buffers are this process's descriptors too.
        rlimit limit{};
        ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &limit));
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
        ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &limit));
        ASSERT_GE(limit.rlim_cur, 2048u) << "too few descriptors for the clients";
        std::string text;
        for (const std::string& name : kDevices)
            text += name + "\n";
        harness_.writeFile("bus", text);
        setenv("VEXA_SIM_BUS", harness_.path("bus").c_str(), 1);
    }

    void TearDown() override {
        ServiceTest::TearDown();
        unsetenv("VEXA_SIM_BUS");
    }

    // As `prlimit --nofile=128:128` on the running service.
    void limitService() {
        const rlimit limit{kServiceDescriptorLimit, kServiceDescriptorLimit};
        ASSERT_EQ(0, prlimit(harness_.pid(), RLIMIT_NOFILE, &limit, nullptr)) << strerror(errno);
    }

    std::set<std::string> servingDevices() {
        ServiceClient c("devices");
        vexa::VexaMsgRspQueryStatus status;
        if (!c.ok() || !c.queryDevices(&status))
            return {"(no answer)"};
        return std::set<std::string>(status.device_name().begin(), status.device_name().end());
    }

    static std::string namesText(const std::set<std::string>& names) {
        std::string text;
        for (const std::string& name : names)
            text += name + " ";
        return text;
    }

    // The limit these tests change is given back when each ends.
    e2e::SavedDescriptorLimit savedDescriptorLimit_;
};

TEST_F(DeviceDescriptorLimitTest, DevicesServeAgainOnceLoadAtTheLimitHasGone) {
    harness_.writeServiceConfig(e2e::standinAcceleratorConfig());
    ASSERT_TRUE(harness_.start({}));
    ASSERT_TRUE(harness_.waitForLog(kReadyLine, kServiceTimeoutMs)) << logTail();
    ASSERT_EQ(kDevices, servingDevices()) << logTail();
    // The clients are connected and their graphs loaded before the limit.
    std::vector<std::unique_ptr<LoadClient>> clients;
    for (int i = 0; i < kClients; ++i) {
        clients.push_back(std::make_unique<LoadClient>(i));
        ASSERT_TRUE(clients.back()->setUp()) << clients.back()->tally().text() << "\n" << logTail();
    }
    ASSERT_NO_FATAL_FAILURE(limitService());

    std::vector<std::thread> threads;
    for (auto& client : clients)
        threads.emplace_back([&client] { client->run(); });
    for (std::thread& thread : threads)
        thread.join();

    int answered0 = 0;
    int refused = 0;
    for (size_t i = 0; i < clients.size(); ++i) {
        const ClientTally& tally = clients[i]->tally();
        SCOPED_TRACE("client " + std::to_string(i) + ": " + tally.text());
        printf("client %zu: %s\n", i, tally.text().c_str());
        EXPECT_TRUE(tally.faults.empty());
        for (const auto& entry : tally.refusals) {
            EXPECT_EQ(kTooManyTaskCode, entry.first);
            refused += entry.second;
        }
        answered0 += tally.answered0;
        EXPECT_EQ(static_cast<size_t>(tally.answered0), tally.doneByTask.size());
        for (const auto& entry : tally.doneByTask)
            EXPECT_EQ(1, entry.second) << "task " << entry.first;
    }
    printf("%d accepted, %d refused; devices failed: %d, reset failed: %d\n", answered0, refused,
           harness_.countInLog("failed and was reset"), harness_.countInLog("its reset failed"));

    // Once the load has gone, every device serves again.
    std::set<std::string> serving;
    EXPECT_TRUE(vexa_test::eventually(
        [&] {
            serving = servingDevices();
            return serving == kDevices;
        },
        kDeviceLimitWaitMs))
        << "serving: " << namesText(serving) << "\n"
        << logTail();

    // A new client's inference answers 0, with one task-done of status 0.
    ServiceClient late("late");
    ASSERT_TRUE(late.ok()) << logTail();
    GraphSpec spec;
    spec.name = "late";
    spec.bytes = limitGraphBytes(99);
    const CreatedGraph graph = late.createGraph(spec);
    ASSERT_EQ(0, graph.code) << logTail();
    e2e::InferencePlan plan;
    plan.kind = TensorBuffer::Kind::Ion;
    plan.count = 3;
    plan.expectOutput = e2e::standInResult;
    const e2e::InferenceOutcome outcome = e2e::runInferences(late, graph, plan);
    EXPECT_EQ(3, outcome.completed) << outcome.summary() << "\n" << logTail();
    EXPECT_EQ(0, late.destroyGraph(graph.id));

    ASSERT_TRUE(harness_.signal(SIGUSR1));
    EXPECT_EQ(0, harness_.waitExit(kServiceTimeoutMs)) << logTail();
    EXPECT_EQ(0, harness_.countInLog("not freed")) << logTail();
}

}  // namespace
