// vexadaemon: start-up, main loop and shutdown of the inference service.
#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "service/src/CommandLineParser.h"
#include "utils/CommonHelper.h"
#include "utils/DaemonHelper.h"
#include "utils/ErrorWithException.h"
#include "service/src/ExitSignal.h"
#include "utils/FileHelper.h"
#include "tools/kindler/KindlerStarter.h"
#include "utils/Log.h"
#include "service/src/InfoPrinter.h"
#include "service/src/MessageDispatcher.h"
#include "service/src/ProcessPrivacy.h"
#include "service/src/ServiceAssembly.h"
#include "service/src/ServiceConfigParser.h"
#include "service/src/ServiceDaemonHelper.h"
#include "utils/Singleton.h"
#include "utils/ThreadPool.h"
#include "utils/Tracer.h"

using vexa::CommandLineParser;
using vexa::ExitSignal;
using vexa::KindlerStarter;
using vexa::MessageDispatcher;
using vexa::ServiceAssembly;
using vexa::ServiceConfigParser;
using vexa::ServiceDaemonHelper;
using vexa::Singleton;
using vexa::ThreadPool;

namespace {

const int kExitNormal = 0;
const int kExitFailedStart = -1;
const int kExitBadCommandLine = 1;
// How long a stop asked for waits for the start-exit lock: far beyond a
// client's start and registration, which hold it.
const std::chrono::milliseconds kStopLockWait(5000);

CommandLineParser cmdlineParser;

// Set once the kindler was launched, so shutdown only then touches its locks.
bool kindlerLaunched = false;

std::string getVexaInstallDir() {
    std::string dir = CommonHelper::getVexaInstallDir();
    if (dir.empty()) {
        std::cerr << "## Error: Please specify VEXA_INSTALL_DIR to VEXA install path.\n"
                     "   example:\n"
                     "       $ export VEXA_INSTALL_DIR=/path/to/vexa/install/dir\n\n";
    }
    return dir;
}

// Layers: installation file, then the user's file, then each -c file. False
// without an installation directory; *unusable gets the first -c file that
// could not be loaded: one asked for by name must not be silently skipped.
bool loadServiceConfigFiles(std::string* unusable) {
    std::string installDir = getVexaInstallDir();
    if (installDir.empty())
        return false;
    ServiceConfigParser* config = Singleton<ServiceConfigParser>::instance();

    std::vector<std::string> loaded;
    auto append = [&](const std::string& path, bool reportMissing) {
        if (!config->appendConfigFile(path, reportMissing))
            return false;
        loaded.push_back(path);
        return true;
    };
    append(installDir + "/config/vexa_service.config", true);
    if (const char* home = FileHelper::getHome())
        append(std::string(home) + "/.vexa_service.config", false);
    for (const auto& file : cmdlineParser.getServiceConfigFiles()) {
        if (!append(file, true) && unusable->empty())
            *unusable = file;
    }

    vexa::setLogLevel(config->isDebugServiceEnabled() ? vexa::getLogLevel(config) : 0);
    config->warnUnknownKeys(ServiceConfigParser::knownKeys());
    LOGA("## VEXA_INSTALL_DIR: %s", installDir);
    for (const auto& path : loaded)
        LOGI("Config file '%s' has been loaded", path);
    return true;
}

// The rest of the command line, without any "-d"/"--daemon", started again
// in the background.
int startInBackground(int argc, char** argv) {
    return DaemonHelper::createDaemon(CommandLineParser::backgroundArguments(argc, argv)) ? kExitNormal
                                                                                          : kExitFailedStart;
}

void liftOpenFileLimit() {
    if (CommonHelper::liftMaxOpenFileLimit())
        return;
    std::cerr << "## Warning: failed to lift max fd open count limitation for vexadaemon.\n"
                 "##          This might lead to error (TOO MANY OPEN FILES) when there are too many\n"
                 "##          vexa async clients sending task in a very fast speed.\n";
}

// Root, or a member of the group that shares the service: only those may
// make the files it shares with the group.
bool mayRunAsThisUser(ServiceConfigParser* config) {
    const vexa::LockFileSharing sharing(config->getValidUserGroup());
    std::string why;
    if (sharing.mayUseService(&why))
        return true;
    LOGE("Error: The service does not start: %s.", why);
    return false;
}

bool launchKindler(ServiceConfigParser* config, const ServiceDaemonHelper& daemon) {
    // Simulated devices need no boot.
    if (config->isFakeDeviceEnabled())
        return true;
    KindlerStarter* kindler = Singleton<KindlerStarter>::instance();
    kindler->setMointorMode(config->isRestartTerminatedKindlerEnabled());
    kindler->shareLockFiles(daemon.sharing());
    kindlerLaunched = true;
    return kindler->launch(cmdlineParser.getBootConfigFiles(), config->getKindlerBootTimeoutSec(),
                           !config->isDebugServiceEnabled());
}

// A failed start is no normal stop: its reason was logged as an error.
int failStart(ServiceDaemonHelper* daemon) {
    daemon->daemonFailedToStart();
    LOGE("Error: VEXA Service failed to start.");
    LOGI("SERVICE EXITS QUIETLY, GOODBYE!");
    std::fflush(stdout);
    return kExitFailedStart;
}

// The dispatcher already listens: stop it before reporting the failed start.
int failStartedService(MessageDispatcher* dispatcher, ServiceDaemonHelper* daemon) {
    ExitSignal::uninstall();
    dispatcher->stopService();
    ThreadPool::joinKeptWorkers();
    return failStart(daemon);
}

// A lock file the protocol cannot use ends the start before anything else.
// Only the process holding the alive lock may signal through the failed lock;
// without a usable failed file there is no signal, only the exit status.
int refuseLockFiles(ServiceDaemonHelper* daemon) {
    if (daemon->isLocked())
        daemon->daemonFailedToStart();
    return kExitFailedStart;
}

// Returns once the service should stop, holding the start-exit lock, so a
// client that starts meanwhile waits until this process is gone.
void runMainLoop(MessageDispatcher* dispatcher, ServiceDaemonHelper* daemon) {
    const int waitSeconds = Singleton<ServiceConfigParser>::instance()->getWaitSecondsBeforeExit();
    bool stopLockHeld = false;
    while (!ExitSignal::isRaised()) {
        dispatcher->waitForIdleState();
        if (ExitSignal::isRaised())
            break;
        if (waitSeconds < 0)
            continue;
        LOGI("Wait %d seconds before main program exits", waitSeconds);
        std::this_thread::sleep_for(std::chrono::seconds(waitSeconds));
        // Without the lock a starting client cannot be kept out: stay up.
        // A stop asked for meanwhile ends the wait.
        if (!daemon->daemonReadyToStop([] { return !ExitSignal::isRaised(); }))
            continue;
        if (!dispatcher->isWorking()) {
            stopLockHeld = true;
            break;
        }
        daemon->daemonCancelStop();
    }
    if (ExitSignal::isRaised()) {
        LOGI("RECEIVE USER1 SIGNAL, EXIT SERVICE");
        // Asked to stop: a holder that keeps the lock beyond a client's start
        // (logged) does not keep the service up.
        if (!stopLockHeld)
            daemon->daemonReadyToStopWithin(kStopLockWait);
    }
}

int shutdown(MessageDispatcher* dispatcher, ServiceDaemonHelper* daemon) {
    ExitSignal::uninstall();
    if (kindlerLaunched)
        Singleton<KindlerStarter>::instance()->stop();
    daemon->daemonStop();
    // Every pool that answers clients is stopped here, while all the managers
    // exist; process exit then destroys them in reverse order of creation
    // (the result dispatcher before the task manager).
    dispatcher->stopService();
    // Now that no pool runs work, a worker whose own closure ended its pool
    // has returned from it.
    ThreadPool::joinKeptWorkers();
    LOGI("SERVICE EXITS QUIETLY, GOODBYE!");
    std::fflush(stdout);
    return kExitNormal;
}

}  // namespace

int main(int argc, char** argv) {
    // Before any socket is written: a client that went away must not end us.
    ExitSignal::ignoreBrokenPipe();
    enableErrorTerminateHandler();

    if (!cmdlineParser.parse(argc, argv)) {
        return cmdlineParser.isCommandLineInvalid() ? kExitBadCommandLine : kExitNormal;
    }
    if (cmdlineParser.isRunAsDaemon())
        return startInBackground(argc, argv);

    liftOpenFileLimit();
    std::string unusableConfig;
    if (!loadServiceConfigFiles(&unusableConfig))
        return kExitFailedStart;
    ServiceConfigParser* config = Singleton<ServiceConfigParser>::instance();

    // Before any file is made: one this user may not share would lock every
    // member out.
    if (!mayRunAsThisUser(config))
        return kExitFailedStart;
    ServiceDaemonHelper* daemon = Singleton<ServiceDaemonHelper>::instance();
    if (!daemon->checkLockFiles())
        return refuseLockFiles(daemon);
    if (!daemon->isLocked()) {
        LOGA("## Vexa service is already running.");
        return kExitFailedStart;
    }
    if (!unusableConfig.empty()) {
        std::cerr << "## Error: config file '" << unusableConfig
                  << "' given on the command line cannot be used; the service does not start.\n";
        daemon->daemonFailedToStart();
        return kExitFailedStart;
    }

    // Whichever member started the service owns the process: without this
    // it could read the tensors other members send.
    if (!vexa::closeProcessToItsUser()) {
        daemon->daemonFailedToStart();
        return kExitFailedStart;
    }

    if (config->isTracerEnabled())
        vexa::enableTracer();

    // The sockets' directory is the group's, so what a killed service left
    // (whichever member it ran as) is removed here as a stranger's lock file
    // is replaced; or the start ends here, saying why.
    if (!daemon->sharing().prepareSocketDirectory(vexa::kSocketDirectory) ||
        !daemon->clearStaleSockets({MessageDispatcher::getSocketPath(), vexa::InfoPrinter::getSnapshotSocketPath()})) {
        daemon->daemonFailedToStart();
        return kExitFailedStart;
    }

    if (!launchKindler(config, *daemon)) {
        daemon->daemonFailedToStart();
        LOGE("Error: Start Service failed due to kindler failure");
        return kExitFailedStart;
    }

    MessageDispatcher* dispatcher = ServiceAssembly::messageDispatcher();
    if (!dispatcher->isReady())
        return failStart(daemon);

    if (!ExitSignal::install([dispatcher] { dispatcher->getNotifiedOfZeroClient(); })) {
        return failStartedService(dispatcher, daemon);
    }
    // Ready is announced only while the ready lock is held, so a starter that
    // waits on that lock never waits for ever.
    if (!daemon->daemonReadyToServe())
        return failStartedService(dispatcher, daemon);
    LOGA("SERVICE IS READY ...");
    std::fflush(stdout);

    runMainLoop(dispatcher, daemon);
    return shutdown(dispatcher, daemon);
}
