// The documentation's example application against the installed service,
// which the library starts.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "tests/api_e2e/support/ClientEnvironment.h"
#include "tests/api_e2e/support/InferenceSetup.h"

namespace {

// Runs the example on a graph of its own, its output captured; its exit
// status, or -1 when it did not exit.
int runExample(vexa_api_e2e::ClientEnvironment& env) {
    const std::vector<unsigned char> bytes = vexa_api_e2e::graphBytes(1);
    const std::string graph = env.harness().writeFile("example.graph", std::string(bytes.begin(), bytes.end()));
    int status = -1;
    env.captured([&] { status = std::system((std::string(DOCS_EXAMPLE) + " " + graph).c_str()); });
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(DocsExampleTest, RunsAnInferenceAndExitsZero) {
    vexa_api_e2e::ClientEnvironment env;
    ASSERT_TRUE(env.ok()) << env.harness().setupError();
    EXPECT_EQ(0, runExample(env)) << env.output();
    EXPECT_NE(std::string::npos, env.output().find("task ")) << env.output();
}

// An application linked to the library is told, as its client initialises,
// of a misspelt key and of a value of the wrong type in the client's
// configuration file; both then count as unset and the application runs on.
TEST(DocsExampleTest, ClientConfigurationMistakesAreNamed) {
    vexa_api_e2e::ClientEnvironment env;
    ASSERT_TRUE(env.ok()) << env.harness().setupError();
    const std::string config = env.harness().writeFile(
        "config/vexa_api.config", "{ \"api_settings\": { \"max_cache_tasks\": 7, \"timeout\": \"soon\" } }\n");
    EXPECT_EQ(0, runExample(env)) << env.output();
    const std::string out = env.output();
    EXPECT_NE(std::string::npos,
              out.find("Warning: unknown key 'api_settings.max_cache_tasks' in config file '" + config + "'"))
        << out;
    EXPECT_NE(std::string::npos,
              out.find("Warning: key 'api_settings.timeout' in config file '" + config + "' is not an integer"))
        << out;
}

// The service the library starts keeps the application's output, so the
// README's advice: send that output to a file, or start the service first.
class DocsExampleOutputTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(env_.ok()) << env_.harness().setupError();
        const std::vector<unsigned char> bytes = vexa_api_e2e::graphBytes(1);
        graph_ = env_.harness().writeFile("example.graph", std::string(bytes.begin(), bytes.end()));
        outputFile_ = env_.harness().path("app.log");
    }

    // Runs `shellLine` with APP standing for the example and its graph; a
    // stall ends with status 124.
    int runShell(std::string shellLine) {
        shellLine.replace(shellLine.find("APP"), 3, std::string(DOCS_EXAMPLE) + " '" + graph_ + "'");
        const int status = std::system(("timeout 120 sh -c \"" + shellLine + "\"").c_str());
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    std::string outputFileText() const {
        std::ifstream in(outputFile_);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    vexa_api_e2e::ClientEnvironment env_;
    std::string graph_;
    std::string outputFile_;
};

TEST_F(DocsExampleOutputTest, OutputToAFileReturnsWhileTheStartedServiceKeepsIt) {
    ASSERT_TRUE(env_.services().empty());
    EXPECT_EQ(0, runShell("APP >'" + outputFile_ + "' 2>&1"));
    EXPECT_NE(std::string::npos, outputFileText().find("task ")) << outputFileText();
    // The service the example started runs on and writes to the same file:
    // a pipe in its place would not end before the service does.
    const std::vector<pid_t> services = env_.services();
    ASSERT_EQ(1u, services.size());
    char target[4096] = {};
    const std::string fd1 = "/proc/" + std::to_string(services[0]) + "/fd/1";
    ASSERT_GT(readlink(fd1.c_str(), target, sizeof(target) - 1), 0);
    EXPECT_EQ(outputFile_, target);
}

TEST_F(DocsExampleOutputTest, PipeEndsWithTheApplicationWhenTheServiceWasStartedFirst) {
    ASSERT_TRUE(env_.startService()) << env_.harness().log();
    EXPECT_EQ(0, runShell("APP 2>&1 | cat >'" + outputFile_ + "'"));
    EXPECT_NE(std::string::npos, outputFileText().find("task ")) << outputFileText();
}

}  // namespace
