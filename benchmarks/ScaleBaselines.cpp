/*
 * Measures costs that involve no project code. RawFrameServer forks a one-thread server on a fresh
 * socket inside a temporary directory. The rate functions then drive that server from this process
 * through connectUnix, while forkExecTrueMs times starting a process. A frame is a 4-byte length
 * in host byte order followed by filler; the server answers every frame with a fixed 4 +
 * kAnswerBytes reply. The server must be started before the rates are taken. Its destructor kills
 * and reaps the child and removes the socket and the directory.
 */
#include "benchmarks/ScaleBaselines.h"

#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "benchmarks/BenchTiming.h"
#include "benchmarks/RawSockets.h"

extern char** environ;

namespace bench {

namespace {

constexpr size_t kAnswerBytes = 8;
constexpr size_t kSmallFrameBytes = 64;

// One frame out, the short answer back.
bool roundTrip(int fd, const std::vector<char>& frame) {
    // The reply is always 4 + kAnswerBytes bytes; it is read whole and its contents are ignored.
    char answer[4 + kAnswerBytes];
    return sendAll(fd, frame.data(), frame.size()) && recvAll(fd, answer, sizeof(answer));
}

std::vector<char> makeFrame(size_t bytes) {
    std::vector<char> frame(4 + bytes, 'f');
    // The length is written in host byte order, which is how the server reads it back as a raw
    // uint32_t.
    const uint32_t length = static_cast<uint32_t>(bytes);
    std::memcpy(frame.data(), &length, sizeof(length));
    return frame;
}

// The child's whole life: plain system calls on memory allocated before the
// fork.
[[noreturn]] void serveForever(int listenFd, std::vector<char>& buffer) {
    char answer[4 + kAnswerBytes] = {};
    const uint32_t answerLength = kAnswerBytes;
    std::memcpy(answer, &answerLength, sizeof(answerLength));
    for (;;) {
        int fd = ::accept(listenFd, nullptr, nullptr);
        if (fd < 0) {
            // Other accept errors end the child with status 1.
            if (errno == EINTR || errno == ECONNABORTED) {
                continue;
            }
            ::_exit(1);
        }
        uint32_t length = 0;
        // The loop runs frame by frame until EOF, an error, or a length above buffer.size(); then
        // the connection is closed and the next one accepted. A zero length receives nothing and
        // is still answered.
        while (recvAll(fd, &length, sizeof(length)) && length <= buffer.size() && recvAll(fd, buffer.data(), length) &&
               sendAll(fd, answer, sizeof(answer))) {
        }
        ::close(fd);
    }
}

}  // namespace

RawFrameServer::~RawFrameServer() {
    // pid_ stays -1 until start forks; waitpid after the kill reaps the child so it leaves no
    // zombie.
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    if (!path_.empty()) {
        ::unlink(path_.c_str());
    }
    if (!dir_.empty()) {
        ::rmdir(dir_.c_str());
    }
}

bool RawFrameServer::start(size_t maxFrameBytes) {
    // mkdtemp replaces the XXXXXX in place, so pattern then holds the created directory's name.
    char pattern[] = "/tmp/vexa_scale_raw.XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
        error_ = std::string("mkdtemp failed: ") + std::strerror(errno);
        return false;
    }
    dir_ = pattern;
    path_ = dir_ + "/raw.sock";
    sockaddr_un address;
    // Checked here first so a too-long path gets its own message; listenUnix would report it only
    // as ENAMETOOLONG.
    if (!fillUnixAddress(path_, &address)) {
        error_ = "socket path too long";
        return false;
    }
    const int listenFd = listenUnix(path_, 64);
    if (listenFd < 0) {
        error_ = std::string("raw server socket: ") + std::strerror(errno);
        return false;
    }
    // The frame buffer is allocated before the fork, so the child's loop allocates nothing.
    std::vector<char> buffer(maxFrameBytes);
    pid_ = ::fork();
    if (pid_ == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        serveForever(listenFd, buffer);
    }
    ::close(listenFd);
    if (pid_ < 0) {
        error_ = std::string("fork failed: ") + std::strerror(errno);
        return false;
    }
    return true;
}

double rawRoundTripsPerSecond(const std::string& path, size_t frameBytes, double seconds) {
    int fd = connectUnix(path);
    if (fd < 0) {
        return 0;
    }
    const std::vector<char> frame = makeFrame(frameBytes);
    unsigned long trips = 0;
    const Clock::time_point start = Clock::now();
    double elapsed = 0;
    bool ok = true;
    // Elapsed time is in microseconds, hence seconds * 1e6.
    while (ok && elapsed < seconds * 1e6) {
        ok = roundTrip(fd, frame);
        ++trips;
        elapsed = microsBetween(start, Clock::now());
    }
    ::close(fd);
    // For example, 50000 trips over 2e6 microseconds give 25000 per second. Any failed trip makes
    // the result 0.
    return ok && elapsed > 0 ? trips / (elapsed / 1e6) : 0;
}

double rawConnectsPerSecond(const std::string& path, double seconds) {
    const std::vector<char> frame = makeFrame(kSmallFrameBytes);
    unsigned long connects = 0;
    const Clock::time_point start = Clock::now();
    double elapsed = 0;
    bool ok = true;
    while (ok && elapsed < seconds * 1e6) {
        int fd = connectUnix(path);
        // A failed connect or round trip stops the loop, and the result is then 0.
        ok = fd >= 0 && roundTrip(fd, frame);
        if (fd >= 0) {
            ::close(fd);
        }
        ++connects;
        elapsed = microsBetween(start, Clock::now());
    }
    return ok && elapsed > 0 ? connects / (elapsed / 1e6) : 0;
}

double forkExecTrueMs(int runs) {
    std::vector<double> samples;
    char program[] = "/bin/true";
    char* argv[] = {program, nullptr};
    for (int i = 0; i < runs; ++i) {
        const Clock::time_point start = Clock::now();
        pid_t child = ::fork();
        if (child == 0) {
            ::execve(program, argv, environ);
            ::_exit(127);
        }
        if (child < 0) {
            return -1;
        }
        int status = 0;
        // waitpid is retried after EINTR so that a signal does not lose the child's status.
        while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            return -1;
        }
        // Each sample spans the fork, the exec, the program's run and the reap, in milliseconds.
        samples.push_back(microsBetween(start, Clock::now()) / 1000.0);
    }
    return summarize(samples).median;
}

}  // namespace bench
