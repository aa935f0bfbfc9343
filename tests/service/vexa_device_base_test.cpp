// Device wrappers over a scripted device: the checks before each operation,
// the current graph, and what is counted on the graph.
#include <gtest/gtest.h>

#include <memory>

#include "protocol/VexaError.h"
#include "service/src/VexaGraph.h"
#include "tests/common/ScriptedDevice.h"

namespace {

using vexa::GraphPtr;
using vexa_test::DeviceOp;
using vexa_test::makeTestGraph;
using vexa_test::makeTestTask;
using vexa_test::ScriptedDevice;

TEST(VexaDeviceBaseTest, GraphsWithoutDataAreRefused) {
    ScriptedDevice device("D");
    auto empty = std::make_shared<vexa::VexaGraph>(5, 0, vexa::VexaGraph::Bytes(), 0, "empty", 1);
    for (const GraphPtr& graph : {GraphPtr(), empty}) {
        EXPECT_EQ(vexa::VEXA_ERROR_INVALID_GRAPH_DATA, device.allocateGraph(graph));
    }
    EXPECT_EQ(0, device.script()->calls(DeviceOp::Allocate));
    EXPECT_EQ(vexa::VEXA_ERROR_INVALID_PARAMETER, device.deallocateGraph(nullptr, false));
    EXPECT_EQ(0, device.script()->calls(DeviceOp::Deallocate));
}

TEST(VexaDeviceBaseTest, AGraphWithTheCurrentBytesIsAlreadyLoaded) {
    ScriptedDevice device("D");
    GraphPtr first = makeTestGraph(1, "first");
    GraphPtr same = makeTestGraph(1, "same bytes");
    ASSERT_EQ(0, device.allocateGraph(first));
    EXPECT_EQ(0, device.allocateGraph(same));
    EXPECT_EQ(1, device.script()->calls(DeviceOp::Allocate));
    EXPECT_EQ(first, device.getCurrentGraph());
}

TEST(VexaDeviceBaseTest, FailedAllocationIsCountedAndLeavesNoCurrentGraph) {
    ScriptedDevice device("D");
    GraphPtr old = makeTestGraph(1);
    GraphPtr next = makeTestGraph(2);
    ASSERT_EQ(0, device.allocateGraph(old));
    device.script()->push(DeviceOp::Allocate, {-6});
    EXPECT_EQ(-6, device.allocateGraph(next));
    EXPECT_EQ(1, next->getLoadFailCount());
    EXPECT_EQ(nullptr, device.getCurrentGraph());
    auto task = makeTestTask(1, next);
    EXPECT_EQ(vexa::VEXA_ERROR_NO_GRAPH_ON_DEVICE, device.loadTensor(task.get()));
    EXPECT_EQ(vexa::VEXA_ERROR_NO_GRAPH_ON_DEVICE, device.getResult(task.get()));
    EXPECT_FALSE(device.isDeviceError());
}

TEST(VexaDeviceBaseTest, EveryResultReadCountsAnInference) {
    ScriptedDevice device("D");
    GraphPtr graph = makeTestGraph(1);
    ASSERT_EQ(0, device.allocateGraph(graph));
    auto task = makeTestTask(1, graph);
    device.script()->push(DeviceOp::GetResult, {0, -2});
    for (int expected : {0, -2}) {
        ASSERT_EQ(0, device.loadTensor(task.get()));
        EXPECT_EQ(expected, device.getResult(task.get()));
    }
    EXPECT_EQ(2u, graph->getInferenceTimes());
}

TEST(VexaDeviceBaseTest, FailedReleaseMarksTheDeviceInError) {
    ScriptedDevice device("D");
    GraphPtr graph = makeTestGraph(1);
    ASSERT_EQ(0, device.allocateGraph(graph));
    device.script()->push(DeviceOp::Deallocate, {-3});
    EXPECT_EQ(-3, device.deallocateGraph(graph, true));
    EXPECT_EQ(nullptr, device.getCurrentGraph());
    EXPECT_TRUE(device.isDeviceError());
    auto task = makeTestTask(1, graph);
    EXPECT_EQ(vexa::VEXA_ERROR_DEVICE_ERROR, device.allocateGraph(graph));
    EXPECT_EQ(vexa::VEXA_ERROR_DEVICE_ERROR, device.loadTensor(task.get()));
    EXPECT_EQ(vexa::VEXA_ERROR_DEVICE_ERROR, device.getResult(task.get()));
    EXPECT_EQ(1, device.script()->calls(DeviceOp::Allocate));
}

}  // namespace
