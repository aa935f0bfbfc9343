#include "service/src/DeviceManagerCreator.h"

#include "service/src/ClientManager.h"
#include "service/src/GraphManager.h"
#include "service/src/VexaGraph.h"
#include "service/src/InfoPrinter.h"
#include "utils/Log.h"
#include "service/src/ResultDispatcher.h"
#include "utils/ThreadPool.h"
#include "protocol/VexaError.h"
#include "service/src/VexaStatus.h"
#include "protocol/vexa_message.pb.h"

namespace vexa {

DeviceManagerCreator::DeviceManagerCreator() {
    pool_.reset(new ThreadPool("ThreadPool", 3, 20));
}

DeviceManagerCreator::~DeviceManagerCreator() {
    {
        MutexLock lock(delayLock_);
        stopping_ = true;
    }
    delayWake_.notify_all();
    if (delayThread_.joinable()) {
        delayThread_.join();
    }
    pool_.reset();
}

bool DeviceManagerCreator::enqueueLoadGraph(std::shared_ptr<VexaGraph> graph, GraphPlacementConfig config) {
    if (graph == nullptr) {
        return false;
    }
    DeviceAnswer answer = answerOf(true, *graph, config);
    deliver(answer.delayMs, [graph, status = answer.status] {
        Singleton<GraphManager>::instance()->enqueueNotifyLoadGraphDone(graph, status);
    });
    return true;
}

bool DeviceManagerCreator::enqueueUnloadGraph(std::shared_ptr<VexaGraph> graph, GraphPlacementConfig config) {
    if (graph == nullptr) {
        return false;
    }
    DeviceAnswer answer = answerOf(false, *graph, config);
    if (answer.status != 0) {
        LOGE("Error: cannot find device manager with subclass(%d)", graph->getInterfaceSubclass());
        return false;
    }
    deliver(answer.delayMs, [graph] { Singleton<GraphManager>::instance()->enqueueNotifyUnloadGraphDone(graph); });
    return true;
}

void DeviceManagerCreator::setLoadAnswerHook(AnswerHook hook) {
    MutexLock lock(hookLock_);
    loadHook_ = std::move(hook);
}

void DeviceManagerCreator::setUnloadAnswerHook(AnswerHook hook) {
    MutexLock lock(hookLock_);
    unloadHook_ = std::move(hook);
}

DeviceManagerCreator::DeviceAnswer DeviceManagerCreator::answerOf(bool load, const VexaGraph& graph,
                                                                  const GraphPlacementConfig& config) {
    AnswerHook hook;
    {
        MutexLock lock(hookLock_);
        hook = load ? loadHook_ : unloadHook_;
    }
    return hook ? hook(graph, config) : DeviceAnswer();
}

void DeviceManagerCreator::deliver(long delayMs, std::function<void()> report) {
    if (delayMs <= 0) {
        report();
        return;
    }
    {
        MutexLock lock(delayLock_);
        // Only tests delay answers: the thread exists only for them.
        if (!delayThread_.joinable()) {
            delayThread_ = std::thread([this] { runDelayed(); });
        }
        delayed_.emplace(std::chrono::steady_clock::now() + std::chrono::milliseconds(delayMs), std::move(report));
    }
    delayWake_.notify_all();
}

void DeviceManagerCreator::runDelayed() {
    UniqueLock lock(delayLock_);
    while (!stopping_) {
        if (delayed_.empty()) {
            delayWake_.wait(lock);
            continue;
        }
        auto first = delayed_.begin();
        if (first->first > std::chrono::steady_clock::now()) {
            delayWake_.wait_until(lock, first->first);
            continue;
        }
        std::function<void()> report = std::move(first->second);
        delayed_.erase(first);
        // The report queues on the graph manager's pool: never under our lock.
        lock.unlock();
        report();
        lock.lock();
    }
}

void DeviceManagerCreator::post(ThreadPool::Task work) {
    pool_->enqueueOrDrop(std::move(work));
}

void DeviceManagerCreator::enqueueResetDevice(unsigned deviceId, bool resetAll, RequestPtr request) {
    unsigned long clientId = request ? request->clientId : 0;
    int code = VEXA_ERROR_NONE;
    if (!Singleton<ClientManager>::instance()->verifyClient(clientId)) {
        LOGE("Error: invalid clientId(%lu)", clientId);
        code = VEXA_ERROR_INVALID_CLIENT;
    } else if (!resetAll) {
        LOGE("Error: cannot find device manager with deviceId(%d)", deviceId);
        code = VEXA_ERROR_DEVICE_NOT_FOUND;
    }
    Singleton<ResultDispatcher>::instance()->enqueueSendResetDeviceResponse(code, std::move(request));
}

void DeviceManagerCreator::enqueueGroupDevice(GroupDeviceInfo info, RequestPtr request) {
    unsigned long clientId = request ? request->clientId : 0;
    (void)info;  // no device is held back yet, so no group can be made
    int code = VEXA_ERROR_NOT_ENOUGH_DEVICE;
    if (Singleton<ClientManager>::instance()->getClientById(clientId) == nullptr) {
        LOGE("Error: invalid clientId(%lu)", clientId);
        code = VEXA_ERROR_INVALID_CLIENT;
    } else {
        LOGE("Error: not enough device to create vm deviceManager");
    }
    Singleton<ResultDispatcher>::instance()->enqueueSendGroupDeviceResponse(code, std::move(request));
}

void DeviceManagerCreator::enqueueUngroupDevice(std::string groupTag, RequestPtr request) {
    unsigned long clientId = request ? request->clientId : 0;
    int code = VEXA_ERROR_INVALID_GROUP_TAG;
    if (Singleton<ClientManager>::instance()->getClientById(clientId) == nullptr) {
        LOGE("Error: invalid clientId(%lu)", clientId);
        code = VEXA_ERROR_INVALID_CLIENT;
    } else {
        LOGE("Error: cannot find deviceManager with groupTag(%s)", groupTag);
    }
    Singleton<ResultDispatcher>::instance()->enqueueSendUngroupDeviceResponse(code, std::move(request));
}

void DeviceManagerCreator::enqueueQueryDeviceStatus(std::shared_ptr<VexaStatus> status) {
    post([status] { Singleton<InfoPrinter>::instance()->enqueueQueryStatusDone(status, "DeviceManagerCreator"); });
}

void DeviceManagerCreator::enqueueUpdateInfoPackage(InfoPackage* package) {
    post([package] {
        package->clear_devices();
        Singleton<InfoPrinter>::instance()->enqueueUpdateInfoPackageDone("DeviceManagerCreator");
    });
}

void DeviceManagerCreator::enqueueRemoveWorkerDone(std::shared_ptr<WorkThread> worker) {
    worker.reset();
}

}  // namespace vexa
