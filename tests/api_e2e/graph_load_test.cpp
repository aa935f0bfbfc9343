// Loading and unloading graphs through the public client API against the
// installed service.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/userfaultfd.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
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
#include "tests/api_e2e/support/OutputText.h"
#include "tests/e2e/support/ThrowawayUsers.h"
#include "vexa/VexaApi.h"

namespace {

using vexa::VexaClient;
using vexa::VexaGraph;
using vexa_api_e2e::ClientEnvironment;
using Config = std::map<std::string, std::string>;

using vexa_api_e2e::contains;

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
    const std::string directory = env_.harness().path("config");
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
        {"directory", [&](std::shared_ptr<VexaGraph>& g) { return client->loadGraph(g, "n", directory, {}); }, -4,
         "Error: graph file (" + directory + ") read error, errno = 21[Is a directory]."},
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
    // Accelerators are present, none of this subclass: the service refuses
    // it, and the line says that nothing serves it.
    std::shared_ptr<VexaGraph> unserved;
    std::string text = run([&] {
        EXPECT_EQ(-1, client->loadGraph(unserved, "n", bytes.data(), bytes.size(), {{"SUBCLASS", "9"}}));
    });
    EXPECT_TRUE(contains(text,
                         "(returns -1; service code -5): no device is set up for it: none serves its subclass, group, "
                         "tag, stream, device tag or SGAD flag"))
        << text;
    EXPECT_FALSE(contains(text, "no accelerator is present")) << text;
    // None of them cost the client its connection.
    std::shared_ptr<VexaGraph> good;
    EXPECT_EQ(0, client->loadGraph(good, "good", bytes.data(), bytes.size(), {})) << env_.output();
}

// No accelerator present (the shipped placeholder USB ids match nothing, no
// user layer): the load answers -1, and its line says that none is present,
// that one plugged in later is served, and where to look if one is there.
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
                         "accelerator is present: the service serves one as soon as it is plugged in"))
        << text;
    EXPECT_TRUE(contains(text,
                         "plugged in but not seen does not carry the USB ids device_settings.device_vid and "
                         "device_settings.device_pid"))
        << text;
    EXPECT_FALSE(contains(text, "no device is set up")) << text;
}

// A graph larger than every device's memory, by its size or by the device
// memory it needs: -5, and its line says that no device can hold it (by how
// much, where its size tells) and that a retry will not help.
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
    rudo::GraphFileInfo bySize;
    bySize.memoryMiB = 1;
    bySize.payloadSize = 8u << 20;
    const std::vector<uint8_t> large = rudo::encodeGraphFile(bySize);
    // A few bytes that declare more device memory than any device has.
    rudo::GraphFileInfo byNeed;
    byNeed.memoryMiB = 8;
    const std::vector<uint8_t> needy = rudo::encodeGraphFile(byNeed);
    ASSERT_FALSE(large.empty() || needy.empty());
    struct Case {
        const char* name;
        const std::vector<uint8_t>& bytes;
        std::string line;
    };
    const Case cases[] = {
        {"oversized", large,
         "Error: graph 'oversized' refused by the service (returns -5; service code -122): no device can hold it: "
         "its " +
             std::to_string(large.size()) +
             " bytes need 10 MiB of device memory (a quarter more than the graph), the largest device has 4 MiB; a "
             "retry will not help"},
        {"needy", needy,
         "Error: graph 'needy' refused by the service (returns -5; service code -123): no device can hold it: it "
         "needs more device memory than the largest device has (4 MiB); a retry will not help"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::shared_ptr<VexaGraph> graph;
        std::string text =
            run([&] { EXPECT_EQ(-5, client->loadGraph(graph, c.name, c.bytes.data(), c.bytes.size(), {})); });
        EXPECT_TRUE(contains(text, c.line)) << text;
    }
    // A graph that fits still loads.
    rudo::GraphFileInfo small;
    small.memoryMiB = 1;
    const std::vector<uint8_t> fitting = rudo::encodeGraphFile(small);
    std::shared_ptr<VexaGraph> graph;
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

namespace {

// Graph bytes an application lends whose pages past the first `ready` bytes
// the test hands in itself (a user-fault descriptor): the library's write of
// them waits in the kernel meanwhile, as the write of a sender that stops or
// slows down would. feed() hands in `burst` bytes every `intervalMs`;
// release() lets every page come at once.
class WithheldBytes {
public:
    WithheldBytes(size_t size, size_t ready) : size_(size), ready_(ready) {
        void* at = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (at == MAP_FAILED) {
            why_ = std::string("mmap: ") + std::strerror(errno);
            return;
        }
        data_ = static_cast<char*>(at);
        std::memset(data_, 'w', ready);
        fd_ = static_cast<int>(syscall(SYS_userfaultfd, O_CLOEXEC | O_NONBLOCK));
        uffdio_api api{};
        api.api = UFFD_API;
        uffdio_register range{};
        range.range.start = reinterpret_cast<uintptr_t>(data_) + ready;
        range.range.len = size - ready;
        range.mode = UFFDIO_REGISTER_MODE_MISSING;
        if (fd_ < 0 || ioctl(fd_, UFFDIO_API, &api) != 0 || ioctl(fd_, UFFDIO_REGISTER, &range) != 0) {
            why_ = std::string("no user-fault descriptor for the kernel's own reads: ") + std::strerror(errno);
            return;
        }
        ok_ = true;
    }
    ~WithheldBytes() {
        release();
        if (data_ != nullptr)
            munmap(data_, size_);
    }

    bool ok() const { return ok_; }
    const std::string& why() const { return why_; }
    const void* data() const { return data_; }
    size_t size() const { return size_; }

    void feed(size_t burst, int intervalMs) {
        feeder_ = std::thread([this, burst, intervalMs] {
            auto next = std::chrono::steady_clock::now();
            while (!stop_.load()) {
                pollfd ready{fd_, POLLIN, 0};
                uffd_msg message{};
                if (poll(&ready, 1, 50) <= 0 || read(fd_, &message, sizeof(message)) != sizeof(message) ||
                    message.event != UFFD_EVENT_PAGEFAULT)
                    continue;
                std::this_thread::sleep_until(next);
                next = std::chrono::steady_clock::now() + std::chrono::milliseconds(intervalMs);
                const uintptr_t end = reinterpret_cast<uintptr_t>(data_) + size_;
                uffdio_zeropage pages{};
                pages.range.start = message.arg.pagefault.address & ~static_cast<uintptr_t>(4095);
                pages.range.len = std::min<uintptr_t>(burst, end - pages.range.start);
                ioctl(fd_, UFFDIO_ZEROPAGE, &pages);
            }
        });
    }

    // Every page still withheld comes now, as the kernel's own.
    void release() {
        stop_.store(true);
        if (feeder_.joinable())
            feeder_.join();
        if (fd_ >= 0)
            close(fd_);
        fd_ = -1;
    }

private:
    const size_t size_;
    const size_t ready_;
    char* data_ = nullptr;
    int fd_ = -1;
    bool ok_ = false;
    std::string why_;
    std::atomic<bool> stop_{false};
    std::thread feeder_;
};

// Sends graphs of `size` bytes on a connection of its own, the next once
// one is answered (100 ms apart), until `enough` says so of the count
// refused -125 so far, or `attempts` went out; that count (-1: no answer).
int sendGraphsUntil(size_t size, int attempts, const std::function<bool(int)>& enough) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", "/var/tmp/vexa_sockets/vexa_service.sock");
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
        return -1;
    int refused = 0;
    for (int attempt = 0; attempt < attempts && !enough(refused); ++attempt) {
        if (attempt > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        vexa::VexaMsgReqBase message;
        message.mutable_base()->set_msg_type(vexa::VEXA_MESSAGE_CREATE_GRAPH_REQ);
        message.set_need_response(true);
        message.set_req_seq_no(static_cast<uint64_t>(attempt) + 1);
        message.mutable_create_graph()->set_graph_name("other");
        message.mutable_create_graph()->set_graph_data_size(size);
        std::string body = message.SerializeAsString();
        uint32_t length = static_cast<uint32_t>(body.size());
        std::string frame(reinterpret_cast<const char*>(&length), sizeof(length));
        frame += body + std::string(size, 'o');
        std::string answerBytes;
        vexa::VexaMsgRspBase answer;
        if (send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(frame.size()) ||
            recv(fd, &length, sizeof(length), MSG_WAITALL) != sizeof(length) || length > (1u << 20) ||
            (answerBytes.resize(length), recv(fd, &answerBytes[0], length, MSG_WAITALL)) !=
                static_cast<ssize_t>(length) ||
            !answer.ParseFromString(answerBytes)) {
            refused = -1;
            break;
        }
        refused += static_cast<int32_t>(answer.ret_code()) == -125 ? 1 : 0;
    }
    close(fd);
    return refused;
}

// The same from a process of `other`, another user in the service's group,
// until one is refused; 0 when one was.
int refuseAnotherUsersGraph(const e2e::TestUser& other, size_t size, int attempts) {
    pid_t child = e2e::ThrowawayUsers::runAs(other, [size, attempts] {
        return sendGraphsUntil(size, attempts, [](int refused) { return refused > 0; }) > 0 ? 0 : 1;
    });
    return e2e::ServiceHarness::waitChild(child, 60000);
}

}  // namespace

// An application's own graph given back by the service, because its bytes
// stopped arriving while another graph wanted the bound, or came too slowly
// for more than its user's share while another user's graph waited: -5, and
// a line that says which (not that other graphs fill the bound), and the
// client goes on.
TEST_F(GraphBoundTest, AGraphGivenBackForItsOwnPaceSaysWhy) {
    std::unique_ptr<VexaClient> client;
    env_.captured([&] { client.reset(new VexaClient("withheld", {})); });
    ASSERT_EQ(0, client->checkInitStatus()) << env_.output();
    struct Case {
        const char* label;
        size_t burst;  // 0: none until the service gave the graph back
        int intervalMs;
        // Whose graphs are refused for want of the bound: this user's own,
        // again and again, or once another user's.
        bool anotherUser;
        const char* serviceLine;
        const char* text;
    };
    const Case cases[] = {
        {"its bytes stopped", 0, 0, false, "stopped arriving after",
         "(returns -5; service code -125): its own data stopped arriving"},
        {"its bytes came too slowly for another user", 128 << 10, 500, true, "arrived too slowly after",
         "(returns -5; service code -125): its own data arrived too slowly to be whole within 30 s"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // A member of the service's group "users" (the service serves no uid
        // without an account).
        std::unique_ptr<e2e::ThrowawayUsers> others;
        if (c.anotherUser) {
            others.reset(new e2e::ThrowawayUsers(true));
            if (!others->ok())
                GTEST_SKIP() << "no throwaway users: " << others->why();
        }
        WithheldBytes bytes(64u << 20, 8u << 20);
        if (!bytes.ok())
            GTEST_SKIP() << bytes.why();
        if (c.burst > 0)
            bytes.feed(c.burst, c.intervalMs);
        const long long before = env_.outputSize();
        const int linesBefore = env_.countInOutput(c.serviceLine);
        int code = 0;
        env_.captured([&] {
            std::thread load([&] {
                std::shared_ptr<VexaGraph> graph;
                code = client->loadGraph(graph, "withheld", bytes.data(), bytes.size(), Config());
            });
            // Until the service holds the first bytes, the other graphs fit.
            if (c.anotherUser) {
                EXPECT_EQ(0, refuseAnotherUsersGraph(others->memberC(), 64 << 10, 300));
            } else {
                EXPECT_GT(sendGraphsUntil(64 << 10, 600,
                                          [&](int refused) {
                                              return refused > 0 && env_.countInOutput(c.serviceLine) > linesBefore;
                                          }),
                          0);
            }
            for (int waited = 0; waited < 600 && env_.countInOutput(c.serviceLine) == linesBefore; ++waited)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            bytes.release();
            load.join();
        });
        const std::string text = env_.output().substr(static_cast<size_t>(before));
        EXPECT_EQ(-5, code) << text;
        EXPECT_TRUE(contains(text, c.text)) << text;
        EXPECT_FALSE(contains(text, "other clients' graphs being received fill its bound")) << text;
        // The client goes on.
        std::vector<unsigned char> small = vexa_api_e2e::graphBytes(31, 4 << 10);
        std::shared_ptr<VexaGraph> graph;
        EXPECT_EQ(0, client->loadGraph(graph, "after", small.data(), small.size(), Config())) << env_.output();
        EXPECT_EQ(0, client->unloadGraph(graph, Config()));
    }
}
