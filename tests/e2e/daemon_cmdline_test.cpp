// Command-line paths of the installed vexadaemon: they print and end
// without configuration or lock files.
#include <gtest/gtest.h>

#include "tests/e2e/support/ServiceHarness.h"

namespace {

using e2e::RunResult;
using e2e::ServiceHarness;

const int kCmdlineTimeoutMs = 20000;

class DaemonCmdlineTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(harness_.ok()) << harness_.setupError();
        varTmpBefore_ = ServiceHarness::varTmpEntries();
    }
    // No lock file or socket may appear for these paths.
    void expectVarTmpUntouched() { EXPECT_EQ(varTmpBefore_, ServiceHarness::varTmpEntries()); }

    ServiceHarness harness_;
    std::set<std::string> varTmpBefore_;
};

TEST_F(DaemonCmdlineTest, ListPrintsSchedulersExactly) {
    RunResult r = harness_.run({"-l"}, kCmdlineTimeoutMs);
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(
        "Available Task Scheduler:\n"
        "  - First come first serve scheduler [name: \"fcfs\"]\n"
        "  - Task polling scheduler [name: \"polling\"]\n\n",
        r.output);
    expectVarTmpUntouched();
}

TEST_F(DaemonCmdlineTest, HelpPrintsUsageEvenWithDaemonOption) {
    RunResult r = harness_.run({"-h", "-d"}, kCmdlineTimeoutMs);
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(0u, r.output.find("Usage:\n  " + harness_.path("bin/vexadaemon") + " [options]\n\n")) << r.output;
    for (const char* option : {"--help", "--daemon", "--config-file", "--list", "--boot-config"}) {
        EXPECT_NE(std::string::npos, r.output.find(option)) << option;
    }
    EXPECT_TRUE(harness_.findProcesses("vexadaemon").empty()) << "help must start nothing";
    expectVarTmpUntouched();
}

TEST_F(DaemonCmdlineTest, BadOptionSaysWhyInOneLineAndEndsWithStatusOne) {
    // "--dae": an abbreviated daemon option would survive into the background
    // copy, which would start yet another one.
    // "extra": a word that belongs to no option would otherwise start the service.
    for (const char* bad : {"--no-such-option", "--boot-config", "--dae", "extra"}) {
        ServiceHarness harness;
        ASSERT_TRUE(harness.ok());
        RunResult r = harness.run({bad}, kCmdlineTimeoutMs);
        EXPECT_EQ(1, r.status) << bad;
        // One line of reason, then the usage: no exception dump.
        const size_t reason = r.output.find("Invalid commandline, detailed error: ");
        ASSERT_NE(std::string::npos, reason) << r.output;
        EXPECT_NE(std::string::npos, r.output.find(bad, reason)) << r.output;
        EXPECT_EQ(std::string::npos, r.output.find("exception")) << r.output;
        EXPECT_EQ(std::string::npos, r.output.find("Throw location")) << r.output;
        EXPECT_NE(std::string::npos, r.output.find("Usage:"));
        EXPECT_TRUE(harness.findProcesses("vexadaemon").empty()) << bad;
    }
    expectVarTmpUntouched();
}

// argv[0] names no executable relative to the working directory, so the
// background copy cannot be started: the first process must say so.
TEST_F(DaemonCmdlineTest, FailedBackgroundStartEndsWithNonZeroStatus) {
    ASSERT_TRUE(harness_.startWithArgv0("no-such-dir/vexadaemon", {"--daemon"}));
    EXPECT_EQ(255, harness_.waitExit(kCmdlineTimeoutMs));
    EXPECT_NE(std::string::npos, harness_.log().find("no-such-dir/vexadaemon")) << harness_.log();
    EXPECT_TRUE(harness_.findProcesses("vexadaemon").empty());
    expectVarTmpUntouched();
}

TEST_F(DaemonCmdlineTest, MissingInstallDirIsAFailedStart) {
    harness_.writeServiceConfig(e2e::simulatedDeviceConfig());
    RunResult r = harness_.run({}, kCmdlineTimeoutMs, /*withInstallDir=*/false);
    EXPECT_EQ(255, r.status);
    EXPECT_NE(std::string::npos, r.output.find("## Error: Please specify VEXA_INSTALL_DIR to VEXA install path.\n"
                                               "   example:\n"
                                               "       $ export VEXA_INSTALL_DIR=/path/to/vexa/install/dir\n"))
        << r.output;
    expectVarTmpUntouched();
}

}  // namespace
