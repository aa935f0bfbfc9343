// Reset, group, ungroup and status query of a client against a small fake
// service: argument checks, what goes on the wire, how answers come back.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/src/ImplAccess.h"
#include "api/src/VexaClientImpl.h"
#include "protocol/vexa_message.pb.h"
#include "tests/api/support/HeldReadyLock.h"
#include "tests/common/TempDir.h"
#include "tests/common/TestWait.h"
#include "vexa/VexaClient.h"
#include "vexa/VexaQuery.h"
#include "vexa/VexaVm.h"

namespace {

using vexa::VexaMsgReqBase;
using vexa::VexaMsgRspBase;

// Reads exactly size bytes, polling in 50 ms slices so that setting stop ends the wait within
// about one slice even while data is pending. Returns false on stop, EOF or read error, in which
// case part of the buffer may already be filled.
bool readExactUntilStopped(int fd, void* buffer, size_t size, const std::atomic<bool>& stop) {
    auto* at = static_cast<char*>(buffer);
    while (size > 0) {
        pollfd ready{fd, POLLIN, 0};
        int n = ::poll(&ready, 1, 50);
        if (stop.load())
            return false;
        if (n <= 0)
            continue;
        ssize_t got = ::read(fd, at, size);
        if (got <= 0)
            return false;
        at += got;
        size -= static_cast<size_t>(got);
    }
    return true;
}

// Frames a response as a native-endian int32 length followed by the serialized body, the same
// framing serve reads. MSG_NOSIGNAL turns a closed peer into a failed send instead of SIGPIPE, and
// a short send also counts as failure.
bool writeFrame(int fd, const VexaMsgRspBase& response) {
    std::string body = response.SerializeAsString();
    int32_t length = static_cast<int32_t>(body.size());
    std::string frame(reinterpret_cast<const char*>(&length), sizeof(length));
    frame += body;
    return ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(frame.size());
}

// Accepts one client, records every request and answers each through
// `answer`; an answer of false hangs up instead.
class RecordingService {
public:
    using Answer = std::function<bool(const VexaMsgReqBase&, VexaMsgRspBase*)>;

    // Binds and listens on a Unix socket at path, truncated to fit sun_path. The serving thread
    // starts only when socket, bind and listen all succeed, so when ok() is false there is no
    // thread to join.
    explicit RecordingService(const std::string& path) : path_(path) {
        listenFd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
        ok_ = listenFd_ >= 0 && ::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
              ::listen(listenFd_, 4) == 0;
        if (ok_)
            thread_ = std::thread([this] { serve(); });
    }
    // Setting stop_ makes serve leave its accept poll or its read loop within about 50 ms, so join
    // does not hang on an idle client; unlinking frees the path for another bind.
    ~RecordingService() {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
        if (listenFd_ >= 0)
            ::close(listenFd_);
        ::unlink(path_.c_str());
    }

    bool ok() const { return ok_; }
    // Guarded by mutex_ because serve copies answer_ on its own thread; a new answer takes effect
    // from the next request.
    void setAnswer(Answer answer) {
        std::lock_guard<std::mutex> lock(mutex_);
        answer_ = std::move(answer);
    }
    // Returns a copy taken under the lock, so the caller can look through it while serve keeps
    // appending.
    std::vector<VexaMsgReqBase> requests() {
        std::lock_guard<std::mutex> lock(mutex_);
        return requests_;
    }

private:
    // Polls until a first connection is accepted or stop is set, then serves only that one client;
    // no second connection is ever accepted.
    void serve() {
        int fd = -1;
        while (!stop_ && fd < 0) {
            pollfd ready{listenFd_, POLLIN, 0};
            if (::poll(&ready, 1, 50) == 1)
                fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        }
        while (fd >= 0 && !stop_) {
            int32_t length = 0;
            // A length of zero or below ends the session, and so do failed reads and failed
            // parses.
            if (!readExactUntilStopped(fd, &length, sizeof(length), stop_) || length <= 0)
                break;
            std::string body(static_cast<size_t>(length), '\0');
            VexaMsgReqBase request;
            if (!readExactUntilStopped(fd, &body[0], body.size(), stop_) || !request.ParseFromString(body))
                break;
            VexaMsgRspBase response;
            // Every reply starts as the request's type plus one, with the same client id and
            // sequence number, so an answer callback only sets what its test cares about.
            response.mutable_base()->set_msg_type(static_cast<vexa::VexaMsgType>(request.base().msg_type() + 1));
            response.mutable_base()->set_client_id(request.base().client_id());
            response.set_req_seq_no(request.req_seq_no());
            Answer answer;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                requests_.push_back(request);
                // The request is recorded and answer_ copied under one lock, and the copy is
                // called outside it, so a setAnswer during a call cannot swap out the function
                // that is running.
                answer = answer_;
            }
            // With no answer set, the default reply is sent. A false return leaves the loop and
            // closes the connection without replying, which is how a hang-up is staged.
            if (answer && !answer(request, &response))
                break;
            if (!writeFrame(fd, response))
                break;
        }
        if (fd >= 0)
            ::close(fd);
    }

    std::string path_;
    int listenFd_ = -1;
    bool ok_ = false;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mutex_;
    Answer answer_;
    std::vector<VexaMsgReqBase> requests_;
};

// A client whose connection goes to `service` instead of the real service:
// the library's own initialisation is made to stop before it starts
// anything (no installation directory), then the connection is put in.
class TestClient : public vexa::VexaClientImpl {
public:
    // unsetInstallDir runs as the argument expression, so the variable is already gone when the
    // base constructor reads it. The body then installs a dispatcher aimed at the test socket,
    // fixes the client id at 41 and marks the client initialised.
    explicit TestClient(const std::string& socketPath)
        : VexaClientImpl(unsetInstallDir("device-test"), std::map<std::string, std::string>()) {
        vexa::ServiceEndpoint endpoint;
        endpoint.socketPath = socketPath;
        // The ready lock path is the socket path plus ".ready", the same file the fixture's
        // HeldReadyLock holds.
        endpoint.readyLockPath = socketPath + ".ready";
        dispatcher_.reset(new vexa::Dispatcher2(name_, 8, endpoint));
        clientId_ = 41;
        initialized_ = true;
    }

private:
    static std::string unsetInstallDir(const std::string& name) {
        ::unsetenv("VEXA_INSTALL_DIR");
        return name;
    }
};

vexa::GroupDeviceParams groupOf(const std::string& tag, unsigned devices) {
    vexa::GroupDeviceParams params;
    params.groupTag = tag;
    params.deviceNum = devices;
    return params;
}

// Members are built in declaration order: temp dir, socket path inside it, service bound there,
// then the held ready lock. The client is made in SetUp once the service listens, and destroyed in
// TearDown before the service stops.
class DeviceOpsTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(service_.ok());
        client_.reset(new TestClient(socketPath_));
    }
    void TearDown() override { client_.reset(); }

    // The single request the service saw.
    VexaMsgReqBase onlyRequest() {
        std::vector<VexaMsgReqBase> seen = service_.requests();
        EXPECT_EQ(1u, seen.size());
        // Gives back an empty request when nothing was seen, so callers can still read fields
        // after the count check fails.
        return seen.empty() ? VexaMsgReqBase() : seen.back();
    }

    vexa_test::TempDir dir_;
    std::string socketPath_ = dir_.file("service.sock");
    RecordingService service_{socketPath_};
    // The service's ready lock, held as the service does.
    vexa_api_test::HeldReadyLock ready_{socketPath_ + ".ready"};
    std::unique_ptr<TestClient> client_;
};

// A non-zero resetAll always sends flag 1. With resetAll 0 the flag is 1 only for device 57005, so
// device 3 goes out as 3 with flag 0 while 57005 goes out with flag 1.
TEST_F(DeviceOpsTest, ResetSendsDeviceAndResetAllFlag) {
    struct Case {
        unsigned deviceId;
        unsigned char resetAll;
        unsigned sentId, sentFlag;
    } cases[] = {
        {3, 0, 3, 0},
        {57005, 0, 57005, 1},  // 0xDEAD stands for every device
        {0, 1, 0, 1},
        {9, 1, 9, 1},
    };
    size_t index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.deviceId);
        EXPECT_EQ(0, client_->resetDevice(c.deviceId, c.resetAll));
        std::vector<VexaMsgReqBase> seen = service_.requests();
        // Requests pile up across the cases, so the n-th case expects n recorded requests and
        // checks the last one.
        ASSERT_EQ(++index, seen.size());
        const VexaMsgReqBase& sent = seen.back();
        EXPECT_EQ(vexa::VEXA_MESSAGE_RESET_DEVICE_REQ, sent.base().msg_type());
        EXPECT_EQ(41u, sent.base().client_id());
        EXPECT_TRUE(sent.need_response());
        ASSERT_TRUE(sent.has_reset_device());
        EXPECT_EQ(c.sentId, sent.reset_device().device_id());
        EXPECT_EQ(c.sentFlag, sent.reset_device().reset_all_devices());
    }
}

TEST_F(DeviceOpsTest, GroupCopiesEveryParameter) {
    // Each field gets a distinct value and two of them are negative, so a swapped or sign-mangled
    // field shows up in the comparisons below.
    vexa::GroupDeviceParams params;
    params.groupTag = "vm1";
    params.deviceNum = 2;
    params.subclass = -3;
    params.graphTagMap = {{"a", 1}, {"b", 4}};
    params.streamDeviceNum = 5;
    params.byPassDeviceNum = 6;
    params.sgadDeviceNum = 7;
    params.useSGADByDefault = true;
    params.scheduleInterval = -8;
    params.maxGraphNumPerDevice = 9;
    params.maxPendingCycle = 10;
    params.maxPendingTaskNum = 11;
    EXPECT_EQ(0, client_->groupDevice(params));
    VexaMsgReqBase sent = onlyRequest();
    EXPECT_EQ(vexa::VEXA_MESSAGE_GROUP_DEVICE_REQ, sent.base().msg_type());
    ASSERT_TRUE(sent.has_group_device());
    const vexa::VexaMsgReqGroupDevice& group = sent.group_device();
    EXPECT_EQ("vm1", group.group_tag());
    EXPECT_EQ(2u, group.device_num());
    EXPECT_EQ(-3, group.subclass());
    ASSERT_EQ(2u, group.graph_tag_map().size());
    EXPECT_EQ(1u, group.graph_tag_map().at("a"));
    EXPECT_EQ(4u, group.graph_tag_map().at("b"));
    EXPECT_EQ(5u, group.stream_device_number());
    EXPECT_EQ(6u, group.bypass_device_number());
    EXPECT_EQ(7u, group.sgad_device_number());
    EXPECT_TRUE(group.use_sgad_by_default());
    EXPECT_EQ(-8, group.device_schedule_interval());
    EXPECT_EQ(9, group.max_graph_per_device());
    EXPECT_EQ(10, group.max_cycle_switch_out());
    EXPECT_EQ(11, group.max_task_number_switch_out());
}

TEST_F(DeviceOpsTest, UngroupSendsTheTagOnly) {
    // The empty tag is still sent as a set field, and nothing else of the ungroup message is
    // filled.
    for (const std::string tag : {"vm1", ""}) {
        EXPECT_EQ(0, client_->ungroupDevice(tag));
        VexaMsgReqBase sent = service_.requests().back();
        EXPECT_EQ(vexa::VEXA_MESSAGE_UNGROUP_DEVICE_REQ, sent.base().msg_type());
        ASSERT_TRUE(sent.has_ungroup_device());
        EXPECT_EQ(tag, sent.ungroup_device().group_tag());
        EXPECT_TRUE(sent.ungroup_device().has_group_tag());
        EXPECT_FALSE(sent.ungroup_device().has_device_num());
        EXPECT_EQ(0u, sent.ungroup_device().graph_tag_map().size());
    }
}

// Refused before anything is sent.
TEST_F(DeviceOpsTest, BadArgumentsSendNothing) {
    vexa::GroupDeviceParams noTag;
    noTag.deviceNum = 1;
    vexa::VexaQuery result;
    struct Case {
        const char* label;
        std::function<int()> call;
        int status;
    } cases[] = {
        {"group without tag", [&] { return client_->groupDevice(noTag); }, -4},
        {"query into null", [&] { return client_->query(vexa::QUERY_GRAPH, nullptr); }, -1},
        {"query of no known part", [&] { return client_->query(static_cast<vexa::QueryType>(16), &result); }, -1},
        {"query of nothing", [&] { return client_->query(static_cast<vexa::QueryType>(0), &result); }, -1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.status, c.call()) << c.label;
    }
    EXPECT_TRUE(service_.requests().empty());
    EXPECT_FALSE(result.isValid());
}

TEST_F(DeviceOpsTest, ServiceCodesAreFolded) {
    struct Case {
        const char* label;
        std::function<int()> call;
        int serviceCode;
        int status;
    } cases[] = {
        {"ungroup busy", [&] { return client_->ungroupDevice("vm"); }, 2, 2},
        {"ungroup unknown tag", [&] { return client_->ungroupDevice("vm"); }, -134, -4},
        {"group too few devices", [&] { return client_->groupDevice(groupOf("vm", 1)); }, -135, -5},
        {"group manager not made", [&] { return client_->groupDevice(groupOf("vm", 1)); }, -130, -7},
        {"group unknown client", [&] { return client_->groupDevice(groupOf("vm", 1)); }, -109, -4},
        {"reset device error", [&] { return client_->resetDevice(1, 0); }, -127, -6},
    };
    for (const Case& c : cases) {
        int code = c.serviceCode;
        // Each case installs an answer that sets ret_code, cast to uint32_t for the field. The
        // client maps the service code to its own status: 2 from ungroup passes through as 2,
        // while -134 becomes -4 and -127 from reset becomes -6.
        service_.setAnswer([code](const VexaMsgReqBase&, VexaMsgRspBase* response) {
            response->set_ret_code(static_cast<uint32_t>(code));
            return true;
        });
        EXPECT_EQ(c.status, c.call()) << c.label;
    }
}

// The parts read follow the type the service echoes; the result is filled
// whatever the code, and the task bound is this process's own.
TEST_F(DeviceOpsTest, QueryFillsTheResultFromTheAnswer) {
    service_.setAnswer([](const VexaMsgReqBase& request, VexaMsgRspBase* response) {
        vexa::VexaMsgRspQueryStatus* status = response->mutable_query_status();
        // The fake clears bit 2 of the requested type before echoing it, so 1|2|32 comes back as
        // 1|32. The client reads parts by that echoed type, returns -10 for the -133 code and
        // still marks the result valid.
        status->set_query_type(request.query_status().query_type() & ~2ul);
        status->set_max_waiting_req_num(12);
        status->add_device_name("Fake0");
        status->add_device_id(1);
        status->add_client_name("device-test");
        response->set_ret_code(static_cast<uint32_t>(-133));
        return true;
    });
    vexa::VexaQuery result;
    EXPECT_EQ(-10, client_->query(static_cast<vexa::QueryType>(1 | 2 | 32), &result));
    VexaMsgReqBase sent = onlyRequest();
    EXPECT_EQ(vexa::VEXA_MESSAGE_QUERY_STATUS_REQ, sent.base().msg_type());
    EXPECT_EQ(1u | 2u | 32u, sent.query_status().query_type());  // higher bits go along
    EXPECT_TRUE(result.isValid());
    EXPECT_EQ(1 | 32, result.getType());
    EXPECT_EQ(12, result.getMaxWaitingReqNum());
    // This value comes from the process-wide gMaxCacheTaskNum and not from the answer.
    EXPECT_EQ(vexa::gMaxCacheTaskNum.load(), result.getMaxCacheNumTask());
    EXPECT_EQ(1, result.getDeviceNum());
    EXPECT_TRUE(result.getDeviceId().empty());  // details only with the device bit
    EXPECT_EQ(std::vector<std::string>{"device-test"}, result.getClientName());
}

// A connection that goes away: the operations wait for nothing and say so.
TEST_F(DeviceOpsTest, LostConnectionGivesUnreachable) {
    // The first reset is sent and recorded, then the service hangs up; eventually waits until the
    // dispatcher reports itself dead, so the remaining calls take the no-connection path.
    service_.setAnswer([](const VexaMsgReqBase&, VexaMsgRspBase*) { return false; });
    EXPECT_EQ(-2, client_->resetDevice(1, 0));  // sent, then the service hung up
    ASSERT_TRUE(vexa_test::eventually([&] { return !client_->getDispatcher()->isDispatcherAlive(); }));
    vexa::GroupDeviceParams noTag;
    vexa::VexaQuery result;
    struct Case {
        const char* label;
        std::function<int()> call;
    } cases[] = {
        {"reset", [&] { return client_->resetDevice(1, 0); }},
        {"group without tag", [&] { return client_->groupDevice(noTag); }},  // the connection is checked first
        {"ungroup", [&] { return client_->ungroupDevice("vm"); }},
        {"query", [&] { return client_->query(vexa::QUERY_CLIENT, &result); }},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(-2, c.call()) << c.label;
    }
    // Only that first reset reached the service; every later call returns -2 without sending,
    // including the group without a tag that a live client would refuse with -4.
    EXPECT_EQ(1u, service_.requests().size());
}

TEST(DeviceOpsUninitialisedTest, EveryOperationAnswersNotInitialised) {
    ::unsetenv("VEXA_INSTALL_DIR");
    // With VEXA_INSTALL_DIR unset the client never initialises, so checkInitStatus gives -2 and
    // every operation, on VexaClient and VexaVm alike, returns -9 with no service present; the
    // query form that returns its result gives an invalid one.
    vexa::VexaClient client("uninitialised", std::map<std::string, std::string>());
    ASSERT_EQ(-2, client.checkInitStatus());
    vexa::VexaQuery result;
    EXPECT_EQ(-9, client.resetDevice(1));
    EXPECT_EQ(-9, client.resetAllDevices());
    EXPECT_EQ(-9, client.groupDevice(groupOf("vm", 1)));
    EXPECT_EQ(-9, client.ungroupDevice("vm"));
    EXPECT_EQ(-9, client.query(vexa::QUERY_CLIENT, &result));
    EXPECT_FALSE(client.query(vexa::QUERY_CLIENT).isValid());

    vexa::VexaVm vm("vm-manager");
    EXPECT_EQ(-9, vm.groupDevice(groupOf("vm", 1)));
    EXPECT_EQ(-9, vm.ungroupDevice("vm"));
}

}  // namespace
