// Graphs over the request socket against the running service on simulated
// devices: sharing by identity, sizes, the graph limit, destroy codes, a
// departing client's claims, graph files named by the peer, and a long run of
// create/destroy cycles that must leave the service as it was.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "protocol/vexa_message.pb.h"
#include "tests/common/RawClient.h"
#include "tests/common/TestWait.h"
#include "tests/e2e/support/ProcessFigures.h"
#include "tests/e2e/support/ServiceClient.h"
#include "tests/e2e/support/ServiceTest.h"

namespace {

using vexa::VexaMsgReqBase;
using vexa::VexaMsgRspBase;
using vexa_test::RawClient;

using GraphRequest = e2e::GraphSpec;

// Fixture for tests that each start the service themselves; every helper checks its round trip
// with EXPECT, so a failed step is recorded and the test runs on to its later checks.
class GraphManagerE2eTest : public e2e::ServiceTest {
protected:
    // Connects and registers a RawClient under `name`, writing the id through `id` even when
    // registration gives 0; the connection is returned either way, so one bad client does not stop
    // the test.
    std::unique_ptr<RawClient> client(const std::string& name, uint64_t* id) {
        auto c = std::make_unique<RawClient>();
        EXPECT_TRUE(c->connect());
        *id = c->registerClient(name);
        EXPECT_NE(0u, *id);
        return c;
    }

    // Sends a create and waits for its answer.
    VexaMsgRspBase create(RawClient& c, uint64_t id, uint64_t seq, const GraphRequest& g) {
        // The create is built by createGraphBytes and sent raw; the next message read must be a
        // create answer echoing `seq`, so any other message in between fails the expectations.
        std::string bytes = e2e::createGraphBytes(id, seq, g);
        VexaMsgRspBase response;
        EXPECT_TRUE(c.sendRaw(bytes));
        EXPECT_TRUE(c.receive(response, kTimeoutMs)) << logTail();
        EXPECT_EQ(vexa::VEXA_MESSAGE_CREATE_GRAPH_RSP, response.base().msg_type());
        EXPECT_EQ(seq, response.req_seq_no());
        return response;
    }

    // Returns the answer code: these tests expect 0 for a holder's destroy, -131 from a client
    // with no claim on the graph and -111 for an id the service does not know.
    int destroy(RawClient& c, uint64_t id, uint64_t seq, uint64_t graphId) {
        VexaMsgReqBase request = RawClient::makeRequest(vexa::VEXA_MESSAGE_DESTROY_GRAPH_REQ, id, seq);
        request.mutable_destroy_graph()->set_graph_id(graphId);
        VexaMsgRspBase response;
        EXPECT_TRUE(c.send(request));
        EXPECT_TRUE(c.receive(response, kTimeoutMs)) << logTail();
        EXPECT_EQ(seq, response.req_seq_no());
        return RawClient::codeOf(response);
    }

    // Gives back the whole answer so callers can read both the code and the sizes; unlike create,
    // the message type is not checked.
    VexaMsgRspBase queryBufferSize(RawClient& c, uint64_t id, uint64_t seq, uint64_t graphId) {
        VexaMsgReqBase request = RawClient::makeRequest(vexa::VEXA_MESSAGE_QUERY_BUFFER_SIZE_REQ, id, seq);
        request.mutable_query_buffer_size()->set_graph_id(graphId);
        VexaMsgRspBase response;
        EXPECT_TRUE(c.send(request));
        EXPECT_TRUE(c.receive(response, kTimeoutMs)) << logTail();
        return response;
    }

    static uint64_t graphIdOf(const VexaMsgRspBase& response) { return response.create_graph().graph_id(); }

    // Polls the log rather than reading it once, so a line written after the answer it follows is
    // still found within kTimeoutMs.
    bool logHas(const std::string& text, int times = 1) {
        return vexa_test::eventually([&] { return harness_.countInLog(text) >= times; }, kTimeoutMs);
    }

    static constexpr int kTimeoutMs = 15000;
};

TEST_F(GraphManagerE2eTest, EqualGraphsAreSharedAndEachIdentityFieldSeparates) {
    // A graph loads only where a device serves it: one device is set aside
    // for a group, one serves the rest.
    harness_.writeServiceConfig(
        "{\n"
        "  \"service_settings\": { \"kindler_boot_timeout_sec\": 3 },\n"
        "  \"fake_device_settings\": { \"enable_fake_device\": true, \"fake_device_number\": 2 },\n"
        "  \"scheduler_config\": [ { \"subclass\": 0, \"vm_device_reserved\": 1 } ],\n"
        "  \"security_settings\": { \"user_group\": \"users\" },\n"
        "  \"debug_settings\": { \"debug_service\": true }\n"
        "}\n");
    ASSERT_TRUE(harness_.start({}));
    ASSERT_TRUE(harness_.waitForLog(kReadyLine, kServiceTimeoutMs)) << logTail();
    // Both clients register before the group request, since b must hold an id to group a device.
    uint64_t idA = 0, idB = 0;
    auto a = client("a", &idA);
    auto b = client("b", &idB);
    // Client b sets one device aside under group tag "5" before any graph exists, so the
    // group-tagged case later has a device to load on.
    VexaMsgReqBase group = RawClient::makeRequest(vexa::VEXA_MESSAGE_GROUP_DEVICE_REQ, idB, 3);
    group.mutable_group_device()->set_group_tag("5");
    group.mutable_group_device()->set_device_num(1);
    VexaMsgRspBase grouped;
    ASSERT_TRUE(b->send(group));
    ASSERT_TRUE(b->receive(grouped, kTimeoutMs));
    ASSERT_EQ(0, RawClient::codeOf(grouped)) << logTail();
    VexaMsgRspBase first = create(*a, idA, 1, GraphRequest());
    ASSERT_EQ(0, RawClient::codeOf(first)) << logTail();
    EXPECT_EQ(36000u, first.create_graph().input_buffer_size());
    EXPECT_EQ(4000u, first.create_graph().output_buffer_size());
    EXPECT_EQ(300u, first.create_graph().timetaken_buffer_size());
    EXPECT_EQ(120u, first.create_graph().debug_buffer_size());
    EXPECT_EQ(104u, first.create_graph().thermal_buffer_size());
    GraphRequest renamed;
    renamed.name = "other name";
    // Same bytes from another client under another name give the same id: with the default
    // identity the name does not separate graphs.
    EXPECT_EQ(graphIdOf(first), graphIdOf(create(*b, idB, 2, renamed)));

    struct Case {
        const char* what;
        GraphRequest request;
    };
    std::vector<Case> cases(1);
    cases[0].what = "group tag";
    cases[0].request.groupTag = "5";
    // Every id seen so far, starting with the shared graph; each case's graph must differ from all
    // of them.
    std::vector<uint64_t> seen{graphIdOf(first)};
    // Case sequence numbers start above those used so far (b used 2 and 3) and count up with
    // ++seq.
    uint64_t seq = 10;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        VexaMsgRspBase response = create(*b, idB, ++seq, c.request);
        ASSERT_EQ(0, RawClient::codeOf(response)) << logTail();
        for (uint64_t id : seen)
            EXPECT_NE(id, graphIdOf(response));
        seen.push_back(graphIdOf(response));
    }
    // No device serves these labels here, so their graphs load nowhere.
    std::vector<Case> refused(3);
    refused[0].what = "graph tag";
    refused[0].request.graphTag = "tag";
    refused[1].what = "stream id";
    refused[1].request.streamId = "stream";
    refused[2].what = "subclass";
    refused[2].request.subclass = 3;
    for (const Case& c : refused) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(-5, RawClient::codeOf(create(*b, idB, ++seq, c.request))) << logTail();
    }

    // b asks about the graph it joined through its own create, so the query rests on b's claim.
    VexaMsgRspBase sizes = queryBufferSize(*b, idB, 30, graphIdOf(first));
    EXPECT_EQ(0, RawClient::codeOf(sizes));
    EXPECT_EQ(4000u, sizes.query_buffer_size().output_buffer_size());
    EXPECT_EQ(524u, sizes.query_buffer_size().aux_buffer_size());
}

TEST_F(GraphManagerE2eTest, NameIdentitySharesByName) {
    // With "graph_identity": "name", creates that carry equal bytes share a graph only when their
    // names match: "one" twice gives one id, "two" another.
    harness_.writeServiceConfig(
        "{\n"
        "  \"service_settings\": { \"kindler_boot_timeout_sec\": 3 },\n"
        "  \"fake_device_settings\": { \"enable_fake_device\": true, \"fake_device_number\": 2 },\n"
        "  \"security_settings\": { \"user_group\": \"users\" },\n"
        "  \"debug_settings\": { \"debug_service\": true, \"graph_identity\": \"name\" }\n"
        "}\n");
    ASSERT_TRUE(harness_.start({}));
    ASSERT_TRUE(harness_.waitForLog(kReadyLine, kServiceTimeoutMs)) << logTail();
    uint64_t id = 0;
    auto c = client("n", &id);
    GraphRequest first;
    first.name = "one";
    GraphRequest same = first;
    GraphRequest renamed = first;
    renamed.name = "two";
    uint64_t graph = graphIdOf(create(*c, id, 1, first));
    EXPECT_NE(0u, graph);
    EXPECT_EQ(graph, graphIdOf(create(*c, id, 2, same)));
    EXPECT_NE(graph, graphIdOf(create(*c, id, 3, renamed)));
}

TEST_F(GraphManagerE2eTest, TheLimitAndTheDestroyCodes) {
    // Only two graphs may exist: g1 (default bytes) and g2 take both slots, so g3, with different
    // bytes, is refused with -125 and the log names the limit.
    startService("\"max_graph_number\": 2");
    uint64_t idA = 0, idB = 0;
    auto a = client("a", &idA);
    auto b = client("b", &idB);
    GraphRequest g1, g2, g3;
    g2.bytes = "second graph";
    g3.bytes = "third graph";
    uint64_t first = graphIdOf(create(*a, idA, 1, g1));
    EXPECT_EQ(0, RawClient::codeOf(create(*a, idA, 2, g2)));
    EXPECT_EQ(-125, RawClient::codeOf(create(*a, idA, 3, g3)));
    EXPECT_TRUE(logHas("Error: exceed max graph number supported"));

    // b never created `first`, so its destroy is refused; 999 is an id nothing was given.
    EXPECT_EQ(-131, destroy(*b, idB, 4, first));
    EXPECT_EQ(-111, destroy(*a, idA, 5, 999));
    EXPECT_EQ(-111, RawClient::codeOf(queryBufferSize(*a, idA, 6, 999)));

    // The last claim on `first` goes, so a slot frees; waiting for the destroyed line before
    // creating g3 makes sure the slot is back before the retry.
    EXPECT_EQ(0, destroy(*a, idA, 7, first));
    EXPECT_TRUE(logHas("graph(" + std::to_string(first) + ") destroyed")) << logTail();
    EXPECT_EQ(0, RawClient::codeOf(create(*a, idA, 8, g3))) << logTail();
}

TEST_F(GraphManagerE2eTest, ADisconnectedClientReleasesItsGraphs) {
    startService();
    uint64_t idA = 0, idB = 0;
    auto a = client("a", &idA);
    auto b = client("b", &idB);
    GraphRequest own, shared;
    own.bytes = "only a";
    shared.bytes = "both";
    uint64_t ownId = graphIdOf(create(*a, idA, 1, own));
    uint64_t sharedId = graphIdOf(create(*a, idA, 2, shared));
    EXPECT_EQ(sharedId, graphIdOf(create(*b, idB, 3, shared)));
    // Closing a's connection ends its claims: the graph only a held is destroyed, while `shared`
    // still has b's claim.
    a->close();
    EXPECT_TRUE(logHas("graph(" + std::to_string(ownId) + ") destroyed")) << logTail();
    // The shared graph stays with b, which can still drop it.
    EXPECT_EQ(0, RawClient::codeOf(queryBufferSize(*b, idB, 4, sharedId)));
    // The departed client's graph is gone for everyone: -111 even for b, which never held it.
    EXPECT_EQ(-111, RawClient::codeOf(queryBufferSize(*b, idB, 5, ownId)));
    EXPECT_EQ(0, destroy(*b, idB, 6, sharedId));
    EXPECT_TRUE(logHas("graph(" + std::to_string(sharedId) + ") destroyed")) << logTail();
}

TEST_F(GraphManagerE2eTest, GraphFilesNamedByThePeerAreCheckedBeforeTheyAreRead) {
    startService();
    uint64_t id = 0;
    auto c = client("files", &id);
    // mkdtemp fills in the XXXXXX in place; the directory holds a small regular file, a fifo and a
    // 2 MiB file whose bytes are never written.
    char dir[] = "/tmp/vexa_graph_files.XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dir));
    const std::string base = dir;
    const std::string regular = base + "/graph.bin";
    const std::string fifo = base + "/fifo";
    const std::string large = base + "/large.bin";
    FILE* f = fopen(regular.c_str(), "w");
    ASSERT_NE(nullptr, f);
    fputs("graph bytes", f);
    fclose(f);
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0644));
    int fd = open(large.c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(0, ftruncate(fd, 2 * 1024 * 1024));
    close(fd);

    struct Case {
        std::string path;
        int code;
    };
    // Only the small regular file loads; a missing path, a fifo, the directory itself, /dev/zero
    // and the 2 MiB file are each refused with -110.
    const Case cases[] = {
        {base + "/missing", -110}, {fifo, -110}, {base, -110}, {"/dev/zero", -110}, {large, -110}, {regular, 0},
    };
    uint64_t seq = 0;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.path);
        GraphRequest g;
        g.path = k.path;
        EXPECT_EQ(k.code, RawClient::codeOf(create(*c, id, ++seq, g)));
    }
    // The file's bytes make the identity: equal to the same bytes in memory.
    GraphRequest inMemory;
    GraphRequest fromFile;
    fromFile.path = regular;
    uint64_t viaFile = graphIdOf(create(*c, id, ++seq, fromFile));
    EXPECT_EQ(viaFile, graphIdOf(create(*c, id, ++seq, inMemory)));
    // Clean-up runs only if no ASSERT above ended the test early.
    unlink(regular.c_str());
    unlink(fifo.c_str());
    unlink(large.c_str());
    rmdir(base.c_str());
}

TEST_F(GraphManagerE2eTest, ManyCreateDestroyCyclesLeaveTheServiceAsItWas) {
    startService();
    const int kClients = 8;
    // Eight clients at 125 cycles each make 1,000 create/destroy pairs.
    const int kCyclesEach = 125;
    std::vector<std::unique_ptr<RawClient>> clients;
    std::vector<uint64_t> ids(kClients);
    for (int i = 0; i < kClients; ++i)
        clients.push_back(client("cycler" + std::to_string(i), &ids[i]));
    // Warm up once so that lazily made state is in the start figures.
    for (int i = 0; i < kClients; ++i) {
        GraphRequest g;
        g.bytes = "warm" + std::to_string(i);
        // Warm-up uses sequence numbers 1 and 2 per client; each client's later cycles start at
        // 10.
        ASSERT_EQ(0, destroy(*clients[i], ids[i], 2, graphIdOf(create(*clients[i], ids[i], 1, g))));
    }
    // Waits for all eight destroyed lines so the start figures are taken after the warm-up graphs
    // are freed.
    ASSERT_TRUE(vexa_test::eventually([&] { return harness_.countInLog(") destroyed") >= kClients; }));
    e2e::ProcessFigures before = e2e::readProcessFigures(harness_.pid());
    ASSERT_TRUE(before.valid());

    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kClients; ++i) {
        // Each thread drives only its own client, so no connection is shared; `i` is copied
        // because the loop variable changes, and failures is atomic since all threads add to it.
        threads.emplace_back([&, i] {
            RawClient& c = *clients[i];
            for (int n = 0; n < kCyclesEach; ++n) {
                GraphRequest g;
                // Half the cycles share one graph among all clients.
                g.bytes = n % 2 ? "shared" : "own" + std::to_string(i);
                // Create uses 10 + 2n and destroy the next number: n = 0 gives 10 and 11, n = 124
                // gives 258 and 259, all below the probe's 5000.
                uint64_t seq = 10 + 2 * n;
                VexaMsgRspBase response = create(c, ids[i], seq, g);
                if (RawClient::codeOf(response) != 0 || destroy(c, ids[i], seq + 1, graphIdOf(response)) != 0) {
                    ++failures;
                }
            }
        });
    }
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(0, failures.load()) << logTail();

    // Every graph is freed in the end.
    uint64_t probeSeq = 5000;
    // A fresh create after the threads end; its destroyed line is waited for before the final
    // figures are read.
    VexaMsgRspBase probe = create(*clients[0], ids[0], probeSeq, GraphRequest());
    uint64_t lastId = graphIdOf(probe);
    EXPECT_EQ(0, destroy(*clients[0], ids[0], probeSeq + 1, lastId));
    EXPECT_TRUE(logHas("graph(" + std::to_string(lastId) + ") destroyed")) << logTail();

    e2e::ProcessFigures after;
    // The service must come back within 4096 of its start figures, the slack passed in the same
    // unit as the other test's KiB slack values.
    EXPECT_TRUE(e2e::settlesBackTo(harness_.pid(), before, 4096, kTimeoutMs, &after))
        << "before " << before.text() << " after " << after.text();
}

// The graph mapper's debug printout on every pass, and a standard output
// that nobody reads: the printout is dropped with the other log lines, and
// graphs go on being placed long after the pipe is full.
TEST_F(GraphManagerE2eTest, MapperPrintoutToAnUnreadOutputNeverStopsPlacement) {
    // One simulated device with the graph mapper's debug printout on, so every load writes to
    // standard output.
    harness_.writeServiceConfig(
        "{\n"
        "  \"service_settings\": { \"kindler_boot_timeout_sec\": 3 },\n"
        "  \"fake_device_settings\": { \"enable_fake_device\": true, \"fake_device_number\": 1 },\n"
        "  \"security_settings\": { \"user_group\": \"users\" },\n"
        "  \"debug_settings\": { \"debug_service\": true, \"debug_process\": { \"graph_mapper\": \"on\" } }\n"
        "}\n");
    int unread[2];
    // The read end is never read while the service runs; the test closes its copy of the write end
    // after start, so only the service holds it.
    ASSERT_EQ(0, pipe(unread));
    harness_.outputTo(unread[1]);
    ASSERT_TRUE(harness_.start({}));
    close(unread[1]);
    // The ready line goes to the pipe: the first registration tells instead.
    std::unique_ptr<RawClient> c;
    uint64_t id = 0;
    // Each attempt makes a fresh RawClient, dropping the one before, and retries until a
    // registration yields a nonzero id.
    ASSERT_TRUE(vexa_test::eventually(
        [&] {
            c = std::make_unique<RawClient>();
            id = c->connect() ? c->registerClient("cycler") : 0;
            return id != 0;
        },
        kTimeoutMs));
    // Each load prints every graph and device; 64 KiB fill within a few dozen.
    for (int n = 0; n < 150; ++n) {
        SCOPED_TRACE(n);
        GraphRequest g;
        g.bytes = "printed" + std::to_string(n);
        const uint64_t seq = 10 + 2 * n;
        VexaMsgRspBase response = create(*c, id, seq, g);
        // ASSERT stops at the first failure, so a service blocked on the full pipe shows up as a
        // failed receive within kTimeoutMs.
        ASSERT_EQ(0, RawClient::codeOf(response));
        ASSERT_EQ(0, destroy(*c, id, seq + 1, graphIdOf(response)));
    }
    // The service must still stop with code 0 while its output pipe stays full; the read end is
    // closed only after it exits.
    ASSERT_TRUE(harness_.signal(SIGUSR1));
    EXPECT_EQ(0, harness_.waitExit(kServiceTimeoutMs));
    close(unread[0]);
}

}  // namespace
