// Who is at the other end of a connected Unix socket.
#pragma once

namespace vexa {

struct PeerCredentials {
    unsigned uid = 0;
    unsigned gid = 0;
};

// The peer credentials of a connected Unix socket; false when the kernel
// gives none.
bool peerCredentialsOf(int socketFd, PeerCredentials& peer);

}  // namespace vexa
