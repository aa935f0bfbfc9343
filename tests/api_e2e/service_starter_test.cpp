// The client library's start of the installed vexadaemon through the lock
// files, as an application process would do it.
#include "api/src/ServiceStarter.h"

#include "vexa/VexaClient.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <regex>
#include <fstream>
#include <string>
#include <vector>

#include "tests/api_e2e/support/ClientEnvironment.h"
#include "tests/api_e2e/support/OutputText.h"
#include "tests/common/IonInferTask.h"
#include "tests/common/RawClient.h"
#include "tests/common/SendDescriptors.h"
#include "tests/common/ShellCommand.h"
#include "tests/common/TestWait.h"
#include "tests/e2e/support/ChildProcess.h"
#include "tests/e2e/support/OwnPidNamespace.h"
#include "tests/e2e/support/ServiceHarness.h"
#include "tests/e2e/support/ThrowawayUsers.h"
#include "utils/GlobalMutex.h"
#include "utils/LockHolder.h"

namespace {

using e2e::ServiceHarness;
using e2e::ThrowawayUsers;
using vexa::ServiceStarter;
using vexa::Singleton;
using vexa_api_e2e::ClientEnvironment;

const int kStarterTimeoutMs = 30000;
using vexa_api_e2e::kNotRunning;
const char* const kWaiting = "Info: Waiting for VEXA Service getting ready ...";
const char* const kRunning = "Info: Found VEXA Service is running.";
const char* const kFailedToStart = "Error: Failed to start VEXA Service";

bool bootService() {
    return Singleton<ServiceStarter>::instance()->bootService();
}

// Boots with the process's output captured.
bool bootCaptured(ClientEnvironment& env) {
    bool booted = false;
    env.captured([&] { booted = bootService(); });
    return booted;
}

bool allLocksFree() {
    for (const char* lock :
         {e2e::kServiceAliveLock, e2e::kServiceReadyLock, e2e::kServiceFailedLock, e2e::kStartExitLock}) {
        if (!ServiceHarness::isLockFree(lock))
            return false;
    }
    return true;
}

// Targets of the process's open descriptors, one per line.
std::string descriptorTargets(pid_t pid) {
    std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    std::string targets;
    for (int fd = 0; fd < 4096; ++fd) {
        char buffer[4096];
        std::string link = dir + "/" + std::to_string(fd);
        ssize_t n = readlink(link.c_str(), buffer, sizeof(buffer) - 1);
        if (n > 0)
            targets += std::to_string(fd) + " " + std::string(buffer, static_cast<size_t>(n)) + "\n";
    }
    return targets;
}

const uid_t kNobody = 65534;
const char* const kSocketDirectory = "/var/tmp/vexa_sockets";
using vexa_test::kServiceSocket;
// The name /proc gives a process of the service's program.
const char* const kServiceName = "vexadaemon";

// Listens on the service's socket path; the listening descriptor, -1 on
// failure.
int listenAtServiceSocket() {
    unlink(kServiceSocket);
    return e2e::listenAt(kServiceSocket);
}

// A process of user nobody posing as the service (by its name too) while none
// runs: it owns the four lock files (anyone may create them in /var/tmp),
// holds the alive and ready locks and listens on the service's socket. Its
// files go with it.
class ForgedService {
public:
    ForgedService() {
        pid_ = e2e::startHolder([this] {
            prctl(PR_SET_NAME, kServiceName);
            int held[2] = {-1, -1};
            for (const char* path : kLocks) {
                unlink(path);
                int fd = open(path, O_RDONLY | O_CREAT | O_CLOEXEC, 0666);
                if (fd < 0 || fchown(fd, kNobody, kNobody) != 0)
                    return false;
                if (path == e2e::kServiceAliveLock)
                    held[0] = fd;
                if (path == e2e::kServiceReadyLock)
                    held[1] = fd;
            }
            unlink(kServiceSocket);
            mkdir(kSocketDirectory, 0755);
            int listener = socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            std::strncpy(address.sun_path, kServiceSocket, sizeof(address.sun_path) - 1);
            if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
                return false;
            if (chown(kServiceSocket, kNobody, kNobody) != 0)
                return false;
            if (setgid(kNobody) != 0 || setuid(kNobody) != 0)
                return false;
            return flock(held[0], LOCK_EX) == 0 && flock(held[1], LOCK_EX) == 0 && listen(listener, 8) == 0;
        });
        ok_ = pid_ > 0;
    }
    ~ForgedService() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        for (const char* path : kLocks)
            unlink(path);
        unlink(kServiceSocket);
    }
    ForgedService(const ForgedService&) = delete;
    ForgedService& operator=(const ForgedService&) = delete;

    bool ok() const { return ok_; }

private:
    const char* const kLocks[4] = {e2e::kStartExitLock, e2e::kServiceAliveLock, e2e::kServiceReadyLock,
                                   e2e::kServiceFailedLock};
    pid_t pid_ = -1;
    bool ok_ = false;
};

class ServiceStarterTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(env_.ok()) << env_.harness().setupError();
        ASSERT_TRUE(allLocksFree()) << "another service is running";
    }

    struct BootBesideHolder {
        bool booted = false;
        long seconds = 0;
        pid_t holder = -1;
    };
    // Boots while another process holds the start-exit lock for good (it is
    // ended afterwards).
    BootBesideHolder bootWhileStartExitIsHeld() {
        BootBesideHolder boot;
        boot.holder = e2e::startHolder([] { return e2e::holdLocks({e2e::kStartExitLock}); });
        EXPECT_GT(boot.holder, 0);
        if (boot.holder <= 0)
            return boot;
        const auto start = std::chrono::steady_clock::now();
        boot.booted = bootCaptured(env_);
        boot.seconds = static_cast<long>(
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count());
        kill(boot.holder, SIGKILL);
        waitpid(boot.holder, nullptr, 0);
        return boot;
    }

    // A copy of flock(1) under the service's program name, so that /proc
    // tells a process that runs it as the service's: "<it> LOCK COMMAND..."
    // holds the lock while the command runs.
    std::string serviceStandIn() {
        const std::string dir = harness().path("stand-in");
        const std::string program = dir + "/vexadaemon";
        mkdir(dir.c_str(), 0755);
        EXPECT_TRUE(e2e::runProgram({"/bin/cp", "/usr/bin/flock", program}));
        return program;
    }

    ServiceHarness& harness() { return env_.harness(); }
    std::string output() const { return env_.output(); }
    int count(const std::string& text) const { return env_.countInOutput(text); }

    ClientEnvironment env_;
};

// No service: exactly one is started from the installation directory, and
// it inherits none of this process's descriptors.
TEST_F(ServiceStarterTest, StartsTheInstalledServiceWhenNoneRuns) {
    std::string heldPath = harness().writeFile("held", "x");
    int held = open(heldPath.c_str(), O_RDONLY);  // inheritable on purpose
    ASSERT_GE(held, 3);

    ASSERT_TRUE(bootCaptured(env_)) << output();
    close(held);

    EXPECT_EQ(1, count(kNotRunning)) << output();
    EXPECT_EQ(1, count(kWaiting));
    EXPECT_EQ(1, count(kRunning));
    EXPECT_EQ(1, count("SERVICE IS READY ..."));
    std::vector<pid_t> services = harness().findProcesses("vexadaemon");
    ASSERT_EQ(1u, services.size());
    std::vector<std::string> args = ServiceHarness::commandLineOf(services[0]);
    ASSERT_FALSE(args.empty());
    EXPECT_EQ(harness().path("bin/vexadaemon"), args[0]);

    std::string targets = descriptorTargets(services[0]);
    EXPECT_NE(std::string::npos, targets.find("0 /dev/null")) << targets;
    EXPECT_EQ(std::string::npos, targets.find(heldPath)) << targets;

    EXPECT_FALSE(ServiceHarness::isLockFree(e2e::kServiceReadyLock));
    EXPECT_TRUE(ServiceHarness::isLockFree(e2e::kStartExitLock));
    EXPECT_TRUE(ServiceHarness::isLockFree(e2e::kServiceFailedLock));
}

// A service that still held the alive lock when the boot began, and is gone
// before it became ready (killed while starting or while ending), is
// replaced at once rather than waited for until the boot times out. (The
// stand-in runs a program file of the service's name, as the service does.)
TEST_F(ServiceStarterTest, ServiceGoneBeforeReadyIsStartedAgain) {
    const std::string standIn = serviceStandIn();
    pid_t dying = e2e::forkChild([&] {
        execl(standIn.c_str(), standIn.c_str(), e2e::kServiceAliveLock, "sleep", "0.5", static_cast<char*>(nullptr));
        return 127;
    });
    ASSERT_GT(dying, 0);
    ASSERT_TRUE(ServiceHarness::waitLockHeld(e2e::kServiceAliveLock, kStarterTimeoutMs));

    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(bootCaptured(env_)) << output();
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count();
    int status = 0;
    waitpid(dying, &status, 0);
    EXPECT_LT(seconds, 30) << "the boot waited for a service that was gone";
    EXPECT_EQ(1, count(kNotRunning)) << output();
    EXPECT_EQ(1, count(kRunning));
    EXPECT_EQ(1u, harness().findProcesses("vexadaemon").size());
}

// Lock files of a user that is neither root, this user nor the configured
// service user are not taken for the service's: the boot fails naming the
// file and its owner, and nothing is started. Those of the service user are
// used, but a process of that user posing as the service (by its name,
// holding the locks, listening on the socket) is no service: it is named.
TEST_F(ServiceStarterTest, LockFilesOfAnotherUserAreRefused) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to pose as another user";
    struct Case {
        const char* serviceUser;
        std::string line;
    };
    const Case cases[] = {
        {"", std::string("Error: Lock file ") + e2e::kStartExitLock +
                 " is owned by user nobody (65534), which is neither root, this user, the configured service user "
                 "nor a member of group users; an administrator can remove " +
                 e2e::kStartExitLock + ", or start the service as root (" + harness().path("bin/vexadaemon") +
                 " -d), which replaces it."},
        {"nobody", "user nobody (65534)), which is not a VEXA Service"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.serviceUser);
        ForgedService forged;
        ASSERT_TRUE(forged.ok());
        long long before = env_.outputSize();
        bool booted = true;
        env_.captured([&] { booted = Singleton<ServiceStarter>::instance()->bootService(c.serviceUser); });
        std::string text = output().substr(static_cast<size_t>(before));
        EXPECT_FALSE(booted) << text;
        EXPECT_NE(std::string::npos, text.find(c.line)) << text;
        EXPECT_TRUE(harness().findProcesses("vexadaemon").empty());
    }
}

// A service started here that ends before it is ready fails the boot at
// once, whether it got as far as its alive lock or not, rather than after
// the readiness wait's 100 s.
TEST_F(ServiceStarterTest, StartedServiceThatEndsFailsTheBootAtOnce) {
    struct Case {
        const char* label;
        std::string script;
    };
    // A service holding its lock, as /proc tells it.
    const std::string standIn = serviceStandIn();
    const Case cases[] = {
        {"ends_before_its_alive_lock", "#!/bin/sh\nexit 1\n"},
        {"ends_holding_its_alive_lock", "#!/bin/sh\nexec " + standIn + " " + e2e::kServiceAliveLock + " sleep 0.3\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        harness().writeFile("bin/vexadaemon", c.script);
        long long before = env_.outputSize();
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(bootCaptured(env_));
        const auto seconds =
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count();
        std::string text = output().substr(static_cast<size_t>(before));
        EXPECT_NE(std::string::npos, text.find("Error: VEXA Service ended while starting.")) << text;
        EXPECT_NE(std::string::npos, text.find(kFailedToStart)) << text;
        EXPECT_LT(seconds, 30) << "the boot waited for a service that had ended";
        EXPECT_TRUE(vexa_test::eventually([] { return allLocksFree(); }, kStarterTimeoutMs));
    }
}

// A service stopped by a signal (state T) while it starts, its alive lock
// held, fails the boot within seconds, naming the process, rather than
// after the readiness wait's 100 s.
TEST_F(ServiceStarterTest, ServiceStoppedWhileStartingFailsTheBootNamingIt) {
    const std::string standIn = serviceStandIn();
    const std::string pidFile = harness().path("stopped.pid");
    // The stand-in holds the alive lock (its command does not inherit it);
    // the command tells the stand-in's pid and stops it.
    harness().writeFile("bin/vexadaemon", "#!/bin/sh\nexec " + standIn + " -o " + e2e::kServiceAliveLock +
                                              " sh -c 'echo $PPID > " + pidFile + "; kill -STOP $PPID; sleep 60'\n");
    const long long before = env_.outputSize();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(bootCaptured(env_));
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count();
    std::ifstream told(pidFile);
    pid_t stopped = -1;
    told >> stopped;
    ASSERT_GT(stopped, 0);
    kill(stopped, SIGKILL);
    kill(stopped, SIGCONT);
    const std::string text = output().substr(static_cast<size_t>(before));
    EXPECT_NE(std::string::npos, text.find("Error: VEXA Service, process " + std::to_string(stopped) + " (program "))
        << text;
    EXPECT_NE(std::string::npos, text.find("is stopped (state T")) << text;
    EXPECT_LT(seconds, 20) << "the boot waited for a stopped service";
    EXPECT_TRUE(vexa_test::eventually([] { return allLocksFree(); }, kStarterTimeoutMs));
}

// A process holding the start-exit lock for good (any member of the lock
// files' group can) fails the boot after the wait limit, naming the lock
// file and the holder.
TEST_F(ServiceStarterTest, StartExitLockHeldForGoodFailsTheBoot) {
    pid_t holder = e2e::startHolder([] { return e2e::holdLocks({e2e::kStartExitLock}); });
    ASSERT_GT(holder, 0);

    ServiceStarter* starter = Singleton<ServiceStarter>::instance();
    starter->setStartExitWaitLimit(std::chrono::milliseconds(500));
    bool booted = true;
    env_.captured([&] { booted = starter->bootService(); });
    starter->setStartExitWaitLimit(std::chrono::minutes(2));
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);

    EXPECT_FALSE(booted);
    EXPECT_EQ(1, count(std::string("Error: Lock StartExitMutex:") + e2e::kStartExitLock + " is held by process " +
                       std::to_string(holder)))
        << output();
    EXPECT_EQ(1, count(kFailedToStart));
    EXPECT_EQ(0, count(kNotRunning));
    EXPECT_TRUE(harness().findProcesses("vexadaemon").empty());
}

// A service that is ending (alive and ready still held, its socket already
// gone) and lets go of the start-exit lock before the others: the boot waits
// until it has gone and starts a new one instead of reporting one that no
// longer serves. (The stand-in runs a program file of the service's name.)
TEST_F(ServiceStarterTest, EndingServiceWithoutSocketIsReplaced) {
    const std::string standIn = serviceStandIn();
    const std::string inner = standIn + " " + e2e::kStartExitLock + " sleep 0.3; sleep 0.5";
    pid_t ending = e2e::forkChild([&] {
        execl(standIn.c_str(), standIn.c_str(), e2e::kServiceAliveLock, standIn.c_str(), e2e::kServiceReadyLock, "sh",
              "-c", inner.c_str(), static_cast<char*>(nullptr));
        return 127;
    });
    ASSERT_GT(ending, 0);
    ASSERT_TRUE(ServiceHarness::waitLockHeld(e2e::kStartExitLock, kStarterTimeoutMs));
    unlink(kServiceSocket);

    ASSERT_TRUE(bootCaptured(env_)) << output();
    waitpid(ending, nullptr, 0);
    EXPECT_EQ(1, count(kNotRunning)) << output();
    EXPECT_EQ(1, count("SERVICE IS READY ..."));
    EXPECT_EQ(1u, harness().findProcesses("vexadaemon").size());
    struct stat st;
    EXPECT_EQ(0, stat(kServiceSocket, &st));
}

// A process that is no service holding the alive and ready locks (any member
// of the group can): the boot fails within seconds naming it, whether or not
// it also listens on the service's socket or calls itself by the service's
// name, instead of waiting for a service that will never be ready, or taking
// it for one.
TEST_F(ServiceStarterTest, LocksHeldByAnotherProgramFailTheBootNamingIt) {
    struct Case {
        const char* label;
        bool listens;
        bool namedAsTheService;
    };
    const Case cases[] = {
        {"no socket", false, false},
        {"listens on the socket", true, false},
        {"named vexadaemon", false, true},
        {"named vexadaemon, listens on the socket", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        pid_t holder = e2e::startHolder([&] {
            if (c.namedAsTheService)
                prctl(PR_SET_NAME, kServiceName);
            return e2e::holdLocks({e2e::kServiceAliveLock, e2e::kServiceReadyLock}) &&
                   (!c.listens || listenAtServiceSocket() >= 0);
        });
        ASSERT_GT(holder, 0);

        const long long before = env_.outputSize();
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(bootCaptured(env_));
        const auto seconds =
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count();
        kill(holder, SIGKILL);
        waitpid(holder, nullptr, 0);
        unlink(kServiceSocket);

        const std::string text = output().substr(static_cast<size_t>(before));
        EXPECT_NE(std::string::npos, text.find(" is held by process " + std::to_string(holder) + " (program ")) << text;
        EXPECT_NE(std::string::npos, text.find("user root (0)), which is not a VEXA Service")) << text;
        EXPECT_LT(seconds, 30) << "the boot waited for a service that was not there";
        EXPECT_TRUE(harness().findProcesses("vexadaemon").empty());
        EXPECT_TRUE(allLocksFree());
    }
}

// Another process holding the start-exit lock for good does not keep a client
// from a ready service: the boot joins it at once, without the lock.
TEST_F(ServiceStarterTest, ReadyServiceIsJoinedWhileAnotherProcessHoldsTheStartExitLock) {
    ASSERT_TRUE(env_.startService()) << harness().log();
    const BootBesideHolder boot = bootWhileStartExitIsHeld();
    EXPECT_TRUE(boot.booted) << output();
    EXPECT_LT(boot.seconds, 30) << "the boot waited for the start-exit lock of a process that is no service";
    EXPECT_EQ(0, count(kNotRunning)) << output();
    EXPECT_EQ(1, count(kRunning));
    EXPECT_EQ(1u, harness().findProcesses("vexadaemon").size());
}

// A member who holds the start-exit lock through an open file whose taker
// has ended (a child took it), and keeps passing that descriptor to the
// service as the descriptor records of a half-sent infer frame, a new one
// every 0.3 s, so that the service always holds a descriptor of the locked
// file. A root client still takes the ready service for what it is and
// joins it within seconds: the descriptors a service received from a
// client do not make it the holder. In a pid namespace with its own /proc
// (a container's), /proc/locks has no line for such a lock, and only the
// descriptors tell who holds it.
struct PassedLockRow {
    const char* name;
    bool ownPidNamespace;
};

void PrintTo(const PassedLockRow& row, std::ostream* out) {
    *out << row.name;
}

// A connection to the service's socket; -1 on failure.
int connectToService() {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, kServiceSocket, sizeof(address.sun_path) - 1);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0)
        return fd;
    if (fd >= 0)
        close(fd);
    return -1;
}

// An infer frame over three ION buffers, sent but for the last three bytes
// of its third descriptor record, each record carrying `passed`: the
// service holds the descriptor while it waits for the rest.
bool sendHalfInferFrame(int connection, int passed) {
    vexa::VexaMsgReqBase request;
    request.set_req_seq_no(1);
    request.set_need_response(true);
    vexa_test::setIonInferTask(&request, 999, 4096);
    const std::string body = request.SerializeAsString();
    const int32_t length = static_cast<int32_t>(body.size());
    const std::string frame = std::string(reinterpret_cast<const char*>(&length), sizeof(length)) + body;
    const int record = 1;
    return send(connection, frame.data(), frame.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(frame.size()) &&
           vexa_test::sendWithDescriptors(connection, &record, sizeof(record), {passed}) == sizeof(record) &&
           vexa_test::sendWithDescriptors(connection, &record, sizeof(record), {passed}) == sizeof(record) &&
           vexa_test::sendWithDescriptors(connection, &record, 1, {passed}) == 1;
}

// True when process `pid` has the file at `path` open.
bool hasOpen(pid_t pid, const std::string& path) {
    return descriptorTargets(pid).find(" " + path + "\n") != std::string::npos;
}

// With a group and members of its own, made for the test.
class MembersStarterTest : public ServiceStarterTest {
protected:
    void SetUp() override {
        if (!users_.ok())
            GTEST_SKIP() << "no throwaway users: " << users_.why();
        ServiceStarterTest::SetUp();
    }

    ThrowawayUsers users_;
};

class PassedStartExitLockTest : public MembersStarterTest, public testing::WithParamInterface<PassedLockRow> {};

TEST_P(PassedStartExitLockTest, ReadyServiceIsJoinedWhileAMemberPassesTheHeldLockToIt) {
    if (GetParam().ownPidNamespace)
        E2E_IN_OWN_PID_NAMESPACE();
    ASSERT_TRUE(env_.shareWithGroup(e2e::simulatedDeviceConfig(), users_.group()));
    ASSERT_TRUE(env_.startService()) << harness().log();
    const std::vector<pid_t> services = harness().findProcesses("vexadaemon");
    ASSERT_EQ(1u, services.size());

    int told[2];
    int stay[2];
    ASSERT_EQ(0, pipe2(told, O_CLOEXEC));
    ASSERT_EQ(0, pipe2(stay, O_CLOEXEC));
    const pid_t member = ThrowawayUsers::runAs(users_.memberA(), [&] {
        close(told[0]);
        close(stay[1]);
        const int fd = open(e2e::kStartExitLock, O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return 2;
        // The lock is taken by a child that ends at once; this process keeps
        // the open file, and with it the lock.
        const pid_t taker = fork();
        if (taker == 0)
            _exit(flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : 1);
        int status = -1;
        if (taker < 0 || waitpid(taker, &status, 0) != taker || status != 0)
            return 3;
        const char byte = 'L';
        if (write(told[1], &byte, 1) != 1)
            return 4;
        std::vector<int> connections;
        pollfd until{stay[0], POLLIN, 0};
        while (poll(&until, 1, 300) == 0) {
            const int connection = connectToService();
            if (connection >= 0 && sendHalfInferFrame(connection, fd))
                connections.push_back(connection);
            else if (connection >= 0)
                close(connection);
            // The service drops a frame that stalls for two seconds.
            while (connections.size() > 10) {
                close(connections.front());
                connections.erase(connections.begin());
            }
        }
        return 0;
    });
    close(told[1]);
    close(stay[0]);
    char byte = 0;
    const bool locked = read(told[0], &byte, 1) == 1 && byte == 'L';
    close(told[0]);
    const bool passed =
        locked && vexa_test::eventually([&] { return hasOpen(services[0], e2e::kStartExitLock); }, kStarterTimeoutMs);

    ServiceStarter* starter = Singleton<ServiceStarter>::instance();
    // Bounded well below the suite's time-out, so that a boot that waits for
    // the whole limit fails the test rather than the run.
    starter->setStartExitWaitLimit(std::chrono::seconds(40));
    const auto start = std::chrono::steady_clock::now();
    const bool booted = passed && bootCaptured(env_);
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count();
    starter->setStartExitWaitLimit(std::chrono::minutes(2));
    close(stay[1]);
    const int memberStatus = ServiceHarness::waitChild(member, kStarterTimeoutMs);

    ASSERT_TRUE(locked) << "the member could not take the start-exit lock";
    ASSERT_TRUE(passed) << "the service never held the passed descriptor";
    EXPECT_EQ(0, memberStatus);
    EXPECT_TRUE(booted) << output();
    EXPECT_LT(seconds, 30) << "the boot took the service for the start-exit holder";
    EXPECT_EQ(0, count(kNotRunning)) << output();
    EXPECT_EQ(1, count(kRunning)) << output();
    EXPECT_EQ(services, harness().findProcesses("vexadaemon"));
}

INSTANTIATE_TEST_SUITE_P(Where, PassedStartExitLockTest,
                         testing::Values(PassedLockRow{"Here", false}, PassedLockRow{"OwnPidNamespace", true}),
                         [](const testing::TestParamInfo<PassedLockRow>& row) { return row.param.name; });

// A process that holds the start-exit lock while no service runs and starts
// none (stopped, or hung) fails the boot within seconds, naming its pid,
// program and user, rather than after the two-minute wait.
TEST_F(ServiceStarterTest, StalledStartExitHolderIsNamedWithinSeconds) {
    const BootBesideHolder boot = bootWhileStartExitIsHeld();
    EXPECT_FALSE(boot.booted);
    EXPECT_LT(boot.seconds, 60) << "the boot waited for a holder that starts nothing";
    EXPECT_EQ(1, count(std::string("Error: Lock StartExitMutex:") + e2e::kStartExitLock + " is held by process " +
                       std::to_string(boot.holder) + " (program "))
        << output();
    EXPECT_NE(std::string::npos, output().find("user root (0)), which has not started a VEXA Service")) << output();
    EXPECT_EQ(0, count(kNotRunning));
    EXPECT_TRUE(harness().findProcesses("vexadaemon").empty());
}

// Starts a process that holds the start-exit lock through an open file whose
// lock a child of it took and ended at once (as with "flock FILE sleep ..."
// whose flock was killed); the file gets `group` (unless -1) and mode 0660.
// Its pid, with the ended child's in *taker; -1 on failure.
pid_t startHeirOfEndedTaker(gid_t group, pid_t* taker) {
    int told[2];
    if (pipe2(told, O_CLOEXEC) != 0)
        return -1;
    const pid_t heir = e2e::startHolder([&] {
        close(told[0]);
        int fd = open(e2e::kStartExitLock, O_RDWR | O_CREAT | O_CLOEXEC, 0660);
        if (fd < 0 || (group != static_cast<gid_t>(-1) &&
                       (fchown(fd, static_cast<uid_t>(-1), group) != 0 || fchmod(fd, 0660) != 0)))
            return false;
        pid_t child = fork();
        if (child == 0)
            _exit(flock(fd, LOCK_EX) == 0 ? 0 : 1);
        int status = 0;
        if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
            return false;
        return write(told[1], &child, sizeof(child)) == static_cast<ssize_t>(sizeof(child));
    });
    close(told[1]);
    const bool toldTaker = read(told[0], taker, sizeof(*taker)) == static_cast<ssize_t>(sizeof(*taker));
    close(told[0]);
    if (heir > 0 && !toldTaker) {
        kill(heir, SIGKILL);
        waitpid(heir, nullptr, 0);
        return -1;
    }
    return heir;
}

// The same for a holder /proc/locks cannot name: the process that took the
// lock has ended and a child that inherited its open lock file keeps it (as
// with "flock FILE sleep ..." whose flock was killed). Where /proc/locks
// still names the ended process, and in a pid namespace with its own /proc
// (a container's), where it has no line for the lock once that process has
// been reaped, the holder is found by its descriptors and the boot fails
// within seconds naming it. One row runs here (where the suite itself may
// run in such a namespace), the other in a pid namespace of its own.
struct UnnamedHolderRow {
    const char* name;
    bool ownPidNamespace;
};

void PrintTo(const UnnamedHolderRow& row, std::ostream* out) {
    *out << row.name;
}

class UnnamedStartExitHolderTest : public ServiceStarterTest, public testing::WithParamInterface<UnnamedHolderRow> {};

TEST_P(UnnamedStartExitHolderTest, StalledStartExitHolderThatCannotBeNamedIsReportedWithinSeconds) {
    if (GetParam().ownPidNamespace)
        E2E_IN_OWN_PID_NAMESPACE();
    pid_t gone = 0;
    const pid_t holder = startHeirOfEndedTaker(static_cast<gid_t>(-1), &gone);
    ASSERT_GT(holder, 0);
    // What /proc/locks tells of the lock now: the ended process, or, in a
    // pid namespace with its own /proc, nothing.
    const int listed = vexa::GlobalMutex(e2e::kStartExitLock, true).holderPid();
    if (GetParam().ownPidNamespace) {
        EXPECT_EQ(0, listed) << "the namespace should hide the reaped locker";
    }

    // Bounded well below the suite's time-out, so that a boot that waits for
    // the whole limit fails the test rather than the run.
    ServiceStarter* starter = Singleton<ServiceStarter>::instance();
    starter->setStartExitWaitLimit(std::chrono::seconds(40));
    const auto start = std::chrono::steady_clock::now();
    const bool booted = bootCaptured(env_);
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count();
    starter->setStartExitWaitLimit(std::chrono::minutes(2));

    const std::string text = output();
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);

    EXPECT_FALSE(booted);
    EXPECT_LT(seconds, 30) << "the boot waited for a holder that starts nothing";
    if (listed != 0) {
        EXPECT_EQ(gone, listed);
    }
    EXPECT_NE(std::string::npos, text.find("which has not started a VEXA Service")) << text;
    const std::string line = std::string("Error: Lock StartExitMutex:") + e2e::kStartExitLock + " is held by ";
    EXPECT_EQ(1, count(line + "process " + std::to_string(holder) + " (program ")) << text;
    EXPECT_NE(std::string::npos,
              text.find("Its user or an administrator can end it (kill " + std::to_string(holder) + ")."))
        << text;
    EXPECT_EQ(0, count(kNotRunning));
    EXPECT_TRUE(harness().findProcesses("vexadaemon").empty());
}

INSTANTIATE_TEST_SUITE_P(Where, UnnamedStartExitHolderTest,
                         testing::Values(UnnamedHolderRow{"Here", false}, UnnamedHolderRow{"OwnPidNamespace", true}),
                         [](const testing::TestParamInfo<UnnamedHolderRow>& row) { return row.param.name; });

// Ends a holder when the test leaves, wherever it returns.
struct EndOnLeave {
    pid_t pid;
    ~EndOnLeave() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
};

// Where /proc/locks names the ended taker and the heir is a process whose
// descriptors the client cannot read (root's, for a member's client), the
// holder cannot be named: the member's boot fails within seconds naming the
// ended taker, and the command it gives, run by root, lists the heir.
class UnreadableHeirTest : public MembersStarterTest {};

TEST_F(UnreadableHeirTest, MembersBootNamesTheEndedTakerAndHowToFindTheHeir) {
    ASSERT_TRUE(env_.shareWithGroup(e2e::simulatedDeviceConfig(), users_.group()));
    struct group* shared = getgrnam(users_.group().c_str());
    ASSERT_NE(nullptr, shared);
    const gid_t gid = shared->gr_gid;
    pid_t gone = 0;
    const pid_t heir = startHeirOfEndedTaker(gid, &gone);
    EndOnLeave ending{heir};
    ASSERT_GT(heir, 0);
    if (vexa::GlobalMutex(e2e::kStartExitLock, true).holderPid() != gone)
        GTEST_SKIP() << "/proc/locks here does not name an ended taker (a pid namespace of its own hides it)";

    pid_t member = -1;
    env_.captured([&] {
        member = ThrowawayUsers::runAs(users_.memberA(), [] {
            ServiceStarter* starter = Singleton<ServiceStarter>::instance();
            starter->setStartExitWaitLimit(std::chrono::seconds(40));
            const bool booted = starter->bootService();
            std::fflush(nullptr);
            return booted ? 5 : 0;
        });
    });
    const int status = ServiceHarness::waitChild(member, 2 * kStarterTimeoutMs);

    const std::string text = output();
    std::smatch command;
    const bool given = std::regex_search(text, command, std::regex("find (\\S+) -lname (\\S+)"));
    const vexa_test::CommandResult found =
        given ? vexa_test::runShell(command.str(0) + " 2>/dev/null") : vexa_test::CommandResult();
    EXPECT_EQ(0, status) << "the member's boot did not fail in time\n" << text;
    EXPECT_EQ(1, count(std::string("Error: Lock StartExitMutex:") + e2e::kStartExitLock +
                       " is held by a process /proc/locks cannot name (it names process " + std::to_string(gone) +
                       ", which has ended"))
        << text;
    EXPECT_NE(std::string::npos, text.find("which has not started a VEXA Service")) << text;
    ASSERT_TRUE(given) << text;
    EXPECT_EQ(e2e::kStartExitLock, command.str(2));
    EXPECT_NE(std::string::npos, found.output.find("/proc/" + std::to_string(heir) + "/fd/")) << found.output;
    EXPECT_EQ(0, count(kNotRunning));
    EXPECT_TRUE(harness().findProcesses("vexadaemon").empty());
}

// A holder in another pid namespace that shares /var/tmp (this client in a
// container beside it) cannot be seen at all: /proc/locks has no line for
// its lock and no descriptor here leads to it. It may be starting a service
// there, so the boot waits to its limit, but says within seconds, once,
// that the lock is held by a process this client cannot see, how long it
// will wait and what helps; the command it gives lists the holder where
// the holder can be seen (here, outside the client's namespace).
class HiddenStartExitHolderTest : public ServiceStarterTest {
protected:
    void SetUp() override {
        if (!e2e::inOwnPidNamespace()) {
            ServiceStarterTest::SetUp();
            return;
        }
        // The holder outside holds the start-exit lock, and only that one.
        ASSERT_TRUE(env_.ok()) << env_.harness().setupError();
        for (const char* lock : {e2e::kServiceAliveLock, e2e::kServiceReadyLock, e2e::kServiceFailedLock})
            ASSERT_TRUE(ServiceHarness::isLockFree(lock)) << "another service is running";
    }
};

TEST_F(HiddenStartExitHolderTest, HolderInAnotherPidNamespaceIsToldOfWithinSeconds) {
    EndOnLeave hidden{-1};
    if (!e2e::inOwnPidNamespace()) {
        hidden.pid = e2e::startHolder([] { return e2e::holdLocks({e2e::kStartExitLock}); });
        ASSERT_GT(hidden.pid, 0);
    }
    E2E_IN_OWN_PID_NAMESPACE();
    ASSERT_FALSE(ServiceHarness::isLockFree(e2e::kStartExitLock)) << "the holder outside should hold it";
    ASSERT_EQ(0, vexa::GlobalMutex(e2e::kStartExitLock, true).holderPid()) << "the namespace should hide the holder";

    ServiceStarter* starter = Singleton<ServiceStarter>::instance();
    starter->setStartExitWaitLimit(std::chrono::seconds(20));
    const bool booted = bootCaptured(env_);
    starter->setStartExitWaitLimit(std::chrono::minutes(2));

    const std::string text = output();
    const std::string path = e2e::kStartExitLock;
    const std::string warning = "Warning: Lock StartExitMutex:" + path + " is held by a process this client cannot see";
    const std::string error = "Error: Lock StartExitMutex:" + path + " is held by ";
    EXPECT_FALSE(booted);
    EXPECT_EQ(1, count(warning)) << text;
    EXPECT_EQ(1, count(error)) << text;
    EXPECT_LT(text.find(warning), text.find(error)) << "told only when the wait was over";
    std::smatch told;
    ASSERT_TRUE(std::regex_search(text, told, std::regex("this client waits up to ([0-9]+) s more for it to let go")))
        << text;
    EXPECT_GT(std::stoi(told.str(1)), 0) << text;
    EXPECT_NE(std::string::npos, text.find("find /proc/[0-9]*/fd -lname " + path, text.find(warning))) << text;
    EXPECT_NE(std::string::npos, text.find("for more than 20000 ms")) << text;
    EXPECT_EQ(0, count(kNotRunning));
    EXPECT_TRUE(harness().findProcesses("vexadaemon").empty());
}

// The command a hidden holder's lines give lists the holder where it can be
// seen.
TEST_F(ServiceStarterTest, CommandGivenForAHolderThatCannotBeNamedListsIt) {
    const pid_t holder = e2e::startHolder([] { return e2e::holdLocks({e2e::kStartExitLock}); });
    ASSERT_GT(holder, 0);
    vexa::LockHolder unseen;
    unseen.kind = vexa::LockHolder::Kind::kUnseen;
    const std::string remedy = unseen.remedy(e2e::kStartExitLock);
    std::smatch command;
    const bool given = std::regex_search(remedy, command, std::regex("find (\\S+) -lname (\\S+)"));
    const vexa_test::CommandResult found =
        given ? vexa_test::runShell(command.str(0) + " 2>/dev/null") : vexa_test::CommandResult();
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    ASSERT_TRUE(given) << remedy;
    EXPECT_EQ(e2e::kStartExitLock, command.str(2));
    EXPECT_NE(std::string::npos, found.output.find("/proc/" + std::to_string(holder) + "/fd/")) << found.output;
}

// Applications that start while an idle service stops (it stops as soon as
// its last client leaves, or a second later): each either joins the service
// or waits until it has gone and starts or joins the next one; none fails to
// register or loses its service right after.
TEST_F(ServiceStarterTest, ClientsArrivingWhileAnIdleServiceStopsAllSucceed) {
    const int kProcesses = 8;
    const int kClientsEach = 12;
    for (int waitSeconds : {0, 1}) {
        SCOPED_TRACE("wait_seconds_before_exit " + std::to_string(waitSeconds));
        harness().writeServiceConfig(
            e2e::simulatedDeviceConfig("\"wait_seconds_before_exit\": " + std::to_string(waitSeconds)));
        std::vector<pid_t> children;
        env_.captured([&] {
            for (int i = 0; i < kProcesses; ++i) {
                pid_t child = fork();
                if (child == 0) {
                    int failures = 0;
                    for (int n = 0; n < kClientsEach; ++n) {
                        usleep(static_cast<useconds_t>((n * 7 + i * 13) % 20) * 10000);
                        vexa::VexaClient client("arriving" + std::to_string(i), {});
                        vexa::VexaQuery answer;
                        if (client.checkInitStatus() != 0 || client.query(vexa::QUERY_CLIENT, &answer) != 0)
                            ++failures;
                    }
                    std::fflush(nullptr);
                    _exit(failures);
                }
                if (child > 0)
                    children.push_back(child);
            }
        });
        ASSERT_EQ(static_cast<size_t>(kProcesses), children.size());
        for (pid_t child : children)
            EXPECT_EQ(0, ServiceHarness::waitChild(child, 8 * kStarterTimeoutMs))
                << "failed clients of process " << child;
        if (HasFailure()) {
            const std::string text = output();
            std::string errors;
            for (size_t at = text.find("Error: "); at != std::string::npos; at = text.find("Error: ", at + 1))
                errors += text.substr(at, text.find('\n', at) - at + 1);
            ADD_FAILURE() << errors;
        }
        EXPECT_TRUE(
            vexa_test::eventually([this] { return harness().findProcesses("vexadaemon").empty(); }, kStarterTimeoutMs));
    }
}

// The service started by the library shares the first client's standard
// output. When that is a pipe nobody reads, the service's log lines are
// dropped rather than waited for, and it goes on answering clients long
// after the pipe is full.
TEST_F(ServiceStarterTest, OutputNobodyReadsNeverStopsTheService) {
    int unread[2];
    ASSERT_EQ(0, pipe(unread));
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(unread[0]);
        if (dup2(unread[1], STDOUT_FILENO) < 0)
            _exit(1);
        // Each cycle logs a few lines in the service: far beyond a pipe's 64 KiB.
        for (int cycle = 0; cycle < 600; ++cycle) {
            vexa::VexaClient client("unread" + std::to_string(cycle % 10), {});
            if (client.checkInitStatus() != 0)
                _exit(2);
        }
        _exit(0);
    }
    close(unread[1]);
    const int status = ServiceHarness::waitChild(child, 4 * kStarterTimeoutMs);
    if (status == -1) {
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
    }
    EXPECT_EQ(0, status) << "a client was not answered";
    close(unread[0]);
}

// A running, ready service is used as it is.
TEST_F(ServiceStarterTest, RunningServiceIsNotStartedAgain) {
    ASSERT_TRUE(env_.startService()) << harness().log();
    ASSERT_TRUE(bootCaptured(env_)) << output();
    EXPECT_EQ(0, count(kNotRunning)) << output();
    EXPECT_EQ(1, count(kWaiting));
    EXPECT_EQ(1, count(kRunning));
    EXPECT_EQ(1u, harness().findProcesses("vexadaemon").size());
}

// Two application processes released at the same moment: one service.
TEST_F(ServiceStarterTest, TwoProcessesAtOnceStartOneService) {
    int gate[2];
    ASSERT_EQ(0, pipe(gate));
    std::vector<pid_t> children;
    env_.captured([&] {
        for (int i = 0; i < 2; ++i) {
            pid_t child = fork();
            if (child == 0) {
                close(gate[1]);
                char byte;
                while (read(gate[0], &byte, 1) < 0 && errno == EINTR) {
                }
                _exit(bootService() ? 0 : 1);
            }
            if (child > 0)
                children.push_back(child);
        }
    });
    ASSERT_EQ(2u, children.size());
    close(gate[0]);
    close(gate[1]);  // both read end-of-file together
    for (pid_t child : children)
        EXPECT_EQ(0, ServiceHarness::waitChild(child, kStarterTimeoutMs)) << output();

    EXPECT_EQ(1, count(kNotRunning)) << output();
    EXPECT_EQ(2, count(kRunning));
    EXPECT_EQ(1, count("SERVICE IS READY ..."));
    EXPECT_EQ(0, count("already running"));
    EXPECT_EQ(1u, harness().findProcesses("vexadaemon").size());
}

// Nothing can be started: the failure is told, and no process, socket or
// held lock is left behind.
TEST_F(ServiceStarterTest, NothingToStartLeavesNothingBehind) {
    struct Case {
        const char* label;
        std::string expectedLine;
        std::function<void(ClientEnvironment&)> prepare;
    };
    const std::string program = harness().path("bin/vexadaemon");
    const Case cases[] = {
        {"install_dir_unset", "Error: Need specify VEXA_INSTALL_DIR.",
         [](ClientEnvironment& env) { env.unsetInstallDir(); }},
        {"program_missing", "Error: Cannot find vexa service: " + program + ".",
         [program](ClientEnvironment&) { unlink(program.c_str()); }},
        {"program_not_executable", "Error: createDaemon failed",
         [program](ClientEnvironment&) { chmod(program.c_str(), 0644); }},
    };
    const std::string kept = program + ".kept";
    ASSERT_EQ(0, link(program.c_str(), kept.c_str()));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        env_.setInstallDir();
        unlink(program.c_str());
        ASSERT_EQ(0, link(kept.c_str(), program.c_str()));
        chmod(program.c_str(), 0755);
        c.prepare(env_);
        long long before = env_.outputSize();
        EXPECT_FALSE(bootCaptured(env_));
        std::string text = output().substr(static_cast<size_t>(before));
        EXPECT_NE(std::string::npos, text.find(c.expectedLine)) << text;
        EXPECT_NE(std::string::npos, text.find("Error: Start VEXA Service failed.")) << text;
        EXPECT_NE(std::string::npos, text.find(kFailedToStart)) << text;
        EXPECT_EQ(std::string::npos, text.find(kWaiting)) << text;
        EXPECT_TRUE(harness().findProcesses("vexadaemon").empty());
        struct stat st;
        EXPECT_NE(0, stat("/var/tmp/vexa_sockets/vexa_service.sock", &st));
        EXPECT_TRUE(allLocksFree());
    }
}

// A link planted at a lock path: the lock file cannot be used, so the boot
// fails before anything is started (a lock that cannot be taken would read
// as a service that runs).
TEST_F(ServiceStarterTest, UnusableLockFileFailsTheBoot) {
    struct Case {
        const char* path;
        std::string line;
    };
    const Case cases[] = {
        {e2e::kStartExitLock, std::string("Error: Lock StartExitMutex:") + e2e::kStartExitLock + " failed."},
        {e2e::kServiceAliveLock, std::string("Error: Lock file ") + e2e::kServiceAliveLock + " cannot be used."},
        {e2e::kServiceReadyLock, std::string("Error: Lock file ") + e2e::kServiceReadyLock + " cannot be used."},
        {e2e::kServiceFailedLock, std::string("Error: Lock file ") + e2e::kServiceFailedLock + " cannot be used."},
    };
    const std::string target = harness().writeFile("target", "");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        unlink(c.path);  // an earlier boot may have created the file
        ASSERT_EQ(0, symlink(target.c_str(), c.path));
        long long before = env_.outputSize();
        EXPECT_FALSE(bootCaptured(env_));
        unlink(c.path);
        std::string text = output().substr(static_cast<size_t>(before));
        EXPECT_NE(std::string::npos, text.find(c.line)) << text;
        EXPECT_EQ(std::string::npos, text.find(kNotRunning)) << text;
        EXPECT_TRUE(harness().findProcesses("vexadaemon").empty());
        EXPECT_TRUE(allLocksFree());
    }
}

// A program that signals a failed start the way the service does (the
// failed lock held for a moment) makes the boot fail after the pause.
TEST_F(ServiceStarterTest, FailedStartIsReported) {
    harness().writeFile("bin/vexadaemon",
                        std::string("#!/bin/sh\nexec /usr/bin/flock ") + e2e::kServiceFailedLock + " sleep 0.3\n");
    auto begin = std::chrono::steady_clock::now();
    EXPECT_FALSE(bootCaptured(env_));
    auto took = std::chrono::steady_clock::now() - begin;
    EXPECT_NE(std::string::npos, output().find("Error: VEXA Service failed on starting.")) << output();
    EXPECT_EQ(1, count(kFailedToStart));
    EXPECT_GE(took, std::chrono::seconds(2));
    EXPECT_TRUE(vexa_test::eventually([] { return allLocksFree(); }, kStarterTimeoutMs));
}

// Lock files removed and created again by a later service (as after
// "rm /var/tmp/vexa_*"): the next boot sees the service that now runs and
// starts no second one.
TEST_F(ServiceStarterTest, LockFilesCreatedAgainAreSeenAfresh) {
    ASSERT_TRUE(bootCaptured(env_)) << output();
    std::vector<pid_t> first = harness().findProcesses("vexadaemon");
    ASSERT_EQ(1u, first.size());
    ASSERT_EQ(0, kill(first[0], SIGUSR1));
    ASSERT_TRUE(ServiceHarness::waitProcessGone(first[0], kStarterTimeoutMs));
    for (const char* lock :
         {e2e::kServiceAliveLock, e2e::kServiceReadyLock, e2e::kServiceFailedLock, e2e::kStartExitLock}) {
        unlink(lock);
    }

    ASSERT_TRUE(env_.startService()) << harness().log();
    ASSERT_TRUE(bootCaptured(env_)) << output();
    EXPECT_EQ(1, count(kNotRunning)) << output();
    EXPECT_EQ(1u, harness().findProcesses("vexadaemon").size());
}

}  // namespace
