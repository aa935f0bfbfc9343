// Start-up, single instance, background start and SIGUSR1 shutdown of the
// installed vexadaemon on simulated devices.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "tests/e2e/support/ServiceHarness.h"

namespace {

using e2e::ServiceHarness;

const int kTimeoutMs = 30000;
const char* const kReady = "SERVICE IS READY ...";

const char* const kServiceLocks[] = {e2e::kServiceAliveLock, e2e::kServiceReadyLock, e2e::kServiceFailedLock,
                                     e2e::kStartExitLock};

class DaemonLifecycleTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(harness_.ok()) << harness_.setupError();
        ASSERT_TRUE(ServiceHarness::isLockFree(e2e::kServiceAliveLock)) << "another service is running";
        harness_.writeServiceConfig(e2e::simulatedDeviceConfig());
    }

    void startReady() {
        ASSERT_TRUE(harness_.start({}));
        ASSERT_TRUE(harness_.waitForLog(kReady, kTimeoutMs)) << harness_.log();
    }

    void stopWithSigusr1AndExpectCleanExit() {
        ASSERT_TRUE(harness_.signal(SIGUSR1));
        EXPECT_EQ(0, harness_.waitExit(kTimeoutMs)) << harness_.log();
        std::string log = harness_.log();
        EXPECT_NE(std::string::npos, log.find("RECEIVE USER1 SIGNAL, EXIT SERVICE")) << log;
        EXPECT_NE(std::string::npos, log.find("Info: VEXA Service stops normally."));
        EXPECT_NE(std::string::npos, log.find("SERVICE EXITS QUIETLY, GOODBYE!"));
        for (const char* lock : kServiceLocks)
            EXPECT_TRUE(ServiceHarness::isLockFree(lock)) << lock;
    }

    ServiceHarness harness_;
};

TEST_F(DaemonLifecycleTest, ReadyServiceHoldsLocksAndStopsOnSigusr1) {
    startReady();
    EXPECT_FALSE(ServiceHarness::isLockFree(e2e::kServiceAliveLock));
    // Taken right after the ready line.
    EXPECT_TRUE(ServiceHarness::waitLockHeld(e2e::kServiceReadyLock, kTimeoutMs));
    EXPECT_TRUE(ServiceHarness::isLockFree(e2e::kServiceFailedLock));
    EXPECT_TRUE(ServiceHarness::isLockFree(e2e::kStartExitLock));

    struct group* users = getgrnam("users");
    ASSERT_NE(nullptr, users);
    for (const char* lock : kServiceLocks) {
        struct stat st;
        ASSERT_EQ(0, stat(lock, &st)) << lock;
        EXPECT_EQ(0660u, st.st_mode & 07777) << lock;
        EXPECT_EQ(users->gr_gid, st.st_gid) << lock;
    }
    EXPECT_NE(std::string::npos, harness_.log().find("## VEXA_INSTALL_DIR: " + harness_.root()));
    EXPECT_TRUE(harness_.findProcesses("kindler").empty()) << "simulated devices need no kindler";

    stopWithSigusr1AndExpectCleanExit();
    EXPECT_EQ(1, harness_.countInLog("RECEIVE USER1 SIGNAL, EXIT SERVICE"));
}

TEST_F(DaemonLifecycleTest, SecondInstanceRefusesAndLeavesFirstUntouched) {
    startReady();
    ASSERT_TRUE(ServiceHarness::waitLockHeld(e2e::kServiceReadyLock, kTimeoutMs));

    ServiceHarness second;
    ASSERT_TRUE(second.ok());
    second.writeServiceConfig(e2e::simulatedDeviceConfig());
    e2e::RunResult r = second.run({}, kTimeoutMs);
    EXPECT_EQ(255, r.status);
    EXPECT_NE(std::string::npos, r.output.find("## Vexa service is already running.")) << r.output;
    EXPECT_EQ(std::string::npos, r.output.find(kReady));

    EXPECT_FALSE(ServiceHarness::isLockFree(e2e::kServiceAliveLock));
    EXPECT_FALSE(ServiceHarness::isLockFree(e2e::kServiceReadyLock));
    stopWithSigusr1AndExpectCleanExit();
}

// Something at a socket path the service cannot remove (a directory, which
// not even root unlinks): the start fails before anything serves, saying
// which path and why at error level, and is not called a normal stop.
TEST_F(DaemonLifecycleTest, UnusableSocketPathFailsTheStartSayingWhy) {
    for (const char* path : {"/var/tmp/vexa_sockets/vexa_service.sock", "/var/tmp/vexa_sockets/vexa_snapshot.sock"}) {
        SCOPED_TRACE(path);
        ServiceHarness harness;
        ASSERT_TRUE(harness.ok());
        harness.writeServiceConfig(e2e::simulatedDeviceConfig());
        unlink(path);
        mkdir("/var/tmp/vexa_sockets", 0770);
        ASSERT_EQ(0, mkdir(path, 0755));
        e2e::RunResult r = harness.run({}, kTimeoutMs);
        rmdir(path);
        EXPECT_EQ(255, r.status) << r.output;
        const size_t reason = r.output.find(std::string("Error: Socket ") + path);
        ASSERT_NE(std::string::npos, reason) << r.output;
        const size_t lineStart = r.output.rfind('\n', reason) + 1;
        EXPECT_NE(std::string::npos, r.output.substr(lineStart, reason - lineStart).find("]ERROR[")) << r.output;
        EXPECT_EQ(std::string::npos, r.output.find("Please remove /var/tmp/vexa_*")) << r.output;
        EXPECT_EQ(std::string::npos, r.output.find("stops normally")) << r.output;
        EXPECT_EQ(std::string::npos, r.output.find(kReady)) << r.output;
    }
}

TEST_F(DaemonLifecycleTest, BackgroundStartLeavesAServiceWithoutDaemonOption) {
    const std::string extra =
        harness_.writeFile("extra.config", "{ \"service_settings\": { \"max_graph_number\": 5 } }");
    e2e::RunResult first = harness_.run({"-d", "-c", extra, "--daemon"}, kTimeoutMs);
    EXPECT_EQ(0, first.status) << first.output;

    ASSERT_TRUE(harness_.waitForLog(kReady, kTimeoutMs)) << harness_.log();
    std::vector<pid_t> services = harness_.findProcesses("vexadaemon");
    ASSERT_EQ(1u, services.size());
    std::vector<std::string> args = ServiceHarness::commandLineOf(services[0]);
    EXPECT_EQ((std::vector<std::string>{harness_.path("bin/vexadaemon"), "-c", extra}), args);
    EXPECT_NE(std::string::npos, harness_.log().find("Config file '" + extra + "' has been loaded"));

    ASSERT_EQ(0, kill(services[0], SIGUSR1));
    EXPECT_TRUE(ServiceHarness::waitProcessGone(services[0], kTimeoutMs));
    EXPECT_TRUE(harness_.waitForLog("SERVICE EXITS QUIETLY, GOODBYE!", kTimeoutMs)) << harness_.log();
    for (const char* lock : kServiceLocks)
        EXPECT_TRUE(ServiceHarness::isLockFree(lock)) << lock;
}

// A client that is starting a service holds the start-exit lock; the old
// service must not end under it.
TEST_F(DaemonLifecycleTest, Sigusr1WaitsForAStartingClientBeforeExiting) {
    startReady();
    int fd = open(e2e::kStartExitLock, O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(0, flock(fd, LOCK_EX | LOCK_NB));

    ASSERT_TRUE(harness_.signal(SIGUSR1));
    EXPECT_TRUE(harness_.waitForLog("RECEIVE USER1 SIGNAL, EXIT SERVICE", kTimeoutMs));
    EXPECT_EQ(-1, harness_.waitExit(500)) << "ended while a client held the start-exit lock";
    EXPECT_EQ(std::string::npos, harness_.log().find("Info: VEXA Service stops normally."));

    close(fd);
    EXPECT_EQ(0, harness_.waitExit(kTimeoutMs)) << harness_.log();
    EXPECT_NE(std::string::npos, harness_.log().find("SERVICE EXITS QUIETLY, GOODBYE!"));
    for (const char* lock : kServiceLocks)
        EXPECT_TRUE(ServiceHarness::isLockFree(lock)) << lock;
}

TEST_F(DaemonLifecycleTest, SilentServiceLogsNothingButStillTakesReadyLock) {
    harness_.writeServiceConfig(
        "{ \"fake_device_settings\": { \"enable_fake_device\": true },"
        "  \"debug_settings\": { \"debug_service\": false } }");
    ASSERT_TRUE(harness_.start({}));
    ASSERT_TRUE(ServiceHarness::waitLockHeld(e2e::kServiceReadyLock, kTimeoutMs)) << harness_.log();
    ASSERT_TRUE(harness_.signal(SIGUSR1));
    EXPECT_EQ(0, harness_.waitExit(kTimeoutMs));
    EXPECT_EQ(std::string::npos, harness_.log().find(kReady)) << harness_.log();
    EXPECT_EQ(std::string::npos, harness_.log().find("GOODBYE")) << harness_.log();
}

// A settings file named on the command line is wanted: one that cannot be
// read or parsed ends the start, with the failed lock signalled, instead of
// a service that runs on other settings than asked for.
TEST_F(DaemonLifecycleTest, AnUnusableCommandLineConfigFileFailsTheStart) {
    const struct {
        const char* what;
        std::string path;
        const char* reason;
    } cases[] = {
        {"missing", harness_.path("no-such.config"), "is not exist"},
        {"not JSON", harness_.writeFile("garbage.config", "service_settings = 3\n"), "is not in json format"},
        {"nested a million levels", harness_.writeFile("deep.config", std::string(1000000, '[')),
         "deeper than 32 levels"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(harness_.start({"-c", c.path}));
        EXPECT_TRUE(ServiceHarness::waitLockHeld(e2e::kServiceFailedLock, kTimeoutMs)) << harness_.log();
        EXPECT_EQ(255, harness_.waitExit(kTimeoutMs)) << harness_.log();
        const std::string log = harness_.log();
        EXPECT_NE(std::string::npos, log.find("## Error: config file '" + c.path +
                                              "' given on the command line cannot be used; the service does not "
                                              "start."))
            << log;
        EXPECT_NE(std::string::npos, log.find(c.reason)) << log;
        EXPECT_EQ(std::string::npos, log.find(kReady)) << log;
        for (const char* lock : kServiceLocks)
            EXPECT_TRUE(ServiceHarness::isLockFree(lock)) << lock;
    }
}

}  // namespace
