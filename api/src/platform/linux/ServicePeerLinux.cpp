/*
 * Decides whether the service at the other end of a Unix socket is accepted, delegating owner
 * checks to the LockFileSharing a ServiceTrust yields. verifyServicePeer checks, in order, that
 * the path is a socket, that its directory passes, that its owner is accepted and that the
 * connected peer's user is accepted. The first failure writes a reason to `why`, when given, and
 * returns false.
 */
#include "api/src/ServicePeer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "utils/LockFileSharing.h"
#include "utils/PeerCredentials.h"
#include "utils/UserGroups.h"

namespace vexa {

namespace {

// `why` is optional; with a null pointer the reason is dropped.
void setReason(std::string* why, const std::string& reason) {
    if (why != nullptr) {
        *why = reason;
    }
}

std::string errnoText(int err) {
    return std::to_string(err) + " [" + strerror(err) + "]";
}

}  // namespace

ServiceTrust serviceTrustOf(const std::string& serviceUser) {
    return ServiceTrust{serviceUser, LockFileSharing::installationGroup()};
}

bool isTrustedServiceUser(unsigned uid, const ServiceTrust& trust) {
    return trust.sharing().isTrustedOwner(uid);
}

// Root, this process's effective user, or the named service user's uid; an empty name or a failed
// lookup leaves only the first two.
bool isUnfakeableServiceUser(unsigned uid, const ServiceTrust& trust) {
    unsigned serviceUid = 0;
    return uid == 0 || uid == ::geteuid() ||
           (!trust.serviceUser.empty() && uidOfUser(trust.serviceUser, &serviceUid) && uid == serviceUid);
}

std::string untrustedUserReason(const ServiceTrust& trust) {
    return trust.sharing().untrustedReason();
}

bool mayUseService(const ServiceTrust& trust, std::string* why) {
    return trust.sharing().mayUseService(why);
}

bool verifyServicePeer(int connectionFd, const std::string& socketPath, const ServiceTrust& trust, std::string* why) {
    struct stat socketInfo;
    // lstat, not stat, so a symlink at the path is reported as not a socket instead of being
    // followed.
    if (::lstat(socketPath.c_str(), &socketInfo) != 0) {
        setReason(why, socketPath + " cannot be read: errno = " + errnoText(errno));
        return false;
    }
    if (!S_ISSOCK(socketInfo.st_mode)) {
        setReason(why, socketPath + " is not a socket");
        return false;
    }
    const LockFileSharing sharing = trust.sharing();
    // Whoever may write to the directory may swap the socket in it.
    const size_t slash = socketPath.rfind('/');
    // The directory of the path: "/run/x.sock" gives "/run", "/x.sock" gives "/", and a bare
    // "x.sock" gives ".".
    const std::string directory = slash == std::string::npos ? "." : slash == 0 ? "/" : socketPath.substr(0, slash);
    std::string directoryWhy;
    if (!sharing.socketDirectoryTrusted(directory, &directoryWhy)) {
        setReason(why, directoryWhy);
        return false;
    }
    if (!sharing.isTrustedOwner(socketInfo.st_uid)) {
        setReason(why, sharing.refusalOf("the socket", socketPath, socketInfo.st_uid));
        return false;
    }
    PeerCredentials peer;
    if (!peerCredentialsOf(connectionFd, peer)) {
        setReason(why, "the peer of " + socketPath + " is unknown: errno = " + errnoText(errno));
        return false;
    }
    if (!sharing.isTrustedOwner(peer.uid)) {
        setReason(why, "the peer of " + socketPath + " runs as user " + describeUser(peer.uid) +
                           sharing.untrustedReason() + LockFileSharing::foreignFileRemedy(socketPath));
        return false;
    }
    return true;
}

}  // namespace vexa
