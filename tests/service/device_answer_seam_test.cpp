// Load and unload answers of the device side as the service's graph manager
// sees them, with the real device-manager creator and simulated devices: a
// slow device allocation, a load no device manager takes, and unloads.
#include <atomic>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "protocol/vexa_message.pb.h"
#include "service/src/ClientManager.h"
#include "service/src/DeviceManagerCreator.h"
#include "service/src/GraphManager.h"
#include "service/src/ResultDispatcher.h"
#include "service/src/ServiceAssembly.h"
#include "service/src/ServiceConfigParser.h"
#include "service/src/VexaGraph.h"
#include "tests/common/TempDir.h"
#include "tests/common/TestWait.h"
#include "utils/Singleton.h"

namespace {

using vexa::DeviceManagerCreator;
using vexa::GraphManager;
using vexa::Singleton;
using vexa_test::eventually;

vexa::RequestPtr request(int socket, uint64_t clientId) {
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
        clients_ = vexa::ServiceAssembly::clientManager();
        devices_ = vexa::ServiceAssembly::deviceManagerCreator();
        graphs_ = vexa::ServiceAssembly::graphManager();
        clients_->enqueueRegisterClient("seam", 2, 0, request(201, 0));
        ASSERT_TRUE(eventually([&] {
            for (unsigned long id = 1; id < 1000; ++id) {
                if (clients_->isClientOnConnection(id, 201)) {
                    clientId_ = id;
                    return true;
                }
            }
            return false;
        }));
    }

    void TearDown() override {
        EXPECT_TRUE(graphs_->removeAllGraphs());
        // The last removal's follow-up posts to the result dispatcher from
        // the client manager's pool; wait for it, or it may run while the
        // process's singletons are being destroyed.
        std::atomic<bool> lastRemoved{false};
        clients_->setZeroClientNotifier([&lastRemoved] { lastRemoved = true; });
        clients_->removeAllClients();
        EXPECT_TRUE(eventually([&] { return lastRemoved.load(); }));
        clients_->setZeroClientNotifier(nullptr);
        EXPECT_TRUE(vexa::ServiceAssembly::resultDispatcher()->waitForIdle(10000));
    }

    // The id of the next graph: ids only count up.
    unsigned long createAndFindId(const std::string& bytes, int subclass = 0) {
        unsigned long before = lastId_;
        graphs_->enqueueCreateGraph(graphOf(bytes, subclass), request(201, clientId_));
        eventually([&] {
            for (unsigned long id = before + 1; id < before + 50; ++id) {
                if (graphs_->getGraphById(id) != nullptr) {
                    lastId_ = id;
                    return true;
                }
            }
            return false;
        }, 5000);
        return lastId_ > before ? lastId_ : 0;
    }

    vexa::ClientManager* clients_ = nullptr;
    DeviceManagerCreator* devices_ = nullptr;
    GraphManager* graphs_ = nullptr;
    unsigned long clientId_ = 0;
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
    graphs_->enqueueCreateGraph(graphOf("refused", 7), request(201, clientId_));
    lastId_ = lastBefore + 1;  // search past the refused graph
    unsigned long after = createAndFindId("after");
    ASSERT_EQ(lastBefore + 2, after);
    EXPECT_TRUE(eventually([&] { return graphs_->getGraphById(lastBefore + 1) == nullptr; }, 5000));
    EXPECT_TRUE(eventually([&] { return graphs_->getGraphNumber() == before + 1; }, 5000));
    graphs_->enqueueDestroyGraph(after, "", request(201, clientId_));
    EXPECT_TRUE(eventually([&] { return graphs_->getGraphNumber() == before; }, 10000));

    // The unload is reported by the scheduler's pass; the slot comes back then.
    graphs_->enqueueDestroyGraph(slow, "", request(201, clientId_));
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
        graphs_->enqueueDestroyGraph(id, "", request(201, clientId_));
    }
    EXPECT_TRUE(eventually([&] { return graphs_->getGraphNumber() == before; }, 20000));
}

}  // namespace
