/*
 * Plain POSIX socket helpers for the raw baselines, sharing no state between calls. sendAll and
 * recvAll push whole buffers through transferAll. recvClosingDescriptors makes one recvmsg and
 * closes any descriptors that arrive with the bytes. connectUnix and listenUnix build their
 * address with fillUnixAddress. forkSocketPeer forks a child that serves one end of a socket pair.
 * Failures come back as false or -1, never as exceptions.
 */
#include "benchmarks/RawSockets.h"

#include <errno.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstring>

namespace bench {

bool sendAll(int fd, const void* data, size_t size) {
    // MSG_NOSIGNAL turns a send to a closed peer into an EPIPE error instead of a SIGPIPE, so
    // sendAll returns false rather than killing the process.
    return transferAll([fd](const char* at, size_t left) { return ::send(fd, at, left, MSG_NOSIGNAL); },
                       static_cast<const char*>(data), size);
}

bool recvAll(int fd, void* data, size_t size) {
    return transferAll([fd](char* at, size_t left) { return ::recv(fd, at, left, 0); }, static_cast<char*>(data), size);
}

namespace {

void closeReceivedDescriptors(msghdr& message) {
    for (cmsghdr* h = CMSG_FIRSTHDR(&message); h != nullptr; h = CMSG_NXTHDR(&message, h)) {
        if (h->cmsg_level == SOL_SOCKET && h->cmsg_type == SCM_RIGHTS) {
            // cmsg_len covers the header plus the payload, so subtracting CMSG_LEN(0) leaves the
            // payload: three descriptors give 12 bytes, which is a count of 3.
            const size_t count = (h->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (size_t i = 0; i < count; ++i) {
                int received;
                // The payload is copied out rather than read through an int pointer, since
                // CMSG_DATA need not be int-aligned.
                std::memcpy(&received, CMSG_DATA(h) + i * sizeof(int), sizeof(int));
                ::close(received);
            }
        }
    }
}

}  // namespace

ssize_t recvClosingDescriptors(int fd, void* data, size_t size, int flags) {
    iovec vector{data, size};
    alignas(cmsghdr) char control[CMSG_SPACE(8 * sizeof(int))];
    msghdr message{};
    message.msg_iov = &vector;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof(control);
    // MSG_CMSG_CLOEXEC marks received descriptors close-on-exec, so an exec between receipt and
    // the close below cannot carry them into another program.
    const ssize_t n = ::recvmsg(fd, &message, flags | MSG_CMSG_CLOEXEC);
    if (n > 0) {
        closeReceivedDescriptors(message);
    }
    return n;
}

bool fillUnixAddress(const std::string& path, sockaddr_un* address) {
    std::memset(address, 0, sizeof(*address));
    address->sun_family = AF_UNIX;
    // The check is ">=" so the terminating NUL still fits; a path exactly as long as sun_path is
    // rejected.
    if (path.size() >= sizeof(address->sun_path)) {
        return false;
    }
    std::memcpy(address->sun_path, path.c_str(), path.size() + 1);
    return true;
}

int connectUnix(const std::string& path) {
    sockaddr_un address;
    if (!fillUnixAddress(path, &address)) {
        return -1;
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

int listenUnix(const std::string& path, int backlog) {
    sockaddr_un address;
    if (!fillUnixAddress(path, &address)) {
        // fillUnixAddress sets no errno, so one is set here for callers that report
        // strerror(errno).
        errno = ENAMETOOLONG;
        return -1;
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    ::unlink(path.c_str());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || ::listen(fd, backlog) != 0) {
        // Saved because close may overwrite errno before the caller reads it.
        const int error = errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

bool forkSocketPeer(const std::function<void(int)>& serve, int* fd, pid_t* peer, std::string* error) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        *error = std::string("socketpair: ") + std::strerror(errno);
        return false;
    }
    const pid_t child = ::fork();
    // The child dies with its parent, drops the parent's end and leaves through _exit, so it runs
    // no atexit handlers and flushes none of the parent's stdio buffers.
    if (child == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        ::close(pair[0]);
        serve(pair[1]);
        ::_exit(0);
    }
    ::close(pair[1]);
    if (child < 0) {
        ::close(pair[0]);
        *error = std::string("fork: ") + std::strerror(errno);
        return false;
    }
    *fd = pair[0];
    *peer = child;
    return true;
}

}  // namespace bench
