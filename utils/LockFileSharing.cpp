/*
 * Applies one group's rule to the files shared under /var/tmp. The constructor settles the group
 * (the default when none is given) and looks up its gid and the service user's uid once; the const
 * members then judge and change lock files through GlobalMutex. claimLockFile loops over
 * lockFileFacts and decideSharedFileUse, acting on each decision and judging the file again after
 * it was recreated or replaced. share changes group and mode only where mayChangeFileOf allows.
 * The static helpers build the refusal texts, using the literal "$VEXA_INSTALL_DIR" when the
 * installation directory is unknown.
 */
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

// Texts still say where to look when the installation directory is unknown: an empty directory
// gives the variable's name instead of a bare "/config/vexa_service.config".
std::string installDirOrVariable() {
    const std::string dir = CommonHelper::getVexaInstallDir();
    return dir.empty() ? "$VEXA_INSTALL_DIR" : dir;
}

}  // namespace

LockFileSharing::LockFileSharing(const std::string& group, const std::string& serviceUser)
    : group_(group.empty() ? kDefaultSharingGroup : group), serviceUser_(serviceUser) {
    // A failed lookup is kept as groupExists_ false instead of failing construction, so an object
    // for a missing group still builds; share tests groupExists_ before it compares gid_.
    groupExists_ = gidOfGroup(group_, &gid_);
    serviceUserExists_ = uidOfUser(serviceUser_, &serviceUid_);
}

std::string LockFileSharing::installationGroup() {
    const std::string installDir = CommonHelper::getVexaInstallDir();
    // Each missing piece (directory, file, key, value) falls back to the default group, so the
    // result is never empty.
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

std::string LockFileSharing::rootStartCommand() {
    return installDirOrVariable() + "/bin/" + kServiceProgramName + " -d";
}

std::string LockFileSharing::foreignFileRemedy(const std::string& path) {
    return "; an administrator can remove " + path + ", or start the service as root (" + rootStartCommand() +
           "), which replaces it";
}

std::string LockFileSharing::refusalOf(const std::string& what, const std::string& path, unsigned owner) const {
    return what + " " + path + " is owned by user " + describeUser(owner) + untrustedReason() + foreignFileRemedy(path);
}

bool LockFileSharing::share(GlobalMutex& file) const {
    unsigned owner = 0;
    unsigned gid = 0;
    unsigned mode = 0;
    // A file whose ownership cannot be read, or one that mayChangeFileOf refuses, is left as it is
    // and counts as success.
    if (!file.ownership(&owner, &gid, &mode) || !mayChangeFileOf(owner)) {
        return true;
    }
    // Group and mode already right: no change is asked for. When the group does not exist the
    // comparison fails and updateAccessAttribute is called anyway.
    if (groupExists_ && gid == gid_ && mode == static_cast<unsigned>(kSharedFileMode)) {
        return true;
    }
    return file.updateAccessAttribute(group_, "", kSharedFileMode);
}

std::string LockFileSharing::cannotReplace(const std::string& path, unsigned owner, int err) const {
    return "Lock file " + path + " is owned by user " + describeUser(owner) +
           ", who is neither root, this service's user nor a member of group " + group_ +
           ", and cannot be replaced. errno = " + std::to_string(err) + " [" + strerror(err) + "]" +
           foreignFileRemedy(path);
}

bool LockFileSharing::claimLockFile(GlobalMutex& file, SharedFileFacts::Actor actor, std::string* why) const {
    std::string reason;
    int err = 0;
    // Bounded: each round handles a file someone else put there meanwhile.
    for (int attempt = 0; attempt < 3 && reason.empty(); ++attempt) {
        unsigned owner = 0;
        const SharedFileFacts facts = lockFileFacts(file, actor, &owner);
        // A case that settles the outcome returns or sets `reason`. `continue` judges the file
        // again in the next round, and `break` leaves only the switch, after which the non-empty
        // reason ends the loop.
        switch (decideSharedFileUse(facts)) {
            case SharedFileUse::kUse:
                return true;
            case SharedFileUse::kCreate:
                // The file is opened again and judged in the next round; a failed open sets the
                // reason, which ends the loop.
                file.reopen();
                if (!file.isOpen()) {
                    err = file.openError();
                    reason = unusableLockFile(file);
                }
                continue;
            case SharedFileUse::kShare:
                file.updateAccessAttribute(group_, "", kSharedFileMode);
                return true;
            case SharedFileUse::kTakeOver:
                return takeOverLockFile(file, owner);
            case SharedFileUse::kReplace:
                // A replaced file is not used at once: the next round judges the new one, which
                // another process may have put there in between.
                if (replaceLockFile(file)) {
                    LOGW(
                        "Warning: Lock file %s was owned by user %s, who is not a member of group %s; it has been "
                        "replaced.",
                        file.getPath(), describeUser(owner), group_);
                    continue;
                }
                // errno is read straight after the failed replace, before building the text can
                // change it.
                err = errno;
                reason = cannotReplace(file.getPath(), owner, err);
                break;
            case SharedFileUse::kRefuse:
                // Three refusals: any actor but the client facing an open stranger's file gets
                // EPERM, a client gets EACCES with the owner refusal, and a file that did not open
                // reports its own open error.
                if (file.isOpen() && actor != SharedFileFacts::Actor::kClient) {
                    // A stranger's file where only its owner may remove it.
                    err = EPERM;
                    reason = cannotReplace(file.getPath(), owner, err);
                } else if (file.isOpen()) {
                    err = EACCES;
                    reason = refusalOf("Lock file", file.getPath(), owner);
                } else {
                    err = file.openError();
                    reason = unusableLockFile(file);
                }
                break;
        }
    }
    // Three rounds ended without a decision, for example because the file was replaced in each
    // one: the error is EAGAIN.
    if (reason.empty()) {
        err = EAGAIN;
        reason = "Lock file " + file.getPath() + " keeps changing";
    }
    if (why != nullptr) {
        *why = reason;
    } else {
        LOGE("Error: %s.", reason);
    }
    // errno is set last, so that building and logging the reason cannot overwrite it for the
    // caller.
    errno = err;
    return false;
}

bool LockFileSharing::runsServiceProgram(const ProcessIdentity& process) {
    // A process that was not found never counts, whatever its name fields hold.
    return process.found && process.programName() == kServiceProgramName;
}

}  // namespace vexa
