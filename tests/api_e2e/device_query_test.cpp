// Device, group and status-query operations of the public API against the
// installed service on simulated devices, and the device check that needs
// no service.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "rudo/rudo_standin.h"
#include "tests/api_e2e/support/ClientEnvironment.h"
#include "tests/api_e2e/support/InferenceSetup.h"
#include "tests/common/TestWait.h"
#include "tests/e2e/support/ServiceHarness.h"
#include "vexa/VexaApi.h"

namespace {

using vexa::GroupDeviceParams;
using vexa::VexaClient;
using vexa::VexaQuery;
using vexa_api_e2e::ClientEnvironment;

// Three simulated devices of subclass 0, two of them held back for groups.
std::string reservedDeviceConfig() {
    // SetUp writes this config before any test connects: three simulated devices, two of them held
    // back for groups in subclass 0, so only one device serves clients until a group takes the
    // reserved ones.
    return "{\n"
           "  \"service_settings\": { \"kindler_boot_timeout_sec\": 3 },\n"
           "  \"fake_device_settings\": { \"enable_fake_device\": true, \"fake_device_number\": 3 },\n"
           "  \"security_settings\": { \"user_group\": \"users\" },\n"
           "  \"debug_settings\": { \"debug_service\": true },\n"
           "  \"scheduler_config\": [ { \"subclass\": 0, \"vm_device_reserved\": 2 } ]\n"
           "}\n";
}

// Builds a group request for subclass 0, the only subclass with reserved devices in the config. An
// empty tag or a count of 0 is passed through unchanged, so the tests can see how the service
// answers them.
GroupDeviceParams groupOf(const std::string& tag, unsigned devices) {
    GroupDeviceParams params;
    params.groupTag = tag;
    params.deviceNum = devices;
    params.subclass = 0;
    return params;
}

// True when `item` appears at least once. The client list is checked for membership, not equality,
// because it may hold more names than this test's own clients.
bool listHas(const std::vector<std::string>& list, const std::string& item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

class DeviceQueryTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(env_.ok()) << env_.harness().setupError();
        env_.harness().writeServiceConfig(reservedDeviceConfig());
    }

    // The client is built inside captured, so its console output lands in env_.output(), which the
    // init check prints on failure. The client is returned even when init failed.
    std::unique_ptr<VexaClient> connect(const std::string& name) {
        std::unique_ptr<VexaClient> client;
        env_.captured([&] { client.reset(new VexaClient(name, {})); });
        EXPECT_EQ(0, client->checkInitStatus()) << env_.output();
        return client;
    }

    ClientEnvironment env_;
};

TEST_F(DeviceQueryTest, QueryReportsServiceDevicesAndClients) {
    std::unique_ptr<VexaClient> owner = connect("owner");
    std::unique_ptr<VexaClient> other = connect("other");

    VexaQuery all;
    // All four query kinds are asked into one result, so device counts, graph load status and
    // client names come back together.
    ASSERT_EQ(
        0, owner->query(vexa::QUERY_PERFORMANCE | vexa::QUERY_DEVICE | vexa::QUERY_GRAPH | vexa::QUERY_CLIENT, &all));
    EXPECT_TRUE(all.isValid());
    EXPECT_EQ(15, all.getType());
    EXPECT_EQ(3, all.getDeviceTotal());
    EXPECT_EQ(0, all.getDeviceInGroup());
    EXPECT_EQ(1, all.getDeviceNum());  // the two reserved devices serve nobody yet
    EXPECT_EQ(1u, all.getDeviceId().size());
    EXPECT_EQ(1u, all.getGraphLoadStatusOnDevice().size());
    EXPECT_EQ(50, all.getMaxCacheNumTask());  // this process's setting
    EXPECT_TRUE(listHas(all.getClientName(), "owner"));
    EXPECT_TRUE(listHas(all.getClientName(), "other"));

    // Only the client part; a second query into the same result adds rows.
    VexaQuery clients = other->query(vexa::QUERY_CLIENT);
    ASSERT_TRUE(clients.isValid());
    EXPECT_EQ(0, clients.getDeviceNum());
    // The second query into the same object appends its rows. For example, 2 clients listed the
    // first time become 4, as long as no client joined in between.
    int listed = clients.getClientNum();
    EXPECT_GE(listed, 2);
    EXPECT_EQ(0, other->query(vexa::QUERY_CLIENT, &clients));
    EXPECT_EQ(2 * listed, clients.getClientNum());

    // A cast value the API does not name and a null result pointer both get -1.
    EXPECT_EQ(-1, owner->query(static_cast<vexa::QueryType>(16), &clients));
    EXPECT_EQ(-1, owner->query(vexa::QUERY_CLIENT, nullptr));
}

TEST_F(DeviceQueryTest, ResetAnswers) {
    std::unique_ptr<VexaClient> client = connect("resetter");
    // The served device's id comes from a device query. With two of three devices reserved,
    // exactly one id is listed.
    VexaQuery devices = client->query(vexa::QUERY_DEVICE);
    ASSERT_EQ(1u, devices.getDeviceId().size());
    const unsigned served = devices.getDeviceId()[0];
    struct Case {
        const char* label;
        std::function<int()> call;
        int status;
    } cases[] = {
        {"served device", [&] { return client->resetDevice(served); }, 0},
        {"unknown device", [&] { return client->resetDevice(served + 1000); }, -1},
        {"every device", [&] { return client->resetAllDevices(); }, 0},
        {"every device by its id", [&] { return client->resetDevice(0xDEAD); }, 0},
    };
    // Cases run in order against one client, so the resets of every device follow the
    // single-device ones; the label names the failing case.
    for (const Case& c : cases) {
        EXPECT_EQ(c.status, c.call()) << c.label;
    }
}

// Group and ungroup codes as one client sees them after the other: reserved
// devices, the group's owner and another client.
TEST_F(DeviceQueryTest, GroupAndUngroupCodes) {
    std::unique_ptr<VexaClient> owner = connect("owner");
    std::unique_ptr<VexaClient> other = connect("other");
    // Steps share the service's state and run in order, so each expected code depends on the steps
    // before it. "no reserved device left" is -5 only because the owner's group just took both
    // reserved devices. "devices free again" succeeds only after the owner ungrouped.
    struct Step {
        const char* label;
        std::function<int()> call;
        int status;
    } steps[] = {
        {"empty tag", [&] { return owner->groupDevice(groupOf("", 1)); }, -4},
        {"no device asked", [&] { return owner->groupDevice(groupOf("vmA", 0)); }, -5},
        {"more than reserved", [&] { return owner->groupDevice(groupOf("vmA", 3)); }, -5},
        {"ungroup before any group", [&] { return owner->ungroupDevice("vmA"); }, -4},
        {"group the reserved devices", [&] { return owner->groupDevice(groupOf("vmA", 2)); }, 0},
        {"same tag again", [&] { return owner->groupDevice(groupOf("vmA", 2)); }, 0},
        {"no reserved device left", [&] { return other->groupDevice(groupOf("vmB", 1)); }, -5},
        {"another client's group", [&] { return other->ungroupDevice("vmA"); }, -4},
        {"empty tag ungroup", [&] { return owner->ungroupDevice(""); }, -4},
        {"owner ungroups", [&] { return owner->ungroupDevice("vmA"); }, 0},
        {"ungrouped twice", [&] { return owner->ungroupDevice("vmA"); }, -4},
        {"devices free again", [&] { return other->groupDevice(groupOf("vmB", 2)); }, 0},
        {"and given back", [&] { return other->ungroupDevice("vmB"); }, 0},
    };
    for (const Step& step : steps) {
        EXPECT_EQ(step.status, step.call()) << step.label;
    }
}

// A group whose device holds a graph is kept until the graph is gone.
TEST_F(DeviceQueryTest, UngroupWaitsForTheGroupsGraphs) {
    std::unique_ptr<VexaClient> owner = connect("owner");
    // Both reserved devices are grouped, so the graph loaded under tag "vmA" belongs to this
    // group.
    ASSERT_EQ(0, owner->groupDevice(groupOf("vmA", 2)));
    std::vector<unsigned char> bytes = vexa_api_e2e::graphBytes(1);
    std::shared_ptr<vexa::VexaGraph> graph;
    ASSERT_EQ(0, owner->loadGraph(graph, "grouped", bytes.data(), bytes.size(), {{"GROUP_TAG", "vmA"}}));
    // While the graph is loaded, ungroup answers 2 and the query below still shows both devices in
    // the group.
    EXPECT_EQ(2, owner->ungroupDevice("vmA"));
    VexaQuery devices = owner->query(vexa::QUERY_DEVICE);
    EXPECT_EQ(2, devices.getDeviceInGroup());
    ASSERT_EQ(0, owner->unloadGraph(graph, {}));
    // The unload answer may come before every device has let the graph go.
    EXPECT_TRUE(vexa_test::eventually([&] { return owner->ungroupDevice("vmA") == 0; }));
    // Once the group is gone its tag is unknown, so a second ungroup gives -4, as in
    // GroupAndUngroupCodes.
    EXPECT_EQ(-4, owner->ungroupDevice("vmA"));
}

TEST_F(DeviceQueryTest, GroupedDevicesShowInTheStatus) {
    std::unique_ptr<VexaClient> owner = connect("owner");
    ASSERT_EQ(0, owner->groupDevice(groupOf("vmA", 2)));
    VexaQuery devices = owner->query(vexa::QUERY_DEVICE);
    ASSERT_TRUE(devices.isValid());
    EXPECT_EQ(3, devices.getDeviceTotal());
    EXPECT_EQ(2, devices.getDeviceInGroup());
    // The device count rises from 1 before grouping to 3: the two reserved devices count once they
    // are grouped.
    EXPECT_EQ(3, devices.getDeviceNum());
    EXPECT_EQ(3u, devices.getDeviceId().size());
    EXPECT_EQ(0, owner->ungroupDevice("vmA"));
}

TEST_F(DeviceQueryTest, VmGroupsLikeAClient) {
    vexa::VexaVm* vm = nullptr;
    // The VM is built inside captured like the clients in connect, and unique_ptr takes ownership
    // at once so it is deleted when the test ends.
    env_.captured([&] { vm = new vexa::VexaVm("vm-manager"); });
    std::unique_ptr<vexa::VexaVm> owned(vm);
    EXPECT_EQ(0, vm->groupDevice(groupOf("vmC", 1)));
    EXPECT_EQ(0, vm->ungroupDevice("vmC"));
    // A VM gets the same codes as a client: after its ungroup the tag is unknown and a second
    // ungroup gives -4.
    EXPECT_EQ(-4, vm->ungroupDevice("vmC"));
}

// The check goes straight to the device-access library: it answers without
// an installation directory and starts nothing.
TEST_F(DeviceQueryTest, DeviceCheckNeedsNoService) {
    // The installation directory is unset and the /var/tmp entries are snapshotted, so the last
    // check can show that the device checks created nothing there.
    env_.unsetInstallDir();
    std::set<std::string> before = e2e::ServiceHarness::varTmpEntries();
    EXPECT_EQ(0, VexaClient::checkDeviceWithoutBoot());
    rdStandinAddFailure("rdCheckDevice", "", 0, -1003);
    EXPECT_EQ(-1, VexaClient::checkDeviceWithoutBoot());
    rdStandinClearFailures();
    EXPECT_EQ(0, VexaClient::checkDeviceWithoutBoot());
    // No service is running and /var/tmp is unchanged, so the three checks started nothing.
    EXPECT_TRUE(env_.services().empty());
    EXPECT_EQ(before, e2e::ServiceHarness::varTmpEntries());
}

}  // namespace
