#include "service/src/ServiceDaemonHelper.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "utils/AccessController.h"
#include "utils/Log.h"
#include "utils/UserGroups.h"
#include "service/src/ServiceConfigParser.h"

namespace vexa {

const char* const ServiceDaemonHelper::kDefaultLockDir = "/var/tmp";

namespace {
const int kLockFileMode = 0660;
// The group the access controller gives the files when none is configured.
const char* const kDefaultGroup = "users";
}  // namespace

ServiceDaemonHelper::ServiceDaemonHelper(const std::string& lockDir)
    : alivePath_(lockDir + "/vexa_service_alive.mutex"),
      readyPath_(lockDir + "/vexa_service_ready.mutex"),
      failedPath_(lockDir + "/vexa_service_failed.mutex"),
      startExitPath_(lockDir + "/vexa_start_exit.mutex"),
      aliveMutex_(alivePath_, true),
      readyMutex_(readyPath_, true),
      failedMutex_(failedPath_, true),
      startExitMutex_(startExitPath_, true),
      group_(Singleton<ServiceConfigParser>::instance()->getValidUserGroup()) {
    // A stranger's alive file tells nothing, even when locked: replaced
    // before it is tried. The others only once this is the one service.
    replaceForeignFile(aliveMutex_);
    aliveLocked_ = aliveMutex_.trylock();
    if (aliveLocked_) {
        for (GlobalMutex* mutex : {&readyMutex_, &failedMutex_, &startExitMutex_}) {
            replaceForeignFile(*mutex);
        }
    }
    updateMutexFileAtrribute();
}

// Start-exit goes last: a client waiting for it must find this service gone,
// not one that still reads as alive and ready with its socket already closed.
ServiceDaemonHelper::~ServiceDaemonHelper() {
    aliveMutex_.unlock();
    readyMutex_.unlock();
    failedMutex_.unlock();
}

bool ServiceDaemonHelper::isGroupUser(unsigned uid) const {
    unsigned gid = 0;
    return uid == 0 || uid == ::geteuid() ||
           (gidOfGroup(group_.empty() ? kDefaultGroup : group_, &gid) && isUserInGroup(uid, gid));
}

bool ServiceDaemonHelper::ownerTrusted(GlobalMutex& mutex) const {
    unsigned owner = 0;
    return mutex.ownerUid(&owner) && isGroupUser(owner);
}

// Whoever owns a lock file can lock it at any time, telling clients that the
// service runs, is ready or failed. One of a user outside the group is put
// aside for a file of this service; the group's own files are shared.
void ServiceDaemonHelper::replaceForeignFile(GlobalMutex& mutex) {
    const std::string group = group_.empty() ? kDefaultGroup : group_;
    for (int attempt = 0; attempt < 3; ++attempt) {
        unsigned owner = 0;
        if (!mutex.ownerUid(&owner) || isGroupUser(owner))
            return;
        if (!mutex.replaceFile()) {
            int err = errno;
            LOGE(
                "Error: Lock file %s is owned by user %s, who is neither root, this service's user nor a member of "
                "group %s, and cannot be replaced. errno = %d [%s]",
                mutex.getPath(), describeUser(owner), group, err, strerror(err));
            return;
        }
        LOGW("Warning: Lock file %s was owned by user %s, who is not a member of group %s; it has been replaced.",
             mutex.getPath(), describeUser(owner), group);
    }
}

void ServiceDaemonHelper::updateMutexFileAtrribute() {
    AccessController* access = Singleton<AccessController>::instance();
    if (!group_.empty())
        access->setAccessAttribute("", group_, kLockFileMode);
    // Through the open descriptors: the files changed are the ones locked.
    for (GlobalMutex* mutex : {&aliveMutex_, &readyMutex_, &failedMutex_, &startExitMutex_})
        access->shareLockFile(*mutex);
}

bool ServiceDaemonHelper::checkLockFiles() {
    bool usable = true;
    for (GlobalMutex* mutex : {&aliveMutex_, &readyMutex_, &failedMutex_, &startExitMutex_}) {
        if (!mutex->isOpen() || !ownerTrusted(*mutex)) {
            LOGE("Error: Lock file %s cannot be used; the service cannot start.", mutex->getPath());
            usable = false;
        }
    }
    return usable;
}

bool ServiceDaemonHelper::daemonReadyToServe() {
    return readyMutex_.lock();
}

bool ServiceDaemonHelper::daemonFailedToStart() {
    // Its file's error was reported at start; pausing would signal nothing.
    if (!failedMutex_.isOpen() || !failedMutex_.lock())
        return false;
    // sleep_for resumes after a signal until the full time has passed.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    failedMutex_.unlock();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    return true;
}

bool ServiceDaemonHelper::daemonReadyToStop() {
    return startExitMutex_.lock();
}

void ServiceDaemonHelper::daemonCancelStop() {
    startExitMutex_.unlock();
}

void ServiceDaemonHelper::daemonStop() {
    LOGI("Info: VEXA Service stops normally.");
}

}  // namespace vexa
