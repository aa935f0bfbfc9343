// Every simulated device held back for groups: no subclass manager, so a
// graph without a group tag finds no device manager.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "service/src/DeviceManagerCreator.h"
#include "service/src/ServiceAssembly.h"
#include "service/src/ServiceConfigParser.h"
#include "service/src/VexaGraph.h"
#include "service/src/VexaStatus.h"
#include "tests/common/TempDir.h"
#include "tests/common/TestWait.h"
#include "utils/DeviceMonitor.h"
#include "utils/Singleton.h"

namespace {

using vexa::DeviceManagerCreator;
using vexa::Singleton;

// Five simulated devices, all held back for groups.
void loadAllReservedConfig() {
    // The config file is written into a directory local to this helper, so it has to be appended,
    // and checked, before the helper returns.
    vexa_test::TempDir dir;
    std::string file = dir.write("creator.config", R"({
        "fake_device_settings": {"enable_fake_device": true, "fake_device_number": 5},
        "scheduler_config": [{"subclass": 0, "vm_device_reserved": 5}]})");
    // A failing ASSERT here only returns from this void helper, which is why each caller wraps the
    // call in ASSERT_NO_FATAL_FAILURE.
    ASSERT_TRUE(Singleton<vexa::ServiceConfigParser>::instance()->appendConfigFile(file, true));
}

TEST(DeviceManagerCreatorAllReservedTest, NoSubclassManagerAndLoadsAreRefused) {
    ASSERT_NO_FATAL_FAILURE(loadAllReservedConfig());
    // Capture wraps only the creator's construction, so the log checked below holds just what this
    // build prints.
    testing::internal::CaptureStdout();
    DeviceManagerCreator* creator = vexa::ServiceAssembly::deviceManagerCreator();
    std::string log = testing::internal::GetCapturedStdout();
    // Five devices with five held back leaves 5 - 5 = 0 for subclass 0, so no manager may be
    // announced at all.
    EXPECT_EQ(std::string::npos, log.find("New device manager(")) << log;
    EXPECT_EQ(nullptr, creator->getDeviceManagerByGroupTag("", 0));
    // None of the five simulated names may be mapped to a manager of subclass 0.
    for (int i = 0; i < 5; ++i) {
        std::string name = "Fake" + std::to_string(i);
        EXPECT_EQ(nullptr, creator->getDeviceManagerByDeviceName(name, 0)) << name << " is not free";
    }

    // The graph has no data and size 0; it is only used to exercise the lookup of a manager for
    // subclass 0.
    auto graph = std::make_shared<vexa::VexaGraph>(1, 1, nullptr, 0, "g", 0);
    testing::internal::CaptureStdout();
    // Load and unload both return false, and the captured log must name subclass(0) as the one
    // that has no manager.
    EXPECT_FALSE(creator->enqueueLoadGraph(graph, {}));
    EXPECT_FALSE(creator->enqueueUnloadGraph(graph, {}));
    log = testing::internal::GetCapturedStdout();
    EXPECT_NE(std::string::npos, log.find("Error: cannot find device manager with subclass(0)")) << log;
}

// The reservation is full: held-back devices that come and go stay held
// back, and a device beyond them gets the subclass manager, built then.
TEST(DeviceManagerCreatorAllReservedTest, ADeviceBeyondTheReservationGetsTheSubclassManager) {
    ASSERT_NO_FATAL_FAILURE(loadAllReservedConfig());
    DeviceManagerCreator* creator = vexa::ServiceAssembly::deviceManagerCreator();
    // Notifying the creator's own monitor stands in for a device being unplugged or plugged in.
    vexa::DeviceMonitor& monitor = creator->getDeviceMonitor();
    vexa::DeviceDesc held;
    held.name = "Fake0";
    // Fake0 is one of the five held back: after leaving and returning it still counts toward the
    // full reservation and gets no manager.
    monitor.notifyPlugoutDevice(held);
    monitor.notifyPluginDevice(held);
    EXPECT_EQ(nullptr, creator->getDeviceManagerByGroupTag("", 0)) << "a held-back device got a manager";

    // Fake5 is a sixth device; with the five reserved places taken it is the first one left over
    // for subclass 0.
    vexa::DeviceDesc extra;
    extra.name = "Fake5";
    monitor.notifyPluginDevice(extra);
    auto manager = creator->getDeviceManagerByGroupTag("", 0);
    ASSERT_NE(nullptr, manager);
    EXPECT_EQ(manager, creator->getDeviceManagerByDeviceName("Fake5", 0));
    EXPECT_EQ(nullptr, creator->getDeviceManagerByDeviceName("Fake0", 0)) << "a held-back device went to the manager";
    // The manager's status is polled until it lists exactly one device, Fake5, rather than being
    // read only once.
    EXPECT_TRUE(vexa_test::eventually([&] {
        auto status = std::make_shared<vexa::VexaStatus>();
        manager->queryDeviceStatus(status);
        return status->devices.size() == 1 && status->devices.front().name == "Fake5";
    }));
}

}  // namespace
