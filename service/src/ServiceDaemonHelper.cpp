#include "service/src/ServiceDaemonHelper.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "utils/AccessController.h"
#include "utils/LockHolder.h"
#include "utils/Log.h"
#include "service/src/ServiceConfigParser.h"

namespace vexa {

const char* const ServiceDaemonHelper::kDefaultLockDir = "/var/tmp";

ServiceDaemonHelper::ServiceDaemonHelper(const std::string& lockDir)
    : alivePath_(lockDir + "/vexa_service_alive.mutex"),
      readyPath_(lockDir + "/vexa_service_ready.mutex"),
      failedPath_(lockDir + "/vexa_service_failed.mutex"),
      startExitPath_(lockDir + "/vexa_start_exit.mutex"),
      aliveMutex_(alivePath_, true),
      readyMutex_(readyPath_, true),
      failedMutex_(failedPath_, true),
      startExitMutex_(startExitPath_, true),
      group_(Singleton<ServiceConfigParser>::instance()->getValidUserGroup()),
      sharing_(group_) {
    // A stranger's alive file tells nothing, even when locked: replaced
    // before it is tried. The others, and taking over, only once this is the
    // one service.
    sharing_.claimLockFile(aliveMutex_, SharedFileFacts::Actor::kStartingService);
    aliveLocked_ = aliveMutex_.trylock();
    if (aliveLocked_) {
        for (GlobalMutex* mutex : {&aliveMutex_, &readyMutex_, &failedMutex_, &startExitMutex_}) {
            sharing_.claimLockFile(*mutex, SharedFileFacts::Actor::kService);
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

bool ServiceDaemonHelper::ownerTrusted(GlobalMutex& mutex) const {
    unsigned owner = 0;
    return mutex.ownerUid(&owner) && sharing_.isTrustedOwner(owner);
}

void ServiceDaemonHelper::updateMutexFileAtrribute() {
    AccessController* access = Singleton<AccessController>::instance();
    if (!group_.empty())
        access->setAccessAttribute("", group_, kSharedFileMode);
    // Through the open descriptors: the files changed are the ones locked.
    for (GlobalMutex* mutex : {&aliveMutex_, &readyMutex_, &failedMutex_, &startExitMutex_})
        sharing_.share(*mutex);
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

bool ServiceDaemonHelper::clearStaleSockets(const std::vector<std::string>& paths) const {
    bool usable = true;
    for (const std::string& path : paths)
        usable = sharing_.clearStaleSocket(path) && usable;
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

namespace {

const std::chrono::milliseconds kStopLockPoll(20);

}  // namespace

bool ServiceDaemonHelper::daemonReadyToStop(const std::function<bool()>& keepWaiting) {
    if (!startExitMutex_.isOpen())
        return startExitMutex_.lock();  // logs that it is not usable
    // Polled rather than waited for in flock: any member of the group can
    // hold the file, and a stop asked for meanwhile must still end the wait.
    while (!startExitMutex_.trylock()) {
        if (keepWaiting && !keepWaiting())
            return false;
        std::this_thread::sleep_for(kStopLockPoll);
    }
    return true;
}

bool ServiceDaemonHelper::daemonReadyToStopWithin(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    if (daemonReadyToStop([deadline] { return std::chrono::steady_clock::now() < deadline; }))
        return true;
    if (!startExitMutex_.isOpen())
        return false;
    const LockHolder holder = LockHolderSearch::find(startExitMutex_, true);
    LOGW("Warning: Lock StartExitMutex:%s is held by %s for more than %d ms; the service stops without it. %s",
         startExitPath_, holder.describe(), static_cast<long>(limit.count()), holder.remedy(startExitPath_));
    return false;
}

void ServiceDaemonHelper::daemonCancelStop() {
    startExitMutex_.unlock();
}

void ServiceDaemonHelper::daemonStop() {
    LOGI("Info: VEXA Service stops normally.");
}

}  // namespace vexa
