// A member can run processes under many uids that have no account (the
// subordinate uids of a user namespace) while keeping its groups, and so its
// access to the service's socket. Such peers are refused, however many uids
// and connections they bring: they take no member's room, another member's
// application registers and infers, and an application under such a uid is
// told why it was turned away. Runs the installed service on simulated
// devices with users made for the test.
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
#include "tests/api_e2e/support/InferenceSetup.h"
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

const int kAccountlessTimeoutMs = 60000;
// As from a user namespace mapping 128 subordinate uids, 16 connections each:
// as many as the service has connection slots.
const size_t kAccountlessUids = 128;
const size_t kConnectionsPerUid = 16;
const rlim_t kAccountlessDescriptors = 8192;
const int kAccountlessInferences = 20;
const char* const kNotServedLine = "the service serves only root, its own user and the members of its group";
const char* const kRefusedLogLine = "has no account";

const char* const kAccountlessConfig =
    "{\n"
    "  \"service_settings\": { \"kindler_boot_timeout_sec\": 3 },\n"
    "  \"fake_device_settings\": { \"enable_fake_device\": true, \"fake_device_number\": 2,\n"
    "    \"load_tensor_latency\": 1, \"get_result_latency\": 1, \"latency_distribution_stddev\": 0 },\n"
    "  \"security_settings\": { \"user_group\": \"users\" },\n"
    "  \"debug_settings\": { \"debug_service\": true }\n"
    "}\n";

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

// Opens kConnectionsPerUid connections and registers on each; reports
// "<served> <refused> <closed>" on `report` (refused: answered -131, then
// closed) and keeps the connections until `stay` has no writer.
int crowd(int report, int stay) {
    std::vector<std::unique_ptr<RawClient>> conns =
        RawClient::connectMany(kConnectionsPerUid, vexa_test::kServiceSocket, 10000);
    size_t served = 0;
    size_t refused = 0;
    size_t closed = kConnectionsPerUid - conns.size();
    for (size_t i = 0; i < conns.size(); ++i) {
        RawClient& conn = *conns[i];
        vexa::VexaMsgReqBase request = RawClient::makeRequest(vexa::VEXA_MESSAGE_REGISTER_REQ, 0, i + 1);
        request.mutable_register_()->set_client_name("crowd" + std::to_string(i));
        request.mutable_register_()->set_api_major_version(2);
        vexa::VexaMsgRspBase response;
        if (!conn.send(request, 10000) || !conn.receive(response, kAccountlessTimeoutMs)) {
            ++closed;
        } else if (RawClient::codeOf(response) == 0) {
            ++served;
        } else if (RawClient::codeOf(response) == vexa::VEXA_ERROR_NO_RIGHTS && conn.waitClosed(10000)) {
            ++refused;
        }
    }
    e2e::writePipe(report,
                   std::to_string(served) + " " + std::to_string(refused) + " " + std::to_string(closed) + "\n");
    close(report);
    char byte;
    while (read(stay, &byte, 1) > 0) {
    }
    return 0;
}

// An application: a client, a graph and kAccountlessInferences inferences. 0 when
// all worked, else the step that failed; the client's init status on `report`.
int accountlessRunApplication(const std::string& name, int report) {
    vexa::VexaClient client(name, {});
    const int init = client.checkInitStatus();
    e2e::writePipe(report, std::to_string(init) + "\n");
    close(report);
    if (init != 0)
        return 2;
    std::shared_ptr<vexa::VexaGraph> graph;
    const std::vector<unsigned char> bytes = vexa_api_e2e::graphBytes(7);
    if (client.loadGraph(graph, name + "-graph", bytes.data(), bytes.size(), {}) != 0)
        return 3;
    vexa_api_e2e::Inference inference(*graph);
    if (!inference.allocated)
        return 4;
    for (int i = 0; i < kAccountlessInferences; ++i) {
        if (client.inferTaskSync(graph, inference.data, nullptr) != 0)
            return 5;
    }
    return 0;
}

class AccountlessPeerTest : public testing::Test {
protected:
    void SetUp() override {
        if (!users_.ok())
            GTEST_SKIP() << "no throwaway users: " << users_.why();
        // The service and the children inherit it.
        rlimit limit{kAccountlessDescriptors, kAccountlessDescriptors};
        ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &limit)) << std::strerror(errno);
        ASSERT_TRUE(env_.ok()) << env_.harness().setupError();
        ASSERT_TRUE(env_.shareWithGroup(kAccountlessConfig, users_.group()));
        env_.harness().writeFile("config/vexa_api.config", "{ \"api_settings\": { \"timeout\": 10 } }\n");
        ASSERT_TRUE(env_.startService()) << env_.harness().log();
    }

    // Runs accountlessRunApplication(name) through `start`: its init status and exit
    // status.
    std::pair<int, int> runApplication(const std::function<pid_t(const std::function<int()>&)>& start,
                                       const std::string& name) {
        int report[2];
        if (pipe2(report, O_CLOEXEC) != 0)
            return {-100, -100};
        pid_t pid = -1;
        env_.captured([&] {
            pid = start([&] {
                close(report[0]);
                return accountlessRunApplication(name, report[1]);
            });
        });
        close(report[1]);
        const std::string init = e2e::readPipe(report[0]);
        close(report[0]);
        const int status = ServiceHarness::waitChild(pid, kAccountlessTimeoutMs);
        return {init.empty() ? -100 : std::stoi(init), status};
    }

    ThrowawayUsers users_;
    ClientEnvironment env_;
};

TEST_F(AccountlessPeerTest, ManyUidsWithoutAccountTakeNoMembersRoomAndAreToldWhy) {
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
    const std::pair<int, int> other = runApplication(
        [&](const std::function<int()>& body) { return ThrowawayUsers::runAs(users_.memberB(), body); }, "other");
    EXPECT_EQ(0, other.first) << env_.output();
    EXPECT_EQ(0, other.second) << env_.output();

    // An application under one more such uid: refused, and told why.
    const std::pair<int, int> outsider = runApplication(
        [&](const std::function<int()>& body) { return runAsAccountless(uids.back(), member, body); }, "nouser");
    EXPECT_EQ(vexa::VEXA_API_NO_RIGHTS, outsider.first) << env_.output();
    EXPECT_EQ(1, env_.countInOutput(kNotServedLine)) << env_.output();
    // The member itself, beside its uids, is served.
    const std::pair<int, int> own =
        runApplication([&](const std::function<int()>& body) { return ThrowawayUsers::runAs(member, body); }, "own");
    EXPECT_EQ(0, own.first) << env_.output();
    EXPECT_EQ(0, own.second) << env_.output();

    close(stay[1]);
    for (pid_t pid : crowds)
        EXPECT_EQ(0, ServiceHarness::waitChild(pid, kAccountlessTimeoutMs));

    // One line per refused uid at most, however many connections it made.
    const std::string log = env_.harness().log() + env_.output();
    EXPECT_LE(env_.harness().countInLog(kRefusedLogLine), static_cast<int>(kAccountlessUids + 1));
    for (uid_t uid : uids) {
        EXPECT_LE(env_.harness().countInLog("its user " + std::to_string(uid) + " has no account"), 1) << uid;
    }
    for (pid_t pid : env_.services()) {
        kill(pid, SIGUSR1);
        ASSERT_TRUE(ServiceHarness::waitProcessGone(pid, kAccountlessTimeoutMs));
    }
    EXPECT_EQ(std::string::npos, log.find("not freed")) << log.substr(0, 20000);
}

}  // namespace
