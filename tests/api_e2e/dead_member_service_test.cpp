// A member's service that dies locks no other member out: the next member's
// application starts a new service and infers, and nothing of the dead
// service is left running. A member who removes or replaces a live
// service's sockets cuts no other member off it. Runs the installed service
// on the stand-in accelerators (so with its kindler), with users made for
// the test.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tests/api_e2e/support/MembersService.h"
#include "tests/common/RawClient.h"
#include "tests/e2e/support/ChildProcess.h"
#include "tests/e2e/support/ServiceHarness.h"
#include "tests/e2e/support/ThrowawayUsers.h"
#include "utils/ProcessInfo.h"
#include "vexa/VexaApi.h"

namespace {

using e2e::ServiceHarness;
using e2e::TestUser;
using e2e::ThrowawayUsers;
using vexa_api_e2e::kMembersServiceTimeoutMs;
using vexa_test::kServiceSocket;

const char* const kSnapshotSocket = "/var/tmp/vexa_sockets/vexa_snapshot.sock";

// Puts a socket of the calling user's own over `path`, as anyone who may
// write to its directory can: bound beside it, then renamed onto it.
bool replaceWithOwnListener(const char* path) {
    const std::string beside = std::string(path) + ".other";
    unlink(beside.c_str());
    return e2e::listenAt(beside.c_str()) >= 0 && rename(beside.c_str(), path) == 0;
}

class DeadMemberServiceTest : public vexa_api_e2e::MembersServiceTest {
protected:
    // Waits until both sockets are the service's own again (owned by its
    // user); true when they are.
    bool socketsOwnedBy(uid_t uid) {
        for (int waited = 0; waited < kMembersServiceTimeoutMs; waited += 20) {
            if (ThrowawayUsers::ownerOf(kServiceSocket) == uid && ThrowawayUsers::ownerOf(kSnapshotSocket) == uid)
                return true;
            usleep(20000);
        }
        return false;
    }

    // Waits until no process holds the service's alive lock.
    static bool aliveLockFree() {
        for (int waited = 0; waited < kMembersServiceTimeoutMs; waited += 20) {
            if (ServiceHarness::isLockFree(e2e::kServiceAliveLock))
                return true;
            usleep(20000);
        }
        return false;
    }
};

// Member A's service and its kindler are killed as the out-of-memory killer
// does (SIGKILL to the service): the kindler ends with it, and member B's
// application then gets a new service of its own and its inferences.
TEST_F(DeadMemberServiceTest, KilledMembersServiceIsReplacedByTheNextMember) {
    const pid_t dead = serviceOfMemberA();
    ASSERT_GT(dead, 0);
    const std::vector<pid_t> kindlers = env_.harness().findProcesses("kindler");
    ASSERT_FALSE(kindlers.empty()) << env_.output();
    ASSERT_EQ(users_.memberA().uid, ThrowawayUsers::ownerOf(kServiceSocket));

    ASSERT_EQ(0, kill(dead, SIGKILL));
    ASSERT_TRUE(ServiceHarness::waitProcessGone(dead, kMembersServiceTimeoutMs));
    // Its first thread may be a zombie while the others still end, holding
    // its files: dead for good once its alive lock is free.
    ASSERT_TRUE(aliveLockFree());
    for (pid_t kindler : kindlers)
        EXPECT_TRUE(ServiceHarness::waitProcessGone(kindler, kMembersServiceTimeoutMs))
            << "kindler " << kindler << " outlived it";

    const long long from = env_.outputSize();
    EXPECT_EQ(0, applicationOf(users_.memberB())) << env_.output().substr(static_cast<size_t>(from));
    const std::vector<pid_t> services = env_.services();
    ASSERT_EQ(1u, services.size()) << env_.output();
    EXPECT_EQ(users_.memberB().uid, vexa::identifyProcess(services[0]).uid);
    EXPECT_EQ(users_.memberB().uid, ThrowawayUsers::ownerOf(kServiceSocket));
    EXPECT_EQ(users_.memberB().uid, ThrowawayUsers::ownerOf(kSnapshotSocket));
    EXPECT_EQ(std::string::npos, env_.output().find("cannot be replaced", static_cast<size_t>(from)))
        << env_.output().substr(static_cast<size_t>(from));
}

// Member B removes the sockets of member A's live service, then puts
// listeners of its own in their place, then a directory: each time the
// service binds its sockets again, and member C's next application is served
// by it.
TEST_F(DeadMemberServiceTest, AMemberWhoRemovesOrReplacesTheSocketsCutsNobodyOff) {
    const pid_t service = serviceOfMemberA();
    ASSERT_GT(service, 0);
    const TestUser& intruder = users_.memberB();

    pid_t remover = ThrowawayUsers::runAs(
        intruder, [] { return unlink(kServiceSocket) == 0 && unlink(kSnapshotSocket) == 0 ? 0 : 1; });
    ASSERT_EQ(0, ServiceHarness::waitChild(remover, kMembersServiceTimeoutMs))
        << "a member may remove entries of the directory";
    ASSERT_TRUE(socketsOwnedBy(users_.memberA().uid)) << env_.harness().log();
    EXPECT_EQ(0, applicationOf(users_.memberC())) << env_.output();

    pid_t impostor = e2e::startHolder(
        [] { return replaceWithOwnListener(kServiceSocket) && replaceWithOwnListener(kSnapshotSocket); }, {},
        [&](const std::function<int()>& body) { return ThrowawayUsers::runAs(intruder, body); });
    ASSERT_GT(impostor, 0);
    ASSERT_TRUE(socketsOwnedBy(users_.memberA().uid)) << env_.harness().log();
    EXPECT_EQ(0, applicationOf(users_.memberC())) << env_.output();
    kill(impostor, SIGKILL);
    ServiceHarness::waitChild(impostor, kMembersServiceTimeoutMs);

    // A directory with a file in it at the name, which the service may not
    // empty, rather than a socket. The service may bind its socket again
    // between the removal and the directory: then the intruder tries again.
    pid_t planter = ThrowawayUsers::runAs(intruder, [] {
        const std::string inside = std::string(kServiceSocket) + "/kept";
        for (int attempt = 0; attempt < 100; ++attempt) {
            if (unlink(kServiceSocket) == 0 && mkdir(kServiceSocket, 0700) == 0)
                return close(open(inside.c_str(), O_CREAT | O_WRONLY, 0600)) == 0 ? 0 : 1;
        }
        return 1;
    });
    ASSERT_EQ(0, ServiceHarness::waitChild(planter, kMembersServiceTimeoutMs));
    ASSERT_TRUE(socketsOwnedBy(users_.memberA().uid)) << env_.harness().log();
    EXPECT_EQ(0, applicationOf(users_.memberC())) << env_.output();
    EXPECT_EQ(1,
              env_.countInOutput(std::string("Warning: A directory at ") + kServiceSocket + " has been moved aside."))
        << env_.output();

    EXPECT_EQ(std::vector<pid_t>({service}), env_.services());
    // Told once per episode of replacements, the rest with their count.
    EXPECT_LE(1, env_.countInOutput(std::string("Warning: Socket ") + kServiceSocket +
                                    " was removed or replaced; it has been bound again."))
        << env_.output();
    EXPECT_LE(1, env_.countInOutput(std::string("Warning: Socket ") + kSnapshotSocket +
                                    " was removed or replaced; it has been bound again."))
        << env_.output();
}

// What a member leaves at the service's socket name before logging out: a
// directory that is not empty and not the service's to empty, swapped in for
// the live socket, with a file at the name such a directory used to be moved
// aside to (the name, ".moved." and the directory's inode). 0 when planted.
int plantDirectoryAt(const char* path) {
    const std::string planted = std::string(path) + ".planted." + std::to_string(getpid());
    if (mkdir(planted.c_str(), 0755) != 0 || close(open((planted + "/kept").c_str(), O_CREAT | O_WRONLY, 0600)) != 0)
        return 1;
    struct stat st;
    if (lstat(planted.c_str(), &st) != 0)
        return 2;
    const std::string aside = std::string(path) + ".moved." + std::to_string(st.st_ino);
    if (close(open(aside.c_str(), O_CREAT | O_WRONLY, 0600)) != 0)
        return 3;
    // Swapped with the live socket; with none there, put in its place.
    if (renameat2(AT_FDCWD, planted.c_str(), AT_FDCWD, path, RENAME_EXCHANGE) != 0 &&
        rename(planted.c_str(), path) != 0)
        return 4;
    return 0;
}

// Entries of the socket directory named as what was moved aside from `path`.
int movedAsideEntries(const char* path) {
    const std::string name = std::string(path).substr(std::string(path).rfind('/') + 1) + ".moved.";
    DIR* dir = opendir("/var/tmp/vexa_sockets");
    int count = 0;
    while (const dirent* entry = dir != nullptr ? readdir(dir) : nullptr)
        count += std::strncmp(entry->d_name, name.c_str(), name.size()) == 0 ? 1 : 0;
    if (dir != nullptr)
        closedir(dir);
    return count;
}

// A member plants a directory at the live service's socket name, with the
// names it would be moved aside to taken, and logs out: another member's new
// application is served within seconds. With the service killed and the
// directory planted again, a service of root started in the background
// takes the place over, becomes ready and serves members, and leaves
// nothing planted beside its socket.
TEST_F(DeadMemberServiceTest, APlantedDirectoryKeepsNobodyAway) {
    const pid_t service = serviceOfMemberA();
    ASSERT_GT(service, 0);
    const TestUser& intruder = users_.memberB();
    pid_t planter = ThrowawayUsers::runAs(intruder, [] { return plantDirectoryAt(kServiceSocket); });
    ASSERT_EQ(0, ServiceHarness::waitChild(planter, kMembersServiceTimeoutMs));

    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(0, applicationOf(users_.memberC())) << env_.output();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_EQ(std::vector<pid_t>({service}), env_.services());
    EXPECT_EQ(users_.memberA().uid, ThrowawayUsers::ownerOf(kServiceSocket));

    ASSERT_EQ(0, kill(service, SIGKILL));
    ASSERT_TRUE(ServiceHarness::waitProcessGone(service, kMembersServiceTimeoutMs));
    ASSERT_TRUE(aliveLockFree());
    planter = ThrowawayUsers::runAs(intruder, [] { return plantDirectoryAt(kServiceSocket); });
    ASSERT_EQ(0, ServiceHarness::waitChild(planter, kMembersServiceTimeoutMs));
    struct stat st;
    ASSERT_EQ(0, lstat(kServiceSocket, &st));
    ASSERT_TRUE(S_ISDIR(st.st_mode));

    const long long from = env_.outputSize();
    start = std::chrono::steady_clock::now();
    bool started = false;
    env_.captured([&] { started = env_.harness().start({"-d"}); });
    ASSERT_TRUE(started);
    EXPECT_EQ(0, env_.harness().waitExit(kMembersServiceTimeoutMs)) << "the background start";
    ASSERT_TRUE(ServiceHarness::waitLockHeld(e2e::kServiceReadyLock, kMembersServiceTimeoutMs))
        << env_.output().substr(static_cast<size_t>(from));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    const std::vector<pid_t> services = env_.services();
    ASSERT_EQ(1u, services.size()) << env_.output();
    EXPECT_EQ(0, vexa::identifyProcess(services[0]).uid);
    ASSERT_EQ(0, lstat(kServiceSocket, &st));
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(0u, st.st_uid);
    EXPECT_EQ(0, movedAsideEntries(kServiceSocket)) << "root's service removes what was planted";
    EXPECT_EQ(0, applicationOf(users_.memberC())) << env_.output();
}

}  // namespace
