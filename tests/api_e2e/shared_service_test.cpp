// Users of one group share one service, whichever of them started it; users
// outside the group are kept out, and so are their lock files.
#include "vexa/VexaClient.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "tests/api_e2e/support/ClientEnvironment.h"
#include "tests/e2e/support/ChildProcess.h"
#include "tests/e2e/support/ServiceHarness.h"
#include "tests/e2e/support/ThrowawayUsers.h"
#include "utils/ProcessInfo.h"

namespace {

using e2e::ServiceHarness;
using e2e::TestUser;
using e2e::ThrowawayUsers;
using vexa_api_e2e::ClientEnvironment;

const int kSharedTimeoutMs = 30000;
const char* const kLocks[] = {e2e::kServiceAliveLock, e2e::kServiceReadyLock, e2e::kServiceFailedLock,
                              e2e::kStartExitLock};

// What an application does: initialise a client and ask the service a
// question; 0 when both worked. With `hold` (a pipe), it then writes a byte
// to its write end and stays registered until the read end has no writer.
int runApplication(const std::string& name, const int* hold) {
    int result = 0;
    {
        vexa::VexaClient client(name, {});
        vexa::VexaQuery answer;
        if (client.checkInitStatus() != 0) {
            result = 2;
        } else if (client.query(vexa::QUERY_CLIENT, &answer) != 0) {
            result = 3;
        }
        std::fflush(nullptr);
        if (hold != nullptr) {
            char byte = static_cast<char>(result);
            if (write(hold[1], &byte, 1) != 1)
                result = 4;
            close(hold[1]);
            while (read(hold[0], &byte, 1) > 0) {
            }
        }
    }
    std::fflush(nullptr);
    return result;
}

class SharedServiceTest : public testing::Test {
protected:
    void SetUp() override {
        if (!users_.ok())
            GTEST_SKIP() << "no throwaway users: " << users_.why();
        ASSERT_TRUE(env_.ok()) << env_.harness().setupError();
        ASSERT_TRUE(env_.shareWithGroup(e2e::simulatedDeviceConfig(), users_.group()));
    }

    // Runs the application as `user` to its end; its exit status.
    int application(const TestUser& user) {
        pid_t child = -1;
        env_.captured([&] { child = ThrowawayUsers::runAs(user, [&] { return runApplication(user.name, nullptr); }); });
        return ServiceHarness::waitChild(child, 2 * kSharedTimeoutMs);
    }

    // The four lock files, created anew by `user` with `mode`.
    void plantLockFiles(const TestUser& user, mode_t mode = 0644) {
        for (const char* lock : kLocks)
            unlink(lock);
        pid_t planter = ThrowawayUsers::runAs(user, [mode] {
            for (const char* lock : kLocks) {
                int fd = open(lock, O_RDONLY | O_CREAT | O_EXCL, mode);
                if (fd < 0 || fchmod(fd, mode) != 0)
                    return 1;
                close(fd);
            }
            return 0;
        });
        ASSERT_EQ(0, ServiceHarness::waitChild(planter, kSharedTimeoutMs));
        for (const char* lock : kLocks)
            ASSERT_EQ(user.uid, ThrowawayUsers::ownerOf(lock)) << lock;
    }

    std::vector<pid_t> services() const { return env_.services(); }

    // What every refusal of another user's file says helps.
    std::string remedy(const std::string& path) {
        return "; an administrator can remove " + path + ", or start the service as root (" +
               env_.harness().path("bin/vexadaemon") + " -d), which replaces it";
    }

    // Runs the installed service in the foreground as `user` to its end; its
    // exit status.
    int serviceAs(const TestUser& user) {
        const std::string program = env_.harness().path("bin/vexadaemon");
        pid_t service = -1;
        env_.captured([&] {
            service = ThrowawayUsers::runAs(user, [&] {
                char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
                execv(program.c_str(), argv);
                return 127;
            });
        });
        return ServiceHarness::waitChild(service, kSharedTimeoutMs);
    }

    void stopServices() {
        for (pid_t pid : services()) {
            kill(pid, SIGUSR1);
            ASSERT_TRUE(ServiceHarness::waitProcessGone(pid, kSharedTimeoutMs));
        }
    }

    ThrowawayUsers users_;
    ClientEnvironment env_;
};

// Two members, each starting an application: the first one's starts the
// service as that member, the other's joins it while the first is still
// registered; then the other way round, with the lock files the first
// member's service left behind.
TEST_F(SharedServiceTest, TwoMembersShareOneServiceInEitherOrder) {
    const TestUser* orders[][2] = {{&users_.memberA(), &users_.memberB()}, {&users_.memberB(), &users_.memberA()}};
    for (const auto& order : orders) {
        const TestUser& first = *order[0];
        const TestUser& second = *order[1];
        SCOPED_TRACE(first.name + " first");
        // The first application reports through `done` and stays until
        // `stay` is closed.
        int done[2];
        int stay[2];
        ASSERT_EQ(0, pipe2(done, O_CLOEXEC));
        ASSERT_EQ(0, pipe2(stay, O_CLOEXEC));
        pid_t firstApp = -1;
        env_.captured([&] {
            firstApp = ThrowawayUsers::runAs(first, [&] {
                const int hold[2] = {stay[0], done[1]};
                close(stay[1]);
                return runApplication(first.name, hold);
            });
        });
        close(done[1]);
        close(stay[0]);
        char firstResult = -1;
        EXPECT_EQ(1, read(done[0], &firstResult, 1));
        close(done[0]);
        EXPECT_EQ(0, firstResult) << env_.output();
        EXPECT_EQ(0, application(second)) << env_.output();
        close(stay[1]);
        EXPECT_EQ(0, ServiceHarness::waitChild(firstApp, kSharedTimeoutMs)) << env_.output();

        std::vector<pid_t> running = services();
        ASSERT_EQ(1u, running.size()) << env_.output();
        EXPECT_EQ(first.uid, vexa::identifyProcess(running[0]).uid);
        stopServices();
    }
}

// A user outside the group is refused before anything is created, with a
// line that names the group, while a member's service runs and while none
// does.
TEST_F(SharedServiceTest, UserOutsideTheGroupIsRefusedNamingTheGroup) {
    const std::string refusal =
        "is not a member of group " + users_.group() +
        ", the group that shares the VEXA Service; an administrator can add the user to group " + users_.group() +
        ", or set security_settings.user_group in " + env_.harness().path("config/vexa_service.config");
    for (bool serviceRuns : {true, false}) {
        SCOPED_TRACE(serviceRuns ? "service runs" : "no service");
        if (serviceRuns) {
            ASSERT_EQ(0, application(users_.memberA())) << env_.output();
        }
        const std::vector<pid_t> before = services();
        const long long from = env_.outputSize();
        EXPECT_NE(0, application(users_.stranger()));
        const std::string text = env_.output().substr(static_cast<size_t>(from));
        EXPECT_NE(std::string::npos, text.find(refusal)) << text;
        EXPECT_EQ(before, services());
        for (const char* lock : kLocks)
            EXPECT_NE(users_.stranger().uid, ThrowawayUsers::ownerOf(lock)) << lock;
        stopServices();
        for (const char* lock : kLocks)
            unlink(lock);
    }
}

// Lock files a stranger left behind (anyone may create them while no service
// runs): a member's application refuses them, naming their owner and the
// group; a service started by root replaces them, and then the member's
// application works.
TEST_F(SharedServiceTest, StrangersLockFilesAreRefusedUntilTheServiceReplacesThem) {
    const TestUser& stranger = users_.stranger();
    ASSERT_NO_FATAL_FAILURE(plantLockFiles(stranger));

    long long from = env_.outputSize();
    EXPECT_NE(0, application(users_.memberA()));
    std::string text = env_.output().substr(static_cast<size_t>(from));
    EXPECT_NE(std::string::npos, text.find("is owned by user " + stranger.name + " (" + std::to_string(stranger.uid) +
                                           "), which is neither root, this user, the configured service user nor "
                                           "a member of group " +
                                           users_.group() + remedy(e2e::kStartExitLock)))
        << text;
    EXPECT_TRUE(services().empty());

    ASSERT_TRUE(env_.startService()) << env_.harness().log();
    for (const char* lock : kLocks) {
        struct stat st;
        ASSERT_EQ(0, stat(lock, &st)) << lock;
        EXPECT_EQ(0u, st.st_uid) << lock;
        EXPECT_EQ(0660u, st.st_mode & 07777) << lock;
    }
    EXPECT_EQ(4, env_.harness().countInLog("has been replaced")) << env_.harness().log();
    EXPECT_EQ(0, application(users_.memberA())) << env_.output();
    EXPECT_EQ(1u, services().size());
}

// Lock files that one member's application created, when it could not start
// a service, serve the next member's application: the library gives them the
// group and mode the service would.
TEST_F(SharedServiceTest, LockFilesOfOneMembersFailedStartServeTheOther) {
    const std::string program = env_.harness().path("bin/vexadaemon");
    ASSERT_EQ(0, rename(program.c_str(), (program + ".away").c_str()));
    EXPECT_NE(0, application(users_.memberB()));
    ASSERT_EQ(0, rename((program + ".away").c_str(), program.c_str()));
    struct group* shared = getgrnam(users_.group().c_str());
    ASSERT_NE(nullptr, shared);
    for (const char* lock : kLocks) {
        struct stat st;
        ASSERT_EQ(0, stat(lock, &st)) << lock;
        EXPECT_EQ(users_.memberB().uid, st.st_uid) << lock;
        EXPECT_EQ(shared->gr_gid, st.st_gid) << lock;
        EXPECT_EQ(0660u, st.st_mode & 07777) << lock;
    }
    EXPECT_EQ(0, application(users_.memberA())) << env_.output();
    EXPECT_EQ(1u, services().size());
}

// A member's process that is no service holds the alive and ready locks:
// another member's application fails within seconds, naming that process,
// rather than waiting for a service that never comes, also when the process
// calls itself by the service's name.
TEST_F(SharedServiceTest, MembersProcessHoldingTheLocksIsNamedAtOnce) {
    struct group* shared = getgrnam(users_.group().c_str());
    ASSERT_NE(nullptr, shared);
    const gid_t groupId = shared->gr_gid;
    for (bool namedAsTheService : {false, true}) {
        SCOPED_TRACE(namedAsTheService ? "named vexadaemon" : "own name");
        pid_t holder = e2e::startHolder(
            [&] {
                if (namedAsTheService)
                    prctl(PR_SET_NAME, "vexadaemon");
                return e2e::holdLocks({e2e::kServiceAliveLock, e2e::kServiceReadyLock}, groupId);
            },
            {}, [&](const std::function<int()>& body) { return ThrowawayUsers::runAs(users_.memberB(), body); });
        ASSERT_GT(holder, 0);

        const long long from = env_.outputSize();
        const auto start = std::chrono::steady_clock::now();
        EXPECT_NE(0, application(users_.memberA()));
        const auto seconds =
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count();
        kill(holder, SIGKILL);
        ServiceHarness::waitChild(holder, kSharedTimeoutMs);
        const std::string text = env_.output().substr(static_cast<size_t>(from));
        EXPECT_NE(std::string::npos, text.find("is held by process " + std::to_string(holder) + " (")) << text;
        EXPECT_NE(std::string::npos, text.find(", user " + users_.memberB().name + " (")) << text;
        EXPECT_NE(std::string::npos, text.find("which is not a VEXA Service")) << text;
        EXPECT_LT(seconds, 30) << "the application waited for a service that was not there";
        EXPECT_TRUE(services().empty());
    }
}

// A member who starts the service by hand cannot remove a stranger's lock
// files (the directory is sticky): the service does not adopt them but
// refuses to start, naming the file, its owner and the group.
TEST_F(SharedServiceTest, MembersServiceRefusesStrangersLockFilesItCannotReplace) {
    const TestUser& stranger = users_.stranger();
    ASSERT_NO_FATAL_FAILURE(plantLockFiles(stranger));
    const long long from = env_.outputSize();
    EXPECT_EQ(255, serviceAs(users_.memberA()));
    const std::string text = env_.output().substr(static_cast<size_t>(from));
    EXPECT_NE(std::string::npos, text.find(std::string("Error: Lock file ") + e2e::kServiceAliveLock +
                                           " is owned by user " + stranger.name + " (" + std::to_string(stranger.uid) +
                                           "), who is neither root, this service's user nor a member of group " +
                                           users_.group() + ", and cannot be replaced."))
        << text;
    EXPECT_NE(std::string::npos, text.find(remedy(e2e::kServiceAliveLock))) << text;
    EXPECT_NE(std::string::npos, text.find("cannot be used; the service cannot start.")) << text;
    EXPECT_EQ(std::string::npos, text.find("SERVICE IS READY")) << text;
    for (const char* lock : kLocks)
        EXPECT_EQ(stranger.uid, ThrowawayUsers::ownerOf(lock)) << lock;
}

// A stranger's directory at the sockets' path, with sockets listening in it
// (anyone may create it in /var/tmp while no service has made it): a
// member's service, which cannot take it over, refuses to start at once,
// naming the directory, its owner and what helps; a service started by root
// takes it over and replaces the sockets, and then members are served.
TEST_F(SharedServiceTest, StrangersSocketIsRefusedUntilRootsServiceReplacesIt) {
    const TestUser& stranger = users_.stranger();
    const char* const directory = "/var/tmp/vexa_sockets";
    const char* const paths[] = {"/var/tmp/vexa_sockets/vexa_service.sock", "/var/tmp/vexa_sockets/vexa_snapshot.sock"};
    for (const char* path : paths)
        unlink(path);
    rmdir(directory);
    pid_t squatter = e2e::startHolder(
        [&] { return mkdir(directory, 0755) == 0 && e2e::listenAt(paths[0]) >= 0 && e2e::listenAt(paths[1]) >= 0; }, {},
        [&](const std::function<int()>& body) { return ThrowawayUsers::runAs(stranger, body); });
    ASSERT_GT(squatter, 0);

    const long long from = env_.outputSize();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(255, serviceAs(users_.memberA()));
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count();
    const std::string text = env_.output().substr(static_cast<size_t>(from));
    EXPECT_NE(std::string::npos,
              text.find(std::string("Error: Socket directory ") + directory + " is owned by user " + stranger.name +
                        " (" + std::to_string(stranger.uid) +
                        "), which is neither root, this user, the configured service user nor a member of group " +
                        users_.group() + remedy(directory)))
        << text;
    EXPECT_EQ(stranger.uid, ThrowawayUsers::ownerOf(directory));
    for (const char* path : paths)
        EXPECT_EQ(stranger.uid, ThrowawayUsers::ownerOf(path)) << path;
    EXPECT_EQ(std::string::npos, text.find("Please remove")) << text;
    EXPECT_EQ(std::string::npos, text.find("stops normally")) << text;
    EXPECT_EQ(std::string::npos, text.find("SERVICE IS READY")) << text;
    EXPECT_LT(seconds, 30);

    ASSERT_TRUE(env_.startService()) << env_.harness().log();
    EXPECT_EQ(
        1, env_.harness().countInLog(std::string("Warning: Socket directory ") + directory + " was owned by user " +
                                     stranger.name + " (" + std::to_string(stranger.uid) +
                                     "), who is not a member of group " + users_.group() + "; it has been taken over."))
        << env_.harness().log();
    EXPECT_EQ(0u, ThrowawayUsers::ownerOf(directory));
    for (const char* path : paths) {
        SCOPED_TRACE(path);
        EXPECT_EQ(1, env_.harness().countInLog(std::string("Warning: Socket ") + path + " was owned by user " +
                                               stranger.name + " (" + std::to_string(stranger.uid) +
                                               "), who is not a member of group " + users_.group() +
                                               "; it has been replaced."))
            << env_.harness().log();
        EXPECT_EQ(0u, ThrowawayUsers::ownerOf(path));
    }
    EXPECT_EQ(0, application(users_.memberA())) << env_.output();
    kill(squatter, SIGKILL);
    ServiceHarness::waitChild(squatter, kSharedTimeoutMs);
}

// A member's process that holds the start-exit lock and does nothing with it
// (stopped, hung) keeps nobody from a ready service: members and root join
// it at once. With no service, a member's application fails within seconds
// naming the holder's pid, program and user, rather than after two minutes.
TEST_F(SharedServiceTest, StalledStartExitHolderStallsNobody) {
    struct group* shared = getgrnam(users_.group().c_str());
    ASSERT_NE(nullptr, shared);
    const gid_t groupId = shared->gr_gid;
    pid_t holder = e2e::startHolder(
        [&] { return e2e::holdLock(e2e::kStartExitLock, groupId) >= 0; }, {},
        [&](const std::function<int()>& body) { return ThrowawayUsers::runAs(users_.memberB(), body); });
    ASSERT_GT(holder, 0);

    long long from = env_.outputSize();
    auto start = std::chrono::steady_clock::now();
    EXPECT_NE(0, application(users_.memberA()));
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count();
    std::string text = env_.output().substr(static_cast<size_t>(from));
    EXPECT_LT(seconds, 60) << "the application waited for a holder that starts nothing";
    EXPECT_NE(std::string::npos, text.find(std::string("Error: Lock StartExitMutex:") + e2e::kStartExitLock +
                                           " is held by process " + std::to_string(holder) + " (command "))
        << text;
    EXPECT_NE(std::string::npos, text.find(", user " + users_.memberB().name + " (")) << text;
    EXPECT_TRUE(services().empty());

    ASSERT_TRUE(env_.startService()) << env_.harness().log();
    start = std::chrono::steady_clock::now();
    EXPECT_EQ(0, application(users_.memberA())) << env_.output();
    pid_t root = -1;
    env_.captured([&] { root = e2e::forkChild([] { return runApplication("root", nullptr); }); });
    EXPECT_EQ(0, ServiceHarness::waitChild(root, 2 * kSharedTimeoutMs)) << env_.output();
    seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count();
    EXPECT_LT(seconds, 30) << "the applications waited for the start-exit lock with a service ready";
    EXPECT_EQ(1u, services().size());
    kill(holder, SIGKILL);
    ServiceHarness::waitChild(holder, kSharedTimeoutMs);
}

const char* const kSharedSocketDirectory = "/var/tmp/vexa_sockets";

// Nothing of a service left in /var/tmp: no lock file, no socket directory.
void removeServiceFiles() {
    for (const char* lock : kLocks)
        unlink(lock);
    for (const char* lock : {e2e::kKindlerAliveLock, e2e::kKindlerReadyLock, e2e::kKindlerStartExitLock})
        unlink(lock);
    for (const char* socket : {"/vexa_service.sock", "/vexa_snapshot.sock"})
        unlink((std::string(kSharedSocketDirectory) + socket).c_str());
    rmdir(kSharedSocketDirectory);
}

// A user outside the group who runs the service by hand while none runs is
// refused before the service makes any file, naming the group; a member's
// application then starts the service and is served.
TEST_F(SharedServiceTest, ServiceOfAUserOutsideTheGroupMakesNoFile) {
    removeServiceFiles();
    const TestUser& stranger = users_.stranger();
    const long long from = env_.outputSize();
    EXPECT_EQ(255, serviceAs(stranger));
    const std::string text = env_.output().substr(static_cast<size_t>(from));
    EXPECT_NE(std::string::npos,
              text.find("Error: The service does not start: user " + stranger.name + " (" +
                        std::to_string(stranger.uid) + ") is not a member of group " + users_.group()))
        << text;
    for (const char* path :
         {e2e::kServiceAliveLock, e2e::kServiceReadyLock, e2e::kServiceFailedLock, e2e::kStartExitLock,
          e2e::kKindlerAliveLock, e2e::kKindlerReadyLock, e2e::kKindlerStartExitLock, kSharedSocketDirectory})
        EXPECT_EQ(static_cast<uid_t>(-1), ThrowawayUsers::ownerOf(path)) << path;
    EXPECT_EQ(0, application(users_.memberA())) << env_.output();
}

// Lock files a user outside the group left with mode 0640, which members
// cannot open: a member's application fails at once, naming the file, its
// owner and mode, the error of the open and what helps; once root's service
// has replaced them the member is served.
TEST_F(SharedServiceTest, LockFileAMemberCannotOpenIsNamedWithItsOwnerAndMode) {
    const TestUser& stranger = users_.stranger();
    ASSERT_NO_FATAL_FAILURE(plantLockFiles(stranger, 0640));
    const long long from = env_.outputSize();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_NE(0, application(users_.memberA()));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    const std::string text = env_.output().substr(static_cast<size_t>(from));
    const std::string line = std::string("Error: Lock StartExitMutex:") + e2e::kStartExitLock +
                             " failed. errno = 13 [Permission denied]: lock file " + e2e::kStartExitLock + " of user " +
                             stranger.name + " (" + std::to_string(stranger.uid) + "), group ";
    EXPECT_NE(std::string::npos, text.find(line)) << text;
    EXPECT_NE(std::string::npos, text.find(", mode 0640, cannot be opened by user " + users_.memberA().name)) << text;
    EXPECT_NE(std::string::npos, text.find(remedy(e2e::kStartExitLock))) << text;
    EXPECT_TRUE(services().empty());

    ASSERT_TRUE(env_.startService()) << env_.harness().log();
    EXPECT_EQ(0, application(users_.memberA())) << env_.output();
}

// A member makes the socket directory and the lock files before any service
// (mode 0755 and 0644, as anyone may in /var/tmp): root's service takes them
// over (owner root, the group, 0770 and 0660), so the member can no longer
// change their modes, and another member's application is served.
TEST_F(SharedServiceTest, RootsServiceTakesOverWhatAMemberMadeBeforeIt) {
    removeServiceFiles();
    const TestUser& maker = users_.memberB();
    pid_t made = ThrowawayUsers::runAs(maker, [] {
        return mkdir(kSharedSocketDirectory, 0755) == 0 && chmod(kSharedSocketDirectory, 0755) == 0 ? 0 : 1;
    });
    ASSERT_EQ(0, ServiceHarness::waitChild(made, kSharedTimeoutMs));
    ASSERT_NO_FATAL_FAILURE(plantLockFiles(maker));
    ASSERT_EQ(maker.uid, ThrowawayUsers::ownerOf(kSharedSocketDirectory));

    ASSERT_TRUE(env_.startService()) << env_.harness().log();
    EXPECT_EQ(1, env_.harness().countInLog(std::string("Warning: Socket directory ") + kSharedSocketDirectory +
                                           " was owned by user " + maker.name + " (" + std::to_string(maker.uid) +
                                           "); it has been taken over"))
        << env_.harness().log();
    struct group* shared = getgrnam(users_.group().c_str());
    ASSERT_NE(nullptr, shared);
    struct stat st;
    ASSERT_EQ(0, stat(kSharedSocketDirectory, &st));
    EXPECT_EQ(0u, st.st_uid);
    EXPECT_EQ(shared->gr_gid, st.st_gid);
    EXPECT_EQ(0770u, st.st_mode & 07777);
    for (const char* lock : kLocks) {
        SCOPED_TRACE(lock);
        ASSERT_EQ(0, stat(lock, &st));
        EXPECT_EQ(0u, st.st_uid);
        EXPECT_EQ(shared->gr_gid, st.st_gid);
        EXPECT_EQ(0660u, st.st_mode & 07777);
    }

    // What locked every member out before: the maker closing them off.
    pid_t closer = ThrowawayUsers::runAs(maker, [] {
        int refused = chmod(kSharedSocketDirectory, 0700) != 0 && errno == EPERM ? 1 : 0;
        for (const char* lock : kLocks)
            refused += chmod(lock, 0600) != 0 && errno == EPERM ? 1 : 0;
        return refused == 5 ? 0 : 1;
    });
    EXPECT_EQ(0, ServiceHarness::waitChild(closer, kSharedTimeoutMs));
    EXPECT_EQ(0, application(users_.memberA())) << env_.output();
}

}  // namespace
