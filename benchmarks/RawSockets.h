// Plain Unix-socket calls shared by the raw baselines: blocking whole-buffer
// transfers and connecting to or listening on a path.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <sys/types.h>

#include <errno.h>

#include <cstddef>
#include <functional>
#include <string>

namespace bench {

// Moves all `size` bytes at `at` through `transfer(at, size)`, a send or
// receive that returns what it moved: repeats after short transfers and
// EINTR. False on error, a closed peer or EOF.
template <typename Transfer, typename Byte>
bool transferAll(Transfer transfer, Byte* at, size_t size) {
    while (size > 0) {
        const ssize_t n = transfer(at, size);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        at += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// Sends all `size` bytes (no SIGPIPE), retrying after EINTR. False on error
// or a closed peer.
bool sendAll(int fd, const void* data, size_t size);

// Receives exactly `size` bytes, retrying after EINTR. False on error or EOF.
bool recvAll(int fd, void* data, size_t size);

// One recvmsg of up to `size` bytes with `flags`; descriptors that come
// along (up to 8) are closed at once: the baselines only count the bytes, as
// the service closes its descriptors once a task is done. recvmsg's result.
ssize_t recvClosingDescriptors(int fd, void* data, size_t size, int flags);

// The address of `path`; false when the path does not fit.
bool fillUnixAddress(const std::string& path, sockaddr_un* address);

// A connected stream socket (close-on-exec), or -1.
int connectUnix(const std::string& path);

// A stream socket (close-on-exec) bound to `path`, replacing a stale socket
// file there, and listening with `backlog`; -1 with errno set on failure.
int listenUnix(const std::string& path, int backlog);

// Forks a peer process joined to this one by a stream socket pair: the child
// runs `serve` on its end (and must not return; it dies with its parent), the
// parent gets its end in *fd and the child in *peer. False with *error set.
bool forkSocketPeer(const std::function<void(int)>& serve, int* fd, pid_t* peer, std::string* error);

}  // namespace bench
