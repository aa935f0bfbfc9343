// A service shared by members made for the test: their applications, run as
// each member, and the service member A's application starts. Header-only,
// for the end-to-end tests of the members' service.
#pragma once

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/types.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/api_e2e/support/ClientEnvironment.h"
#include "tests/api_e2e/support/StandinInference.h"
#include "tests/e2e/support/ServiceHarness.h"
#include "tests/e2e/support/ThrowawayUsers.h"
#include "utils/ProcessInfo.h"
#include "vexa/VexaApi.h"

namespace vexa_api_e2e {

constexpr int kMembersServiceTimeoutMs = 60000;

// What a member's application does: a client, a graph and three inferences,
// each checked against the device's result (so wrong bytes never pass). 0
// when all worked; else the step that failed (2: the client's
// initialisation; see inferChecked).
inline int checkedMemberApplication(const std::string& name) {
    constexpr uint32_t kTensorBytes = 256;
    int result = 0;
    {
        vexa::VexaClient client(name, {});
        std::shared_ptr<vexa::VexaGraph> graph;
        const std::vector<unsigned char> bytes = standinGraph(kTensorBytes, 200, 55);
        vexa::VexaBlob input;
        vexa::VexaBlob output;
        result = prepareInference(client, name, bytes, kTensorBytes, &graph, input, output);
        if (result == 0)
            result = inferChecked(client, graph, input, output, kTensorBytes, 3, 13);
    }
    std::fflush(nullptr);
    return result;
}

// Throwaway members (A, B and C, see ThrowawayUsers) sharing the service of
// a private installation; skipped where users cannot be made.
class MembersServiceTest : public testing::Test {
protected:
    // Starts `body` as `user` in a child process; its pid.
    using Spawn = std::function<pid_t(const e2e::TestUser&, const std::function<int()>&)>;

    MembersServiceTest() : users_(true) {}

    void SetUp() override {
        if (!users_.ok())
            GTEST_SKIP() << "no throwaway users: " << users_.why();
        ASSERT_TRUE(env_.ok()) << env_.harness().setupError();
        ASSERT_TRUE(env_.shareWithGroup(e2e::standinAcceleratorConfig(), users_.group()));
    }

    // Runs checkedMemberApplication as `user`, started through `spawn`, to
    // its end; its exit status, -1 when it did not end within `timeoutMs`
    // (it is killed then).
    int applicationOf(const e2e::TestUser& user, int timeoutMs = 2 * kMembersServiceTimeoutMs,
                      const Spawn& spawn = e2e::ThrowawayUsers::runAs) {
        pid_t child = -1;
        env_.captured([&] { child = spawn(user, [&] { return checkedMemberApplication(user.name); }); });
        const int status = e2e::ServiceHarness::waitChild(child, timeoutMs);
        if (status == -1 && child > 0) {
            kill(child, SIGKILL);
            e2e::ServiceHarness::waitChild(child, kMembersServiceTimeoutMs);
        }
        return status;
    }

    // The one service running, started by member A's application; -1 when
    // there is not exactly one.
    pid_t serviceOfMemberA() {
        EXPECT_EQ(0, applicationOf(users_.memberA())) << env_.output();
        const std::vector<pid_t> services = env_.services();
        EXPECT_EQ(1u, services.size()) << env_.output();
        if (services.size() != 1)
            return -1;
        EXPECT_EQ(users_.memberA().uid, vexa::identifyProcess(services[0]).uid);
        return services[0];
    }

    e2e::ThrowawayUsers users_;
    ClientEnvironment env_;
};

}  // namespace vexa_api_e2e
