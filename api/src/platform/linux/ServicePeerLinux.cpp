#include "api/src/ServicePeer.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "utils/PeerCredentials.h"

namespace vexa {

namespace {

void setReason(std::string* why, const std::string& reason) {
    if (why != nullptr) {
        *why = reason;
    }
}

std::string errnoText(int err) {
    return std::to_string(err) + " [" + strerror(err) + "]";
}

// The uid `user` names (a name or decimal digits); false when none.
bool uidOfUser(const std::string& user, uid_t* uid) {
    if (user.empty()) {
        return false;
    }
    if (user.find_first_not_of("0123456789") == std::string::npos) {
        *uid = static_cast<uid_t>(std::strtoul(user.c_str(), nullptr, 10));
        return true;
    }
    std::vector<char> buffer(16384);
    struct passwd entry;
    struct passwd* found = nullptr;
    if (::getpwnam_r(user.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
        return false;
    }
    *uid = found->pw_uid;
    return true;
}

const char* const kTrustedUsers = "which is neither root, this user nor the configured service user";

}  // namespace

bool isTrustedServiceUser(unsigned uid, const std::string& serviceUser) {
    if (uid == 0 || uid == ::geteuid()) {
        return true;
    }
    uid_t configured = 0;
    return uidOfUser(serviceUser, &configured) && configured == uid;
}

std::string describeUser(unsigned uid) {
    std::vector<char> buffer(16384);
    struct passwd entry;
    struct passwd* found = nullptr;
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
        return std::string(found->pw_name) + " (" + std::to_string(uid) + ")";
    }
    return std::to_string(uid);
}

bool verifyServicePeer(int connectionFd, const std::string& socketPath, const std::string& serviceUser,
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
    if (!isTrustedServiceUser(socketInfo.st_uid, serviceUser)) {
        setReason(why, socketPath + " is owned by user " + describeUser(socketInfo.st_uid) + ", " + kTrustedUsers);
        return false;
    }
    PeerCredentials peer;
    if (!peerCredentialsOf(connectionFd, peer)) {
        setReason(why, "the peer of " + socketPath + " is unknown: errno = " + errnoText(errno));
        return false;
    }
    if (!isTrustedServiceUser(peer.uid, serviceUser)) {
        setReason(why, "the peer of " + socketPath + " runs as user " + describeUser(peer.uid) + ", " + kTrustedUsers);
        return false;
    }
    return true;
}

}  // namespace vexa
