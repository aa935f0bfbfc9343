// More devices held back than present: the reservation is ignored with an
// error line and every device goes to the subclass manager.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "service/src/DeviceManager.h"
#include "service/src/DeviceManagerCreator.h"
#include "service/src/ServiceAssembly.h"
#include "service/src/ServiceConfigParser.h"
#include "tests/common/TempDir.h"
#include "utils/Singleton.h"

namespace {

using vexa::DeviceManagerCreator;
using vexa::Singleton;

TEST(DeviceManagerCreatorOverReservedTest, TheReservationIsIgnored) {
    vexa_test::TempDir dir;
    // Six devices are held back, one more than the five present, so the reservation cannot be met.
    std::string file = dir.write("creator.config", R"({
        "fake_device_settings": {"enable_fake_device": true, "fake_device_number": 5},
        "scheduler_config": [{"subclass": 0, "vm_device_reserved": 6}]})");
    ASSERT_TRUE(Singleton<vexa::ServiceConfigParser>::instance()->appendConfigFile(file, true));
    testing::internal::CaptureStdout();
    DeviceManagerCreator* creator = vexa::ServiceAssembly::deviceManagerCreator();
    std::string log = testing::internal::GetCapturedStdout();
    // The error line announces that the reservation setting will be ignored for subclass 0.
    EXPECT_NE(std::string::npos,
              log.find("Error: Not enough devices for vm users: subclass(0).\nRecheck vexa_service.config. Or will "
                       "ignore vm device setting"))
        << log;
    // After ignoring the reservation, the one subclass manager is announced with deviceCount(5),
    // every simulated device.
    EXPECT_NE(std::string::npos,
              log.find("New device manager(DeviceManager0) created with subclass(0), deviceCount(5)"))
        << log;
    auto manager = creator->getDeviceManagerByGroupTag("", 0);
    ASSERT_NE(nullptr, manager);
    // getDeviceNames lists all five devices in order, with none held back.
    EXPECT_EQ((std::vector<std::string>{"Fake0", "Fake1", "Fake2", "Fake3", "Fake4"}), manager->getDeviceNames());
    // Looking up by device name reaches the same manager, so Fake0 is served and not held back.
    EXPECT_EQ(manager, creator->getDeviceManagerByDeviceName("Fake0", 0));
}

}  // namespace
