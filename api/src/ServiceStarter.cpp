#include "api/src/ServiceStarter.h"

namespace vexa {

// Placeholder bodies: the contract is in the header.

ServiceStarter::ServiceStarter()
    : startExitLock_("/var/tmp/vexa_start_exit.mutex", true),
      aliveLock_("/var/tmp/vexa_service_alive.mutex", true),
      readyLock_("/var/tmp/vexa_service_ready.mutex", true),
      failedLock_("/var/tmp/vexa_service_failed.mutex", true) {}

ServiceStarter::~ServiceStarter() = default;

bool ServiceStarter::bootService() { return false; }

int ServiceStarter::checkAndStartService() { return -1; }

int ServiceStarter::startService() { return -1; }

int ServiceStarter::createService() { return -1; }

int ServiceStarter::waitServiceReady() { return -1; }

}  // namespace vexa
