// Real discovery that finds no accelerator of the configured ids says so at
// start, naming the ids and the keys to change.
#include <gtest/gtest.h>

#include <string>

#include "service/src/DeviceManagerCreator.h"
#include "service/src/ServiceAssembly.h"
#include "service/src/ServiceConfigParser.h"
#include "tests/common/TempDir.h"
#include "utils/Singleton.h"

namespace {

using vexa::DeviceManagerCreator;
using vexa::Singleton;

TEST(DeviceManagerCreatorNoDeviceTest, StartWarnsWithTheIdsToChange) {
    vexa_test::TempDir dir;
    // Simulated devices are off, so real discovery runs with these USB ids; the expected warning
    // quotes them exactly as written.
    std::string file = dir.write("creator.config", R"({
        "fake_device_settings": {"enable_fake_device": false},
        "device_settings": {"device_vid": "0xfffe", "device_pid": "0x1234"}})");
    ASSERT_TRUE(Singleton<vexa::ServiceConfigParser>::instance()->appendConfigFile(file, true));
    testing::internal::CaptureStdout();
    DeviceManagerCreator* creator = vexa::ServiceAssembly::deviceManagerCreator();
    std::string log = testing::internal::GetCapturedStdout();
    // Nothing matched, so no manager exists for subclass 0.
    EXPECT_EQ(nullptr, creator->getDeviceManagerByGroupTag("", 0));
    // The warning names both ids and the two keys, device_vid and device_pid, that would have to
    // change.
    EXPECT_NE(std::string::npos,
              log.find("Warn: no accelerator matches the USB ids vid=0xfffe pid=0x1234; set device_settings.device_vid "
                       "and device_settings.device_pid in vexa_service.config"))
        << log;
}

}  // namespace
