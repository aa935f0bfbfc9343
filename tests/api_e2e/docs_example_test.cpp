// The documentation's example application against the installed service,
// which the library starts.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <string>

#include "tests/api_e2e/support/ClientEnvironment.h"
#include "tests/api_e2e/support/InferenceSetup.h"

namespace {

TEST(DocsExampleTest, RunsAnInferenceAndExitsZero) {
    vexa_api_e2e::ClientEnvironment env;
    ASSERT_TRUE(env.ok()) << env.harness().setupError();
    const std::vector<unsigned char> bytes = vexa_api_e2e::graphBytes(1);
    const std::string graph = env.harness().writeFile("example.graph", std::string(bytes.begin(), bytes.end()));
    int status = -1;
    env.captured([&] { status = std::system((std::string(DOCS_EXAMPLE) + " " + graph).c_str()); });
    ASSERT_TRUE(WIFEXITED(status)) << env.output();
    EXPECT_EQ(0, WEXITSTATUS(status)) << env.output();
    EXPECT_NE(std::string::npos, env.output().find("task ")) << env.output();
}

}  // namespace
