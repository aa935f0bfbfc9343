// An application that forks while it holds a client: the child inherits the
// client's connection but not its threads. The inherited client must do
// nothing to the parent's registration, and the child must neither hang nor
// lose the use of a client of its own.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/api_e2e/support/ClientEnvironment.h"
#include "tests/api_e2e/support/InferenceSetup.h"
#include "tests/common/TestWait.h"
#include "vexa/VexaApi.h"

namespace {

using vexa::VexaClient;
using vexa::VexaGraph;
using vexa_api_e2e::ClientEnvironment;
using vexa_api_e2e::Inference;

// Only a hang is judged by this bound.
const int kChildEndMs = 60000;

// Exit statuses of the child, one per step that can fail.
enum ChildStatus {
    kChildOk = 0,
    kInheritedInferred = 10,
    kInheritedCanceled,
    kInheritedUnloaded,
    kNewClientFailed,
    kNewInferenceFailed,
};

// The child's part: uses the inherited client (each call must fail as on a
// lost connection), destroys it, then infers through a client of its own.
[[noreturn]] void runChild(std::unique_ptr<VexaClient> inherited, std::shared_ptr<VexaGraph> graph,
                           Inference& parentInference) {
    if (inherited->inferTaskSync(graph, parentInference.data, nullptr) != -2)
        _exit(kInheritedInferred);
    if (inherited->cancelTask(1) != -2)
        _exit(kInheritedCanceled);
    if (inherited->unloadGraph(graph, {}) != -2)
        _exit(kInheritedUnloaded);
    inherited.reset();

    VexaClient own("fork-child", {});
    std::shared_ptr<VexaGraph> ownGraph;
    std::vector<unsigned char> bytes = vexa_api_e2e::graphBytes(62);
    if (own.checkInitStatus() != 0 || own.loadGraph(ownGraph, "child-graph", bytes.data(), bytes.size(), {}) != 0) {
        _exit(kNewClientFailed);
    }
    Inference inference(*ownGraph);
    if (!inference.allocated || own.inferTaskSync(ownGraph, inference.data, nullptr) != 0)
        _exit(kNewInferenceFailed);
    _exit(kChildOk);
}

TEST(ClientForkTest, InheritedClientIsInertAndTheParentKeepsItsOwn) {
    ClientEnvironment env;
    ASSERT_TRUE(env.ok()) << env.harness().setupError();
    vexa_api_e2e::configureInference(env, 10);
    std::unique_ptr<VexaClient> client;
    env.captured([&] { client.reset(new VexaClient("fork-parent", {})); });
    ASSERT_EQ(0, client->checkInitStatus()) << env.output();
    std::shared_ptr<VexaGraph> graph;
    std::vector<unsigned char> bytes = vexa_api_e2e::graphBytes(61);
    ASSERT_EQ(0, client->loadGraph(graph, "parent-graph", bytes.data(), bytes.size(), {}));
    Inference before(*graph);
    ASSERT_TRUE(before.allocated);
    ASSERT_EQ(0, client->inferTaskSync(graph, before.data, nullptr));

    pid_t pid = fork();
    ASSERT_LE(0, pid);
    if (pid == 0)
        runChild(std::move(client), graph, before);

    int status = 0;
    bool ended = vexa_test::eventually([&] { return waitpid(pid, &status, WNOHANG) == pid; }, kChildEndMs);
    if (!ended) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    ASSERT_TRUE(ended) << "the child hung";
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(kChildOk, WEXITSTATUS(status)) << env.output();

    Inference after(*graph);
    ASSERT_TRUE(after.allocated);
    EXPECT_EQ(0, client->inferTaskSync(graph, after.data, nullptr)) << env.output();
    EXPECT_EQ(0, client->unloadGraph(graph, {}));
}

}  // namespace
