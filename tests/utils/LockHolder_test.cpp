/*
 * Tests how the holder of a file lock is decided and described. decideLockHolder turns a LockFacts
 * record into a LockHolder: whether the lock is known held, the pid the lock listing names, that
 * process's identity, and the processes whose descriptors hold it. needsDescriptorWalk says when
 * that last list must be gathered first. describe and remedy give each kind of holder its texts.
 * LockHolderSearch::find does the same work live against a GlobalMutex without taking the lock,
 * including for an heir whose taker has ended.
 */
#include "utils/LockHolder.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/common/TempDir.h"
#include "utils/GlobalMutex.h"

namespace {

using vexa::GlobalMutex;
using vexa::LockFacts;
using vexa::LockHolder;
using vexa::LockHolderSearch;
using vexa::ProcessIdentity;
using Kind = vexa::LockHolder::Kind;

// An identity of a live process with uid 0, as the decision and the texts expect of one that /proc
// still shows.
ProcessIdentity process(int pid, const std::string& program) {
    ProcessIdentity identity;
    identity.pid = pid;
    identity.program = program;
    identity.uid = 0;
    identity.found = true;
    return identity;
}

// Only the pid is set and the other fields keep their defaults, standing for a process that has
// ended by the time it is looked up.
ProcessIdentity gone(int pid) {
    ProcessIdentity identity;
    identity.pid = pid;
    return identity;
}

// kService stands for the service; the table shows it reported as the taker when it is listed, but
// skipped as an heir so that a holder behind it is named.
const ProcessIdentity kMember = process(40, "/usr/bin/sleep");
const ProcessIdentity kService = process(5, "/opt/vexa/bin/vexadaemon");

// Who holds a lock, from what /proc tells: the walk of descriptors only
// where the listing leaves it open, a service never as an heir (it holds
// only what clients passed to it), a hidden holder told from a free lock.
TEST(LockHolderTest, HolderIsDecidedFromWhatProcTells) {
    struct Case {
        const char* label;
        bool knownHeld;
        // The pid the lock listing shows, 0 where the lock has no line, as inside a pid namespace.
        int listed;
        ProcessIdentity taker;
        std::vector<ProcessIdentity> descriptorHolders;
        // Whether needsDescriptorWalk asks for the walk; when false the descriptor holders are
        // never handed over, so in the last case kMember is ignored and the lock counts as free.
        bool walks;
        Kind kind;
        int pid;
    };
    const Case cases[] = {
        {"free", false, 0, {}, {}, false, Kind::kFree, 0},
        {"live taker", true, 40, kMember, {}, false, Kind::kTaker, 40},
        {"service stopping (its own taker)", true, 5, kService, {}, false, Kind::kTaker, 5},
        {"ended taker, heir found", true, 39, gone(39), {kMember}, true, Kind::kHeir, 40},
        {"ended taker, no heir readable", true, 39, gone(39), {}, true, Kind::kEndedTaker, 39},
        {"pid namespace: unlisted, heir found", true, 0, {}, {kMember}, true, Kind::kHeir, 40},
        {"passed to the service, heir behind it", true, 0, {}, {kService, kMember}, true, Kind::kHeir, 40},
        {"passed to the service alone", true, 0, {}, {kService}, true, Kind::kUnseen, 0},
        {"heir gone meanwhile", true, 0, {}, {gone(41)}, true, Kind::kUnseen, 0},
        {"another pid namespace", true, 0, {}, {}, true, Kind::kUnseen, 0},
        {"listed as pid 0", false, -1, {}, {}, true, Kind::kUnseen, 0},
        {"unlisted, not known held", false, 0, {}, {kMember}, false, Kind::kFree, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        LockFacts facts;
        facts.knownHeld = c.knownHeld;
        facts.listed = c.listed;
        facts.taker = c.taker;
        // Checked before filling descriptorHolders, in the order a caller follows: walk only when
        // asked.
        EXPECT_EQ(c.walks, vexa::needsDescriptorWalk(facts));
        if (c.walks)
            facts.descriptorHolders = c.descriptorHolders;
        const LockHolder holder = vexa::decideLockHolder(facts);
        EXPECT_EQ(c.kind, holder.kind);
        EXPECT_EQ(c.pid, holder.pid());
        // named() holds exactly for a taker or an heir, the kinds with a live process behind them.
        EXPECT_EQ(c.kind == Kind::kTaker || c.kind == Kind::kHeir, holder.named());
    }
}

// The texts of each holder: a named one is named with how to end it; one
// that cannot be named says why, and how to find it.
TEST(LockHolderTest, EachHolderIsDescribedWithWhatHelps) {
    // The path only appears in the remedy text, inside the find command that looks for descriptors
    // linked to it.
    const std::string path = "/var/tmp/x.mutex";
    struct Case {
        Kind kind;
        ProcessIdentity process;
        std::string describes;
        std::string helps;
    };
    const Case cases[] = {
        {Kind::kTaker, kMember, "process 40 (program /usr/bin/sleep, user ", "(kill 40)."},
        {Kind::kHeir, kMember, "process 40 (program /usr/bin/sleep, user ", "(kill 40)."},
        {Kind::kEndedTaker, gone(39), "it names process 39, which has ended", "find /proc/[0-9]*/fd -lname " + path},
        {Kind::kUnseen, {}, "a process in another pid namespace", "find /proc/[0-9]*/fd -lname " + path},
    };
    for (const Case& c : cases) {
        LockHolder holder;
        holder.kind = c.kind;
        holder.process = c.process;
        // Matched as substrings, so the user part and the rest of each text may change freely.
        EXPECT_NE(std::string::npos, holder.describe().find(c.describes)) << holder.describe();
        EXPECT_NE(std::string::npos, holder.remedy(path).find(c.helps)) << holder.remedy(path);
    }
}

// The live lookup: nobody, this process as the taker, then an heir that
// kept the lock its ended taker took.
TEST(LockHolderTest, HolderIsFoundWithoutTakingTheLock) {
    vexa_test::TempDir dir;
    const std::string path = dir.file("h.mutex");
    GlobalMutex watcher(path, true);
    // Nothing holds the lock and knownHeld is false, so no lookup is needed and the result is
    // kFree.
    EXPECT_EQ(Kind::kFree, LockHolderSearch::find(watcher, false).kind);
    {
        GlobalMutex held(path, true);
        // A second object in this same process takes the lock; find is then told the lock is held
        // and names this process as the taker.
        ASSERT_TRUE(held.lock());
        const LockHolder holder = LockHolderSearch::find(watcher, true);
        EXPECT_EQ(Kind::kTaker, holder.kind);
        EXPECT_EQ(getpid(), holder.pid());
        EXPECT_EQ(static_cast<long>(getuid()), holder.process.uid);
    }

    int ready[2];
    ASSERT_EQ(0, pipe(ready));
    // The heir opens the file and forks a taker that flocks the inherited descriptor and exits.
    // The lock belongs to the shared open file, which the heir still has, so the heir holds it
    // without ever calling flock. 'L' on the pipe reports this.
    const pid_t heir = fork();
    if (heir == 0) {
        const int fd = ::open(path.c_str(), O_RDONLY);
        const pid_t taker = fork();
        if (taker == 0)
            _exit(flock(fd, LOCK_EX) == 0 ? 0 : 1);
        int status = -1;
        const char c = fd >= 0 && waitpid(taker, &status, 0) == taker && status == 0 ? 'L' : 'F';
        if (write(ready[1], &c, 1) != 1)
            _exit(1);
        for (;;)
            pause();
    }
    ASSERT_GT(heir, 0);
    char c = 0;
    ASSERT_EQ(1, read(ready[0], &c, 1));
    ASSERT_EQ('L', c);
    // Confirms the lock really is held before asking who holds it.
    ASSERT_FALSE(watcher.trylock());
    // The lookup runs while the heir is alive; it is killed and reaped only afterwards, so the
    // result names it.
    const LockHolder holder = LockHolderSearch::find(watcher, true);
    kill(heir, SIGKILL);
    waitpid(heir, nullptr, 0);
    close(ready[0]);
    close(ready[1]);
    EXPECT_EQ(Kind::kHeir, holder.kind);
    EXPECT_EQ(heir, holder.pid());
}

}  // namespace
