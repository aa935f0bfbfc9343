/*
 * Fills PeerCredentials from SO_PEERCRED of a connected Unix socket. It returns false for a
 * negative descriptor, a failed call or a short answer, and then leaves peer unchanged.
 */
#include "utils/PeerCredentials.h"

#include <sys/socket.h>

namespace vexa {

bool peerCredentialsOf(int socketFd, PeerCredentials& peer) {
    struct ucred cred;
    socklen_t length = sizeof(cred);
    if (socketFd < 0 || getsockopt(socketFd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0 || length != sizeof(cred)) {
        return false;
    }
    peer.uid = cred.uid;
    peer.gid = cred.gid;
    peer.pid = cred.pid;
    return true;
}

}  // namespace vexa
