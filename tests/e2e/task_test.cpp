// Inference tasks over the request socket against the running service: the
// create-task and cancel codes, and many clients that leave with tasks still
// waiting (the service has no device to run them yet) without leaving
// anything behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "protocol/vexa_message.pb.h"
#include "tests/common/RawClient.h"
#include "tests/common/TestWait.h"
#include "tests/e2e/support/ProcessFigures.h"
#include "tests/e2e/support/ServiceClient.h"
#include "tests/e2e/support/ServiceTest.h"

namespace {

using vexa::VexaMsgReqBase;
using vexa::VexaMsgRspBase;
using vexa_test::RawClient;

class TaskE2eTest : public e2e::ServiceTest {
protected:
    static constexpr int kTimeoutMs = 15000;

    // Simulated devices, and the task manager's process lines for counting
    // created and destroyed tasks.
    void startTracing(const std::string& extraServiceSettings) {
        harness_.writeServiceConfig(
            "{\n"
            "  \"service_settings\": { \"kindler_boot_timeout_sec\": 3" +
            (extraServiceSettings.empty() ? "" : ", " + extraServiceSettings) +
            " },\n"
            "  \"fake_device_settings\": { \"enable_fake_device\": true, \"fake_device_number\": 2 },\n"
            "  \"security_settings\": { \"user_group\": \"users\" },\n"
            "  \"log_level\": { \"log_process\": \"on\" },\n"
            "  \"debug_settings\": { \"debug_service\": true, \"debug_process\": { \"task_manager\": \"on\" } }\n"
            "}\n");
        ASSERT_TRUE(harness_.start({}));
        ASSERT_TRUE(harness_.waitForLog(kReadyLine, kServiceTimeoutMs)) << logTail();
    }

    // Two simulated devices that take 2 s per input and run one inference
    // each at a time.
    void startSlowDevices(const std::string& extraServiceSettings) {
        harness_.writeServiceConfig(
            "{\n"
            "  \"service_settings\": { \"kindler_boot_timeout_sec\": 3, \"max_inference_number\": 1" +
            (extraServiceSettings.empty() ? "" : ", " + extraServiceSettings) +
            " },\n"
            "  \"fake_device_settings\": { \"enable_fake_device\": true, \"fake_device_number\": 2,\n"
            "                            \"load_tensor_latency\": 2000 },\n"
            "  \"security_settings\": { \"user_group\": \"users\" },\n"
            "  \"debug_settings\": { \"debug_service\": true }\n"
            "}\n");
        ASSERT_TRUE(harness_.start({}));
        ASSERT_TRUE(harness_.waitForLog(kReadyLine, kServiceTimeoutMs)) << logTail();
    }

    std::unique_ptr<RawClient> client(const std::string& name, uint64_t* id) {
        auto c = std::make_unique<RawClient>();
        EXPECT_TRUE(c->connect());
        *id = c->registerClient(name);
        EXPECT_NE(0u, *id);
        return c;
    }

    // 0 when the graph could not be made.
    static uint64_t createGraph(RawClient& c, uint64_t id, uint64_t seq, const std::string& bytes) {
        e2e::GraphSpec graph;
        graph.bytes = bytes;
        VexaMsgRspBase response;
        if (!c.sendRaw(e2e::createGraphBytes(id, seq, graph)) || !c.receive(response, kTimeoutMs) ||
            RawClient::codeOf(response) != 0) {
            return 0;
        }
        return response.create_graph().graph_id();
    }

    static bool sendInfer(RawClient& c, uint64_t id, uint64_t seq, uint64_t graphId) {
        VexaMsgReqBase request = RawClient::makeRequest(vexa::VEXA_MESSAGE_INFER_TASK_REQ, id, seq);
        auto* msg = request.mutable_infer_task();
        msg->set_graph_id(graphId);
        msg->mutable_input_buffer()->set_size(16);
        msg->mutable_output_buffer()->set_size(16);
        msg->mutable_aux_buffer()->set_size(16);
        return c.send(request);
    }

    // The next message that is not a task-done: the earlier tasks of the
    // connection may end before the answer comes. The ids of the task-dones
    // passed over go to `doneIds` when given.
    static bool receiveAnswer(RawClient& c, VexaMsgRspBase& response, std::vector<uint64_t>* doneIds = nullptr) {
        const long long deadline = vexa_test::steadyNowMs() + kTimeoutMs;
        while (c.receiveUntil(response, deadline)) {
            if (response.base().msg_type() != vexa::VEXA_MESSAGE_TASK_DONE_MSG)
                return true;
            if (doneIds != nullptr)
                doneIds->push_back(response.task_done().task_id());
        }
        return false;
    }

    struct Created {
        int code = 1;
        uint64_t taskId = 0;
    };
    Created infer(RawClient& c, uint64_t id, uint64_t seq, uint64_t graphId) {
        Created created;
        VexaMsgRspBase response;
        EXPECT_TRUE(sendInfer(c, id, seq, graphId));
        EXPECT_TRUE(receiveAnswer(c, response, &doneIds_)) << logTail();
        EXPECT_EQ(vexa::VEXA_MESSAGE_INFER_TASK_RSP, response.base().msg_type());
        EXPECT_EQ(seq, response.req_seq_no());
        created.code = RawClient::codeOf(response);
        created.taskId = response.infer_task().task_id();
        return created;
    }

    // Sends `n` infer requests at once, sequence numbers from `firstSeq` on;
    // true when each was answered with a task.
    bool inferMany(RawClient& c, uint64_t id, uint64_t firstSeq, int n, uint64_t graphId) {
        for (int k = 0; k < n; ++k) {
            if (!sendInfer(c, id, firstSeq + k, graphId))
                return false;
        }
        for (int k = 0; k < n; ++k) {
            VexaMsgRspBase response;
            if (!receiveAnswer(c, response, &doneIds_) ||
                response.base().msg_type() != vexa::VEXA_MESSAGE_INFER_TASK_RSP || RawClient::codeOf(response) != 0)
                return false;
        }
        return true;
    }

    struct Canceled {
        int code = 1;
        bool canceled = false;
    };
    Canceled cancel(RawClient& c, uint64_t id, uint64_t seq, uint64_t taskId) {
        VexaMsgReqBase request = RawClient::makeRequest(vexa::VEXA_MESSAGE_CANCEL_TASK_REQ, id, seq);
        request.mutable_cancel_task()->set_task_id(taskId);
        VexaMsgRspBase response;
        EXPECT_TRUE(c.send(request));
        EXPECT_TRUE(receiveAnswer(c, response, &doneIds_)) << logTail();
        EXPECT_EQ(vexa::VEXA_MESSAGE_CANCEL_TASK_RSP, response.base().msg_type());
        EXPECT_EQ(seq, response.req_seq_no());
        return {RawClient::codeOf(response), response.cancel_task().canceled()};
    }

    int countLines(const std::string& pattern) const {
        const std::regex re(pattern);
        int n = 0;
        for (const std::string& line : vexa_test::splitLines(harness_.log())) {
            n += std::regex_search(line, re) ? 1 : 0;
        }
        return n;
    }

    // Task-dones that came before an answer of infer() or cancel().
    std::vector<uint64_t> doneIds_;
};

TEST_F(TaskE2eTest, CreateTaskCodes) {
    // First come, first served, whichever the client.
    startSlowDevices("\"client_max_task_number\": 2, \"task_scheduler\": \"fcfs\"");
    if (HasFatalFailure())
        return;
    uint64_t idA = 0, idB = 0;
    auto a = client("a", &idA);
    auto b = client("b", &idB);
    uint64_t graphA = createGraph(*a, idA, 1, "graph of a");
    uint64_t graphB = createGraph(*b, idB, 1, "graph of b");
    ASSERT_NE(0u, graphA) << logTail();
    ASSERT_NE(0u, graphB) << logTail();

    // Tasks of other clients ahead keep the devices busy for about a minute,
    // so the tasks of `a` still exist when its limit is tried, however
    // slowly the test runs.
    const int kOthers = 25;
    std::vector<std::unique_ptr<RawClient>> others;
    for (int n = 0; n < kOthers; ++n) {
        uint64_t id = 0;
        others.push_back(client("other", &id));
        ASSERT_EQ(graphA, createGraph(*others.back(), id, 1, "graph of a")) << logTail();
        ASSERT_TRUE(inferMany(*others.back(), id, 2, 2, graphA)) << logTail();
    }
    const uint64_t firstOfA = 2 * kOthers + 1;

    RawClient stranger;
    ASSERT_TRUE(stranger.connect());
    Created unregistered = infer(stranger, 0, 2, graphA);
    EXPECT_EQ(-109, unregistered.code);
    EXPECT_EQ(0u, unregistered.taskId);

    const struct {
        const char* what;
        uint64_t graph;
        int code;
        uint64_t taskId;
    } cases[] = {
        {"unknown graph", 999, -111, 0},
        {"graph of another client only", graphB, -111, 0},
        {"first task", graphA, 0, firstOfA},
        {"second task", graphA, 0, firstOfA + 1},
        {"beyond the client's limit", graphA, -124, 0},
    };
    uint64_t seq = 10;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Created created = infer(*a, idA, ++seq, c.graph);
        EXPECT_EQ(c.code, created.code) << logTail();
        EXPECT_EQ(c.taskId, created.taskId);
    }
    // The other client has its own limit.
    EXPECT_EQ(0, infer(*b, idB, 2, graphB).code);
}

TEST_F(TaskE2eTest, CancelCodes) {
    startSlowDevices("");
    if (HasFatalFailure())
        return;
    uint64_t idA = 0, idB = 0;
    auto a = client("a", &idA);
    auto b = client("b", &idB);
    uint64_t graph = createGraph(*a, idA, 1, "cancel graph");
    ASSERT_NE(0u, graph) << logTail();
    // The tasks ahead keep the devices busy for minutes, so the last one
    // waits in the queue for the whole test, however slowly it runs. (An
    // input in flight cannot be cut short, and the stop at the end waits for
    // it: hence many short inputs rather than a few long ones.)
    const int kAhead = 100;
    ASSERT_TRUE(inferMany(*a, idA, 2, kAhead, graph)) << logTail();
    Created waiting = infer(*a, idA, 2 + kAhead, graph);
    ASSERT_EQ(0, waiting.code) << logTail();

    const struct {
        const char* what;
        RawClient* c;
        uint64_t id;
        uint64_t taskId;
        bool canceled;
        int code;
    } cases[] = {
        {"another client's task", b.get(), idB, waiting.taskId, false, -131},
        {"an id never issued", a.get(), idA, 999, false, -114},
        {"a waiting task", a.get(), idA, waiting.taskId, true, 0},
        {"the same task again", a.get(), idA, waiting.taskId, false, -114},
    };
    uint64_t seq = 1000;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Canceled answer = cancel(*c.c, c.id, ++seq, c.taskId);
        EXPECT_EQ(c.code, answer.code) << logTail();
        EXPECT_EQ(c.canceled, answer.canceled);
    }
    // A canceled task gets no task-done message (the busy ones may finish).
    EXPECT_EQ(doneIds_.end(), std::find(doneIds_.begin(), doneIds_.end(), waiting.taskId));
    const long long deadline = vexa_test::steadyNowMs() + 500;
    VexaMsgRspBase extra;
    while (a->receiveUntil(extra, deadline)) {
        EXPECT_FALSE(extra.has_task_done() && extra.task_done().task_id() == waiting.taskId) << extra.DebugString();
    }
}

TEST_F(TaskE2eTest, ManyClientsLeavingWithWaitingTasksLeaveNothingBehind) {
    startTracing("\"server_max_task_number\": 1000000");
    const std::string created = "task\\(\\d+\\) created for client";
    const std::string destroyed = "task\\(\\d+\\) destroyed";
    // One client first, so lazily made state is in the start figures.
    {
        uint64_t id = 0;
        auto c = client("warm", &id);
        uint64_t graph = createGraph(*c, id, 1, "warm");
        ASSERT_NE(0u, graph) << logTail();
        ASSERT_EQ(0, infer(*c, id, 2, graph).code) << logTail();
    }
    ASSERT_TRUE(vexa_test::eventually([&] { return countLines(destroyed) == 1; }, kTimeoutMs)) << logTail();
    e2e::ProcessFigures before;
    ASSERT_TRUE(vexa_test::eventually([&] {
        before = e2e::readProcessFigures(harness_.pid());
        return before.valid() && before.descriptors > 0;
    }));

    const int kThreads = 8;
    const int kClientsEach = 125;
    const int kTasksEach = 3;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int n = 0; n < kClientsEach; ++n) {
                RawClient c;
                uint64_t id = c.connect() ? c.registerClient("leaver") : 0;
                // Every other client shares one graph, which outlives them.
                std::string bytes = n % 2 ? "shared" : "own " + std::to_string(t) + " " + std::to_string(n);
                uint64_t graph = id ? createGraph(c, id, 1, bytes) : 0;
                bool ok = graph != 0;
                for (int k = 0; ok && k < kTasksEach; ++k) {
                    VexaMsgRspBase response;
                    ok = sendInfer(c, id, 2 + k, graph) && receiveAnswer(c, response) &&
                         response.req_seq_no() == 2u + k && RawClient::codeOf(response) == 0;
                }
                failures += ok ? 0 : 1;
            }
        });
    }
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(0, failures.load()) << logTail();

    const int total = 1 + kThreads * kClientsEach * kTasksEach;
    EXPECT_TRUE(vexa_test::eventually([&] { return countLines(destroyed) == total; }, 60000))
        << countLines(created) << " created, " << countLines(destroyed) << " destroyed\n"
        << logTail();
    EXPECT_EQ(total, countLines(created));

    e2e::ProcessFigures after;
    EXPECT_TRUE(e2e::settlesBackTo(harness_.pid(), before, 8192, kTimeoutMs, &after))
        << "before " << before.text() << " after " << after.text();
}

}  // namespace
