// The hop floor's thread list held against the running service. Over many
// sync inferences the service threads whose sleeps lie on the reply's way,
// taken as the inference benchmark takes them for its hop floor, are the six
// the task passes, each sleeping once per inference, and no other thread
// sleeps per inference: a hop added to the way, or a thread woken per
// inference off it, shows here.
//
// Left out of the ThreadSanitizer run (its selection is by test name): an
// instrumented thread that is slower finds more work queued and sleeps less,
// so the counts would not be the product's.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "benchmarks/ReplyPath.h"
#include "tests/api_e2e/support/ClientEnvironment.h"
#include "tests/api_e2e/support/InferenceSetup.h"
#include "tests/e2e/support/ProcessFigures.h"
#include "vexa/VexaApi.h"

namespace {

using vexa::VexaClient;
using vexa::VexaGraph;
using vexa_api_e2e::ClientEnvironment;
using vexa_api_e2e::Inference;

// Woken after the task-done is out: not on the reply's way.
const char* const kAfterReply = "TaskManagerD";

struct WayThread {
    const char* name;  // digits as '#'
    double most;       // sleeps per inference at most
};

// The task's way: listen thread, task manager, task scheduler, the device
// worker's input and result threads, result dispatcher. The result
// dispatcher may sleep once more, woken by the acceptance answer beside the
// task (up to twice per inference, then). The listen thread may wake for
// the request's frame and again for each of its two buffers' descriptor
// records, which arrive as messages of their own (up to three times).
const WayThread kWay[] = {
    {"MsgDispatcher", 3.0}, {"TaskManagerT#", 1.6}, {"TS.TaskScheT#", 1.6},
    {"WtFake#S#IT#", 1.6},  {"WtFake#S#GT#", 1.6},  {"ResDpT#", 2.5},
};
// On a loaded machine a thread kept from its sleep finds the next task
// already there (0.9 per inference seen beside busy loops): at least every
// other inference, as the benchmark's floor counts a thread on the way.
constexpr double kLeast = 0.5;
constexpr double kOffWay = 0.5;  // any other thread sleeps less often

class ReplyPathTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(env_.ok()) << env_.harness().setupError();
        // One device that answers at once, as the benchmark's sync section.
        env_.harness().writeServiceConfig(
            "{\n"
            "  \"service_settings\": { \"kindler_boot_timeout_sec\": 3 },\n"
            "  \"fake_device_settings\": { \"enable_fake_device\": true, \"fake_device_number\": 1,\n"
            "    \"load_tensor_latency\": 0, \"get_result_latency\": 0, \"latency_distribution_stddev\": 0 },\n"
            "  \"security_settings\": { \"user_group\": \"users\" }\n"
            "}\n");
        env_.harness().writeFile("config/vexa_api.config", "{ \"api_settings\": { \"timeout\": 10 } }\n");
        env_.captured([&] { client_.reset(new VexaClient("reply-path", {})); });
        ASSERT_EQ(0, client_->checkInitStatus()) << env_.output();
        std::vector<unsigned char> bytes = vexa_api_e2e::graphBytes(21);
        ASSERT_EQ(0, client_->loadGraph(graph_, "reply-path-graph", bytes.data(), bytes.size(), {}));
        // Blobs in shared memory, as the benchmark's sync section has them.
        // The library opens its ION allocator at the first blob and,
        // refused, takes shared memory for good.
        ::setenv("VEXA_ION_STANDIN_FAIL_OPEN", "1", 1);
        inference_ = std::make_unique<Inference>(*graph_);
        ::unsetenv("VEXA_ION_STANDIN_FAIL_OPEN");
        ASSERT_TRUE(inference_->allocated);
    }

    // Sleeps per service thread over `count` sync inferences, after a first
    // one that starts every thread on the way.
    std::map<std::string, long> sleepsOver(long count) {
        std::map<std::string, long> sleeps;
        const std::vector<pid_t> services = env_.services();
        EXPECT_EQ(1u, services.size());
        if (services.size() != 1) {
            return sleeps;
        }
        EXPECT_EQ(0, client_->inferTaskSync(graph_, inference_->data, nullptr)) << env_.output();
        const std::map<std::string, long> before = e2e::readThreadSleeps(services[0]);
        for (long i = 0; i < count; ++i) {
            if (client_->inferTaskSync(graph_, inference_->data, nullptr) != 0) {
                ADD_FAILURE() << "inference " << i << " failed\n" << env_.output();
                return sleeps;
            }
        }
        for (const auto& [name, now] : e2e::readThreadSleeps(services[0])) {
            const auto then = before.find(name);
            sleeps[name] = now - (then == before.end() ? 0 : then->second);
        }
        return sleeps;
    }

    ClientEnvironment env_;
    std::unique_ptr<VexaClient> client_;
    std::shared_ptr<VexaGraph> graph_;
    std::unique_ptr<Inference> inference_;
};

std::string perInference(const std::map<std::string, long>& sleeps, double inferences) {
    std::ostringstream text;
    for (const auto& [name, count] : sleeps) {
        if (count > 0) {
            text << "  " << name << " " << static_cast<double>(count) / inferences << "\n";
        }
    }
    return text.str();
}

const WayThread* wayThread(const std::string& name) {
    const std::string masked = bench::numbersMasked(name);
    for (const WayThread& thread : kWay) {
        if (masked == thread.name) {
            return &thread;
        }
    }
    return nullptr;
}

TEST_F(ReplyPathTest, TheSixThreadsOnTheReplysWaySleepOncePerInferenceAndNoOtherDoes) {
    const long kInferences = 200;
    const std::map<std::string, long> sleeps = sleepsOver(kInferences);
    ASSERT_FALSE(HasFailure());
    const double inferences = static_cast<double>(kInferences);
    SCOPED_TRACE("sleeps per inference:\n" + perInference(sleeps, inferences));

    std::vector<std::string> way;
    for (const auto& entry : bench::replyPathSleeps(sleeps, inferences, {kAfterReply})) {
        way.push_back(bench::numbersMasked(entry.first));
    }
    std::vector<std::string> expected;
    for (const WayThread& thread : kWay) {
        expected.push_back(thread.name);
    }
    std::sort(way.begin(), way.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(expected, way);

    for (const auto& [name, count] : sleeps) {
        SCOPED_TRACE(name);
        const double rate = static_cast<double>(count) / inferences;
        if (const WayThread* onWay = wayThread(name)) {
            EXPECT_GE(rate, kLeast);
            EXPECT_LE(rate, onWay->most);
        } else {
            EXPECT_LT(rate, kOffWay);
        }
    }
}

}  // namespace
