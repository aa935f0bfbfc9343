// Devices that arrive after the start for a subclass that has no device
// manager: the manager is built then, as the start builds it, once per
// subclass, and never once the creator is stopping. Devices of a subclass
// that holds devices back for groups fill that reservation first.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>

#include <atomic>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "service/src/DeviceManager.h"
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

// Two simulated devices of subclass 0 at start; subclass 4 holds one device
// back for groups.
const char* const kLateConfig = R"({
    "fake_device_settings": {"enable_fake_device": true, "fake_device_number": 2},
    "scheduler_config": [{"subclass": 4, "vm_device_reserved": 1}]})";

// Only the name and the subclass are set; every other field of the event keeps its default.
vexa::DeviceDesc lateDevice(const std::string& name, int subclass) {
    vexa::DeviceDesc desc;
    desc.name = name;
    desc.subclass = subclass;
    return desc;
}

// The devices a manager serves, by name.
std::set<std::string> servedBy(const std::shared_ptr<vexa::DeviceManager>& manager) {
    // A null manager yields an empty set, so a polled comparison fails instead of dereferencing
    // null.
    std::set<std::string> names;
    if (manager == nullptr) {
        return names;
    }
    // queryDeviceStatus fills the shared status, and the set drops both the order of the devices
    // and any duplicate names.
    auto status = std::make_shared<vexa::VexaStatus>();
    manager->queryDeviceStatus(status);
    for (const vexa::VexaStatusDevice& device : status->devices) {
        names.insert(device.name);
    }
    return names;
}

// The search restarts one character after each match, so overlapping matches count: "aa" occurs
// twice in "aaa".
int occurrences(const std::string& text, const std::string& what) {
    int n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

class DeviceManagerCreatorLateTest : public testing::Test {
protected:
    void SetUp() override {
        // The file sits in dir_, which lives as long as the fixture, so the config outlasts this
        // call; each test appends it again.
        ASSERT_TRUE(Singleton<vexa::ServiceConfigParser>::instance()->appendConfigFile(
            dir_.write("creator.config", kLateConfig), true));
    }

    // Built on first use: the test may set up the bus before.
    DeviceManagerCreator* creator() { return vexa::ServiceAssembly::deviceManagerCreator(); }

    vexa_test::TempDir dir_;
};

TEST_F(DeviceManagerCreatorLateTest, ADeviceOfANewSubclassGetsItsManagerAndServes) {
    DeviceManagerCreator* devices = creator();
    // From the start, subclass 0 has a manager for its two devices, and subclass 3 has none.
    ASSERT_NE(nullptr, devices->getDeviceManagerByGroupTag("", 0));
    ASSERT_EQ(nullptr, devices->getDeviceManagerByGroupTag("", 3));

    // The capture spans only this one arrival, so the announcement in the log must come from
    // Late0; the manager's name carries the subclass number 3.
    testing::internal::CaptureStdout();
    devices->getDeviceMonitor().notifyPluginDevice(lateDevice("Late0", 3));
    std::string log = testing::internal::GetCapturedStdout();
    auto manager = devices->getDeviceManagerByGroupTag("", 3);
    ASSERT_NE(nullptr, manager) << log;
    EXPECT_NE(std::string::npos,
              log.find("New device manager(DeviceManager3) created with subclass(3) for arriving device Late0"))
        << log;
    EXPECT_EQ(3, manager->getSubclass());
    // A manager built for a subclass has an empty group tag, the same tag that
    // getDeviceManagerByGroupTag is given here.
    EXPECT_EQ("", manager->getGroupTag());
    EXPECT_EQ(manager, devices->getDeviceManagerByDeviceName("Late0", 3));
    // The device's joining is polled until the manager reports serving Late0 alone.
    EXPECT_TRUE(vexa_test::eventually([&] { return servedBy(manager) == std::set<std::string>{"Late0"}; }));

    // The next device of the subclass joins the same manager.
    devices->getDeviceMonitor().notifyPluginDevice(lateDevice("Late1", 3));
    // The lookup still returns the manager built for Late0, so no second manager was made for
    // subclass 3.
    EXPECT_EQ(manager, devices->getDeviceManagerByGroupTag("", 3));
    EXPECT_TRUE(vexa_test::eventually([&] { return servedBy(manager) == std::set<std::string>{"Late0", "Late1"}; }));
    // The start's manager is untouched.
    EXPECT_EQ((std::set<std::string>{"Fake0", "Fake1"}), servedBy(devices->getDeviceManagerByGroupTag("", 0)));
}

TEST_F(DeviceManagerCreatorLateTest, ASubclassThatHoldsDevicesBackFillsItsReservationFirst) {
    DeviceManagerCreator* devices = creator();
    vexa::DeviceMonitor& monitor = devices->getDeviceMonitor();
    testing::internal::CaptureStdout();
    // Held0 is the first device of subclass 4, whose reservation is 1, so it takes that one place
    // and no manager is built.
    monitor.notifyPluginDevice(lateDevice("Held0", 4));
    std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(std::string::npos, log.find("Device Held0 of subclass(4) arrived and is held back for device groups"))
        << log;
    EXPECT_EQ(nullptr, devices->getDeviceManagerByGroupTag("", 4)) << "the held-back device got a manager";

    // Unplugged and back, it stays held back.
    monitor.notifyPlugoutDevice(lateDevice("Held0", 4));
    monitor.notifyPluginDevice(lateDevice("Held0", 4));
    EXPECT_EQ(nullptr, devices->getDeviceManagerByGroupTag("", 4));

    // The reservation is full: the next device is served.
    monitor.notifyPluginDevice(lateDevice("Late4", 4));
    auto manager = devices->getDeviceManagerByGroupTag("", 4);
    ASSERT_NE(nullptr, manager);
    EXPECT_TRUE(vexa_test::eventually([&] { return servedBy(manager) == std::set<std::string>{"Late4"}; }));
    // The manager serves Late4 only; Held0 is not mapped to it.
    EXPECT_EQ(nullptr, devices->getDeviceManagerByDeviceName("Held0", 4)) << "the held-back device went to the manager";
    // Plugging Held0 in again while it is already held must not give it to the manager: the served
    // set stays {Late4}.
    monitor.notifyPluginDevice(lateDevice("Held0", 4));
    EXPECT_EQ((std::set<std::string>{"Late4"}), servedBy(manager));
}

TEST_F(DeviceManagerCreatorLateTest, DevicesArrivingTogetherShareOneManager) {
    DeviceManagerCreator* devices = creator();
    // Eight threads each plug in a device of its own, all of subclass 5, which has no manager yet.
    constexpr int kArrivals = 8;
    std::set<std::string> names;
    for (int i = 0; i < kArrivals; ++i) {
        names.insert("Race" + std::to_string(i));
    }
    testing::internal::CaptureStdout();
    // The threads spin on go so that, once it flips, the eight notify calls run as close together
    // as possible.
    std::atomic<bool> go{false};
    std::vector<std::thread> pluggers;
    for (const std::string& name : names) {
        // Each thread keeps its own copy of the name, while the monitor and the flag are shared by
        // reference.
        pluggers.emplace_back([&, name] {
            while (!go) {
                std::this_thread::yield();
            }
            devices->getDeviceMonitor().notifyPluginDevice(lateDevice(name, 5));
        });
    }
    go = true;
    for (std::thread& plugger : pluggers) {
        plugger.join();
    }
    auto manager = devices->getDeviceManagerByGroupTag("", 5);
    ASSERT_NE(nullptr, manager);
    // A longer limit than the default is given for all eight devices to be served.
    const bool served = vexa_test::eventually([&] { return servedBy(manager) == names; }, 30000);
    // The log is read after the wait, so it covers every creation during the arrivals; one
    // "created" line for subclass 5 shows that the race built a single manager.
    std::string log = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(served) << log;
    EXPECT_EQ(1, occurrences(log, "New device manager(DeviceManager5) created")) << log;
    for (const std::string& name : names) {
        // Each of the eight names must resolve to that one manager.
        EXPECT_EQ(manager, devices->getDeviceManagerByDeviceName(name, 5)) << name;
    }
}

TEST_F(DeviceManagerCreatorLateTest, APlugEventDuringOrAfterTheStopBuildsNothing) {
    DeviceManagerCreator* devices = creator();
    std::atomic<bool> stopped{false};
    std::atomic<int> sent{0};
    // New subclasses arrive one after the other while the stop runs.
    std::thread plugger([&] {
        // Each pass plugs in a device of a new subclass, 100, 101 and so on, until the flag is set
        // or subclass 400 is reached.
        for (int subclass = 100; !stopped && subclass < 400; ++subclass) {
            devices->getDeviceMonitor().notifyPluginDevice(lateDevice("Stop" + std::to_string(subclass), subclass));
            // sent holds the last subclass whose notify call has returned.
            sent = subclass;
        }
    });
    ASSERT_TRUE(vexa_test::eventually([&] { return sent.load() >= 102; }));
    devices->stop();
    std::set<int> built;
    // One subclass past sentAtStop is also checked, since the plugger may be inside the next
    // notify call when stop returns.
    const int sentAtStop = sent.load();
    for (int subclass = 100; subclass <= sentAtStop + 1; ++subclass) {
        if (devices->getDeviceManagerByGroupTag("", subclass) != nullptr) {
            built.insert(subclass);
        }
    }
    stopped = true;
    plugger.join();
    EXPECT_FALSE(built.empty()) << "no manager was built before the stop";
    // For every subclass sent, having a manager now must match having one right after the stop: a
    // mismatch means a manager was built afterwards.
    for (int subclass = 100; subclass <= sent.load() + 1; ++subclass) {
        EXPECT_EQ(built.count(subclass) > 0, devices->getDeviceManagerByGroupTag("", subclass) != nullptr)
            << "subclass " << subclass << " got a manager after the stop";
    }
    // With the plugger joined, a new subclass arriving after the stop must still get no manager.
    devices->getDeviceMonitor().notifyPluginDevice(lateDevice("After", 7));
    EXPECT_EQ(nullptr, devices->getDeviceManagerByGroupTag("", 7));
}

// A simulated bus with nothing on it: loads are refused saying that no
// accelerator is present, until one arrives.
TEST_F(DeviceManagerCreatorLateTest, ALoadWithNothingPresentSaysSoAndTheArrivingDeviceIsUsed) {
    // An empty bus file means the simulated bus starts with no device on it.
    const std::string bus = dir_.write("bus", "");
    // The variable is set only around the creator's first build and removed afterwards, so the
    // rest of the process does not see it.
    ASSERT_EQ(0, setenv(vexa::kSimulatedBusVariable, bus.c_str(), 1));
    DeviceManagerCreator* devices = creator();
    ASSERT_EQ(0, unsetenv(vexa::kSimulatedBusVariable));
    EXPECT_EQ(nullptr, devices->getDeviceManagerByGroupTag("", 0));

    // The graph's id 7 is the one quoted as graph(7) in the expected refusal.
    auto graph = std::make_shared<vexa::VexaGraph>(7, 1, nullptr, 0, "g", 0);
    testing::internal::CaptureStdout();
    EXPECT_FALSE(devices->enqueueLoadGraph(graph, {}));
    std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(std::string::npos, log.find("Error: no accelerator is present: graph(7) of subclass(0) is refused"))
        << log;
    // With nothing present, the refusal must use this message and not the message given when no
    // manager serves a subclass.
    EXPECT_EQ(std::string::npos, log.find("cannot find device manager")) << log;

    // The monitor reads the bus file: the device arrives as on hot plug.
    dir_.write("bus.next", "Fake1\n");
    // Writing to another name and renaming it over the bus file replaces the file in one step, so
    // the monitor never reads a half-written list.
    ASSERT_EQ(0, rename((dir_.path() + "/bus.next").c_str(), bus.c_str()));
    std::shared_ptr<vexa::DeviceManager> manager;
    // The lookup is polled, since the manager appears only once the monitor notices the new bus
    // content.
    ASSERT_TRUE(vexa_test::eventually([&] {
        manager = devices->getDeviceManagerByGroupTag("", 0);
        return manager != nullptr;
    }));
    EXPECT_TRUE(vexa_test::eventually([&] { return servedBy(manager) == std::set<std::string>{"Fake1"}; }));
}

}  // namespace
