/*
 * Launches the kindler program as a child process and learns its state only by probing three lock
 * files with trylock: a lock this process can take is one that no kindler holds. launch() stores
 * the boot settings and runs checkAndStartService. That takes the start-exit lock, clears away any
 * kindler already holding the alive lock, starts a new one through SubProcess, and polls the ready
 * lock until the kindler holds it or the time-out ends. Every public method takes mutex_, and the
 * private steps run under it. stop() only ends supervision and releases the start-exit lock.
 */
#include "tools/kindler/KindlerStarter.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "utils/CommonHelper.h"
#include "utils/FileHelper.h"
#include "utils/Log.h"
#include "utils/ProcessHelper.h"

namespace vexa {

const char* const KindlerStarter::kDefaultLockDir = "/var/tmp";

namespace {

const char* const kKindlerName = "kindler";
// Every wait below sleeps this long between probes, so ten rounds make one second of the
// configured time-out.
const std::chrono::milliseconds kPollInterval(100);

// Logged as a warning only when waitServiceReady runs out of time.
const char* const kTimeoutSuggestion =
    "\n      ** Suggestion: The timeout by default is 10 seconds, and you can increase it by "
    "following steps:\n"
    "            (1) Add following entry in $VEXA_INSTALL_DIR/config/vexa_service.config like "
    "this:\n"
    "                   \"service_settings\":\n"
    "                   {\n"
    "                     \"kindler_boot_timeout_sec\":   10,\n"
    "                      ...\n"
    "                   }\n"
    "            (2) Change the '10' to a larger value to increase the time out window, then "
    "try again.\n";

}  // namespace

// The path members are declared before the GlobalMutex members, so each path string is already
// built when its mutex is opened with it; reordering the declarations would hand the mutexes
// unbuilt strings.
KindlerStarter::KindlerStarter(const std::string& lockDir)
    : alivePath_(lockDir + "/vexa_kindler_alive.mutex"),
      readyPath_(lockDir + "/vexa_kindler_ready.mutex"),
      startExitPath_(lockDir + "/vexa_kindler_start_exit.mutex"),
      aliveMutex_(alivePath_, true),
      readyMutex_(readyPath_, true),
      startExitMutex_(startExitPath_, true) {}

KindlerStarter::~KindlerStarter() = default;

// Read only by createService, so a kindler that is already running keeps the supervision it was
// started with.
void KindlerStarter::setMointorMode(bool on) {
    MutexLock hold(mutex_);
    monitorMode_ = on;
}

// The settings are stored before starting so that commandLine, createService and both waits read
// them under the same lock; they also stay in place for any later launch.
bool KindlerStarter::launch(std::vector<std::string> bootConfigFiles, int timeoutSec, bool silent) {
    MutexLock hold(mutex_);
    bootConfigFiles_ = std::move(bootConfigFiles);
    bootTimeoutSec_ = timeoutSec;
    silent_ = silent;
    if (checkAndStartService() != 0) {
        LOGE("Error: Failed to start kindler");
        return false;
    }
    return true;
}

// Files that failed to open are skipped here; lockFilesOpen reports them when launch runs.
void KindlerStarter::shareLockFiles(const LockFileSharing& sharing) {
    MutexLock hold(mutex_);
    for (GlobalMutex* mutex : {&aliveMutex_, &readyMutex_, &startExitMutex_}) {
        if (mutex->isOpen())
            sharing.claimLockFile(*mutex, SharedFileFacts::Actor::kService);
    }
}

// The kindler is neither killed nor released here: only its restart on exit is turned off, and
// freeing start-exit lets another launcher take over.
void KindlerStarter::stop() {
    MutexLock hold(mutex_);
    if (kindler_)
        kindler_->enableDaemon(false);
    startExitMutex_.unlock();
}

// Example: with VEXA_INSTALL_DIR set to /opt/vexa this gives /opt/vexa/bin/kindler; when the
// variable is unset the empty result makes callers fail.
std::string KindlerStarter::getKindlerPath() {
    std::string dir = CommonHelper::getVexaInstallDir();
    return dir.empty() ? "" : dir + "/bin/kindler";
}

std::vector<std::string> KindlerStarter::buildCommandLine() {
    MutexLock hold(mutex_);
    return commandLine();
}

// Needs mutex_ held because it reads silent_ and bootConfigFiles_, which is why createService
// calls it directly. Example: silent with files a.json and b.json gives path, --auxiliary,
// --silent, -c, a.json, b.json.
std::vector<std::string> KindlerStarter::commandLine() const {
    std::string path = getKindlerPath();
    if (path.empty())
        return {};
    std::vector<std::string> args{path, "--auxiliary"};
    if (silent_)
        args.push_back("--silent");
    if (!bootConfigFiles_.empty()) {
        args.push_back("-c");
        args.insert(args.end(), bootConfigFiles_.begin(), bootConfigFiles_.end());
    }
    return args;
}

// Checks all three files without stopping at the first failure, so every unusable file is logged
// in a single launch.
bool KindlerStarter::lockFilesOpen() {
    bool open = true;
    for (GlobalMutex* mutex : {&aliveMutex_, &readyMutex_, &startExitMutex_}) {
        if (!mutex->isOpen()) {
            LOGE("Error: kindler lock file %s cannot be used", mutex->getPath());
            open = false;
        }
    }
    return open;
}

int KindlerStarter::checkAndStartService() {
    // An alive lock we could not open would read as "another kindler runs" and
    // get kindlers killed by name; a ready lock, as "booted".
    if (!lockFilesOpen())
        return -1;
    // A failed trylock ends the launch before anything is killed or started; errno is saved first
    // so later calls cannot change it before it is logged.
    if (!startExitMutex_.trylock()) {
        int error = errno;
        LOGE("Error: Lock StartExitMutex:%s failed. errno = %d [%s]", startExitPath_, error, std::strerror(error));
        return -1;
    }
    // On success the start-exit lock stays held until stop(); any failure after taking it releases
    // it, so a later launch can try again.
    if (startService() == 0 && waitServiceReady() == 0)
        return 0;
    startExitMutex_.unlock();
    return -1;
}

int KindlerStarter::startService() {
    // Our own kindler of an earlier launch goes first, unsupervised, so it is
    // not restarted behind our back.
    kindler_.reset();
    // A successful trylock proves that no kindler holds the alive lock; it is released at once so
    // the new kindler can take it.
    if (aliveMutex_.trylock()) {
        LOGI("Info: No running kindler process. Start kindler daemon...");
        aliveMutex_.unlock();
    } else {
        // Someone else's kindler: stop it, and let it go before ours starts, or
        // its ready lock would pass for ours.
        ProcessHelper::killProcessByName(kKindlerName);
        if (waitForLeftoverKindlerExit() != 0)
            return -1;
    }
    if (createService() != 0) {
        LOGE("Error: failed to start kindler daemon");
        return -1;
    }
    return 0;
}

int KindlerStarter::waitForLeftoverKindlerExit() {
    // At least one second, so a time-out of 0 still gives SIGTERM time to act.
    const int maxRounds = std::max(bootTimeoutSec_, 1) * 10;
    for (int rounds = 0; bootTimeoutSec_ < 0 || rounds < maxRounds; ++rounds) {
        if (aliveMutex_.trylock()) {
            aliveMutex_.unlock();
            return 0;
        }
        std::this_thread::sleep_for(kPollInterval);
    }
    LOGE("Error: a running kindler did not stop within %d seconds", maxRounds / 10);
    return -1;
}

int KindlerStarter::createService() {
    std::string path = getKindlerPath();
    if (path.empty()) {
        LOGE("Error: Need specify VEXA_INSTALL_DIR.");
        return -1;
    }
    if (!FileHelper::exist(path) || !FileHelper::isExecutableFile(path)) {
        LOGE("Error: Cannot find kindler program: %s.", path);
        return -1;
    }
    // enableDaemon follows only a successful execute and uses the mode last set by setMointorMode.
    kindler_ = std::make_unique<SubProcess>(commandLine());
    if (!kindler_->execute(silent_))
        return -1;
    kindler_->enableDaemon(monitorMode_);
    return 0;
}

int KindlerStarter::waitServiceReady() {
    if (CommonHelper::getVexaInstallDir().empty()) {
        LOGE("Error: Need specify VEXA_INSTALL_DIR.");
        return -1;
    }
    // The kindler holds the ready lock once booted; while we can take it, it is not.
    int rounds = 0;
    // Example with a time-out of 2: probes at rounds 0 to 20 with 20 sleeps of 100 ms, and
    // progress lines at rounds 10 and 20. A negative time-out never matches, so the wait has no
    // limit, and 0 probes once.
    while (readyMutex_.trylock()) {
        readyMutex_.unlock();
        if (rounds == bootTimeoutSec_ * 10)
            break;
        std::this_thread::sleep_for(kPollInterval);
        ++rounds;
        if (rounds % 10 == 0) {
            LOGI("Info: Service has been waiting for Kindler to boot up for %d seconds ...", rounds / 10);
        }
    }
    // A final probe decides, so a kindler that becomes ready right at the deadline still counts;
    // the lock taken here is released so the kindler can still take it.
    if (readyMutex_.trylock()) {
        LOGE("Error: Service wait Kindler to get ready failed due to timeout after %d seconds.", bootTimeoutSec_);
        LOGW("%s", kTimeoutSuggestion);
        readyMutex_.unlock();
        return -1;
    }
    LOGI("Info: Kindler is running.");
    return 0;
}

}  // namespace vexa
