// The installed vexadaemon facing lock files it cannot use: something other
// than a regular file planted at one of its four lock paths, or files of a
// user outside the group.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <string>

#include "tests/e2e/support/ChildProcess.h"
#include "tests/e2e/support/OwnVarTmp.h"
#include "tests/e2e/support/ServiceHarness.h"

namespace {

using e2e::kServiceReadyLine;
using e2e::ServiceHarness;

const int kLockfileTimeoutMs = 30000;
const int kFailedStatus = 255;

enum class Kind { kSymlinkToFile, kDanglingSymlink, kFifo, kDirectory };

const char* lockKindName(Kind kind) {
    switch (kind) {
        case Kind::kSymlinkToFile:
            return "symlink_to_file";
        case Kind::kDanglingSymlink:
            return "dangling_symlink";
        case Kind::kFifo:
            return "fifo";
        case Kind::kDirectory:
            return "directory";
    }
    return "?";
}

// An entry planted at a lock path, removed again at scope end (before the
// harness's own teardown, which does not remove directories).
class PlantedEntry {
public:
    PlantedEntry(const std::string& path, Kind kind, const std::string& target) : path_(path), kind_(kind) {
        switch (kind) {
            case Kind::kSymlinkToFile:
            case Kind::kDanglingSymlink:
                ok_ = symlink(target.c_str(), path.c_str()) == 0;
                break;
            case Kind::kFifo:
                ok_ = mkfifo(path.c_str(), 0660) == 0;
                break;
            case Kind::kDirectory:
                ok_ = mkdir(path.c_str(), 0770) == 0;
                break;
        }
        error_ = ok_ ? 0 : errno;
    }
    ~PlantedEntry() {
        if (ok_)
            kind_ == Kind::kDirectory ? rmdir(path_.c_str()) : unlink(path_.c_str());
    }
    PlantedEntry(const PlantedEntry&) = delete;
    PlantedEntry& operator=(const PlantedEntry&) = delete;

    bool ok() const { return ok_; }
    int error() const { return error_; }

private:
    const std::string path_;
    const Kind kind_;
    bool ok_ = false;
    int error_ = 0;
};

bool contains(const std::string& text, const std::string& what) {
    return text.find(what) != std::string::npos;
}

std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

mode_t modeOf(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// For each lock file and each planted entry: a clear refusal naming the file,
// status 255, never a ready line; a link's target is neither locked, changed
// nor created. Whoever holds the alive lock signals the failed start through
// the failed lock (when that file itself is usable).
TEST(DaemonLockFileTest, PlantedLockFileStopsTheStart) {
    E2E_NEEDS_OWN_VAR_TMP(e2e::kServiceAliveLock, e2e::kServiceReadyLock, e2e::kServiceFailedLock, e2e::kStartExitLock);
    const char* const locks[] = {e2e::kServiceAliveLock, e2e::kServiceReadyLock, e2e::kServiceFailedLock,
                                 e2e::kStartExitLock};
    const Kind kinds[] = {Kind::kSymlinkToFile, Kind::kDanglingSymlink, Kind::kFifo, Kind::kDirectory};
    for (const char* lock : locks) {
        for (Kind kind : kinds) {
            const std::string label = std::string(lockKindName(kind)) + " at " + lock;
            ServiceHarness harness;
            ASSERT_TRUE(harness.ok()) << harness.setupError();
            ASSERT_TRUE(ServiceHarness::isLockFree(e2e::kServiceAliveLock)) << "another service is running";
            harness.writeServiceConfig(e2e::simulatedDeviceConfig());
            const std::string target = harness.writeFile("elsewhere.txt", "untouched");
            ASSERT_EQ(0, chmod(target.c_str(), 0600));
            const std::string dangling = harness.path("never-created.mutex");
            PlantedEntry planted(lock, kind, kind == Kind::kDanglingSymlink ? dangling : target);
            ASSERT_TRUE(planted.ok()) << label << ": errno " << planted.error();

            ASSERT_TRUE(harness.start({})) << label;
            const bool signalsFailure =
                std::string(lock) != e2e::kServiceAliveLock && std::string(lock) != e2e::kServiceFailedLock;
            if (signalsFailure) {
                EXPECT_TRUE(ServiceHarness::waitLockHeld(e2e::kServiceFailedLock, kLockfileTimeoutMs)) << label;
            }
            EXPECT_EQ(kFailedStatus, harness.waitExit(kLockfileTimeoutMs)) << label << "\n" << harness.log();

            const std::string log = harness.log();
            EXPECT_TRUE(contains(log, std::string("Error: Lock file ") + lock + " cannot be used")) << label << "\n"
                                                                                                    << log;
            EXPECT_FALSE(contains(log, kServiceReadyLine)) << label;
            EXPECT_FALSE(contains(log, "already running")) << label;
            EXPECT_EQ("untouched", readAll(target)) << label;
            EXPECT_EQ(0600u, modeOf(target)) << label;
            EXPECT_TRUE(ServiceHarness::isLockFree(target)) << label;
            EXPECT_NE(0, access(dangling.c_str(), F_OK)) << label << ": nothing is created through a link";
        }
    }
}

// Lock files a user outside the group left behind, two of them still locked
// by that user's process: the service started by root does not take them
// for another service's nor adopt them, but puts files of its own in their
// place (group and mode as always) and starts.
TEST(DaemonLockFileTest, StrangersLockFilesAreReplaced) {
    E2E_NEEDS_OWN_VAR_TMP(e2e::kServiceAliveLock, e2e::kServiceReadyLock, e2e::kServiceFailedLock, e2e::kStartExitLock);
    const uid_t kStranger = 64999;  // no user of that uid: a member of no group
    const char* const locks[] = {e2e::kServiceAliveLock, e2e::kServiceReadyLock, e2e::kServiceFailedLock,
                                 e2e::kStartExitLock};
    ServiceHarness harness;
    ASSERT_TRUE(harness.ok()) << harness.setupError();
    ASSERT_TRUE(ServiceHarness::isLockFree(e2e::kServiceAliveLock)) << "another service is running";
    harness.writeServiceConfig(e2e::simulatedDeviceConfig());
    for (const char* lock : locks)
        unlink(lock);
    pid_t stranger = e2e::startHolder([&] {
        if (setgroups(0, nullptr) != 0 || setgid(kStranger) != 0 || setuid(kStranger) != 0)
            return false;
        for (const char* lock : locks) {
            int fd = open(lock, O_RDONLY | O_CREAT | O_EXCL, 0644);
            if (fd < 0 || fchmod(fd, 0644) != 0)
                return false;
            if ((lock == e2e::kServiceAliveLock || lock == e2e::kServiceReadyLock) && flock(fd, LOCK_EX) != 0)
                return false;
        }
        return true;
    });
    ASSERT_GT(stranger, 0);
    struct stat planted[4];
    for (int i = 0; i < 4; ++i)
        ASSERT_EQ(0, stat(locks[i], &planted[i]));

    ASSERT_TRUE(harness.start({}));
    EXPECT_TRUE(harness.waitForLog(kServiceReadyLine, kLockfileTimeoutMs)) << harness.log();
    EXPECT_EQ(4, harness.countInLog("was owned by user 64999, who is not a member of group users; it has been "
                                    "replaced."))
        << harness.log();
    struct group* users = getgrnam("users");
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(locks[i]);
        struct stat now;
        ASSERT_EQ(0, stat(locks[i], &now));
        EXPECT_NE(planted[i].st_ino, now.st_ino);
        EXPECT_EQ(0u, now.st_uid);
        EXPECT_EQ(0660u, now.st_mode & 07777);
        if (users != nullptr) {
            EXPECT_EQ(users->gr_gid, now.st_gid);
        }
    }
    EXPECT_FALSE(ServiceHarness::isLockFree(e2e::kServiceReadyLock));
    kill(stranger, SIGKILL);
    waitpid(stranger, nullptr, 0);
    ASSERT_TRUE(harness.signal(SIGUSR1));
    EXPECT_EQ(0, harness.waitExit(kLockfileTimeoutMs)) << harness.log();
}

// The kindler's lock files are the group's too: after a root service, the
// service another member of the group starts must be able to open them.
TEST(DaemonLockFileTest, KindlerLockFilesAreSharedWithTheGroup) {
    E2E_NEEDS_OWN_VAR_TMP(e2e::kServiceAliveLock, e2e::kServiceReadyLock, e2e::kServiceFailedLock, e2e::kStartExitLock,
                          e2e::kKindlerAliveLock, e2e::kKindlerReadyLock, e2e::kKindlerStartExitLock);
    ServiceHarness harness;
    ASSERT_TRUE(harness.ok()) << harness.setupError();
    ASSERT_TRUE(ServiceHarness::isLockFree(e2e::kServiceAliveLock)) << "another service is running";
    for (const char* lock : {e2e::kKindlerAliveLock, e2e::kKindlerReadyLock, e2e::kKindlerStartExitLock})
        unlink(lock);
    harness.writeServiceConfig(
        "{\n"
        "  \"fake_device_settings\": { \"enable_fake_device\": false },\n"
        "  \"device_settings\": { \"device_vid\": \"0\" },\n"
        "  \"security_settings\": { \"user_group\": \"users\" }\n"
        "}\n");
    ASSERT_TRUE(harness.start({}));
    ASSERT_TRUE(harness.waitForLog(kServiceReadyLine, kLockfileTimeoutMs)) << harness.log();
    struct group* users = getgrnam("users");
    for (const char* lock : {e2e::kKindlerAliveLock, e2e::kKindlerReadyLock, e2e::kKindlerStartExitLock}) {
        SCOPED_TRACE(lock);
        struct stat now;
        ASSERT_EQ(0, stat(lock, &now));
        EXPECT_EQ(0660u, now.st_mode & 07777);
        if (users != nullptr) {
            EXPECT_EQ(users->gr_gid, now.st_gid);
        }
    }
    ASSERT_TRUE(harness.signal(SIGUSR1));
    EXPECT_EQ(0, harness.waitExit(kLockfileTimeoutMs)) << harness.log();
}

// The ready line is written only while the ready lock is held, so a starter
// that sees the line (or waits on the lock) never waits in vain.
TEST(DaemonLockFileTest, ReadyLineComesWithTheReadyLockHeld) {
    ServiceHarness harness;
    ASSERT_TRUE(harness.ok()) << harness.setupError();
    ASSERT_TRUE(ServiceHarness::isLockFree(e2e::kServiceAliveLock)) << "another service is running";
    harness.writeServiceConfig(e2e::simulatedDeviceConfig());
    ASSERT_TRUE(harness.start({}));
    ASSERT_TRUE(harness.waitForLog(kServiceReadyLine, kLockfileTimeoutMs)) << harness.log();
    EXPECT_FALSE(ServiceHarness::isLockFree(e2e::kServiceReadyLock));
    ASSERT_TRUE(harness.signal(SIGUSR1));
    EXPECT_EQ(0, harness.waitExit(kLockfileTimeoutMs)) << harness.log();
}

}  // namespace
