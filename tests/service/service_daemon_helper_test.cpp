#include "service/src/ServiceDaemonHelper.h"

#include <gtest/gtest.h>

#include <grp.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "utils/GlobalMutex.h"
#include "tests/common/TempDir.h"
#include "tests/common/TestWait.h"

namespace {

using vexa::GlobalMutex;
using vexa::ServiceDaemonHelper;

class ServiceDaemonHelperTest : public testing::Test {
protected:
    // True when another open file description can take the lock now.
    static bool isFree(const std::string& path) {
        GlobalMutex probe(path, true);
        return probe.trylock();
    }

    vexa_test::TempDir tmp_;
    const std::string dir_ = tmp_.path();
};

TEST_F(ServiceDaemonHelperTest, FirstInstanceHoldsAliveLockSecondDoesNot) {
    ServiceDaemonHelper first(dir_);
    EXPECT_TRUE(first.isLocked());
    EXPECT_FALSE(isFree(first.getAlivePath()));
    {
        ServiceDaemonHelper second(dir_);
        EXPECT_FALSE(second.isLocked());
    }
    EXPECT_FALSE(isFree(first.getAlivePath())) << "the second instance must not release the first's lock";
    EXPECT_TRUE(isFree(first.getReadyPath()));
    EXPECT_TRUE(isFree(first.getFailedPath()));
    EXPECT_TRUE(isFree(first.getStartExitPath()));
}

TEST_F(ServiceDaemonHelperTest, LockFilesGetGroupUsersAndMode0660) {
    ServiceDaemonHelper helper(dir_);
    struct group* users = getgrnam("users");
    ASSERT_NE(nullptr, users);
    for (const auto& path :
         {helper.getAlivePath(), helper.getReadyPath(), helper.getFailedPath(), helper.getStartExitPath()}) {
        struct stat st;
        ASSERT_EQ(0, stat(path.c_str(), &st)) << path;
        EXPECT_EQ(0660u, st.st_mode & 07777) << path;
        EXPECT_EQ(users->gr_gid, st.st_gid) << path;
    }
}

TEST_F(ServiceDaemonHelperTest, ReadyAndStartExitLocksAreHeldUntilReleased) {
    auto helper = std::make_unique<ServiceDaemonHelper>(dir_);
    ASSERT_TRUE(helper->daemonReadyToServe());
    EXPECT_FALSE(isFree(helper->getReadyPath()));

    ASSERT_TRUE(helper->daemonReadyToStop());
    EXPECT_FALSE(isFree(helper->getStartExitPath()));
    helper->daemonCancelStop();
    EXPECT_TRUE(isFree(helper->getStartExitPath()));

    ASSERT_TRUE(helper->daemonReadyToStop());
    std::string alive = helper->getAlivePath(), ready = helper->getReadyPath(), startExit = helper->getStartExitPath();
    helper.reset();  // process end in small: closing the files releases all locks
    EXPECT_TRUE(isFree(alive));
    EXPECT_TRUE(isFree(ready));
    EXPECT_TRUE(isFree(startExit));
}

// True when /proc/locks shows a request waiting for the lock on `path`.
bool someoneWaitsOn(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        return false;
    char file[64];
    std::snprintf(file, sizeof(file), " %02x:%02x:%lu ", major(st.st_dev), minor(st.st_dev),
                  static_cast<unsigned long>(st.st_ino));
    std::ifstream locks("/proc/locks");
    std::string line;
    while (std::getline(locks, line)) {
        if (line.find("->") != std::string::npos && line.find(file) != std::string::npos)
            return true;
    }
    return false;
}

// Ending, the service lets go of its start-exit lock only after the others:
// a client that waited for it must find the service gone, not one that still
// reads as alive. A thread of the helper kept waiting for the ready lock
// holds the destruction at that lock, so the order can be seen.
TEST_F(ServiceDaemonHelperTest, StartExitLockIsReleasedLast) {
    auto helper = std::make_unique<ServiceDaemonHelper>(dir_);
    ASSERT_TRUE(helper->daemonReadyToStop());
    const std::string alive = helper->getAlivePath(), ready = helper->getReadyPath(),
                      startExit = helper->getStartExitPath();
    GlobalMutex readyHolder(ready, true);
    ASSERT_TRUE(readyHolder.lock());
    // The pointer is read here, not in the thread: `ending` resets it.
    ServiceDaemonHelper* const serving = helper.get();
    std::thread waiter([serving] { serving->daemonReadyToServe(); });
    ASSERT_TRUE(vexa_test::eventually([&] { return someoneWaitsOn(ready); }));

    std::thread ending([&] { helper.reset(); });
    ASSERT_TRUE(vexa_test::eventually([&] { return isFree(alive) || isFree(startExit); }));
    EXPECT_TRUE(isFree(alive));
    EXPECT_FALSE(isFree(startExit)) << "start-exit was released while the service still read as alive";

    readyHolder.unlock();
    waiter.join();
    ending.join();
    EXPECT_TRUE(isFree(ready));
    EXPECT_TRUE(isFree(startExit));
}

TEST_F(ServiceDaemonHelperTest, ReadyToStopWaitsForAStartingClient) {
    ServiceDaemonHelper helper(dir_);
    GlobalMutex client(helper.getStartExitPath(), true);
    ASSERT_TRUE(client.lock());
    auto stop = std::async(std::launch::async, [&] { return helper.daemonReadyToStop(); });
    EXPECT_EQ(std::future_status::timeout, stop.wait_for(std::chrono::milliseconds(200)));
    client.unlock();
    ASSERT_EQ(std::future_status::ready, stop.wait_for(std::chrono::seconds(10)));
    EXPECT_TRUE(stop.get());
}

// Any member can hold the start-exit lock for ever: a stop asked for waits
// only so long for it, and a wait that is told to end (a stop asked for
// during an idle stop's wait) ends without the lock. Once free, it is taken.
TEST_F(ServiceDaemonHelperTest, StopWaitsForTheStartExitLockOnlySoLong) {
    ServiceDaemonHelper helper(dir_);
    GlobalMutex member(helper.getStartExitPath(), true);
    ASSERT_TRUE(member.lock());
    EXPECT_FALSE(helper.daemonReadyToStopWithin(std::chrono::milliseconds(100)));

    std::atomic<bool> keepWaiting{true};
    auto stop =
        std::async(std::launch::async, [&] { return helper.daemonReadyToStop([&] { return keepWaiting.load(); }); });
    EXPECT_EQ(std::future_status::timeout, stop.wait_for(std::chrono::milliseconds(200)));
    keepWaiting = false;
    ASSERT_EQ(std::future_status::ready, stop.wait_for(std::chrono::seconds(10)));
    EXPECT_FALSE(stop.get());
    EXPECT_FALSE(isFree(helper.getStartExitPath()));

    member.unlock();
    EXPECT_TRUE(helper.daemonReadyToStopWithin(std::chrono::seconds(10)));
    EXPECT_FALSE(isFree(helper.getStartExitPath()));
}

TEST_F(ServiceDaemonHelperTest, FailedLockIsHeldBrieflyThenReleased) {
    ServiceDaemonHelper helper(dir_);
    auto failed = std::async(std::launch::async, [&] { return helper.daemonFailedToStart(); });
    // Seen held by a polling client within the 0.3 s window.
    bool sawHeld = false;
    for (int i = 0; i < 200 && !sawHeld; ++i) {
        sawHeld = !isFree(helper.getFailedPath());
        if (!sawHeld)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(sawHeld);
    ASSERT_EQ(std::future_status::ready, failed.wait_for(std::chrono::seconds(10)));
    EXPECT_TRUE(failed.get());
    EXPECT_TRUE(isFree(helper.getFailedPath()));
}

// What can be found at a lock path instead of a regular file.
struct Planted {
    const char* label;
    std::function<bool(const std::string& path, const std::string& target)> plant;
};

const Planted kPlanted[] = {
    {"symlink_to_file", [](const std::string& p, const std::string& t) { return symlink(t.c_str(), p.c_str()) == 0; }},
    {"dangling_symlink",
     [](const std::string& p, const std::string& t) { return symlink((t + ".none").c_str(), p.c_str()) == 0; }},
    {"fifo", [](const std::string& p, const std::string&) { return mkfifo(p.c_str(), 0660) == 0; }},
    {"directory", [](const std::string& p, const std::string&) { return mkdir(p.c_str(), 0770) == 0; }},
};

const char* const kLockNames[] = {"vexa_service_alive.mutex", "vexa_service_ready.mutex", "vexa_service_failed.mutex",
                                  "vexa_start_exit.mutex"};

// Every planted entry at every one of the four paths is refused with a line
// naming it; the link's target is never locked, created or changed.
TEST_F(ServiceDaemonHelperTest, PlantedLockFilesAreRefused) {
    for (const Planted& planted : kPlanted) {
        for (const char* name : kLockNames) {
            const std::string label = std::string(planted.label) + "@" + name;
            vexa_test::TempDir lockDir;
            vexa_test::TempDir elsewhere;
            const std::string target = elsewhere.write("target", "keep");
            ASSERT_EQ(0, chmod(target.c_str(), 0600));
            const std::string path = lockDir.file(name);
            ASSERT_TRUE(planted.plant(path, target)) << label;

            testing::internal::CaptureStdout();
            bool usable = true;
            bool locked = false;
            {
                ServiceDaemonHelper helper(lockDir.path());
                usable = helper.checkLockFiles();
                locked = helper.isLocked();
                GlobalMutex targetProbe(target, true);
                EXPECT_TRUE(targetProbe.trylock()) << label << ": the target must not be locked";
            }
            const std::string log = testing::internal::GetCapturedStdout();

            EXPECT_FALSE(usable) << label;
            EXPECT_NE(std::string::npos, log.find("Error: Lock file " + path + " cannot be used")) << label << log;
            EXPECT_EQ(std::string(name) != "vexa_service_alive.mutex", locked) << label;
            EXPECT_EQ("keep", vexa_test::readFile(target)) << label;
            struct stat st;
            ASSERT_EQ(0, stat(target.c_str(), &st)) << label;
            EXPECT_EQ(0600u, st.st_mode & 07777) << label;
            EXPECT_NE(0, access((target + ".none").c_str(), F_OK)) << label << ": nothing is created through a link";
        }
    }
}

TEST_F(ServiceDaemonHelperTest, UsableLockFilesPass) {
    ServiceDaemonHelper helper(dir_);
    EXPECT_TRUE(helper.checkLockFiles());
}

// An unusable failed file cannot signal: no lock, no pauses.
TEST_F(ServiceDaemonHelperTest, FailedStartWithoutAFailedFileReturnsAtOnce) {
    ASSERT_EQ(0, mkdir((dir_ + "/vexa_service_failed.mutex").c_str(), 0770));
    ServiceDaemonHelper helper(dir_);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(helper.daemonFailedToStart());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
}

TEST_F(ServiceDaemonHelperTest, UnusableReadyOrStartExitFileIsNeverReportedTaken) {
    ASSERT_EQ(0, mkfifo((dir_ + "/vexa_service_ready.mutex").c_str(), 0660));
    ASSERT_EQ(0, mkdir((dir_ + "/vexa_start_exit.mutex").c_str(), 0770));
    ServiceDaemonHelper helper(dir_);
    EXPECT_FALSE(helper.daemonReadyToServe());
    EXPECT_FALSE(helper.daemonReadyToStop());
}

}  // namespace
