// Asynchronous inference through the public client API: callbacks, waiting,
// canceling, the task bound and a service that dies under running tasks.
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/api_e2e/support/ClientEnvironment.h"
#include "tests/api_e2e/support/InferenceSetup.h"
#include "tests/common/TestWait.h"
#include "vexa/VexaApi.h"

namespace {

using vexa::VexaClient;
using vexa::VexaGraph;
using vexa_api_e2e::ClientEnvironment;
using vexa_api_e2e::Inference;

const int kTimeoutMs = 30000;

// One inference whose callback counts its runs and keeps the status it saw.
struct Counted : Inference {
    explicit Counted(const VexaGraph& graph) : Inference(graph) {
        data->setCallback([this](std::shared_ptr<vexa::VexaInferData> done, void*) {
            status.store(done->getInferStatusCode());
            calls.fetch_add(1);
        });
    }
    std::atomic<int> calls{0};
    std::atomic<int> status{1};
};

class InferAsyncTest : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(env_.ok()) << env_.harness().setupError(); }

    // Service with results taking `latencyMs`, a client and a loaded graph.
    void start(int latencyMs, int maxCacheTask = -1) {
        vexa_api_e2e::configureInference(env_, latencyMs, maxCacheTask);
        vexa_api_e2e::openClientWithGraph(env_, "async", 21, &client_, &graph_);
    }

    void TearDown() override {
        if (client_)
            env_.captured([&] { client_.reset(); });
    }

    ClientEnvironment env_;
    std::unique_ptr<VexaClient> client_;
    std::shared_ptr<VexaGraph> graph_;
};

TEST_F(InferAsyncTest, TasksFromSeveralThreadsEachCallBackOnce) {
    start(1);
    const int kThreads = 4;
    const int kPerThread = 10;
    std::vector<std::unique_ptr<Counted>> tasks;
    for (int i = 0; i < kThreads * kPerThread; ++i)
        tasks.emplace_back(new Counted(*graph_));
    std::atomic<int> accepted{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                Counted& task = *tasks[t * kPerThread + i];
                unsigned long id = 0;
                if (client_->inferTaskAsync(graph_, task.data, &id) == 0 && id == task.data->getTaskHandle()) {
                    accepted.fetch_add(1);
                }
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    ASSERT_EQ(kThreads * kPerThread, accepted.load());
    ASSERT_TRUE(vexa_test::eventually(
        [&] {
            for (auto& task : tasks) {
                if (task->calls.load() == 0)
                    return false;
            }
            return true;
        },
        kTimeoutMs));
    for (auto& task : tasks) {
        EXPECT_EQ(1, task->calls.load());
        EXPECT_EQ(0, task->status.load());
        // Completed and handled: no longer waited for.
        EXPECT_EQ(0, client_->waitTask(task->data->getTaskHandle(), 0));
    }
}

TEST_F(InferAsyncTest, WaitTaskReportsRunningThenFinished) {
    start(300);
    Counted task(*graph_);
    unsigned long id = 0;
    ASSERT_EQ(0, client_->inferTaskAsync(graph_, task.data, &id));
    EXPECT_EQ(2, client_->waitTask(id, 0));
    EXPECT_EQ(0, client_->waitTask(id, -1));
    // The callback ran before any waiter woke.
    EXPECT_EQ(1, task.calls.load());
    EXPECT_EQ(-4, client_->waitTask(id + 100, 0));
}

TEST_F(InferAsyncTest, CanceledTaskNeverCallsBack) {
    start(300);
    Counted canceled(*graph_);
    Counted after(*graph_);
    unsigned long id = 0;
    ASSERT_EQ(0, client_->inferTaskAsync(graph_, canceled.data, &id));
    ASSERT_EQ(0, client_->inferTaskAsync(graph_, after.data, nullptr));
    EXPECT_EQ(0, client_->cancelTask(id));
    EXPECT_EQ(0, client_->waitTask(id, 0));
    // Unknown ids are fine too.
    EXPECT_EQ(0, client_->cancelTask(id + 1000));
    // The later task finishing means the canceled one finished in the service.
    EXPECT_EQ(0, client_->waitTask(after.data->getTaskHandle(), kTimeoutMs));
    EXPECT_TRUE(vexa_test::eventually([&] { return after.calls.load() == 1; }, kTimeoutMs));
    EXPECT_EQ(0, canceled.calls.load());
}

// The canceled task still ends at the service, and its task-done message
// comes later: expected after a cancel, it writes no error line.
TEST_F(InferAsyncTest, CanceledTasksLateTaskDoneIsNoError) {
    vexa_api_e2e::configureInference(env_, 300);
    env_.harness().writeFile("config/vexa_api.config",
                             "{ \"api_settings\": { \"timeout\": 10 }, \"log_level\": { \"log_debug\": \"on\" } }\n");
    vexa_api_e2e::openClientWithGraph(env_, "async", 21, &client_, &graph_);
    Counted canceled(*graph_);
    unsigned long id = 0;
    const long long before = env_.outputSize();
    env_.captured([&] {
        ASSERT_EQ(0, client_->inferTaskAsync(graph_, canceled.data, &id));
        EXPECT_EQ(0, client_->cancelTask(id));
        const std::string dropped = "of canceled task (" + std::to_string(id) + ") dropped.";
        EXPECT_TRUE(vexa_test::eventually([&] { return env_.countInOutput(dropped) == 1; }, kTimeoutMs));
    });
    const std::string text = env_.output().substr(static_cast<size_t>(before));
    EXPECT_EQ(std::string::npos, text.find("Error: Failed to get RequestByTaskId")) << text;
    EXPECT_EQ(0, canceled.calls.load());
}

TEST_F(InferAsyncTest, TooManyOutstandingTasksAreRefusedWithoutSending) {
    start(500, 2);
    std::vector<std::unique_ptr<Counted>> tasks;
    for (int i = 0; i < 4; ++i)
        tasks.emplace_back(new Counted(*graph_));
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(0, client_->inferTaskAsync(graph_, tasks[i]->data, nullptr)) << i;
    EXPECT_EQ(-5, client_->inferTaskAsync(graph_, tasks[3]->data, nullptr));
    EXPECT_EQ(~0ul, tasks[3]->data->getTaskHandle());
    // Canceling frees a place.
    EXPECT_EQ(0, client_->cancelTask(tasks[0]->data->getTaskHandle()));
    EXPECT_EQ(0, client_->inferTaskAsync(graph_, tasks[3]->data, nullptr));
    // Every accepted task calls back once, in any order; the callbacks refer
    // to the tasks, so none may still be due when they go.
    EXPECT_TRUE(vexa_test::eventually(
        [&] { return tasks[1]->calls.load() > 0 && tasks[2]->calls.load() > 0 && tasks[3]->calls.load() > 0; },
        kTimeoutMs));
    for (int i = 1; i < 4; ++i)
        EXPECT_EQ(1, tasks[i]->calls.load()) << i;
    EXPECT_EQ(0, tasks[0]->calls.load());
}

TEST_F(InferAsyncTest, LostConnectionCallsBackOnceWithItsStatus) {
    start(2000);
    Counted task(*graph_);
    unsigned long id = 0;
    ASSERT_EQ(0, client_->inferTaskAsync(graph_, task.data, &id));
    ASSERT_EQ(0, task.calls.load());
    for (pid_t pid : env_.services())
        kill(pid, SIGKILL);
    ASSERT_TRUE(vexa_test::eventually([&] { return task.calls.load() > 0; }, kTimeoutMs));
    EXPECT_EQ(vexa::VEXA_API_SERVICE_UNREACHABLE, task.status.load());
    EXPECT_EQ(vexa::VEXA_API_SERVICE_UNREACHABLE, task.data->getInferStatusCode());
    EXPECT_EQ(-2, client_->waitTask(id, 0));
    Counted later(*graph_);
    EXPECT_EQ(-2, client_->inferTaskAsync(graph_, later.data, nullptr));
    // Destroying the client ends nothing a second time.
    env_.captured([&] { client_.reset(); });
    EXPECT_EQ(1, task.calls.load());
    EXPECT_EQ(0, later.calls.load());
}

// A callback may destroy its own client: the destruction finishes on the
// callback's thread without aborting, and the client's other outstanding
// task still calls back once before the destruction returns.
TEST_F(InferAsyncTest, CallbackMayDestroyItsOwnClient) {
    start(300);
    VexaClient* client = client_.release();
    Counted other(*graph_);
    Inference first(*graph_);
    std::atomic<bool> destroyed{false};
    std::atomic<int> otherCallsAtReturn{-1};
    std::promise<void> submitted;
    std::shared_future<void> bothSubmitted = submitted.get_future().share();
    first.data->setCallback([&, bothSubmitted](std::shared_ptr<vexa::VexaInferData>, void*) {
        bothSubmitted.wait();
        delete client;
        otherCallsAtReturn = other.calls.load();
        destroyed = true;
    });
    env_.captured([&] {
        ASSERT_EQ(0, client->inferTaskAsync(graph_, first.data, nullptr));
        ASSERT_EQ(0, client->inferTaskAsync(graph_, other.data, nullptr));
        submitted.set_value();
        ASSERT_TRUE(vexa_test::eventually([&] { return destroyed.load(); }, kTimeoutMs));
    });
    EXPECT_EQ(1, otherCallsAtReturn.load());
    EXPECT_EQ(1, other.calls.load());
}

// Destroying a client ends each outstanding task with the lost-connection
// status and runs its callback once, before the destructor returns.
TEST_F(InferAsyncTest, DestructionCallsBackOutstandingTasks) {
    start(3000);
    Counted task(*graph_);
    ASSERT_EQ(0, client_->inferTaskAsync(graph_, task.data, nullptr));
    env_.captured([&] { client_.reset(); });
    EXPECT_EQ(1, task.calls.load());
    EXPECT_EQ(vexa::VEXA_API_SERVICE_UNREACHABLE, task.status.load());
}

// The streaming pattern: each callback submits the next inference. While a
// client is destroyed, the callbacks its destruction runs (and those already
// running) still call it: each call fails with -2 at once, nothing crashes,
// every accepted submission is called back once before the destructor
// returns, and none after. Counted per submission: callbacks of one stream
// may run on different workers in any order, so no "last status" tells how
// a stream ended.
TEST_F(InferAsyncTest, CallbackThatSubmitsTheNextInferenceDuringDestruction) {
    start(5);
    struct Stream : Inference {
        Stream(VexaClient** client, const std::shared_ptr<VexaGraph>& graph) : Inference(*graph) {
            data->setCallback([this, client, graph](std::shared_ptr<vexa::VexaInferData>, void*) {
                calls.fetch_add(1);
                int status = (*client)->inferTaskAsync(graph, data, nullptr);
                if (status == 0) {
                    accepted.fetch_add(1);
                } else if (status == -2) {
                    refused.fetch_add(1);
                } else {
                    unexpected.store(status);
                }
            });
        }
        std::atomic<int> accepted{0};
        std::atomic<int> calls{0};
        std::atomic<int> refused{0};
        std::atomic<int> unexpected{0};
    };
    // Several clients in turn: a destruction that overlaps a callback's call
    // crashed only now and then.
    const int kRounds = 6;
    const int kStreams = 3;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        if (!client_) {
            env_.captured([&] { client_.reset(new VexaClient("stream", {})); });
            ASSERT_EQ(0, client_->checkInitStatus()) << env_.output();
            std::vector<unsigned char> bytes = vexa_api_e2e::graphBytes(21);
            ASSERT_EQ(0, client_->loadGraph(graph_, "async-graph", bytes.data(), bytes.size(), {}));
        }
        VexaClient* client = client_.get();
        std::vector<std::unique_ptr<Stream>> streams;
        for (int i = 0; i < kStreams; ++i) {
            streams.emplace_back(new Stream(&client, graph_));
            ASSERT_EQ(0, client->inferTaskAsync(graph_, streams.back()->data, nullptr));
            streams.back()->accepted.fetch_add(1);
        }
        ASSERT_TRUE(vexa_test::eventually(
            [&] {
                for (auto& stream : streams) {
                    if (stream->calls.load() < 3 + round)
                        return false;
                }
                return true;
            },
            kTimeoutMs));
        env_.captured([&] { client_.reset(); });
        std::vector<int> callsAtReturn;
        for (auto& stream : streams)
            callsAtReturn.push_back(stream->calls.load());
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        for (int i = 0; i < kStreams; ++i) {
            EXPECT_EQ(0, streams[i]->unexpected.load()) << i;
            // Each accepted submission was called back once, so exactly one
            // call of the stream, its end, was refused by the closing client.
            EXPECT_EQ(streams[i]->accepted.load(), callsAtReturn[i]) << i;
            EXPECT_EQ(1, streams[i]->refused.load()) << i;
            EXPECT_EQ(callsAtReturn[i], streams[i]->calls.load()) << i;
        }
    }
}

// Inside its own callback a task is finished: waiting for it answers at once
// with its status instead of waiting for the callback, and canceling it
// changes nothing instead of deadlocking.
TEST_F(InferAsyncTest, CallbackMayWaitForAndCancelItsOwnTask) {
    start(1);
    Inference task(*graph_);
    std::atomic<int> waited{1};
    std::atomic<int> canceled{1};
    std::atomic<bool> done{false};
    task.data->setCallback([&](std::shared_ptr<vexa::VexaInferData> data, void*) {
        // Long enough that a wait for the callback itself shows as 2.
        waited = client_->waitTask(data->getTaskHandle(), 5000);
        canceled = client_->cancelTask(data->getTaskHandle());
        done = true;
    });
    unsigned long id = 0;
    ASSERT_EQ(0, client_->inferTaskAsync(graph_, task.data, &id));
    ASSERT_TRUE(vexa_test::eventually([&] { return done.load(); }, kTimeoutMs));
    EXPECT_EQ(0, waited.load());
    EXPECT_EQ(0, canceled.load());
    EXPECT_EQ(0, client_->waitTask(id, 0));
}

}  // namespace
