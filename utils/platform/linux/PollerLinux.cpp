/*
 * Thin Linux calls behind the IPC poller: an epoll set with level-triggered read and hang-up
 * interest, an eventfd that another thread or a signal handler writes to wake a waiter, and
 * SIGPIPE blocking. Each function hands back the system result, and none keeps state between
 * calls.
 */
#include "utils/platform/linux/PollerLinux.h"

#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace IPC {
namespace sys {

namespace {
// epollWait copies events out of a stack array of this size, so a larger maxEvents is cut to 64.
constexpr int kMaxBatch = 64;
}

int epollCreate() {
    return ::epoll_create1(EPOLL_CLOEXEC);
}

int epollAdd(int epollFd, int fd) {
    epoll_event event{};
    event.events = EPOLLIN | EPOLLRDHUP;
    event.data.fd = fd;
    return ::epoll_ctl(epollFd, EPOLL_CTL_ADD, fd, &event);
}

int epollWatch(int epollFd, int fd, bool readable) {
    epoll_event event{};
    event.events = (readable ? EPOLLIN : 0u) | EPOLLRDHUP;
    event.data.fd = fd;
    return ::epoll_ctl(epollFd, EPOLL_CTL_MOD, fd, &event);
}

void epollRemove(int epollFd, int fd) {
    // EPOLL_CTL_DEL ignores the event contents, but a valid pointer is passed all the same.
    epoll_event event{};
    ::epoll_ctl(epollFd, EPOLL_CTL_DEL, fd, &event);
}

int epollWait(int epollFd, int timeoutMs, EpollEvent* out, int maxEvents) {
    epoll_event events[kMaxBatch];
    if (maxEvents > kMaxBatch)
        maxEvents = kMaxBatch;
    int rc = ::epoll_wait(epollFd, events, maxEvents, timeoutMs);
    // When rc is -1 the loop does not run, so out[] is left untouched on failure and errno is
    // still the one from epoll_wait.
    for (int i = 0; i < rc; ++i) {
        out[i].fd = events[i].data.fd;
        out[i].events = events[i].events;
    }
    return rc;
}

void closeEpoll(int epollFd) {
    ::close(epollFd);
}

int wakeFdCreate() {
    return ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

void wakeFdSignal(int wakeFd) {
    int savedErrno = errno;  // callers report their own errors after this
    uint64_t one = 1;
    ssize_t rc;
    do {
        // Each write adds 1 to the eventfd counter, and any non-zero count makes the descriptor
        // readable to epoll.
        rc = ::write(wakeFd, &one, sizeof(one));
    } while (rc < 0 && errno == EINTR);
    // EAGAIN: the counter is saturated, so the descriptor is readable anyway.
    errno = savedErrno;
}

void wakeFdDrain(int wakeFd) {
    uint64_t count;
    ssize_t rc;
    do {
        // Without EFD_SEMAPHORE one read returns the whole count and resets it to zero. EAGAIN on
        // an already empty counter is ignored.
        rc = ::read(wakeFd, &count, sizeof(count));
    } while (rc < 0 && errno == EINTR);
}

int blockSigpipeForThread() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    // pthread_sigmask returns the error number itself rather than setting errno.
    return ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

}  // namespace sys
}  // namespace IPC
