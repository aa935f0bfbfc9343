/*
 * Busy-time tracking over a sliding window and the shared logic around device-specific operations.
 * UtilizationCounter keeps a deque of busy intervals, where an open interval has durationMs < 0,
 * and trims it to the window on each start and read. VexaDeviceBase wraps the *Impl virtuals with
 * locking, the sticky error flag, trace spans and counters. It also keeps the current and previous
 * graph's name, load time and inference count. A clone shares its master's id and reports each
 * inference in flight to the master, so the master's counter measures the time at least one clone
 * is busy.
 */
#include "service/src/VexaDeviceBase.h"

#include <algorithm>

#include "protocol/VexaError.h"
#include "service/src/ServiceConfigParser.h"
#include "service/src/VexaGraph.h"
#include "service/src/VexaTask.h"
#include "utils/Log.h"
#include "utils/Tracer.h"

namespace vexa {

namespace {

// Fractional milliseconds; negative when `to` precedes `from`.
float millisecondsBetween(UtilizationCounter::Clock::time_point from, UtilizationCounter::Clock::time_point to) {
    return std::chrono::duration<float, std::milli>(to - from).count();
}

// For example, ("load_graph_", 7, 2) gives "load_graph_7_device_2".
std::string spanName(const char* what, unsigned long graphId, uint32_t deviceId) {
    return what + std::to_string(graphId) + "_device_" + std::to_string(deviceId);
}

const ServiceConfigParser& config() {
    return *Singleton<ServiceConfigParser>::instance();
}

}  // namespace

// ---- UtilizationCounter ----

UtilizationCounter::UtilizationCounter(std::string name) : name_(std::move(name)) {}

void UtilizationCounter::start() {
    start(Clock::now());
}

void UtilizationCounter::start(Clock::time_point now) {
    MutexLock lock(mutex_);
    // Drops finished intervals that ended at or before the window start, stopping at the first
    // open or still-relevant one.
    const Clock::time_point windowStart = now - std::chrono::milliseconds(windowMs_);
    while (!intervals_.empty()) {
        const Interval& oldest = intervals_.front();
        if (oldest.durationMs < 0 ||
            oldest.start + std::chrono::duration<float, std::milli>(oldest.durationMs) > windowStart) {
            break;
        }
        intervals_.pop_front();
    }
    // A start without a stop moves the open interval instead of adding a second one, so at most
    // one interval is open and it is always last.
    if (!intervals_.empty() && intervals_.back().durationMs < 0) {
        LOGW("invoked start() successively");
        intervals_.back().start = now;
        return;
    }
    intervals_.push_back(Interval{-1.0f, now});
}

void UtilizationCounter::stop() {
    stop(Clock::now());
}

void UtilizationCounter::stop(Clock::time_point now) {
    MutexLock lock(mutex_);
    if (intervals_.empty() || intervals_.back().durationMs >= 0) {
        LOGW("invoke start() first please");
        return;
    }
    // Clamped to 0 in case `now` is earlier than the interval's start.
    intervals_.back().durationMs = std::max(0.0f, millisecondsBetween(intervals_.back().start, now));
}

float UtilizationCounter::getUtilization() {
    return getUtilization(Clock::now());
}

float UtilizationCounter::getUtilization(Clock::time_point now) {
    MutexLock lock(mutex_);
    const Clock::time_point windowStart = now - std::chrono::milliseconds(windowMs_);
    // Intervals reaching back before the window are cut to it. With a 1000 ms window at now=10000
    // (window start 9000), an interval starting at 8800 lasting 500 keeps a tail of 300 from 9000,
    // one starting at 8000 lasting 500 is dropped, and an open one just moves its start to 9000.
    while (!intervals_.empty() && intervals_.front().start < windowStart) {
        Interval& oldest = intervals_.front();
        if (oldest.durationMs < 0) {
            oldest.start = windowStart;
            break;
        }
        const float tail = oldest.durationMs - millisecondsBetween(oldest.start, windowStart);
        if (tail > 0) {
            oldest.durationMs = tail;
            oldest.start = windowStart;
            break;
        }
        intervals_.pop_front();
    }
    float busyMs = 0;
    for (const Interval& interval : intervals_) {
        // An open interval counts up to `now`; for example, 250 busy ms in a 1000 ms window gives
        // 0.25.
        busyMs += interval.durationMs < 0 ? millisecondsBetween(interval.start, now) : interval.durationMs;
    }
    // Float rounding must not report more than the whole window.
    return std::min(1.0f, std::max(0.0f, busyMs / static_cast<float>(windowMs_)));
}

void UtilizationCounter::setTimeWindow(int64_t milliseconds) {
    // A non-positive window is ignored and the previous one is kept.
    if (milliseconds <= 0) {
        return;
    }
    MutexLock lock(mutex_);
    windowMs_ = milliseconds;
}

int64_t UtilizationCounter::getTimeWindow() const {
    MutexLock lock(mutex_);
    return windowMs_;
}

void UtilizationCounter::clear() {
    MutexLock lock(mutex_);
    intervals_.clear();
}

// ---- VexaDeviceBase: construction and statics ----

std::atomic<int32_t> VexaDeviceBase::deviceIdCounter_{0};

VexaDeviceBase::VexaDeviceBase(std::string name)
    : name_(std::move(name)), isClone_(false), fpsCounter_("VexaDevice", name_, "Fps"), utilizationCounter_(name_) {
    // Masters take ids 0, 1, 2... from a process-wide counter; clones take no new id.
    deviceId_.store(static_cast<uint32_t>(deviceIdCounter_.fetch_add(1)));
    fpsCounter_.setTimeWindow(config().getFpsBufferTimeLength());
    // Only the master's busy time is read; a clone keeps the default window.
    utilizationCounter_.setTimeWindow(config().getUtilizationBufferTimeLength());
}

// A clone copies the master's opened state, id and memory size once, and keeps the master only as
// a weak reference that loadTensor and getResult lock.
VexaDeviceBase::VexaDeviceBase(const std::shared_ptr<VexaDeviceBase>& master)
    : name_(master->getName()),
      isClone_(true),
      master_(master),
      fpsCounter_("VexaDevice", name_, "Fps"),
      utilizationCounter_(name_) {
    opened_.store(master->isOpened());
    deviceId_.store(master->getDeviceId());
    memorySize_.store(master->getMemorySize());
    fpsCounter_.setTimeWindow(config().getFpsBufferTimeLength());
}

VexaDeviceBase::~VexaDeviceBase() = default;

// The count is written only when the mode is enabled and `count` is given: a negative count
// becomes 0, and one above kMaxFakeDevices becomes kMaxFakeDevices.
bool VexaDeviceBase::isFakeDeviceModeEnabled(int* count) {
    const bool enabled = config().isFakeDeviceEnabled();
    if (enabled && count != nullptr) {
        *count = config().getFakeDeviceNum();
        // Each simulated device costs several threads.
        if (*count < 0 || *count > kMaxFakeDevices) {
            const int used = *count < 0 ? 0 : kMaxFakeDevices;
            LOGW("Warning: fake_device_settings.fake_device_number %d is outside 0 to %d, %d is used", *count,
                 kMaxFakeDevices, used);
            *count = used;
        }
    }
    return enabled;
}

DeviceFault VexaDeviceBase::faultOf(int status) {
    if (status == 0) {
        return DeviceFault::None;
    }
    // Every status in this inclusive range is blamed on the client's input, not on the device.
    if (status <= VEXA_ERROR_INVALID_INPUT_BUFFER && status >= VEXA_ERROR_MAP_AUX_FAILED) {
        return DeviceFault::Client;
    }
    switch (status) {
        case VEXA_ERROR_DEVICE_TIMEOUT:
        case VEXA_ERROR_INFERENCE_TIMEOUT:
            return DeviceFault::TimeOut;
        case VEXA_ERROR_OUT_OF_MEMORY:
            return DeviceFault::Memory;
        case VEXA_ERROR_DEVICE_ERROR:
            return DeviceFault::Reset;
        default:
            return DeviceFault::Device;
    }
}

int VexaDeviceBase::clientStatusOf(int status) {
    // A status that isVexaError does not recognise reaches the client as a device error.
    return isVexaError(status) ? status : VEXA_ERROR_DEVICE_ERROR;
}

// ---- Virtual defaults ----

bool VexaDeviceBase::isHardwareError(int) {
    return false;
}

void VexaDeviceBase::setFifoCapacity(uint32_t) {}

void VexaDeviceBase::setMaxCacheGraphNumber(int) {}

int VexaDeviceBase::updateThermal() {
    return 0;
}

int VexaDeviceBase::getMemoryUsed() {
    return 0;
}

int VexaDeviceBase::getMemoryTotal() {
    // By default the total is the memory size recorded for the device and the used amount is 0.
    return getMemorySize();
}

std::vector<GraphPtr> VexaDeviceBase::getCachedGraphList() {
    MutexLock lock(graphMutex_);
    return currentGraph_ != nullptr ? std::vector<GraphPtr>{currentGraph_} : std::vector<GraphPtr>{};
}

std::vector<std::string> VexaDeviceBase::getCachedGraphNames() {
    MutexLock lock(graphMutex_);
    return currentGraph_ != nullptr ? std::vector<std::string>{currentGraph_->getName()} : std::vector<std::string>{};
}

int VexaDeviceBase::hardwareResetDeviceCore() {
    return 0;
}

void VexaDeviceBase::setErrorListener(std::function<void()> listener) {
    MutexLock lock(listenerMutex_);
    errorListener_ = std::move(listener);
}

void VexaDeviceBase::markDeviceError() {
    markDeviceError(0);
}

void VexaDeviceBase::markDeviceError(int resetStatus) {
    // Only the first mark records the reset status and calls the listener; later marks return at
    // once.
    if (deviceError_.exchange(true)) {
        return;
    }
    resetStatus_.store(resetStatus);
    std::function<void()> listener;
    {
        MutexLock lock(listenerMutex_);
        // The listener is copied under the lock and called after it is released, so it runs
        // without listenerMutex_ held.
        listener = errorListener_;
    }
    if (listener) {
        listener();
    }
}

// ---- Open, close, reset ----

int VexaDeviceBase::openDevice() {
    MutexLock lock(deviceMutex_);
    if (isOpened()) {
        return VEXA_ERROR_DEVICE_ALREADY_OPENED;
    }
    return openDevice(name_.c_str());
}

void VexaDeviceBase::closeDevice() {
    MutexLock lock(deviceMutex_);
    if (isOpened()) {
        closeDeviceImpl();
    }
}

int VexaDeviceBase::resetDevice() {
    MutexLock lock(deviceMutex_);
    if (!isOpened()) {
        return VEXA_ERROR_DEVICE_NOT_FOUND;
    }
    return hardwareResetDeviceCore();
}

// ---- Graphs ----

int VexaDeviceBase::allocateGraph(const GraphPtr& graph) {
    // Checked before taking deviceMutex_, so a device in error fails at once.
    if (isDeviceError()) {
        return VEXA_ERROR_DEVICE_ERROR;
    }
    MutexLock deviceLock(deviceMutex_);
    if (!isOpened()) {
        return VEXA_ERROR_DEVICE_NOT_OPENED;
    }
    if (!verifyGraph(graph)) {
        return VEXA_ERROR_INVALID_GRAPH_DATA;
    }
    // A graph with the same hash as the loaded one is not loaded again.
    if (compareGraph(getCurrentGraph(), graph)) {
        return 0;
    }
    // The previous graph is archived before the load, so a failed load leaves no current graph.
    resetGraphInfo();
    const unsigned long span =
        TraceBeginCsvNamed([&] { return spanName("load_graph_", graph->getId(), getDeviceId()); });
    const int rc = allocateGraphImpl(graph);
    TraceEndCsv(span);
    if (rc != 0) {
        graph->increaseLoadFailCount();
        resetGraphInfo();
        return rc;
    }
    // Lock order here is deviceMutex_, then graphMutex_; the release store pairs with the acquire
    // loads in loadTensor and getResult.
    MutexLock lock(graphMutex_);
    currentGraph_ = graph;
    hasCurrentGraph_.store(true, std::memory_order_release);
    currentGraphName_ = graph->getName();
    currentGraphLoadTime_ = std::chrono::system_clock::now();
    currentInferenceCount_ = 0;
    return 0;
}

int VexaDeviceBase::deallocateGraph(const GraphPtr& graph, bool keepCached) {
    if (graph == nullptr) {
        return VEXA_ERROR_INVALID_PARAMETER;
    }
    MutexLock deviceLock(deviceMutex_);
    const unsigned long span =
        TraceBeginCsvNamed([&] { return spanName("unload_graph_", graph->getId(), getDeviceId()); });
    const int rc = deallocateGraphImpl(graph, keepCached);
    TraceEndCsv(span);
    // Graph info is archived only when the released graph is the current one.
    if (getCurrentGraph() == graph) {
        resetGraphInfo();
    }
    // A device that cannot release a graph is in an unknown state; one that
    // never held it (-5) is not.
    if (rc != 0 && rc != VEXA_ERROR_INVALID_PARAMETER) {
        markDeviceError();
    }
    return rc;
}

// ---- Inference ----

int VexaDeviceBase::loadTensor(VexaTask* task) {
    if (isDeviceError()) {
        return VEXA_ERROR_DEVICE_ERROR;
    }
    // Reads the atomic flag rather than taking deviceMutex_, so inference does not wait on
    // allocation.
    if (!hasCurrentGraph_.load(std::memory_order_acquire)) {
        return VEXA_ERROR_NO_GRAPH_ON_DEVICE;
    }
    const unsigned long span =
        TraceBeginCsvNamed([task] { return "task_" + std::to_string(task->getId()) + "_inference"; });
    // The span index travels with the task so that getResult can close it.
    task->setExecutionTraceIndex(span);
    // Only a clone has a master, so only inference on clones opens busy time on the master.
    const std::shared_ptr<VexaDeviceBase> master = master_.lock();
    if (master != nullptr) {
        master->increaseCacheTaskNum();
    }
    const int rc = loadTensorImpl(task);
    if (rc != 0) {
        if (master != nullptr) {
            master->decreaseCacheTaskNum();
        }
        // No getResult follows a failed start; a retry opens a span of its own.
        TraceEndCsv(span);
    }
    return rc;
}

int VexaDeviceBase::getResult(VexaTask* task) {
    if (isDeviceError()) {
        return VEXA_ERROR_DEVICE_ERROR;
    }
    // The current graph cannot change before this returns: allocation and
    // release never overlap an inference on this object.
    if (!hasCurrentGraph_.load(std::memory_order_acquire)) {
        return VEXA_ERROR_NO_GRAPH_ON_DEVICE;
    }
    const int rc = getResultImpl(task);
    // A failed read still used the device for one inference.
    TraceEndCsv(task->getExecutionTraceIndex());
    fpsCounter_.add();
    GraphPtr graph;
    {
        MutexLock lock(graphMutex_);
        ++currentInferenceCount_;
        // The graph is copied under the lock, and its count is raised after the lock is released.
        graph = currentGraph_;
    }
    if (graph != nullptr) {
        graph->increaseInferenceTimes();
    }
    if (const std::shared_ptr<VexaDeviceBase> master = master_.lock()) {
        master->decreaseCacheTaskNum();
    }
    return rc;
}

// ---- Counters ----

float VexaDeviceBase::getFps() {
    if (isDeviceError()) {
        return 0;
    }
    return fpsCounter_.getFpsValue();
}

float VexaDeviceBase::getDeviceUtilization() {
    if (isDeviceError()) {
        return 0;
    }
    return utilizationCounter_.getUtilization();
}

void VexaDeviceBase::increaseCacheTaskNum() {
    MutexLock lock(graphMutex_);
    // Busy time opens when in-flight tasks go from 0 to 1 and closes when they go from 1 to 0.
    // Tasks loaded at 0 and 10 ms and finished at 30 and 50 ms give one interval from 0 to 50.
    if (cacheTaskNum_ == 0) {
        utilizationCounter_.start();
    }
    ++cacheTaskNum_;
}

void VexaDeviceBase::decreaseCacheTaskNum() {
    MutexLock lock(graphMutex_);
    // Unpaired calls must not drive the count negative and open no interval.
    if (cacheTaskNum_ == 0) {
        return;
    }
    if (--cacheTaskNum_ == 0) {
        utilizationCounter_.stop();
    }
}

int VexaDeviceBase::getCacheTaskNum() {
    MutexLock lock(graphMutex_);
    return cacheTaskNum_;
}

void VexaDeviceBase::resetGraphInfo() {
    MutexLock lock(graphMutex_);
    // With no current graph there is nothing to archive, and the previous graph's info is kept.
    if (currentGraph_ == nullptr) {
        return;
    }
    currentGraph_.reset();
    hasCurrentGraph_.store(false, std::memory_order_release);
    // Rate and busy counters restart empty for the next graph.
    fpsCounter_.clear();
    utilizationCounter_.clear();
    previousGraphName_ = currentGraphName_;
    previousGraphLoadTime_ = currentGraphLoadTime_;
    previousInferenceCount_ = currentInferenceCount_;
    previousGraphUnloadTime_ = std::chrono::system_clock::now();
}

bool VexaDeviceBase::verifyGraph(const GraphPtr& graph) {
    // A null graph, or one with no data or zero size, is refused.
    return graph != nullptr && graph->getData() != nullptr && graph->getDataSize() != 0;
}

bool VexaDeviceBase::compareGraph(const GraphPtr& a, const GraphPtr& b) {
    // Null on either side never matches, so a graph is always loaded when none is current.
    return a != nullptr && b != nullptr && a->getHash() == b->getHash();
}

// ---- Getters ----

GraphPtr VexaDeviceBase::getCurrentGraph() {
    MutexLock lock(graphMutex_);
    return currentGraph_;
}

std::string VexaDeviceBase::getCurrentGraphName() {
    MutexLock lock(graphMutex_);
    // The current-graph fields keep their old values after a reset, so they are read only while a
    // graph is current.
    return currentGraph_ != nullptr ? currentGraphName_ : std::string();
}

std::string VexaDeviceBase::getPreviousGraphName() {
    MutexLock lock(graphMutex_);
    return previousGraphName_;
}

int VexaDeviceBase::getCurrentInferenceCount() {
    MutexLock lock(graphMutex_);
    return currentGraph_ != nullptr ? currentInferenceCount_ : 0;
}

int VexaDeviceBase::getPreviousInferenceCount() {
    MutexLock lock(graphMutex_);
    // The previous graph's values count only once a graph with a name has been archived; otherwise
    // 0 or false is returned.
    return previousGraphName_.empty() ? 0 : previousInferenceCount_;
}

bool VexaDeviceBase::getCurrentGraphLoadTime(std::chrono::system_clock::time_point& when) {
    MutexLock lock(graphMutex_);
    if (currentGraph_ == nullptr) {
        return false;
    }
    when = currentGraphLoadTime_;
    return true;
}

bool VexaDeviceBase::getPreviousGraphLoadTime(std::chrono::system_clock::time_point& when) {
    MutexLock lock(graphMutex_);
    if (previousGraphName_.empty()) {
        return false;
    }
    when = previousGraphLoadTime_;
    return true;
}

bool VexaDeviceBase::getPreviousGraphUnloadTime(std::chrono::system_clock::time_point& when) {
    MutexLock lock(graphMutex_);
    if (previousGraphName_.empty()) {
        return false;
    }
    when = previousGraphUnloadTime_;
    return true;
}

}  // namespace vexa
