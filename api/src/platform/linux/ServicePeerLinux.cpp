#include "api/src/ServicePeer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "utils/PeerCredentials.h"

namespace vexa {

namespace {

void setReason(std::string* why, const std::string& reason) {
    if (why != nullptr) {
        *why = reason;
    }
}

std::string errnoText(int err) { return std::to_string(err) + " [" + strerror(err) + "]"; }

}  // namespace

bool verifyServicePeer(int connectionFd, const std::string& socketPath, const std::string& aliveLockPath,
                       std::string* why) {
    struct stat socketInfo;
    if (::lstat(socketPath.c_str(), &socketInfo) != 0) {
        setReason(why, socketPath + " cannot be read: errno = " + errnoText(errno));
        return false;
    }
    if (!S_ISSOCK(socketInfo.st_mode)) {
        setReason(why, socketPath + " is not a socket");
        return false;
    }
    PeerCredentials peer;
    if (!peerCredentialsOf(connectionFd, peer)) {
        setReason(why, "the peer of " + socketPath + " is unknown: errno = " + errnoText(errno));
        return false;
    }
    if (peer.uid == 0 || peer.uid == ::geteuid()) {
        return true;
    }
    // The service's own user, when it is neither root nor ours.
    struct stat lockInfo;
    if (::lstat(aliveLockPath.c_str(), &lockInfo) == 0 && S_ISREG(lockInfo.st_mode) &&
        lockInfo.st_uid == peer.uid) {
        return true;
    }
    setReason(why, "the peer of " + socketPath + " runs as user " + std::to_string(peer.uid) +
                       ", which is neither root, this user nor the owner of " + aliveLockPath);
    return false;
}

}  // namespace vexa
