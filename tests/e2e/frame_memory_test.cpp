// Half-sent request frames on thousands of connections: the service's
// memory stays within the bound on partial frames while they are held, goes
// back to near where it started once they close, and another client is
// served throughout. The connections are root's (so at most its share of
// them is held), the other client is a user made for the test. Runs the
// installed service on simulated devices.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdio.h>
#include <sys/resource.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "tests/common/RawClient.h"
#include "tests/common/Sanitizers.h"
#include "tests/e2e/support/ProcessFigures.h"
#include "tests/e2e/support/SavedDescriptorLimit.h"
#include "tests/e2e/support/ServiceClient.h"
#include "tests/e2e/support/ServiceTest.h"
#include "tests/e2e/support/ThrowawayUsers.h"

namespace {

using e2e::ProcessFigures;
using e2e::ThrowawayUsers;
using vexa_test::RawClient;
using vexa_test::steadyNowMs;

const size_t kConnections = 2000;
const int32_t kFrameBytes = 1024 * 1024;
const rlim_t kDescriptors = 8192;
// What partial frames may hold together (16 MiB), what each holds freely
// (4 KiB of the 2,048 slots), and what the connections themselves cost: the
// service's documented bound is 64 MiB over its idle size.
const long kHeldBoundKiB = 64 * 1024;
// What it may keep once they are gone.
const long kAfterSlackKiB = 8 * 1024;
// What it may keep after graphs came and went: less than one of them.
const long kGraphSlackKiB = 8 * 1024;
const int kSettleTimeoutMs = 30000;
const long long kPumpMs = 8000;
// Under AddressSanitizer freed memory waits in a quarantine.
const bool kJudgeRss = !vexa_test::kAddressSanitizer;

// A query-status frame whose body is kFrameBytes long.
std::string hugeStatusFrame() {
    vexa::VexaMsgReqBase request = RawClient::makeRequest(vexa::VEXA_MESSAGE_QUERY_STATUS_REQ, 0, 1);
    request.mutable_query_status()->set_query_type(8);
    request.mutable_base()->set_spare_string_3(std::string(1, 'p'));
    const size_t bare = request.SerializeAsString().size();
    // The length prefix of the padding grows with it: settle on the size.
    std::string padding(kFrameBytes - bare, 'p');
    while (true) {
        request.mutable_base()->set_spare_string_3(padding);
        const size_t size = request.SerializeAsString().size();
        if (size == static_cast<size_t>(kFrameBytes))
            break;
        padding.resize(padding.size() + kFrameBytes - size);
    }
    return RawClient::frame(request);
}

class FrameMemoryTest : public e2e::ServiceTest {
protected:
    void SetUp() override {
        if (!users_.ok())
            GTEST_SKIP() << "no throwaway users: " << users_.why();
        // The service inherits it (and raises its soft limit to it).
        rlimit limit{kDescriptors, kDescriptors};
        ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &limit));
        ServiceTest::SetUp();
        std::string config = e2e::simulatedDeviceConfig();
        const std::string group = "\"users\"";
        config.replace(config.find(group), group.size(), "\"" + users_.group() + "\"");
        harness_.writeServiceConfig(config);
        ASSERT_TRUE(harness_.start({}));
        ASSERT_TRUE(harness_.waitForLog(kReadyLine, kServiceTimeoutMs)) << logTail();
    }

    // Another user's client is answered.
    bool bystanderServed() {
        const pid_t pid = ThrowawayUsers::runAs(users_.memberB(), [] { return serve() ? 0 : 1; });
        return pid > 0 && e2e::ServiceHarness::waitChild(pid, kSettleTimeoutMs) == 0;
    }

    // A register and a status query on a connection of its own answered.
    static bool serve() {
        RawClient client;
        if (!client.connect(vexa_test::kServiceSocket, 10000))
            return false;
        const uint64_t id = client.registerClient("bystander", 1);
        if (id == 0)
            return false;
        vexa::VexaMsgReqBase query = RawClient::makeRequest(vexa::VEXA_MESSAGE_QUERY_STATUS_REQ, id, 2);
        query.mutable_query_status()->set_query_type(8);
        vexa::VexaMsgRspBase answer;
        return client.send(query) && client.receive(answer, 10000) && RawClient::codeOf(answer) == 0 &&
               client.unregisterClient(id, 3) == 0;
    }

    ThrowawayUsers users_;
    // The limit these tests set is given back when each ends.
    e2e::SavedDescriptorLimit savedDescriptorLimit_;
};

TEST_F(FrameMemoryTest, HalfSentFramesHoldOnlyTheBoundAndGiveItBack) {
    ASSERT_TRUE(bystanderServed()) << logTail();
    const ProcessFigures base = e2e::readProcessFigures(harness_.pid());
    ASSERT_TRUE(base.valid());

    const std::string frame = hugeStatusFrame();
    const size_t toSend = frame.size() - 1;
    std::vector<std::unique_ptr<RawClient>> conns =
        RawClient::connectMany(kConnections, vexa_test::kServiceSocket, 10000);
    ASSERT_EQ(kConnections, conns.size());
    std::vector<size_t> sent(conns.size(), 0);

    // Every connection writes what the service takes of its frame, all but
    // the last byte, for a while; the most the service holds meanwhile.
    long peakKiB = base.rssKiB;
    size_t complete = 0;
    int bystanders = 0;
    const long long until = steadyNowMs() + kPumpMs;
    while (steadyNowMs() < until && complete < conns.size()) {
        complete = 0;
        for (size_t i = 0; i < conns.size(); ++i) {
            if (sent[i] < toSend && conns[i]->isOpen())
                sent[i] += conns[i]->sendSome(frame.data() + sent[i], toSend - sent[i], 0);
            if (sent[i] == toSend)
                ++complete;
        }
        const ProcessFigures now = e2e::readProcessFigures(harness_.pid());
        ASSERT_TRUE(now.valid()) << "the service is gone";
        peakKiB = std::max(peakKiB, now.rssKiB);
        EXPECT_TRUE(bystanderServed()) << "while the frames are held";
        ++bystanders;
    }
    size_t bytes = 0;
    for (size_t n : sent)
        bytes += n;
    printf("%zu connections wrote %zu MiB (%zu whole frames but a byte); service rss %ld KiB idle, %ld KiB at most\n",
           conns.size(), bytes >> 20, complete, base.rssKiB, peakKiB);
    fflush(stdout);  // not once more by each bystander's child
    if (kJudgeRss) {
        EXPECT_LE(peakKiB, base.rssKiB + kHeldBoundKiB);
    }
    EXPECT_GT(bystanders, 0);

    conns.clear();
    ProcessFigures after;
    const bool settled =
        e2e::settlesBackTo(harness_.pid(), base, kJudgeRss ? kAfterSlackKiB : 1L << 30, kSettleTimeoutMs, &after);
    printf("after the close: %s (idle %s)\n", after.text().c_str(), base.text().c_str());
    fflush(stdout);
    EXPECT_TRUE(settled) << after.text() << " against " << base.text();
    EXPECT_TRUE(bystanderServed()) << logTail();

    ASSERT_TRUE(harness_.signal(SIGUSR1));
    EXPECT_EQ(0, harness_.waitExit(kServiceTimeoutMs)) << logTail();
    EXPECT_EQ(0, harness_.countInLog("not freed")) << logTail();
}

// A connection that loads and unloads a 16 MiB graph again and again keeps
// none of it once each graph is gone.
TEST_F(FrameMemoryTest, AConnectionKeepsNoGraphItSentOnceTheGraphIsGone) {
    const int kRounds = 8;
    e2e::ServiceClient client("loader");
    ASSERT_TRUE(client.ok()) << logTail();
    const ProcessFigures base = e2e::readProcessFigures(harness_.pid());
    ASSERT_TRUE(base.valid());
    ProcessFigures after;
    for (int round = 0; round < kRounds; ++round) {
        e2e::GraphSpec graph;
        graph.bytes.assign(16u << 20, static_cast<char>('a' + round));
        graph.name = "big" + std::to_string(round);
        const e2e::CreatedGraph created = client.createGraph(graph);
        ASSERT_EQ(0, created.code) << logTail();
        ASSERT_EQ(0, client.destroyGraph(created.id)) << logTail();
        after = e2e::readProcessFigures(harness_.pid());
        printf("round %d: %s\n", round, after.text().c_str());
    }
    fflush(stdout);
    const bool settled =
        e2e::settlesBackTo(harness_.pid(), base, kJudgeRss ? kGraphSlackKiB : 1L << 30, kSettleTimeoutMs, &after);
    printf("after %d rounds: %s (before %s)\n", kRounds, after.text().c_str(), base.text().c_str());
    fflush(stdout);
    EXPECT_TRUE(settled) << after.text() << " against " << base.text();

    ASSERT_TRUE(harness_.signal(SIGUSR1));
    EXPECT_EQ(0, harness_.waitExit(kServiceTimeoutMs)) << logTail();
    EXPECT_EQ(0, harness_.countInLog("not freed")) << logTail();
}

}  // namespace
