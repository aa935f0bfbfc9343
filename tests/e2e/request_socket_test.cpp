// The request socket of the installed vexadaemon (simulated devices), driven
// with raw frames: registration, trust of client ids, bad frames, one response
// per request in order, idle exit and clean teardown of many clients.
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/common/RawClient.h"
#include "tests/common/SnapshotReader.h"
#include "tests/e2e/support/ServiceHarness.h"
#include "tests/e2e/support/ServiceTest.h"

namespace {

using e2e::ServiceHarness;
using vexa::VexaMsgReqBase;
using vexa::VexaMsgRspBase;
using vexa_test::RawClient;

const int kRequestSocketTimeoutMs = 30000;

int countEntries(const std::string& dir) {
    DIR* d = opendir(dir.c_str());
    if (d == nullptr)
        return -1;
    int count = 0;
    while (dirent* entry = readdir(d)) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
            ++count;
    }
    closedir(d);
    return count;
}

// Registers a client as soon as the service takes connections again (after
// it ran out of descriptors); 0 if it never does within 100 tries.
uint64_t registerOnceServedAgain(std::chrono::milliseconds pause) {
    uint64_t id = 0;
    for (int attempt = 0; attempt < 100 && id == 0; ++attempt) {
        RawClient client;
        if (client.connect())
            id = client.registerClient("after");
        if (id == 0)
            std::this_thread::sleep_for(pause);
    }
    return id;
}

class RequestSocketTest : public e2e::ServiceTest {
protected:
    // A connected client registered as `name`.
    std::unique_ptr<RawClient> registered(const std::string& name, uint64_t* id) {
        std::unique_ptr<RawClient> client(new RawClient);
        EXPECT_TRUE(client->connect());
        *id = client->registerClient(name);
        EXPECT_NE(0u, *id) << harness_.log();
        return client;
    }

    // Sends one request and returns the response that follows.
    static VexaMsgRspBase roundTrip(RawClient& client, const VexaMsgReqBase& request) {
        VexaMsgRspBase response;
        EXPECT_TRUE(client.send(request));
        EXPECT_TRUE(client.receive(response));
        return response;
    }

    static VexaMsgReqBase destroyGraph(uint64_t clientId, uint64_t seq) {
        VexaMsgReqBase request = RawClient::makeRequest(vexa::VEXA_MESSAGE_DESTROY_GRAPH_REQ, clientId, seq);
        request.mutable_destroy_graph()->set_graph_id(7);
        return request;
    }

    static VexaMsgReqBase queryClients(uint64_t clientId, uint64_t seq) {
        VexaMsgReqBase request = RawClient::makeRequest(vexa::VEXA_MESSAGE_QUERY_STATUS_REQ, clientId, seq);
        request.mutable_query_status()->set_query_type(8);
        return request;
    }

    // The registered client still answers as a known client.
    static void expectStillServed(RawClient& client, uint64_t id) {
        VexaMsgRspBase response = roundTrip(client, destroyGraph(id, 900));
        EXPECT_EQ(vexa::VEXA_MESSAGE_DESTROY_GRAPH_RSP, response.base().msg_type());
        EXPECT_EQ(-111, RawClient::codeOf(response));
        EXPECT_EQ(900u, response.req_seq_no());
    }

    // Leaves the running service `room` descriptors beyond those it holds.
    void limitDescriptors(int room) {
        const pid_t pid = harness_.pid();
        const int held = countEntries("/proc/" + std::to_string(pid) + "/fd");
        ASSERT_GT(held, 0);
        const rlimit limit{static_cast<rlim_t>(held + room), static_cast<rlim_t>(held + room)};
        ASSERT_EQ(0, prlimit(pid, RLIMIT_NOFILE, &limit, nullptr)) << strerror(errno);
    }
};

TEST_F(RequestSocketTest, RegistrationGivesIdsInOrderAndRefusesAnEmptyName) {
    startService();
    uint64_t first = 0;
    uint64_t second = 0;
    auto a = registered("alpha", &first);
    auto b = registered("beta", &second);
    EXPECT_EQ(1u, first);
    EXPECT_EQ(2u, second);

    RawClient nameless;
    ASSERT_TRUE(nameless.connect());
    int code = 0;
    EXPECT_EQ(0u, nameless.registerClient("", 5, &code));
    EXPECT_EQ(-107, code);
}

TEST_F(RequestSocketTest, UnregisterAnswersAndClosesTheConnection) {
    startService();
    uint64_t id = 0;
    auto client = registered("leaver", &id);
    EXPECT_EQ(0, client->unregisterClient(id, 1));
    EXPECT_TRUE(client->waitClosed());

    RawClient stranger;
    ASSERT_TRUE(stranger.connect());
    EXPECT_EQ(-109, stranger.unregisterClient(4242, 3));
    // A refused unregister leaves the connection usable.
    uint64_t newId = stranger.registerClient("stranger", 4);
    EXPECT_EQ(2u, newId);
}

TEST_F(RequestSocketTest, AnotherClientsIdIsRefusedOnTheSendersConnection) {
    startService();
    uint64_t victimId = 0;
    uint64_t intruderId = 0;
    auto victim = registered("victim", &victimId);
    auto intruder = registered("intruder", &intruderId);

    VexaMsgRspBase response = roundTrip(*intruder, destroyGraph(victimId, 11));
    EXPECT_EQ(vexa::VEXA_MESSAGE_DESTROY_GRAPH_RSP, response.base().msg_type());
    EXPECT_EQ(-109, RawClient::codeOf(response));
    EXPECT_EQ(11u, response.req_seq_no());

    // Nor can it unregister the victim.
    EXPECT_EQ(-109, intruder->unregisterClient(victimId, 12));

    // The victim got nothing of this and is still registered.
    VexaMsgRspBase own = roundTrip(*victim, queryClients(victimId, 13));
    EXPECT_EQ(vexa::VEXA_MESSAGE_QUERY_STATUS_RSP, own.base().msg_type());
    EXPECT_EQ(13u, own.req_seq_no());
    ASSERT_EQ(2, own.query_status().client_name_size());
    EXPECT_EQ("victim", own.query_status().client_name(0));
    expectStillServed(*victim, victimId);
    expectStillServed(*intruder, intruderId);
}

TEST_F(RequestSocketTest, AResponseTypeAsRequestClosesOnlyThatConnection) {
    startService();
    uint64_t id = 0;
    auto good = registered("good", &id);
    RawClient bad;
    ASSERT_TRUE(bad.connect());
    ASSERT_TRUE(bad.send(RawClient::makeRequest(vexa::VEXA_MESSAGE_REGISTER_RSP, 0, 1)));
    EXPECT_TRUE(bad.waitClosed());
    EXPECT_TRUE(harness_.waitForLog("Error: invalid message type (1)", kRequestSocketTimeoutMs));
    expectStillServed(*good, id);
}

TEST_F(RequestSocketTest, BadFramesCloseOnlyTheirConnection) {
    startService();
    uint64_t id = 0;
    auto good = registered("good", &id);

    auto lengthOf = [](int32_t n) { return std::string(reinterpret_cast<const char*>(&n), sizeof(n)); };
    std::string registerFrame = RawClient::frame(RawClient::makeRequest(vexa::VEXA_MESSAGE_REGISTER_REQ, 0, 1));
    const struct {
        const char* name;
        std::string bytes;
        int closedWithinMs;
    } cases[] = {
        {"zero length", lengthOf(0), 15000},
        {"negative length", lengthOf(-5), 15000},
        {"huge length", lengthOf(0x7fffffff) + "abc", 15000},
        {"garbage body", lengthOf(6) + std::string("\xff\xff\xff\xff\xff\xff", 6), 15000},
        // A peer stalled in the middle of a frame that holds nothing others
        // need is waited for, as a client stopped for a while may go on,
        // and dropped after 30 s.
        {"truncated frame", registerFrame.substr(0, registerFrame.size() - 2), 60000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawClient bad;
        ASSERT_TRUE(bad.connect());
        ASSERT_TRUE(bad.sendRaw(c.bytes));
        EXPECT_TRUE(bad.waitClosed(c.closedWithinMs));
        expectStillServed(*good, id);
    }
}

TEST_F(RequestSocketTest, EveryRequestGetsItsResponseType) {
    startService();
    uint64_t id = 0;
    auto client = registered("all", &id);

    std::vector<VexaMsgReqBase> requests;
    auto add = [&](vexa::VexaMsgType type) -> VexaMsgReqBase& {
        requests.push_back(RawClient::makeRequest(type, id, 100 + requests.size()));
        return requests.back();
    };
    const std::string graphBytes(16, 'g');
    auto* create = add(vexa::VEXA_MESSAGE_CREATE_GRAPH_REQ).mutable_create_graph();
    create->set_graph_name("g");
    create->set_graph_data_size(graphBytes.size());
    create->set_graph_data_addr(1);  // the sender's address means nothing to the service
    add(vexa::VEXA_MESSAGE_DESTROY_GRAPH_REQ).mutable_destroy_graph()->set_graph_id(3);
    auto* infer = add(vexa::VEXA_MESSAGE_INFER_TASK_REQ).mutable_infer_task();
    infer->set_graph_id(3);
    infer->mutable_input_buffer()->set_buffer_type(vexa::VexaBufferMsg::NONE);
    add(vexa::VEXA_MESSAGE_CANCEL_TASK_REQ).mutable_cancel_task()->set_task_id(9);
    add(vexa::VEXA_MESSAGE_QUERY_BUFFER_SIZE_REQ).mutable_query_buffer_size()->set_graph_id(3);
    add(vexa::VEXA_MESSAGE_QUERY_STATUS_REQ).mutable_query_status()->set_query_type(1);
    add(vexa::VEXA_MESSAGE_RESET_DEVICE_REQ).mutable_reset_device()->set_device_id(77);
    add(vexa::VEXA_MESSAGE_GROUP_DEVICE_REQ).mutable_group_device()->set_group_tag("7");
    add(vexa::VEXA_MESSAGE_UNGROUP_DEVICE_REQ).mutable_ungroup_device()->set_group_tag("7");

    // All written before any answer is read. Different managers answer at
    // their own pace, so the answers are matched by sequence number.
    for (const auto& request : requests) {
        std::string bytes = RawClient::frame(request);
        if (request.base().msg_type() == vexa::VEXA_MESSAGE_CREATE_GRAPH_REQ)
            bytes += graphBytes;
        ASSERT_TRUE(client->sendRaw(bytes));
    }
    const int expectedCodes[] = {0, -111, -111, -114, -111, 0, -4, -135, -134};
    std::map<uint64_t, VexaMsgRspBase> answers;
    for (size_t i = 0; i < requests.size(); ++i) {
        VexaMsgRspBase response;
        ASSERT_TRUE(client->receive(response)) << harness_.log();
        EXPECT_TRUE(answers.emplace(response.req_seq_no(), response).second) << response.req_seq_no();
    }
    for (size_t i = 0; i < requests.size(); ++i) {
        SCOPED_TRACE(requests[i].base().msg_type());
        auto found = answers.find(requests[i].req_seq_no());
        ASSERT_NE(answers.end(), found);
        EXPECT_EQ(requests[i].base().msg_type() + 1, found->second.base().msg_type());
        EXPECT_EQ(id, found->second.base().client_id());
        EXPECT_EQ(expectedCodes[i], RawClient::codeOf(found->second));
    }
    EXPECT_EQ(0, client->unregisterClient(id, 200));
}

TEST_F(RequestSocketTest, AnswersOfOneManagerKeepTheRequestOrder) {
    startService();
    uint64_t id = 0;
    auto client = registered("ordered", &id);
    const uint64_t kRequests = 60;
    std::string bytes;
    for (uint64_t seq = 1; seq <= kRequests; ++seq) {
        VexaMsgReqBase request =
            seq % 2 ? destroyGraph(id, seq) : RawClient::makeRequest(vexa::VEXA_MESSAGE_QUERY_BUFFER_SIZE_REQ, id, seq);
        bytes += RawClient::frame(request);
    }
    ASSERT_TRUE(client->sendRaw(bytes));
    for (uint64_t seq = 1; seq <= kRequests; ++seq) {
        VexaMsgRspBase response;
        ASSERT_TRUE(client->receive(response));
        EXPECT_EQ(seq, response.req_seq_no());
        EXPECT_EQ(seq % 2 ? vexa::VEXA_MESSAGE_DESTROY_GRAPH_RSP : vexa::VEXA_MESSAGE_QUERY_BUFFER_SIZE_RSP,
                  response.base().msg_type());
    }
}

TEST_F(RequestSocketTest, AClientThatStopsReadingDoesNotStallOthers) {
    startService();
    // Each small answer costs the service's socket far more than its size, so
    // a few thousand unread answers fill it.
    uint64_t stalledId = 0;
    auto stalled = registered("stalled", &stalledId);
    std::string bytes;
    for (uint64_t seq = 1; seq <= 3000; ++seq)
        bytes += RawClient::frame(queryClients(stalledId, seq));
    ASSERT_TRUE(stalled->sendRaw(bytes));

    uint64_t id = 0;
    auto other = registered("other", &id);
    for (uint64_t seq = 1; seq <= 5; ++seq) {
        // Each answer arrives within RawClient's receive time-out.
        expectStillServed(*other, id);
    }
    // Still not reading well past the send time-out: the stalled client is
    // dropped (reading now only drains what was sent before).
    std::this_thread::sleep_for(std::chrono::seconds(6));
    EXPECT_TRUE(stalled->waitClosed(30000)) << harness_.log();
}

TEST_F(RequestSocketTest, ExitsWhenTheLastClientLeavesWithZeroWait) {
    startService("\"wait_seconds_before_exit\": 0");
    uint64_t id = 0;
    auto client = registered("only", &id);
    EXPECT_EQ(0, client->unregisterClient(id, 1));
    EXPECT_EQ(0, harness_.waitExit(kRequestSocketTimeoutMs)) << harness_.log();
}

TEST_F(RequestSocketTest, KeepsServingAfterTheLastClientByDefault) {
    startService();
    uint64_t id = 0;
    auto client = registered("first", &id);
    EXPECT_EQ(0, client->unregisterClient(id, 1));
    EXPECT_TRUE(client->waitClosed());
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(-1, harness_.waitExit(0));
    uint64_t next = 0;
    auto again = registered("second", &next);
    EXPECT_EQ(2u, next);
}

TEST_F(RequestSocketTest, ManyConcurrentClientsLeaveNothingBehind) {
    startService();
    const std::string proc = "/proc/" + std::to_string(harness_.pid());
    {
        // Warm-up: whatever the first client makes once stays in the baseline.
        uint64_t id = 0;
        auto client = registered("warmup", &id);
        EXPECT_EQ(0, client->unregisterClient(id, 1));
        EXPECT_TRUE(client->waitClosed());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const int baseFds = countEntries(proc + "/fd");
    const int baseThreads = countEntries(proc + "/task");
    ASSERT_GT(baseFds, 0);

    const int kClients = 64;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kClients; ++i) {
        threads.emplace_back([i, &failures] {
            RawClient client;
            if (!client.connect()) {
                ++failures;
                return;
            }
            uint64_t id = client.registerClient("c" + std::to_string(i), 0);
            if (id == 0 || client.unregisterClient(id, 1) != 0 || !client.waitClosed())
                ++failures;
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(0, failures.load());

    // Records leave through a few pools: give them a moment.
    int fds = -1;
    int tasks = -1;
    for (int i = 0; i < 100; ++i) {
        fds = countEntries(proc + "/fd");
        tasks = countEntries(proc + "/task");
        if (fds == baseFds && tasks == baseThreads)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(baseFds, fds);
    EXPECT_EQ(baseThreads, tasks);

    uint64_t checkId = 0;
    auto checker = registered("checker", &checkId);
    EXPECT_EQ(kClients + 2u, checkId);
    VexaMsgRspBase status = roundTrip(*checker, queryClients(checkId, 2));
    ASSERT_EQ(1, status.query_status().client_name_size());
    EXPECT_EQ("checker", status.query_status().client_name(0));
}

// The service inherits its descriptor limit from whoever started it. Out of
// descriptors, it turns new connections away at once instead of leaving them
// pending, says so once per episode, and serves again once descriptors free.
TEST_F(RequestSocketTest, OutOfDescriptorsTurnsConnectionsAwayAndLogsOnce) {
    startService();
    const int kRoom = 8;
    ASSERT_NO_FATAL_FAILURE(limitDescriptors(kRoom));

    const char* const kFailed = "Accept new connection failed";
    const size_t kConnects = 60;
    auto conns = RawClient::connectMany(kConnects, vexa_test::kServiceSocket, 3000);
    ASSERT_TRUE(harness_.waitForLog(kFailed, kRequestSocketTimeoutMs)) << harness_.log();
    // Time for a listener that keeps failing on the same pending connection to
    // show itself in the log.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_EQ(kConnects, conns.size()) << "connections beyond the limit were left pending";
    size_t turnedAway = 0;
    for (auto& conn : conns) {
        if (conn->waitClosed(0))
            ++turnedAway;
    }
    // The service's own descriptors vary a little around `held`.
    EXPECT_GE(turnedAway, kConnects - 2 * kRoom);
    // Another service thread may free a descriptor for a moment and so end an
    // episode; a line per failed accept would be tens of thousands.
    EXPECT_LE(harness_.countInLog(kFailed), 5);

    conns.clear();
    // The service drops the closed connections and has descriptors again.
    EXPECT_NE(0u, registerOnceServedAgain(std::chrono::milliseconds(100))) << harness_.log();
}

// A peer that connects and closes before its first byte (as the library does
// to see whether the service listens) has failed at nothing: no line at the
// default levels. One that closes mid-frame still gets its line.
TEST_F(RequestSocketTest, AConnectionClosedBeforeItsFirstByteIsNoFailure) {
    startService();
    const char* const kLine = "failed to receive vexa message from socket";
    for (int i = 0; i < 3; ++i) {
        RawClient probe;
        ASSERT_TRUE(probe.connect());
    }
    uint64_t id = 0;
    auto client = registered("after-probes", &id);
    expectStillServed(*client, id);

    RawClient halfway;
    ASSERT_TRUE(halfway.connect());
    ASSERT_TRUE(halfway.sendPartial(queryClients(0, 1), 3));
    halfway.close();
    ASSERT_TRUE(harness_.waitForLog(kLine, kRequestSocketTimeoutMs)) << harness_.log();
    // Time for any line of the probes still to come.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(1, harness_.countInLog(kLine)) << harness_.log();
}

// User plus system CPU seconds the process has used so far; -1 when gone.
double cpuSeconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t end = text.rfind(')');
    if (end == std::string::npos)
        return -1;
    std::istringstream fields(text.substr(end + 2));
    std::string field;
    unsigned long long utime = 0;
    unsigned long long stime = 0;
    // Fields 3 to 13 come before utime (14) and stime (15).
    for (int i = 3; i <= 13; ++i)
        fields >> field;
    if (!(fields >> utime >> stime))
        return -1;
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The same shortage on the snapshot socket: its readers are turned away
// with one line per episode and its thread does not spin on a listener it
// cannot accept from; once descriptors free it serves readers again.
TEST_F(RequestSocketTest, OutOfDescriptorsTheSnapshotSocketTurnsReadersAwayAndLogsOnce) {
    startService();
    const pid_t pid = harness_.pid();
    ASSERT_NO_FATAL_FAILURE(limitDescriptors(8));

    const char* const kFailed = "snapshot reader not accepted";
    const char* const kSnapshotSocket = "/var/tmp/vexa_sockets/vexa_snapshot.sock";
    const long long logBefore = harness_.logSize();
    const double cpuBefore = cpuSeconds(pid);
    const size_t kConnects = 40;
    auto readers = RawClient::connectMany(kConnects, kSnapshotSocket, 3000);
    EXPECT_EQ(kConnects, readers.size()) << "readers beyond the limit were left pending";
    ASSERT_TRUE(harness_.waitForLog(kFailed, 5000)) << logTail();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    // A spinning thread would have used the two seconds whole and written a
    // line per attempt.
    EXPECT_LT(cpuSeconds(pid) - cpuBefore, 1.0);
    EXPECT_LE(harness_.countInLog(kFailed), 5);
    EXPECT_LT(harness_.logSize() - logBefore, 20000) << logTail();

    readers.clear();
    bool served = false;
    for (int attempt = 0; attempt < 100 && !served; ++attempt) {
        vexa_test::SnapshotReader reader(kSnapshotSocket);
        vexa::InfoPackage package;
        served = reader.connected() && reader.readFrame(&package, 1000);
    }
    EXPECT_TRUE(served) << logTail();
    // The readers' descriptors go back as the service notices each close, and
    // a connection that comes before enough have is refused: the service
    // serves again once they have.
    EXPECT_NE(0u, registerOnceServedAgain(std::chrono::milliseconds(50))) << logTail();
}

}  // namespace
