// The service launching and supervising the (stand-in) kindler boot program,
// with simulated devices off.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "tests/e2e/support/OwnVarTmp.h"
#include "tests/e2e/support/ServiceHarness.h"

namespace {

using e2e::kServiceReadyLine;
using e2e::ServiceHarness;

// Upper bound in milliseconds for every wait in these tests; waitArgvLines polls every 10 ms, so
// it makes 3000 attempts before giving up.
const int kBootTimeoutMs = 30000;

// Builds the service's JSON settings: a kindler readiness timeout in seconds, restart of a
// terminated kindler on, "enable_fake_device" off so the service launches a kindler, and
// debug_service switching the service's log output; for example bootServiceConfig(true, 5) yields
// "kindler_boot_timeout_sec": 5 and "debug_service": true.
std::string bootServiceConfig(bool debugService, int bootTimeoutSec) {
    return std::string("{\n") +
           "  \"service_settings\": { \"kindler_boot_timeout_sec\": " + std::to_string(bootTimeoutSec) +
           ", \"restart_terminated_kindler\": true },\n"
           "  \"fake_device_settings\": { \"enable_fake_device\": false },\n"
           "  \"security_settings\": { \"user_group\": \"users\" },\n"
           "  \"debug_settings\": { \"debug_service\": " +
           (debugService ? "true" : "false") +
           " }\n"
           "}\n";
}

// Returns the file's lines without their newlines; a file that does not exist yet gives an empty
// vector, not an error, which lets waitArgvLines poll before the kindler has written anything.
std::vector<std::string> readLines(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// One harness per test; each test writes the service settings, starts the service, then stops it
// or lets it fail, and checks that no kindler outlives it.
class DaemonBootTest : public testing::Test {
protected:
    // Refuses to run while another service or kindler holds its alive lock, since the lock files
    // sit at fixed shared paths and the tests judge the service under test by them.
    void SetUp() override {
        ASSERT_TRUE(harness_.ok()) << harness_.setupError();
        ASSERT_TRUE(ServiceHarness::isLockFree(e2e::kServiceAliveLock)) << "another service is running";
        ASSERT_TRUE(ServiceHarness::isLockFree(e2e::kKindlerAliveLock)) << "another kindler is running";
        // Every boot config from bootConfig names this same file, so each kindler launch appends
        // one line of its arguments to it, and the line count tells how many launches happened.
        argvLog_ = harness_.path("kindler_argv.log");
    }

    // A boot-config file that logs the kindler's arguments, plus `extra` lines.
    std::string bootConfig(const std::string& name, const std::string& extra = "") {
        // argv_log makes the launched kindler record its arguments and boot_delay_ms delays its
        // start by 100 ms; `extra` lines such as never_ready=1 follow them; returns the written
        // file's path.
        return harness_.writeFile(name, "argv_log=" + argvLog_ + "\nboot_delay_ms=100\n" + extra);
    }

    // Waits until the log of kindler arguments has `count` lines.
    std::vector<std::string> waitArgvLines(size_t count) {
        // Polls every 10 ms for up to kBootTimeoutMs; on timeout it returns whatever lines exist,
        // so the caller's size assertion reports the shortfall.
        for (int i = 0; i < kBootTimeoutMs / 10; ++i) {
            auto lines = readLines(argvLog_);
            if (lines.size() >= count)
                return lines;
            usleep(10000);
        }
        return readLines(argvLog_);
    }

    // Pid of the single process named kindler, or -1 when there is none or more than one, so
    // ASSERT_GT(..., 0) catches both cases.
    pid_t onlyKindler() {
        auto kindlers = harness_.findProcesses("kindler");
        return kindlers.size() == 1 ? kindlers[0] : -1;
    }

    // Waits for each pid seen during the test to vanish, then checks by name and by the kindler's
    // alive and ready locks that nothing of any kindler remains.
    void expectNoKindlerLeft(const std::vector<pid_t>& seen) {
        for (pid_t pid : seen)
            EXPECT_TRUE(ServiceHarness::waitProcessGone(pid, kBootTimeoutMs)) << pid;
        EXPECT_TRUE(harness_.findProcesses("kindler").empty());
        EXPECT_TRUE(ServiceHarness::isLockFree(e2e::kKindlerAliveLock));
        EXPECT_TRUE(ServiceHarness::isLockFree(e2e::kKindlerReadyLock));
    }

    ServiceHarness harness_;
    std::string argvLog_;
};

// Both spellings of --boot-config, value apart and joined with =, must reach the kindler after a
// single -c in the order given; after SIGKILL the restart gets the same arguments plus --recover.
TEST_F(DaemonBootTest, KindlerGetsBootConfigsAndIsRestartedWithRecover) {
    harness_.writeServiceConfig(bootServiceConfig(true, 5));
    std::string first = bootConfig("first.boot");
    std::string second = harness_.writeFile("second.boot", "# nothing to change\n");
    ASSERT_TRUE(harness_.start({"--boot-config", first, "--boot-config=" + second}));
    ASSERT_TRUE(harness_.waitForLog(kServiceReadyLine, kBootTimeoutMs)) << harness_.log();
    EXPECT_NE(std::string::npos, harness_.log().find("Info: Kindler is running."));

    pid_t kindler = onlyKindler();
    ASSERT_GT(kindler, 0);
    // The kindler must be the service's own child, so the service can supervise and restart it.
    EXPECT_EQ(harness_.pid(), ServiceHarness::parentOf(kindler));
    EXPECT_EQ((std::vector<std::string>{harness_.path("bin/kindler"), "--auxiliary", "-c", first, second}),
              ServiceHarness::commandLineOf(kindler));
    EXPECT_FALSE(ServiceHarness::isLockFree(e2e::kKindlerReadyLock));
    EXPECT_FALSE(ServiceHarness::isLockFree(e2e::kKindlerStartExitLock)) << "held by the service";

    // SIGKILL gives the kindler no chance to act, so the second argv line can only come from the
    // service restarting it.
    ASSERT_EQ(0, kill(kindler, SIGKILL));
    auto lines = waitArgvLines(2);
    ASSERT_EQ(2u, lines.size());
    EXPECT_EQ("--auxiliary -c " + first + " " + second, lines[0]);
    EXPECT_EQ("--auxiliary -c " + first + " " + second + " --recover", lines[1]);
    // The ready lock is held again only once the restarted kindler is up, so waiting on it orders
    // the pid lookup after the restart.
    ASSERT_TRUE(ServiceHarness::waitLockHeld(e2e::kKindlerReadyLock, kBootTimeoutMs));
    pid_t restarted = onlyKindler();
    ASSERT_GT(restarted, 0);
    EXPECT_NE(kindler, restarted);

    ASSERT_TRUE(harness_.signal(SIGUSR1));
    EXPECT_EQ(0, harness_.waitExit(kBootTimeoutMs)) << harness_.log();
    // Stopping also releases the start-exit lock the service held while running.
    expectNoKindlerLeft({restarted});
    EXPECT_TRUE(ServiceHarness::isLockFree(e2e::kKindlerStartExitLock));
}

// With debug_service false the kindler gets --silent before -c, on the first launch and on the
// restart after SIGTERM; the ready line is not logged, so readiness is judged by the service's
// ready lock.
TEST_F(DaemonBootTest, QuietServiceStartsKindlerSilentAlsoOnRestart) {
    harness_.writeServiceConfig(bootServiceConfig(false, 5));
    std::string boot = bootConfig("quiet.boot");
    ASSERT_TRUE(harness_.start({"--boot-config", boot}));
    ASSERT_TRUE(ServiceHarness::waitLockHeld(e2e::kServiceReadyLock, kBootTimeoutMs)) << harness_.log();

    pid_t kindler = onlyKindler();
    ASSERT_GT(kindler, 0);
    ASSERT_EQ(0, kill(kindler, SIGTERM));
    auto lines = waitArgvLines(2);
    ASSERT_EQ(2u, lines.size());
    EXPECT_EQ("--auxiliary --silent -c " + boot, lines[0]);
    EXPECT_EQ("--auxiliary --silent -c " + boot + " --recover", lines[1]);

    ASSERT_TRUE(harness_.signal(SIGUSR1));
    EXPECT_EQ(0, harness_.waitExit(kBootTimeoutMs));
    EXPECT_EQ(std::string::npos, harness_.log().find(kServiceReadyLine)) << "nothing is logged when quiet";
    // The pids are looked up after the service has exited, so any kindler still running is the one
    // waited for.
    expectNoKindlerLeft(harness_.findProcesses("kindler"));
}

// recover_exit_status=2 makes the recovered kindler exit with status 2 after 300 ms; the service
// then stops as on SIGUSR1 with status 0, and the argv log holds exactly two launches, no third.
TEST_F(DaemonBootTest, RecoveredKindlerExitingWithStatus2StopsTheService) {
    harness_.writeServiceConfig(bootServiceConfig(true, 5));
    std::string boot = bootConfig("recover.boot", "recover_exit_after_ms=300\nrecover_exit_status=2\n");
    ASSERT_TRUE(harness_.start({"--boot-config", boot}));
    ASSERT_TRUE(harness_.waitForLog(kServiceReadyLine, kBootTimeoutMs)) << harness_.log();

    pid_t kindler = onlyKindler();
    ASSERT_GT(kindler, 0);
    ASSERT_EQ(0, kill(kindler, SIGKILL));
    EXPECT_EQ(0, harness_.waitExit(kBootTimeoutMs)) << harness_.log();
    EXPECT_NE(std::string::npos, harness_.log().find("RECEIVE USER1 SIGNAL, EXIT SERVICE"));
    EXPECT_NE(std::string::npos, harness_.log().find("SERVICE EXITS QUIETLY, GOODBYE!"));
    EXPECT_EQ(2u, readLines(argvLog_).size());
    expectNoKindlerLeft({kindler});
    EXPECT_TRUE(ServiceHarness::isLockFree(e2e::kServiceAliveLock));
}

// A one-second readiness timeout with never_ready=1: the start ends with status 255, no ready
// line, and no kindler or kindler lock left behind.
TEST_F(DaemonBootTest, KindlerNeverReadyFailsTheStartAfterTheTimeout) {
    harness_.writeServiceConfig(bootServiceConfig(true, 1));
    std::string boot = bootConfig("never.boot", "never_ready=1\n");
    ASSERT_TRUE(harness_.start({"--boot-config", boot}));

    // The failed lock is held for a moment before the exit.
    EXPECT_TRUE(ServiceHarness::waitLockHeld(e2e::kServiceFailedLock, kBootTimeoutMs));
    EXPECT_EQ(255, harness_.waitExit(kBootTimeoutMs));
    std::string log = harness_.log();
    EXPECT_NE(std::string::npos,
              log.find("Error: Service wait Kindler to get ready failed due to timeout after 1 seconds."))
        << log;
    EXPECT_NE(std::string::npos, log.find("Error: Failed to start kindler"));
    EXPECT_NE(std::string::npos, log.find("Error: Start Service failed due to kindler failure"));
    EXPECT_EQ(std::string::npos, log.find(kServiceReadyLine));
    // An empty list: no kindler pid was taken here, so only the by-name and lock checks run.
    expectNoKindlerLeft({});
    EXPECT_TRUE(ServiceHarness::isLockFree(e2e::kServiceFailedLock));
    EXPECT_TRUE(ServiceHarness::isLockFree(e2e::kKindlerStartExitLock));
}

// The same harness starts twice: first with the kindler program present but not executable (mode
// 0644), then with it deleted; both must end with 255 and the same "Cannot find" message, and
// start no kindler.
TEST_F(DaemonBootTest, MissingOrNonExecutableKindlerFailsTheStart) {
    const std::string program = harness_.path("bin/kindler");
    for (bool remove : {false, true}) {
        if (remove) {
            ASSERT_EQ(0, unlink(program.c_str()));
        } else {
            ASSERT_EQ(0, chmod(program.c_str(), 0644));
        }
        harness_.writeServiceConfig(bootServiceConfig(true, 1));
        ASSERT_TRUE(harness_.start({}));
        EXPECT_EQ(255, harness_.waitExit(kBootTimeoutMs)) << harness_.log();
        std::string log = harness_.log();
        EXPECT_NE(std::string::npos, log.find("Error: Cannot find kindler program: " + program + ".")) << log;
        EXPECT_NE(std::string::npos, log.find("Error: Start Service failed due to kindler failure"));
        EXPECT_TRUE(harness_.findProcesses("kindler").empty());
    }
}

// A kindler spawned by the test itself holds the ready lock first; the service must end it and
// launch its own, and waitChild returning other than -1 shows the leftover ended.
TEST_F(DaemonBootTest, LeftoverKindlerIsReplacedByTheServicesOwn) {
    pid_t leftover = harness_.spawn("kindler", {});
    ASSERT_GT(leftover, 0);
    ASSERT_TRUE(ServiceHarness::waitLockHeld(e2e::kKindlerReadyLock, kBootTimeoutMs));

    harness_.writeServiceConfig(bootServiceConfig(true, 5));
    ASSERT_TRUE(harness_.start({}));
    ASSERT_TRUE(harness_.waitForLog(kServiceReadyLine, kBootTimeoutMs)) << harness_.log();
    EXPECT_NE(-1, ServiceHarness::waitChild(leftover, kBootTimeoutMs)) << "the leftover was not stopped";

    pid_t kindler = onlyKindler();
    ASSERT_GT(kindler, 0);
    EXPECT_EQ(harness_.pid(), ServiceHarness::parentOf(kindler));
    // Without any --boot-config the command line is the program and --auxiliary alone.
    EXPECT_EQ((std::vector<std::string>{harness_.path("bin/kindler"), "--auxiliary"}),
              ServiceHarness::commandLineOf(kindler))
        << "no boot config: neither -c nor files";

    ASSERT_TRUE(harness_.signal(SIGUSR1));
    EXPECT_EQ(0, harness_.waitExit(kBootTimeoutMs));
    expectNoKindlerLeft({kindler});
}

// The stand-in kindler shares fixed lock paths in /var/tmp: a symbolic link
// planted there must not make it create or lock another file.
TEST_F(DaemonBootTest, StandInKindlerRefusesASymlinkedLockFile) {
    E2E_NEEDS_OWN_VAR_TMP(e2e::kKindlerAliveLock);
    const std::string target = harness_.path("planted_target");
    // The link at the alive-lock path points at a file that does not exist; if the kindler
    // followed it, the target would appear and lstat would succeed.
    ASSERT_EQ(0, symlink(target.c_str(), e2e::kKindlerAliveLock));
    pid_t kindler = harness_.spawn("kindler", {});
    ASSERT_GT(kindler, 0);
    // The kindler must exit with status 1 instead of taking the lock through the link.
    EXPECT_EQ(1, ServiceHarness::waitChild(kindler, kBootTimeoutMs)) << harness_.log();
    struct stat st;
    EXPECT_NE(0, lstat(target.c_str(), &st)) << "the link was followed";
    // Removes the planted link so later tests find the alive-lock path as SetUp expects it.
    unlink(e2e::kKindlerAliveLock);
}

}  // namespace
