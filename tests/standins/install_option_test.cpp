// A tree configured without the stand-ins installs none of them: the real
// ION allocator, device-access library and kindler of the machine stay the
// ones the installed programs load.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "tests/common/TempDir.h"

namespace {

struct CommandResult {
    int status = -1;
    std::string output;
};

CommandResult runShell(const std::string& command) {
    CommandResult result;
    FILE* pipe = popen(("( " + command + " ) 2>&1").c_str(), "r");
    if (pipe == nullptr)
        return result;
    char buffer[4096];
    size_t n = 0;
    while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0)
        result.output.append(buffer, n);
    int status = pclose(pipe);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

std::string quoted(const std::string& text) {
    return "'" + text + "'";
}

bool exists(const std::string& path) {
    return access(path.c_str(), F_OK) == 0;
}

TEST(InstallOptionTest, StandinsLeftOutOfTheInstalledTreeWhenOff) {
    vexa_test::TempDir dir;
    const std::string build = dir.file("build");
    const std::string prefix = dir.file("prefix");
    CommandResult configure = runShell("cmake -S " + quoted(VEXA_SOURCE_DIR) + " -B " + quoted(build) +
                                       " -DVEXA_INSTALL_STANDINS=OFF -DVEXA_BUILD_TESTS=OFF");
    ASSERT_EQ(0, configure.status) << configure.output;
    // The graph writer is a tool, not a platform piece: it stays installed.
    CommandResult compile = runShell("cmake --build " + quoted(build) + " --target vexa_make_graph");
    ASSERT_EQ(0, compile.status) << compile.output;
    CommandResult install = runShell("cmake -DCMAKE_INSTALL_PREFIX=" + quoted(prefix) + " -P " +
                                     quoted(build + "/standins/cmake_install.cmake"));
    ASSERT_EQ(0, install.status) << install.output;
    EXPECT_TRUE(exists(prefix + "/bin/vexa_make_graph"));
    for (const char* standin : {"lib/libion.so.0", "lib/librudo-vexa.so.0", "bin/kindler"}) {
        EXPECT_FALSE(exists(prefix + "/" + standin)) << standin;
    }
}

}  // namespace
