// The graph manager's status and snapshot parts: which graphs they carry,
// their caps, and that each part is reported done.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "protocol/vexa_message.pb.h"
#include "service/src/GraphManager.h"
#include "service/src/InfoPrinter.h"
#include "service/src/ServiceRequest.h"
#include "service/src/VexaFakeDevice.h"
#include "service/src/VexaGraph.h"
#include "service/src/VexaStatus.h"
#include "tests/common/TestWait.h"

namespace {

using vexa::GraphManager;
using vexa::GraphMsgInfo;
using vexa::GraphPtr;

// Loads succeed at once unless held; held loads never report.
class GraphStatusTest : public testing::Test {
protected:
    // Each collaborator answers at once, so every create, unload and destroy the manager starts
    // finishes without outside help. The only exceptions are loads made while holdLoads is set,
    // and readGraphFile, which always returns the fixed nonzero code -110.
    void SetUp() override {
        GraphManager::Collaborators c;
        c.printer = &printer;
        c.verifyClient = [](unsigned long) { return true; };
        c.readGraphFile = [](const std::string&, int, std::shared_ptr<unsigned char>&, uint64_t&) { return -110; };
        c.graphInfo = [](const vexa::VexaGraph&, int part, uint64_t& size) {
            size_t out = 0;
            int rc = vexa::VexaFakeDevice::getGraphInfo(nullptr, 0, static_cast<vexa::VexaGraphInfo>(part), out);
            size = out;
            return rc;
        };
        // While holdLoads is set, the load is accepted but its done notice is never queued, so
        // that graph stays loading for the rest of the test.
        c.loadGraph = [this](GraphPtr graph, vexa::GraphPlacementConfig) {
            if (!holdLoads) {
                manager->enqueueNotifyLoadGraphDone(graph, 0);
            }
            return true;
        };
        c.unloadGraph = [this](GraphPtr graph, vexa::GraphPlacementConfig) {
            manager->enqueueNotifyUnloadGraphDone(graph);
            return true;
        };
        // Destroying a graph finishes at once, because all its tasks are reported done as soon as
        // the manager announces the destroy.
        c.notifyGraphInDestroy = [this](GraphPtr graph) { manager->enqueueNotifyAllTasksDone(graph); };
        c.cancelClientTasksOnGraph = [](unsigned long, unsigned long) {};
        // Every create reply is counted, whatever its result; tests poll this count to know their
        // creates have been answered.
        c.answerCreate = [this](GraphPtr, int, vexa::RequestPtr) { answers.fetch_add(1); };
        c.answerDestroy = [](int, vexa::RequestPtr) {};
        c.answerQuery = [](uint64_t, uint64_t, int, vexa::RequestPtr) {};
        manager = std::make_unique<GraphManager>(c, GraphManager::Settings());
    }

    // Waiting for idle first lets queued notices, which call back through manager, finish before
    // the manager is destroyed.
    void TearDown() override {
        manager->waitForIdle(5000);
        manager.reset();
    }

    // Client id 1 is set both in the message base and on the request. The name's bytes are copied
    // into a malloc'd buffer that is handed over through adoptData, not freed here.
    void create(const std::string& name) {
        auto message = std::make_unique<vexa::VexaMsgReqBase>();
        message->mutable_base()->set_client_id(1);
        auto request = std::make_unique<vexa::ServiceRequest>(std::move(message), 5);
        request->clientId = 1;
        GraphMsgInfo info;
        info.name = name;
        std::string bytes = "bytes of " + name;
        void* data = std::malloc(bytes.size());
        std::memcpy(data, bytes.data(), bytes.size());
        info.adoptData(data, bytes.size());
        manager->enqueueCreateGraph(std::move(info), std::move(request));
    }

    // Queries the graph part of a status still waiting for one other part.
    std::shared_ptr<vexa::VexaStatusExtend> query() {
        // With pendingParts at 2, the graph part's report should leave exactly 1. Waiting for 1
        // shows the graph part reported once without also settling the other part.
        auto status = std::make_shared<vexa::VexaStatusExtend>(4, nullptr);
        status->pendingParts = 2;
        manager->enqueueQueryGraphStatus(status);
        EXPECT_TRUE(vexa_test::eventually([&] { return status->pendingParts.load() == 1; }, 5000));
        return status;
    }

    // The package starts with a stale entry. NoLoadedGraphAddsNothingAndStillReports expects 0
    // graphs afterwards, which shows an update replaces the graph list rather than appending to
    // it.
    vexa::InfoPackage package() {
        auto package = std::make_shared<vexa::InfoPackage>();
        package->add_graphs()->set_graph_name("left from before");
        manager->enqueueUpdateInfoPackage(package);
        // The update is queued, so the copy is taken only after the manager has gone idle.
        manager->waitForIdle(5000);
        return *package;
    }

    // Written by the test thread and read inside loadGraph, which the manager calls.
    std::atomic<bool> holdLoads{false};
    std::atomic<int> answers{0};
    // Counts the reported status parts down; declared before the manager, so
    // it outlives it.
    vexa::InfoPrinter printer{vexa::InfoPrinter::Parts()};
    std::unique_ptr<GraphManager> manager;
};

TEST_F(GraphStatusTest, NoLoadedGraphAddsNothingAndStillReports) {
    auto status = query();
    EXPECT_TRUE(status->graphs.empty());
    EXPECT_EQ(0, package().graphs_size());
}

// With 70 graphs created, the status keeps the first 64 in creation order, while the package keeps
// all 70. Ids count from 1, so graph0 has id 1 and graph69 has id 70.
TEST_F(GraphStatusTest, StatusCarriesTheFirst64AndThePackageAll) {
    for (int i = 0; i < 70; ++i) {
        create("graph" + std::to_string(i));
    }
    ASSERT_TRUE(vexa_test::eventually([&] { return answers.load() == 70; }, 10000));
    auto status = query();
    ASSERT_EQ(64u, status->graphs.size());
    EXPECT_EQ("graph0", status->graphs[0].name);
    EXPECT_EQ(1u, status->graphs[0].id);
    vexa::InfoPackage all = package();
    ASSERT_EQ(70, all.graphs_size());
    EXPECT_EQ(70u, all.graphs(69).graph_id());
    EXPECT_EQ("graph69", all.graphs(69).graph_name());
}

TEST_F(GraphStatusTest, AGraphStillLoadingIsLeftOut) {
    create("loaded");
    ASSERT_TRUE(vexa_test::eventually([&] { return answers.load() == 1; }, 5000));
    // Held only after the first answer, so "loaded" finishes loading before "loading" is created.
    holdLoads = true;
    create("loading");
    // Idling first makes sure "loading" has been taken in before the query. Its absence then means
    // it was left out, not that it had not yet arrived.
    manager->waitForIdle(5000);
    auto status = query();
    ASSERT_EQ(1u, status->graphs.size());
    EXPECT_EQ("loaded", status->graphs[0].name);
    vexa::InfoPackage loaded = package();
    ASSERT_EQ(1, loaded.graphs_size());
    EXPECT_EQ("loaded", loaded.graphs(0).graph_name());
}

}  // namespace
