// Load and unload answers of the device side as the service's graph manager
// sees them, with the real device-manager creator and simulated devices: a
// slow device allocation, a load no device manager takes, and unloads.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "protocol/vexa_message.pb.h"
#include "service/src/DeviceManagerCreator.h"
#include "service/src/GraphManager.h"
#include "service/src/ServiceConfigParser.h"
#include "service/src/VexaDeviceBase.h"
#include "service/src/VexaGraph.h"
#include "service/src/WorkThread.h"
#include "tests/common/FakeTaskManager.h"
#include "tests/common/TempDir.h"
#include "tests/common/TestWait.h"
#include "utils/Singleton.h"

namespace {

using vexa::DeviceManagerCreator;
using vexa::GraphManager;
using vexa::GraphPtr;
using vexa_test::eventually;

// The one client of these tests; the registry is a fake that knows only it.
const unsigned long kSeamClientId = 1;

vexa::RequestPtr clientRequest(int socket, uint64_t clientId) {
    auto message = std::make_unique<vexa::VexaMsgReqBase>();
    message->mutable_base()->set_client_id(clientId);
    message->set_need_response(true);
    auto r = std::make_unique<vexa::ServiceRequest>(std::move(message), socket);
    r->clientId = clientId;
    return r;
}

vexa::GraphMsgInfo graphOf(const std::string& bytes, int subclass = 0) {
    vexa::GraphMsgInfo info;
    info.name = "seam";
    info.subclass = subclass;
    void* data = std::malloc(bytes.size());
    std::memcpy(data, bytes.data(), bytes.size());
    info.adoptData(data, bytes.size());
    return info;
}

// A graph manager and a device-manager creator of the test's own, wired to
// each other as the service wires them; the task side is a fake that has no
// tasks and confirms every withdrawal of a worker's request at once.
class DeviceAnswerSeamTest : public testing::Test {
protected:
    // The graphs here are a few arbitrary bytes: the simulated devices size
    // them, the accelerator path would refuse them.
    static void SetUpTestSuite() {
        static vexa_test::TempDir dir;
        // Every allocation on a simulated device takes 1 s, without spread.
        std::string file = dir.write("fake.config", R"({
            "fake_device_settings": {"enable_fake_device": true, "alloc_graph_latency": 1000,
                                     "latency_distribution_stddev": 0},
            "scheduler_config": [{"subclass": 0, "device_schedule_interval": 200}]})");
        ASSERT_TRUE(vexa::Singleton<vexa::ServiceConfigParser>::instance()->appendConfigFile(file, true));
    }

    void SetUp() override {
        tasks_.onDescheduleWorker = [](vexa::WorkThreadRef ref, GraphPtr graph) {
            if (auto worker = ref.lock()) {
                worker->enqueueAbortApplyTaskDone(graph);
            }
        };
        graphs_ = std::make_unique<GraphManager>(graphCollaborators(), GraphManager::Settings::service());
        devices_ = std::make_unique<DeviceManagerCreator>(deviceCollaborators());
    }

    void TearDown() override {
        EXPECT_TRUE(graphs_->removeAllGraphs());
        devices_.reset();
        graphs_.reset();
        tasks_.drainHooks();
    }

    GraphManager::Collaborators graphCollaborators() {
        GraphManager::Collaborators c;
        c.verifyClient = [](unsigned long clientId) { return clientId == kSeamClientId; };
        c.readGraphFile = [](const std::string&, int, std::shared_ptr<unsigned char>&, uint64_t&) { return -110; };
        c.graphInfo = [](const vexa::VexaGraph& graph, int part, uint64_t& size) {
            size_t out = 0;
            int rc =
                vexa::VexaDeviceBase::getGraphInfo(reinterpret_cast<const char*>(graph.getData()), graph.getDataSize(),
                                                   static_cast<vexa::VexaGraphInfo>(part), out);
            size = out;
            return rc;
        };
        c.loadGraph = [this](GraphPtr graph, vexa::GraphPlacementConfig config) {
            return devices_->enqueueLoadGraph(std::move(graph), std::move(config));
        };
        c.unloadGraph = [this](GraphPtr graph, vexa::GraphPlacementConfig config) {
            return devices_->enqueueUnloadGraph(std::move(graph), std::move(config));
        };
        // No tasks: every graph's tasks are done at once.
        c.notifyGraphInDestroy = [this](GraphPtr graph) { graphs_->enqueueNotifyAllTasksDone(std::move(graph)); };
        c.cancelClientTasksOnGraph = [](unsigned long, unsigned long) {};
        c.answerCreate = [](GraphPtr, int, vexa::RequestPtr) {};
        c.answerDestroy = [](int, vexa::RequestPtr) {};
        c.answerQuery = [](uint64_t, uint64_t, int, vexa::RequestPtr) {};
        return c;
    }

    DeviceManagerCreator::Collaborators deviceCollaborators() {
        DeviceManagerCreator::Collaborators c;
        c.devices.loadDone = [this](GraphPtr graph, int code) {
            graphs_->enqueueNotifyLoadGraphDone(std::move(graph), code);
        };
        c.devices.unloadDone = [this](GraphPtr graph) { graphs_->enqueueNotifyUnloadGraphDone(std::move(graph)); };
        c.devices.failGraphTasks = [](GraphPtr, int) {};
        c.devices.workThread.tasks = &tasks_;
        c.devices.workThread.answerReset = [](int, vexa::RequestPtr) {};
        c.verifyClient = [](unsigned long clientId) { return clientId == kSeamClientId; };
        c.getClient = [](unsigned long) { return std::shared_ptr<vexa::VexaClient>(); };
        c.failGroupTasks = [](std::string, int) {};
        c.answerGroup = [](int, vexa::RequestPtr) {};
        c.answerUngroup = [](int, vexa::RequestPtr) {};
        return c;
    }

    // The id of the next graph: ids only count up.
    unsigned long createAndFindId(const std::string& bytes, int subclass = 0) {
        unsigned long before = lastId_;
        graphs_->enqueueCreateGraph(graphOf(bytes, subclass), clientRequest(201, kSeamClientId));
        eventually(
            [&] {
                for (unsigned long id = before + 1; id < before + 50; ++id) {
                    if (graphs_->getGraphById(id) != nullptr) {
                        lastId_ = id;
                        return true;
                    }
                }
                return false;
            },
            5000);
        return lastId_ > before ? lastId_ : 0;
    }

    // Constructed before, and destroyed after, the device side that reports
    // to it.
    vexa_test::FakeTaskManager tasks_;
    std::unique_ptr<GraphManager> graphs_;
    std::unique_ptr<DeviceManagerCreator> devices_;
    unsigned long lastId_ = 0;
};

TEST_F(DeviceAnswerSeamTest, SlowAndRefusedLoadsAndUnloads) {
    unsigned long slow = createAndFindId("slow");
    ASSERT_NE(0u, slow);
    EXPECT_EQ(nullptr, graphs_->getLoadedGraphById(slow)) << "loaded before the device allocated it";
    EXPECT_TRUE(eventually([&] { return graphs_->getLoadedGraphById(slow) != nullptr; }, 10000));
    vexa::GraphPtr loaded = graphs_->getLoadedGraphById(slow);
    ASSERT_NE(nullptr, loaded);
    EXPECT_GT(loaded->getCachedDeviceNum(), 0u) << "reported loaded with no device holding it";
    loaded.reset();

    // No device manager serves subclass 7: refused with -5 and freed. It is
    // gone too soon to be seen; the graph made after it tells its id.
    int before = graphs_->getGraphNumber();
    unsigned long lastBefore = lastId_;
    graphs_->enqueueCreateGraph(graphOf("refused", 7), clientRequest(201, kSeamClientId));
    lastId_ = lastBefore + 1;  // search past the refused graph
    unsigned long after = createAndFindId("after");
    ASSERT_EQ(lastBefore + 2, after);
    EXPECT_TRUE(eventually([&] { return graphs_->getGraphById(lastBefore + 1) == nullptr; }, 5000));
    EXPECT_TRUE(eventually([&] { return graphs_->getGraphNumber() == before + 1; }, 5000));
    graphs_->enqueueDestroyGraph(after, "", clientRequest(201, kSeamClientId));
    EXPECT_TRUE(eventually([&] { return graphs_->getGraphNumber() == before; }, 10000));

    // The unload is reported by the scheduler's pass; the slot comes back then.
    graphs_->enqueueDestroyGraph(slow, "", clientRequest(201, kSeamClientId));
    EXPECT_TRUE(eventually([&] { return graphs_->getGraphById(slow) == nullptr; }, 5000));
    EXPECT_TRUE(eventually([&] { return graphs_->getGraphNumber() == before - 1; }, 10000));
}

TEST_F(DeviceAnswerSeamTest, ManyGraphsLoadAndUnloadOnce) {
    // One graph per device: each load and each unload is reported exactly
    // once (a lost or doubled report leaves a slot taken or a graph stuck).
    int before = graphs_->getGraphNumber();
    std::vector<unsigned long> ids;
    for (int i = 0; i < 3; ++i) {
        unsigned long id = createAndFindId("many" + std::to_string(i));
        ASSERT_NE(0u, id);
        ids.push_back(id);
    }
    for (unsigned long id : ids) {
        EXPECT_TRUE(eventually([&] { return graphs_->getLoadedGraphById(id) != nullptr; }, 20000)) << id;
    }
    for (unsigned long id : ids) {
        graphs_->enqueueDestroyGraph(id, "", clientRequest(201, kSeamClientId));
    }
    EXPECT_TRUE(eventually([&] { return graphs_->getGraphNumber() == before; }, 20000));
}

}  // namespace
