#include "service/src/ServiceDaemonHelper.h"

#include <chrono>
#include <thread>

#include "utils/AccessController.h"
#include "utils/Log.h"
#include "service/src/ServiceConfigParser.h"

namespace vexa {

const char* const ServiceDaemonHelper::kDefaultLockDir = "/var/tmp";

namespace {
const int kLockFileMode = 0660;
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
      aliveLocked_(aliveMutex_.trylock()) {
    updateMutexFileAtrribute();
}

// Start-exit goes last: a client waiting for it must find this service gone,
// not one that still reads as alive and ready with its socket already closed.
ServiceDaemonHelper::~ServiceDaemonHelper() {
    aliveMutex_.unlock();
    readyMutex_.unlock();
    failedMutex_.unlock();
}

void ServiceDaemonHelper::updateMutexFileAtrribute() {
    AccessController* access = Singleton<AccessController>::instance();
    std::string group = Singleton<ServiceConfigParser>::instance()->getValidUserGroup();
    if (!group.empty())
        access->setAccessAttribute("", group, kLockFileMode);
    // Through the open descriptors: the files changed are the ones locked.
    for (GlobalMutex* mutex : {&aliveMutex_, &readyMutex_, &failedMutex_, &startExitMutex_}) {
        access->updateAccessAttribute(*mutex);
    }
}

bool ServiceDaemonHelper::checkLockFiles() {
    bool usable = true;
    for (GlobalMutex* mutex : {&aliveMutex_, &readyMutex_, &failedMutex_, &startExitMutex_}) {
        if (!mutex->isOpen()) {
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
