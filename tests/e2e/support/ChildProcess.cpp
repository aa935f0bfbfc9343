/*
 * Starts and reaps child processes for the end-to-end tests, and takes the locks and socket that
 * such children hold. runProgram and startHolder fork and then wait with waitpid, retried on
 * EINTR. startHolder adds a close-on-exec pipe on which the child reports that `take` succeeded,
 * so the parent returns only once the hold is in place. holdLock, holdLocks and listenAt leave
 * their descriptors open, so a lock or socket lasts as long as the process that took it.
 */
#include "tests/e2e/support/ChildProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace e2e {

bool runProgram(const std::vector<std::string>& args, bool quiet) {
    pid_t child = fork();
    if (child < 0)
        return false;
    if (child == 0) {
        std::vector<char*> argv;
        for (const auto& arg : args)
            argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        // Status 126 means output could not be redirected and 127 means execv failed; both are
        // nonzero, so runProgram returns false. _exit skips the atexit handlers and stdio buffers
        // copied by fork.
        if (quiet && (!freopen("/dev/null", "w", stdout) || !freopen("/dev/null", "w", stderr)))
            _exit(126);
        execv(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    // A child ended by a signal counts as a failure.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

pid_t forkChild(const std::function<int()>& body) {
    pid_t child = fork();
    // _exit keeps the child from returning into the test's own code and from running exit
    // handlers.
    if (child == 0)
        _exit(body());
    return child;
}

pid_t startHolder(const std::function<bool()>& take, const std::function<void()>& then,
                  const std::function<pid_t(const std::function<int()>&)>& spawn) {
    // The child writes one byte once `take` succeeds. If it ends without writing, every write end
    // is closed and the parent's read sees end of file.
    int gate[2];
    if (pipe2(gate, O_CLOEXEC) != 0)
        return -1;
    pid_t child = spawn([&] {
        close(gate[0]);
        if (!take())
            return 1;
        char held = 'h';
        if (write(gate[1], &held, 1) != 1)
            return 1;
        // With no `then`, the child pauses forever, so whatever `take` holds stays held until the
        // child is killed.
        if (!then) {
            for (;;)
                pause();
        }
        then();
        return 0;
    });
    // The parent must close its own write end first, or the read would never see end of file after
    // the child dies.
    close(gate[1]);
    char held = 0;
    ssize_t got;
    while ((got = read(gate[0], &held, 1)) < 0 && errno == EINTR) {
    }
    close(gate[0]);
    // If spawn failed, no process has the write end and read returns 0 at once, so -1 comes back
    // unchanged. Otherwise the silent child is killed and reaped so no zombie is left.
    if (child > 0 && got != 1) {
        kill(child, SIGKILL);
        while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
        }
        return -1;
    }
    return child;
}

int holdLock(const char* path, gid_t group) {
    int fd = open(path, O_RDONLY | O_CREAT | O_CLOEXEC, 0660);
    if (fd < 0)
        return -1;
    // An owner of -1 keeps the current owner. fchmod runs again because the mode given to open is
    // masked by the umask and applies only when the file is created.
    if (group != static_cast<gid_t>(-1) && (fchown(fd, static_cast<uid_t>(-1), group) != 0 || fchmod(fd, 0660) != 0)) {
        close(fd);
        return -1;
    }
    // Blocks until the lock is free; the lock lasts while the returned descriptor stays open.
    if (flock(fd, LOCK_EX) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

int listenAt(const char* path) {
    // The service's sockets live in a directory of their own, which a
    // process posing as the service may have to make first.
    const std::string parent(path, std::strrchr(path, '/') != nullptr ? std::strrchr(path, '/') - path : 0);
    if (!parent.empty())
        mkdir(parent.c_str(), 0755);
    int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The zeroed struct keeps the last byte a terminator; longer paths are cut short.
    std::strncpy(address.sun_path, path, sizeof(address.sun_path) - 1);
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        listen(listener, 8) != 0) {
        if (listener >= 0)
            close(listener);
        return -1;
    }
    return listener;
}

bool holdLocks(std::initializer_list<const char*> paths, gid_t group) {
    for (const char* path : paths) {
        // Descriptors are not kept; a failure partway leaves the earlier locks held.
        if (holdLock(path, group) < 0)
            return false;
    }
    return true;
}

std::string readPipe(int fd) {
    std::string text;
    char chunk[256];
    // Stops at end of file or on any read error, EINTR included.
    for (ssize_t n; (n = read(fd, chunk, sizeof(chunk))) > 0;)
        text.append(chunk, static_cast<size_t>(n));
    return text;
}

void writePipe(int fd, const std::string& text) {
    // One write; a partial write is not retried.
    const ssize_t written = write(fd, text.data(), text.size());
    (void)written;
}

}  // namespace e2e
