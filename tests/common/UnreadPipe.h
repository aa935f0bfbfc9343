// Runs code in a child process whose standard output is a pipe nobody
// reads, for tests that writing there never stalls the writer.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

namespace vexa_test {

struct UnreadPipeRun {
    bool started = false;  // the pipe and the child were made
    bool stalled = false;  // still running after the wait: it was killed
    int status = -1;       // the child's wait status
    std::string output;    // what the pipe held once the child ended, if asked
};

// Forks a child that runs `body` with standard output on a pipe that is not
// read while it runs, and waits up to `waitMs` for it to end. `body` ends the
// child with _exit(); returning from it exits with 2. With `keepOutput`, what
// the child wrote is read once it has ended.
inline UnreadPipeRun runWithUnreadStdout(const std::function<void()>& body, bool keepOutput = false,
                                         int waitMs = 30000) {
    UnreadPipeRun run;
    int fds[2];
    if (::pipe(fds) != 0) {
        return run;
    }
    const pid_t child = ::fork();
    if (child < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        return run;
    }
    if (child == 0) {
        ::dup2(fds[1], STDOUT_FILENO);
        ::close(fds[0]);
        ::close(fds[1]);
        body();
        ::_exit(2);
    }
    run.started = true;
    ::close(fds[1]);
    pid_t ended = ::waitpid(child, &run.status, WNOHANG);
    for (int waited = 0; ended == 0 && waited < waitMs; waited += 100) {
        ::usleep(100 * 1000);
        ended = ::waitpid(child, &run.status, WNOHANG);
    }
    if (ended == 0) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &run.status, 0);
        run.stalled = true;
    } else if (keepOutput) {
        char buffer[4096];
        ssize_t n;
        while ((n = ::read(fds[0], buffer, sizeof(buffer))) > 0) {
            run.output.append(buffer, static_cast<size_t>(n));
        }
    }
    ::close(fds[0]);
    return run;
}

}  // namespace vexa_test
