// One user's idle connections, as many as it likes, leave room for every
// other user: another user's application registers, loads and infers, and
// the hoarding user's own next client is told why it was turned away. Runs
// the installed service on simulated devices with users made for the test.
#include <gtest/gtest.h>

#include <fcntl.h>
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

const int kShareTimeoutMs = 60000;
const size_t kHoarded = 2100;
// The connection table, and what one user may hold of it.
const size_t kSlots = 2048;
const size_t kMostOfOneUser = kSlots - kSlots / 4;
const rlim_t kDescriptors = 8192;
const int kGuestInferences = 20;
const char* const kNoRoom = "the service has no room for another connection of this user";

const char* const kConfig =
    "{\n"
    "  \"service_settings\": { \"kindler_boot_timeout_sec\": 3 },\n"
    "  \"fake_device_settings\": { \"enable_fake_device\": true, \"fake_device_number\": 2,\n"
    "    \"load_tensor_latency\": 1, \"get_result_latency\": 1, \"latency_distribution_stddev\": 0 },\n"
    "  \"security_settings\": { \"user_group\": \"users\" },\n"
    "  \"debug_settings\": { \"debug_service\": true }\n"
    "}\n";

// What the hoarding user does: opens kHoarded connections, then asks on
// each whether it was kept (a registration on every other one, a status
// query on the rest, so half of what it holds is registered), reports
// "<kept> <told> <closed>" on `report` and holds the kept ones idle until
// `stay` has no writer.
int hoard(int report, int stay) {
    std::vector<std::unique_ptr<RawClient>> conns = RawClient::connectMany(kHoarded, vexa_test::kServiceSocket, 10000);
    size_t kept = 0;
    size_t told = 0;
    size_t closed = kHoarded - conns.size();
    for (size_t i = 0; i < conns.size(); ++i) {
        RawClient& conn = *conns[i];
        vexa::VexaMsgReqBase request;
        if (i % 2 == 0) {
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
                   RawClient::codeOf(response) == vexa::VEXA_ERROR_TOO_MANY_TASK && conn.waitClosed(kShareTimeoutMs)) {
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

// An application: a client, a graph and kGuestInferences inferences. 0 when all
// worked, else the step that failed; the client's init status on `report`.
int guestApplication(const std::string& name, int report) {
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
    for (int i = 0; i < kGuestInferences; ++i) {
        if (client.inferTaskSync(graph, inference.data, nullptr) != 0)
            return 5;
    }
    return 0;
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

    // Runs guestApplication(name) as `user`: its init status and exit status.
    std::pair<int, int> runApplication(const TestUser& user, const std::string& name) {
        int report[2];
        if (pipe2(report, O_CLOEXEC) != 0)
            return {-100, -100};
        pid_t pid = -1;
        env_.captured([&] {
            pid = ThrowawayUsers::runAs(user, [&] {
                close(report[0]);
                return guestApplication(name, report[1]);
            });
        });
        close(report[1]);
        const std::string init = e2e::readPipe(report[0]);
        close(report[0]);
        const int status = ServiceHarness::waitChild(pid, kShareTimeoutMs);
        return {init.empty() ? -100 : std::stoi(init), status};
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

}  // namespace
