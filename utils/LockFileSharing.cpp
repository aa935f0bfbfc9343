#include "utils/LockFileSharing.h"

#include <cerrno>
#include <cstring>

#include "utils/CommonHelper.h"
#include "utils/ConfigParser.h"
#include "utils/GlobalMutex.h"
#include "utils/Log.h"
#include "utils/UserGroups.h"

namespace vexa {

const char* const kDefaultSharingGroup = "users";
const char* const kServiceProgramName = "vexadaemon";
const char* const kSocketDirectory = "/var/tmp/vexa_sockets";
const char* const kServiceSocketPath = "/var/tmp/vexa_sockets/vexa_service.sock";
const char* const kSnapshotSocketPath = "/var/tmp/vexa_sockets/vexa_snapshot.sock";

namespace {

const char* const kServiceConfigFile = "/config/vexa_service.config";
const char* const kGroupKey = "security_settings.user_group";

std::string installDirOrVariable() {
    const std::string dir = CommonHelper::getVexaInstallDir();
    return dir.empty() ? "$VEXA_INSTALL_DIR" : dir;
}

}  // namespace

LockFileSharing::LockFileSharing(const std::string& group, const std::string& serviceUser)
    : group_(group.empty() ? kDefaultSharingGroup : group), serviceUser_(serviceUser) {
    groupExists_ = gidOfGroup(group_, &gid_);
    serviceUserExists_ = uidOfUser(serviceUser_, &serviceUid_);
}

std::string LockFileSharing::installationGroup() {
    const std::string installDir = CommonHelper::getVexaInstallDir();
    if (installDir.empty()) {
        return kDefaultSharingGroup;
    }
    ConfigParser config(installDir);
    if (!config.appendConfigFile(installDir + kServiceConfigFile, false)) {
        return kDefaultSharingGroup;
    }
    const std::string group = config.parseStringFromDefaultConfigFile(kGroupKey, kDefaultSharingGroup);
    return group.empty() ? kDefaultSharingGroup : group;
}

std::string LockFileSharing::installationConfigPath() {
    return installDirOrVariable() + kServiceConfigFile;
}

std::string LockFileSharing::untrustedReason() const {
    return ", which is neither root, this user, the configured service user nor a member of group " + group_;
}

std::string LockFileSharing::foreignFileRemedy(const std::string& path) {
    return "; an administrator can remove " + path + ", or start the service as root (" + installDirOrVariable() +
           "/bin/" + kServiceProgramName + " -d), which replaces it";
}

std::string LockFileSharing::refusalOf(const std::string& what, const std::string& path, unsigned owner) const {
    return what + " " + path + " is owned by user " + describeUser(owner) + untrustedReason() + foreignFileRemedy(path);
}

bool LockFileSharing::share(GlobalMutex& file) const {
    unsigned owner = 0;
    unsigned gid = 0;
    unsigned mode = 0;
    if (!file.ownership(&owner, &gid, &mode) || !mayChangeFileOf(owner)) {
        return true;
    }
    if (groupExists_ && gid == gid_ && mode == static_cast<unsigned>(kSharedFileMode)) {
        return true;
    }
    return file.updateAccessAttribute(group_, "", kSharedFileMode);
}

bool LockFileSharing::replaceIfForeign(GlobalMutex& file) const {
    // Bounded: each round replaces a file someone else created in between.
    for (int attempt = 0; attempt < 3; ++attempt) {
        unsigned owner = 0;
        if (!file.ownerUid(&owner) || isTrustedOwner(owner)) {
            return true;
        }
        if (!file.replaceFile()) {
            const int err = errno;
            LOGE(
                "Error: Lock file %s is owned by user %s, who is neither root, this service's user nor a member of "
                "group %s, and cannot be replaced. errno = %d [%s]%s.",
                file.getPath(), describeUser(owner), group_, err, strerror(err), foreignFileRemedy(file.getPath()));
            return false;
        }
        LOGW("Warning: Lock file %s was owned by user %s, who is not a member of group %s; it has been replaced.",
             file.getPath(), describeUser(owner), group_);
    }
    unsigned owner = 0;
    return file.ownerUid(&owner) && isTrustedOwner(owner);
}

bool LockFileSharing::runsServiceProgram(const ProcessIdentity& process) {
    return process.found && process.programName() == kServiceProgramName;
}

}  // namespace vexa
