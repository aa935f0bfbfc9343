// Sends bytes with descriptors attached (SCM_RIGHTS), for tests of readers
// that must close what they did not ask for.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <cstring>
#include <vector>

namespace vexa_test {

// One sendmsg of `size` bytes carrying `fds`; its result.
inline ssize_t sendWithDescriptors(int socketFd, const void* data, size_t size, const std::vector<int>& fds,
                                   int flags = MSG_NOSIGNAL) {
    const size_t fdBytes = fds.size() * sizeof(int);
    // cmsghdr elements keep the control buffer aligned as CMSG_* expects.
    std::vector<cmsghdr> control((CMSG_SPACE(fdBytes) + sizeof(cmsghdr) - 1) / sizeof(cmsghdr));
    iovec vector{const_cast<void*>(data), size};
    msghdr message{};
    message.msg_iov = &vector;
    message.msg_iovlen = 1;
    message.msg_control = control.data();
    message.msg_controllen = CMSG_SPACE(fdBytes);
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(fdBytes);
    std::memcpy(CMSG_DATA(header), fds.data(), fdBytes);
    return ::sendmsg(socketFd, &message, flags);
}

}  // namespace vexa_test
