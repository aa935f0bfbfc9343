#include "utils/LogOutput.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace vexa {

namespace {

// Writes as much of `line` as `fd` takes without waiting; true when all.
bool writeWithoutWaiting(int fd, const std::string& line, bool socket) {
    size_t done = 0;
    while (done < line.size()) {
        ssize_t n = socket ? ::send(fd, line.data() + done, line.size() - done, MSG_DONTWAIT | MSG_NOSIGNAL)
                           : ::write(fd, line.data() + done, line.size() - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            return false;
        }
    }
    return true;
}

}  // namespace

LogOutput::LogOutput() {
    struct stat st;
    if (::fstat(STDOUT_FILENO, &st) == 0 && S_ISFIFO(st.st_mode)) {
        followPipe(st);
    }
}

void LogOutput::followPipe(const struct stat& st) {
    if (pipeFd_ >= 0 && pipeDevice_ == st.st_dev && pipeInode_ == st.st_ino) {
        return;
    }
    if (pipeFd_ >= 0) {
        ::close(pipeFd_);
    }
    pipeFd_ = ::open("/proc/self/fd/1", O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    pipeDevice_ = st.st_dev;
    pipeInode_ = st.st_ino;
}

LogOutput::~LogOutput() {
    if (pipeFd_ >= 0) {
        ::close(pipeFd_);
    }
}

bool LogOutput::write(const std::string& line) {
    struct stat st;
    if (::fstat(STDOUT_FILENO, &st) != 0) {
        return false;
    }
    if (S_ISSOCK(st.st_mode)) {
        return writeWithoutWaiting(STDOUT_FILENO, line, true);
    }
    if (!S_ISFIFO(st.st_mode)) {
        std::fwrite(line.data(), 1, line.size(), stdout);
        // Flushed per line so that output redirected to a file is complete
        // up to the last line before a crash.
        std::fflush(stdout);
        return true;
    }
    followPipe(st);
    if (pipeFd_ >= 0) {
        return writeWithoutWaiting(pipeFd_, line, false);
    }
    // No description of our own (no /proc): write only while the pipe has
    // room now. Another writer of the pipe may still fill it in between.
    pollfd ready{STDOUT_FILENO, POLLOUT, 0};
    if (::poll(&ready, 1, 0) != 1 || (ready.revents & POLLOUT) == 0) {
        return false;
    }
    return writeWithoutWaiting(STDOUT_FILENO, line, false);
}

bool LogOutput::isTerminal() const {
    return ::isatty(STDOUT_FILENO) == 1;
}

}  // namespace vexa
