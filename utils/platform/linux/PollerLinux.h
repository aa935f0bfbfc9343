// epoll and signal-mask calls of the poller. Internal to IPC.
#pragma once

namespace IPC {
namespace sys {

int epollCreate();  // close-on-exec; -1 with errno on failure
// Registers fd for readable and peer-hang-up events, level-triggered.
int epollAdd(int epollFd, int fd);
void epollRemove(int epollFd, int fd);  // result not looked at
// Waits for at most one event: 1 with its descriptor and mask, 0 on time-out,
// -1 with errno (EINTR included).
int epollWaitOne(int epollFd, int timeoutMs, int* fd, unsigned long* events);
void closeEpoll(int epollFd);
// Blocks SIGPIPE for the calling thread; 0 or the call's error number.
int blockSigpipeForThread();

}  // namespace sys
}  // namespace IPC
