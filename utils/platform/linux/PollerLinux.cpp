#include "utils/platform/linux/PollerLinux.h"

#include <signal.h>
#include <sys/epoll.h>
#include <unistd.h>

namespace IPC {
namespace sys {

int epollCreate() {
    return ::epoll_create1(EPOLL_CLOEXEC);
}

int epollAdd(int epollFd, int fd) {
    epoll_event event{};
    event.events = EPOLLIN | EPOLLRDHUP;
    event.data.fd = fd;
    return ::epoll_ctl(epollFd, EPOLL_CTL_ADD, fd, &event);
}

void epollRemove(int epollFd, int fd) {
    epoll_event event{};
    ::epoll_ctl(epollFd, EPOLL_CTL_DEL, fd, &event);
}

int epollWaitOne(int epollFd, int timeoutMs, int* fd, unsigned long* events) {
    epoll_event event{};
    int rc = ::epoll_wait(epollFd, &event, 1, timeoutMs);
    if (rc == 1) {
        *fd = event.data.fd;
        *events = event.events;
    }
    return rc;
}

void closeEpoll(int epollFd) {
    ::close(epollFd);
}

int blockSigpipeForThread() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    return ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

}  // namespace sys
}  // namespace IPC
