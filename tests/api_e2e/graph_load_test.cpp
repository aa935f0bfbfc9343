// Loading and unloading graphs through the public client API against the
// installed service.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "protocol/vexa_message.pb.h"
#include "rudo/rudo_graph_file.h"
#include "tests/api_e2e/support/ClientEnvironment.h"
#include "tests/api_e2e/support/InferenceSetup.h"
#include "vexa/VexaApi.h"

namespace {

using vexa::VexaClient;
using vexa::VexaGraph;
using vexa_api_e2e::ClientEnvironment;
using Config = std::map<std::string, std::string>;

bool contains(const std::string& text, const std::string& what) {
    return text.find(what) != std::string::npos;
}

int countOf(const std::string& text, const std::string& what) {
    int count = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
        ++count;
    return count;
}

class GraphLoadTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(env_.ok()) << env_.harness().setupError();
        vexa_api_e2e::configureInference(env_, 10);
    }

    std::unique_ptr<VexaClient> makeClient(const std::string& name) {
        std::unique_ptr<VexaClient> client;
        env_.captured([&] { client.reset(new VexaClient(name, {})); });
        return client;
    }

    // Runs `action` with the output captured; the text it wrote.
    std::string run(const std::function<void()>& action) {
        long long before = env_.outputSize();
        env_.captured(action);
        return env_.output().substr(static_cast<size_t>(before));
    }

    std::string writeGraphFile(const std::string& name, const std::vector<unsigned char>& bytes) {
        std::string path = env_.harness().path(name);
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        return path;
    }

    ClientEnvironment env_;
};

TEST_F(GraphLoadTest, LoadedGraphCarriesWhatTheServiceReported) {
    auto client = makeClient("loader");
    ASSERT_EQ(0, client->checkInitStatus()) << env_.output();
    std::vector<unsigned char> bytes = vexa_api_e2e::graphBytes(1);
    std::shared_ptr<VexaGraph> fromMemory;
    ASSERT_EQ(0, client->loadGraph(fromMemory, "memory", bytes.data(), bytes.size(), Config()));
    ASSERT_TRUE(fromMemory);
    EXPECT_NE(0u, fromMemory->getId());
    EXPECT_EQ("memory", fromMemory->getName());
    // The simulated device's sizes.
    EXPECT_EQ(36000u, fromMemory->getInputSize());
    EXPECT_EQ(4000u, fromMemory->getOutputSize());
    EXPECT_EQ(300u, fromMemory->getAuxSize(vexa::AUX_TYPE_TIMETAKEN));
    EXPECT_EQ(104u, fromMemory->getAuxSize(vexa::AUX_TYPE_THERMAL));
    EXPECT_EQ(120u, fromMemory->getAuxSize(vexa::AUX_TYPE_DEBUG));

    std::string path = writeGraphFile("other.graph", vexa_api_e2e::graphBytes(2));
    std::shared_ptr<VexaGraph> fromFile;
    std::string text = run([&] { EXPECT_EQ(0, client->loadGraph(fromFile, "", path, Config())); });
    ASSERT_TRUE(fromFile);
    EXPECT_NE(0u, fromFile->getId());
    EXPECT_NE(fromMemory->getId(), fromFile->getId());
    EXPECT_EQ(path, fromFile->getPath());
    // The service got a default name; the graph object keeps none.
    EXPECT_TRUE(contains(text, "Warn: Use default graph name = Graph-")) << text;
    EXPECT_EQ("", fromFile->getName());
}

TEST_F(GraphLoadTest, SameBytesInTwoClientsAreOneGraph) {
    auto first = makeClient("first");
    auto second = makeClient("second");
    ASSERT_EQ(0, first->checkInitStatus());
    ASSERT_EQ(0, second->checkInitStatus());
    std::vector<unsigned char> bytes = vexa_api_e2e::graphBytes(3);
    std::shared_ptr<VexaGraph> a;
    std::shared_ptr<VexaGraph> b;
    ASSERT_EQ(0, first->loadGraph(a, "shared", bytes.data(), bytes.size(), Config()));
    ASSERT_EQ(0, second->loadGraph(b, "shared", bytes.data(), bytes.size(), Config()));
    ASSERT_TRUE(a && b);
    EXPECT_NE(a, b);
    EXPECT_EQ(a->getId(), b->getId());
    // Each client unloads only its own object.
    EXPECT_EQ(-1, second->unloadGraph(a, Config()));
    EXPECT_EQ(0, first->unloadGraph(a, Config()));
    EXPECT_EQ(0, second->unloadGraph(b, Config()));
}

// One client loads a graph twice: two objects with the service's one id.
// Each stays usable until it is unloaded itself, whichever goes first, and
// the service lets the graph go with the last.
TEST_F(GraphLoadTest, SameGraphLoadedTwiceByOneClientGivesHandlesThatLiveApart) {
    auto client = makeClient("twice");
    ASSERT_EQ(0, client->checkInitStatus()) << env_.output();
    std::string path = writeGraphFile("twice.graph", vexa_api_e2e::graphBytes(5));
    for (bool firstGoesFirst : {true, false}) {
        SCOPED_TRACE(firstGoesFirst ? "first unloaded first" : "second unloaded first");
        std::shared_ptr<VexaGraph> first;
        std::shared_ptr<VexaGraph> second;
        ASSERT_EQ(0, client->loadGraph(first, "twice", path, Config()));
        ASSERT_EQ(0, client->loadGraph(second, "twice", path, Config()));
        ASSERT_TRUE(first && second);
        EXPECT_NE(first, second);
        ASSERT_EQ(first->getId(), second->getId());
        std::shared_ptr<VexaGraph> gone = firstGoesFirst ? first : second;
        std::shared_ptr<VexaGraph> kept = firstGoesFirst ? second : first;

        EXPECT_EQ(0, client->unloadGraph(gone, Config()));
        EXPECT_EQ(-1, client->unloadGraph(gone, Config()));
        vexa_api_e2e::Inference inference(*kept);
        ASSERT_TRUE(inference.allocated);
        EXPECT_EQ(0, client->inferTaskSync(kept, inference.data, nullptr));
        // The service still holds the graph for `kept`; `gone` is refused
        // by itself, and nothing is sent for it.
        std::string text = run([&] {
            EXPECT_EQ(-4, client->inferTaskSync(gone, inference.data, nullptr));
            EXPECT_EQ(-4, client->inferTaskAsync(gone, inference.data, nullptr));
        });
        EXPECT_TRUE(contains(text, "Error: Invalid parameter: graph twice has been unloaded.")) << text;
        EXPECT_EQ(0, client->unloadGraph(kept, Config()));
        // Released for this client now: the service refuses its id.
        EXPECT_EQ(-4, client->inferTaskSync(kept, inference.data, nullptr));
    }
}

TEST_F(GraphLoadTest, SecondUnloadIsRefused) {
    auto client = makeClient("unloader");
    ASSERT_EQ(0, client->checkInitStatus());
    std::vector<unsigned char> bytes = vexa_api_e2e::graphBytes(4);
    std::shared_ptr<VexaGraph> graph;
    ASSERT_EQ(0, client->loadGraph(graph, "once", bytes.data(), bytes.size(), Config()));
    EXPECT_EQ(0, client->unloadGraph(graph, Config()));
    std::string text = run([&] { EXPECT_EQ(-1, client->unloadGraph(graph, Config())); });
    EXPECT_TRUE(contains(text, "Error: Invalid graphHandle.")) << text;
    text = run([&] { EXPECT_EQ(-4, client->unloadGraph(nullptr, Config())); });
    EXPECT_TRUE(contains(text, "Error: Invalid parameter: VexaGraph::Ptr graph = nullptr")) << text;
}

TEST_F(GraphLoadTest, RefusedLoadsSayWhy) {
    auto client = makeClient("refused");
    ASSERT_EQ(0, client->checkInitStatus());
    std::vector<unsigned char> bytes = vexa_api_e2e::graphBytes(5);
    std::string empty = writeGraphFile("empty.graph", {});
    std::string missing = env_.harness().path("missing.graph");
    struct Case {
        const char* label;
        std::function<int(std::shared_ptr<VexaGraph>&)> load;
        int status;
        std::string line;  // empty: nothing asked of the log
    };
    const Case cases[] = {
        {"null data", [&](std::shared_ptr<VexaGraph>& g) { return client->loadGraph(g, "n", nullptr, 10, {}); }, -4,
         "Error: Invalid parameter: graphData = nullptr"},
        {"zero size", [&](std::shared_ptr<VexaGraph>& g) { return client->loadGraph(g, "n", bytes.data(), 0, {}); }, -4,
         "Error: Invalid parameter: graphLen = 0 (<=0)."},
        {"missing file", [&](std::shared_ptr<VexaGraph>& g) { return client->loadGraph(g, "n", missing, {}); }, -4,
         "Error: Invalid graph path = " + missing},
        {"empty file", [&](std::shared_ptr<VexaGraph>& g) { return client->loadGraph(g, "n", empty, {}); }, -1,
         "Error: Invalid parameter: input graphLen is 0."},
        {"long name",
         [&](std::shared_ptr<VexaGraph>& g) {
             return client->loadGraph(g, std::string(513, 'n'), bytes.data(), bytes.size(), {});
         },
         -1, ""},
        {"two schedulers",
         [&](std::shared_ptr<VexaGraph>& g) {
             return client->loadGraph(g, "n", bytes.data(), bytes.size(), {{"GRAPH_TAG", "t"}, {"STREAM_ID", "s"}});
         },
         -1, "Error: Only one scheduler type can be set at one time"},
        {"bad subclass",
         [&](std::shared_ptr<VexaGraph>& g) {
             return client->loadGraph(g, "n", bytes.data(), bytes.size(), {{"SUBCLASS", "abc"}});
         },
         -1, "Error: Invalid parameter: config SUBCLASS: abc"},
        // Readable, but more than the wire can carry: refused before
        // anything is sent, and the client goes on.
        {"larger than a graph may be",
         [&](std::shared_ptr<VexaGraph>& g) {
             const size_t size = 1ul << 31;
             void* huge = mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
             if (huge == MAP_FAILED)
                 return 1;
             const int code = client->loadGraph(g, "n", huge, size, {});
             munmap(huge, size);
             return code;
         },
         -1, "bytes is larger than a graph may be (2147483647 bytes); nothing was sent."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::shared_ptr<VexaGraph> graph;
        std::string text = run([&] { EXPECT_EQ(c.status, c.load(graph)); });
        if (!c.line.empty()) {
            EXPECT_TRUE(contains(text, c.line)) << text;
        }
        // A refused load is not listed as loaded.
        if (graph) {
            EXPECT_EQ(-1, client->unloadGraph(graph, Config()));
        }
    }
    // None of them cost the client its connection.
    std::shared_ptr<VexaGraph> good;
    EXPECT_EQ(0, client->loadGraph(good, "good", bytes.data(), bytes.size(), {})) << env_.output();
}

// No device set up (the shipped placeholder USB ids match nothing, no user
// layer): the load answers -1, and its line says so with the code it returns
// and where to look.
TEST_F(GraphLoadTest, NoDeviceSetUpSaysWhereToLook) {
    env_.harness().writeServiceConfig(
        "{\n"
        "  \"service_settings\": { \"kindler_boot_timeout_sec\": 10 },\n"
        "  \"fake_device_settings\": { \"enable_fake_device\": false },\n"
        "  \"device_settings\": { \"device_vid\": \"0xffff\", \"device_pid\": \"0xffff\" },\n"
        "  \"security_settings\": { \"user_group\": \"users\" },\n"
        "  \"debug_settings\": { \"debug_service\": true }\n"
        "}\n");
    auto client = makeClient("unserved");
    ASSERT_EQ(0, client->checkInitStatus()) << env_.output();
    EXPECT_TRUE(contains(env_.output(), "Warn: no accelerator matches the USB ids vid=0xffff pid=0xffff"))
        << env_.output();
    // Read by the service with the device-access stand-in.
    const std::vector<uint8_t> bytes = rudo::encodeGraphFile(rudo::GraphFileInfo());
    std::shared_ptr<VexaGraph> graph;
    std::string text =
        run([&] { EXPECT_EQ(-1, client->loadGraph(graph, "unserved", bytes.data(), bytes.size(), {})); });
    EXPECT_TRUE(contains(text,
                         "Error: graph 'unserved' refused by the service (returns -1; service code -5): no "
                         "device is set up for it"))
        << text;
    EXPECT_TRUE(contains(text,
                         "said so in a warning when it started: device_settings.device_vid and "
                         "device_settings.device_pid"))
        << text;
}

// A graph larger than every device's memory: -5, and its line says that no
// device can hold it, by how much, and that a retry will not help.
TEST_F(GraphLoadTest, GraphLargerThanEveryDeviceSaysARetryWillNotHelp) {
    env_.harness().writeServiceConfig(
        "{\n"
        "  \"service_settings\": { \"kindler_boot_timeout_sec\": 10 },\n"
        "  \"fake_device_settings\": { \"enable_fake_device\": false },\n"
        "  \"device_settings\": { \"device_vid\": \"0\" },\n"
        "  \"security_settings\": { \"user_group\": \"users\" },\n"
        "  \"debug_settings\": { \"debug_service\": true }\n"
        "}\n");
    // The service inherits the environment: stand-in devices of 4 MiB.
    const std::string devices = env_.harness().writeFile(
        "rudo.conf", "device Fake0 memory_mib=4\ndevice Fake1 memory_mib=3\ndevice Fake2 memory_mib=4\n");
    ::setenv("VEXA_RUDO_CONFIG", devices.c_str(), 1);
    auto client = makeClient("oversized");
    ::unsetenv("VEXA_RUDO_CONFIG");
    ASSERT_EQ(0, client->checkInitStatus()) << env_.output();
    rudo::GraphFileInfo info;
    info.memoryMiB = 1;
    info.payloadSize = 8u << 20;
    const std::vector<uint8_t> bytes = rudo::encodeGraphFile(info);
    ASSERT_FALSE(bytes.empty());
    std::shared_ptr<VexaGraph> graph;
    std::string text =
        run([&] { EXPECT_EQ(-5, client->loadGraph(graph, "oversized", bytes.data(), bytes.size(), {})); });
    EXPECT_TRUE(contains(text,
                         "Error: graph 'oversized' refused by the service (returns -5; service code -122): no "
                         "device can hold it: its " +
                             std::to_string(bytes.size()) +
                             " bytes need 10 MiB of device memory (a quarter more than the graph), the largest "
                             "device has 4 MiB; a retry will not help"))
        << text;
    // A graph that fits still loads.
    rudo::GraphFileInfo small;
    small.memoryMiB = 1;
    const std::vector<uint8_t> fitting = rudo::encodeGraphFile(small);
    EXPECT_EQ(0, client->loadGraph(graph, "fitting", fitting.data(), fitting.size(), {})) << env_.output();
}

TEST_F(GraphLoadTest, PriorityUpdateLeavesTheCallerWithoutAGraph) {
    auto client = makeClient("priority");
    ASSERT_EQ(0, client->checkInitStatus());
    std::vector<unsigned char> bytes = vexa_api_e2e::graphBytes(6);
    std::shared_ptr<VexaGraph> graph = std::make_shared<VexaGraph>();
    // Whatever the service answers, an update only changes a graph it holds.
    client->loadGraph(graph, "p", bytes.data(), bytes.size(),
                      {{"DEVICE_TAG", "dev"}, {"UPDATE_RUNTIME_PRIORITY", "true"}, {"RUNTIME_PRIORITY", "5"}});
    EXPECT_FALSE(graph);
}

TEST_F(GraphLoadTest, ClientThatFailedToInitialiseAnswersMinusNine) {
    env_.unsetInstallDir();
    auto client = makeClient("uninitialised");
    ASSERT_NE(0, client->checkInitStatus());
    std::vector<unsigned char> bytes = vexa_api_e2e::graphBytes(7);
    std::shared_ptr<VexaGraph> graph;
    auto data = vexa::makeInferData(nullptr, nullptr, static_cast<vexa::VexaAuxInfoType>(0));
    EXPECT_EQ(-9, client->loadGraph(graph, "g", bytes.data(), bytes.size(), Config()));
    EXPECT_EQ(-9, client->loadGraph(graph, "g", "/nonexistent", Config()));
    EXPECT_EQ(-9, client->unloadGraph(std::make_shared<VexaGraph>(), Config()));
    EXPECT_EQ(-9, client->inferTaskSync(std::make_shared<VexaGraph>(), data, nullptr));
    EXPECT_EQ(-9, client->inferTaskAsync(std::make_shared<VexaGraph>(), data, nullptr));
    EXPECT_EQ(-9, client->waitTask(1, 0));
    EXPECT_EQ(-9, client->cancelTask(1));
}

}  // namespace

// The service answers a graph over its byte bound before it has read the
// bytes (it drains them afterwards). The caller's bytes are its own again
// once loadGraph returned: freeing them then must cost the client nothing.
class GraphBoundTest : public testing::Test {
protected:
    static constexpr size_t kGraphBytes = 32u << 20;

    GraphBoundTest() : env_("\"max_pending_graph_data_mb\": 1") {}

    void SetUp() override { ASSERT_TRUE(env_.ok()) << env_.harness().setupError(); }
    void TearDown() override { stopHolder(); }

    // Another connection sends more than the whole bound of a larger graph
    // and keeps it moving, so the bound stays taken while the test loads
    // beside it.
    void startHolder() {
        holderFd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(holderFd_, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", "/var/tmp/vexa_sockets/vexa_service.sock");
        ASSERT_EQ(0, connect(holderFd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)));
        vexa::VexaMsgReqBase message;
        message.mutable_base()->set_msg_type(vexa::VEXA_MESSAGE_CREATE_GRAPH_REQ);
        message.set_need_response(true);
        message.mutable_create_graph()->set_graph_name("holder");
        message.mutable_create_graph()->set_graph_data_size(256u << 20);
        std::string body = message.SerializeAsString();
        uint32_t length = static_cast<uint32_t>(body.size());
        std::string frame(reinterpret_cast<const char*>(&length), sizeof(length));
        frame += body;
        frame += std::string((1u << 20) + (64u << 10), 'h');
        ASSERT_EQ(static_cast<ssize_t>(frame.size()), send(holderFd_, frame.data(), frame.size(), MSG_NOSIGNAL));
        // A page at a time, often enough that the service never takes the
        // graph for stalled, and far from its end.
        trickle_ = std::thread([this] {
            std::unique_lock<std::mutex> lock(mutex_);
            const std::string page(8u << 10, 'h');
            while (!stop_) {
                if (send(holderFd_, page.data(), page.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(page.size()))
                    return;
                stopped_.wait_for(lock, std::chrono::milliseconds(200));
            }
        });
    }

    void stopHolder() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        stopped_.notify_all();
        if (trickle_.joinable())
            trickle_.join();
        if (holderFd_ >= 0)
            close(holderFd_);
        holderFd_ = -1;
    }

    ClientEnvironment env_;
    int holderFd_ = -1;
    std::thread trickle_;
    std::mutex mutex_;
    std::condition_variable stopped_;
    bool stop_ = false;
};

TEST_F(GraphBoundTest, BytesFreedRightAfterARefusedLoadAreNotReadAgain) {
    std::unique_ptr<VexaClient> client;
    env_.captured([&] { client.reset(new VexaClient("bounded", {})); });
    ASSERT_EQ(0, client->checkInitStatus()) << env_.output();
    ASSERT_NO_FATAL_FAILURE(startHolder());
    std::vector<unsigned char> pattern = vexa_api_e2e::graphBytes(11, kGraphBytes);
    const std::string path = env_.harness().path("large.graph");
    {
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(pattern.data()), static_cast<std::streamsize>(pattern.size()));
    }
    struct Case {
        const char* label;
        // Loads the graph and frees or unmaps its bytes at once; the code.
        std::function<int()> loadAndFree;
    };
    const Case cases[] = {
        {"memory unmapped after the call",
         [&] {
             void* bytes = mmap(nullptr, kGraphBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
             if (bytes == MAP_FAILED)
                 return 1;
             std::memcpy(bytes, pattern.data(), kGraphBytes);
             std::shared_ptr<VexaGraph> graph;
             int code = client->loadGraph(graph, "large", bytes, kGraphBytes, Config());
             munmap(bytes, kGraphBytes);
             if (code == 0)
                 client->unloadGraph(graph, Config());
             return code;
         }},
        {"file graph dropped after the call",
         [&] {
             std::shared_ptr<VexaGraph> graph;
             int code = client->loadGraph(graph, "large", path, Config());
             if (code == 0)
                 client->unloadGraph(graph, Config());
             // The graph's own copy of the file's bytes goes with it.
             graph.reset();
             return code;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Until the service has read the holder's frame a graph may still
        // fit; then it is refused.
        int code = 0;
        for (int attempt = 0; attempt < 50 && code == 0; ++attempt)
            env_.captured([&] { code = c.loadAndFree(); });
        EXPECT_EQ(-5, code) << env_.output();
        vexa::VexaQuery query;
        EXPECT_EQ(0, client->query(vexa::QUERY_CLIENT, &query)) << env_.output();
    }
    EXPECT_EQ(0, env_.countInOutput("Send request")) << env_.output();
}

// Graphs refused while other graph bytes fill the service's bound, and a
// graph whose bytes are no graph at all: the application is told the two
// apart by the status and by one line naming the reason. Devices of the
// device-access stand-in, which reads the graph's format.
class GraphRefusalTest : public GraphBoundTest {
protected:
    void SetUp() override {
        GraphBoundTest::SetUp();
        env_.harness().writeServiceConfig(
            "{\n"
            "  \"service_settings\": { \"kindler_boot_timeout_sec\": 10, \"max_pending_graph_data_mb\": 1 },\n"
            "  \"fake_device_settings\": { \"enable_fake_device\": false },\n"
            "  \"device_settings\": { \"device_vid\": \"0\" },\n"
            "  \"security_settings\": { \"user_group\": \"users\" },\n"
            "  \"debug_settings\": { \"debug_service\": true }\n"
            "}\n");
    }

    // Loads until the answer is not `passing` (at most `attempts` times);
    // the last status and the client's output of that load.
    int loadUntilNot(VexaClient& client, const std::vector<unsigned char>& bytes, int passing, std::string* text) {
        int code = passing;
        for (int attempt = 0; attempt < 100 && code == passing; ++attempt) {
            if (attempt > 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            long long before = env_.outputSize();
            env_.captured([&] {
                std::shared_ptr<VexaGraph> graph;
                code = client.loadGraph(graph, "garbage", bytes.data(), bytes.size(), Config());
                if (code == 0)
                    client.unloadGraph(graph, Config());
            });
            *text = env_.output().substr(static_cast<size_t>(before));
        }
        return code;
    }
};

TEST_F(GraphRefusalTest, ABusyServiceAndABadGraphAreToldApart) {
    std::unique_ptr<VexaClient> client;
    env_.captured([&] { client.reset(new VexaClient("refused", {})); });
    ASSERT_EQ(0, client->checkInitStatus()) << env_.output();
    // Not a graph, and small enough to fit beside nothing else.
    std::vector<unsigned char> garbage = vexa_api_e2e::graphBytes(21, 64 << 10);

    ASSERT_NO_FATAL_FAILURE(startHolder());
    std::string text;
    // Until the service has read the holder's frame the graph still fits.
    const int busy = loadUntilNot(*client, garbage, -4, &text);
    EXPECT_EQ(-5, busy) << text;
    EXPECT_EQ(1, countOf(text, "refused by the service")) << text;
    EXPECT_TRUE(contains(text, "Error: graph 'garbage' refused by the service (returns -5; service code -125)"))
        << text;
    EXPECT_TRUE(contains(text, "other clients' graphs being received fill its bound; it may be retried later")) << text;

    stopHolder();
    // Once the service has seen the holder go, the same bytes are read, and
    // refused for what they are.
    const int bad = loadUntilNot(*client, garbage, -5, &text);
    EXPECT_EQ(-4, bad) << text;
    EXPECT_EQ(1, countOf(text, "refused by the service")) << text;
    EXPECT_TRUE(contains(text, "Error: graph 'garbage' refused by the service (returns -4; service code -112)"))
        << text;
    EXPECT_TRUE(contains(text, "the graph data is not in a format the devices can read")) << text;
}
