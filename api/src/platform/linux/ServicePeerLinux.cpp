#include "api/src/ServicePeer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "utils/CommonHelper.h"
#include "utils/ConfigParser.h"
#include "utils/PeerCredentials.h"
#include "utils/UserGroups.h"

namespace vexa {

namespace {

const char* const kServiceConfigFile = "/config/vexa_service.config";
const char* const kDefaultGroup = "users";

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
    ServiceTrust trust;
    trust.serviceUser = serviceUser;
    trust.group = kDefaultGroup;
    const std::string installDir = CommonHelper::getVexaInstallDir();
    if (!installDir.empty()) {
        ConfigParser config(installDir);
        if (config.appendConfigFile(installDir + kServiceConfigFile, false)) {
            std::string group = config.parseStringFromDefaultConfigFile("security_settings.user_group", kDefaultGroup);
            if (!group.empty()) {
                trust.group = group;
            }
        }
    }
    return trust;
}

bool isTrustedServiceUser(unsigned uid, const ServiceTrust& trust) {
    if (uid == 0 || uid == ::geteuid()) {
        return true;
    }
    unsigned configured = 0;
    if (uidOfUser(trust.serviceUser, &configured) && configured == uid) {
        return true;
    }
    unsigned group = 0;
    return gidOfGroup(trust.group, &group) && isUserInGroup(uid, group);
}

std::string untrustedUserReason(const ServiceTrust& trust) {
    return ", which is neither root, this user, the configured service user nor a member of group " +
           (trust.group.empty() ? std::string("(none)") : trust.group);
}

bool mayUseService(const ServiceTrust& trust, std::string* why) {
    const unsigned self = ::geteuid();
    unsigned configured = 0;
    unsigned group = 0;
    if (self == 0 || (uidOfUser(trust.serviceUser, &configured) && configured == self) ||
        !gidOfGroup(trust.group, &group) || processHasGroup(group)) {
        return true;
    }
    setReason(why, "user " + describeUser(self) + " is not a member of group " + trust.group +
                       ", the group that shares the VEXA Service");
    return false;
}

bool verifyServicePeer(int connectionFd, const std::string& socketPath, const ServiceTrust& trust, std::string* why) {
    struct stat socketInfo;
    if (::lstat(socketPath.c_str(), &socketInfo) != 0) {
        setReason(why, socketPath + " cannot be read: errno = " + errnoText(errno));
        return false;
    }
    if (!S_ISSOCK(socketInfo.st_mode)) {
        setReason(why, socketPath + " is not a socket");
        return false;
    }
    if (!isTrustedServiceUser(socketInfo.st_uid, trust)) {
        setReason(why,
                  socketPath + " is owned by user " + describeUser(socketInfo.st_uid) + untrustedUserReason(trust));
        return false;
    }
    PeerCredentials peer;
    if (!peerCredentialsOf(connectionFd, peer)) {
        setReason(why, "the peer of " + socketPath + " is unknown: errno = " + errnoText(errno));
        return false;
    }
    if (!isTrustedServiceUser(peer.uid, trust)) {
        setReason(why,
                  "the peer of " + socketPath + " runs as user " + describeUser(peer.uid) + untrustedUserReason(trust));
        return false;
    }
    return true;
}

}  // namespace vexa
