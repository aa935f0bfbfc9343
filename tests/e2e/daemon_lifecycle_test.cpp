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
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>

#include "tests/e2e/support/ChildProcess.h"
#include "tests/e2e/support/ServiceHarness.h"
#include "tests/e2e/support/ThrowawayUsers.h"

namespace {

using e2e::kServiceReadyLine;
using e2e::ServiceHarness;

// Upper bound for every wait here; the one shorter wait is the 500 ms during which the service
// must still be running.
const int kLifecycleTimeoutMs = 30000;

// The four lock files the service creates; after any clean stop each must be free, and while the
// service is ready each must exist with mode 0660 and the service's group.
const char* const kServiceLocks[] = {e2e::kServiceAliveLock, e2e::kServiceReadyLock, e2e::kServiceFailedLock,
                                     e2e::kStartExitLock};

// SetUp writes simulated-device settings, so no kindler is needed; tests wanting other settings
// overwrite them before starting.
class DaemonLifecycleTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(harness_.ok()) << harness_.setupError();
        ASSERT_TRUE(ServiceHarness::isLockFree(e2e::kServiceAliveLock)) << "another service is running";
        harness_.writeServiceConfig(e2e::simulatedDeviceConfig());
    }

    // A failed ASSERT inside this helper ends only the helper, not the test, so callers go on to
    // later checks even if the start failed.
    void startReady() {
        ASSERT_TRUE(harness_.start({}));
        ASSERT_TRUE(harness_.waitForLog(kServiceReadyLine, kLifecycleTimeoutMs)) << harness_.log();
    }

    // Checks a whole clean stop: exit status 0, the signal, normal-stop and goodbye lines, and
    // every service lock released.
    void stopWithSigusr1AndExpectCleanExit() {
        ASSERT_TRUE(harness_.signal(SIGUSR1));
        EXPECT_EQ(0, harness_.waitExit(kLifecycleTimeoutMs)) << harness_.log();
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
    EXPECT_TRUE(ServiceHarness::waitLockHeld(e2e::kServiceReadyLock, kLifecycleTimeoutMs));
    EXPECT_TRUE(ServiceHarness::isLockFree(e2e::kServiceFailedLock));
    EXPECT_TRUE(ServiceHarness::isLockFree(e2e::kStartExitLock));

    // The lock files' group is compared with the gid of "users", the group named in the service's
    // security settings; getgrnam gives null when the system has no such group.
    struct group* users = getgrnam("users");
    ASSERT_NE(nullptr, users);
    for (const char* lock : kServiceLocks) {
        struct stat st;
        ASSERT_EQ(0, stat(lock, &st)) << lock;
        // Masking with 07777 keeps the permission bits and drops the file-type bits; 0660 means
        // read-write for owner and group, nothing for others.
        EXPECT_EQ(0660u, st.st_mode & 07777) << lock;
        EXPECT_EQ(users->gr_gid, st.st_gid) << lock;
    }
    EXPECT_NE(std::string::npos, harness_.log().find("## VEXA_INSTALL_DIR: " + harness_.root()));
    EXPECT_TRUE(harness_.findProcesses("kindler").empty()) << "simulated devices need no kindler";

    stopWithSigusr1AndExpectCleanExit();
    // Exactly one signal line shows the single SIGUSR1 was handled once.
    EXPECT_EQ(1, harness_.countInLog("RECEIVE USER1 SIGNAL, EXIT SERVICE"));
}

// A second harness with its own root runs the service in the foreground; it must end with 255 on
// finding the alive lock held, and leave the first service's locks held.
TEST_F(DaemonLifecycleTest, SecondInstanceRefusesAndLeavesFirstUntouched) {
    startReady();
    // Waiting for the ready lock makes sure the first service has taken all its locks before the
    // second one tries.
    ASSERT_TRUE(ServiceHarness::waitLockHeld(e2e::kServiceReadyLock, kLifecycleTimeoutMs));

    ServiceHarness second;
    ASSERT_TRUE(second.ok());
    second.writeServiceConfig(e2e::simulatedDeviceConfig());
    e2e::RunResult r = second.run({}, kLifecycleTimeoutMs);
    EXPECT_EQ(255, r.status);
    EXPECT_NE(std::string::npos, r.output.find("## Vexa service is already running.")) << r.output;
    EXPECT_EQ(std::string::npos, r.output.find(kServiceReadyLine));

    EXPECT_FALSE(ServiceHarness::isLockFree(e2e::kServiceAliveLock));
    EXPECT_FALSE(ServiceHarness::isLockFree(e2e::kServiceReadyLock));
    stopWithSigusr1AndExpectCleanExit();
}

// Something planted at a socket path (a directory, one that is not empty,
// a link to a file elsewhere): the service clears the name without following
// the link, starts and listens there.
TEST_F(DaemonLifecycleTest, PlantedSocketPathIsClearedAndTheServiceStarts) {
    // Each plant puts something at `path`; `target` is used only by the link case.
    struct Plant {
        const char* label;
        std::function<bool(const std::string& path, const std::string& target)> plant;
    };
    const Plant plants[] = {
        {"empty directory", [](const std::string& p, const std::string&) { return mkdir(p.c_str(), 0755) == 0; }},
        {"directory with a file",
         [](const std::string& p, const std::string&) {
             // open's descriptor goes straight to close, so this is true only when mkdir, open and
             // close all succeed; a failed open makes close(-1) fail.
             return mkdir(p.c_str(), 0755) == 0 && close(open((p + "/kept").c_str(), O_CREAT | O_WRONLY, 0600)) == 0;
         }},
        {"link to a file elsewhere",
         [](const std::string& p, const std::string& target) { return symlink(target.c_str(), p.c_str()) == 0; }},
    };
    // Six cases, each socket path with each plant, every one with a fresh harness.
    for (const char* path : {"/var/tmp/vexa_sockets/vexa_service.sock", "/var/tmp/vexa_sockets/vexa_snapshot.sock"}) {
        for (const Plant& plant : plants) {
            SCOPED_TRACE(std::string(path) + ": " + plant.label);
            ServiceHarness harness;
            ASSERT_TRUE(harness.ok());
            harness.writeServiceConfig(e2e::simulatedDeviceConfig());
            const std::string target = harness.writeFile("elsewhere.txt", "untouched");
            // Clears what the previous case left at the path; mkdir recreates the directory if
            // missing, and its failure when the directory exists is ignored.
            unlink(path);
            mkdir("/var/tmp/vexa_sockets", 0770);
            ASSERT_TRUE(plant.plant(path, target));
            ASSERT_TRUE(harness.start({}));
            EXPECT_TRUE(harness.waitForLog(kServiceReadyLine, kLifecycleTimeoutMs)) << harness.log();
            struct stat st;
            // lstat looks at the path itself, so a socket there means the planted link was
            // replaced, not followed.
            ASSERT_EQ(0, lstat(path, &st));
            EXPECT_TRUE(S_ISSOCK(st.st_mode));
            std::ifstream kept(target);
            // The target still reading "untouched" shows nothing was written through the link.
            EXPECT_EQ("untouched", std::string(std::istreambuf_iterator<char>(kept), {}));
            ASSERT_TRUE(harness.signal(SIGUSR1));
            EXPECT_EQ(0, harness.waitExit(kLifecycleTimeoutMs)) << harness.log();
        }
    }
}

// -d and --daemon both ask for a background start; the first process must end with 0, and the
// background copy's command line keeps -c extra but neither daemon option, so it does not start
// yet another copy.
TEST_F(DaemonLifecycleTest, BackgroundStartLeavesAServiceWithoutDaemonOption) {
    const std::string extra =
        harness_.writeFile("extra.config", "{ \"service_settings\": { \"max_graph_number\": 5 } }");
    e2e::RunResult first = harness_.run({"-d", "-c", extra, "--daemon"}, kLifecycleTimeoutMs);
    EXPECT_EQ(0, first.status) << first.output;

    ASSERT_TRUE(harness_.waitForLog(kServiceReadyLine, kLifecycleTimeoutMs)) << harness_.log();
    // Exactly one vexadaemon process: the first process has ended and only the background copy
    // runs.
    std::vector<pid_t> services = harness_.findProcesses("vexadaemon");
    ASSERT_EQ(1u, services.size());
    std::vector<std::string> args = ServiceHarness::commandLineOf(services[0]);
    EXPECT_EQ((std::vector<std::string>{harness_.path("bin/vexadaemon"), "-c", extra}), args);
    EXPECT_NE(std::string::npos, harness_.log().find("Config file '" + extra + "' has been loaded"));

    // The background service is not the harness's child, so it is signalled by pid and waited on
    // with waitProcessGone instead of waitExit.
    ASSERT_EQ(0, kill(services[0], SIGUSR1));
    EXPECT_TRUE(ServiceHarness::waitProcessGone(services[0], kLifecycleTimeoutMs));
    EXPECT_TRUE(harness_.waitForLog("SERVICE EXITS QUIETLY, GOODBYE!", kLifecycleTimeoutMs)) << harness_.log();
    for (const char* lock : kServiceLocks)
        EXPECT_TRUE(ServiceHarness::isLockFree(lock)) << lock;
}

// A client that is starting a service holds the start-exit lock; the old
// service must not end under it.
TEST_F(DaemonLifecycleTest, Sigusr1WaitsForAStartingClientBeforeExiting) {
    startReady();
    // flock needs no write access, so a read-only descriptor is enough to take the lock.
    int fd = open(e2e::kStartExitLock, O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // Exclusive and non-blocking: it fails at once if the ready service still holds the start-exit
    // lock.
    ASSERT_EQ(0, flock(fd, LOCK_EX | LOCK_NB));

    ASSERT_TRUE(harness_.signal(SIGUSR1));
    EXPECT_TRUE(harness_.waitForLog("RECEIVE USER1 SIGNAL, EXIT SERVICE", kLifecycleTimeoutMs));
    // waitExit(500) gives -1 while the process is still running after 500 ms.
    EXPECT_EQ(-1, harness_.waitExit(500)) << "ended while a client held the start-exit lock";
    EXPECT_EQ(std::string::npos, harness_.log().find("Info: VEXA Service stops normally."));

    // Closing the only descriptor releases the flock, which lets the service finish its stop.
    close(fd);
    EXPECT_EQ(0, harness_.waitExit(kLifecycleTimeoutMs)) << harness_.log();
    EXPECT_NE(std::string::npos, harness_.log().find("SERVICE EXITS QUIETLY, GOODBYE!"));
    for (const char* lock : kServiceLocks)
        EXPECT_TRUE(ServiceHarness::isLockFree(lock)) << lock;
}

// Any process that may open the start-exit lock file can hold it for ever:
// root, or a member of the service's group. A stop asked for (SIGUSR1)
// waits a few seconds for it, as for a starting client, then ends the
// service all the same with status 0, naming the holder.
struct StartExitHolderRow {
    // Printed as the parameter and used as the suffix of each test name.
    const char* name;
    // True: the holder runs as a member of a throwaway group the service's settings name; false:
    // it runs as the test's own user, root.
    bool member;
};

// gtest finds PrintTo by argument-dependent lookup when printing a parameter; only the name is
// shown.
void PrintTo(const StartExitHolderRow& row, std::ostream* out) {
    *out << row.name;
}

class Sigusr1PastStartExitHolderTest : public DaemonLifecycleTest,
                                       public testing::WithParamInterface<StartExitHolderRow> {};

TEST_P(Sigusr1PastStartExitHolderTest, Sigusr1EndsTheServiceWhileTheStartExitLockIsHeldForGood) {
    std::unique_ptr<e2e::ThrowawayUsers> users;
    std::string config = e2e::simulatedDeviceConfig();
    if (GetParam().member) {
        users.reset(new e2e::ThrowawayUsers);
        if (!users->ok())
            GTEST_SKIP() << "no throwaway users: " << users->why();
        const std::string group = "\"users\"";
        // Replaces the quoted "users" in the settings with the throwaway group, so the lock files
        // get that group and the member can open them.
        config.replace(config.find(group), group.size(), "\"" + users->group() + "\"");
    }
    harness_.writeServiceConfig(config);
    startReady();

    int told[2];
    // The pipe carries one byte from holder to test: 'L' once the lock is held, 'F' when open or
    // flock failed.
    ASSERT_EQ(0, pipe2(told, O_CLOEXEC));
    // Runs in the child: closes the read end, reports, and after 'L' pauses for ever so the lock
    // stays held until the test kills it; returns 1 on failure.
    const std::function<int()> hold = [&] {
        close(told[0]);
        const int fd = open(e2e::kStartExitLock, O_RDONLY | O_CLOEXEC);
        const char byte = fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0 ? 'L' : 'F';
        if (write(told[1], &byte, 1) != 1 || byte != 'L')
            return 1;
        for (;;)
            pause();
    };
    const pid_t holder = GetParam().member ? e2e::ThrowawayUsers::runAs(users->memberA(), hold) : e2e::forkChild(hold);
    // The parent closes its write end so that read returns 0 instead of blocking if the holder
    // dies without writing.
    close(told[1]);
    char byte = 0;
    const bool held = holder > 0 && read(told[0], &byte, 1) == 1 && byte == 'L';
    close(told[0]);

    // SIGUSR1 is sent only while the lock is held; otherwise status stays -1 and the ASSERT below
    // reports the cause.
    const bool signalled = held && harness_.signal(SIGUSR1);
    const int status = signalled ? harness_.waitExit(kLifecycleTimeoutMs) : -1;
    // The holder is killed and reaped before any ASSERT, so a failed check cannot leave it holding
    // the lock for later tests.
    if (holder > 0) {
        kill(holder, SIGKILL);
        waitpid(holder, nullptr, 0);
    }
    ASSERT_TRUE(held) << "the holder could not take the start-exit lock";
    const std::string log = harness_.log();
    EXPECT_EQ(0, status) << "the service did not end while the start-exit lock was held\n" << log;
    EXPECT_NE(std::string::npos, log.find("RECEIVE USER1 SIGNAL, EXIT SERVICE")) << log;
    // The log must name the lock path, the holder's pid and program, then its user, and say the
    // service stops without the lock.
    EXPECT_NE(std::string::npos, log.find(std::string("Lock StartExitMutex:") + e2e::kStartExitLock +
                                          " is held by process " + std::to_string(holder) + " (program "))
        << log;
    const std::string user = GetParam().member ? users->memberA().name : std::string("root");
    EXPECT_NE(std::string::npos, log.find("user " + user + " (")) << log;
    EXPECT_NE(std::string::npos, log.find("the service stops without it")) << log;
    EXPECT_NE(std::string::npos, log.find("SERVICE EXITS QUIETLY, GOODBYE!")) << log;
    for (const char* lock : {e2e::kServiceAliveLock, e2e::kServiceReadyLock, e2e::kServiceFailedLock})
        EXPECT_TRUE(ServiceHarness::isLockFree(lock)) << lock;
}

// The third argument names each instance from row.name, so the two runs end in Root and Member.
INSTANTIATE_TEST_SUITE_P(Holder, Sigusr1PastStartExitHolderTest,
                         testing::Values(StartExitHolderRow{"Root", false}, StartExitHolderRow{"Member", true}),
                         [](const testing::TestParamInfo<StartExitHolderRow>& row) { return row.param.name; });

// These settings replace SetUp's wholly; with debug_service false neither the ready nor the
// goodbye line is logged, so the ready lock is the only sign of readiness.
TEST_F(DaemonLifecycleTest, SilentServiceLogsNothingButStillTakesReadyLock) {
    harness_.writeServiceConfig(
        "{ \"fake_device_settings\": { \"enable_fake_device\": true },"
        "  \"debug_settings\": { \"debug_service\": false } }");
    ASSERT_TRUE(harness_.start({}));
    ASSERT_TRUE(ServiceHarness::waitLockHeld(e2e::kServiceReadyLock, kLifecycleTimeoutMs)) << harness_.log();
    ASSERT_TRUE(harness_.signal(SIGUSR1));
    EXPECT_EQ(0, harness_.waitExit(kLifecycleTimeoutMs));
    EXPECT_EQ(std::string::npos, harness_.log().find(kServiceReadyLine)) << harness_.log();
    EXPECT_EQ(std::string::npos, harness_.log().find("GOODBYE")) << harness_.log();
}

// A settings file named on the command line is wanted: one that cannot be
// read or parsed ends the start, with the failed lock signalled, instead of
// a service that runs on other settings than asked for.
TEST_F(DaemonLifecycleTest, AnUnusableCommandLineConfigFileFailsTheStart) {
    // Each case: a label for the trace, the -c path, and the reason text the log must hold.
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
    // One harness starts the service three times; each run must have ended before the next start.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(harness_.start({"-c", c.path}));
        // The failed lock is held only briefly before the exit, so it must be waited for before
        // waitExit.
        EXPECT_TRUE(ServiceHarness::waitLockHeld(e2e::kServiceFailedLock, kLifecycleTimeoutMs)) << harness_.log();
        EXPECT_EQ(255, harness_.waitExit(kLifecycleTimeoutMs)) << harness_.log();
        const std::string log = harness_.log();
        EXPECT_NE(std::string::npos, log.find("## Error: config file '" + c.path +
                                              "' given on the command line cannot be used; the service does not "
                                              "start."))
            << log;
        EXPECT_NE(std::string::npos, log.find(c.reason)) << log;
        EXPECT_EQ(std::string::npos, log.find(kServiceReadyLine)) << log;
        for (const char* lock : kServiceLocks)
            EXPECT_TRUE(ServiceHarness::isLockFree(lock)) << lock;
    }
}

}  // namespace
