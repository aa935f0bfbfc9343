// The device-manager creator with five simulated devices, two of them held
// back for groups: the start-up partition, group and ungroup with their
// owners, resets, plug events and removal notices, driven through the
// message dispatcher on a private socket as clients would.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "protocol/VexaError.h"
#include "protocol/vexa_message.pb.h"
#include "service/src/ClientManager.h"
#include "service/src/DeviceManager.h"
#include "service/src/DeviceManagerCreator.h"
#include "service/src/GraphManager.h"
#include "service/src/ServiceAssembly.h"
#include "service/src/TaskManager.h"
#include "service/src/VexaGraph.h"
#include "service/src/VexaTask.h"
#include "service/src/InfoPrinter.h"
#include "service/src/MessageDispatcher.h"
#include "service/src/ServiceConfigParser.h"
#include "service/src/VexaStatus.h"
#include "service/src/WorkThread.h"
#include "tests/common/RawClient.h"
#include "tests/common/TempDir.h"
#include "tests/common/TestWait.h"
#include "utils/DeviceMonitor.h"
#include "utils/Singleton.h"

namespace {

using vexa::DeviceManagerCreator;
using vexa::Singleton;
using vexa::VexaMsgReqBase;
using vexa::VexaMsgRspBase;
using vexa_test::eventually;

// Sentinel for "no reply of the awaited type came", so a missing reply shows up as this value in a
// failed expectation instead of being read as success.
constexpr int kNotAnswered = 1000;

// One client connection to the service socket, as a real client would open it. It remembers the id
// it registered under and numbers its own requests. Each Peer built on the same path is a separate
// client of the dispatcher.
class Peer : public vexa_test::RawClient {
public:
    // Connects at construction, so a Peer is usable as soon as it exists; the tests still have to
    // register it before the service accepts its requests.
    explicit Peer(const std::string& path) { connect(path, 5000); }

    // Stores the id the service handed back; the tests treat 0 as a failed registration and stop
    // there.
    uint64_t registerAs(const std::string& name) {
        id_ = registerClient(name, 1);
        return id_;
    }
    uint64_t id() const { return id_; }

    // Waits for a reply of `type`; kNotAnswered when none came.
    int await(vexa::VexaMsgType type, VexaMsgRspBase* out = nullptr) {
        // One response object is reused across receives; only the matching one is copied out to
        // `out`.
        VexaMsgRspBase response;
        // Replies of other types, such as answers to earlier requests or notices, are skipped. The
        // loop ends only on a match or when receive reports that nothing arrived in time.
        while (receive(response, 10000)) {
            if (response.base().msg_type() == type) {
                if (out != nullptr)
                    *out = response;
                return codeOf(response);
            }
        }
        return kNotAnswered;
    }

    // Sends the request as client `asId` and answers the code of the reply
    // of `type`, kNotAnswered when none came.
    int ask(VexaMsgReqBase request, uint64_t asId, vexa::VexaMsgType replyType) {
        // The client id is taken per call rather than from id_. This lets a test send as an
        // unregistered id, such as 999999, over a registered connection and check the
        // INVALID_CLIENT answer.
        request.mutable_base()->set_client_id(asId);
        // Pre-increment from 1, so the first request carries sequence 2 and each later one the
        // next number.
        request.set_req_seq_no(++seq_);
        // Without need_response the service sends no reply, and await would always end in
        // kNotAnswered.
        request.set_need_response(true);
        // A failed send returns at once instead of waiting out the receive timeout.
        if (!send(request))
            return kNotAnswered;
        return await(replyType);
    }
    int group(uint64_t asId, const std::string& tag, unsigned deviceNum) {
        VexaMsgReqBase request;
        request.mutable_base()->set_msg_type(vexa::VEXA_MESSAGE_GROUP_DEVICE_REQ);
        request.mutable_group_device()->set_group_tag(tag);
        request.mutable_group_device()->set_device_num(deviceNum);
        // Subclass 0 is the only subclass in the suite's scheduler_config; groups are made from
        // its held-back devices.
        request.mutable_group_device()->set_subclass(0);
        return ask(request, asId, vexa::VEXA_MESSAGE_GROUP_DEVICE_RSP);
    }
    int ungroup(uint64_t asId, const std::string& tag) {
        VexaMsgReqBase request;
        request.mutable_base()->set_msg_type(vexa::VEXA_MESSAGE_UNGROUP_DEVICE_REQ);
        request.mutable_ungroup_device()->set_group_tag(tag);
        return ask(request, asId, vexa::VEXA_MESSAGE_UNGROUP_DEVICE_RSP);
    }
    int reset(uint64_t asId, unsigned deviceId, bool all) {
        VexaMsgReqBase request;
        request.mutable_base()->set_msg_type(vexa::VEXA_MESSAGE_RESET_DEVICE_REQ);
        request.mutable_reset_device()->set_device_id(deviceId);
        // The protocol field is an integer flag, so the bool is sent as 1 or 0.
        request.mutable_reset_device()->set_reset_all_devices(all ? 1 : 0);
        return ask(request, asId, vexa::VEXA_MESSAGE_RESET_DEVICE_RSP);
    }

private:
    uint64_t id_ = 0;
    // Starts at 1 and is bumped before each send; it is used only by requests sent through ask.
    uint64_t seq_ = 1;
};

std::vector<std::string> namesOf(const std::shared_ptr<vexa::DeviceManager>& manager) {
    // A null manager yields an empty list. This lets "no group under this tag" be compared
    // directly with an empty expected list, as the step table does.
    return manager == nullptr ? std::vector<std::string>{} : manager->getDeviceNames();
}

vexa::DeviceDesc fake(const std::string& name) {
    // Only the name is filled in; the plug notifications in these tests identify the device by
    // name alone.
    vexa::DeviceDesc desc;
    desc.name = name;
    return desc;
}

// A request as the message dispatcher would pass it on for `peer`'s client.
vexa::RequestPtr requestOf(const Peer& peer, uint64_t seq) {
    // Builds the request the way the dispatcher hands it on, so managers can be driven directly
    // while the reply still reaches the peer's socket.
    auto message = std::make_unique<VexaMsgReqBase>();
    message->mutable_base()->set_client_id(peer.id());
    message->set_req_seq_no(seq);
    message->set_need_response(true);
    // The reply socket is looked up by client id, so the peer must be registered before this is
    // called.
    int socket = vexa::ServiceAssembly::clientManager()->getSocketByClientId(peer.id());
    auto request = std::make_unique<vexa::ServiceRequest>(std::move(message), socket);
    request->clientId = peer.id();
    return request;
}

// Loads a small in-memory graph for `peer`; its id once loaded, 0 otherwise.
uint64_t loadGraph(Peer& peer, const std::string& name, const std::string& groupTag) {
    vexa::GraphMsgInfo info;
    info.name = name;
    info.groupTag = groupTag;
    // The graph's data is just the name's bytes, copied into malloc'd memory whose ownership
    // passes to the GraphMsgInfo through adoptData.
    void* bytes = std::malloc(name.size());
    std::memcpy(bytes, name.data(), name.size());
    info.adoptData(bytes, name.size());
    // The fixed sequence 500 does not matter for matching, because await picks the reply by
    // message type only.
    vexa::ServiceAssembly::graphManager()->enqueueCreateGraph(std::move(info), requestOf(peer, 500));
    VexaMsgRspBase response;
    // Any non-zero code, including kNotAnswered, is reported as graph id 0.
    if (peer.await(vexa::VEXA_MESSAGE_CREATE_GRAPH_RSP, &response) != 0)
        return 0;
    return response.create_graph().graph_id();
}

void unloadGraph(Peer& peer, uint64_t graphId) {
    // The reply is awaited only so the destroy has been handled before the caller goes on; its
    // code is ignored.
    vexa::ServiceAssembly::graphManager()->enqueueDestroyGraph(graphId, "", requestOf(peer, 501));
    peer.await(vexa::VEXA_MESSAGE_DESTROY_GRAPH_RSP);
}

// Device name -> names of the graphs it runs, from the manager's status rows.
std::map<std::string, std::vector<std::string>> devicesOf(const std::shared_ptr<vexa::DeviceManager>& manager) {
    auto status = std::make_shared<vexa::VexaStatus>();
    manager->queryDeviceStatus(status);
    std::map<std::string, std::vector<std::string>> devices;
    for (const vexa::VexaStatusDevice& device : status->devices) {
        // operator[] creates an entry for every device row, even one running no graph. The map's
        // size is therefore the number of devices, which the plug-out test relies on.
        std::vector<std::string>& graphs = devices[device.name];
        for (const auto& graph : device.graphs)
            graphs.push_back(graph.graphName);
    }
    return devices;
}

// Suite-wide fixture: one creator and one dispatcher serve every test in turn. Each test must
// therefore ungroup what it grouped and plug back what it plugged out, or later tests see fewer
// free devices.
class DeviceManagerCreatorTest : public testing::Test {
protected:
    // The order matters. The config file is appended before the creator is first obtained, because
    // the creator is built from it. Stdout is captured only around that creation, so startupLog_
    // holds just the start-up lines. The socket paths are set before the dispatcher is made.
    static void SetUpTestSuite() {
        dir_ = std::make_unique<vexa_test::TempDir>();
        std::string file = dir_->write("creator.config", R"({
            "fake_device_settings": {"enable_fake_device": true, "fake_device_number": 5},
            "scheduler_config": [{"subclass": 0, "vm_device_reserved": 2, "device_schedule_interval": 200}]})");
        ASSERT_TRUE(Singleton<vexa::ServiceConfigParser>::instance()->appendConfigFile(file, true));
        testing::internal::CaptureStdout();
        creator_ = vexa::ServiceAssembly::deviceManagerCreator();
        startupLog_ = testing::internal::GetCapturedStdout();
        path_ = dir_->path() + "/service.sock";
        vexa::MessageDispatcher::setSocketPath(path_);
        vexa::InfoPrinter::setSnapshotSocketPath(dir_->path() + "/snapshot.sock");
        dispatcher_ = vexa::ServiceAssembly::messageDispatcher();
    }

    static void TearDownTestSuite() {
        // The dispatcher is stopped before the temporary directory holding its sockets is removed.
        dispatcher_->stopService();
        dir_.reset();
    }

    static std::unique_ptr<vexa_test::TempDir> dir_;
    // Stdout printed while the creator was being made, checked by the start-up test.
    static std::string startupLog_;
    static std::string path_;
    static DeviceManagerCreator* creator_;
    static vexa::MessageDispatcher* dispatcher_;
};

std::unique_ptr<vexa_test::TempDir> DeviceManagerCreatorTest::dir_;
std::string DeviceManagerCreatorTest::startupLog_;
std::string DeviceManagerCreatorTest::path_;
DeviceManagerCreator* DeviceManagerCreatorTest::creator_ = nullptr;
vexa::MessageDispatcher* DeviceManagerCreatorTest::dispatcher_ = nullptr;

// With two devices reserved, the first two names, Fake0 and Fake1, are held back and have no
// manager, while Fake2 to Fake4 go to the subclass manager under the empty group tag.
TEST_F(DeviceManagerCreatorTest, StartUpHoldsBackTheFirstDevicesAndGivesTheRestToTheSubclassManager) {
    EXPECT_NE(std::string::npos,
              startupLog_.find("New device manager(DeviceManager0) created with subclass(0), deviceCount(5)"))
        << startupLog_;
    EXPECT_EQ(std::string::npos, startupLog_.find("Can not launch DeviceMonitor.")) << startupLog_;
    EXPECT_EQ(std::string::npos, startupLog_.find("Not enough devices for vm users")) << startupLog_;

    auto subclassManager = creator_->getDeviceManagerByGroupTag("", 0);
    ASSERT_NE(nullptr, subclassManager);
    EXPECT_EQ((std::vector<std::string>{"Fake2", "Fake3", "Fake4"}), namesOf(subclassManager));
    EXPECT_EQ("", subclassManager->getGroupTag());
    for (const char* owned : {"Fake2", "Fake3", "Fake4"}) {
        EXPECT_EQ(subclassManager, creator_->getDeviceManagerByDeviceName(owned, 0)) << owned;
    }
    for (const char* reserved : {"Fake0", "Fake1"}) {
        EXPECT_EQ(nullptr, creator_->getDeviceManagerByDeviceName(reserved, 0)) << reserved;
    }
    // Subclass 3 is not configured and an unknown tag has no group, so both lookups give null
    // rather than falling back to the subclass manager.
    EXPECT_EQ(nullptr, creator_->getDeviceManagerByGroupTag("", 3));
    EXPECT_EQ(nullptr, creator_->getDeviceManagerByGroupTag("nogroup", 0));
}

TEST_F(DeviceManagerCreatorTest, GroupAndUngroupFollowTheFreeDevicesAndTheGroupsOwner) {
    Peer owner(path_);
    Peer other(path_);
    ASSERT_NE(0u, owner.registerAs("owner"));
    ASSERT_NE(0u, other.registerAs("other"));
    // An id no registered client is expected to have; the steps using it must be refused as
    // INVALID_CLIENT.
    const uint64_t unregistered = 999999;

    struct Step {
        const char* what;
        Peer* peer;
        uint64_t asId;
        bool group;
        const char* tag;
        unsigned deviceNum;
        int code;
        // Names the manager of `tag` must hold after the step; empty means no manager exists for
        // the tag.
        std::vector<std::string> groupDevices;  // of `tag` afterwards
    };
    // Trace: group "7" of 1 takes Fake0, the first held-back name. Asking for "7" again, even from
    // the other client with a count of 2, answers 0 and leaves it as it is. With Fake0 taken,
    // group "8" of 2 is refused. Only the owner may ungroup "7"; another client gets
    // INVALID_GROUP_TAG, the same code as for an unknown tag. Once "7" is gone, both devices can
    // be grouped again.
    const Step steps[] = {
        {"group by an unregistered client", &owner, unregistered, true, "7", 1, vexa::VEXA_ERROR_INVALID_CLIENT, {}},
        {"group of no device", &owner, owner.id(), true, "7", 0, vexa::VEXA_ERROR_NOT_ENOUGH_DEVICE, {}},
        {"group of more than held back", &owner, owner.id(), true, "7", 3, vexa::VEXA_ERROR_NOT_ENOUGH_DEVICE, {}},
        {"group of one takes the first name", &owner, owner.id(), true, "7", 1, 0, {"Fake0"}},
        {"the same tag again changes nothing", &owner, owner.id(), true, "7", 1, 0, {"Fake0"}},
        {"another client's same tag changes nothing", &other, other.id(), true, "7", 2, 0, {"Fake0"}},
        {"only one device is left", &other, other.id(), true, "8", 2, vexa::VEXA_ERROR_NOT_ENOUGH_DEVICE, {}},
        {"ungroup by an unregistered client",
         &owner,
         unregistered,
         false,
         "7",
         0,
         vexa::VEXA_ERROR_INVALID_CLIENT,
         {"Fake0"}},
        {"ungroup of an unknown tag", &owner, owner.id(), false, "9", 0, vexa::VEXA_ERROR_INVALID_GROUP_TAG, {}},
        {"ungroup by another client", &other, other.id(), false, "7", 0, vexa::VEXA_ERROR_INVALID_GROUP_TAG, {"Fake0"}},
        {"ungroup by the owner", &owner, owner.id(), false, "7", 0, 0, {}},
        {"ungroup twice", &owner, owner.id(), false, "7", 0, vexa::VEXA_ERROR_INVALID_GROUP_TAG, {}},
        {"both devices are free again", &other, other.id(), true, "8", 2, 0, {"Fake0", "Fake1"}},
        {"and go back once more", &other, other.id(), false, "8", 0, 0, {}},
    };
    // After every step, the group's manager must hold exactly the expected names, and each of
    // those names must map back to that same manager.
    for (const Step& step : steps) {
        int code = step.group ? step.peer->group(step.asId, step.tag, step.deviceNum)
                              : step.peer->ungroup(step.asId, step.tag);
        EXPECT_EQ(step.code, code) << step.what;
        auto manager = creator_->getDeviceManagerByGroupTag(step.tag, 0);
        EXPECT_EQ(step.groupDevices, namesOf(manager)) << step.what;
        for (const std::string& name : step.groupDevices) {
            EXPECT_EQ(manager, creator_->getDeviceManagerByDeviceName(name, 0)) << step.what;
        }
    }
    // After the last ungroup, both held-back devices are back with no manager, leaving the state
    // the later tests expect.
    EXPECT_EQ(nullptr, creator_->getDeviceManagerByDeviceName("Fake0", 0));
    EXPECT_EQ(nullptr, creator_->getDeviceManagerByDeviceName("Fake1", 0));
}

TEST_F(DeviceManagerCreatorTest, AGroupIsWholeOrNotMadeWhileHeldBackDevicesComeAndGo) {
    Peer peer(path_);
    ASSERT_NE(0u, peer.registerAs("racer"));
    std::atomic<bool> stop{false};
    // Keeps plugging Fake1 out and in while groups are requested, so a group may be decided in the
    // middle of a plug event.
    std::thread plugger([&] {
        vexa::DeviceMonitor& monitor = creator_->getDeviceMonitor();
        // Mostly present, so that groups are made as well as refused.
        while (!stop) {
            monitor.notifyPlugoutDevice(fake("Fake1"));
            std::this_thread::yield();
            monitor.notifyPluginDevice(fake("Fake1"));
            // The short plug-out and the longer pause keep Fake1 present most of the time, so both
            // outcomes occur.
            std::this_thread::sleep_for(std::chrono::microseconds(300));
        }
    });
    for (int i = 0; i < 200; ++i) {
        int code = peer.group(peer.id(), "r", 2);
        auto manager = creator_->getDeviceManagerByGroupTag("r", 0);
        // A group is either made with both devices or refused and leaves no manager behind; a
        // group holding only Fake0 would fail the first expectation.
        if (code == 0) {
            EXPECT_EQ((std::vector<std::string>{"Fake0", "Fake1"}), namesOf(manager)) << "a group short of devices";
            EXPECT_EQ(0, peer.ungroup(peer.id(), "r"));
        } else {
            EXPECT_EQ(vexa::VEXA_ERROR_NOT_ENOUGH_DEVICE, code);
            EXPECT_EQ(nullptr, manager) << "a refused group was kept";
        }
    }
    stop = true;
    plugger.join();
    // Plugs Fake1 in once more after the thread has stopped, so the final group does not depend on
    // where the loop left off.
    creator_->getDeviceMonitor().notifyPluginDevice(fake("Fake1"));
    // Nothing leaked out of the held-back set.
    EXPECT_EQ(0, peer.group(peer.id(), "r", 2));
    EXPECT_EQ(0, peer.ungroup(peer.id(), "r"));
}

TEST_F(DeviceManagerCreatorTest, AGroupWhoseOwnerHasGoneMayBeUngroupedByAnyClient) {
    Peer other(path_);
    ASSERT_NE(0u, other.registerAs("other"));
    uint64_t ownerId = 0;
    {
        Peer owner(path_);
        ownerId = owner.registerAs("owner");
        ASSERT_NE(0u, ownerId);
        ASSERT_EQ(0, owner.group(ownerId, "5", 2));
        // While the owner is still registered, another client cannot ungroup its group.
        EXPECT_EQ(vexa::VEXA_ERROR_INVALID_GROUP_TAG, other.ungroup(other.id(), "5"));
        EXPECT_EQ(0, owner.unregisterClient(ownerId, 50));
    }
    // Unregistration is handled asynchronously, so this waits until the client manager no longer
    // knows the owner's id before trying again.
    ASSERT_TRUE(eventually([&] { return !vexa::ServiceAssembly::clientManager()->verifyClient(ownerId); }));
    EXPECT_EQ(0, other.ungroup(other.id(), "5"));
    EXPECT_EQ(nullptr, creator_->getDeviceManagerByGroupTag("5", 0));
    // A group of 2 can succeed only if the ungroup returned both devices to the held-back set.
    EXPECT_EQ(0, other.group(other.id(), "6", 2)) << "the devices are free again";
    EXPECT_EQ(0, other.ungroup(other.id(), "6"));
}

TEST_F(DeviceManagerCreatorTest, AGroupHoldingAGraphIsNotUngroupedUntilTheGraphIsUnloaded) {
    Peer owner(path_);
    ASSERT_NE(0u, owner.registerAs("owner"));
    ASSERT_EQ(0, owner.group(owner.id(), "3", 1));
    // The group tag "3" sends the graph to the group's manager, which then holds it on Fake0.
    uint64_t graph = loadGraph(owner, "ingroup", "3");
    ASSERT_NE(0u, graph);
    EXPECT_EQ(vexa::VEXA_ERROR_GROUP_DEVICE_IN_USE, owner.ungroup(owner.id(), "3"));
    EXPECT_NE(nullptr, creator_->getDeviceManagerByGroupTag("3", 0));
    unloadGraph(owner, graph);
    // The unload finishes asynchronously, so the ungroup is retried until it is answered 0 instead
    // of GROUP_DEVICE_IN_USE.
    EXPECT_TRUE(eventually([&] { return owner.ungroup(owner.id(), "3") == 0; }));
    EXPECT_EQ(nullptr, creator_->getDeviceManagerByGroupTag("3", 0));
    EXPECT_EQ(nullptr, creator_->getDeviceManagerByDeviceName("Fake0", 0)) << "not free again";
}

TEST_F(DeviceManagerCreatorTest, ResetAnswers) {
    Peer peer(path_);
    ASSERT_NE(0u, peer.registerAs("reset"));
    struct Case {
        const char* what;
        uint64_t asId;
        unsigned deviceId;
        bool all;
        int code;
    };
    // Unregistered clients are refused whether they reset one device or all, and an id no manager
    // holds answers DEVICE_NOT_FOUND.
    const Case cases[] = {
        {"unregistered, reset all", 999999, 0, true, vexa::VEXA_ERROR_INVALID_CLIENT},
        {"unregistered, one device", 999999, 1, false, vexa::VEXA_ERROR_INVALID_CLIENT},
        {"reset all with simulated devices", peer.id(), 0, true, 0},
        {"no manager holds the id", peer.id(), 123456, false, vexa::VEXA_ERROR_DEVICE_NOT_FOUND},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.code, peer.reset(c.asId, c.deviceId, c.all)) << c.what;
    }
    // A device a manager serves: its work thread resets the simulated device.
    auto status = std::make_shared<vexa::VexaStatus>();
    // A real device id is taken from the subclass manager's status, so the last reset reaches a
    // device that some manager serves.
    creator_->getDeviceManagerByGroupTag("", 0)->queryDeviceStatus(status);
    ASSERT_FALSE(status->devices.empty());
    EXPECT_EQ(0, peer.reset(peer.id(), static_cast<unsigned>(status->devices.front().id), false));
}

TEST_F(DeviceManagerCreatorTest, FreeHeldBackDevicesOnlyChangeSidesWhenPlugged) {
    Peer peer(path_);
    ASSERT_NE(0u, peer.registerAs("plug"));
    vexa::DeviceMonitor& monitor = creator_->getDeviceMonitor();
    auto subclassManager = creator_->getDeviceManagerByGroupTag("", 0);

    // Plugging out both held-back devices leaves nothing to group, so even a group of one is
    // refused.
    monitor.notifyPlugoutDevice(fake("Fake0"));
    monitor.notifyPlugoutDevice(fake("Fake1"));
    EXPECT_EQ(vexa::VEXA_ERROR_NOT_ENOUGH_DEVICE, peer.group(peer.id(), "p", 1)) << "absent devices are not grouped";
    monitor.notifyPluginDevice(fake("Fake1"));
    EXPECT_EQ(vexa::VEXA_ERROR_NOT_ENOUGH_DEVICE, peer.group(peer.id(), "p", 2)) << "one device only is back";
    // With only Fake1 back, a group of one takes Fake1 rather than the absent Fake0.
    EXPECT_EQ(0, peer.group(peer.id(), "p", 1));
    EXPECT_EQ((std::vector<std::string>{"Fake1"}), namesOf(creator_->getDeviceManagerByGroupTag("p", 0)));
    EXPECT_EQ(0, peer.ungroup(peer.id(), "p"));
    monitor.notifyPluginDevice(fake("Fake0"));
    EXPECT_EQ(0, peer.group(peer.id(), "p", 2));
    EXPECT_EQ((std::vector<std::string>{"Fake0", "Fake1"}), namesOf(creator_->getDeviceManagerByGroupTag("p", 0)));
    EXPECT_EQ(0, peer.ungroup(peer.id(), "p"));
    // The subclass manager never saw them.
    EXPECT_EQ(subclassManager, creator_->getDeviceManagerByGroupTag("", 0));
    EXPECT_EQ((std::vector<std::string>{"Fake2", "Fake3", "Fake4"}), namesOf(subclassManager));
}

TEST_F(DeviceManagerCreatorTest, APluggedOutDeviceLosesNoTaskAndComesBackWhenPluggedIn) {
    Peer peer(path_);
    ASSERT_NE(0u, peer.registerAs("tasks"));
    auto manager = creator_->getDeviceManagerByGroupTag("", 0);
    // Waits until the status lists all three devices of the subclass manager before loading, so
    // that the graph is placed on one of them.
    ASSERT_TRUE(eventually([&] { return devicesOf(manager).size() == 3; }));
    // The empty group tag places the graph with the subclass manager.
    uint64_t graph = loadGraph(peer, "moving", "");
    ASSERT_NE(0u, graph);
    std::string holder;
    for (const auto& device : devicesOf(manager)) {
        for (const std::string& name : device.second) {
            if (name == "moving")
                holder = device.first;
        }
    }
    ASSERT_FALSE(holder.empty()) << "no device runs the graph";

    // The device running the graph is plugged out after the 21st task is enqueued, while the rest
    // are still being queued.
    constexpr int kTasks = 60;
    vexa::TaskManager* tasks = vexa::ServiceAssembly::taskManager();
    for (int i = 0; i < kTasks; ++i) {
        tasks->enqueueCreateTask(graph, vexa::VexaTaskParam::create({}, {}, {}), requestOf(peer, 1000 + i));
        if (i == kTasks / 3)
            creator_->getDeviceMonitor().notifyPlugoutDevice(fake(holder));
    }
    // Keyed by the request sequence 1000 + i that each task was created with, so a lost task and a
    // task answered twice both show up.
    std::map<uint64_t, int> done;  // request sequence -> task-done messages
    int failed = 0;
    VexaMsgRspBase response;
    // Stops once every task has been answered, or when a receive waits 30000 without any message
    // arriving.
    while (static_cast<int>(done.size()) < kTasks && peer.receive(response, 30000)) {
        if (response.base().msg_type() != vexa::VEXA_MESSAGE_TASK_DONE_MSG)
            continue;
        ++done[response.task_done().req_seq_no()];
        if (response.task_done().ret_code() != 0)
            ++failed;
    }
    EXPECT_EQ(kTasks, static_cast<int>(done.size())) << "tasks lost";
    EXPECT_EQ(0, failed);
    // A short extra drain catches a second done message for a task that was already answered.
    while (peer.receive(response, 300)) {
        if (response.base().msg_type() == vexa::VEXA_MESSAGE_TASK_DONE_MSG)
            ++done[response.task_done().req_seq_no()];
    }
    for (const auto& entry : done)
        EXPECT_EQ(1, entry.second) << "task " << entry.first;

    auto after = devicesOf(manager);
    // The plugged-out device must be gone from the status, and the graph must now be shown on one
    // of the remaining devices.
    EXPECT_EQ(0u, after.count(holder)) << "the plugged-out device still serves";
    bool replanned = false;
    for (const auto& device : after) {
        for (const std::string& name : device.second)
            replanned = replanned || name == "moving";
    }
    EXPECT_TRUE(replanned) << "the graph is on no other device";
    creator_->getDeviceMonitor().notifyPluginDevice(fake(holder));
    // Plugs the device back in so the later tests and the final unload see all three devices
    // again.
    EXPECT_TRUE(eventually([&] { return devicesOf(manager).count(holder) == 1; }));
    unloadGraph(peer, graph);
}

TEST_F(DeviceManagerCreatorTest, ARemovalNoticeWithoutAManagerIsLoggedAndReleasesTheWorkThread) {
    vexa::WorkThread::Collaborators with;
    with.tasks = vexa::ServiceAssembly::taskManager();
    // A work thread that no manager owns, made directly with its own name and id, so that its
    // removal notice finds no manager.
    std::shared_ptr<vexa::WorkThread> worker = vexa::WorkThread::create("Stray9", 9, 1, 1, with);
    // Only a weak reference is kept: once the creator drops the moved-in pointer, the work thread
    // is destroyed and the watch expires.
    std::weak_ptr<vexa::WorkThread> watch = worker;
    testing::internal::CaptureStdout();
    creator_->enqueueRemoveWorkerDone(std::move(worker));
    // The log is read right after the call, so the error line must be printed before the call
    // returns.
    std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(std::string::npos, log.find("Error: cannot find device manager for removed worker(")) << log;
    EXPECT_TRUE(watch.expired()) << "the creator kept the work thread";
}

TEST_F(DeviceManagerCreatorTest, TheStatusPartCountsDevicesInGroupsAndIsAlwaysReported) {
    Peer peer(path_);
    ASSERT_NE(0u, peer.registerAs("status"));
    struct Case {
        const char* tag;  // group made for the query; also a tag that is no number
        int inGroups;
    };
    // The empty tag makes no group. "12" and the non-numeric "vm-a" each make a group of one,
    // which must be counted either way.
    const Case cases[] = {{"", 0}, {"12", 1}, {"vm-a", 1}};
    for (const Case& c : cases) {
        // An empty tag means the query is made without creating a group first.
        const bool grouped = c.tag[0] != '\0';
        if (grouped) {
            ASSERT_EQ(0, peer.group(peer.id(), c.tag, 1)) << c.tag;
        }
        VexaMsgReqBase query;
        query.mutable_base()->set_msg_type(vexa::VEXA_MESSAGE_QUERY_STATUS_REQ);
        query.mutable_query_status()->set_query_type(vexa::QUERY_DEVICES);
        query.mutable_base()->set_client_id(peer.id());
        query.set_req_seq_no(900);
        query.set_need_response(true);
        ASSERT_TRUE(peer.send(query));
        VexaMsgRspBase response;
        // The first message received is taken to be the reply, so no other message may be sent to
        // this peer before it.
        ASSERT_TRUE(peer.receive(response, 10000)) << "device part not reported for tag " << c.tag;
        EXPECT_EQ(vexa::VEXA_MESSAGE_QUERY_STATUS_RSP, response.base().msg_type());
        // The total of five covers all devices, whether held back, grouped or with the subclass
        // manager.
        EXPECT_EQ(5, static_cast<int>(response.query_status().device_total())) << c.tag;
        EXPECT_EQ(c.inGroups, static_cast<int>(response.query_status().device_in_group())) << c.tag;
        if (grouped) {
            EXPECT_EQ(0, peer.ungroup(peer.id(), c.tag)) << c.tag;
        }
    }
}

}  // namespace
