// The service's ordered stop with simulated devices: once it returns, no
// device scheduler's thread, and no opening of a device, is left to call
// into the components that process exit destroys next (configuration, graph
// manager, result dispatcher, client manager).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "rudo/rudo_standin.h"
#include "rudo/rudo_vexa.h"
#include "service/src/InfoPrinter.h"
#include "service/src/MessageDispatcher.h"
#include "service/src/ServiceAssembly.h"
#include "service/src/ServiceConfigParser.h"
#include "tests/common/TempDir.h"
#include "tests/common/TestWait.h"
#include "tests/common/ThreadCount.h"
#include "utils/Singleton.h"

namespace {

using vexa::MessageDispatcher;
using vexa::Singleton;

// The service is assembled once per process: each test here needs a process
// of its own, as ctest gives it.
bool serviceAssembledBefore() {
    static bool assembled = false;
    const bool before = assembled;
    assembled = true;
    return before;
}

// Assembles the service with `config` (JSON), its sockets in `dir`.
MessageDispatcher* assembleService(vexa_test::TempDir& dir, const std::string& config) {
    std::string file = dir.write("service.config", config);
    EXPECT_TRUE(Singleton<vexa::ServiceConfigParser>::instance()->appendConfigFile(file, true));
    MessageDispatcher::setSocketPath(dir.path() + "/service.sock");
    vexa::InfoPrinter::setSnapshotSocketPath(dir.path() + "/snapshot.sock");
    return vexa::ServiceAssembly::messageDispatcher();
}

TEST(ServiceStopTest, NoDeviceSchedulerThreadOutlivesTheStop) {
    if (serviceAssembledBefore()) {
        GTEST_SKIP() << "the service was assembled by another test of this process; run each test alone";
    }
    vexa_test::TempDir dir;
    // Two devices for the graph mapper and one each for the stream and bypass
    // schedulers, each planning every few milliseconds, the mapper printing
    // each pass, and idle devices refreshed as often.
    testing::internal::CaptureStdout();
    MessageDispatcher* dispatcher = assembleService(dir, R"({
        "service_settings": {"update_thermal_interval": 20},
        "fake_device_settings": {"enable_fake_device": true, "fake_device_number": 4},
        "scheduler_config": [{"subclass": 0, "stream_device_number": 1, "bypass_device_number": 1,
                              "device_schedule_interval": 5}],
        "debug_settings": {"debug_service": true, "debug_process": {"graph_mapper": "on"}}})");
    ASSERT_TRUE(dispatcher->isReady()) << testing::internal::GetCapturedStdout();
    EXPECT_TRUE(vexa_test::eventually([] { return vexa_test::threadsNamed("DS.Squeeze2") > 0; }));
    EXPECT_LT(0, vexa_test::threadsNamed("DS.Stream"));
    EXPECT_LT(0, vexa_test::threadsNamed("DS.ByPass"));

    dispatcher->stopService();
    // Whatever still plans after the stop meets the managers process exit
    // destroys.
    const bool gone = vexa_test::threadGone("DS.");
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(gone) << vexa_test::threadsNamed("DS.") << " scheduler thread(s) left";
}

// A stand-in device is reset under the service; the idle refresh meets it,
// the service resets it and opens it again, and every opening fails, so the
// opening waits its pause before the second attempt. The stop comes at a
// point of that pause (the parameter: ms after the opening began): once it
// returns, nothing opens or resets the device any more.
class ServiceStopDuringReopenTest : public testing::TestWithParam<int> {};

TEST_P(ServiceStopDuringReopenTest, NothingOpensOrResetsTheDeviceAfterTheStop) {
    if (serviceAssembledBefore()) {
        GTEST_SKIP() << "the service was assembled by another test of this process; run each test alone";
    }
    vexa_test::TempDir dir;
    ASSERT_EQ(0, rdStandinReload());
    testing::internal::CaptureStdout();
    MessageDispatcher* dispatcher = assembleService(dir, R"({
        "service_settings": {"update_thermal_interval": 20},
        "device_settings": {"device_vid": "0", "device_pid": "0"},
        "fake_device_settings": {"enable_fake_device": false}})");
    ASSERT_TRUE(dispatcher->isReady()) << testing::internal::GetCapturedStdout();
    rdStandinAddFailure("rdDeviceOpenBooted", "Fake0", 0, RD_ERROR);
    const int resetsBefore = rdStandinResetCount("Fake0");
    ASSERT_EQ(0, rdDeviceHWResetbyDeviceID(1));  // Fake0
    // The opening thread carries the device's name while it opens it.
    const bool opening = vexa_test::eventually([] { return vexa_test::threadsNamed("Fake0BOOT") > 0; });
    if (opening) {
        std::this_thread::sleep_for(std::chrono::milliseconds(GetParam()));
    }
    dispatcher->stopService();
    std::fputs("-- the stop returned --\n", stdout);
    std::fflush(stdout);
    const int openingAfterStop = vexa_test::threadsNamed("Fake0BOOT");
    const int resetsAtStop = rdStandinResetCount("Fake0");
    // Past the pause and a second attempt, had the opening gone on.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    const int resetsLater = rdStandinResetCount("Fake0");
    const std::string log = testing::internal::GetCapturedStdout();
    rdStandinClearFailures();
    ASSERT_TRUE(opening) << log;
    EXPECT_GT(resetsAtStop, resetsBefore) << log;  // the service's own reset
    EXPECT_EQ(0, openingAfterStop) << log;
    EXPECT_EQ(resetsAtStop, resetsLater) << log;
    const size_t stopped = log.find("-- the stop returned --");
    ASSERT_NE(std::string::npos, stopped) << log;
    EXPECT_EQ(std::string::npos, log.find("create worker on device(Fake0)", stopped)) << log;
}

// From the start of the pause to its end, where the second attempt begins.
INSTANTIATE_TEST_SUITE_P(PointsOfThePause, ServiceStopDuringReopenTest, testing::Values(0, 300, 700, 950, 990, 1000),
                         [](const testing::TestParamInfo<int>& info) { return std::to_string(info.param) + "ms"; });

}  // namespace
