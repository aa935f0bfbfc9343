#include "utils/DaemonHelper.h"

#include "tests/common/TempDir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <chrono>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

std::string writeExecutable(const vexa_test::TempDir& dir, const std::string& name, const std::string& body,
                            mode_t mode = 0755) {
    std::string path = dir.write(name, body);
    ::chmod(path.c_str(), mode);
    return path;
}

// Waits (generously) until `path` holds a complete line.
std::string waitForLine(const std::string& path) {
    for (int i = 0; i < 1000; ++i) {
        std::string text = vexa_test::readFile(path);
        if (!text.empty() && text.back() == '\n') {
            return text;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return "";
}

TEST(DaemonHelperTest, RefusedBeforeStarting) {
    vexa_test::TempDir dir;
    std::string plain = writeExecutable(dir, "plain", "#!/bin/sh\nexit 0\n", 0644);
    struct Case {
        const char* label;
        std::vector<std::string> args;
    };
    const Case cases[] = {
        {"empty_vector", {}},
        {"not_executable", {plain}},
        {"missing", {dir.file("missing")}},
        {"directory", {dir.path()}},
        // No PATH search: a bare name is tested against the working directory.
        {"bare_name_on_path", {"sh", "-c", "exit 0"}},
    };
    for (const Case& c : cases) {
        EXPECT_FALSE(DaemonHelper::createDaemon(c.args)) << c.label;
    }
}

// The execute bit is there but exec fails in the background child: the
// failure must reach the caller.
TEST(DaemonHelperTest, ExecFailureIsReported) {
    vexa_test::TempDir dir;
    struct Case {
        const char* label;
        std::string body;
    };
    const Case cases[] = {
        {"bad_format", std::string("\x01\x02\x03\x04") + " not a program"},
        {"missing_interpreter", "#!/no/such/interpreter\n"},
    };
    for (const Case& c : cases) {
        std::string path = writeExecutable(dir, c.label, c.body);
        EXPECT_FALSE(DaemonHelper::createDaemon({path})) << c.label;
    }
}

TEST(DaemonHelperTest, StartsInTheBackground) {
    vexa_test::TempDir dir;
    std::string out = dir.file("out");
    std::string script = writeExecutable(
        dir, "bg.sh",
        "#!/bin/sh\nout=$1; shift\necho \"$* stdin=$(readlink /proc/self/fd/0)\" > \"$out.tmp\"\nmv \"$out.tmp\" \"$out\"\n");
    ASSERT_TRUE(DaemonHelper::createDaemon({script, out, "a", "b c"}));
    EXPECT_EQ(waitForLine(out), "a b c stdin=/dev/null\n");
    // Only the intermediate process was our child, and it has been reaped.
    errno = 0;
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

// A descriptor the caller holds open (not close-on-exec) must not reach the
// started program: only standard input, output and error do. The shell may
// hold its script open, so the targets are compared, not the count.
TEST(DaemonHelperTest, StartedProgramInheritsNoOtherDescriptor) {
    vexa_test::TempDir dir;
    std::string out = dir.file("out");
    std::string heldPath = dir.write("held", "x");
    int held = ::open(heldPath.c_str(), O_RDONLY);
    ASSERT_GE(held, 3);
    std::string script =
        writeExecutable(dir, "fds.sh",
                        "#!/bin/sh\nfor f in /proc/$$/fd/*; do echo \"${f##*/} $(readlink $f)\"; done > \"$1.tmp\"\n"
                        "echo end >> \"$1.tmp\"\nmv \"$1.tmp\" \"$1\"\n");
    ASSERT_TRUE(DaemonHelper::createDaemon({script, out}));
    std::string listing;
    for (int i = 0; i < 1000 && listing.find("end\n") == std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        listing = vexa_test::readFile(out);
    }
    ASSERT_NE(listing.find("end\n"), std::string::npos);
    EXPECT_NE(listing.find("0 /dev/null"), std::string::npos) << listing;
    EXPECT_EQ(listing.find(heldPath), std::string::npos) << listing;
    ::close(held);
}

}  // namespace
