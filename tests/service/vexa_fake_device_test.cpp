// The simulated device: its settings and their corrections, the bounded
// input queue and its time-outs, latencies, temperatures, graph device lists,
// clones, and the device statics it stands behind in simulated mode.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "protocol/VexaError.h"
#include "service/src/ServiceConfigParser.h"
#include "service/src/VexaFakeDevice.h"
#include "service/src/VexaKestriXDevice.h"
#include "service/src/VexaGraph.h"
#include "tests/common/ScriptedDevice.h"
#include "tests/common/TempDir.h"
#include "tests/common/WorkerTestHelpers.h"

namespace {

using vexa::GraphPtr;
using vexa::VexaDeviceBase;
using vexa::VexaFakeDevice;
using vexa_test::makeTestGraph;
using vexa_test::makeTestTask;
using Op = vexa::VexaFakeDevice::Op;
using Settings = vexa::VexaFakeDevice::Settings;

// Quick settings: no latency, no wait.
Settings quick() {
    // The wait of 1 ms is cut to whole seconds, giving 0, so a full or empty queue fails at once
    // instead of waiting. Capacity 2 lets two loads in before the third is refused.
    Settings s;
    s.allocGraphLatencyMs = 0;
    s.loadTensorLatencyMs = 0;
    s.getResultLatencyMs = 0;
    s.latencyStddev = 0;
    s.queueCapacity = 2;
    s.waitTimeoutMs = 1;
    return s;
}

// EXPECT_EQ rather than ASSERT_EQ because an ASSERT cannot return from a function that yields a
// value. A failed open is recorded, but the device is still handed back.
std::shared_ptr<VexaFakeDevice> openDevice(const Settings& settings, const std::string& name = "Fake0") {
    auto device = std::make_shared<VexaFakeDevice>(name, settings);
    EXPECT_EQ(0, device->openDevice());
    return device;
}

// Measured on the steady clock so wall-clock changes cannot skew it. duration_cast truncates, so
// 29.9 ms counts as 29.
long elapsedMs(std::chrono::steady_clock::time_point start) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}

using vexa_test::useServiceConfig;

// The device corrects its settings when it is built. A capacity that is not positive becomes 10,
// and a wait that is not positive becomes 10 seconds. A positive wait in milliseconds is cut down
// to whole seconds: 2500 gives 2, 999 gives 0 and 1000 gives 1.
TEST(VexaFakeDeviceTest, QueueBoundAndWaitAreCorrected) {
    struct Case {
        int capacity;
        int waitMs;
        size_t effectiveCapacity;
        int64_t effectiveWaitSec;
    };
    // In {1, 0, 1, 10}, a capacity of 1 is kept as it is, while the zero wait takes the 10-second
    // default.
    const Case cases[] = {
        {4, 2500, 4, 2}, {0, 999, 10, 0}, {-3, 1, 10, 0}, {1, 0, 1, 10}, {10, -5, 10, 10}, {7, 1000, 7, 1},
    };
    for (const Case& c : cases) {
        Settings s = quick();
        s.queueCapacity = c.capacity;
        s.waitTimeoutMs = c.waitMs;
        VexaFakeDevice device("Fake0", s);
        EXPECT_EQ(c.effectiveCapacity, device.getQueueCapacity()) << c.capacity;
        EXPECT_EQ(c.effectiveWaitSec, device.getWaitTimeoutSeconds()) << c.waitMs;
    }
}

// The order of steps matters. A result asked of the empty queue gives -8. Two loads fill both
// slots, and the third gives -1 at once. Two results then drain the queue, and a further one gives
// -8 again. Neither code counts as a hardware error.
TEST(VexaFakeDeviceTest, FullAndEmptyQueuesFailAtOnceWithoutWait) {
    auto device = openDevice(quick());
    GraphPtr graph = makeTestGraph(1);
    ASSERT_EQ(0, device->allocateGraph(graph));
    auto task = makeTestTask(1, graph);
    EXPECT_EQ(-8, device->getResult(task.get()));
    ASSERT_EQ(0, device->loadTensor(task.get()));
    ASSERT_EQ(0, device->loadTensor(task.get()));
    EXPECT_EQ(-1, device->loadTensor(task.get()));
    // A time-out leaves the queue as it was.
    EXPECT_EQ(2u, device->getQueuedTaskNum());
    EXPECT_EQ(0, device->getResult(task.get()));
    EXPECT_EQ(0, device->getResult(task.get()));
    EXPECT_EQ(-8, device->getResult(task.get()));
    EXPECT_FALSE(device->isHardwareError(-1));
    EXPECT_FALSE(device->isHardwareError(-8));
}

// The task passed to getResult does not choose the input. Loading a and asking with b still takes
// a's input and leaves the queue empty.
TEST(VexaFakeDeviceTest, AResultTakesTheOldestInput) {
    auto device = openDevice(quick());
    GraphPtr graph = makeTestGraph(1);
    ASSERT_EQ(0, device->allocateGraph(graph));
    auto a = makeTestTask(1, graph);
    auto b = makeTestTask(2, graph);
    ASSERT_EQ(0, device->loadTensor(a.get()));
    EXPECT_EQ(0, device->getResult(b.get()));
    EXPECT_EQ(0u, device->getQueuedTaskNum());
}

// With one slot and a 5-second wait, the second load blocks on the full queue. It goes in once the
// collector thread takes a result, so it succeeds instead of timing out.
TEST(VexaFakeDeviceTest, AWaitingInputGoesOnOnceAResultFreesASlot) {
    Settings s = quick();
    s.queueCapacity = 1;
    s.waitTimeoutMs = 5000;
    auto device = openDevice(s);
    GraphPtr graph = makeTestGraph(1);
    ASSERT_EQ(0, device->allocateGraph(graph));
    auto task = makeTestTask(1, graph);
    ASSERT_EQ(0, device->loadTensor(task.get()));
    // The sleep lets the main thread's second load reach the wait on the full queue before the
    // slot is freed.
    std::thread collector([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(0, device->getResult(task.get()));
    });
    EXPECT_EQ(0, device->loadTensor(task.get()));
    collector.join();
    // One input went in, one came out and one more went in, so a single entry remains.
    EXPECT_EQ(1u, device->getQueuedTaskNum());
}

// Each operation sleeps at least its mean when the spread is fixed; a
// negative mean stands for the default. Upper bounds are loose on purpose.
TEST(VexaFakeDeviceTest, LatenciesFollowTheSettings) {
    struct Case {
        int allocMs, loadMs, resultMs;
        int minAllocMs, minLoadMs, minResultMs;
    };
    // Negative means ask for the defaults. The second row holds them to at least 5, 5 and 10 ms
    // for allocation, load and result.
    const Case cases[] = {
        {30, 20, 40, 30, 20, 40},
        {-1, -1, -1, 5, 5, 10},
    };
    for (const Case& c : cases) {
        Settings s = quick();
        s.allocGraphLatencyMs = c.allocMs;
        s.loadTensorLatencyMs = c.loadMs;
        s.getResultLatencyMs = c.resultMs;
        auto device = openDevice(s);
        GraphPtr graph = makeTestGraph(1);
        auto task = makeTestTask(1, graph);
        // Each operation is timed on its own, with start taken afresh before each call, so one
        // slow step does not inflate the next.
        auto start = std::chrono::steady_clock::now();
        ASSERT_EQ(0, device->allocateGraph(graph));
        const long alloc = elapsedMs(start);
        start = std::chrono::steady_clock::now();
        ASSERT_EQ(0, device->loadTensor(task.get()));
        const long load = elapsedMs(start);
        start = std::chrono::steady_clock::now();
        ASSERT_EQ(0, device->getResult(task.get()));
        const long result = elapsedMs(start);
        EXPECT_GE(alloc, c.minAllocMs);
        EXPECT_GE(load, c.minLoadMs);
        EXPECT_GE(result, c.minResultMs);
        EXPECT_LT(alloc + load + result, 5000);
        // The result's time is recorded on the graph.
        EXPECT_GE(graph->getAvgInferTime(), static_cast<float>(c.minResultMs));
    }
}

// Draws stay near the mean; a spread that is not a positive number gives the
// mean itself and never reaches the distribution.
TEST(VexaFakeDeviceTest, LatencyDraws) {
    // Each row gives the spread and the range every one of 200 draws must fall in around a mean of
    // 10 ms. A spread of 1 stays within 5 to 15. Zero, negative, NaN and infinite spreads must
    // return exactly 10.
    struct Case {
        double stddev;
        long low, high;
    };
    const Case cases[] = {
        {1.0, 5, 15},
        {0.0, 10, 10},
        {-2.0, 10, 10},
        {std::numeric_limits<double>::quiet_NaN(), 10, 10},
        {std::numeric_limits<double>::infinity(), 10, 10},
    };
    for (const Case& c : cases) {
        Settings s = quick();
        s.loadTensorLatencyMs = 10;
        s.latencyStddev = c.stddev;
        VexaFakeDevice device("Fake0", s);
        for (int i = 0; i < 200; ++i) {
            // nextLatencyMs only draws a number and does not sleep, so the 200 draws run without
            // delay.
            const long ms = device.nextLatencyMs(Op::LoadTensor);
            ASSERT_GE(ms, c.low) << c.stddev;
            ASSERT_LE(ms, c.high) << c.stddev;
        }
    }
}

// Each clone starts from the master's engine as it stands when cloned. After the master has drawn
// once, two clones still yield identical twenty-draw sequences, and each clone carries the
// master's corrected settings.
TEST(VexaFakeDeviceTest, ClonesOfOneMasterDrawTheSameLatencies) {
    Settings s = quick();
    s.getResultLatencyMs = 1000;
    s.latencyStddev = 100;
    auto master = std::make_shared<VexaFakeDevice>("Fake0", s);
    master->nextLatencyMs(Op::GetResult);  // the engine has moved on since it was seeded
    auto a = std::static_pointer_cast<VexaFakeDevice>(master->clone());
    auto b = std::static_pointer_cast<VexaFakeDevice>(master->clone());
    std::vector<long> first;
    std::vector<long> second;
    for (int i = 0; i < 20; ++i) {
        first.push_back(a->nextLatencyMs(Op::GetResult));
        second.push_back(b->nextLatencyMs(Op::GetResult));
    }
    EXPECT_EQ(first, second);
    // Drawn, not one value: two draws alike now and then, twenty never.
    EXPECT_GT(std::set<long>(first.begin(), first.end()).size(), 1u);
    // The corrected capacity of 2 and the 0-second wait from quick() survive cloning.
    EXPECT_EQ(2u, a->getQueueCapacity());
    EXPECT_EQ(0, a->getWaitTimeoutSeconds());
}

// Before any update the reading is 0. After each update it lies between 45 and about 95 degrees.
// The throttling level is 1 at 85 degrees or more and 0 below. The 0.001 allows for float rounding
// at the top.
TEST(VexaFakeDeviceTest, TemperatureStaysInRange) {
    VexaFakeDevice device("Fake0", quick());
    EXPECT_EQ(0.0f, device.getThermal());
    for (int i = 0; i < 2000; ++i) {
        ASSERT_EQ(0, device.updateThermal());
        const float degrees = device.getThermal();
        ASSERT_GE(degrees, 45.0f);
        // The tolerance keeps a reading stored as a float just above 94.99 from failing.
        ASSERT_LE(degrees, 94.99f + 0.001f);
        ASSERT_EQ(degrees >= 85.0f ? 1 : 0, device.getThermalThrottlingLevel()) << degrees;
    }
}

// A clone of an opened master is itself open. Allocating through the clone gives makeTestGraph(1)
// a memory need of 10 and lists the device in both the cached and running sets. The master reports
// 0 used of 512 throughout.
TEST(VexaFakeDeviceTest, GraphsAreListedOnTheDeviceWhileAllocated) {
    auto master = openDevice(quick(), "Fake3");
    GraphPtr graph = makeTestGraph(1);
    std::shared_ptr<VexaDeviceBase> clone = master->clone();
    ASSERT_TRUE(clone->isOpened());
    ASSERT_EQ(0, clone->allocateGraph(graph));
    EXPECT_EQ(10u, graph->getMemReq());
    EXPECT_EQ(1u, graph->getCachedDeviceNum());
    EXPECT_EQ(1u, graph->getRunningDeviceNum());
    EXPECT_EQ(0, master->getMemoryUsed());
    EXPECT_EQ(512, master->getMemoryTotal());
    // Released with keepCached, a simulated device still keeps nothing.
    ASSERT_EQ(0, clone->deallocateGraph(graph, true));
    EXPECT_EQ(0u, graph->getCachedDeviceNum());
    ASSERT_EQ(0, clone->allocateGraph(graph));
    EXPECT_EQ(1u, graph->getCachedDeviceNum());
    // A clone deleted while it holds the graph takes its name off it.
    clone.reset();
    EXPECT_EQ(0u, graph->getCachedDeviceNum());
    EXPECT_EQ(0u, graph->getRunningDeviceNum());
}

// Reset before opening gives DEVICE_NOT_FOUND, and a second open gives DEVICE_ALREADY_OPENED.
// Reset of an open device succeeds and leaves it usable, so closing it afterwards marks it closed.
TEST(VexaFakeDeviceTest, ResetOfAnOpenDeviceSucceeds) {
    VexaFakeDevice device("Fake0", quick());
    EXPECT_EQ(vexa::VEXA_ERROR_DEVICE_NOT_FOUND, device.resetDevice());
    ASSERT_EQ(0, device.openDevice());
    EXPECT_EQ(vexa::VEXA_ERROR_DEVICE_ALREADY_OPENED, device.openDevice());
    EXPECT_EQ(0, device.resetDevice());
    device.closeDevice();
    EXPECT_FALSE(device.isOpened());
}

// The static call ignores the null buffer and answers from a fixed table of sizes for info kinds 0
// to 4. Kind 5 is rejected as an invalid parameter and leaves out at the 7 it held.
TEST(VexaFakeDeviceTest, GraphInfoSizes) {
    const size_t expected[] = {36000, 4000, 300, 120, 104};
    for (int part = 0; part < 5; ++part) {
        size_t out = 0;
        EXPECT_EQ(0, VexaFakeDevice::getGraphInfo(nullptr, 0, static_cast<vexa::VexaGraphInfo>(part), out));
        EXPECT_EQ(expected[part], out) << part;
    }
    size_t out = 7;
    EXPECT_EQ(vexa::VEXA_ERROR_INVALID_PARAMETER,
              VexaFakeDevice::getGraphInfo(nullptr, 0, static_cast<vexa::VexaGraphInfo>(5), out));
    EXPECT_EQ(7u, out);
}

// Each JSON key fills the Settings field of the same meaning. The latencies, spread, capacity and
// wait arrive as given, uncorrected at this stage. debug_process.device set to "on" turns on
// debugProcess.
TEST(VexaFakeDeviceTest, SettingsComeFromTheConfiguration) {
    vexa_test::TempDir dir;
    vexa::ServiceConfigParser config(dir.path());
    ASSERT_TRUE(config.appendConfigFile(dir.write("c.json", R"({
        "fake_device_settings": {"alloc_graph_latency": 7, "load_tensor_latency": 8, "get_result_latency": 9,
                                 "latency_distribution_stddev": 0.5, "queue_capacity": 3, "wait_timeout": 4000},
        "debug_settings": {"debug_process": {"device": "on"}}})"),
                                        true));
    const Settings s = Settings::fromConfig(config);
    EXPECT_EQ(7, s.allocGraphLatencyMs);
    EXPECT_EQ(8, s.loadTensorLatencyMs);
    EXPECT_EQ(9, s.getResultLatencyMs);
    EXPECT_EQ(0.5, s.latencyStddev);
    EXPECT_EQ(3, s.queueCapacity);
    EXPECT_EQ(4000, s.waitTimeoutMs);
    EXPECT_TRUE(s.debugProcess);
}

// The device statics follow fake_device_settings.enable_fake_device.
TEST(VexaDeviceStaticsTest, SimulatedMode) {
    // Once the configuration enables simulated mode with 5 devices, the count is written through
    // the pointer. A null pointer is also accepted and still gives true.
    useServiceConfig(R"({"fake_device_settings": {"enable_fake_device": true, "fake_device_number": 5}})");
    int count = 0;
    EXPECT_TRUE(VexaDeviceBase::isFakeDeviceModeEnabled(&count));
    EXPECT_EQ(5, count);
    EXPECT_TRUE(VexaDeviceBase::isFakeDeviceModeEnabled(nullptr));

    // In simulated mode create builds a fake device with the given name, not yet opened.
    std::shared_ptr<VexaDeviceBase> device = VexaDeviceBase::create("Fake1");
    ASSERT_NE(nullptr, std::dynamic_pointer_cast<VexaFakeDevice>(device));
    EXPECT_EQ("Fake1", device->getName());
    EXPECT_FALSE(device->isOpened());

    size_t out = 0;
    // The static call is answered from the fake's table. The thermal size, 104, matches the last
    // entry of the table tested above.
    EXPECT_EQ(0, VexaDeviceBase::getGraphInfo(nullptr, 0, vexa::GRAPH_INFO_THERMAL_SIZE, out));
    EXPECT_EQ(104u, out);
    EXPECT_EQ(0, VexaDeviceBase::resetAllDevices());
}

// Each simulated device costs threads: the number is held to its range.
TEST(VexaDeviceStaticsTest, SimulatedDeviceNumberIsHeldToItsRange) {
    // Counts above kMaxFakeDevices are cut to it, and negative counts become 0. Only a count that
    // was changed writes a stdout line naming fake_device_number, and an in-range count writes
    // none.
    const int kMax = VexaDeviceBase::kMaxFakeDevices;
    const struct {
        int configured;
        int used;
    } cases[] = {{0, 0}, {1, 1}, {kMax, kMax}, {kMax + 1, kMax}, {100000, kMax}, {-5, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.configured);
        useServiceConfig(R"({"fake_device_settings": {"enable_fake_device": true, "fake_device_number": )" +
                         std::to_string(c.configured) + "}}");
        int count = -1;
        // stdout is captured so the test can check whether the correction was logged.
        testing::internal::CaptureStdout();
        EXPECT_TRUE(VexaDeviceBase::isFakeDeviceModeEnabled(&count));
        const std::string log = testing::internal::GetCapturedStdout();
        EXPECT_EQ(c.used, count);
        EXPECT_EQ(c.used != c.configured, log.find("fake_device_number") != std::string::npos) << log;
    }
}

// With simulated mode off, the call returns false and leaves count at -1. create builds the
// accelerator device kind. getGraphInfo does not use the fake table here: it fails and leaves out
// at 9.
TEST(VexaDeviceStaticsTest, WithoutSimulatedDevices) {
    useServiceConfig(R"({"fake_device_settings": {"enable_fake_device": false, "fake_device_number": 5}})");
    int count = -1;
    EXPECT_FALSE(VexaDeviceBase::isFakeDeviceModeEnabled(&count));
    EXPECT_EQ(-1, count);
    // The accelerator kind, over the device-access library.
    EXPECT_NE(nullptr, std::dynamic_pointer_cast<VexaKestriXDevice>(VexaDeviceBase::create("X")));
    size_t out = 9;
    EXPECT_NE(0, VexaDeviceBase::getGraphInfo("x", 1, vexa::GRAPH_INFO_INPUT_SIZE, out));
    EXPECT_EQ(9u, out);
}

}  // namespace
