// The running service's periodic status lines and its snapshot socket.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "protocol/vexa_message.pb.h"
#include "tests/common/RawClient.h"
#include "tests/common/SnapshotReader.h"
#include "tests/common/TestWait.h"
#include "tests/e2e/support/ServiceTest.h"

namespace {

using Clock = std::chrono::steady_clock;
using vexa_test::RawClient;
using vexa_test::SnapshotReader;

const char* const kSnapshotSocket = "/var/tmp/vexa_snapshot.sock";

class StatusSnapshotE2eTest : public e2e::ServiceTest {
protected:
    // Simulated devices with `infoPrinter` as debug_settings.info_printer.
    void startWithPrints(const std::string& infoPrinter) {
        harness_.writeServiceConfig(
            "{\n"
            "  \"service_settings\": { \"kindler_boot_timeout_sec\": 3 },\n"
            "  \"fake_device_settings\": { \"enable_fake_device\": true, \"fake_device_number\": 2 },\n"
            "  \"security_settings\": { \"user_group\": \"users\" },\n"
            "  \"debug_settings\": { \"debug_service\": true, \"info_printer\": { " +
            infoPrinter + " } }\n}\n");
        ASSERT_TRUE(harness_.start({}));
        ASSERT_TRUE(harness_.waitForLog(kReadyLine, kServiceTimeoutMs)) << logTail();
    }

    static std::string allPrintsOn() {
        return "\"print_interval\": 1000, \"memory_usage\": \"on\", \"graph_fps\": \"on\", "
               "\"client_fps\": \"on\", \"device_fps\": \"on\", \"device_utilization\": \"on\", "
               "\"device_snapshot_mode\": \"base\", \"client_snapshot_mode\": \"base\", "
               "\"graph_snapshot_mode\": \"base\"";
    }

    static long statmPages(pid_t pid, int field) {
        std::ifstream in("/proc/" + std::to_string(pid) + "/statm");
        long value = -1;
        for (int i = 0; i <= field && in >> value; ++i) {
        }
        return value;
    }
};

TEST_F(StatusSnapshotE2eTest, PeriodicLinesAppearWithSwitchesOn) {
    startWithPrints(allPrintsOn());
    RawClient client;
    ASSERT_TRUE(client.connect());
    ASSERT_NE(0u, client.registerClient("printed"));
    EXPECT_TRUE(harness_.waitForLog("ClientSnapshot(RegularPrint):", 10000)) << logTail();
    EXPECT_TRUE(harness_.waitForLog("Service Memory Status (KB): VIRT = ", 10000)) << logTail();
    EXPECT_TRUE(harness_.waitForLog("GraphFps(count=0):", 10000)) << logTail();
    EXPECT_TRUE(harness_.waitForLog("ClientFps(count=", 10000)) << logTail();
    // Printed again each interval.
    EXPECT_TRUE(vexa_test::eventually(
        [&] { return harness_.countInLog("Service Memory Status (KB)") >= 2; }, 10000))
        << logTail();
}

TEST_F(StatusSnapshotE2eTest, NoPeriodicLinesWithSwitchesOff) {
    startWithPrints("\"print_interval\": 1000");
    RawClient client;
    ASSERT_TRUE(client.connect());
    ASSERT_NE(0u, client.registerClient("not printed"));
    // Three intervals pass; a reader's frame shows the service is running.
    SnapshotReader reader(kSnapshotSocket);
    ASSERT_TRUE(reader.connected());
    vexa::InfoPackage package;
    ASSERT_TRUE(reader.readFrame(&package, 1000));
    std::this_thread::sleep_for(std::chrono::milliseconds(3000));
    std::string log = harness_.log();
    for (const char* text : {"Service Memory Status", "GraphFps(", "GraphSnapshot(", "ClientFps(", "DeviceFps(",
                             "DeviceUtilization(", "DeviceSnapshot(", "ClientSnapshot("}) {
        EXPECT_EQ(std::string::npos, log.find(text)) << text;
    }
}

TEST_F(StatusSnapshotE2eTest, ReaderGetsAPackageAtOnceThenOnePerPeriod) {
    startWithPrints("");
    SnapshotReader reader(kSnapshotSocket);
    ASSERT_TRUE(reader.connected());
    auto start = Clock::now();
    vexa::InfoPackage package;
    ASSERT_TRUE(reader.readFrame(&package, 1000)) << logTail();
    ASSERT_TRUE(package.has_memory());
    EXPECT_GT(package.memory().total_mib(), 0u);
    EXPECT_GT(package.memory().resident_mib() + package.memory().virtual_mib(), 0u);
    // The next one after the 5 s period, loosely.
    ASSERT_TRUE(reader.readFrame(&package, 9000)) << logTail();
    EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count(), 3000);
}

TEST_F(StatusSnapshotE2eTest, TenReadersOneNeverReadingKeepTheServiceResponsive) {
    startWithPrints("");
    std::vector<std::unique_ptr<SnapshotReader>> readers;
    for (int i = 0; i < 10; ++i) {
        readers.push_back(std::make_unique<SnapshotReader>(kSnapshotSocket));
        ASSERT_TRUE(readers.back()->connected());
    }
    std::atomic<int> frames{0};
    std::vector<std::thread> threads;
    // Reader 0 never reads.
    for (int i = 1; i < 10; ++i) {
        threads.emplace_back([&, i] {
            vexa::InfoPackage package;
            for (int k = 0; k < 2 && readers[i]->readFrame(&package, 12000); ++k) {
                frames.fetch_add(1);
            }
        });
    }
    RawClient client;
    ASSERT_TRUE(client.connect());
    EXPECT_NE(0u, client.registerClient("status-e2e")) << logTail();
    for (std::thread& t : threads) {
        t.join();
    }
    EXPECT_EQ(18, frames.load()) << logTail();
    // Still answering after the periodic writes.
    RawClient second;
    ASSERT_TRUE(second.connect());
    EXPECT_NE(0u, second.registerClient("status-e2e-2")) << logTail();
}

TEST_F(StatusSnapshotE2eTest, MemoryLineAgreesWithProc) {
    startWithPrints("\"print_interval\": 1000, \"memory_usage\": \"on\"");
    ASSERT_TRUE(harness_.waitForLog("Service Memory Status (KB)", 10000)) << logTail();
    long pageKib = sysconf(_SC_PAGESIZE) / 1024;
    long virtKib = statmPages(harness_.pid(), 0) * pageKib;
    long resKib = statmPages(harness_.pid(), 1) * pageKib;
    std::smatch match;
    std::string log = harness_.log();
    std::regex line("VIRT = (\\d+), RES = (\\d+), SHR = (\\d+), TOTAL = (\\d+)");
    ASSERT_TRUE(std::regex_search(log, match, line));
    long loggedVirt = std::stol(match[1]);
    long loggedRes = std::stol(match[2]);
    long loggedTotal = std::stol(match[4]);
    // Loosely: the process grows a little between the two readings.
    EXPECT_GT(loggedVirt, virtKib / 2);
    EXPECT_LT(loggedVirt, virtKib * 2);
    EXPECT_GT(loggedRes, resKib / 4);
    EXPECT_LT(loggedRes, resKib * 4);
    std::ifstream meminfo("/proc/meminfo");
    std::string label;
    long totalKib = 0;
    meminfo >> label >> totalKib;
    EXPECT_EQ(totalKib, loggedTotal);
}

}  // namespace
