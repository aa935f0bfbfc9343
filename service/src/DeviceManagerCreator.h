// Builds and owns the device managers and dispatches device requests to them.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "service/src/GroupDeviceInfo.h"
#include "service/src/ServiceRequest.h"
#include "utils/ThreadPool.h"

namespace vexa {

template <class T>
class Singleton;
class VexaStatus;
class InfoPackage;

// Process-wide, reached through Singleton<DeviceManagerCreator>::instance();
// the message dispatcher creates it first of all managers. Its pool
// "ThreadPool" (3 workers, bound 20) runs the status and snapshot parts.
//
// Reset, group and ungroup run on the caller's thread (the listen thread) and
// answer through the result dispatcher, to which `request` (with the client
// id and the connection) is moved.
//
// Present state: no device manager exists: -109 for a client that is not
// running, else reset of one device -4, reset of all 0, group -135, ungroup
// -134. The status part reports no device.
class DeviceManagerCreator {
public:
    void enqueueResetDevice(unsigned deviceId, bool resetAll, RequestPtr request);
    // `info` has passed GroupDeviceInfo's bounds (the message dispatcher
    // refuses larger requests with -5 before they get here).
    void enqueueGroupDevice(GroupDeviceInfo info, RequestPtr request);
    void enqueueUngroupDevice(std::string groupTag, RequestPtr request);
    // Pool: the device part of a status query, reported done to the info
    // printer in every case.
    void enqueueQueryDeviceStatus(std::shared_ptr<VexaStatus> status);
    // Pool: the device part of a snapshot; reports done in every case.
    void enqueueUpdateInfoPackage(InfoPackage* package);

    ~DeviceManagerCreator();
    DeviceManagerCreator(const DeviceManagerCreator&) = delete;
    DeviceManagerCreator& operator=(const DeviceManagerCreator&) = delete;

private:
    friend class Singleton<DeviceManagerCreator>;
    DeviceManagerCreator();

    void post(ThreadPool::Task work);

    std::unique_ptr<ThreadPool> pool_;
};

}  // namespace vexa
