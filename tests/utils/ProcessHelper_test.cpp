/*
 * Tests that killProcessByName sends SIGTERM only to processes whose name equals the given one,
 * reports success when nothing matches, and refuses a null or empty name. Each script is forked
 * and exec'd directly, so its process name is its file name, and every child is reaped with
 * waitpid.
 */
#include "utils/ProcessHelper.h"

#include "tests/common/TempDir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

// Starts a long-running script; its process name is the script's file name.
pid_t startScript(const std::string& path) {
    pid_t pid = ::fork();
    // In the child, _exit stops a failed exec from running on into the test code, with 127 as the
    // exit status.
    if (pid == 0) {
        ::execl(path.c_str(), path.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    return pid;
}

// The child's wait status once it ended, or -1 when it still runs after the
// time-out.
int waitEnded(pid_t pid, int timeoutMs) {
    // Polls without blocking every 10 ms, so a time-out of 10000 ms allows up to 1000 tries.
    for (int waited = 0; waited < timeoutMs; waited += 10) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            return status;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
}

TEST(ProcessHelperTest, StopsOnlyTheExactName) {
    vexa_test::TempDir dir;
    // The pid suffix keeps the name from matching the processes of other test runs.
    std::string name = "vxp" + std::to_string(::getpid());
    const char* body = "#!/bin/sh\nwhile :; do sleep 1; done\n";
    std::string exact = dir.write(name, body);
    std::string longer = dir.write(name + "x", body);
    ASSERT_EQ(::chmod(exact.c_str(), 0755), 0);
    ASSERT_EQ(::chmod(longer.c_str(), 0755), 0);
    pid_t exactPid = startScript(exact);
    pid_t longerPid = startScript(longer);
    ASSERT_GT(exactPid, 0);
    ASSERT_GT(longerPid, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // let both exec

    EXPECT_TRUE(ProcessHelper::killProcessByName(name.c_str()));
    int status = waitEnded(exactPid, 10000);
    ASSERT_NE(status, -1);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
    // The process named with the extra x still runs after 300 ms, so it was not signalled.
    EXPECT_EQ(waitEnded(longerPid, 300), -1);  // a longer name is not a match

    ::kill(longerPid, SIGKILL);
    // Reaps the killed child so it does not stay a zombie.
    waitEnded(longerPid, 10000);
}

TEST(ProcessHelperTest, NoMatchIsNotAnError) {
    std::string name = "vxnone" + std::to_string(::getpid());
    EXPECT_TRUE(ProcessHelper::killProcessByName(name.c_str()));
}

TEST(ProcessHelperTest, NullOrEmptyNameDoesNothing) {
    EXPECT_FALSE(ProcessHelper::killProcessByName(nullptr));
    EXPECT_FALSE(ProcessHelper::killProcessByName(""));
}

}  // namespace
