// An application process that goes away while its inferences run on the
// devices: killed outright, or closing its client with the tasks still in
// flight. The service must drop the client, give back what it took for it
// (the task buffers' descriptors, threads) and keep serving another client
// of the library.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "tests/api_e2e/support/ClientEnvironment.h"
#include "tests/api_e2e/support/InferenceSetup.h"
#include "tests/api_e2e/support/ServiceQuery.h"
#include "tests/common/TestWait.h"
#include "tests/e2e/support/ProcessFigures.h"
#include "vexa/VexaApi.h"

namespace {

using vexa::VexaClient;
using vexa::VexaGraph;
using vexa_api_e2e::ClientEnvironment;
using vexa_api_e2e::Inference;

const int kTimeoutMs = 30000;
// Each result takes this long, so the leaving client's tasks are still on
// the two devices (or queued for them) when it goes.
const int kResultLatencyMs = 200;
const int kTasksInFlight = 8;
// Resident size is not judged: under AddressSanitizer freed memory waits in
// a quarantine.
const long kAnyRss = 1L << 30;

enum class Ending { kKilled, kClosesClient };

bool isListed(const std::string& name) {
    std::vector<std::string> names;
    if (!vexa_api_e2e::queryClientNames(&names))
        return true;  // cannot tell yet
    return std::find(names.begin(), names.end(), name) != names.end();
}

// Readable within `timeoutMs`, and one byte read.
bool readByte(int fd, int timeoutMs, char* byte) {
    pollfd ready{fd, POLLIN, 0};
    return poll(&ready, 1, timeoutMs) == 1 && read(fd, byte, 1) == 1;
}

// The child's part: waits for the word, connects as `name`, loads a graph,
// submits its tasks, reports 'r' (or 'f' on any failure), then waits to be
// killed or closes its client with the tasks in flight and exits.
[[noreturn]] void runLeaver(const std::string& name, Ending ending, int goFd, int reportFd) {
    char go = 0;
    if (read(goFd, &go, 1) != 1)
        _exit(3);
    {
        // Declared before the client: buffers must outlive its tasks.
        std::vector<std::unique_ptr<Inference>> tasks;
        VexaClient client(name, {});
        std::shared_ptr<VexaGraph> graph;
        std::vector<unsigned char> bytes = vexa_api_e2e::graphBytes(41);
        bool ok = client.checkInitStatus() == 0 &&
                  client.loadGraph(graph, name + "-graph", bytes.data(), bytes.size(), {}) == 0;
        for (int i = 0; ok && i < kTasksInFlight; ++i) {
            tasks.emplace_back(new Inference(*graph));
            ok = tasks.back()->allocated && client.inferTaskAsync(graph, tasks.back()->data, nullptr) == 0;
        }
        char report = ok ? 'r' : 'f';
        if (write(reportFd, &report, 1) != 1 || !ok)
            _exit(4);
        if (ending == Ending::kKilled) {
            for (;;)
                pause();
        }
    }
    // A normal exit, so that the sanitizers check the library's teardown too.
    std::exit(0);
}

// A child process forked while the test is still single-threaded (the
// client library's threads do not survive a fork), idle until go().
class Leaver {
public:
    Leaver(const std::string& name, Ending ending) : name_(name), ending_(ending) {
        int goPipe[2], reportPipe[2];
        if (pipe(goPipe) != 0 || pipe(reportPipe) != 0)
            return;
        pid_ = fork();
        if (pid_ == 0) {
            close(goPipe[1]);
            close(reportPipe[0]);
            runLeaver(name, ending, goPipe[0], reportPipe[1]);
        }
        close(goPipe[0]);
        close(reportPipe[1]);
        goFd_ = goPipe[1];
        reportFd_ = reportPipe[0];
    }
    ~Leaver() {
        if (goFd_ >= 0)
            close(goFd_);
        if (reportFd_ >= 0)
            close(reportFd_);
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    Leaver(const Leaver&) = delete;
    Leaver& operator=(const Leaver&) = delete;

    bool started() const { return pid_ > 0; }
    const std::string& name() const { return name_; }

    // Lets the child connect and submit; true once its tasks were accepted.
    bool submit() {
        char go = 'g', report = 0;
        return write(goFd_, &go, 1) == 1 && readByte(reportFd_, kTimeoutMs, &report) && report == 'r';
    }

    // Ends the child as its row says; its exit status (-1 killed, -2 no end
    // in time).
    int leave() {
        if (ending_ == Ending::kKilled)
            kill(pid_, SIGKILL);
        int status = 0;
        bool ended = vexa_test::eventually([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, kTimeoutMs);
        if (!ended)
            return -2;
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    std::string name_;
    Ending ending_;
    pid_t pid_ = -1;
    int goFd_ = -1;
    int reportFd_ = -1;
};

class ClientExitTest : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(env_.ok()) << env_.harness().setupError(); }

    void TearDown() override {
        if (client_)
            env_.captured([&] { client_.reset(); });
    }

    // One inference each way through the staying client.
    void expectServed(const std::string& when) {
        SCOPED_TRACE(when);
        Inference sync(*graph_);
        ASSERT_TRUE(sync.allocated);
        EXPECT_EQ(0, client_->inferTaskSync(graph_, sync.data, nullptr)) << env_.output();
        Inference async(*graph_);
        std::atomic<int> calls{0}, status{1};
        async.data->setCallback([&](std::shared_ptr<vexa::VexaInferData> done, void*) {
            status.store(done->getInferStatusCode());
            calls.fetch_add(1);
        });
        unsigned long id = 0;
        ASSERT_EQ(0, client_->inferTaskAsync(graph_, async.data, &id));
        EXPECT_EQ(0, client_->waitTask(id, kTimeoutMs));
        EXPECT_TRUE(vexa_test::eventually([&] { return calls.load() == 1; }, kTimeoutMs));
        EXPECT_EQ(0, status.load());
    }

    ClientEnvironment env_;
    std::unique_ptr<VexaClient> client_;
    std::shared_ptr<VexaGraph> graph_;
};

TEST_F(ClientExitTest, ClientThatGoesWithTasksOnTheDevicesLeavesNothingBehind) {
    struct Row {
        const char* name;
        Ending ending;
        int exitStatus;
    };
    const Row rows[] = {
        {"killed", Ending::kKilled, -1},
        {"closes-client", Ending::kClosesClient, 0},
    };
    // Forked before this process has any client (and its threads).
    std::vector<std::unique_ptr<Leaver>> leavers;
    for (const Row& row : rows) {
        leavers.emplace_back(new Leaver(row.name, row.ending));
        ASSERT_TRUE(leavers.back()->started());
    }

    vexa_api_e2e::configureInference(env_, kResultLatencyMs);
    env_.captured([&] { client_.reset(new VexaClient("stays", {})); });
    ASSERT_EQ(0, client_->checkInitStatus()) << env_.output();
    std::vector<unsigned char> bytes = vexa_api_e2e::graphBytes(42);
    ASSERT_EQ(0, client_->loadGraph(graph_, "stays-graph", bytes.data(), bytes.size(), {}));
    std::vector<pid_t> services = env_.services();
    ASSERT_EQ(1u, services.size());
    const pid_t service = services[0];
    // What the first inferences make once stays in the start figures.
    expectServed("warm-up");

    for (size_t i = 0; i < leavers.size(); ++i) {
        const Row& row = rows[i];
        Leaver& leaver = *leavers[i];
        SCOPED_TRACE(row.name);
        const e2e::ProcessFigures before = e2e::readProcessFigures(service);
        ASSERT_TRUE(before.valid());

        ASSERT_TRUE(leaver.submit()) << env_.output();
        EXPECT_TRUE(isListed(leaver.name()));
        EXPECT_EQ(row.exitStatus, leaver.leave()) << env_.output();

        EXPECT_TRUE(vexa_test::eventually([&] { return !isListed(leaver.name()); }, kTimeoutMs));
        expectServed(std::string("after ") + row.name);
        e2e::ProcessFigures after;
        EXPECT_TRUE(e2e::settlesBackTo(service, before, kAnyRss, kTimeoutMs, &after))
            << "before " << before.text() << " after " << after.text();
    }
    EXPECT_EQ(env_.services(), std::vector<pid_t>{service});
}

}  // namespace
