// One user's idle connections, as many as it likes, leave room for every
// other user: another user's application registers, loads and infers, and
// the hoarding user's own next client is told why it was turned away. So do
// the connections of many uids without an account (the subordinate uids of a
// user namespace), which keep a member's groups and so its access to the
// socket: they are refused, and told why. Runs the installed service on
// simulated devices with users made for the test.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "protocol/VexaError.h"
#include "tests/api_e2e/support/ClientEnvironment.h"
#include "tests/api_e2e/support/MemberApplication.h"
#include "tests/common/RawClient.h"
#include "tests/e2e/support/ChildProcess.h"
#include "tests/e2e/support/ServiceHarness.h"
#include "tests/e2e/support/ThrowawayUsers.h"
#include "vexa/VexaApi.h"

namespace {

using e2e::ServiceHarness;
using e2e::TestUser;
using e2e::ThrowawayUsers;
using vexa_api_e2e::ClientEnvironment;
using vexa_test::RawClient;

const int kShareTimeoutMs = 60000;
const size_t kHoarded = 2100;
// The connection table, and what one user may hold of it.
const size_t kSlots = 2048;
const size_t kMostOfOneUser = kSlots - kSlots / 4;
const rlim_t kDescriptors = 8192;
const int kGuestInferences = 20;
const char* const kNoRoom = "the service has no room for another connection of this user";

// As from a user namespace mapping 128 subordinate uids, 16 connections each:
// as many as the service has connection slots.
const size_t kAccountlessUids = 128;
const size_t kConnectionsPerUid = 16;
const char* const kNotServedLine = "the service serves only root, its own user and the members of its group";
const char* const kRefusedLogLine = "has no account";

const char* const kConfig =
    "{\n"
    "  \"service_settings\": { \"kindler_boot_timeout_sec\": 3 },\n"
    "  \"fake_device_settings\": { \"enable_fake_device\": true, \"fake_device_number\": 2,\n"
    "    \"load_tensor_latency\": 1, \"get_result_latency\": 1, \"latency_distribution_stddev\": 0 },\n"
    "  \"security_settings\": { \"user_group\": \"users\" },\n"
    "  \"debug_settings\": { \"debug_service\": true }\n"
    "}\n";

// Opens `count` connections, then asks on each whether it was kept (a
// registration; with `queryEveryOther`, a status query on every other one,
// so half of what it holds is registered), reports "<kept> <told> <closed>"
// on `report` (told: the registration answered `refusal`, then closed) and
// holds the kept ones idle until `stay` has no writer.
int holdConnections(size_t count, bool queryEveryOther, int refusal, int report, int stay) {
    std::vector<std::unique_ptr<RawClient>> conns = RawClient::connectMany(count, vexa_test::kServiceSocket, 10000);
    size_t kept = 0;
    size_t told = 0;
    size_t closed = count - conns.size();
    for (size_t i = 0; i < conns.size(); ++i) {
        RawClient& conn = *conns[i];
        vexa::VexaMsgReqBase request;
        if (!queryEveryOther || i % 2 == 0) {
            request = RawClient::makeRequest(vexa::VEXA_MESSAGE_REGISTER_REQ, 0, i + 1);
            request.mutable_register_()->set_client_name("hoard" + std::to_string(i));
            request.mutable_register_()->set_api_major_version(2);
        } else {
            request = RawClient::makeRequest(vexa::VEXA_MESSAGE_QUERY_STATUS_REQ, 0, i + 1);
            request.mutable_query_status()->set_query_type(8);
        }
        vexa::VexaMsgRspBase response;
        if (!conn.send(request, 10000) || !conn.receive(response, kShareTimeoutMs)) {
            ++closed;
        } else if (RawClient::codeOf(response) == 0) {
            ++kept;
        } else if (response.base().msg_type() == vexa::VEXA_MESSAGE_REGISTER_RSP &&
                   RawClient::codeOf(response) == refusal && conn.waitClosed(kShareTimeoutMs)) {
            ++told;
        }
    }
    e2e::writePipe(report, std::to_string(kept) + " " + std::to_string(told) + " " + std::to_string(closed) + "\n");
    close(report);
    char byte;
    while (read(stay, &byte, 1) > 0) {
    }
    return 0;
}

// What the hoarding user does: kHoarded connections, half registered; over
// its share, told it has no room.
int hoard(int report, int stay) {
    return holdConnections(kHoarded, true, vexa::VEXA_ERROR_TOO_MANY_TASK, report, stay);
}

// `count` uids no user has, well above those useradd gives.
std::vector<uid_t> accountlessUids(size_t count) {
    std::vector<uid_t> uids;
    for (uid_t uid = 3000000; uids.size() < count; ++uid) {
        if (getpwuid(uid) == nullptr)
            uids.push_back(uid);
    }
    return uids;
}

// Runs `body` in a child under `uid`, which has no account, with the groups
// of `member`: what a member's process in a user namespace is to the kernel.
pid_t runAsAccountless(uid_t uid, const TestUser& member, const std::function<int()>& body) {
    pid_t child = fork();
    if (child != 0)
        return child;
    if (setgroups(member.groups.size(), member.groups.data()) != 0 || setgid(member.gid) != 0 || setuid(uid) != 0)
        _exit(1);
    _exit(body());
}

// What each uid without an account does: kConnectionsPerUid registrations;
// told it has no rights.
int crowd(int report, int stay) {
    return holdConnections(kConnectionsPerUid, false, vexa::VEXA_ERROR_NO_RIGHTS, report, stay);
}

class ConnectionShareTest : public testing::Test {
protected:
    void SetUp() override {
        if (!users_.ok())
            GTEST_SKIP() << "no throwaway users: " << users_.why();
        // The service and the hoarding child inherit it.
        rlimit limit{kDescriptors, kDescriptors};
        ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &limit)) << std::strerror(errno);
        ASSERT_TRUE(env_.ok()) << env_.harness().setupError();
        ASSERT_TRUE(env_.shareWithGroup(kConfig, users_.group()));
        env_.harness().writeFile("config/vexa_api.config", "{ \"api_settings\": { \"timeout\": 10 } }\n");
        ASSERT_TRUE(env_.startService()) << env_.harness().log();
    }

    // Runs an application as `user`: its init status and exit status.
    std::pair<int, int> runApplication(const TestUser& user, const std::string& name) {
        return runApplication([&](const std::function<int()>& body) { return ThrowawayUsers::runAs(user, body); },
                              name);
    }

    // Runs an application through `start`: its init status and exit status.
    std::pair<int, int> runApplication(const vexa_api_e2e::StartAs& start, const std::string& name) {
        return vexa_api_e2e::runMemberApplication(env_, start, name, kGuestInferences, kShareTimeoutMs);
    }

    ThrowawayUsers users_;
    ClientEnvironment env_;
};

TEST_F(ConnectionShareTest, OneUsersIdleConnectionsLeaveOthersServedAndItsNextClientIsToldWhy) {
    const TestUser& hoarder = users_.memberA();
    int report[2];
    int stay[2];
    ASSERT_EQ(0, pipe2(report, O_CLOEXEC));
    ASSERT_EQ(0, pipe2(stay, O_CLOEXEC));
    const pid_t hoarding = ThrowawayUsers::runAs(hoarder, [&] {
        close(report[0]);
        close(stay[1]);
        return hoard(report[1], stay[0]);
    });
    ASSERT_GT(hoarding, 0);
    close(report[1]);
    close(stay[0]);
    size_t kept = 0;
    size_t told = 0;
    size_t closed = 0;
    const std::string counts = e2e::readPipe(report[0]);
    close(report[0]);
    ASSERT_EQ(3, std::sscanf(counts.c_str(), "%zu %zu %zu", &kept, &told, &closed)) << counts;
    printf("hoarder: %zu kept, %zu told, %zu closed of %zu\n", kept, told, closed, kHoarded);
    EXPECT_EQ(kHoarded, kept + told + closed);
    EXPECT_LE(kept, kMostOfOneUser);
    EXPECT_GE(kept, kMostOfOneUser - 16) << "a user may hold most of the slots";

    // Another user, while the hoarder holds its share.
    const std::pair<int, int> other = runApplication(users_.memberB(), "other");
    EXPECT_EQ(0, other.first) << env_.output();
    EXPECT_EQ(0, other.second) << env_.output();

    // The hoarder's own next client: refused as a limit reached, and told why.
    const std::pair<int, int> more = runApplication(hoarder, "onemore");
    EXPECT_EQ(vexa::VEXA_API_TOO_MANY_TASKS, more.first) << env_.output();
    EXPECT_EQ(1, env_.countInOutput(kNoRoom)) << env_.output();
    EXPECT_EQ(0, env_.countInOutput("Error: the connection to the service is gone")) << env_.output();

    close(stay[1]);
    EXPECT_EQ(0, ServiceHarness::waitChild(hoarding, kShareTimeoutMs));
    // Once the hoarder's connections are gone, its clients are served again.
    const std::pair<int, int> after = runApplication(hoarder, "after");
    EXPECT_EQ(0, after.first) << env_.output();
    EXPECT_EQ(0, after.second) << env_.output();

    for (pid_t pid : env_.services()) {
        kill(pid, SIGUSR1);
        ASSERT_TRUE(ServiceHarness::waitProcessGone(pid, kShareTimeoutMs));
    }
    const std::string log = env_.harness().log() + env_.output();
    EXPECT_EQ(std::string::npos, log.find("not freed")) << log.substr(0, 20000);
}

TEST_F(ConnectionShareTest, ManyUidsWithoutAccountTakeNoMembersRoomAndAreToldWhy) {
    const TestUser& member = users_.memberA();
    const std::vector<uid_t> uids = accountlessUids(kAccountlessUids + 1);
    int stay[2];
    ASSERT_EQ(0, pipe2(stay, O_CLOEXEC));
    std::vector<pid_t> crowds;
    std::vector<int> reports;
    for (size_t i = 0; i < kAccountlessUids; ++i) {
        int report[2];
        ASSERT_EQ(0, pipe2(report, O_CLOEXEC));
        const pid_t pid = runAsAccountless(uids[i], member, [&] {
            close(report[0]);
            close(stay[1]);
            return crowd(report[1], stay[0]);
        });
        ASSERT_GT(pid, 0);
        close(report[1]);
        crowds.push_back(pid);
        reports.push_back(report[0]);
    }
    close(stay[0]);
    size_t served = 0;
    size_t refused = 0;
    size_t closed = 0;
    for (int report : reports) {
        const std::string counts = e2e::readPipe(report);
        close(report);
        size_t s = 0;
        size_t r = 0;
        size_t c = 0;
        ASSERT_EQ(3, std::sscanf(counts.c_str(), "%zu %zu %zu", &s, &r, &c)) << counts;
        served += s;
        refused += r;
        closed += c;
    }
    printf("uids without account: %zu served, %zu refused with an answer, %zu closed of %zu\n", served, refused, closed,
           kAccountlessUids * kConnectionsPerUid);
    EXPECT_EQ(0u, served);
    // A few at a time are answered, the rest closed at once.
    EXPECT_EQ(kAccountlessUids * kConnectionsPerUid, refused + closed);

    // Another member, while the crowd still holds what it was given.
    const std::pair<int, int> other = runApplication(users_.memberB(), "other");
    EXPECT_EQ(0, other.first) << env_.output();
    EXPECT_EQ(0, other.second) << env_.output();

    // An application under one more such uid: refused, and told why.
    const std::pair<int, int> outsider = runApplication(
        [&](const std::function<int()>& body) { return runAsAccountless(uids.back(), member, body); }, "nouser");
    EXPECT_EQ(vexa::VEXA_API_NO_RIGHTS, outsider.first) << env_.output();
    EXPECT_EQ(1, env_.countInOutput(kNotServedLine)) << env_.output();
    // The member itself, beside its uids, is served.
    const std::pair<int, int> own = runApplication(member, "own");
    EXPECT_EQ(0, own.first) << env_.output();
    EXPECT_EQ(0, own.second) << env_.output();

    close(stay[1]);
    for (pid_t pid : crowds)
        EXPECT_EQ(0, ServiceHarness::waitChild(pid, kShareTimeoutMs));

    // One line per refused uid at most, however many connections it made.
    const std::string log = env_.harness().log() + env_.output();
    EXPECT_LE(env_.harness().countInLog(kRefusedLogLine), static_cast<int>(kAccountlessUids + 1));
    for (uid_t uid : uids) {
        EXPECT_LE(env_.harness().countInLog("its user " + std::to_string(uid) + " has no account"), 1) << uid;
    }
    for (pid_t pid : env_.services()) {
        kill(pid, SIGUSR1);
        ASSERT_TRUE(ServiceHarness::waitProcessGone(pid, kShareTimeoutMs));
    }
    EXPECT_EQ(std::string::npos, log.find("not freed")) << log.substr(0, 20000);
}

}  // namespace
