#include "service/src/InfoPrinter.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "service/src/ClientManager.h"
#include "service/src/DeviceManagerCreator.h"
#include "service/src/GraphManager.h"
#include "utils/Log.h"
#include "service/src/MemoryInspector.h"
#include "service/src/ResultDispatcher.h"
#include "service/src/ServiceConfigParser.h"
#include "utils/ThreadPool.h"
#include "utils/ThreadUtils.h"
#include "protocol/vexa_message.pb.h"

namespace vexa {

InfoPrinter::InfoPrinter(const char* name) : name_(name) {
    ServiceConfigParser* config = Singleton<ServiceConfigParser>::instance();
    debugProcess_ = config->isInfoPrinterDebugProcessEnabled();
    int intervalMs = config->getInfoPrintInterval();
    if (intervalMs > 0) {
        intervalSec_ = intervalMs / 1000;
    }
    pool_.reset(new ThreadPool("InfoPrinter", 1, 100));
    periodicThread_ = std::thread(&InfoPrinter::periodicRoutine, this);
}

InfoPrinter::~InfoPrinter() {
    stop();
    pool_.reset();
}

void InfoPrinter::start() {
    {
        MutexLock lock(mutex_);
        started_ = true;
    }
    wake_.notify_all();
}

void InfoPrinter::stop() {
    {
        MutexLock lock(mutex_);
        stopped_ = true;
    }
    wake_.notify_all();
    MutexLock join(threadMutex_);
    if (periodicThread_.joinable()) {
        periodicThread_.join();
    }
}

bool InfoPrinter::registerListener(PrintInfoListener* listener) {
    MutexLock lock(mutex_);
    if (listener == nullptr || std::find(listeners_.begin(), listeners_.end(), listener) != listeners_.end()) {
        return false;
    }
    listeners_.push_back(listener);
    return true;
}

void InfoPrinter::unregisterListener(PrintInfoListener* listener) {
    MutexLock lock(mutex_);
    listeners_.erase(std::remove(listeners_.begin(), listeners_.end(), listener), listeners_.end());
}

void InfoPrinter::periodicRoutine() {
    ThreadUtils::setName(name_);
    ThreadUtils::saveThreadInfo(name_);
    UniqueLock lock(mutex_);
    while (!started_ && !stopped_) {
        wake_.wait(lock);
    }
    while (!stopped_) {
        auto deadline = std::chrono::system_clock::now() + std::chrono::seconds(intervalSec_);
        while (!stopped_) {
            if (wake_.wait_until(lock, deadline) == std::cv_status::timeout) {
                break;
            }
        }
        if (stopped_) {
            break;
        }
        printListeners();
    }
}

void InfoPrinter::printListeners() {
    for (PrintInfoListener* listener : listeners_) {
        try {
            listener->onPrintInfo();
        } catch (const std::exception& e) {
            LOGE("PrintInfoListener(%p)->onPrintInfo got an exception: %s", static_cast<void*>(listener), e.what());
        }
    }
}

// ---- status queries ----

void InfoPrinter::enqueueQueryStatus(unsigned long queryType, RequestPtr request) {
    pool_->enqueueOrDrop([this, queryType, r = std::move(request)]() mutable {
        queryStatus(queryType, std::move(r));
    });
}

void InfoPrinter::enqueueQueryStatusDone(std::shared_ptr<VexaStatus> status, std::string name) {
    (void)name;
    // Counted on the filler's own thread: queueing it here would let this
    // pool and a filler's pool wait on each other when both queues are full.
    queryStatusDone(status);
}

void InfoPrinter::queryStatus(unsigned long queryType, RequestPtr request) {
    std::shared_ptr<VexaStatusExtend> status;
    try {
        status = std::make_shared<VexaStatusExtend>(queryType, std::move(request));
    } catch (const std::exception&) {
        LOGE("Error: std::make_shared<VexaStatusExtend>() failed. errno = %d[%s]\n", errno, strerror(errno));
        return;
    }
    bool fps = queryType & QUERY_PERFORMANCE;
    bool devices = queryType & (QUERY_PERFORMANCE | QUERY_DEVICES);
    bool graphs = queryType & (QUERY_PERFORMANCE | QUERY_GRAPHS);
    bool clients = queryType & (QUERY_PERFORMANCE | QUERY_CLIENTS);
    status->pendingParts = static_cast<uint8_t>(fps + devices + graphs + clients);
    if (status->pendingParts == 0) {
        // Nothing to ask: answer now rather than never.
        RequestPtr taken = std::move(status->request);
        Singleton<ResultDispatcher>::instance()->enqueueSendQueryStatusResponse(status, std::move(taken));
        return;
    }
    if (fps) {
        Singleton<ResultDispatcher>::instance()->enqueueQueryServiceFps(status);
    }
    if (devices) {
        Singleton<DeviceManagerCreator>::instance()->enqueueQueryDeviceStatus(status);
    }
    if (graphs) {
        Singleton<GraphManager>::instance()->enqueueQueryGraphStatus(status);
    }
    if (clients) {
        Singleton<ClientManager>::instance()->enqueueQueryClientStatus(status);
    }
}

void InfoPrinter::queryStatusDone(std::shared_ptr<VexaStatus> status) {
    auto extended = std::dynamic_pointer_cast<VexaStatusExtend>(status);
    if (!extended) {
        LOGE("Error: std::dynamic_pointer_cast<VexaStatusExtend>(status) failed, errno = %d[%s].", errno,
             strerror(errno));
        return;
    }
    if (extended->pendingParts.fetch_sub(1) == 1) {
        RequestPtr request = std::move(extended->request);
        Singleton<ResultDispatcher>::instance()->enqueueSendQueryStatusResponse(status, std::move(request));
    }
}

// ---- snapshot collection ----

void InfoPrinter::collectInfoPackage(InfoPackage* package) {
    package->Clear();
    collectSemaphore_.resetValue(-2);
    Singleton<ClientManager>::instance()->enqueueUpdateInfoPackage(package);
    Singleton<DeviceManagerCreator>::instance()->enqueueUpdateInfoPackage(package);
    Singleton<GraphManager>::instance()->enqueueUpdateInfoPackage(package);
    Singleton<MemoryInspector>::instance()->updateInfoPackage(package);
    collectSemaphore_.wait();
}

void InfoPrinter::enqueueUpdateInfoPackageDone(std::string name) {
    LOGP(debugProcess_, "enqueueUpdateInfoPackageDone: %s", name);
    collectSemaphore_.post();
}

}  // namespace vexa
