#include "api/src/ServiceStarter.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include <unistd.h>

#include "api/src/ServicePeer.h"
#include "utils/CommonHelper.h"
#include "utils/DaemonHelper.h"
#include "utils/FileHelper.h"
#include "utils/GlobalMutex.h"
#include "utils/LockFileSharing.h"
#include "utils/LockHolder.h"
#include "utils/Log.h"
#include "utils/ProcessInfo.h"

namespace vexa {

namespace {

const char* const kStartExitLockPath = "/var/tmp/vexa_start_exit.mutex";
const char* const kAliveLockPath = "/var/tmp/vexa_service_alive.mutex";
const char* const kReadyLockPath = "/var/tmp/vexa_service_ready.mutex";
const char* const kFailedLockPath = "/var/tmp/vexa_service_failed.mutex";
const char* const kServiceProgram = "/bin/vexadaemon";

const int kReadyProbes = 1000;
const std::chrono::milliseconds kProbeInterval(100);
// Longer than the service holds its failed lock plus its pause before it
// ends, so the failing service is gone when the client gives up.
const std::chrono::seconds kFailedStartPause(2);
const std::chrono::milliseconds kStartExitPoll(20);
// A service started here that has not taken its alive lock by then is taken
// for one that ended before it got that far.
const std::chrono::seconds kAliveLockGrace(5);
// A start-exit lock held this long by a process that is no service while
// no service runs: nobody is starting one, the holder is stalled. Far
// beyond the moment a starting client holds it before its service takes
// the alive lock.
const std::chrono::seconds kStalledHolderLimit(10);
// A ready service is joined past a start-exit holder that kept the lock this
// long: far beyond a client's boot and registration.
const std::chrono::seconds kJoinPastHolderAfter(2);
// A start-exit holder this client cannot see is told of once the client has
// waited for it this long: far beyond a starting client's hold, well within
// the wait.
const std::chrono::seconds kUnseenHolderNoticeAfter(5);

}  // namespace

struct ServiceStarter::LockFiles {
    // Close-on-exec: a started service must never inherit a lock we hold.
    GlobalMutex startExit{kStartExitLockPath, true};
    GlobalMutex alive{kAliveLockPath, true};
    GlobalMutex ready{kReadyLockPath, true};
    GlobalMutex failed{kFailedLockPath, true};
    // Their holders, looked up while the call polls.
    LockHolderSearch startExitHolders;
    LockHolderSearch aliveHolders;
    LockHolderSearch readyHolders;

    // A lock file that is not open would read as "held by someone": a
    // service that does not run would be taken as running and ready.
    bool probesUsable() {
        for (GlobalMutex* mutex : {&alive, &ready, &failed}) {
            if (!mutex->isOpen()) {
                LOGE("Error: Lock file %s cannot be used.", mutex->getPath());
                return false;
            }
        }
        return true;
    }

    // A file of another user may be locked by a process posing as the
    // service; its locks tell nothing. Files this process created (or an
    // earlier one of its user) get the group and mode the service gives
    // them, so that the other members can use them even before a service
    // ran. A file that cannot be used is named with its owner, its mode and
    // what helps.
    bool claimAll(const LockFileSharing& sharing) {
        for (GlobalMutex* mutex : {&startExit, &alive, &ready, &failed}) {
            std::string why;
            if (sharing.claimLockFile(*mutex, SharedFileFacts::Actor::kClient, &why)) {
                continue;
            }
            const int err = errno;
            if (mutex->isOpen()) {
                LOGE("Error: %s.", why);
            } else if (mutex == &startExit) {
                LOGE("Error: Lock StartExitMutex:%s failed. errno = %d [%s]: %s.", mutex->getPath(), err, strerror(err),
                     why);
            } else {
                LOGE("Error: Lock file %s cannot be used. errno = %d [%s]: %s.", mutex->getPath(), err, strerror(err),
                     why);
            }
            return false;
        }
        return true;
    }

    // A service that starts replaces a stranger's lock files: the probes
    // follow the paths to the files it uses. Start-exit, which this process
    // holds, stays as it is.
    void followReplaced() {
        for (GlobalMutex* mutex : {&alive, &ready, &failed}) {
            if (mutex->isReplaced()) {
                mutex->reopen();
            }
        }
    }
};

ServiceStarter::StartExitHold::StartExitHold(std::unique_ptr<LockFiles> files, int servicePid)
    : files_(std::move(files)), servicePid_(servicePid) {}

ServiceStarter::StartExitHold::~StartExitHold() {
    files_->startExit.unlock();
}

ServiceStarter::ServiceStarter() = default;

ServiceStarter::~ServiceStarter() = default;

bool ServiceStarter::bootService(const std::string& serviceUser) {
    return bootAndHold(serviceUser) != nullptr;
}

std::unique_ptr<ServiceStarter::StartExitHold> ServiceStarter::bootAndHold(const std::string& serviceUser) {
    MutexLock hold(bootMutex_);
    const LockFileSharing sharing = serviceTrustOf(serviceUser).sharing();
    std::string why;
    if (!sharing.mayUseService(&why)) {
        LOGE("Error: Refused to use VEXA Service: %s.", why);
        LOGE("Error: Failed to start VEXA Service");
        return nullptr;
    }
    locks_.reset(new LockFiles);
    int result = locks_->claimAll(sharing) ? checkAndStartService() : -1;
    if (result == 0) {
        const int service = readyServicePid();
        return std::unique_ptr<StartExitHold>(new StartExitHold(std::move(locks_), service));
    }
    locks_.reset();
    LOGE("Error: Failed to start VEXA Service");
    return nullptr;
}

// On success the start-exit lock stays held for the caller's hold, unless
// the call joined a ready service while another process held it.
int ServiceStarter::checkAndStartService() {
    const StartExit startExit = lockStartExit();
    if (startExit == StartExit::kFailed) {
        return -1;
    }
    if (startExit == StartExit::kReadyServiceFound) {
        LOGI("Info: Waiting for VEXA Service getting ready ...");
        LOGI("Info: Found VEXA Service is running.");
        return 0;
    }
    bool started = false;
    int result = locks_->probesUsable() ? startService(&started) : -1;
    if (result == 0) {
        result = waitServiceReady(started);
    }
    if (result != 0) {
        locks_->startExit.unlock();
    }
    return result;
}

ServiceStarter::StartExit ServiceStarter::lockStartExit() {
    GlobalMutex& startExit = locks_->startExit;
    if (!startExit.isOpen()) {
        // The open's error, not whatever a later call left in errno.
        const int err = startExit.openError();
        LOGE("Error: Lock StartExitMutex:%s failed. errno = %d [%s]", startExit.getPath(), err, strerror(err));
        return StartExit::kFailed;
    }
    // Polled rather than waited for in flock: the file is open to a whole
    // group, and any member could hold it for ever.
    const auto begin = std::chrono::steady_clock::now();
    const auto deadline = begin + startExitWaitLimit_;
    auto idleSince = begin;
    auto heldSince = begin;
    int lastHolder = 0;
    bool unseenTold = false;
    while (!startExit.trylock()) {
        const auto now = std::chrono::steady_clock::now();
        const LockHolder holder = locks_->startExitHolders.holderOf(startExit, true);
        if (holder.pid() != lastHolder) {
            lastHolder = holder.pid();
            heldSince = now;
        }
        const int service = readyServicePid();
        // A ready service can stop only under this lock, so it cannot stop
        // while another process holds it: join it once that holder has kept
        // the lock longer than a starting client does (which lets go the
        // moment it has registered, after which the service may stop on
        // idle). One that took the lock itself is stopping; wait until it
        // has gone. A descriptor of the lock file that a client passed to
        // the service does not make it the holder.
        const bool serviceStops = holder.kind == LockHolder::Kind::kTaker && holder.pid() == service;
        if (service > 0 && !serviceStops && now - heldSince >= kJoinPastHolderAfter) {
            return StartExit::kReadyServiceFound;
        }
        if (holder.kind == LockHolder::Kind::kUnseen && !unseenTold && now - begin >= kUnseenHolderNoticeAfter) {
            unseenTold = true;
            tellUnseenHolder(startExit.getPath(), deadline - now);
        }
        // A service alive (starting, ending) keeps the wait going; a holder
        // alone for long is stalled, also one that cannot be named (a child
        // that inherited the lock from the process /proc/locks names). A
        // live service holds the alive lock, and /proc/locks lists it. Where
        // the holder cannot be seen at all, the alive lock may be as hidden,
        // and the wait goes on.
        const bool serviceAlive =
            service > 0 || locks_->aliveHolders.holderOf(locks_->alive, false).kind != LockHolder::Kind::kFree;
        if (serviceAlive || holder.kind == LockHolder::Kind::kUnseen) {
            idleSince = now;
        } else if (now - idleSince >= kStalledHolderLimit) {
            LOGE(
                "Error: Lock StartExitMutex:%s is held by %s, which has not started a VEXA Service in %d s; no "
                "service can be started while it holds it. %s",
                startExit.getPath(), holder.describe(),
                static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(now - idleSince).count()),
                holder.remedy(startExit.getPath()));
            return StartExit::kFailed;
        }
        if (now >= deadline) {
            LOGE(
                "Error: Lock StartExitMutex:%s is held by %s for more than %d ms; no service can be started "
                "meanwhile.%s",
                startExit.getPath(), holder.describe(), static_cast<long>(startExitWaitLimit_.count()),
                holder.named() ? std::string() : " " + holder.remedy(startExit.getPath()));
            return StartExit::kFailed;
        }
        std::this_thread::sleep_for(kStartExitPoll);
    }
    return StartExit::kTaken;
}

void ServiceStarter::tellUnseenHolder(const std::string& path, std::chrono::steady_clock::duration left) {
    LockHolder unseen;
    unseen.kind = LockHolder::Kind::kUnseen;
    LOGW(
        "Warning: Lock StartExitMutex:%s is held by a process this client cannot see (in another pid namespace "
        "that shares %s, such as a container's or the host's, or another user's process); this client waits up "
        "to %d s more for it to let go, then fails. %s",
        path, path.substr(0, path.rfind('/')),
        static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(left).count()), unseen.remedy(path));
}

int ServiceStarter::readyServicePid() {
    // The service takes its ready lock itself.
    const LockHolder holder = locks_->readyHolders.holderOf(locks_->ready, false);
    if (holder.kind != LockHolder::Kind::kTaker || !LockFileSharing::runsServiceProgram(holder.process)) {
        return 0;
    }
    return listenerOfSocket(kServiceSocketPath) == holder.pid() ? holder.pid() : 0;
}

void ServiceStarter::setStartExitWaitLimit(std::chrono::milliseconds limit) {
    MutexLock hold(bootMutex_);
    startExitWaitLimit_ = limit;
}

int ServiceStarter::startService(bool* started) {
    *started = false;
    if (!locks_->alive.trylock()) {
        return 0;
    }
    LOGI("Info: Found VEXA Service is not running. To start VEXA Service ...");
    // The service takes this lock itself as it starts.
    locks_->alive.unlock();
    if (createService() == 0) {
        *started = true;
        return 0;
    }
    LOGE("Error: Start VEXA Service failed.");
    return -1;
}

int ServiceStarter::createService() {
    std::string installDir = CommonHelper::getVexaInstallDir();
    if (installDir.empty()) {
        LOGE("Error: Need specify VEXA_INSTALL_DIR.");
        return -1;
    }
    std::string program = installDir + kServiceProgram;
    if (!FileHelper::exist(program)) {
        LOGE("Error: Cannot find vexa service: %s.", program);
        return -1;
    }
    if (!DaemonHelper::createDaemon({program, "--daemon"})) {
        LOGE("Error: createDaemon failed");
        return -1;
    }
    return 0;
}

int ServiceStarter::waitServiceReady(bool started) {
    LOGI("Info: Waiting for VEXA Service getting ready ...");
    // Watched by a try only while waiting for a service this call did not
    // start: a service that is starting takes the alive lock with a try, so
    // even a brief probe of ours could make it think another one runs. The
    // one started here is watched through /proc/locks, which takes nothing,
    // and tried only once it should hold the lock.
    bool watchAlive = !started;
    StartWatch watch;
    for (int probe = 0; probe < kReadyProbes; ++probe) {
        locks_->followReplaced();
        if (!locks_->ready.trylock()) {
            const LockHolder holder = locks_->readyHolders.holderOf(locks_->ready, true);
            if (heldByAnotherProgram(locks_->ready.getPath(), holder)) {
                return -1;
            }
            // Its holder listens on the socket (or, where the holder cannot
            // be told, the socket is there).
            if (holder.pid() > 0 ? listenerOfSocket(kServiceSocketPath) == holder.pid() : serviceSocketPresent()) {
                LOGI("Info: Found VEXA Service is running.");
                return 0;
            }
            // Ready without its socket: a service that is ending (one that
            // exits on idle holds the start-exit lock until it has gone, so
            // this is one stopped otherwise). Replaced once it has gone.
            if (!watchAlive) {
                LOGI("Info: VEXA Service is ending; a new one will be started.");
            }
            watchAlive = true;
        } else {
            if (!locks_->failed.trylock()) {
                std::this_thread::sleep_for(kFailedStartPause);
                LOGE("Error: VEXA Service failed on starting.");
                locks_->ready.unlock();
                return -1;
            }
            locks_->failed.unlock();
            locks_->ready.unlock();
            // Confirmed by a try, which takes the lock only when it is free:
            // /proc/locks may not see a lock on every file system.
            if (!watchAlive && watch.ended(locks_->aliveHolders.holderOf(locks_->alive, false).pid()) &&
                locks_->alive.trylock()) {
                locks_->alive.unlock();
                LOGE("Error: VEXA Service ended while starting.");
                return -1;
            }
        }
        const bool aliveTried = watchAlive;
        if (watchAlive && locks_->alive.trylock()) {
            locks_->alive.unlock();
            // The service waited for died before it became ready (killed
            // while starting, or still ending when this call began). This
            // call holds the start-exit lock, so only it may start one.
            LOGI("Info: Found VEXA Service is not running. To start VEXA Service ...");
            if (createService() != 0) {
                LOGE("Error: Start VEXA Service failed.");
                return -1;
            }
            watchAlive = false;
            watch = StartWatch();
        } else if (heldByAnotherProgram(locks_->alive.getPath(),
                                        locks_->aliveHolders.holderOf(locks_->alive, aliveTried))) {
            return -1;
        }
        // sleep_for resumes after a signal until the full time has passed.
        std::this_thread::sleep_for(kProbeInterval);
    }
    LOGE("Error: Wait VEXA Service Ready failed.");
    return -1;
}

bool ServiceStarter::heldByAnotherProgram(const std::string& path, const LockHolder& holder) {
    // A process that is ending shows neither its program nor its command:
    // it cannot be told, and will be gone.
    if (!holder.named() || holder.process.programName().empty() ||
        LockFileSharing::runsServiceProgram(holder.process)) {
        return false;
    }
    LOGE("Error: Lock file %s is held by %s, which is not a VEXA Service; no service can start while it holds it. %s",
         path, holder.describe(), holder.remedy(path));
    return true;
}

bool ServiceStarter::serviceSocketPresent() {
    return FileHelper::exist(kServiceSocketPath);
}

bool ServiceStarter::StartWatch::ended(int aliveHolder) {
    if (aliveHolder > 0) {
        aliveSeen_ = true;
        return false;
    }
    return aliveSeen_ || std::chrono::steady_clock::now() - startedAt_ > kAliveLockGrace;
}

}  // namespace vexa
