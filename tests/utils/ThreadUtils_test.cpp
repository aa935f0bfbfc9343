/*
 * Tests the thread utilities: process and thread ids, the timestamp counter, the host name, thread
 * naming, and the per-process thread record file found under TMPDIR. Most record tests run inside
 * a child started by a death test, so each begins with no record file chosen yet and with a TMPDIR
 * of its own. TempDir supplies paths and files, readFile returns a file's contents, and lines
 * splits those contents into records. The checks cover where records go, stale, foreign, linked or
 * FIFO entries already at that path, removal at normal exit, and lines that stay whole under
 * concurrent writers.
 */
#include "utils/ThreadUtils.h"

#include "tests/common/TempDir.h"

#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <future>
#include <cstdio>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using vexa_test::readFile;
using vexa_test::TempDir;

std::string currentThreadName() {
    // The kernel keeps at most 16 bytes of a thread name, terminator included, so a zeroed buffer
    // of 32 always yields a terminated string.
    char name[32] = {0};
    ::prctl(PR_GET_NAME, name, 0, 0, 0);
    return name;
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> result;
    std::istringstream in(text);
    // getline drops the newline, so "a\nb\n" gives two entries and no empty last one.
    for (std::string line; std::getline(in, line);) {
        result.push_back(line);
    }
    return result;
}

// Runs `fn` in a directory of its own and returns to the previous one.
template <typename Fn>
void inDirectory(const std::string& dir, Fn fn) {
    char previous[4096];
    // An ASSERT here returns only from this helper, not from the calling test, and it skips the
    // chdir back.
    ASSERT_NE(::getcwd(previous, sizeof(previous)), nullptr);
    ASSERT_EQ(::chdir(dir.c_str()), 0);
    fn();
    ASSERT_EQ(::chdir(previous), 0);
}

TEST(ThreadUtils, Identity) {
    EXPECT_EQ(ThreadUtils::getProcessId(), static_cast<unsigned>(::getpid()));
    EXPECT_EQ(ThreadUtils::getThreadId(), static_cast<long>(::syscall(SYS_gettid)));
    // The lambda runs on a thread of its own, so its id must differ from the calling thread's.
    const long other = std::async(std::launch::async, [] { return ThreadUtils::getThreadId(); }).get();
    EXPECT_NE(other, ThreadUtils::getThreadId());
    const uint64_t first = ThreadUtils::getRdtsc();
    EXPECT_GE(ThreadUtils::getRdtsc(), first);
    char host[256] = {0};
    ::gethostname(host, sizeof(host) - 1);
    // getHostname is expected to give at most the first 127 characters of the system host name.
    EXPECT_EQ(ThreadUtils::getHostname(), std::string(host).substr(0, 127));
}

TEST(ThreadUtils, SetNameKeepsFifteenCharacters) {
    // Names are set on a separate thread so the test runner's own thread keeps its name.
    std::async(std::launch::async, [] {
        ThreadUtils::setName(std::string("TaskManagerDT0"));
        EXPECT_EQ(currentThreadName(), "TaskManagerDT0");
        ThreadUtils::setName("ABCDEFGHIJKLMNOPQRSTUVWXYZ");
        // Only 15 characters survive, because the kernel limit of 16 bytes includes the
        // terminator.
        EXPECT_EQ(currentThreadName(), "ABCDEFGHIJKLMNO");
        ThreadUtils::setName(static_cast<const char*>(nullptr));
        // A null name leaves the previous name in place.
        EXPECT_EQ(currentThreadName(), "ABCDEFGHIJKLMNO");
    }).get();
}

// The record file is per process, so these run in a freshly started child
// whose TMPDIR is a directory of the test's.
template <typename Fn>
void inFreshProcess(Fn fn) {
    // The threadsafe style re-executes the test binary for the child, so the child's process-wide
    // state starts fresh, including the record file's path.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            bool ok = false;
            {
                TempDir tmp;  // removed before exit() below
                ::setenv("TMPDIR", tmp.path().c_str(), 1);
                ok = fn(tmp);
            }
            std::exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// The stale line must be gone, leaving exactly the 101 new records. Indexes are padded to at least
// two digits, so 0 becomes [00], 9 becomes [09] and 100 stays [100]. The same-named file in the
// working directory must keep its contents.
TEST(ThreadUtilsRecords, RecordsGoToProcessFileNotWorkingDirectory) {
    inFreshProcess([](TempDir& tmp) {
        TempDir work;
        const std::string users = work.write("thread.info", "user data\n");
        // Left by a dead process with the same pid.
        const std::string path = tmp.write("thread.info." + std::to_string(::getpid()), "stale line\n");
        inDirectory(work.path(), [] {
            for (int i = 0; i < 101; ++i) {
                ThreadUtils::saveThreadInfo("T" + std::to_string(i));
            }
        });
        const std::vector<std::string> records = lines(readFile(path));
        const std::string tid = std::to_string(ThreadUtils::getThreadId());
        return ThreadUtils::getThreadInfoPath() == path && readFile(users) == "user data\n" && records.size() == 101 &&
               records[0] == "[00] threadId=" + tid + " threadName=T0" &&
               records[9] == "[09] threadId=" + tid + " threadName=T9" &&
               records[100] == "[100] threadId=" + tid + " threadName=T100";
    });
}

// Processes of other users leave such files too; root replaces them.
TEST(ThreadUtilsRecords, RootReplacesAnotherUsersStaleFile) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to plant another user's file";
    inFreshProcess([](TempDir& tmp) {
        const std::string path = tmp.write("thread.info." + std::to_string(::getpid()), "stale line\n");
        // Hands the planted file to a different owner, so the library meets an entry it does not
        // own.
        if (::chown(path.c_str(), 65534, 65534) != 0)
            return false;
        ThreadUtils::saveThreadInfo("T0");
        const std::vector<std::string> records = lines(readFile(path));
        return records.size() == 1 && records[0].find("threadName=T0") != std::string::npos;
    });
}

// A process that ends normally leaves no record file behind.
TEST(ThreadUtilsRecords, NormalExitRemovesTheRecordFile) {
    TempDir tmp;
    // A plain fork is used instead of a death test, so the parent can stat the child's file after
    // the child ends.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::setenv("TMPDIR", tmp.path().c_str(), 1);
        ThreadUtils::saveThreadInfo("Leaving");
        struct stat st;
        // std::exit runs exit-time handlers, and the record file is expected to be removed there.
        // Exit code 0 shows that the file existed before that point.
        std::exit(::stat(ThreadUtils::getThreadInfoPath().c_str(), &st) == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(pid, ::waitpid(pid, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status)) << "no record file while the process ran";
    struct stat st;
    // The parent builds the path from the child's pid, because the child's own getThreadInfoPath
    // value is gone with it.
    EXPECT_NE(0, ::stat(tmp.file("thread.info." + std::to_string(pid)).c_str(), &st));
}

TEST(ThreadUtilsRecords, NeverWritesThroughPlantedLink) {
    inFreshProcess([](TempDir& tmp) {
        const std::string target = tmp.write("target", "precious\n");
        const std::string path = tmp.file("thread.info." + std::to_string(::getpid()));
        if (::symlink(target.c_str(), path.c_str()) != 0) {
            return false;
        }
        ThreadUtils::saveThreadInfo("ViaLink");
        // The write must neither follow the link nor change its target.
        return readFile(target) == "precious\n";
    });
}

TEST(ThreadUtilsRecords, PlantedFifoDoesNotBlock) {
    inFreshProcess([](TempDir& tmp) {
        const std::string path = tmp.file("thread.info." + std::to_string(::getpid()));
        if (::mkfifo(path.c_str(), 0600) != 0) {
            return false;
        }
        // If opening the FIFO waited for a reader, the child would hang and EXPECT_EXIT would
        // never finish.
        ThreadUtils::saveThreadInfo("ViaFifo");  // returns without a reader
        return true;
    });
}

// Runs in the test process itself, so the file may already hold records from other tests.
TEST(ThreadUtilsRecords, ConcurrentRecordsStayWhole) {
    std::vector<std::thread> threads;
    for (int i = 0; i < 16; ++i) {
        threads.emplace_back([i] { ThreadUtils::saveThreadInfo("Worker" + std::to_string(i)); });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    const std::vector<std::string> records = lines(readFile(ThreadUtils::getThreadInfoPath()));
    ASSERT_FALSE(records.empty());
    // Every line is one whole record; threads that other tests of this
    // program started may have recorded themselves too.
    std::set<int> workers;
    for (const std::string& record : records) {
        unsigned number = 0;
        long tid = 0;
        char name[64] = {};
        int used = 0;
        // A count of 3 together with %n reaching the line's end shows that no other record's text
        // was spliced into this line.
        EXPECT_EQ(std::sscanf(record.c_str(), "[%u] threadId=%ld threadName=%63s%n", &number, &tid, name, &used), 3)
            << record;
        EXPECT_EQ(static_cast<size_t>(used), record.size()) << record;
        EXPECT_GE(record.find(']'), 3u) << record;  // two digits at least
        int worker = -1;
        char end = 0;
        // A result of exactly 1 means the name is "Worker" plus digits with nothing after them. A
        // trailing character would make %c match and return 2.
        if (std::sscanf(name, "Worker%d%c", &worker, &end) == 1) {
            workers.insert(worker);
        }
    }
    // Sixteen distinct worker numbers show that every thread's record arrived.
    EXPECT_EQ(workers.size(), 16u);
}

}  // namespace
