// Message dispatcher on a private socket path: start-up, trust of client ids
// per connection, an unknown type closing only its connection, the parts of a
// status answer, task-done messages and their order, and the stop.
#include <gtest/gtest.h>

#include <algorithm>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "service/src/ClientManager.h"
#include "service/src/InfoPrinter.h"
#include "service/src/MessageDispatcher.h"
#include "service/src/ResultDispatcher.h"
#include "service/src/ServiceAssembly.h"
#include "service/src/ServiceRequest.h"
#include "utils/Singleton.h"
#include "tests/common/RawClient.h"
#include "tests/common/SendDescriptors.h"
#include "tests/common/TempDir.h"
#include "tests/common/TestWait.h"
#include "service/src/GroupDeviceInfo.h"
#include "protocol/src/vexa_protocol.h"
#include "utils/ConnectionUDS.h"
#include "service/src/VexaStatus.h"
#include "service/src/VexaTask.h"
#include "protocol/vexa_message.pb.h"

namespace {

using vexa::MessageDispatcher;
using vexa::Singleton;
using vexa::VexaMsgReqBase;
using vexa::VexaMsgRspBase;

VexaMsgReqBase makeRequest(vexa::VexaMsgType type, uint64_t clientId, uint64_t seq, bool needResponse = true) {
    VexaMsgReqBase request;
    request.mutable_base()->set_msg_type(type);
    request.mutable_base()->set_client_id(clientId);
    request.set_req_seq_no(seq);
    request.set_need_response(needResponse);
    return request;
}

// The shared raw-frame client, connected at construction, with the short
// forms these tests use.
class DispatcherPeer : public vexa_test::RawClient {
public:
    explicit DispatcherPeer(const std::string& path) { connected_ = connect(path, 5000); }
    bool connected() const { return connected_; }

    using RawClient::send;
    bool send(vexa::VexaMsgType type, uint64_t clientId, uint64_t seq, const std::string& name = "") {
        VexaMsgReqBase request = makeRequest(type, clientId, seq);
        if (type == vexa::VEXA_MESSAGE_REGISTER_REQ)
            request.mutable_register_()->set_client_name(name);
        return send(request);
    }
    bool sendBytes(const std::string& bytes) { return sendRaw(bytes, 5000); }
    // False on time-out or end of stream.
    bool receive(VexaMsgRspBase& response) { return RawClient::receive(response, 5000); }
    // Reads and drops until the service closes the stream; false when it is
    // still open after `timeoutMs`.
    bool drainsToEnd(int timeoutMs) { return waitClosed(timeoutMs); }
    bool closedByPeer() { return waitClosed(5000); }

private:
    bool connected_ = false;
};

class DispatcherTest : public testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = std::make_unique<vexa_test::TempDir>();
        path_ = dir_->path() + "/service.sock";
        MessageDispatcher::setSocketPath(path_);
        // Beside it: the service's own directory is made by the service's
        // start, which these tests do not run.
        vexa::InfoPrinter::setSnapshotSocketPath(dir_->path() + "/snapshot.sock");
        dispatcher_ = vexa::ServiceAssembly::messageDispatcher();
    }

    static void TearDownTestSuite() {
        dispatcher_->stopService();
        dir_.reset();
    }

    // Registers `peer` as `name`; the new client id, 0 on failure.
    static uint64_t registerAs(DispatcherPeer& peer, const std::string& name) {
        VexaMsgRspBase response;
        if (!peer.send(vexa::VEXA_MESSAGE_REGISTER_REQ, 0, 1, name) || !peer.receive(response))
            return 0;
        return response.base().client_id();
    }

    // A task of `clientId` whose infer request had sequence number `reqSeq`.
    static std::shared_ptr<vexa::VexaTask> newTask(uint64_t clientId, unsigned long taskId, uint64_t reqSeq) {
        VexaMsgReqBase create = makeRequest(vexa::VEXA_MESSAGE_INFER_TASK_REQ, clientId, reqSeq);
        auto client = vexa::ServiceAssembly::clientManager()->getClientById(clientId);
        return std::make_shared<vexa::VexaTask>(taskId, client, nullptr, vexa::VexaTaskParam::create({}, {}, {}),
                                                &create);
    }

    // `message` as received on the server side connection `socket`.
    static vexa::RequestPtr received(const VexaMsgReqBase& message, int socket) {
        return std::make_unique<vexa::ServiceRequest>(std::make_unique<VexaMsgReqBase>(message), socket);
    }

    static int serverSocketOf(uint64_t clientId) {
        return vexa::ServiceAssembly::clientManager()->getSocketByClientId(clientId);
    }

    static std::unique_ptr<vexa_test::TempDir> dir_;
    static std::string path_;
    static MessageDispatcher* dispatcher_;
};

std::unique_ptr<vexa_test::TempDir> DispatcherTest::dir_;
std::string DispatcherTest::path_;
MessageDispatcher* DispatcherTest::dispatcher_ = nullptr;

TEST_F(DispatcherTest, ServesOnItsSocketAndTrustsIdsOnlyOnTheirConnection) {
    ASSERT_TRUE(dispatcher_->isReady());
    DispatcherPeer owner(path_);
    DispatcherPeer other(path_);
    ASSERT_TRUE(owner.connected() && other.connected());

    VexaMsgRspBase response;
    ASSERT_TRUE(owner.send(vexa::VEXA_MESSAGE_REGISTER_REQ, 0, 1, "owner"));
    ASSERT_TRUE(owner.receive(response));
    uint64_t ownerId = response.base().client_id();
    ASSERT_NE(0u, ownerId);
    EXPECT_TRUE(dispatcher_->isWorking());

    // A register that names another client's id cannot route its answer there.
    ASSERT_TRUE(other.send(vexa::VEXA_MESSAGE_REGISTER_REQ, ownerId, 2, ""));
    ASSERT_TRUE(other.receive(response));
    EXPECT_EQ(-107, static_cast<int32_t>(response.ret_code()));
    EXPECT_EQ(0u, response.base().client_id());

    ASSERT_TRUE(other.send(vexa::VEXA_MESSAGE_UNREGISTER_REQ, ownerId, 3));
    ASSERT_TRUE(other.receive(response));
    EXPECT_EQ(vexa::VEXA_MESSAGE_UNREGISTER_RSP, response.base().msg_type());
    EXPECT_EQ(-109, static_cast<int32_t>(response.ret_code()));

    // The owner is untouched and may still leave.
    ASSERT_TRUE(owner.send(vexa::VEXA_MESSAGE_UNREGISTER_REQ, ownerId, 4));
    ASSERT_TRUE(owner.receive(response));
    EXPECT_EQ(0, static_cast<int32_t>(response.ret_code()));
    EXPECT_EQ(4u, response.req_seq_no());
    EXPECT_TRUE(owner.closedByPeer());
}

TEST_F(DispatcherTest, UnknownTypeClosesOnlyItsConnection) {
    ASSERT_TRUE(dispatcher_->isReady());
    DispatcherPeer bad(path_);
    DispatcherPeer good(path_);
    ASSERT_TRUE(bad.send(static_cast<vexa::VexaMsgType>(10), 0, 1));
    EXPECT_TRUE(bad.closedByPeer());
    VexaMsgRspBase response;
    ASSERT_TRUE(good.send(vexa::VEXA_MESSAGE_REGISTER_REQ, 0, 1, "good"));
    ASSERT_TRUE(good.receive(response));
    EXPECT_NE(0u, response.base().client_id());
}

TEST_F(DispatcherTest, QueryStatusCarriesThePartsItsTypeSelects) {
    DispatcherPeer peer(path_);
    uint64_t id = registerAs(peer, "querier");
    ASSERT_NE(0u, id);
    const struct {
        uint64_t type;
        bool serviceRate;   // fields 2 and 3
        bool deviceCounts;  // fields 42 and 43
        bool clients;       // fields 30 and 31
    } cases[] = {{0, false, false, false}, {1, true, true, true}, {2, false, true, false}, {8, false, false, true}};
    uint64_t seq = 10;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        VexaMsgReqBase request = makeRequest(vexa::VEXA_MESSAGE_QUERY_STATUS_REQ, id, ++seq);
        request.mutable_query_status()->set_query_type(c.type);
        VexaMsgRspBase response;
        ASSERT_TRUE(peer.send(request));
        ASSERT_TRUE(peer.receive(response));
        EXPECT_EQ(vexa::VEXA_MESSAGE_QUERY_STATUS_RSP, response.base().msg_type());
        EXPECT_EQ(seq, response.req_seq_no());
        EXPECT_FALSE(response.has_rsp_seq_no());
        const vexa::VexaMsgRspQueryStatus& status = response.query_status();
        EXPECT_EQ(c.type, status.query_type());
        EXPECT_EQ(c.serviceRate, status.has_service_fps());
        EXPECT_EQ(c.serviceRate, status.has_max_waiting_req_num());
        EXPECT_EQ(c.deviceCounts, status.has_device_total());
        EXPECT_EQ(c.deviceCounts, status.has_device_in_group());
        // Clients of earlier tests in this process may still be on their way out.
        const auto& names = status.client_name();
        EXPECT_EQ(c.clients, std::find(names.begin(), names.end(), "querier") != names.end());
        EXPECT_EQ(status.client_name_size(), status.client_fps_size());
        if (!c.clients) {
            EXPECT_EQ(0, status.client_name_size());
        }
    }
}

TEST_F(DispatcherTest, TaskDoneMessagesShareOneEventSequenceAcrossClients) {
    DispatcherPeer a(path_);
    DispatcherPeer b(path_);
    uint64_t ids[] = {registerAs(a, "a"), registerAs(b, "b")};
    DispatcherPeer* peers[] = {&a, &b};
    ASSERT_TRUE(ids[0] != 0 && ids[1] != 0);
    vexa::ResultDispatcher* results = vexa::ServiceAssembly::resultDispatcher();
    uint64_t events[2] = {0, 0};
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        auto task = newTask(ids[i], 300 + i, 50 + i);
        results->enqueueSendCreateTaskResponse(
            task, 0, received(makeRequest(vexa::VEXA_MESSAGE_INFER_TASK_REQ, ids[i], 50 + i), serverSocketOf(ids[i])));
        VexaMsgRspBase created;
        ASSERT_TRUE(peers[i]->receive(created));
        EXPECT_EQ(vexa::VEXA_MESSAGE_INFER_TASK_RSP, created.base().msg_type());
        EXPECT_EQ(ids[i], created.base().client_id());
        EXPECT_EQ(50u + i, created.req_seq_no());
        EXPECT_EQ(300u + i, created.infer_task().task_id());

        results->enqueueSendTaskDoneResponse(task, -126);
        VexaMsgRspBase done;
        ASSERT_TRUE(peers[i]->receive(done));
        ASSERT_EQ(vexa::VEXA_MESSAGE_TASK_DONE_MSG, done.base().msg_type());
        // Only the type in the base; nothing of the envelope but the payload.
        EXPECT_FALSE(done.base().has_client_id());
        EXPECT_FALSE(done.has_req_seq_no() || done.has_rsp_seq_no() || done.has_ret_code());
        EXPECT_EQ(50u + i, done.task_done().req_seq_no());
        EXPECT_EQ(300u + i, done.task_done().task_id());
        EXPECT_EQ(-126, done.task_done().ret_code());
        EXPECT_EQ(-126, done.task_done().task_status());
        events[i] = done.task_done().evt_seq_no();
    }
    EXPECT_EQ(events[0] + 1, events[1]);
}

// A task that ended before its create-task response, whose response is then
// dropped (need_response clear): the held task-done message still goes out,
// on the client's own send thread, after everything queued there before it.
TEST_F(DispatcherTest, HeldTaskDoneOfADroppedCreateResponseFollowsEarlierAnswers) {
    DispatcherPeer peer(path_);
    uint64_t id = registerAs(peer, "slow");
    ASSERT_NE(0u, id);
    int socket = serverSocketOf(id);
    vexa::ResultDispatcher* results = vexa::ServiceAssembly::resultDispatcher();

    // Large answers, so the send thread blocks on the unread socket.
    auto status = std::make_shared<vexa::VexaStatus>();
    status->clients.assign(8, vexa::VexaStatusClient{std::string(20000, 'n'), 1.0f});
    const uint64_t kAnswers = 12;
    for (uint64_t seq = 1; seq <= kAnswers; ++seq) {
        VexaMsgReqBase request = makeRequest(vexa::VEXA_MESSAGE_QUERY_STATUS_REQ, id, seq);
        request.mutable_query_status()->set_query_type(8);
        results->enqueueSendQueryStatusResponse(status, received(request, socket));
    }
    auto task = newTask(id, 400, 99);
    results->enqueueSendTaskDoneResponse(task, 0);
    results->enqueueSendCreateTaskResponse(
        task, 0, received(makeRequest(vexa::VEXA_MESSAGE_INFER_TASK_REQ, id, 99, false), socket));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    for (uint64_t seq = 1; seq <= kAnswers; ++seq) {
        VexaMsgRspBase response;
        ASSERT_TRUE(peer.receive(response)) << seq;
        ASSERT_EQ(vexa::VEXA_MESSAGE_QUERY_STATUS_RSP, response.base().msg_type()) << seq;
        EXPECT_EQ(seq, response.req_seq_no());
    }
    VexaMsgRspBase done;
    ASSERT_TRUE(peer.receive(done));
    EXPECT_EQ(vexa::VEXA_MESSAGE_TASK_DONE_MSG, done.base().msg_type());
    EXPECT_EQ(400u, done.task_done().task_id());
    EXPECT_EQ(99u, done.task_done().req_seq_no());
}

// One round trip of a query that selects no part; the time it took.
std::chrono::microseconds roundTrip(DispatcherPeer& peer, uint64_t clientId, uint64_t seq) {
    VexaMsgReqBase request = makeRequest(vexa::VEXA_MESSAGE_QUERY_STATUS_REQ, clientId, seq);
    request.mutable_query_status()->set_query_type(0);
    auto start = std::chrono::steady_clock::now();
    VexaMsgRspBase response;
    if (!peer.send(request) || !peer.receive(response) || response.req_seq_no() != seq) {
        return std::chrono::hours(1);
    }
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
}

// The slowest of `count` round trips, and the fastest as the idle figure.
std::pair<std::chrono::microseconds, std::chrono::microseconds> roundTrips(DispatcherPeer& peer, uint64_t clientId,
                                                                           uint64_t firstSeq, int count) {
    std::chrono::microseconds best = std::chrono::hours(1), worst{0};
    for (int i = 0; i < count; ++i) {
        auto took = roundTrip(peer, clientId, firstSeq + static_cast<uint64_t>(i));
        best = std::min(best, took);
        worst = std::max(worst, took);
    }
    return {best, worst};
}

// A peer that does not read holds a blocked write for its connection's send
// time-out: these tests lengthen it so that a dispatcher waiting on such a
// peer stalls the others for seconds, far beyond a loaded machine's worst
// round trip.
constexpr std::chrono::milliseconds kStalledSendTimeout(10000);
constexpr std::chrono::microseconds kStallBound = std::chrono::seconds(5);

void lengthenSendTimeout(int serverSocket) {
    IPC::ConnectionBase::getConnectionById(serverSocket)->setSendTimeout(static_cast<int>(kStalledSendTimeout.count()));
}

// Queues `count` large answers for `clientId` straight on the result
// dispatcher, more than its socket holds.
void floodAnswers(uint64_t clientId, int socket, int count) {
    auto status = std::make_shared<vexa::VexaStatus>();
    status->clients.assign(8, vexa::VexaStatusClient{std::string(20000, 'n'), 1.0f});
    vexa::ResultDispatcher* results = vexa::ServiceAssembly::resultDispatcher();
    for (int i = 0; i < count; ++i) {
        VexaMsgReqBase request = makeRequest(vexa::VEXA_MESSAGE_QUERY_STATUS_REQ, clientId, 1000 + i);
        request.mutable_query_status()->set_query_type(8);
        results->enqueueSendQueryStatusResponse(
            status, std::make_unique<vexa::ServiceRequest>(std::make_unique<VexaMsgReqBase>(request), socket));
    }
}

TEST_F(DispatcherTest, AClientThatStopsReadingAndLeavesDelaysNoOneElse) {
    DispatcherPeer stalled(path_);
    DispatcherPeer other(path_);
    uint64_t stalledId = registerAs(stalled, "stalled");
    uint64_t otherId = registerAs(other, "other");
    ASSERT_TRUE(stalledId != 0 && otherId != 0);
    auto idle = roundTrips(other, otherId, 100, 20).first;

    lengthenSendTimeout(serverSocketOf(stalledId));
    floodAnswers(stalledId, serverSocketOf(stalledId), 12);
    ASSERT_TRUE(stalled.send(vexa::VEXA_MESSAGE_UNREGISTER_REQ, stalledId, 2));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));

    auto busy = roundTrips(other, otherId, 200, 20).second;
    EXPECT_LT(busy.count(), kStallBound.count()) << "idle round trip " << idle.count() << " us";
    // The stalled client is dropped once its send stalls.
    EXPECT_TRUE(stalled.drainsToEnd(static_cast<int>(3 * kStalledSendTimeout.count())));
}

// Answers to peers without a client share one send thread: a peer that does
// not read is shut down instead of holding the others' answers.
TEST_F(DispatcherTest, APeerThatDoesNotReadHoldsNoAnswerToOtherPeersWithoutClient) {
    DispatcherPeer stalled(path_);
    uint64_t stalledId = registerAs(stalled, "nonreader");
    ASSERT_NE(0u, stalledId);
    const int stalledSocket = serverSocketOf(stalledId);
    DispatcherPeer other(path_);
    auto refusedRegister = [&](uint64_t seq) {
        auto start = std::chrono::steady_clock::now();
        VexaMsgRspBase response;
        EXPECT_TRUE(other.send(vexa::VEXA_MESSAGE_REGISTER_REQ, 0, seq, ""));
        EXPECT_TRUE(other.receive(response));
        EXPECT_EQ(seq, response.req_seq_no());
        EXPECT_EQ(-107, static_cast<int32_t>(response.ret_code()));
        return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
    };
    auto idle = refusedRegister(1);
    // Large answers addressed to no client, on a socket nobody reads.
    lengthenSendTimeout(stalledSocket);
    floodAnswers(0, stalledSocket, 12);
    auto busy = refusedRegister(2);
    EXPECT_LT(busy.count(), kStallBound.count()) << "idle " << idle.count() << " us";
    EXPECT_TRUE(stalled.drainsToEnd(15000));
}

TEST_F(DispatcherTest, AFullClientQueueDropsThatClientAndBlocksNoOne) {
    DispatcherPeer flooded(path_);
    DispatcherPeer other(path_);
    uint64_t floodedId = registerAs(flooded, "flooded");
    uint64_t otherId = registerAs(other, "other");
    ASSERT_TRUE(floodedId != 0 && otherId != 0);
    auto idle = roundTrips(other, otherId, 100, 20).first;

    // Past the client's queue bound of 200.
    lengthenSendTimeout(serverSocketOf(floodedId));
    floodAnswers(floodedId, serverSocketOf(floodedId), 300);
    auto busy = roundTrips(other, otherId, 200, 20).second;
    EXPECT_LT(busy.count(), kStallBound.count()) << "idle round trip " << idle.count() << " us";
    EXPECT_TRUE(flooded.drainsToEnd(15000));
    EXPECT_TRUE(
        vexa_test::eventually([&] { return !vexa::ServiceAssembly::clientManager()->verifyClient(floodedId); }));
    // The other client is still served.
    EXPECT_LT(roundTrip(other, otherId, 300).count(), std::chrono::microseconds(std::chrono::seconds(5)).count());
}

TEST_F(DispatcherTest, OversizedGroupRequestsAreRefusedBeforeUse) {
    DispatcherPeer peer(path_);
    uint64_t id = registerAs(peer, "grouper");
    ASSERT_NE(0u, id);
    const size_t kMax = vexa::GroupDeviceInfo::kMaxGraphTagMapEntries;
    const struct {
        const char* what;
        size_t entries;
        size_t groupTagLength;
        size_t graphTagLength;
        int expected;  // -135: accepted and answered by the device side
    } cases[] = {
        {"at the bounds", kMax, vexa::GroupDeviceInfo::kMaxTagLength, vexa::GroupDeviceInfo::kMaxTagLength, -135},
        {"one graph tag too many", kMax + 1, 4, 4, -5},
        {"tens of thousands of graph tags", 20000, 4, 4, -5},
        {"group tag too long", 1, vexa::GroupDeviceInfo::kMaxTagLength + 1, 4, -5},
        {"graph tag too long", 1, 4, vexa::GroupDeviceInfo::kMaxTagLength + 1, -5},
    };
    uint64_t seq = 10;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        VexaMsgReqBase request = makeRequest(vexa::VEXA_MESSAGE_GROUP_DEVICE_REQ, id, ++seq);
        vexa::VexaMsgReqGroupDevice* group = request.mutable_group_device();
        group->set_group_tag(std::string(c.groupTagLength, 'g'));
        group->set_device_num(1);
        auto* map = group->mutable_graph_tag_map();
        for (size_t i = 0; i < c.entries; ++i) {
            std::string key = std::to_string(i);
            key.resize(std::max(key.size(), c.graphTagLength), 't');
            (*map)[key] = 1;
        }
        VexaMsgRspBase response;
        ASSERT_TRUE(peer.send(request));
        ASSERT_TRUE(peer.receive(response));
        EXPECT_EQ(vexa::VEXA_MESSAGE_GROUP_DEVICE_RSP, response.base().msg_type());
        EXPECT_EQ(seq, response.req_seq_no());
        EXPECT_EQ(c.expected, static_cast<int32_t>(response.ret_code()));
    }
}

TEST_F(DispatcherTest, RegisterRefusesNamesLongerThanTheLibraryAllows) {
    const struct {
        size_t length;
        int expected;
    } cases[] = {{vexa::ClientManager::kMaxClientNameLength, 0}, {vexa::ClientManager::kMaxClientNameLength + 1, -107}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        DispatcherPeer peer(path_);
        VexaMsgRspBase response;
        ASSERT_TRUE(peer.send(vexa::VEXA_MESSAGE_REGISTER_REQ, 0, 1, std::string(c.length, 'x')));
        ASSERT_TRUE(peer.receive(response));
        EXPECT_EQ(c.expected, static_cast<int32_t>(response.ret_code()));
        EXPECT_EQ(c.expected == 0, response.base().client_id() != 0);
    }
}

std::string lengthPrefix(int32_t n) {
    return std::string(reinterpret_cast<char*>(&n), 4);
}

std::string requestFrame(const VexaMsgReqBase& request) {
    std::string body = request.SerializeAsString();
    return lengthPrefix(static_cast<int32_t>(body.size())) + body;
}

// A partial frame that holds descriptors and stops is closed after the
// receive time-out. One that holds nothing others need is waited out, so a
// client stopped for seconds mid-send keeps its connection, and a slow one
// is served.
TEST_F(DispatcherTest, AStalledFrameHoldingDescriptorsIsClosedOthersAreWaitedOut) {
    DispatcherPeer holding(path_);
    DispatcherPeer paused(path_);
    DispatcherPeer slow(path_);
    auto registerFrame = [](const char* name) {
        VexaMsgReqBase request = makeRequest(vexa::VEXA_MESSAGE_REGISTER_REQ, 0, 5);
        request.mutable_register_()->set_client_name(name);
        return requestFrame(request);
    };
    // An infer frame of two ION buffers: its first descriptor sent, its
    // second never.
    VexaMsgReqBase infer = makeRequest(vexa::VEXA_MESSAGE_INFER_TASK_REQ, 0, 6);
    infer.mutable_infer_task()->mutable_input_buffer()->set_buffer_type(vexa::VexaBufferMsg::ION_BUFFER);
    infer.mutable_infer_task()->mutable_output_buffer()->set_buffer_type(vexa::VexaBufferMsg::ION_BUFFER);
    int pipeFds[2];
    ASSERT_EQ(0, ::pipe(pipeFds));
    ASSERT_TRUE(holding.sendBytes(requestFrame(infer)));
    const int32_t record = 1;
    ASSERT_EQ(static_cast<ssize_t>(sizeof(record)),
              vexa_test::sendWithDescriptors(holding.fd(), &record, sizeof(record), {pipeFds[0]}));

    const std::string pausedFrame = registerFrame("paused");
    ASSERT_TRUE(paused.sendBytes(pausedFrame.substr(0, 6)));
    // The slow peer moves a byte at a time, each well within the time-out,
    // for longer than the time-out in all; the paused one sends nothing
    // meanwhile.
    const std::string slowFrame = registerFrame("slow");
    auto start = std::chrono::steady_clock::now();
    for (char c : slowFrame) {
        ASSERT_TRUE(slow.sendBytes(std::string(1, c)));
        std::this_thread::sleep_for(std::chrono::milliseconds(3000 / slowFrame.size() + 1));
    }
    EXPECT_GT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2000));
    ASSERT_TRUE(paused.sendBytes(pausedFrame.substr(6)));
    for (DispatcherPeer* peer : {&slow, &paused}) {
        VexaMsgRspBase response;
        ASSERT_TRUE(peer->receive(response));
        EXPECT_EQ(5u, response.req_seq_no());
        EXPECT_EQ(0, static_cast<int32_t>(response.ret_code()));
    }
    EXPECT_TRUE(holding.closedByPeer());
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
}

TEST_F(DispatcherTest, OversizedGraphsAndFramesAreAnsweredAsBadGraphData) {
    DispatcherPeer peer(path_);
    uint64_t id = registerAs(peer, "big");
    ASSERT_NE(0u, id);
    // A graph too large to take: answered, and as its sender sends no graph
    // bytes after such a frame, the next request follows and is answered.
    VexaMsgReqBase create = makeRequest(vexa::VEXA_MESSAGE_CREATE_GRAPH_REQ, id, 7);
    create.mutable_create_graph()->set_graph_data_size(vexa::kVexaMaxGraphBytes + 1);
    ASSERT_TRUE(peer.send(create));
    ASSERT_TRUE(peer.send(vexa::VEXA_MESSAGE_QUERY_STATUS_REQ, id, 8));
    VexaMsgRspBase response;
    ASSERT_TRUE(peer.receive(response));
    EXPECT_EQ(vexa::VEXA_MESSAGE_CREATE_GRAPH_RSP, response.base().msg_type());
    EXPECT_EQ(7u, response.req_seq_no());
    EXPECT_EQ(-110, static_cast<int32_t>(response.ret_code()));
    ASSERT_TRUE(peer.receive(response));
    EXPECT_EQ(8u, response.req_seq_no());
    EXPECT_TRUE(vexa::ServiceAssembly::clientManager()->verifyClient(id));

    // A frame over the cap: answered, then the connection is closed.
    DispatcherPeer other(path_);
    uint64_t otherId = registerAs(other, "bigger");
    ASSERT_NE(0u, otherId);
    ASSERT_TRUE(other.sendBytes(lengthPrefix(vexa::kVexaMaxRequestFrameBytes + 1)));
    ASSERT_TRUE(other.receive(response));
    EXPECT_EQ(vexa::VEXA_MESSAGE_CREATE_GRAPH_RSP, response.base().msg_type());
    EXPECT_EQ(-110, static_cast<int32_t>(response.ret_code()));
    EXPECT_TRUE(other.closedByPeer());
}

// An answer kept for a connection that closed never reaches the connection
// that took its slot next.
TEST_F(DispatcherTest, AnswersNeverCrossToAConnectionThatReusedASlot) {
    int oldConnection = 0;
    {
        DispatcherPeer gone(path_);
        uint64_t id = registerAs(gone, "gone");
        ASSERT_NE(0u, id);
        oldConnection = serverSocketOf(id);
    }
    ASSERT_TRUE(vexa_test::eventually([&] {
        try {
            IPC::ConnectionBase::getConnectionById(oldConnection);
            return false;
        } catch (const std::exception&) {
            return true;
        }
    }));
    // New connections take the lowest free slot: open them until one has the
    // slot of the old one.
    std::vector<std::unique_ptr<DispatcherPeer>> peers;
    uint64_t nextId = 0;
    while (peers.size() < 64) {
        peers.push_back(std::make_unique<DispatcherPeer>(path_));
        nextId = registerAs(*peers.back(), "next");
        ASSERT_NE(0u, nextId);
        if (serverSocketOf(nextId) % IPC::IPC_CONN_FD_MAX == oldConnection % IPC::IPC_CONN_FD_MAX)
            break;
    }
    ASSERT_EQ(oldConnection % IPC::IPC_CONN_FD_MAX, serverSocketOf(nextId) % IPC::IPC_CONN_FD_MAX);
    DispatcherPeer& next = *peers.back();

    VexaMsgReqBase late = makeRequest(vexa::VEXA_MESSAGE_REGISTER_REQ, 0, 99);
    vexa::ServiceAssembly::resultDispatcher()->enqueueSendRegisterResponse(
        0, -107, std::make_unique<vexa::ServiceRequest>(std::make_unique<VexaMsgReqBase>(late), oldConnection));
    ASSERT_TRUE(vexa::ServiceAssembly::resultDispatcher()->waitForIdle(10000));
    // The next frame on the new connection is the answer to its own request.
    EXPECT_LT(roundTrip(next, nextId, 100), std::chrono::hours(1));
}

TEST_F(DispatcherTest, WithNoFreeSlotPendingConnectionsAreRefusedAndLoggedOnce) {
    // Connections of earlier tests leave first, so no slot frees up later.
    ASSERT_TRUE(vexa_test::eventually([] { return !vexa::ServiceAssembly::clientManager()->isActive(); }));
    ASSERT_TRUE(vexa::ServiceAssembly::resultDispatcher()->waitForIdle(10000));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::vector<std::unique_ptr<IPC::ConnectionUDS>> filler;
    while (IPC::ConnectionBase::hasFreeSlot()) {
        filler.push_back(std::make_unique<IPC::ConnectionUDS>(nullptr));
    }
    testing::internal::CaptureStdout();
    DispatcherPeer first(path_);
    DispatcherPeer second(path_);
    EXPECT_TRUE(first.closedByPeer());
    EXPECT_TRUE(second.closedByPeer());
    std::string log = testing::internal::GetCapturedStdout();
    size_t lines = 0;
    for (size_t at = log.find("Accept new connection failed"); at != std::string::npos;
         at = log.find("Accept new connection failed", at + 1)) {
        ++lines;
    }
    EXPECT_EQ(1u, lines) << log;
    filler.clear();
    DispatcherPeer after(path_);
    EXPECT_NE(0u, registerAs(after, "after"));
}

TEST_F(DispatcherTest, ZzStopEndsServingAndRemovesTheSocketFile) {
    // Clients of earlier tests have left; their connections are gone, and the
    // stop must not report them.
    auto start = std::chrono::steady_clock::now();
    testing::internal::CaptureStderr();
    dispatcher_->stopService();
    std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_EQ(std::string::npos, errors.find("error at")) << errors;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));
    struct stat st;
    EXPECT_NE(0, stat(path_.c_str(), &st));
    EXPECT_FALSE(dispatcher_->isWorking());
}

}  // namespace
