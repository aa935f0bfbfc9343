// The service's ordered stop with simulated devices: once it returns, no
// device scheduler's thread is left to call into the components that process
// exit destroys next (graph manager, result dispatcher, client manager).
#include <gtest/gtest.h>

#include <string>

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

TEST(ServiceStopTest, NoDeviceSchedulerThreadOutlivesTheStop) {
    vexa_test::TempDir dir;
    // Two devices for the graph mapper and one each for the stream and bypass
    // schedulers, each planning every few milliseconds, the mapper printing
    // each pass, and idle devices refreshed as often.
    std::string file = dir.write("stop.config", R"({
        "service_settings": {"update_thermal_interval": 20},
        "fake_device_settings": {"enable_fake_device": true, "fake_device_number": 4},
        "scheduler_config": [{"subclass": 0, "stream_device_number": 1, "bypass_device_number": 1,
                              "device_schedule_interval": 5}],
        "debug_settings": {"debug_service": true, "debug_process": {"graph_mapper": "on"}}})");
    ASSERT_TRUE(Singleton<vexa::ServiceConfigParser>::instance()->appendConfigFile(file, true));
    MessageDispatcher::setSocketPath(dir.path() + "/service.sock");
    vexa::InfoPrinter::setSnapshotSocketPath(dir.path() + "/snapshot.sock");

    testing::internal::CaptureStdout();
    MessageDispatcher* dispatcher = vexa::ServiceAssembly::messageDispatcher();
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

}  // namespace
