// An application of another user, as the sharing tests run one beside what
// they do to the service: a client, a graph and a few inferences, in a child
// process of a user the test chooses. Header-only.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tests/api_e2e/support/ClientEnvironment.h"
#include "tests/api_e2e/support/InferenceSetup.h"
#include "tests/e2e/support/ChildProcess.h"
#include "tests/e2e/support/ServiceHarness.h"
#include "vexa/VexaApi.h"

namespace vexa_api_e2e {

// A client, a graph and `inferences` synchronous inferences. 0 when all
// worked, else the step that failed (2 init, 3 load, 4 blobs, 5 an
// inference); the client's init status is written on `report`, then closed.
inline int loadAndInfer(const std::string& name, int report, int inferences) {
    vexa::VexaClient client(name, {});
    const int init = client.checkInitStatus();
    e2e::writePipe(report, std::to_string(init) + "\n");
    close(report);
    if (init != 0)
        return 2;
    std::shared_ptr<vexa::VexaGraph> graph;
    const std::vector<unsigned char> bytes = graphBytes(7);
    if (client.loadGraph(graph, name + "-graph", bytes.data(), bytes.size(), {}) != 0)
        return 3;
    Inference inference(*graph);
    if (!inference.allocated)
        return 4;
    for (int i = 0; i < inferences; ++i) {
        if (client.inferTaskSync(graph, inference.data, nullptr) != 0)
            return 5;
    }
    return 0;
}

// Starts a child running `body` as some user (ThrowawayUsers::runAs, say);
// its pid, -1 when none.
using StartAs = std::function<pid_t(const std::function<int()>& body)>;

// Runs loadAndInfer(name) in a child that `start` makes, its output captured
// by `env`: its init status (-100 when none came) and exit status.
inline std::pair<int, int> runMemberApplication(ClientEnvironment& env, const StartAs& start, const std::string& name,
                                                int inferences, int timeoutMs) {
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0)
        return {-100, -100};
    pid_t pid = -1;
    env.captured([&] {
        pid = start([&] {
            close(report[0]);
            return loadAndInfer(name, report[1], inferences);
        });
    });
    close(report[1]);
    const std::string init = e2e::readPipe(report[0]);
    close(report[0]);
    const int status = e2e::ServiceHarness::waitChild(pid, timeoutMs);
    return {init.empty() ? -100 : std::stoi(init), status};
}

}  // namespace vexa_api_e2e
