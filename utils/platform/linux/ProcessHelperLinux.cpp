#include "utils/ProcessHelper.h"

#include "utils/Log.h"

#include <cerrno>
#include <csignal>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

const char* findPkill() {
    static const char* const kCandidates[] = {"/usr/bin/pkill", "/bin/pkill"};
    for (const char* path : kCandidates) {
        if (::access(path, X_OK) == 0) {
            return path;
        }
    }
    return nullptr;
}

// Runs pkill and returns its wait status, or -1 when it did not start.
int runPkill(const char* pkill, const char* name) {
    // Built before fork: the child only makes async-signal-safe calls.
    char* const argv[] = {const_cast<char*>("pkill"), const_cast<char*>("-x"), const_cast<char*>("--"),
                          const_cast<char*>(name), nullptr};
    pid_t pid = ::fork();
    if (pid < 0) {
        return -1;
    }
    if (pid == 0) {
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::execv(pkill, argv);
        ::_exit(127);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return -1;
        }
    }
    return status;
}

}  // namespace

bool ProcessHelper::killProcessByName(const char* name) {
    if (name == nullptr || name[0] == '\0') {
        return false;
    }
    const char* pkill = findPkill();
    int status = pkill != nullptr ? runPkill(pkill, name) : -1;
    // pkill exits 0 when something matched and 1 when nothing did.
    bool ok = status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) <= 1;
    if (!ok) {
        LOGE("Failed to stop %s", name);
    }
    return ok;
}
