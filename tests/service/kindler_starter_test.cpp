/*
 * Drives KindlerStarter's launch down its failure paths, with VEXA_INSTALL_DIR pointed at an empty
 * temporary directory so that no program can be found there. Each launch's stdout is captured, and
 * the tests check which error lines appear and that no line about starting the daemon does. A
 * second GlobalMutex on the start/exit lock file then probes who holds it afterwards. A lock held
 * by someone else must stay held, a lock the starter took must be released, and lock files that
 * are links or FIFOs must stop the launch before anything runs.
 */
#include "tools/kindler/KindlerStarter.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "utils/GlobalMutex.h"
#include "tests/common/TempDir.h"

namespace {

using vexa::GlobalMutex;
using vexa::KindlerStarter;

class KindlerStarterTest : public testing::Test {
protected:
    void SetUp() override {
        // Kept so that TearDown can put the variable back exactly as it was, or remove it if it
        // was unset.
        if (const char* installDir = getenv("VEXA_INSTALL_DIR")) {
            savedInstallDir_ = installDir;
        }
        // No bin/kindler in it: a launch that gets past its locks fails there.
        setenv("VEXA_INSTALL_DIR", dir_.c_str(), 1);
    }
    // The other tests of the program see the process's own setting.
    void TearDown() override {
        if (savedInstallDir_) {
            setenv("VEXA_INSTALL_DIR", savedInstallDir_->c_str(), 1);
        } else {
            unsetenv("VEXA_INSTALL_DIR");
        }
    }
    // The start/exit lock file under dir_, the one these tests expect a launch from dir_ to take.
    std::string startExitPath() const { return dir_ + "/vexa_kindler_start_exit.mutex"; }

    // Launches once; returns whether it succeeded and leaves its log in `log`.
    bool launch(KindlerStarter& starter, std::string& log) {
        // The launch reports through stdout, so that output is captured and handed back as the
        // log.
        testing::internal::CaptureStdout();
        bool ok = starter.launch({}, 0, true);
        log = testing::internal::GetCapturedStdout();
        return ok;
    }

    std::optional<std::string> savedInstallDir_;
    vexa_test::TempDir tmp_;
    // This relies on tmp_ being declared just above it, since members are initialized in
    // declaration order.
    const std::string dir_ = tmp_.path();
};

TEST_F(KindlerStarterTest, StartExitLockHeldByAnotherLauncherFailsAndLeavesItsLock) {
    // Holding the lock first stands in for another launcher already part way through a start or
    // exit.
    GlobalMutex other(startExitPath(), true);
    ASSERT_TRUE(other.lock());
    KindlerStarter starter(dir_);
    std::string log;
    EXPECT_FALSE(launch(starter, log));
    EXPECT_NE(std::string::npos, log.find("Error: Lock StartExitMutex:" + startExitPath() + " failed. errno = "))
        << log;
    EXPECT_NE(std::string::npos, log.find("Error: Failed to start kindler"));
    EXPECT_EQ(std::string::npos, log.find("Start kindler daemon")) << "nothing may be started";

    // If the probe's trylock fails, the lock is still held by the other launcher; the failed
    // launch neither released it nor took it over.
    GlobalMutex probe(startExitPath(), true);
    EXPECT_FALSE(probe.trylock()) << "the other launcher's lock must stay";
}

TEST_F(KindlerStarterTest, MissingProgramFailsAndReleasesTheStartExitLock) {
    KindlerStarter starter(dir_);
    std::string log;
    EXPECT_FALSE(launch(starter, log));
    EXPECT_NE(std::string::npos, log.find("Error: Cannot find kindler program: " + dir_ + "/bin/kindler.")) << log;
    EXPECT_NE(std::string::npos, log.find("Error: failed to start kindler daemon"));
    EXPECT_NE(std::string::npos, log.find("Error: Failed to start kindler"));

    // If the probe's trylock succeeds, the launch let go of the lock it had taken before failing.
    GlobalMutex probe(startExitPath(), true);
    EXPECT_TRUE(probe.trylock()) << "a failed launch keeps no lock";
}

// An alive file we cannot open must not read as "another kindler runs" (which
// kills kindlers by name), nor a ready file as "booted": the launch fails
// before anything is started or stopped.
TEST_F(KindlerStarterTest, UnusableLockFileFailsTheLaunchBeforeAnythingRuns) {
    struct Case {
        const char* label;
        const char* name;
        bool fifo;  // else a symbolic link to a file elsewhere
    };
    const Case cases[] = {
        {"alive_link", "vexa_kindler_alive.mutex", false},
        {"ready_fifo", "vexa_kindler_ready.mutex", true},
        {"start_exit_link", "vexa_kindler_start_exit.mutex", false},
    };
    for (const Case& c : cases) {
        // Each case gets fresh directories, so a file planted by one case cannot affect the next.
        vexa_test::TempDir lockDir;
        vexa_test::TempDir elsewhere;
        const std::string target = elsewhere.write("target", "keep");
        const std::string path = lockDir.file(c.name);
        ASSERT_EQ(0, c.fifo ? mkfifo(path.c_str(), 0660) : symlink(target.c_str(), path.c_str())) << c.label;

        KindlerStarter starter(lockDir.path());
        std::string log;
        EXPECT_FALSE(launch(starter, log)) << c.label;
        EXPECT_NE(std::string::npos, log.find("Error: kindler lock file " + path + " cannot be used"))
            << c.label << log;
        EXPECT_NE(std::string::npos, log.find("Error: Failed to start kindler")) << c.label;
        EXPECT_EQ(std::string::npos, log.find("kindler daemon")) << c.label << ": nothing may be started";
        EXPECT_EQ(std::string::npos, log.find("Cannot find kindler program")) << c.label;
        // The target still reads "keep", so the starter did not write through the link.
        EXPECT_EQ("keep", vexa_test::readFile(target)) << c.label;
        // This check is skipped when the start/exit file is itself the planted link, since probing
        // it would lock through that link.
        if (std::string(c.name) != "vexa_kindler_start_exit.mutex") {
            GlobalMutex probe(lockDir.file("vexa_kindler_start_exit.mutex"), true);
            EXPECT_TRUE(probe.trylock()) << c.label << ": a failed launch keeps no lock";
        }
    }
}

}  // namespace
