// Builds and owns the device managers and dispatches device requests to them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "service/src/GraphMsgInfo.h"
#include "service/src/GroupDeviceInfo.h"
#include "service/src/ServiceRequest.h"
#include "utils/ThreadAnnotations.h"
#include "utils/ThreadPool.h"

namespace vexa {

template <class T>
class Singleton;
class VexaStatus;
class InfoPackage;
class VexaGraph;
class WorkThread;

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
// -134. The status part reports no device. Loads and unloads are answered
// as a device side that takes every graph would: load done 0 and unload done
// at once, unless a test hook decides otherwise.
class DeviceManagerCreator {
public:
    // How the device side answers one load or unload: the status and how long
    // after the request the report comes.
    struct DeviceAnswer {
        int status = 0;
        long delayMs = 0;
    };
    using AnswerHook =
        std::function<DeviceAnswer(const VexaGraph& graph, const GraphPlacementConfig& config)>;

    // Caller's thread. Sends the graph to the device side; its result comes
    // later through GraphManager::enqueueNotifyLoadGraphDone (once per call
    // that returned true, also when the load fails).
    bool enqueueLoadGraph(std::shared_ptr<VexaGraph> graph, GraphPlacementConfig config);
    // Caller's thread. True: GraphManager::enqueueNotifyUnloadGraphDone
    // follows. False: the device side took no unload and sends no report.
    bool enqueueUnloadGraph(std::shared_ptr<VexaGraph> graph, GraphPlacementConfig config);
    // Tests: decide every later load (or unload) answer; a null hook restores
    // the default. An unload answer with a non-zero status is refused (false
    // above, no report).
    void setLoadAnswerHook(AnswerHook hook) EXCLUDES(hookLock_);
    void setUnloadAnswerHook(AnswerHook hook) EXCLUDES(hookLock_);

    // A device scheduler emptied `worker` after its device went; its device
    // manager may now delete it. Present state: no device manager holds work
    // threads, so the reference is only dropped.
    void enqueueRemoveWorkerDone(std::shared_ptr<WorkThread> worker);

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
    DeviceAnswer answerOf(bool load, const VexaGraph& graph, const GraphPlacementConfig& config)
        EXCLUDES(hookLock_);
    // Runs `report` after delayMs on the delay thread (at once for 0).
    void deliver(long delayMs, std::function<void()> report) EXCLUDES(delayLock_);
    void runDelayed() EXCLUDES(delayLock_);

    Mutex hookLock_;
    AnswerHook loadHook_ GUARDED_BY(hookLock_);
    AnswerHook unloadHook_ GUARDED_BY(hookLock_);

    // Reports due later, run in time order by delayThread_.
    Mutex delayLock_;
    std::condition_variable_any delayWake_;
    bool stopping_ GUARDED_BY(delayLock_) = false;
    std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> delayed_ GUARDED_BY(delayLock_);
    std::thread delayThread_;  // started with the first delayed report, under delayLock_

    std::unique_ptr<ThreadPool> pool_;
};

}  // namespace vexa
