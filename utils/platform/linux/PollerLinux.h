// epoll, eventfd and signal-mask calls of the poller. Internal to IPC.
#pragma once

namespace IPC {
namespace sys {

int epollCreate();  // close-on-exec; -1 with errno on failure
// Registers fd for readable and peer-hang-up events, level-triggered.
int epollAdd(int epollFd, int fd);
void epollRemove(int epollFd, int fd);  // result not looked at
// Changes a registered fd's events: readable and peer-hang-up, or only the
// hang-ups when `readable` is false.
int epollWatch(int epollFd, int fd, bool readable);

struct EpollEvent {
    int fd;
    unsigned long events;
};
// Waits for up to maxEvents events: their count (0 on time-out) with each
// descriptor and mask in out[], or -1 with errno (EINTR included).
int epollWait(int epollFd, int timeoutMs, EpollEvent* out, int maxEvents);
void closeEpoll(int epollFd);

// A non-blocking, close-on-exec eventfd; -1 with errno on failure.
int wakeFdCreate();
// Makes wakeFd readable; never blocks. Async-signal-safe.
void wakeFdSignal(int wakeFd);
// Reads the wake-ups that accumulated, leaving wakeFd unreadable.
void wakeFdDrain(int wakeFd);

// Blocks SIGPIPE for the calling thread; 0 or the call's error number.
int blockSigpipeForThread();

}  // namespace sys
}  // namespace IPC
