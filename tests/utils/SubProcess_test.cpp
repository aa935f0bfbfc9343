#include "utils/SubProcess.h"

#include "tests/common/TempDir.h"
#include "tests/common/TestWait.h"
#include "tests/utils/support/TempCwdSuite.h"
#include "utils/ThreadUtils.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

// Restarts wait out a back-off of a second or more.
bool eventually(const std::function<bool()>& condition) {
    return vexa_test::eventually(condition, 20000);
}

using vexa::SubProcess;

std::atomic<int> g_usr1Count{0};

void onUsr1(int) {
    ++g_usr1Count;
}

// The supervisor records itself in the process's thread record file.
class SubProcessTest : public vexa_test::TempCwdSuite {
protected:
    void SetUp() override {
        g_usr1Count = 0;
        struct sigaction sa {};
        sa.sa_handler = onUsr1;
        sigemptyset(&sa.sa_mask);
        ::sigaction(SIGUSR1, &sa, &previous_);
        log_ = dir_.file("runs.log");
    }
    void TearDown() override { ::sigaction(SIGUSR1, &previous_, nullptr); }

    // A child program: appends its arguments as one line to the run log, then
    // runs `tail` (shell code; $n is the number of runs so far).
    std::string script(const std::string& tail) {
        std::string path = dir_.write(
            "child.sh", "#!/bin/sh\necho \"$*\" >> '" + log_ + "'\nn=$(wc -l < '" + log_ + "')\n" + tail + "\n");
        ::chmod(path.c_str(), 0755);
        return path;
    }
    std::vector<std::string> runs() { return vexa_test::splitLines(vexa_test::readFile(log_)); }

    vexa_test::TempDir dir_;
    std::string log_;
    struct sigaction previous_ {};
};

// Exit 0, then restarted with "--recover"; exit 2 after a restart stops the
// service through SIGUSR1 and ends supervision.
TEST_F(SubProcessTest, RestartsWithRecoverThenStopsOnStatusTwo) {
    SubProcess child({script("if [ \"$n\" -ge 2 ]; then exit 2; fi\nexit 0"), "a"});
    ASSERT_TRUE(child.execute(true));
    ASSERT_TRUE(child.enableDaemon(true));
    ASSERT_TRUE(eventually([] { return g_usr1Count.load() > 0; }));
    EXPECT_EQ(runs(), (std::vector<std::string>{"a", "a --recover"}));
    EXPECT_TRUE(eventually([&] { return !child.poll(); }));
    EXPECT_FALSE(child.enableDaemon(true));  // reaped: nothing to supervise
    EXPECT_NE(vexa_test::readFile(ThreadUtils::getThreadInfoPath()).find("threadName=SubProcMonitor\n"),
              std::string::npos);
}

TEST_F(SubProcessTest, StatusTwoOnFirstRunEndsQuietly) {
    SubProcess child({script("exit 2")});
    ASSERT_TRUE(child.execute(true));
    ASSERT_TRUE(child.enableDaemon(true));
    ASSERT_TRUE(eventually([&] { return !child.poll(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(g_usr1Count.load(), 0);
    EXPECT_EQ(runs().size(), 1u);
}

// Killed by a signal: restarted; "--recover" is appended only once.
TEST_F(SubProcessTest, KilledChildIsRestartedOnce) {
    std::string pidFile = dir_.file("pid");
    SubProcess child({script("echo $$ > '" + pidFile +
                             "'\nif [ \"$n\" -eq 1 ]; then exec sleep 30; fi\n"
                             "if [ \"$n\" -ge 3 ]; then exit 2; fi\nexit 0"),
                      "x"});
    ASSERT_TRUE(child.execute(false));
    ASSERT_TRUE(child.enableDaemon(true));
    ASSERT_TRUE(eventually([&] { return !vexa_test::readFile(pidFile).empty(); }));
    pid_t first = std::stoi(vexa_test::readFile(pidFile));
    ::kill(first, SIGKILL);
    ASSERT_TRUE(eventually([] { return g_usr1Count.load() > 0; }));
    EXPECT_EQ(runs(), (std::vector<std::string>{"x", "x --recover", "x --recover"}));
}

// A child that always ends at once is not restarted in a tight loop.
TEST_F(SubProcessTest, QuickExitsAreBackedOff) {
    SubProcess child({script("exit 0")});
    ASSERT_TRUE(child.execute(true));
    ASSERT_TRUE(child.enableDaemon(true));
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    EXPECT_TRUE(child.enableDaemon(false));
    EXPECT_GE(runs().size(), 2u);
    EXPECT_LE(runs().size(), 5u);
}

// The child has ended and the supervisor waits out the back-off: there is no
// child to poll, yet switching off must be accepted and cancel the restart.
TEST_F(SubProcessTest, SwitchOffDuringBackOffCancelsRestart) {
    SubProcess child({script("exit 0")});
    ASSERT_TRUE(child.execute(true));
    ASSERT_TRUE(child.enableDaemon(true));
    ASSERT_TRUE(eventually([&] { return !child.poll(); }));  // reaped, restart pending
    EXPECT_TRUE(child.enableDaemon(false));
    size_t runsAtSwitchOff = runs().size();
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_LE(runs().size(), runsAtSwitchOff + 1);  // +1: a restart that won the race
    EXPECT_TRUE(eventually([&] { return !child.poll(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    EXPECT_FALSE(child.poll());  // no restart after the switch-off
}

// Destruction ends a child that ignores SIGTERM (bounded wait, then SIGKILL).
TEST_F(SubProcessTest, DestructionEndsAStubbornChild) {
    std::string pidFile = dir_.file("pid");
    pid_t pid = -1;
    {
        SubProcess child({script("trap '' TERM\necho $$ > '" + pidFile + "'\nwhile :; do sleep 1; done")});
        ASSERT_TRUE(child.execute(true));
        ASSERT_TRUE(child.enableDaemon(true));
        ASSERT_TRUE(eventually([&] { return !vexa_test::readFile(pidFile).empty(); }));
        pid = std::stoi(vexa_test::readFile(pidFile));
    }
    EXPECT_NE(::kill(pid, 0), 0);  // reaped and gone
    EXPECT_EQ(runs().size(), 1u);  // not restarted during destruction
}

TEST_F(SubProcessTest, UnsupervisedEndedChildStillPolls) {
    SubProcess child({dir_.file("no-such-program")});
    EXPECT_TRUE(child.execute(true));  // exec fails in the child: exit 1
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(child.poll());               // ended but not reaped
    EXPECT_TRUE(child.enableDaemon(false));  // current state
    child.terminate();
    EXPECT_FALSE(child.poll());
}

TEST_F(SubProcessTest, EmptyArgumentsAndNoChild) {
    SubProcess empty({});
    EXPECT_FALSE(empty.execute(true));
    EXPECT_FALSE(empty.poll());
    EXPECT_FALSE(empty.enableDaemon(true));
    empty.terminate();  // logs only
}

}  // namespace

namespace {

// Gone, or a zombie nobody reaps yet: the program no longer runs.
bool hasEnded(pid_t pid) {
    std::string stat = vexa_test::readFile("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = stat.rfind(')');
    return stat.empty() || (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z');
}

// A child, the first and one the supervisor restarted alike, ends with its
// owner when the owner is killed: nothing is left to hold what it held.
TEST_F(SubProcessTest, ChildrenEndWhenTheOwnerIsKilled) {
    const std::string pidFile = dir_.file("pids");
    const std::string program = script("echo $$ >> '" + pidFile + "'\nexec sleep 1000");
    pid_t owner = ::fork();
    ASSERT_GE(owner, 0);
    if (owner == 0) {
        SubProcess child({program});
        if (!child.execute(true) || !child.enableDaemon(true)) {
            ::_exit(1);
        }
        for (;;) {
            ::pause();
        }
    }
    auto children = [&] { return vexa_test::splitLines(vexa_test::readFile(pidFile)); };
    // Whatever outlived its owner in a failing run is not left behind.
    struct Cleanup {
        std::function<std::vector<std::string>()> list;
        ~Cleanup() {
            for (const std::string& pid : list()) {
                ::kill(std::stoi(pid), SIGKILL);
            }
        }
    } cleanup{children};
    ASSERT_TRUE(eventually([&] { return children().size() == 1; }));
    const pid_t first = std::stoi(children()[0]);
    // Killed from outside: the supervisor starts the next one.
    ASSERT_EQ(0, ::kill(first, SIGKILL));
    ASSERT_TRUE(eventually([&] { return children().size() == 2; }));
    const pid_t restarted = std::stoi(children()[1]);

    ASSERT_EQ(0, ::kill(owner, SIGKILL));
    int status = 0;
    ASSERT_EQ(owner, ::waitpid(owner, &status, 0));
    EXPECT_TRUE(eventually([&] { return hasEnded(restarted); })) << "the restarted child outlived its owner";

    // The same for the first child, when the owner is killed before a restart.
    owner = ::fork();
    ASSERT_GE(owner, 0);
    if (owner == 0) {
        SubProcess child({program});
        if (!child.execute(true)) {
            ::_exit(1);
        }
        for (;;) {
            ::pause();
        }
    }
    ASSERT_TRUE(eventually([&] { return children().size() == 3; }));
    const pid_t unsupervised = std::stoi(children()[2]);
    ASSERT_EQ(0, ::kill(owner, SIGKILL));
    ASSERT_EQ(owner, ::waitpid(owner, &status, 0));
    EXPECT_TRUE(eventually([&] { return hasEnded(unsupervised); })) << "the child outlived its owner";
}

}  // namespace
