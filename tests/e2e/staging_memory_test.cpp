// The memory an accelerator's tensors pass through in the service: while a
// graph with large tensors stays loaded but has no work, the service gives
// that memory back.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rudo/rudo_graph_file.h"
#include "tests/common/TestWait.h"
#include "tests/e2e/support/ProcessFigures.h"
#include "tests/e2e/support/ServiceClient.h"
#include "tests/e2e/support/ServiceTest.h"

namespace {

constexpr uint32_t kTensorBytes = 24u << 20;
// Allocator and thread-stack noise; one tensor kept would be three times it.
constexpr long kSlackKiB = 8 * 1024;
constexpr int kIdleWaitMs = 60000;

e2e::GraphSpec largeGraph() {
    rudo::GraphFileInfo info;
    info.inputSize = kTensorBytes;
    info.outputSize = kTensorBytes;
    std::vector<uint8_t> bytes = rudo::encodeGraphFile(info);
    e2e::GraphSpec graph;
    graph.bytes.assign(bytes.begin(), bytes.end());
    return graph;
}

class StagingMemoryTest : public e2e::ServiceTest {};

TEST_F(StagingMemoryTest, ALoadedGraphWithoutWorkGivesItsTensorMemoryBack) {
    harness_.writeServiceConfig(e2e::standinAcceleratorConfig("\"info_printer\": { \"print_interval\": 1000 }"));
    ASSERT_TRUE(harness_.start({}));
    ASSERT_TRUE(harness_.waitForLog(kReadyLine, kServiceTimeoutMs)) << logTail();
    e2e::ServiceClient client("large");
    ASSERT_TRUE(client.ok()) << logTail();
    e2e::CreatedGraph created = client.createGraph(largeGraph());
    ASSERT_EQ(0, created.code) << logTail();
    const e2e::ProcessFigures before = e2e::readProcessFigures(harness_.pid());

    e2e::InferencePlan plan;
    plan.count = 3;
    plan.expectOutput = e2e::standInResult;
    e2e::InferenceOutcome outcome = e2e::runInferences(client, created, plan);
    ASSERT_TRUE(outcome.faults.empty()) << outcome.summary() << "\n" << logTail();
    ASSERT_EQ(plan.count, outcome.completed);
    const e2e::ProcessFigures busy = e2e::readProcessFigures(harness_.pid());

    e2e::ProcessFigures idle;
    EXPECT_TRUE(vexa_test::eventually(
        [&] {
            idle = e2e::readProcessFigures(harness_.pid());
            return idle.rssKiB <= before.rssKiB + kSlackKiB;
        },
        kIdleWaitMs))
        << "loaded: " << before.text() << "\nafter inferences: " << busy.text() << "\nidle: " << idle.text();

    // The graph is still loaded and serves.
    plan.count = 1;
    outcome = e2e::runInferences(client, created, plan);
    EXPECT_TRUE(outcome.faults.empty()) << outcome.summary() << "\n" << logTail();
    EXPECT_EQ(1, outcome.completed);
}

}  // namespace
