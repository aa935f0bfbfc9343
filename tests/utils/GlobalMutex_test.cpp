#include "utils/GlobalMutex.h"

#include "tests/common/TempDir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <functional>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using vexa::GlobalMutex;

mode_t mutexModeOf(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

TEST(GlobalMutexTest, TwoObjectsOnOnePathExcludeEachOther) {
    vexa_test::TempDir dir;
    std::string path = dir.file("a.mutex");
    GlobalMutex first(path, true);
    auto second = std::make_unique<GlobalMutex>(path, true);
    EXPECT_TRUE(first.isOpen());
    ASSERT_TRUE(first.lock());
    EXPECT_FALSE(second->trylock());
    first.unlock();
    EXPECT_TRUE(second->trylock());
    EXPECT_FALSE(first.trylock());
    second.reset();  // closing releases
    EXPECT_TRUE(first.trylock());
}

TEST(GlobalMutexTest, CreatesRegularFileWithoutGroupOrOtherWrite) {
    vexa_test::TempDir dir;
    std::string path = dir.file("new.mutex");
    GlobalMutex mutex(path, true);
    EXPECT_TRUE(mutex.trylock());
    struct stat st;
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0117, 0u);  // at most 0660
}

TEST(GlobalMutexTest, UnopenedFileFailsEveryCall) {
    vexa_test::TempDir dir;
    struct Case {
        const char* label;
        std::string path;
        int openError;  // what the open failed with, for the caller's line
    };
    const Case cases[] = {{"missing_directory", dir.file("no/such/dir.mutex"), ENOENT}, {"empty_path", "", 0}};
    for (const Case& c : cases) {
        GlobalMutex mutex(c.path, true);
        EXPECT_FALSE(mutex.isOpen()) << c.label;
        EXPECT_EQ(c.openError, mutex.openError()) << c.label;
        EXPECT_FALSE(mutex.lock()) << c.label;
        EXPECT_FALSE(mutex.trylock()) << c.label;
        mutex.unlock();  // nothing visible
        EXPECT_FALSE(mutex.updateAccessAttribute("", "", 0600)) << c.label;
    }
}

// A link planted at the lock path is never followed: nothing is locked or
// created through it, and its target keeps its mode.
TEST(GlobalMutexTest, SymlinkAtLockPathIsRefused) {
    vexa_test::TempDir dir;
    std::string target = dir.write("target", "secret");
    ASSERT_EQ(::chmod(target.c_str(), 0600), 0);
    std::string dangling = dir.file("not-created");
    struct Case {
        const char* label;
        std::string linkTo;
    };
    const Case cases[] = {{"to_existing_file", target}, {"dangling", dangling}};
    for (const Case& c : cases) {
        std::string path = dir.file(std::string("link-") + c.label + ".mutex");
        ASSERT_EQ(::symlink(c.linkTo.c_str(), path.c_str()), 0);
        GlobalMutex mutex(path, true);
        EXPECT_FALSE(mutex.trylock()) << c.label;
        EXPECT_FALSE(mutex.updateAccessAttribute("", "", 0666)) << c.label;
    }
    EXPECT_EQ(mutexModeOf(target), 0600u);
    EXPECT_EQ(vexa_test::readFile(target), "secret");
    EXPECT_NE(::access(dangling.c_str(), F_OK), 0);
}

TEST(GlobalMutexTest, DirectoryAtLockPathIsRefused) {
    vexa_test::TempDir dir;
    std::string path = dir.file("d.mutex");
    ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
    GlobalMutex mutex(path, true);
    EXPECT_FALSE(mutex.trylock());
    EXPECT_NE(0, mutex.openError());
}

TEST(GlobalMutexTest, AttributeIsSetOnTheOpenFile) {
    vexa_test::TempDir dir;
    std::string path = dir.file("attr.mutex");
    GlobalMutex mutex(path, true);
    EXPECT_TRUE(mutex.updateAccessAttribute("", "", 0640));
    EXPECT_EQ(mutexModeOf(path), 0640u);
    // An unknown group fails before the mode is touched.
    EXPECT_FALSE(mutex.updateAccessAttribute("no-such-group-vexa", "", 0600));
    EXPECT_EQ(mutexModeOf(path), 0640u);
}

TEST(GlobalMutexTest, HardLinkedLockFileKeepsItsAttributes) {
    vexa_test::TempDir dir;
    std::string other = dir.write("other", "x");
    ASSERT_EQ(::chmod(other.c_str(), 0600), 0);
    std::string path = dir.file("hard.mutex");
    ASSERT_EQ(::link(other.c_str(), path.c_str()), 0);
    GlobalMutex mutex(path, true);
    EXPECT_TRUE(mutex.trylock());  // still a usable lock
    EXPECT_FALSE(mutex.updateAccessAttribute("", "", 0666));
    EXPECT_EQ(mutexModeOf(other), 0600u);
}

// lock() waits while another holder keeps the lock and returns once it is
// released.
TEST(GlobalMutexTest, LockWaitsForRelease) {
    vexa_test::TempDir dir;
    std::string path = dir.file("wait.mutex");
    GlobalMutex holder(path, true);
    ASSERT_TRUE(holder.lock());
    std::atomic<bool> released{false};
    std::atomic<bool> acquired{false};
    std::thread waiter([&] {
        GlobalMutex other(path, true);
        EXPECT_TRUE(other.lock());
        EXPECT_TRUE(released.load());
        acquired = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(acquired.load());
    released = true;
    holder.unlock();
    waiter.join();
    EXPECT_TRUE(acquired.load());
}

// Reads one byte with a generous time-out; false on time-out or EOF.
bool readByte(int fd) {
    for (int i = 0; i < 1000; ++i) {
        char c;
        ssize_t n = ::read(fd, &c, 1);
        if (n == 1) {
            return true;
        }
        if (n == 0) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// A child that takes the lock at `path`, tells `reportFd` 'L' (or 'F' when
// it could not), then ends on a byte from `goFd`, or waits to be killed when
// `goFd` is -1, holding the lock either way. The child's pid, -1 on failure.
pid_t forkLockHolder(const std::string& path, int reportFd, int goFd) {
    pid_t pid = ::fork();
    if (pid != 0) {
        return pid;
    }
    GlobalMutex mutex(path, true);
    char c = mutex.lock() ? 'L' : 'F';
    ssize_t ignored = ::write(reportFd, &c, 1);
    (void)ignored;
    if (goFd >= 0) {
        ignored = ::read(goFd, &c, 1);
        ::_exit(0);
    }
    for (;;)
        ::pause();
}

TEST(GlobalMutexTest, LockHeldByAnotherProcessUntilItEnds) {
    vexa_test::TempDir dir;
    std::string path = dir.file("proc.mutex");
    int toParent[2];
    int toChild[2];
    ASSERT_EQ(::pipe(toParent), 0);
    ASSERT_EQ(::pipe(toChild), 0);
    pid_t pid = forkLockHolder(path, toParent[1], toChild[0]);
    ASSERT_GE(pid, 0);
    ::close(toParent[1]);
    ::close(toChild[0]);
    ::fcntl(toParent[0], F_SETFL, O_NONBLOCK);
    ASSERT_TRUE(readByte(toParent[0]));
    GlobalMutex mutex(path, true);
    EXPECT_FALSE(mutex.trylock());
    char go = 'G';
    ASSERT_EQ(::write(toChild[1], &go, 1), 1);
    EXPECT_TRUE(mutex.lock());  // returns once the child has ended
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(toParent[0]);
    ::close(toChild[1]);
}

// The holder is told without touching the lock: nobody, another process
// (whose pid it names), or this one; and an unopened file tells nothing.
TEST(GlobalMutexTest, HolderAndOwnerAreToldWithoutTakingTheLock) {
    vexa_test::TempDir dir;
    std::string path = dir.file("held.mutex");
    GlobalMutex watcher(path, true);
    unsigned owner = 12345;
    ASSERT_TRUE(watcher.ownerUid(&owner));
    EXPECT_EQ(::geteuid(), owner);
    EXPECT_EQ(0, watcher.holderPid());

    int toParent[2];
    ASSERT_EQ(::pipe(toParent), 0);
    pid_t pid = forkLockHolder(path, toParent[1], -1);
    ASSERT_GE(pid, 0);
    ::close(toParent[1]);
    char c = 0;
    ASSERT_EQ(1, ::read(toParent[0], &c, 1));
    EXPECT_EQ('L', c);
    EXPECT_EQ(pid, watcher.holderPid());
    EXPECT_EQ(pid, watcher.holderPid());  // asking took nothing
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    ::close(toParent[0]);
    EXPECT_EQ(0, watcher.holderPid());
    ASSERT_TRUE(watcher.trylock());
    EXPECT_EQ(::getpid(), watcher.holderPid());

    GlobalMutex unopened(dir.file("missing/x.mutex"), true);
    EXPECT_EQ(-1, unopened.holderPid());
    EXPECT_FALSE(unopened.ownerUid(&owner));
}

// Holders found by their descriptors: the process whose open file holds the
// lock, also one that inherited it from a locker that has ended (inside a
// pid namespace /proc/locks has no line for such a lock), and this process;
// not a process that only has the file open, nor the holder of another file
// of the same name.
TEST(GlobalMutexTest, HoldersAreFoundByTheirDescriptors) {
    vexa_test::TempDir dir;
    vexa_test::TempDir otherDir;
    const std::string path = dir.file("held.mutex");
    GlobalMutex watcher(path, true);
    int report[2];
    ASSERT_EQ(0, ::pipe(report));
    std::vector<pid_t> children;
    const auto forkReporting = [&](const std::function<bool()>& take) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            const char c = take() ? 'L' : 'F';
            ssize_t ignored = ::write(report[1], &c, 1);
            (void)ignored;
            for (;;)
                ::pause();
        }
        children.push_back(pid);
        char c = 0;
        return pid > 0 && ::read(report[0], &c, 1) == 1 && c == 'L' ? pid : -1;
    };
    // Kept (the child never returns) so that its lock stays held.
    ASSERT_GT(forkReporting([&] { return (new GlobalMutex(otherDir.file("held.mutex"), true))->lock(); }), 0);
    ASSERT_GT(forkReporting([&] { return ::open(path.c_str(), O_RDONLY) >= 0; }), 0);
    EXPECT_TRUE(watcher.holdersByDescriptors().empty());

    const pid_t heir = forkReporting([&] {
        const int fd = ::open(path.c_str(), O_RDONLY);
        const pid_t locker = ::fork();
        if (locker == 0)
            ::_exit(::flock(fd, LOCK_EX) == 0 ? 0 : 1);
        int status = -1;
        return fd >= 0 && ::waitpid(locker, &status, 0) == locker && status == 0;
    });
    ASSERT_GT(heir, 0);
    EXPECT_EQ(std::vector<int>{heir}, watcher.holdersByDescriptors());
    EXPECT_EQ(std::vector<int>{heir}, watcher.holdersByDescriptors());  // asking took nothing

    for (pid_t child : children) {
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
    }
    ASSERT_TRUE(watcher.trylock());
    EXPECT_EQ(std::vector<int>{::getpid()}, watcher.holdersByDescriptors());
    EXPECT_TRUE(GlobalMutex(dir.file("missing/x.mutex"), true).holdersByDescriptors().empty());
    ::close(report[0]);
    ::close(report[1]);
}

// A program started after the lock was taken must not keep it alive when the
// descriptor is close-on-exec; without the flag it does.
TEST(GlobalMutexTest, CloseOnExecDecidesWhetherAChildKeepsTheLock) {
    struct Case {
        bool closeOnExec;
        bool freeAfterParentCloses;
    };
    const Case cases[] = {{true, true}, {false, false}};
    for (const Case& c : cases) {
        vexa_test::TempDir dir;
        std::string path = dir.file("exec.mutex");
        auto mutex = std::make_unique<GlobalMutex>(path, c.closeOnExec);
        ASSERT_TRUE(mutex->lock());
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        mutex.reset();
        GlobalMutex probe(path, true);
        EXPECT_EQ(probe.trylock(), c.freeAfterParentCloses) << "closeOnExec=" << c.closeOnExec;
        ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
    }
}

}  // namespace

// A replaced file: the path names a new file of this process, the old one
// stays locked by its replacer (so an object that opened it before cannot
// take its lock) until it follows the path to the new file.
TEST(GlobalMutexTest, ReplacedFileKeepsItsLockWhileOthersFollowThePath) {
    vexa_test::TempDir dir;
    std::string path = dir.file("replaced.mutex");
    GlobalMutex replacer(path, true);
    GlobalMutex earlier(path, true);
    struct stat before;
    ASSERT_EQ(0, ::stat(path.c_str(), &before));
    ASSERT_TRUE(replacer.trylock());
    EXPECT_FALSE(earlier.isReplaced());

    ASSERT_TRUE(replacer.replaceFile());
    struct stat after;
    ASSERT_EQ(0, ::stat(path.c_str(), &after));
    EXPECT_NE(before.st_ino, after.st_ino);
    EXPECT_FALSE(replacer.isReplaced());
    EXPECT_TRUE(earlier.isReplaced());
    EXPECT_FALSE(earlier.trylock()) << "the old file's lock is still held";

    earlier.reopen();
    EXPECT_FALSE(earlier.isReplaced());
    EXPECT_TRUE(earlier.trylock());
    EXPECT_FALSE(replacer.trylock());
    earlier.unlock();
    EXPECT_TRUE(replacer.trylock());
}
