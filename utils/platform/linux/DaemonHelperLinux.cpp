#include "utils/DaemonHelper.h"

#include "utils/platform/linux/ChildProcessLinux.h"
#include "utils/FileHelper.h"
#include "utils/Log.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

std::string joinArgs(const std::vector<std::string>& args) {
    std::string line;
    for (const std::string& arg : args) {
        if (!line.empty()) {
            line += ' ';
        }
        line += arg;
    }
    return line;
}

// Writes an errno value to the status pipe; async-signal-safe.
void reportErrno(int fd, int err) {
    ssize_t rc;
    do {
        rc = ::write(fd, &err, sizeof(err));
    } while (rc < 0 && errno == EINTR);
}

// The program must not inherit the caller's descriptors (its sockets, files
// and locks); standard input, output and error are all it gets. The status
// pipe is close-on-exec already, so marking everything keeps it usable until
// exec. Async-signal-safe.
void markDescriptorsCloseOnExec() {
#ifdef SYS_close_range
    const unsigned kCloseRangeCloexec = 1U << 2;
    if (::syscall(SYS_close_range, 3U, ~0U, kCloseRangeCloexec) == 0) {
        return;
    }
#endif
    struct rlimit limit;
    rlim_t end = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 ? limit.rlim_cur : 1024;
    const rlim_t kMostDescriptors = 1 << 20;
    if (end > kMostDescriptors) {
        end = kMostDescriptors;
    }
    for (rlim_t fd = 3; fd < end; ++fd) {
        ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    }
}

// Runs in the grandchild: async-signal-safe calls only.
[[noreturn]] void execProgram(char* const* argv, int nullFd, int statusFd) {
    resetSignalsInChild();
    if (nullFd >= 0 && ::dup2(nullFd, STDIN_FILENO) < 0) {
        reportErrno(statusFd, errno);
        ::_exit(127);
    }
    markDescriptorsCloseOnExec();
    ::execv(argv[0], argv);
    reportErrno(statusFd, errno);
    ::_exit(127);
}

// Runs in the intermediate child: async-signal-safe calls only.
[[noreturn]] void startGrandchild(char* const* argv, int nullFd, int statusFd) {
    ::setsid();
    pid_t pid = ::fork();
    if (pid < 0) {
        reportErrno(statusFd, errno);
        ::_exit(1);
    }
    if (pid == 0) {
        execProgram(argv, nullFd, statusFd);
    }
    ::_exit(0);
}

// The errno the background start reported, 0 when the program was executed.
int readStartStatus(int fd) {
    int err = 0;
    ssize_t n;
    do {
        n = ::read(fd, &err, sizeof(err));
    } while (n < 0 && errno == EINTR);
    if (n == 0) {
        return 0;  // closed by the successful exec
    }
    return n == static_cast<ssize_t>(sizeof(err)) ? err : EIO;
}

void waitForChild(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

// Forks the intermediate process; returns 0 or the errno of the failed start.
int startInBackground(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const std::string& arg : args) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);

    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
        return errno;
    }
    int nullFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);

    // No handler may run in the child before its dispositions are reset.
    sigset_t all, saved;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &saved);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(pipeFds[0]);
        startGrandchild(argv.data(), nullFd, pipeFds[1]);
    }
    int forkErr = errno;
    ::pthread_sigmask(SIG_SETMASK, &saved, nullptr);

    ::close(pipeFds[1]);
    if (nullFd >= 0) {
        ::close(nullFd);
    }
    int result = forkErr;
    if (pid > 0) {
        result = readStartStatus(pipeFds[0]);
        waitForChild(pid);
    }
    ::close(pipeFds[0]);
    return result;
}

}  // namespace

bool DaemonHelper::createDaemon(std::vector<std::string> args) {
    if (args.empty()) {
        LOGE("Error: empty argument vector as input");
        return false;
    }
    if (!FileHelper::isExecutableFile(args[0])) {
        LOGE("Error: Daemon file %s has no execute permission.", args[0]);
        return false;
    }
    LOGD("%s", joinArgs(args));
    int err = startInBackground(args);
    if (err != 0) {
        LOGE("Error: Failed to start %s. errno = %d [%s]", args[0], err, strerror(err));
        return false;
    }
    return true;
}
