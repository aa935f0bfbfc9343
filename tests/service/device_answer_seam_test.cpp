// The device-manager creator's load and unload answers as the service's graph
// manager sees them: at once by default, or slow and failing when a test
// hook says so.
#include <atomic>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "protocol/vexa_message.pb.h"
#include "service/src/ClientManager.h"
#include "service/src/DeviceManagerCreator.h"
#include "service/src/GraphManager.h"
#include "service/src/ResultDispatcher.h"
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

vexa::GraphMsgInfo graphOf(const std::string& bytes) {
    vexa::GraphMsgInfo info;
    info.name = "seam";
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
        std::string file = dir.write("fake.config", "{\"fake_device_settings\": {\"enable_fake_device\": true}}");
        ASSERT_TRUE(vexa::Singleton<vexa::ServiceConfigParser>::instance()->appendConfigFile(file, true));
    }

    void SetUp() override {
        clients_ = Singleton<vexa::ClientManager>::instance();
        devices_ = Singleton<DeviceManagerCreator>::instance();
        graphs_ = Singleton<GraphManager>::instance();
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
        devices_->setLoadAnswerHook(nullptr);
        devices_->setUnloadAnswerHook(nullptr);
        EXPECT_TRUE(graphs_->removeAllGraphs());
        // The last removal's follow-up posts to the result dispatcher from
        // the client manager's pool; wait for it, or it may run while the
        // process's singletons are being destroyed.
        std::atomic<bool> lastRemoved{false};
        clients_->setZeroClientNotifier([&lastRemoved] { lastRemoved = true; });
        clients_->removeAllClients();
        EXPECT_TRUE(eventually([&] { return lastRemoved.load(); }));
        clients_->setZeroClientNotifier(nullptr);
        EXPECT_TRUE(Singleton<vexa::ResultDispatcher>::instance()->waitForIdle(10000));
    }

    // The id of the next graph: ids only count up.
    unsigned long createAndFindId(const std::string& bytes) {
        unsigned long before = lastId_;
        graphs_->enqueueCreateGraph(graphOf(bytes), request(201, clientId_));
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

TEST_F(DeviceAnswerSeamTest, SlowAndFailingLoadsAndSlowUnloads) {
    devices_->setLoadAnswerHook([](const vexa::VexaGraph&, const vexa::GraphPlacementConfig&) {
        return DeviceManagerCreator::DeviceAnswer{0, 1000};
    });
    unsigned long slow = createAndFindId("slow");
    ASSERT_NE(0u, slow);
    EXPECT_EQ(nullptr, graphs_->getLoadedGraphById(slow)) << "loaded before its report";
    EXPECT_TRUE(eventually([&] { return graphs_->getLoadedGraphById(slow) != nullptr; }, 5000));

    devices_->setLoadAnswerHook([](const vexa::VexaGraph&, const vexa::GraphPlacementConfig&) {
        return DeviceManagerCreator::DeviceAnswer{-122, 200};
    });
    int before = graphs_->getGraphNumber();
    unsigned long failing = createAndFindId("failing");
    ASSERT_NE(0u, failing);
    EXPECT_TRUE(eventually([&] { return graphs_->getGraphById(failing) == nullptr; }, 5000));
    EXPECT_EQ(before, graphs_->getGraphNumber());

    // A slow unload holds the graph's slot until it is reported.
    devices_->setUnloadAnswerHook([](const vexa::VexaGraph&, const vexa::GraphPlacementConfig&) {
        return DeviceManagerCreator::DeviceAnswer{0, 1000};
    });
    graphs_->enqueueDestroyGraph(slow, "", request(201, clientId_));
    EXPECT_TRUE(eventually([&] { return graphs_->getGraphById(slow) == nullptr; }, 5000));
    EXPECT_EQ(before, graphs_->getGraphNumber());
    EXPECT_TRUE(eventually([&] { return graphs_->getGraphNumber() == before - 1; }, 5000));
}

TEST_F(DeviceAnswerSeamTest, ARefusedUnloadCountsAsDone) {
    devices_->setUnloadAnswerHook([](const vexa::VexaGraph&, const vexa::GraphPlacementConfig&) {
        return DeviceManagerCreator::DeviceAnswer{-5, 0};
    });
    unsigned long id = createAndFindId("refused");
    ASSERT_NE(0u, id);
    ASSERT_TRUE(eventually([&] { return graphs_->getLoadedGraphById(id) != nullptr; }, 5000));
    int before = graphs_->getGraphNumber();
    graphs_->enqueueDestroyGraph(id, "", request(201, clientId_));
    EXPECT_TRUE(eventually([&] { return graphs_->getGraphNumber() == before - 1; }, 5000));
}

}  // namespace
