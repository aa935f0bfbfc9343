// A tree configured without the stand-ins installs none of them: the real
// ION allocator, device-access library and kindler of the machine stay the
// ones the installed programs load.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

#include "tests/common/ShellCommand.h"
#include "tests/common/TempDir.h"

namespace {

using vexa_test::CommandResult;
using vexa_test::runShell;

bool exists(const std::string& path) {
    return access(path.c_str(), F_OK) == 0;
}

TEST(InstallOptionTest, StandinsLeftOutOfTheInstalledTreeWhenOff) {
    vexa_test::TempDir dir;
    const std::string build = dir.file("build");
    const std::string prefix = dir.file("prefix");
    CommandResult configure =
        runShell("cmake -S " + vexa_test::shellQuoted(VEXA_SOURCE_DIR) + " -B " + vexa_test::shellQuoted(build) +
                 " -DVEXA_INSTALL_STANDINS=OFF -DVEXA_BUILD_TESTS=OFF");
    ASSERT_EQ(0, configure.status) << configure.output;
    // The graph writer is a tool, not a platform piece: it stays installed.
    CommandResult compile = runShell("cmake --build " + vexa_test::shellQuoted(build) + " --target vexa_make_graph");
    ASSERT_EQ(0, compile.status) << compile.output;
    CommandResult install = runShell("cmake -DCMAKE_INSTALL_PREFIX=" + vexa_test::shellQuoted(prefix) + " -P " +
                                     vexa_test::shellQuoted(build + "/standins/cmake_install.cmake"));
    ASSERT_EQ(0, install.status) << install.output;
    EXPECT_TRUE(exists(prefix + "/bin/vexa_make_graph"));
    for (const char* standin : {"lib/libion.so.0", "lib/librudo-vexa.so.0", "bin/kindler"}) {
        EXPECT_FALSE(exists(prefix + "/" + standin)) << standin;
    }
}

}  // namespace
