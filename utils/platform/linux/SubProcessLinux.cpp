#include "utils/SubProcess.h"

#include "utils/platform/linux/ChildProcessLinux.h"
#include "utils/Log.h"
#include "utils/ThreadUtils.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <mutex>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vexa {

namespace {

constexpr auto kQuickExit = std::chrono::seconds(1);
constexpr auto kRestartBackoff = std::chrono::seconds(1);
constexpr auto kStopGrace = std::chrono::seconds(5);
constexpr char kRecoverArg[] = "--recover";
constexpr char kSupervisorName[] = "SubProcMonitor";
// Written by the child without the logger: its lock may have been held by
// another thread at the moment of the fork.
constexpr char kExecFailedLine[] = "ERROR [SubProcess] Failed to start subprocess\n";

// After fork: async-signal-safe calls only. The child ends with the thread
// that started it (the owner's thread, or the supervisor, which outlives
// the child it started), also when this process is killed: a program this
// process started must not outlive it. `parent` is this process's pid: a
// parent already gone before the request was made sent no signal.
[[noreturn]] void runChild(char* const* argv, pid_t parent) {
    resetSignalsInChild();
    if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || ::getppid() != parent) {
        ::_exit(1);
    }
    ::execv(argv[0], argv);
    ssize_t ignored = ::write(STDOUT_FILENO, kExecFailedLine, sizeof(kExecFailedLine) - 1);
    (void)ignored;
    ::_exit(1);
}

}  // namespace

SubProcess::SubProcess(std::vector<std::string> args) : args_(std::move(args)) {}

SubProcess::~SubProcess() {
    UniqueLock lock(mutex_);
    stopping_ = true;
    supervised_ = false;
    changed_.notify_all();
    if (pollLocked()) {
        ::kill(pid_, SIGTERM);
        terminated_ = true;
    }
    const auto deadline = Clock::now() + kStopGrace;
    while (supervisorRunning_) {
        if (changed_.wait_until(lock, deadline) == std::cv_status::timeout) {
            break;
        }
    }
    if (supervisorRunning_) {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
        }
        while (supervisorRunning_) {
            changed_.wait(lock);
        }
    }
    std::thread supervisor = std::move(supervisor_);
    lock.unlock();
    if (supervisor.joinable()) {
        supervisor.join();
    }
    reapWithoutSupervisor();
}

bool SubProcess::execute(bool silent) {
    MutexLock hold(mutex_);
    silent_ = silent;
    return executeLocked();
}

bool SubProcess::executeLocked() {
    if (args_.empty()) {
        LOGE("create Daemon failed with empty argument vector");
        return false;
    }
    if (pid_ > 0 && !supervisorRunning_) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
        }
    }
    if (pid_ > 0) {
        LOGE("Error: subprocess %d is still running; not started again", pid_);
        return false;
    }
    std::vector<char*> argv;
    for (std::string& arg : args_) {
        argv.push_back(&arg[0]);
    }
    argv.push_back(nullptr);

    // No handler may run in the child before its dispositions are reset.
    sigset_t all, saved;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &saved);
    const pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid == 0) {
        runChild(argv.data(), parent);
    }
    ::pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    if (pid < 0) {
        LOGE("Failed to start subprocess");
        pid_ = -1;
        return false;
    }
    pid_ = pid;
    terminated_ = false;
    startedAt_ = Clock::now();
    return true;
}

bool SubProcess::poll() {
    MutexLock hold(mutex_);
    return pollLocked();
}

bool SubProcess::pollLocked() {
    return pid_ > 0 && !terminated_ && ::kill(pid_, 0) == 0;
}

bool SubProcess::enableDaemon(bool on) {
    MutexLock hold(mutex_);
    if (on == supervised_) {
        return true;
    }
    // Between a child's end and its restart (the back-off) there is no child,
    // but the supervisor still runs: switching off must cancel that restart.
    bool restartPending = !on && supervisorRunning_;
    if (!pollLocked() && !restartPending) {
        return false;
    }
    supervised_ = on;
    if (on) {
        startSupervisorLocked();
    }
    changed_.notify_all();
    return true;
}

void SubProcess::startSupervisorLocked() {
    if (supervisorRunning_) {
        return;  // still waiting for the child; it goes on supervising
    }
    if (supervisor_.joinable()) {
        supervisor_.join();  // ended: it only has its last log line left
    }
    supervisorRunning_ = true;
    supervisor_ = std::thread(&SubProcess::superviseRoutine, this);
}

void SubProcess::terminate() {
    MutexLock hold(mutex_);
    if (pollLocked()) {
        ::kill(pid_, SIGTERM);
        terminated_ = true;
    } else {
        LOGD("Poll Failed.\n");
    }
}

void SubProcess::superviseRoutine() {
    ThreadUtils::setName(kSupervisorName);
    ThreadUtils::saveThreadInfo(kSupervisorName);
    // Restarted children inherit only what was open when supervision began.
    if (::unshare(CLONE_FILES) != 0) {
        LOGE("Error: unshare(CLONE_FILES) failed. errno = %d [%s]", errno, strerror(errno));
    }
    unsigned restarts = 0;
    for (;;) {
        pid_t pid;
        {
            MutexLock hold(mutex_);
            pid = pid_;
        }
        int status = waitAndReap(pid);
        bool raiseStop = false;
        bool restarted = prepareRestart(status, restarts, &raiseStop);
        if (raiseStop) {
            ::kill(::getpid(), SIGUSR1);
        }
        if (!restarted) {
            break;
        }
        ++restarts;
    }
    LOGD("Exit the mointor thread");
}

int SubProcess::waitAndReap(pid_t pid) {
    int rc = -1;
    if (pid > 0) {
        // Wait without reaping: the pid stays ours (and safe to signal) until
        // it is reaped below under the lock.
        siginfo_t info;
        do {
            std::memset(&info, 0, sizeof(info));
            rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
        } while (rc != 0 && errno == EINTR);
    }
    if (rc != 0) {
        LOGE("Failed to check subprocess status");
    }
    MutexLock hold(mutex_);
    int status = 0;
    if (pid > 0) {
        int reaped;
        do {
            reaped = ::waitpid(pid, &status, WNOHANG);
        } while (reaped < 0 && errno == EINTR);
        if (reaped != pid) {
            status = 0;  // counts as a normal exit with status 0
        }
    }
    if (pid_ == pid) {
        pid_ = -1;
    }
    return status;
}

bool SubProcess::prepareRestart(int status, unsigned restarts, bool* raiseStop) {
    UniqueLock lock(mutex_);
    bool restarted = false;
    if (WIFEXITED(status) && WEXITSTATUS(status) == 2) {
        *raiseStop = restarts > 0;
    } else if (supervised_ && !stopping_) {
        if (std::find(args_.begin(), args_.end(), kRecoverArg) == args_.end()) {
            args_.push_back(kRecoverArg);
        }
        if (Clock::now() - startedAt_ < kQuickExit) {
            const auto deadline = Clock::now() + kRestartBackoff;
            while (supervised_ && !stopping_) {
                if (changed_.wait_until(lock, deadline) == std::cv_status::timeout) {
                    break;
                }
            }
        }
        if (supervised_ && !stopping_) {
            restarted = executeLocked();
            if (!restarted) {
                LOGE("Error: supervised subprocess %s could not be restarted; supervision ends", args_[0]);
            }
        }
    }
    if (!restarted) {
        // Decided under the same lock that enableDaemon reads, so a switch-on
        // racing with this end starts a new supervisor.
        supervised_ = false;
        supervisorRunning_ = false;
        changed_.notify_all();
    }
    return restarted;
}

void SubProcess::reapWithoutSupervisor() {
    MutexLock hold(mutex_);
    if (pid_ <= 0) {
        return;
    }
    auto deadline = Clock::now() + kStopGrace;
    int status = 0;
    bool gone = false;
    while (!gone && Clock::now() < deadline) {
        pid_t r = ::waitpid(pid_, &status, WNOHANG);
        if (r == pid_ || (r < 0 && errno != EINTR)) {
            gone = true;  // reaped, or not ours to wait for
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    if (!gone) {
        ::kill(pid_, SIGKILL);
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }
    pid_ = -1;
}

}  // namespace vexa
