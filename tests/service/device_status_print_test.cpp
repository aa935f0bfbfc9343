// The device manager's periodic prints over simulated devices: which blocks
// appear for which switches, in which layout.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "service/src/DeviceManager.h"
#include "tests/common/FakeTaskManager.h"
#include "tests/common/WorkerTestHelpers.h"

namespace {

using vexa::DeviceManager;

// Builds the service config for one case: fake devices with 1 ms latencies and no spread, thermal
// update interval 0, at most 2 cached graphs, fps and utilization prints on, the snapshot mode and
// style spliced in, and one scheduler entry for `subclass` scheduling every 50 ms.
std::string printConfig(int subclass, const std::string& mode, const std::string& style) {
    return R"({"fake_device_settings": {"enable_fake_device": true, "alloc_graph_latency": 1,
                "load_tensor_latency": 1, "get_result_latency": 1, "latency_distribution_stddev": 0},
              "service_settings": {"update_thermal_interval": 0, "max_cached_graph_number": 2},
              "debug_settings": {"info_printer": {"device_fps": "on", "device_utilization": "on",
                 "device_snapshot_mode": ")" +
           mode + R"(", "device_snapshot_style": ")" + style + R"("}},
              "scheduler_config": [{"subclass": )" +
           std::to_string(subclass) + R"(, "device_schedule_interval": 50}]})";
}

// Counts matches, overlapping ones included, because each search resumes one past the last match:
// "aa" in "aaa" gives 2.
size_t count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++n;
    }
    return n;
}

TEST(DeviceStatusPrintTest, BlocksAndLayoutFollowTheSwitches) {
    struct Case {
        std::string mode, style;
        std::vector<std::string> present;
        std::vector<std::string> absent;
    };
    // Each case gives a snapshot mode and style, the text the log must hold and the text it must
    // not. "Table" selects the "key: value" layout, "FULL" adds the cached-graph rows, and "none"
    // drops the snapshot block.
    const std::vector<Case> cases = {
        {"base",
         "table",
         {"| deviceId    | ", "| scheduler   | squeeze", "+-------------+-------------------+"},
         {"cacheGraph", "|    deviceId: "}},
        {"FULL", "table", {"| cacheGraph0 | ", "| cacheGraph1 | "}, {"|    deviceId: "}},
        {"base",
         "Table",
         {"|    deviceId: ", "|   scheduler: squeeze", "+--------------------------------+"},
         {"| deviceId    |"}},
        {"none", "table", {}, {"DeviceSnapshot("}},
    };
    // Pre-incremented in the loop, so the cases use subclasses 901 to 904, one per case; the
    // snapshot header is checked against it.
    int subclass = 900;
    for (const Case& c : cases) {
        // Set before the manager is made, so the manager reads this case's switches.
        vexa_test::useServiceConfig(printConfig(++subclass, c.mode, c.style));
        vexa_test::FakeTaskManager tm;
        DeviceManager::Collaborators with;
        with.loadDone = [](vexa::GraphPtr, int) {};
        with.unloadDone = [](vexa::GraphPtr) {};
        with.workThread.tasks = &tm;
        auto manager = std::make_shared<DeviceManager>("DeviceManagerPrint", "", with);
        manager->setDeviceList(subclass, {"Fake0", "Fake1"});
        // Stdout is captured only around one print pass, so each block is expected exactly once.
        testing::internal::CaptureStdout();
        manager->onPrintInfo();
        std::string log = testing::internal::GetCapturedStdout();
        manager.reset();
        tm.drainHooks();
        const std::string label = c.mode + "/" + c.style;
        // The fps and utilization blocks print whatever the snapshot mode, with one line per
        // device, two here.
        EXPECT_EQ(1u, count(log, "DeviceFps(count=2):\n")) << label << log;
        EXPECT_EQ(2u, count(log, "@NoGraph].Fps = 0.0\n")) << label << log;
        EXPECT_EQ(1u, count(log, "DeviceUtilization(count=2):\n")) << label << log;
        EXPECT_EQ(2u, count(log, "@] = ")) << label << log;
        if (c.mode != "none") {
            EXPECT_EQ(1u, count(log, "DeviceSnapshot(subclass=" + std::to_string(subclass) + "):\n")) << label;
        }
        for (const std::string& part : c.present) {
            EXPECT_NE(std::string::npos, log.find(part)) << label << ": " << part << "\n" << log;
        }
        for (const std::string& part : c.absent) {
            EXPECT_EQ(std::string::npos, log.find(part)) << label << ": " << part << "\n" << log;
        }
    }
    // Turns the three prints back off for any later test in the same process.
    vexa_test::useServiceConfig(R"({"debug_settings": {"info_printer": {"device_fps": "off",
        "device_utilization": "off", "device_snapshot_mode": "none"}}})");
}

}  // namespace
