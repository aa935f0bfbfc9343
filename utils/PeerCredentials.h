// Who is at the other end of a connected Unix socket.
#pragma once

namespace vexa {

struct PeerCredentials {
    unsigned uid = 0;
    unsigned gid = 0;
    // The peer's process as this process's pid namespace sees it; 0 when it
    // cannot be seen from here.
    int pid = 0;
};

// The peer credentials of a connected Unix socket; false when the kernel
// gives none.
bool peerCredentialsOf(int socketFd, PeerCredentials& peer);

}  // namespace vexa
