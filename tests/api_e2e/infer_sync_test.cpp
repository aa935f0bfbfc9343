// Synchronous inference through the public client API against the installed
// service with simulated devices.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/api_e2e/support/ClientEnvironment.h"
#include "tests/api_e2e/support/InferenceSetup.h"
#include "tests/api_e2e/support/OutputText.h"
#include "tests/e2e/support/ProcessFigures.h"
#include "vexa/VexaApi.h"

namespace {

using vexa::VexaClient;
using vexa::VexaGraph;
using vexa_api_e2e::ClientEnvironment;
using vexa_api_e2e::Inference;

using vexa_api_e2e::contains;

bool allBytesAre(const vexa::VexaBlob& blob, unsigned char value) {
    const auto* bytes = static_cast<const unsigned char*>(blob.getData());
    return bytes != nullptr &&
           std::all_of(bytes, bytes + blob.getSize(), [value](unsigned char b) { return b == value; });
}

class InferSyncTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(env_.ok()) << env_.harness().setupError();
        vexa_api_e2e::configureInference(env_, 10);
        vexa_api_e2e::openClientWithGraph(env_, "sync", 11, &client_, &graph_);
    }

    std::string run(const std::function<void()>& action) {
        long long before = env_.outputSize();
        env_.captured(action);
        return env_.output().substr(static_cast<size_t>(before));
    }

    ClientEnvironment env_;
    std::unique_ptr<VexaClient> client_;
    std::shared_ptr<VexaGraph> graph_;
};

TEST_F(InferSyncTest, InferenceReturnsItsTaskIdAndStatus) {
    Inference first(*graph_);
    ASSERT_TRUE(first.allocated);
    unsigned long taskId = 0;
    ASSERT_EQ(0, client_->inferTaskSync(graph_, first.data, &taskId)) << env_.output();
    EXPECT_NE(0u, taskId);
    EXPECT_NE(~0ul, taskId);
    EXPECT_EQ(taskId, first.data->getTaskHandle());
    EXPECT_EQ(0, first.data->getInferStatusCode());
    // The simulated device returns no result bytes: the output keeps its own.
    EXPECT_TRUE(allBytesAre(first.output, 0x5a));
    EXPECT_TRUE(allBytesAre(first.input, 0x11));

    Inference second(*graph_);
    unsigned long next = 0;
    ASSERT_EQ(0, client_->inferTaskSync(graph_, second.data, &next));
    EXPECT_GT(next, taskId);
    // A finished task is no longer waited for.
    EXPECT_EQ(0, client_->waitTask(taskId, 0));
    EXPECT_EQ(0, client_->waitTask(next, 100));
    EXPECT_EQ(-4, client_->waitTask(next + 1000, 0));
}

TEST_F(InferSyncTest, AuxiliaryBlobIsSizedForTheGraph) {
    struct Case {
        int types;
        unsigned long size;
    };
    for (Case c : {Case{vexa::AUX_TYPE_TIMETAKEN, 300}, Case{vexa::AUX_TYPE_DEBUG, 120}, Case{7, 524}}) {
        SCOPED_TRACE(c.types);
        Inference inference(*graph_, c.types);
        ASSERT_EQ(0, client_->inferTaskSync(graph_, inference.data, nullptr));
        std::shared_ptr<vexa::VexaAuxBlob> aux = inference.data->getAuxInfoBlob();
        ASSERT_TRUE(aux);
        EXPECT_EQ(c.size, aux->getSize());
        unsigned long partSize = 0;
        int part = c.types & vexa::AUX_TYPE_TIMETAKEN ? vexa::AUX_TYPE_TIMETAKEN : c.types;
        EXPECT_NE(nullptr, aux->getAuxData(static_cast<vexa::VexaAuxInfoType>(part), &partSize));
        EXPECT_EQ(graph_->getAuxSize(static_cast<vexa::VexaAuxInfoType>(part)), partSize);
    }
}

TEST_F(InferSyncTest, RefusedInferencesSendNothingAndSayWhy) {
    vexa::VexaBlob unallocated;
    Inference ready(*graph_);
    struct Case {
        const char* label;
        std::function<int()> infer;
        int status;
        std::string line;
    };
    auto withInput = vexa::makeInferData(&unallocated, &ready.output, static_cast<vexa::VexaAuxInfoType>(0));
    auto withOutput = vexa::makeInferData(&ready.input, &unallocated, static_cast<vexa::VexaAuxInfoType>(0));
    auto twoParts = vexa::makeInferData(&ready.input, &ready.output, vexa::AUX_TYPE_TIMETAKEN | vexa::AUX_TYPE_THERMAL);
    const unsigned long inputSize = graph_->getInputSize();
    const unsigned long outputSize = graph_->getOutputSize();
    vexa::VexaBlob shortInput;
    vexa::VexaBlob shortOutput;
    ASSERT_EQ(0, shortInput.allocate(inputSize - 1));
    ASSERT_EQ(0, shortOutput.allocate(outputSize / 2));
    auto withShortInput = vexa::makeInferData(&shortInput, &ready.output, static_cast<vexa::VexaAuxInfoType>(0));
    auto withShortOutput = vexa::makeInferData(&ready.input, &shortOutput, static_cast<vexa::VexaAuxInfoType>(0));
    const Case cases[] = {
        {"input unallocated", [&] { return client_->inferTaskSync(graph_, withInput, nullptr); }, -1,
         "Error: Input blob has not been initialized."},
        {"output unallocated", [&] { return client_->inferTaskAsync(graph_, withOutput, nullptr); }, -1,
         "Error: Output blob has not been initialized."},
        {"aux type set of two parts", [&] { return client_->inferTaskSync(graph_, twoParts, nullptr); }, -1,
         "aux type 3 cannot be requested"},
        {"input too small", [&] { return client_->inferTaskSync(graph_, withShortInput, nullptr); }, -1,
         "Error: Input blob holds " + std::to_string(inputSize - 1) + " bytes, the graph needs " +
             std::to_string(inputSize) + "."},
        {"output too small", [&] { return client_->inferTaskAsync(graph_, withShortOutput, nullptr); }, -1,
         "Error: Output blob holds " + std::to_string(outputSize / 2) + " bytes, the graph needs " +
             std::to_string(outputSize) + "."},
        {"null graph", [&] { return client_->inferTaskSync(nullptr, ready.data, nullptr); }, -4,
         "Error: Invalid parameter: VexaGraph::Ptr graph = nullptr."},
        {"null data", [&] { return client_->inferTaskAsync(graph_, nullptr, nullptr); }, -4,
         "Error: Invalid parameter: VexaInferData::Ptr inferData = nullptr."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::string text = run([&] { EXPECT_EQ(c.status, c.infer()); });
        EXPECT_TRUE(contains(text, c.line)) << text;
    }
    // Nothing of them reached the service: the next task is accepted at once
    // and a refused task id is still all ones.
    EXPECT_EQ(~0ul, twoParts->getTaskHandle());
    EXPECT_EQ(0, client_->inferTaskSync(graph_, ready.data, nullptr));
}

// Sleeps per service thread over `count` synchronous inferences, after a
// first one that starts every thread on the way.
std::map<std::string, long> sleepsOverInferences(ClientEnvironment& env, VexaClient& client,
                                                 const std::shared_ptr<VexaGraph>& graph, long count) {
    std::map<std::string, long> sleeps;
    const std::vector<pid_t> services = env.services();
    EXPECT_EQ(1u, services.size());
    if (services.size() != 1) {
        return sleeps;
    }
    Inference inference(*graph);
    EXPECT_TRUE(inference.allocated);
    EXPECT_EQ(0, client.inferTaskSync(graph, inference.data, nullptr)) << env.output();
    const std::map<std::string, long> before = e2e::readThreadSleeps(services[0]);
    for (long i = 0; i < count; ++i) {
        if (client.inferTaskSync(graph, inference.data, nullptr) != 0) {
            ADD_FAILURE() << "inference " << i << " failed\n" << env.output();
            return sleeps;
        }
    }
    const std::map<std::string, long> after = e2e::readThreadSleeps(services[0]);
    for (const auto& [name, now] : after) {
        const auto then = before.find(name);
        sleeps[name] = now - (then == before.end() ? 0 : then->second);
    }
    return sleeps;
}

long sleepsOf(const std::map<std::string, long>& sleeps, const std::string& name) {
    const auto it = sleeps.find(name);
    return it == sleeps.end() ? 0 : it->second;
}

// Threads off the reply's way are woken only when they have work: the
// work scheduler, asked for the next task by a worker while none waits, has
// nothing to hand out and no one to wake. Counted as sleeps per thread name
// over many inferences, judged with a wide margin both ways.
TEST_F(InferSyncTest, IdleWorkSchedulerSleepsThroughSyncInferences) {
    const long kInferences = 200;
    const std::map<std::string, long> sleeps = sleepsOverInferences(env_, *client_, graph_, kInferences);
    // The listen thread waits for every request: the count is live.
    EXPECT_GE(sleepsOf(sleeps, "MsgDispatcher"), kInferences / 2);
    EXPECT_LT(sleepsOf(sleeps, "TS.WorkScheT0"), kInferences / 4);
}

// The task manager's threads wake for requests only: the scheduler's
// admission report is served by the scheduler's thread, and the result
// dispatcher frees a task once its task-done is out, while their pools have
// nothing else queued (before: one more wake-up of each per inference).
TEST_F(InferSyncTest, TaskManagerWakesOncePerInferenceAndItsDestroyPoolNotAtAll) {
    const long kInferences = 200;
    const std::map<std::string, long> sleeps = sleepsOverInferences(env_, *client_, graph_, kInferences);
    struct Case {
        const char* thread;
        long atLeast;
        long below;
    };
    const Case cases[] = {
        {"MsgDispatcher", kInferences / 2, kInferences * 100},
        {"TaskManagerT0", kInferences / 2, kInferences * 5 / 4},
        {"TaskManagerDT0", 0, kInferences / 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.thread);
        const long n = sleepsOf(sleeps, c.thread);
        EXPECT_GE(n, c.atLeast);
        EXPECT_LT(n, c.below);
    }
}

}  // namespace
