/*
 * Gives a test an empty /var/tmp by binding a fresh directory from /tmp over /var/tmp inside a
 * private mount namespace. ownVarTmp does this in a rerun of the current test through
 * rerunCurrentTest and removes the directory once the rerun ends. ownVarTmpWhileAServiceRuns does
 * it to the current process and leaves removal to an atexit handler. The marker variable tells
 * ownVarTmp to run the test in place.
 */
#include "tests/e2e/support/OwnVarTmp.h"

#include "tests/e2e/support/RerunTest.h"

#include <fcntl.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

namespace e2e {
namespace {

const char* const kMarker = "VEXA_TEST_OWN_VAR_TMP";
// The child's status when it could not get a namespace of its own.
const int kNoNamespace = 121;

// lstat, so a dangling symlink also counts as existing.
bool anyExists(const std::vector<std::string>& paths) {
    struct stat st;
    for (const std::string& path : paths) {
        if (lstat(path.c_str(), &st) == 0)
            return true;
    }
    return false;
}

bool lockHeld(const char* path) {
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    // A failed non-blocking exclusive lock, for any reason, counts as held by another process; a
    // lock taken here is released by the close. A missing file counts as not held.
    const bool held = flock(fd, LOCK_EX | LOCK_NB) != 0;
    close(fd);
    return held;
}

// Built on first use, so it is ready even when used before main.
std::string& ownDir() {
    static std::string dir;
    return dir;
}
// Lets removeOwnDir tell the creating process from its forked children.
pid_t ownDirCreator = 0;

// Only by the process that made it: a forked child that exits normally must
// not pull the files from under the rest of the test.
void removeOwnDir() {
    if (getpid() != ownDirCreator)
        return;
    std::error_code ignored;
    std::filesystem::remove_all(ownDir(), ignored);
}

}  // namespace

bool ownVarTmpWhileAServiceRuns() {
    // Needs root, no namespace already, and a live service or kindler holding one of the alive
    // locks.
    if (getenv(kMarker) != nullptr || geteuid() != 0 ||
        (!lockHeld("/var/tmp/vexa_service_alive.mutex") && !lockHeld("/var/tmp/vexa_kindler_alive.mutex"))) {
        return false;
    }
    // mkdtemp fills in the Xs in place, hence the writable buffer.
    std::string dir = "/tmp/vexa_var_tmp_XXXXXX";
    if (mkdtemp(&dir[0]) == nullptr)
        return false;
    // 01777 gives the world-writable, sticky mode of /var/tmp. The recursive private remount keeps
    // the bind from propagating back to the host's mounts.
    if (chmod(dir.c_str(), 01777) != 0 || unshare(CLONE_NEWNS) != 0 ||
        mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount(dir.c_str(), "/var/tmp", nullptr, MS_BIND, nullptr) != 0) {
        // rmdir suffices because nothing has been put in the directory yet.
        rmdir(dir.c_str());
        return false;
    }
    ownDir() = dir;
    ownDirCreator = getpid();
    std::atexit(removeOwnDir);
    // Set so a later ownVarTmp in this process runs the test in place.
    setenv(kMarker, "1", 1);
    return true;
}

Rerun ownVarTmp(const std::vector<std::string>& paths, std::string* why) {
    if (getenv(kMarker) != nullptr || !anyExists(paths))
        return Rerun::kHere;
    // paths.front() exists because anyExists found one of them.
    const std::string taken = "/var/tmp holds files of another service (" + paths.front() + ", ...) and ";
    if (geteuid() != 0) {
        *why = taken + "only root can give this test a /var/tmp of its own";
        return Rerun::kUnavailable;
    }
    std::string dir = "/tmp/vexa_var_tmp_XXXXXX";
    if (mkdtemp(&dir[0]) == nullptr || chmod(dir.c_str(), 01777) != 0) {
        *why = taken + "no directory could be made for a /var/tmp of its own";
        return Rerun::kUnavailable;
    }
    const int status = rerunCurrentTest(kMarker, [&dir] {
        if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount(dir.c_str(), "/var/tmp", nullptr, MS_BIND, nullptr) != 0) {
            // 121 is the status that the parent maps to a skip rather than a test failure.
            return kNoNamespace;
        }
        return 0;
    });
    std::error_code ignored;
    // Removed whatever the rerun's outcome.
    std::filesystem::remove_all(dir, ignored);
    if (status < 0 || (WIFEXITED(status) && WEXITSTATUS(status) == kNoNamespace)) {
        *why = taken + "no mount namespace of its own could be made";
        return Rerun::kUnavailable;
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "the test failed in a /var/tmp of its own (its output is above)";
    return Rerun::kRanElsewhere;
}

}  // namespace e2e
