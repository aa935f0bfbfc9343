#include "tests/e2e/support/OwnPidNamespace.h"

#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace e2e {
namespace {

const char* const kMarker = "VEXA_TEST_OWN_PID_NAMESPACE";
// The child's status when it could not get a namespace of its own.
const int kNoNamespace = 122;

// Waits for `child`; its wait status, -1 when there is none.
int waitFor(pid_t child) {
    int status = -1;
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    return status;
}

// Ends this process as the wait status `status` tells another one ended.
[[noreturn]] void endAs(int status) {
    if (status >= 0 && WIFEXITED(status))
        _exit(WEXITSTATUS(status));
    _exit(status >= 0 && WIFSIGNALED(status) ? 128 + WTERMSIG(status) : 1);
}

// Runs after fork: system calls only. Returns 0 in the process that runs the
// test (the second of the new namespace); the others end here.
int enterOwnPidNamespace() {
    if (unshare(CLONE_NEWPID | CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return kNoNamespace;
    const pid_t init = fork();
    if (init < 0)
        return kNoNamespace;
    if (init > 0)
        endAs(waitFor(init));
    // The namespace's first process: /proc as the namespace sees it, and,
    // as init, every orphan reaped until the test has ended.
    if (mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
        _exit(kNoNamespace);
    const pid_t test = fork();
    if (test == 0)
        return 0;
    if (test < 0)
        _exit(kNoNamespace);
    for (;;) {
        int status = 0;
        const pid_t ended = wait(&status);
        if (ended == test)
            endAs(status);
        if (ended < 0 && errno != EINTR)
            _exit(1);
    }
}

}  // namespace

bool inOwnPidNamespace() {
    return getenv(kMarker) != nullptr;
}

Rerun ownPidNamespace(std::string* why) {
    if (inOwnPidNamespace())
        return Rerun::kHere;
    if (geteuid() != 0) {
        *why = "only root can make a pid namespace for this test";
        return Rerun::kUnavailable;
    }
    const int status = rerunCurrentTest(kMarker, enterOwnPidNamespace);
    if (status < 0 || (WIFEXITED(status) && WEXITSTATUS(status) == kNoNamespace)) {
        *why =
            "no pid namespace with a /proc of its own could be made here (unshare(CLONE_NEWPID | CLONE_NEWNS) "
            "or the mount of /proc was refused)";
        return Rerun::kUnavailable;
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "the test failed in a pid namespace of its own (its output is above)";
    return Rerun::kRanElsewhere;
}

}  // namespace e2e
