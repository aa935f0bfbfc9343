// The installed vexadaemon (simulated devices) at a descriptor limit of 1,024
// that a hog fills with connections, and with half-sent infer frames whose
// descriptors the service holds. Another client's inferences over ION
// buffers are each answered, 0 or -124 (always 0 against connections alone,
// which leave the service's reserve of descriptors), its connection and
// graph stay, and once the hog has gone it is served as before; the service
// then stops cleanly.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "protocol/vexa_message.pb.h"
#include "tests/common/IonInferTask.h"
#include "tests/common/RawClient.h"
#include "tests/common/SendDescriptors.h"
#include "tests/common/TestWait.h"
#include "tests/e2e/support/SavedDescriptorLimit.h"
#include "tests/e2e/support/ServiceClient.h"
#include "tests/e2e/support/ServiceTest.h"

namespace {

using e2e::CreatedGraph;
using e2e::GraphSpec;
using e2e::ServiceClient;
using e2e::TensorBuffer;
using vexa::VexaMsgReqBase;
using vexa::VexaMsgRspBase;
using vexa_test::RawClient;

constexpr rlim_t kServiceLimit = 1024;
// The hog tries for more connections than the limit allows.
constexpr size_t kHogConnections = 1100;
constexpr int kDescriptorLimitWaitMs = 30000;
constexpr int kInferencesEach = 20;
constexpr int kTooManyTask = -124;

// What one client's inferences came to, counted per request and per task.
struct Tally {
    int answered0 = 0;
    int refused = 0;
    std::map<int, int> refusals;         // by code
    std::map<uint64_t, int> doneByTask;  // task-dones per accepted task
    std::vector<std::string> faults;

    std::string text() const {
        std::string out = std::to_string(answered0) + " answered 0, " + std::to_string(refused) + " refused";
        for (const auto& entry : refusals)
            out += " (" + std::to_string(entry.second) + " with " + std::to_string(entry.first) + ")";
        for (size_t i = 0; i < faults.size() && i < 5; ++i)
            out += "\n  " + faults[i];
        return out;
    }
};

// One inference over the client's ION buffers, waited for to its end: an
// answer 0 and one task-done of status 0, or a refusal and no task-done.
void inferOnce(ServiceClient& client, const CreatedGraph& graph, const TensorBuffer& in, const TensorBuffer& out,
               Tally* tally) {
    const uint64_t seq = client.nextSeq();
    if (!client.sendInfer(seq, graph.id, in, out)) {
        tally->faults.push_back("send of request " + std::to_string(seq) + " failed");
        return;
    }
    VexaMsgRspBase message;
    while (client.receive(&message, kDescriptorLimitWaitMs)) {
        const auto type = message.base().msg_type();
        if (type == vexa::VEXA_MESSAGE_INFER_TASK_RSP && message.req_seq_no() == seq) {
            const int code = RawClient::codeOf(message);
            if (code == 0) {
                ++tally->answered0;
                continue;
            }
            ++tally->refused;
            ++tally->refusals[code];
            return;
        }
        if (type == vexa::VEXA_MESSAGE_TASK_DONE_MSG && message.task_done().req_seq_no() == seq) {
            ++tally->doneByTask[message.task_done().task_id()];
            if (message.task_done().ret_code() != 0) {
                tally->faults.push_back("task-done of request " + std::to_string(seq) + " with status " +
                                        std::to_string(message.task_done().ret_code()));
            }
            return;
        }
        tally->faults.push_back("unexpected message of type " + std::to_string(type) + " for request " +
                                std::to_string(message.req_seq_no()));
    }
    tally->faults.push_back("no end for request " + std::to_string(seq));
}

// As many connections as the service takes. With partial frames, each holds
// an infer frame sent but for the last three bytes of its third descriptor
// record: three descriptors held in the service per connection. A thread
// sends one more byte now and then, so that the frames keep making progress
// and are not dropped as stalled, but never the last.
class Hog {
public:
    Hog() : passed_(::open("/dev/null", O_RDONLY | O_CLOEXEC)) {}
    ~Hog() { leave(); }

    void start(bool partialFrames) {
        conns_ = RawClient::connectMany(kHogConnections, vexa_test::kServiceSocket, 2000);
        if (!partialFrames) {
            return;
        }
        const std::string frame = RawClient::frame(inferFrame());
        const int record = 1;
        for (auto& conn : conns_) {
            if (!conn->sendRaw(frame, 1000)) {
                continue;
            }
            // Two whole records, then the first byte of the third, each with
            // its descriptor.
            vexa_test::sendWithDescriptors(conn->fd(), &record, sizeof(record), {passed_});
            vexa_test::sendWithDescriptors(conn->fd(), &record, sizeof(record), {passed_});
            vexa_test::sendWithDescriptors(conn->fd(), &record, 1, {passed_});
        }
        trickler_ = std::thread([this] {
            for (int byte = 0; byte < 2 && !stop_.load(); ++byte) {
                for (int i = 0; i < 10 && !stop_.load(); ++i) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                }
                for (auto& conn : conns_) {
                    conn->sendSome("\0", 1, 0);
                }
            }
        });
    }

    // The connections the service has kept so far.
    size_t kept() const {
        size_t count = 0;
        for (auto& conn : conns_) {
            if (!conn->waitClosed(0)) {
                ++count;
            }
        }
        return count;
    }

    void leave() {
        stop_.store(true);
        if (trickler_.joinable()) {
            trickler_.join();
        }
        conns_.clear();
        if (passed_ >= 0) {
            ::close(passed_);
            passed_ = -1;
        }
    }

private:
    static VexaMsgReqBase inferFrame() {
        VexaMsgReqBase request = RawClient::makeRequest(vexa::VEXA_MESSAGE_INFER_TASK_REQ, 0, 1);
        vexa_test::setIonInferTask(&request, 999, 4096);
        return request;
    }

    int passed_;
    std::vector<std::unique_ptr<RawClient>> conns_;
    std::atomic<bool> stop_{false};
    std::thread trickler_;
};

struct HogCase {
    const char* name;
    bool partialFrames;
    // The service's reserve of descriptors covers what the bystander needs.
    bool allServed;
};

const HogCase kHogCases[] = {
    {"Connections", false, true},
    {"ConnectionsAndPartialFrames", true, false},
};

class DescriptorLimitTest : public e2e::ServiceTest, public testing::WithParamInterface<HogCase> {
protected:
    void SetUp() override {
        e2e::ServiceTest::SetUp();
        // The hog's connections are this process's descriptors too.
        rlimit limit{};
        ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &limit));
        if (limit.rlim_max < 8192) {
            limit.rlim_max = 8192;  // needs privilege; checked below
        }
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
        ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &limit));
        ASSERT_GE(limit.rlim_cur, kHogConnections + 256) << "too few descriptors for the hog";
    }

    // As `prlimit --nofile=1024:1024` on the running service.
    void limitService() {
        const rlimit limit{kServiceLimit, kServiceLimit};
        ASSERT_EQ(0, prlimit(harness_.pid(), RLIMIT_NOFILE, &limit, nullptr)) << strerror(errno);
    }

    static void expectSound(const Tally& tally, const char* phase) {
        SCOPED_TRACE(phase);
        EXPECT_TRUE(tally.faults.empty()) << tally.text();
        EXPECT_EQ(kInferencesEach, tally.answered0 + tally.refused) << tally.text();
        for (const auto& entry : tally.refusals) {
            EXPECT_EQ(kTooManyTask, entry.first) << tally.text();
        }
        EXPECT_EQ(static_cast<size_t>(tally.answered0), tally.doneByTask.size()) << tally.text();
        for (const auto& entry : tally.doneByTask) {
            EXPECT_EQ(1, entry.second) << "task " << entry.first;
        }
    }

    // The limit these tests change is given back when each ends.
    e2e::SavedDescriptorLimit savedDescriptorLimit_;
};

TEST_P(DescriptorLimitTest, AHogAtTheLimitCostsAnotherClientAtMostSomeRequestsNeverItsConnection) {
    const HogCase& k = GetParam();
    startService();
    ASSERT_NO_FATAL_FAILURE(limitService());
    ServiceClient bystander("bystander");
    ASSERT_TRUE(bystander.ok()) << logTail();
    GraphSpec spec;
    spec.name = "bystander";
    const CreatedGraph graph = bystander.createGraph(spec);
    ASSERT_EQ(0, graph.code) << logTail();
    auto input = TensorBuffer::create(TensorBuffer::Kind::Ion, graph.inputSize);
    auto output = TensorBuffer::create(TensorBuffer::Kind::Ion, graph.outputSize);
    ASSERT_TRUE(input != nullptr && output != nullptr);

    Tally before;
    for (int i = 0; i < kInferencesEach; ++i) {
        inferOnce(bystander, graph, *input, *output, &before);
    }
    EXPECT_EQ(kInferencesEach, before.answered0) << before.text() << "\n" << logTail();

    Tally during;
    {
        Hog hog;
        hog.start(k.partialFrames);
        for (int i = 0; i < kInferencesEach; ++i) {
            inferOnce(bystander, graph, *input, *output, &during);
        }
        printf("hog kept %zu of %zu connections; bystander while it held: %s\n", hog.kept(), kHogConnections,
               during.text().c_str());
    }
    expectSound(during, "while the hog holds");
    if (k.allServed) {
        EXPECT_EQ(kInferencesEach, during.answered0) << during.text() << "\n" << logTail();
    }
    ASSERT_TRUE(bystander.raw().isOpen());

    // Once the hog's connections are gone the bystander is served as before.
    EXPECT_TRUE(vexa_test::eventually(
        [&] {
            Tally probe;
            inferOnce(bystander, graph, *input, *output, &probe);
            return probe.answered0 == 1 && probe.faults.empty();
        },
        kDescriptorLimitWaitMs))
        << logTail();
    Tally after;
    for (int i = 0; i < kInferencesEach; ++i) {
        inferOnce(bystander, graph, *input, *output, &after);
    }
    printf("bystander before: %s; after: %s\n", before.text().c_str(), after.text().c_str());
    // Once per shortage, not once per request.
    EXPECT_LE(harness_.countInLog("the service is out of descriptors"), 1) << logTail();
    expectSound(after, "after the hog left");
    EXPECT_EQ(kInferencesEach, after.answered0) << after.text();
    EXPECT_EQ(0, bystander.destroyGraph(graph.id)) << "its graph stayed";

    ASSERT_TRUE(harness_.signal(SIGUSR1));
    EXPECT_EQ(0, harness_.waitExit(kServiceTimeoutMs)) << logTail();
    EXPECT_EQ(0, harness_.countInLog("not freed")) << logTail();
}

INSTANTIATE_TEST_SUITE_P(Hogs, DescriptorLimitTest, testing::ValuesIn(kHogCases),
                         [](const testing::TestParamInfo<HogCase>& info) { return info.param.name; });

}  // namespace
