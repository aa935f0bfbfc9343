// Graph manager: identity and sharing, the graph limit, destroy by claim and
// by device tag, the two-notice free, load results (slow, failing, late) and
// a client's departure. The manager is driven directly, with a device side,
// task manager and answer sink that the tests control.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "protocol/vexa_message.pb.h"
#include "service/src/GraphManager.h"
#include "service/src/VexaFakeDevice.h"
#include "service/src/VexaGraph.h"
#include "tests/common/TestWait.h"
#include "utils/BufferHash.h"

namespace {

using vexa::GraphManager;
using vexa::GraphMsgInfo;
using vexa::GraphPlacementConfig;
using vexa::GraphPtr;
using vexa_test::eventually;

struct Answer {
    std::string kind;  // "create", "destroy", "query"
    uint64_t seq = 0;
    int code = 0;
    unsigned long graphId = 0;
    uint64_t outputSize = 0;
    uint64_t auxSize = 0;
};

// The world around the manager. Loads and unloads are answered at once with
// success unless a test holds them (then it answers them itself).
class World {
public:
    std::mutex mutex;
    std::set<unsigned long> clients{1, 2, 3};
    std::vector<Answer> answers;
    std::map<uint64_t, std::string> createdHashes;  // by request seq
    std::vector<std::pair<GraphPtr, GraphPlacementConfig>> loads;
    // The graph's device tags as each load went out.
    std::vector<std::set<std::string>> tagsAtLoad;
    std::vector<std::pair<GraphPtr, GraphPlacementConfig>> unloads;
    std::vector<std::pair<unsigned long, unsigned long>> cancels;
    std::vector<unsigned long> graphsInDestroy;
    bool holdLoads = false;
    bool holdUnloads = false;
    bool holdTasksDone = false;
    bool refuseUnloads = false;
    int loadCode = 0;
    int failGraphInfoPart = -1;
    // Replaces the identity hash when set.
    std::function<std::string(const unsigned char*, uint64_t)> hashBytes;
    GraphManager* manager = nullptr;

    GraphManager::Collaborators collaborators() {
        GraphManager::Collaborators c;
        c.verifyClient = [this](unsigned long id) {
            std::lock_guard<std::mutex> lock(mutex);
            return clients.count(id) > 0;
        };
        c.readGraphFile = [](const std::string& path, int, std::shared_ptr<unsigned char>& bytes, uint64_t& size) {
            if (path != "/graphs/ok")
                return -110;
            unsigned char* data = static_cast<unsigned char*>(std::malloc(4));
            std::memcpy(data, "file", 4);
            bytes.reset(data, [](unsigned char* p) { std::free(p); });
            size = 4;
            return 0;
        };
        c.graphInfo = [this](const vexa::VexaGraph&, int part, uint64_t& size) {
            if (part == failGraphInfoPart)
                return -5;
            size_t out = 0;
            int rc = vexa::VexaFakeDevice::getGraphInfo(nullptr, 0, static_cast<vexa::VexaGraphInfo>(part), out);
            size = out;
            return rc;
        };
        c.hashBytes = hashBytes;
        c.loadGraph = [this](GraphPtr graph, GraphPlacementConfig config) {
            std::unique_lock<std::mutex> lock(mutex);
            loads.emplace_back(graph, config);
            tagsAtLoad.push_back(graph->getDeviceTag());
            if (!holdLoads) {
                int code = loadCode;
                lock.unlock();
                manager->enqueueNotifyLoadGraphDone(graph, code);
            }
            return true;
        };
        c.unloadGraph = [this](GraphPtr graph, GraphPlacementConfig config) {
            std::unique_lock<std::mutex> lock(mutex);
            unloads.emplace_back(graph, config);
            if (refuseUnloads)
                return false;
            if (!holdUnloads) {
                lock.unlock();
                manager->enqueueNotifyUnloadGraphDone(graph);
            }
            return true;
        };
        c.notifyGraphInDestroy = [this](GraphPtr graph) {
            std::unique_lock<std::mutex> lock(mutex);
            graphsInDestroy.push_back(graph->getId());
            if (!holdTasksDone) {
                lock.unlock();
                manager->enqueueNotifyAllTasksDone(graph);
            }
        };
        c.cancelClientTasksOnGraph = [this](unsigned long clientId, unsigned long graphId) {
            std::lock_guard<std::mutex> lock(mutex);
            cancels.emplace_back(clientId, graphId);
        };
        c.answerCreate = [this](GraphPtr graph, int code, vexa::RequestPtr request) {
            Answer a{"create", seqOf(request), code, graph ? graph->getId() : 0};
            if (graph) {
                a.outputSize = graph->getOutputBufferSize();
                a.auxSize = graph->getInputBufferSize();  // input size kept here for the size checks
                std::lock_guard<std::mutex> lock(mutex);
                createdHashes[a.seq] = graph->getHash();
            }
            record(a);
        };
        c.answerDestroy = [this](int code, vexa::RequestPtr request) { record({"destroy", seqOf(request), code, 0}); };
        c.answerQuery = [this](uint64_t output, uint64_t aux, int code, vexa::RequestPtr request) {
            Answer a{"query", seqOf(request), code, 0};
            a.outputSize = output;
            a.auxSize = aux;
            record(a);
        };
        return c;
    }

    static uint64_t seqOf(const vexa::RequestPtr& request) { return request ? request->message->req_seq_no() : 0; }

    void record(const Answer& a) {
        std::lock_guard<std::mutex> lock(mutex);
        answers.push_back(a);
    }
};

vexa::RequestPtr graphRequest(unsigned long clientId, uint64_t seq) {
    auto message = std::make_unique<vexa::VexaMsgReqBase>();
    message->mutable_base()->set_client_id(clientId);
    message->set_req_seq_no(seq);
    message->set_need_response(true);
    auto r = std::make_unique<vexa::ServiceRequest>(std::move(message), 5);
    r->clientId = clientId;
    return r;
}

GraphMsgInfo graphMsgInfo(const std::string& bytes, const std::string& name = "g") {
    GraphMsgInfo info;
    info.name = name;
    if (!bytes.empty()) {
        void* data = std::malloc(bytes.size());
        std::memcpy(data, bytes.data(), bytes.size());
        info.adoptData(data, bytes.size());
    }
    return info;
}

class GraphManagerTest : public testing::Test {
protected:
    void make(GraphManager::Settings settings = GraphManager::Settings()) {
        settings.removeAllTimeoutMs = 2000;
        manager_.reset(new GraphManager(world_.collaborators(), settings));
        world_.manager = manager_.get();
    }

    void TearDown() override {
        if (manager_)
            manager_->waitForIdle(5000);
        manager_.reset();
    }

    // Sends a create and waits for its answer.
    Answer create(unsigned long clientId, uint64_t seq, GraphMsgInfo info) {
        manager_->enqueueCreateGraph(std::move(info), graphRequest(clientId, seq));
        return answerOf(seq);
    }

    Answer destroy(unsigned long clientId, uint64_t seq, unsigned long graphId, const std::string& tag = "") {
        manager_->enqueueDestroyGraph(graphId, tag, graphRequest(clientId, seq));
        return answerOf(seq);
    }

    Answer answerOf(uint64_t seq) {
        Answer found;
        found.code = 999;
        eventually([&] {
            std::lock_guard<std::mutex> lock(world_.mutex);
            for (const Answer& a : world_.answers) {
                if (a.seq == seq) {
                    found = a;
                    return true;
                }
            }
            return false;
        });
        return found;
    }

    bool answered(uint64_t seq) {
        manager_->waitForIdle(5000);
        std::lock_guard<std::mutex> lock(world_.mutex);
        for (const Answer& a : world_.answers) {
            if (a.seq == seq)
                return true;
        }
        return false;
    }

    size_t count(const std::vector<std::pair<GraphPtr, GraphPlacementConfig>>& list) {
        manager_->waitForIdle(5000);
        std::lock_guard<std::mutex> lock(world_.mutex);
        return list.size();
    }

    // Waits until `n` graphs count against the limit.
    bool graphNumberIs(int n) {
        return eventually([&] { return manager_->getGraphNumber() == n; }, 5000);
    }

    World world_;
    std::unique_ptr<GraphManager> manager_;
};

TEST_F(GraphManagerTest, EqualIdentitySharesOneGraphAndEachFieldSeparates) {
    struct Case {
        const char* what;
        std::function<void(GraphMsgInfo&)> change;
        bool nameIdentity;
        bool shared;
    };
    const Case cases[] = {
        {"same request", [](GraphMsgInfo&) {}, false, true},
        {"other name", [](GraphMsgInfo& i) { i.name = "other"; }, false, true},
        {"other priority and SGAD",
         [](GraphMsgInfo& i) {
             i.runtimePriority = 3;
             i.useSGAD = true;
         },
         false, true},
        {"other expected devices", [](GraphMsgInfo& i) { i.expectDeviceNumber = 4; }, false, true},
        {"other group tag", [](GraphMsgInfo& i) { i.groupTag = "7"; }, false, false},
        {"other graph tag", [](GraphMsgInfo& i) { i.graphTag = "t"; }, false, false},
        {"other stream id", [](GraphMsgInfo& i) { i.streamId = "s"; }, false, false},
        {"other subclass", [](GraphMsgInfo& i) { i.subclass = 2; }, false, false},
        {"other bytes", [](GraphMsgInfo& i) { i = graphMsgInfo("other bytes"); }, false, false},
        {"name identity, same name", [](GraphMsgInfo&) {}, true, true},
        {"name identity, other name", [](GraphMsgInfo& i) { i.name = "other"; }, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        GraphManager::Settings settings;
        settings.graphIdentity = c.nameIdentity ? "name" : "hash";
        world_.answers.clear();
        make(settings);
        Answer first = create(1, 1, graphMsgInfo("graph bytes"));
        ASSERT_EQ(0, first.code);
        GraphMsgInfo second = graphMsgInfo("graph bytes");
        c.change(second);
        Answer other = create(2, 2, std::move(second));
        ASSERT_EQ(0, other.code);
        EXPECT_EQ(c.shared, other.graphId == first.graphId);
        EXPECT_EQ(c.shared ? 1 : 2, manager_->getGraphNumber());
        manager_.reset();
    }
}

TEST_F(GraphManagerTest, CreateAnswersWithTheSizesAndIdsCountUpNeverReused) {
    make();
    Answer a = create(1, 1, graphMsgInfo("a"));
    EXPECT_EQ(0, a.code);
    EXPECT_EQ(1u, a.graphId);
    EXPECT_EQ(4000u, a.outputSize);
    EXPECT_EQ(36000u, a.auxSize);  // input size
    world_.failGraphInfoPart = 3;
    EXPECT_EQ(-112, create(1, 2, graphMsgInfo("b")).code);  // uses up id 2
    world_.failGraphInfoPart = -1;
    EXPECT_EQ(3u, create(1, 3, graphMsgInfo("c")).graphId);
    EXPECT_EQ(0, destroy(1, 4, 1).code);
    EXPECT_EQ(4u, create(1, 5, graphMsgInfo("a")).graphId);

    manager_->enqueueQueryBufferSize(3, graphRequest(2, 6));
    Answer q = answerOf(6);
    EXPECT_EQ(0, q.code);
    EXPECT_EQ(4000u, q.outputSize);
    EXPECT_EQ(524u, q.auxSize);
    manager_->enqueueQueryBufferSize(99, graphRequest(2, 7));
    q = answerOf(7);
    EXPECT_EQ(-111, q.code);
    EXPECT_EQ(0u, q.outputSize);
    manager_->enqueueQueryBufferSize(3, graphRequest(42, 8));
    EXPECT_EQ(-109, answerOf(8).code);
}

TEST_F(GraphManagerTest, ANewGraphIsKnownByTheHashOfItsBytes) {
    make();
    const std::string kBytes[] = {"a", std::string(200, 'b'), std::string("n\0l", 3)};
    uint64_t seq = 0;
    for (const std::string& bytes : kBytes) {
        Answer created = create(1, ++seq, graphMsgInfo(bytes));
        ASSERT_EQ(0, created.code);
        std::lock_guard<std::mutex> lock(world_.mutex);
        EXPECT_EQ(vexa::calculateBufferHash(bytes.data(), bytes.size()), world_.createdHashes[seq]) << bytes.size();
    }
    // The identity lookup found a graph with that hash: the same bytes join it.
    Answer again = create(2, ++seq, graphMsgInfo(kBytes[1]));
    EXPECT_EQ(2u, again.graphId);
    EXPECT_EQ(3, manager_->getGraphNumber());
}

// Graphs are looked up by hash; equal hashes of other bytes are other
// graphs, loaded or still loading.
TEST_F(GraphManagerTest, AHashCollisionWithOtherBytesIsAnotherGraph) {
    world_.hashBytes = [](const unsigned char*, uint64_t) { return std::string(40, 'c'); };
    make();
    Answer first = create(1, 1, graphMsgInfo("first bytes"));
    Answer other = create(1, 2, graphMsgInfo("other bytes"));
    ASSERT_EQ(0, first.code);
    ASSERT_EQ(0, other.code);
    EXPECT_NE(first.graphId, other.graphId);
    EXPECT_EQ(first.graphId, create(2, 3, graphMsgInfo("first bytes")).graphId);
    EXPECT_EQ(other.graphId, create(2, 4, graphMsgInfo("other bytes")).graphId);
    // Same length, same hash, one byte apart.
    EXPECT_NE(first.graphId, create(2, 5, graphMsgInfo("first bytez")).graphId);

    world_.holdLoads = true;
    manager_->enqueueCreateGraph(graphMsgInfo("loading one"), graphRequest(1, 6));
    manager_->enqueueCreateGraph(graphMsgInfo("loading two"), graphRequest(2, 7));
    manager_->enqueueCreateGraph(graphMsgInfo("loading one"), graphRequest(3, 8));
    manager_->waitForIdle(5000);
    std::vector<std::pair<GraphPtr, GraphPlacementConfig>> held;
    {
        std::lock_guard<std::mutex> lock(world_.mutex);
        held = world_.loads;
    }
    // Two loads waiting: the third request joined the first.
    ASSERT_EQ(5u, held.size());
    for (size_t i = 3; i < held.size(); ++i) {
        manager_->enqueueNotifyLoadGraphDone(held[i].first, 0);
    }
    EXPECT_EQ(answerOf(6).graphId, answerOf(8).graphId);
    EXPECT_NE(answerOf(6).graphId, answerOf(7).graphId);
    // A graph that went is no longer found under its hash.
    EXPECT_EQ(0, destroy(1, 9, first.graphId).code);
    EXPECT_EQ(0, destroy(2, 10, first.graphId).code);
    world_.holdLoads = false;
    Answer anew = create(1, 11, graphMsgInfo("first bytes"));
    EXPECT_NE(first.graphId, anew.graphId);
    EXPECT_EQ(anew.graphId, create(2, 12, graphMsgInfo("first bytes")).graphId);
}

TEST_F(GraphManagerTest, RefusedCreatesLeaveNothingBehind) {
    make();
    struct Case {
        const char* what;
        unsigned long client;
        std::function<GraphMsgInfo()> info;
        int code;
    };
    const Case cases[] = {
        {"unknown client", 42, [] { return graphMsgInfo("x"); }, -109},
        {"no bytes", 1, [] { return graphMsgInfo(""); }, -112},
        {"bad path", 1,
         [] {
             GraphMsgInfo i = graphMsgInfo("x");
             i.path = "/graphs/fifo";
             return i;
         },
         -110},
        {"priority update without a graph", 1,
         [] {
             GraphMsgInfo i = graphMsgInfo("x");
             i.updateRuntimePriority = true;
             return i;
         },
         -111},
    };
    uint64_t seq = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.code, create(c.client, ++seq, c.info()).code);
        EXPECT_EQ(0, manager_->getGraphNumber());
    }
    EXPECT_EQ(0u, count(world_.loads));
    // A path graph counts by the file's bytes, not by any that came with it.
    GraphMsgInfo fromFile = graphMsgInfo("ignored");
    fromFile.path = "/graphs/ok";
    Answer a = create(1, ++seq, std::move(fromFile));
    EXPECT_EQ(0, a.code);
    EXPECT_EQ(a.graphId, create(2, ++seq, graphMsgInfo("file")).graphId);
}

TEST_F(GraphManagerTest, TheLimitCountsSharedGraphsOnceAndFreesSlots) {
    GraphManager::Settings settings;
    settings.maxGraphNumber = 2;
    make(settings);
    Answer a = create(1, 1, graphMsgInfo("a"));
    EXPECT_EQ(0, create(1, 2, graphMsgInfo("b")).code);
    EXPECT_EQ(a.graphId, create(2, 3, graphMsgInfo("a")).graphId);
    EXPECT_EQ(-125, create(1, 4, graphMsgInfo("c")).code);
    // Still claimed by client 2: the slot stays taken.
    EXPECT_EQ(0, destroy(1, 5, a.graphId).code);
    EXPECT_EQ(-125, create(1, 6, graphMsgInfo("c")).code);
    EXPECT_EQ(0, destroy(2, 7, a.graphId).code);
    ASSERT_TRUE(graphNumberIs(1));
    EXPECT_EQ(0, create(1, 8, graphMsgInfo("c")).code);
    // A graph whose first load fails gives its slot back.
    EXPECT_EQ(0, destroy(1, 9, 2).code);
    world_.loadCode = -122;
    EXPECT_EQ(-122, create(1, 10, graphMsgInfo("d")).code);
    EXPECT_EQ(1, manager_->getGraphNumber());
    world_.loadCode = 0;
    EXPECT_EQ(0, create(1, 11, graphMsgInfo("e")).code);
}

TEST_F(GraphManagerTest, DestroyCodes) {
    make();
    Answer a = create(1, 1, graphMsgInfo("a"));
    EXPECT_EQ(-131, destroy(2, 2, a.graphId).code);
    EXPECT_EQ(-111, destroy(1, 3, 77).code);
    EXPECT_EQ(-109, destroy(42, 4, a.graphId).code);
    EXPECT_EQ(1, manager_->getGraphNumber());
    // An internal destroy is not answered.
    manager_->enqueueDestroyGraph(a.graphId, "", nullptr);
    manager_->waitForIdle(5000);
    EXPECT_EQ(4u, world_.answers.size());
    EXPECT_EQ(0, destroy(1, 5, a.graphId).code);
    ASSERT_TRUE(graphNumberIs(0));
    EXPECT_EQ(nullptr, manager_->getGraphById(a.graphId));
}

TEST_F(GraphManagerTest, AGraphIsFreedOnlyAfterBothNoticesInEitherOrder) {
    for (bool unloadFirst : {true, false}) {
        SCOPED_TRACE(unloadFirst);
        world_.answers.clear();
        world_.unloads.clear();
        world_.holdUnloads = true;
        world_.holdTasksDone = true;
        make();
        Answer a = create(1, 1, graphMsgInfo("a"));
        EXPECT_EQ(0, destroy(1, 2, a.graphId).code);
        ASSERT_EQ(1u, count(world_.unloads));
        GraphPtr graph = world_.unloads[0].first;
        EXPECT_TRUE(world_.unloads[0].second.empty());
        EXPECT_EQ(nullptr, manager_->getGraphById(a.graphId));
        if (unloadFirst) {
            manager_->enqueueNotifyUnloadGraphDone(graph);
            manager_->enqueueNotifyUnloadGraphDone(graph);
        } else {
            manager_->enqueueNotifyAllTasksDone(graph);
        }
        manager_->waitForIdle(5000);
        EXPECT_EQ(1, manager_->getGraphNumber());
        if (unloadFirst) {
            manager_->enqueueNotifyAllTasksDone(graph);
        } else {
            manager_->enqueueNotifyUnloadGraphDone(graph);
        }
        EXPECT_TRUE(graphNumberIs(0));
        // Late notices for a freed graph change nothing.
        manager_->enqueueNotifyUnloadGraphDone(graph);
        manager_->enqueueNotifyAllTasksDone(graph);
        manager_->enqueueNotifyLoadGraphDone(graph, 0);
        manager_->waitForIdle(5000);
        EXPECT_EQ(0, manager_->getGraphNumber());
        manager_.reset();
    }
}

TEST_F(GraphManagerTest, ADeviceThatStillCachesTheGraphKeepsIt) {
    world_.holdTasksDone = true;
    make();
    Answer a = create(1, 1, graphMsgInfo("a"));
    EXPECT_EQ(0, destroy(1, 2, a.graphId).code);
    ASSERT_EQ(1u, count(world_.unloads));
    GraphPtr graph = world_.unloads[0].first;
    graph->appendCachedDevice("dev0");
    manager_->enqueueNotifyAllTasksDone(graph);
    manager_->waitForIdle(5000);
    EXPECT_EQ(1, manager_->getGraphNumber());
}

TEST_F(GraphManagerTest, WaitingRequestersAreAnsweredInOrderWithTheLoadResult) {
    struct Case {
        int code;
        bool shared;
    };
    for (const Case& c : {Case{0, true}, Case{-5, false}}) {
        SCOPED_TRACE(c.code);
        world_.answers.clear();
        world_.loads.clear();
        world_.holdLoads = true;
        make();
        manager_->enqueueCreateGraph(graphMsgInfo("a"), graphRequest(1, 1));
        manager_->enqueueCreateGraph(graphMsgInfo("a"), graphRequest(2, 2));
        ASSERT_EQ(1u, count(world_.loads));
        EXPECT_FALSE(answered(1));
        GraphPtr graph = world_.loads[0].first;
        EXPECT_EQ(nullptr, manager_->getLoadedGraphById(graph->getId()));
        manager_->enqueueNotifyLoadGraphDone(graph, c.code);
        manager_->waitForIdle(5000);
        ASSERT_EQ(2u, world_.answers.size());
        EXPECT_EQ(1u, world_.answers[0].seq);
        EXPECT_EQ(2u, world_.answers[1].seq);
        for (const Answer& a : world_.answers) {
            EXPECT_EQ(c.code, a.code);
            EXPECT_EQ(c.shared ? graph->getId() : 0u, a.graphId);
        }
        EXPECT_EQ(c.shared ? graph : nullptr, manager_->getLoadedGraphById(graph->getId()));
        EXPECT_EQ(c.shared ? 1 : 0, manager_->getGraphNumber());
        // A second report for the same load is ignored.
        manager_->enqueueNotifyLoadGraphDone(graph, -6);
        manager_->waitForIdle(5000);
        EXPECT_EQ(2u, world_.answers.size());
        manager_.reset();
    }
}

TEST_F(GraphManagerTest, AGraphDestroyedWhileItLoadsIsFreedAfterItsLoadReportOnce) {
    for (int code : {0, -126}) {
        SCOPED_TRACE(code);
        world_.answers.clear();
        world_.loads.clear();
        world_.unloads.clear();
        world_.holdLoads = true;
        make();
        // Client 2 joins with a device tag: its load waits for the first.
        manager_->enqueueCreateGraph(graphMsgInfo("a"), graphRequest(1, 1));
        GraphMsgInfo tagged = graphMsgInfo("a");
        tagged.deviceTag = "d";
        manager_->enqueueCreateGraph(std::move(tagged), graphRequest(2, 2));
        ASSERT_EQ(1u, count(world_.loads));
        GraphPtr graph = world_.loads[0].first;
        // Client 2 drops its device tag, client 1 its claim: the last claim
        // starts the deallocation while the first load runs.
        EXPECT_EQ(0, destroy(2, 3, graph->getId(), "d").code);
        EXPECT_NE(nullptr, manager_->getGraphById(graph->getId()));
        EXPECT_EQ(0, destroy(1, 4, graph->getId()).code);
        // The waiting requesters are told their graph went away.
        EXPECT_EQ(-111, answerOf(1).code);
        EXPECT_EQ(-111, answerOf(2).code);
        size_t unloadsBefore = count(world_.unloads);
        EXPECT_EQ(1, manager_->getGraphNumber()) << "its load is still on the device side";
        manager_->enqueueNotifyLoadGraphDone(graph, code);
        EXPECT_TRUE(graphNumberIs(0));
        // A load that succeeded after the unload was done may have left the
        // graph on a device: it is unloaded again. The waiting load is
        // never sent.
        EXPECT_EQ(code == 0 ? unloadsBefore + 1 : unloadsBefore, count(world_.unloads));
        EXPECT_EQ(1u, count(world_.loads));
        manager_->enqueueNotifyLoadGraphDone(graph, code);
        manager_->enqueueNotifyUnloadGraphDone(graph);
        manager_->waitForIdle(5000);
        EXPECT_EQ(0, manager_->getGraphNumber());
        manager_.reset();
    }
}

// A priority update that came while the first load ran gets a load of its
// own: the first load's failure answers only the first requester, and the
// graph stays for the update's load, which answers it.
TEST_F(GraphManagerTest, AFailedFirstLoadAnswersOnlyItsOwnRequesters) {
    world_.holdLoads = true;
    make();
    manager_->enqueueCreateGraph(graphMsgInfo("a"), graphRequest(1, 1));
    GraphMsgInfo update = graphMsgInfo("a");
    update.updateRuntimePriority = true;
    manager_->enqueueCreateGraph(std::move(update), graphRequest(2, 2));
    ASSERT_EQ(1u, count(world_.loads));
    GraphPtr graph = world_.loads[0].first;
    manager_->enqueueNotifyLoadGraphDone(graph, -122);
    EXPECT_EQ(-122, answerOf(1).code);
    ASSERT_EQ(2u, count(world_.loads));
    EXPECT_EQ("True", world_.loads[1].second.at("UpdateRuntimePriority"));
    EXPECT_FALSE(answered(2));
    EXPECT_EQ(1, manager_->getGraphNumber());
    EXPECT_EQ(graph, manager_->getGraphById(graph->getId()));
    EXPECT_EQ((std::vector<unsigned long>{2}), graph->getUsers());
    manager_->enqueueNotifyLoadGraphDone(graph, 0);
    EXPECT_EQ(0, answerOf(2).code);
    EXPECT_EQ(graph, manager_->getLoadedGraphById(graph->getId()));
    EXPECT_TRUE(manager_->removeAllGraphs());
}

// An untagged request and a tagged one for the same new bytes, each sent
// before the other's load has reported: each is answered by its own load,
// in either order, and a refusal takes back only what its own request added.
TEST_F(GraphManagerTest, TaggedAndUntaggedRequestsOfALoadingGraphAreEachAnsweredByTheirOwnLoad) {
    struct Case {
        const char* what;
        bool taggedFirst;
        int firstCode;
        int secondCode;
        bool secondLoads;  // the second request goes to the device side
    };
    const Case cases[] = {
        {"untagged first, tagged join refused", false, 0, -5, true},
        {"untagged first fails, tagged join loads", false, -122, 0, true},
        {"both refused", false, -122, -5, true},
        {"tagged first refused, untagged join loads", true, -5, 0, true},
        {"tagged first refused, untagged join fails", true, -5, -122, true},
        {"tagged first loads, untagged join shares it", true, 0, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        world_.answers.clear();
        world_.loads.clear();
        world_.holdLoads = true;
        make();
        const unsigned long firstClient = 1;
        const unsigned long secondClient = 2;
        GraphMsgInfo first = graphMsgInfo("fresh bytes", "first");
        GraphMsgInfo second = graphMsgInfo("fresh bytes", "second");
        (c.taggedFirst ? first : second).deviceTag = "T1";
        manager_->enqueueCreateGraph(std::move(first), graphRequest(firstClient, 1));
        manager_->enqueueCreateGraph(std::move(second), graphRequest(secondClient, 2));
        // One load at a time on the device side.
        ASSERT_EQ(1u, count(world_.loads));
        GraphPtr graph = world_.loads[0].first;
        EXPECT_EQ(c.taggedFirst, world_.loads[0].second.count("DeviceTag") == 1);

        manager_->enqueueNotifyLoadGraphDone(graph, c.firstCode);
        EXPECT_EQ(c.firstCode, answerOf(1).code);
        ASSERT_EQ(c.secondLoads ? 2u : 1u, count(world_.loads));
        if (c.secondLoads) {
            EXPECT_FALSE(answered(2));
            const GraphPlacementConfig& config = world_.loads[1].second;
            EXPECT_EQ(!c.taggedFirst, config.count("DeviceTag") == 1);
            // A refused member's tag is gone before the next load is sent.
            if (c.taggedFirst) {
                EXPECT_FALSE(graph->hasDeviceTag());
            }
            manager_->enqueueNotifyLoadGraphDone(graph, c.secondCode);
        }
        Answer secondAnswer = answerOf(2);
        EXPECT_EQ(c.secondCode, secondAnswer.code);

        std::vector<unsigned long> holders;
        if (c.firstCode == 0)
            holders.push_back(firstClient);
        if (c.secondCode == 0)
            holders.push_back(secondClient);
        manager_->waitForIdle(5000);
        if (holders.empty()) {
            EXPECT_EQ(nullptr, manager_->getGraphById(graph->getId()));
            EXPECT_EQ(0, manager_->getGraphNumber());
        } else {
            EXPECT_EQ(graph, manager_->getLoadedGraphById(graph->getId()));
            if (c.secondCode == 0) {
                EXPECT_EQ(graph->getId(), secondAnswer.graphId);
            }
            EXPECT_EQ(holders, graph->getUsers());
            EXPECT_EQ(1, manager_->getGraphNumber());
            const bool tagHeld = (c.taggedFirst ? c.firstCode : c.secondCode) == 0;
            EXPECT_EQ(tagHeld, graph->hasDeviceTag());
        }
        manager_.reset();
    }
}

// A member's tagged request waits its turn behind a holder's load; the
// member drops its tag before that turn: its load is never sent, and the
// holder keeps the graph.
TEST_F(GraphManagerTest, ATaggedLoadWhoseTagWentBeforeItsTurnIsNotSent) {
    world_.holdLoads = true;
    make();
    manager_->enqueueCreateGraph(graphMsgInfo("a"), graphRequest(1, 1));
    GraphMsgInfo tagged = graphMsgInfo("a");
    tagged.deviceTag = "t";
    manager_->enqueueCreateGraph(std::move(tagged), graphRequest(2, 2));
    ASSERT_EQ(1u, count(world_.loads));
    GraphPtr graph = world_.loads[0].first;
    EXPECT_EQ(0, destroy(2, 3, graph->getId(), "t").code);
    manager_->enqueueNotifyLoadGraphDone(graph, 0);
    EXPECT_EQ(0, answerOf(1).code);
    EXPECT_EQ(-111, answerOf(2).code);
    EXPECT_EQ(1u, count(world_.loads));
    EXPECT_EQ(graph, manager_->getLoadedGraphById(graph->getId()));
    EXPECT_EQ((std::vector<unsigned long>{1}), graph->getUsers());
    EXPECT_FALSE(graph->hasDeviceTag());
}

// A member's tagged request waits behind the first load of a graph that is
// never placed, and the member lets its tag go before its turn: once that
// first load fails nothing is left to place the graph, and the record goes
// and frees its slot.
TEST_F(GraphManagerTest, AGraphNeverPlacedGoesWithItsLastQueuedLoad) {
    enum class LetGo { ByTheTag, WithoutATag, ByLeaving };
    struct Case {
        const char* what;
        LetGo how;
    };
    const Case cases[] = {
        {"destroy by the tag", LetGo::ByTheTag},
        {"destroy without a tag", LetGo::WithoutATag},
        {"the member leaves", LetGo::ByLeaving},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        world_.answers.clear();
        world_.loads.clear();
        world_.holdLoads = true;
        GraphManager::Settings settings;
        settings.maxGraphNumber = 1;
        make(settings);
        manager_->enqueueCreateGraph(graphMsgInfo("too big"), graphRequest(1, 1));
        GraphMsgInfo tagged = graphMsgInfo("too big");
        tagged.deviceTag = "t";
        manager_->enqueueCreateGraph(std::move(tagged), graphRequest(2, 2));
        ASSERT_EQ(1u, count(world_.loads));
        GraphPtr graph = world_.loads[0].first;
        if (c.how == LetGo::ByLeaving) {
            manager_->enqueueNotifyClientInDestroy(2);
        } else {
            EXPECT_EQ(0, destroy(2, 3, graph->getId(), c.how == LetGo::ByTheTag ? "t" : "").code);
        }
        manager_->waitForIdle(5000);
        EXPECT_EQ(1, manager_->getGraphNumber()) << "its first load is still on the device side";
        manager_->enqueueNotifyLoadGraphDone(graph, -3);
        EXPECT_EQ(-3, answerOf(1).code);
        EXPECT_EQ(-111, answerOf(2).code);
        EXPECT_TRUE(graphNumberIs(0));
        EXPECT_EQ(nullptr, manager_->getGraphById(graph->getId()));
        EXPECT_EQ(1u, count(world_.loads)) << "the member's load never went out";
        world_.holdLoads = false;
        EXPECT_EQ(0, create(3, 4, graphMsgInfo("other")).code);
        manager_.reset();
    }
}

// A priority update and a member's tagged request wait behind a holder's
// first load: the update goes out without the member's tag on the graph (the
// device side would place it by that tag), which goes on with the member's
// own load; meanwhile the waiting tag already counts as the member's claim.
TEST_F(GraphManagerTest, AQueuedDeviceTagGoesOntoTheGraphWithItsOwnLoad) {
    world_.holdLoads = true;
    make();
    manager_->enqueueCreateGraph(graphMsgInfo("a"), graphRequest(1, 1));
    GraphMsgInfo update = graphMsgInfo("a");
    update.updateRuntimePriority = true;
    update.runtimePriority = 3;
    manager_->enqueueCreateGraph(std::move(update), graphRequest(2, 2));
    GraphMsgInfo tagged = graphMsgInfo("a");
    tagged.deviceTag = "T1";
    manager_->enqueueCreateGraph(std::move(tagged), graphRequest(3, 3));
    ASSERT_EQ(1u, count(world_.loads));
    GraphPtr graph = world_.loads[0].first;
    EXPECT_FALSE(graph->hasDeviceTag());
    EXPECT_TRUE(graph->holdsClaim(3));
    for (uint64_t seq = 1; seq <= 3; ++seq) {
        manager_->enqueueNotifyLoadGraphDone(graph, 0);
        EXPECT_EQ(0, answerOf(seq).code);
    }
    std::lock_guard<std::mutex> lock(world_.mutex);
    ASSERT_EQ(3u, world_.loads.size());
    EXPECT_EQ("True", world_.loads[1].second.at("UpdateRuntimePriority"));
    EXPECT_EQ("T1", world_.loads[2].second.at("DeviceTag"));
    const std::vector<std::set<std::string>> expected = {{}, {}, {"T1"}};
    EXPECT_EQ(expected, world_.tagsAtLoad);
    EXPECT_EQ((std::set<std::string>{"T1"}), graph->getDeviceTagByClient(3));
}

TEST_F(GraphManagerTest, AFurtherFailedLoadKeepsTheGraphForItsClients) {
    make();
    Answer a = create(1, 1, graphMsgInfo("a"));
    world_.loadCode = -126;
    GraphMsgInfo tagged = graphMsgInfo("a");
    tagged.deviceTag = "d";
    EXPECT_EQ(-126, create(2, 2, std::move(tagged)).code);
    EXPECT_NE(nullptr, manager_->getLoadedGraphById(a.graphId));
    world_.loadCode = 0;
    EXPECT_EQ(a.graphId, create(3, 3, graphMsgInfo("a")).graphId);
}

TEST_F(GraphManagerTest, DeviceTagsDecideMatchingAndUnloads) {
    make();
    GraphMsgInfo first = graphMsgInfo("a");
    first.deviceTag = "a";
    first.bindDevice = true;
    Answer a = create(1, 1, std::move(first));
    // Bound to tag "b": no graph carries it, a new one is made.
    GraphMsgInfo bound = graphMsgInfo("a");
    bound.deviceTag = "b";
    bound.bindDevice = true;
    EXPECT_NE(a.graphId, create(2, 2, std::move(bound)).graphId);
    // Unbound: it shares the graph, adds its tag and loads again.
    size_t loads = count(world_.loads);
    GraphMsgInfo unbound = graphMsgInfo("a");
    unbound.deviceTag = "c";
    EXPECT_EQ(a.graphId, create(3, 3, std::move(unbound)).graphId);
    EXPECT_EQ(loads + 1, count(world_.loads));
    // Dropping a tag nobody else holds unloads it from the device side; the
    // graph stays while another tag is held.
    EXPECT_EQ(0, destroy(3, 4, a.graphId, "c").code);
    ASSERT_EQ(1u, count(world_.unloads));
    EXPECT_EQ("c", world_.unloads[0].second.at("DeviceTag"));
    EXPECT_NE(nullptr, manager_->getGraphById(a.graphId));
    // A client holding neither a claim nor the tag is refused and changes
    // nothing; one with a claim but not the tag drops nothing.
    {
        std::lock_guard<std::mutex> lock(world_.mutex);
        world_.cancels.clear();
    }
    EXPECT_EQ(-131, destroy(2, 5, a.graphId, "zz").code);
    EXPECT_EQ(0, destroy(1, 50, a.graphId, "zz").code);
    manager_->waitForIdle(5000);
    EXPECT_NE(nullptr, manager_->getGraphById(a.graphId));
    EXPECT_EQ(1u, count(world_.unloads));
    EXPECT_TRUE(world_.cancels.empty());
    // The last tag held on a graph leaves it to a client that claims it
    // without tags: only the tag's devices let go of it, and it is placed
    // anew without a tag; it goes with the last claim.
    GraphMsgInfo single = graphMsgInfo("e");
    single.deviceTag = "x";
    Answer e = create(1, 6, std::move(single));
    EXPECT_EQ(e.graphId, create(3, 7, graphMsgInfo("e")).graphId);
    int before = manager_->getGraphNumber();
    size_t unloads = count(world_.unloads);
    loads = count(world_.loads);
    EXPECT_EQ(0, destroy(1, 8, e.graphId, "x").code);
    manager_->waitForIdle(5000);
    EXPECT_NE(nullptr, manager_->getLoadedGraphById(e.graphId));
    EXPECT_EQ(before, manager_->getGraphNumber());
    {
        std::lock_guard<std::mutex> lock(world_.mutex);
        ASSERT_EQ(unloads + 1, world_.unloads.size());
        EXPECT_EQ("x", world_.unloads.back().second.at("DeviceTag"));
        ASSERT_EQ(loads + 1, world_.loads.size());
        EXPECT_EQ(0u, world_.loads.back().second.count("DeviceTag"));
        EXPECT_TRUE(world_.graphsInDestroy.empty());
        ASSERT_FALSE(world_.cancels.empty());
        EXPECT_EQ(std::make_pair(1ul, e.graphId), world_.cancels.back());
    }
    EXPECT_EQ(0, destroy(3, 9, e.graphId).code);
    EXPECT_EQ(nullptr, manager_->getGraphById(e.graphId));
    EXPECT_TRUE(graphNumberIs(before - 1));
}

// A request answered with a failure holds nothing on a graph that others
// hold: its going leaves the graph to them, and a graph whose last other
// claim went while the refused load ran goes with the refusal.
TEST_F(GraphManagerTest, ARefusedLoadLeavesNoClaimNameOrTag) {
    make();
    Answer a = create(1, 1, graphMsgInfo("a", "holder"));
    world_.loadCode = -5;
    GraphMsgInfo tagged = graphMsgInfo("a", "member");
    tagged.deviceTag = "t";
    EXPECT_EQ(-5, create(2, 2, std::move(tagged)).code);
    GraphPtr graph = manager_->getLoadedGraphById(a.graphId);
    ASSERT_NE(nullptr, graph);
    EXPECT_FALSE(graph->hasDeviceTag());
    EXPECT_EQ((std::vector<unsigned long>{1}), graph->getUsers());
    // A priority update refused under a claim already held keeps that claim
    // and its name.
    GraphMsgInfo update = graphMsgInfo("a", "renamed");
    update.updateRuntimePriority = true;
    EXPECT_EQ(-5, create(1, 3, std::move(update)).code);
    EXPECT_EQ((std::vector<unsigned long>{1}), graph->getUsers());
    EXPECT_TRUE(graph->holdsClaim(1));
    EXPECT_EQ(-131, destroy(2, 4, a.graphId).code);
    manager_->enqueueNotifyClientInDestroy(2);
    manager_->waitForIdle(5000);
    EXPECT_NE(nullptr, manager_->getLoadedGraphById(a.graphId));

    // The holder leaves while a member's load is on the device side.
    world_.holdLoads = true;
    GraphMsgInfo late = graphMsgInfo("a", "member");
    late.deviceTag = "t";
    manager_->enqueueCreateGraph(std::move(late), graphRequest(2, 5));
    EXPECT_EQ(0, destroy(1, 6, a.graphId).code);
    EXPECT_NE(nullptr, manager_->getGraphById(a.graphId));
    manager_->enqueueNotifyLoadGraphDone(graph, -5);
    EXPECT_EQ(-5, answerOf(5).code);
    EXPECT_TRUE(graphNumberIs(0));
    EXPECT_EQ(nullptr, manager_->getGraphById(a.graphId));
}

TEST_F(GraphManagerTest, ADestroyWithoutATagDropsTheClientsTagsToo) {
    make();
    GraphMsgInfo first = graphMsgInfo("a");
    first.deviceTag = "t1";
    Answer a = create(1, 1, std::move(first));
    GraphMsgInfo second = graphMsgInfo("a");
    second.deviceTag = "t2";
    ASSERT_EQ(a.graphId, create(2, 2, std::move(second)).graphId);

    EXPECT_EQ(0, destroy(1, 3, a.graphId).code);
    ASSERT_EQ(1u, count(world_.unloads));
    EXPECT_EQ("t1", world_.unloads[0].second.at("DeviceTag"));
    EXPECT_NE(nullptr, manager_->getGraphById(a.graphId));
    EXPECT_EQ(-131, destroy(1, 4, a.graphId).code);

    // The last holder's tag and the whole graph both leave the devices.
    EXPECT_EQ(0, destroy(2, 5, a.graphId).code);
    EXPECT_EQ(nullptr, manager_->getGraphById(a.graphId));
    ASSERT_EQ(3u, count(world_.unloads));
    EXPECT_EQ("t2", world_.unloads[1].second.at("DeviceTag"));
    EXPECT_TRUE(world_.unloads[2].second.empty());
    EXPECT_TRUE(graphNumberIs(0));
}

TEST_F(GraphManagerTest, DroppingAClaimCancelsOnlyThatClientsTasksOnThatGraph) {
    make();
    Answer a = create(1, 1, graphMsgInfo("a"));
    Answer b = create(1, 2, graphMsgInfo("b"));
    EXPECT_EQ(a.graphId, create(2, 3, graphMsgInfo("a")).graphId);
    EXPECT_EQ(0, destroy(1, 4, a.graphId).code);
    manager_->waitForIdle(5000);
    {
        std::lock_guard<std::mutex> lock(world_.mutex);
        ASSERT_EQ(1u, world_.cancels.size());
        EXPECT_EQ(std::make_pair(1ul, a.graphId), world_.cancels[0]);
        EXPECT_TRUE(world_.graphsInDestroy.empty());
    }
    EXPECT_NE(nullptr, manager_->getGraphById(b.graphId));
}

TEST_F(GraphManagerTest, ADepartingClientReleasesItsClaimsAndTags) {
    make();
    Answer own1 = create(1, 1, graphMsgInfo("a"));
    Answer own2 = create(1, 2, graphMsgInfo("b"));
    Answer shared = create(1, 3, graphMsgInfo("c"));
    EXPECT_EQ(shared.graphId, create(2, 4, graphMsgInfo("c")).graphId);
    GraphMsgInfo tagged = graphMsgInfo("d");
    tagged.deviceTag = "t";
    Answer byTag = create(1, 5, std::move(tagged));
    manager_->enqueueNotifyClientInDestroy(1);
    EXPECT_TRUE(graphNumberIs(1));
    EXPECT_EQ(nullptr, manager_->getGraphById(own1.graphId));
    EXPECT_EQ(nullptr, manager_->getGraphById(own2.graphId));
    EXPECT_EQ(nullptr, manager_->getGraphById(byTag.graphId));
    EXPECT_NE(nullptr, manager_->getGraphById(shared.graphId));
    EXPECT_EQ(-131, destroy(1, 6, shared.graphId).code);
}

TEST_F(GraphManagerTest, AnUnloadNobodyTakesCountsAsDone) {
    world_.refuseUnloads = true;
    make();
    Answer a = create(1, 1, graphMsgInfo("a"));
    EXPECT_EQ(0, destroy(1, 2, a.graphId).code);
    EXPECT_TRUE(graphNumberIs(0));
}

TEST_F(GraphManagerTest, RemoveAllGraphsWaitsForEveryFreeAndIsBounded) {
    make();
    create(1, 1, graphMsgInfo("a"));
    create(2, 2, graphMsgInfo("b"));
    EXPECT_TRUE(manager_->removeAllGraphs());
    EXPECT_EQ(0, manager_->getGraphNumber());

    world_.holdUnloads = true;
    create(1, 3, graphMsgInfo("c"));
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(manager_->removeAllGraphs());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

}  // namespace

namespace {

// Notices from other pools never wait for room: a worker stuck with a full
// queue behind it must not hold up the device side or the task manager.
TEST(GraphManagerNotices, NoticesReturnWhileTheQueueIsFull) {
    World world;
    std::mutex gate;
    std::unique_lock<std::mutex> closed(gate);
    GraphManager::Collaborators c = world.collaborators();
    auto verify = c.verifyClient;
    c.verifyClient = [&gate, verify](unsigned long id) {
        std::lock_guard<std::mutex> wait(gate);
        return verify(id);
    };
    GraphManager manager(c, GraphManager::Settings());
    world.manager = &manager;
    // The first create holds the worker; the filler fills the queue and then
    // blocks on it.
    std::thread filler([&] {
        for (int i = 0; i < 150; ++i)
            manager.enqueueQueryBufferSize(1, graphRequest(1, 100 + i));
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    auto start = std::chrono::steady_clock::now();
    GraphPtr stray = std::make_shared<vexa::VexaGraph>(77, 1, nullptr, 0, "stray", 0);
    for (int i = 0; i < 300; ++i) {
        manager.enqueueNotifyAllTasksDone(stray);
        manager.enqueueNotifyUnloadGraphDone(stray);
        manager.enqueueNotifyLoadGraphDone(stray, 0);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    closed.unlock();
    filler.join();
    EXPECT_TRUE(manager.waitForIdle(10000));
    std::lock_guard<std::mutex> lock(world.mutex);
    EXPECT_EQ(150u, world.answers.size());
}

}  // namespace
