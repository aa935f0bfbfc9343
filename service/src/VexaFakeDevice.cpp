/*
 * Simulates the device behind VexaDeviceBase's public operations: opening and allocation only set
 * handle marks and update the graph's device lists, while inputs enter a bounded FIFO of task
 * pointers and each result removes the oldest. loadTensorImpl and getResultImpl wait on notFull_
 * or notEmpty_ under queueMutex_ for up to waitTimeoutSec_, then sleep a simulated latency while
 * still holding that lock. Latencies come from distributions built by makeLatency;
 * noteFixedLatencies records fixed ones in fixedMs_ so that nextLatencyMs can return them without
 * randomMutex_. A clone reads the master's engine and distributions under the master's
 * randomMutex_.
 */
#include "service/src/VexaFakeDevice.h"

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <thread>

#include "protocol/VexaError.h"
#include "service/src/ServiceConfigParser.h"
#include "service/src/VexaGraph.h"
#include "service/src/VexaTask.h"
#include "utils/Log.h"

namespace vexa {

namespace {

constexpr int kDefaultQueueCapacity = 10;
constexpr int64_t kDefaultWaitSeconds = 10;
// Memory requirement written onto every graph this device allocates.
constexpr uint32_t kGraphMemoryMib = 10;
constexpr int kStatusQueueFull = -1;
constexpr int kStatusQueueEmpty = -8;

// Log lines of one device object, named after it.
#define FAKE_PROC(...) VEXA_LOG(debugProcess_, ::vexa::LOG_PROCESS, "PROC", logName_.c_str(), __VA_ARGS__)

using SystemClock = std::chrono::system_clock;

// Wall-clock milliseconds as a double, used in log lines and as the inference time given to the
// graph; a start 2.5 ms ago gives 2.5.
double millisecondsSince(SystemClock::time_point start) {
    return std::chrono::duration<double, std::milli>(SystemClock::now() - start).count();
}

}  // namespace

// Copies the raw values only; negative latencies, a non-positive capacity and a non-positive wait
// are corrected by the constructor and makeLatency.
VexaFakeDevice::Settings VexaFakeDevice::Settings::fromConfig(const ServiceConfigParser& config) {
    Settings s;
    s.allocGraphLatencyMs = config.getAllocGraphLatency();
    s.loadTensorLatencyMs = config.getLoadTensorLatency();
    s.getResultLatencyMs = config.getGetResultLatency();
    s.latencyStddev = config.getFakeDeviceLatencyStddev();
    s.queueCapacity = config.getFakeDeviceQueueCapacity();
    s.waitTimeoutMs = config.getFakeDeviceWaitTimeout();
    s.debugProcess = config.isDeviceDebugProcessEnabled();
    return s;
}

VexaFakeDevice::VexaFakeDevice(const std::string& name)
    : VexaFakeDevice(name, Settings::fromConfig(*Singleton<ServiceConfigParser>::instance())) {}

// The wait is cut to whole seconds by integer division: 5000 ms gives 5 s and 2500 ms gives 2 s.
// The latency fallbacks of 5, 5 and 10 ms apply only to negative means.
VexaFakeDevice::VexaFakeDevice(const std::string& name, const Settings& settings)
    : VexaDeviceBase(name),
      logName_(name),
      debugProcess_(settings.debugProcess),
      queueCapacity_(settings.queueCapacity > 0 ? static_cast<size_t>(settings.queueCapacity) : kDefaultQueueCapacity),
      waitTimeoutSec_(settings.waitTimeoutMs > 0 ? settings.waitTimeoutMs / 1000 : kDefaultWaitSeconds),
      randomEngine_(std::random_device{}()),
      allocGraphLatency_(makeLatency(settings.allocGraphLatencyMs, 5, settings.latencyStddev)),
      loadTensorLatency_(makeLatency(settings.loadTensorLatencyMs, 5, settings.latencyStddev)),
      getResultLatency_(makeLatency(settings.getResultLatencyMs, 10, settings.latencyStddev)) {
    // Temperatures come from rand().
    std::srand(static_cast<unsigned>(std::time(nullptr)));
    // noteFixedLatencies requires this lock; the object is not yet shared, so nothing can contend
    // for it.
    MutexLock lock(randomMutex_);
    noteFixedLatencies();
}

VexaFakeDevice::VexaFakeDevice(const std::shared_ptr<VexaFakeDevice>& master)
    : VexaDeviceBase(std::static_pointer_cast<VexaDeviceBase>(master)),
      logName_(master->logName_),
      debugProcess_(master->debugProcess_),
      queueCapacity_(master->queueCapacity_),
      waitTimeoutSec_(master->waitTimeoutSec_) {
    // The clone starts with the master's marks, so its own destructor acts on them as if it had
    // opened the device and allocated the graph itself.
    deviceHandle_.store(master->deviceHandle_.load());
    graphHandle_.store(master->graphHandle_.load());
    // The master may be drawing latencies on other threads, so its engine state is copied under
    // its lock.
    MutexLock lock(master->randomMutex_);
    randomEngine_ = master->randomEngine_;
    allocGraphLatency_ = master->allocGraphLatency_;
    loadTensorLatency_ = master->loadTensorLatency_;
    getResultLatency_ = master->getResultLatency_;
    noteFixedLatencies();
}

// Calls the Impl operations directly rather than the base's locked ones, and releases the graph
// before closing the device.
VexaFakeDevice::~VexaFakeDevice() {
    if (graphHandle_.load() != 0) {
        deallocateGraphImpl(getCurrentGraph(), false);
    }
    if (deviceHandle_.load() != 0) {
        closeDeviceImpl();
    }
}

std::shared_ptr<VexaDeviceBase> VexaFakeDevice::clone() {
    // shared_from_this requires this object to be owned by a shared_ptr; the cast is valid because
    // the object is a VexaFakeDevice.
    return std::make_shared<VexaFakeDevice>(std::static_pointer_cast<VexaFakeDevice>(shared_from_this()));
}

int VexaFakeDevice::updateThermal() {
    // rand() % 5000 spans 0 to 4999, and adding 4500 then dividing by 100 gives 45.00 to 94.99; a
    // draw of 4100 gives 86.00, which is throttling level 1.
    const float degrees = static_cast<float>(std::rand() % 5000 + 4500) / 100.0f;
    setThermal(degrees, degrees >= 85.0f ? 1 : 0);
    return 0;
}

int VexaFakeDevice::getGraphInfo(const char*, size_t, VexaGraphInfo part, size_t& out) {
    static const size_t kSizes[] = {36000, 4000, 300, 120, 104};
    // The enumeration's underlying type is uint16_t, so a value cast in from outside 0..4 ends up
    // here and is rejected.
    if (part >= sizeof(kSizes) / sizeof(kSizes[0])) {
        return VEXA_ERROR_INVALID_PARAMETER;
    }
    out = kSizes[part];
    return 0;
}

size_t VexaFakeDevice::getQueuedTaskNum() {
    MutexLock lock(queueMutex_);
    return taskQueue_.size();
}

int VexaFakeDevice::openDevice(const char*) {
    FAKE_PROC("to call openDevice()");
    setOpened(true);
    deviceHandle_.store(1);
    FAKE_PROC("called openDevice()");
    return 0;
}

void VexaFakeDevice::closeDeviceImpl() {
    FAKE_PROC("to call closeDevice()");
    setOpened(false);
    deviceHandle_.store(0);
    FAKE_PROC("called closeDevice()");
}

int VexaFakeDevice::allocateGraphImpl(const GraphPtr& graph) {
    FAKE_PROC("to call allocateGraph()");
    const SystemClock::time_point start = SystemClock::now();
    // allocatedGraph_ is written under queueMutex_ because getResultImpl reads it while holding
    // that lock.
    graphHandle_.store(1);
    {
        MutexLock lock(queueMutex_);
        allocatedGraph_ = graph;
    }
    graph->setMemReq(kGraphMemoryMib);
    graph->appendCachedDevice(logName_);
    graph->appendRunningDevice(logName_);
    sleepFor(Op::AllocateGraph);
    FAKE_PROC("called allocateGraph(), spendTime=%.2fms", millisecondsSince(start));
    return 0;
}

int VexaFakeDevice::deallocateGraphImpl(const GraphPtr& graph, bool) {
    FAKE_PROC("to call deallocateGraph()");
    // keepCached is ignored, so the graph's device lists are emptied of this device on every
    // release.
    graphHandle_.store(0);
    {
        MutexLock lock(queueMutex_);
        // A different graph passed in leaves the allocated one in place.
        if (allocatedGraph_ == graph) {
            allocatedGraph_.reset();
        }
    }
    FAKE_PROC("called deallocateGraph()");
    // Never kept cached: a simulated device holds nothing once released.
    if (graph != nullptr) {
        graph->removeCachedDevice(logName_);
        graph->removeRunningDevice(logName_);
    }
    return 0;
}

int VexaFakeDevice::loadTensorImpl(VexaTask* task) {
    UniqueLock lock(queueMutex_);
    if (taskQueue_.size() >= queueCapacity_) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(waitTimeoutSec_);
        while (taskQueue_.size() >= queueCapacity_) {
            // The loop absorbs spurious wakeups and other loaders taking the freed slot. A
            // time-out fails only if the queue is still full; with a capacity of 10, a slot freed
            // just as the deadline passes lets the load go through.
            if (lock.waitUntil(notFull_, deadline) == std::cv_status::timeout && taskQueue_.size() >= queueCapacity_) {
                return kStatusQueueFull;
            }
        }
    }
    FAKE_PROC("to call loadTensor(), taskId=%lu", task->getId());
    // The elapsed time of an input load is only logged.
    const SystemClock::time_point start = debugProcess_ ? SystemClock::now() : SystemClock::time_point();
    // The sleep comes before the push and under the lock, so a result cannot take this input until
    // its load latency has ended.
    sleepFor(Op::LoadTensor);
    taskQueue_.push_back(task);
    notEmpty_.notify_one();
    FAKE_PROC("called loadTensor(), taskId=%lu, spendTime=%.2fms", task->getId(), millisecondsSince(start));
    return 0;
}

int VexaFakeDevice::getResultImpl(VexaTask* task) {
    UniqueLock lock(queueMutex_);
    if (taskQueue_.empty()) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(waitTimeoutSec_);
        while (taskQueue_.empty()) {
            // Same deadline rule as loading: a wakeup that finds the queue refilled continues even
            // after the time-out.
            if (lock.waitUntil(notEmpty_, deadline) == std::cv_status::timeout && taskQueue_.empty()) {
                return kStatusQueueEmpty;
            }
        }
    }
    FAKE_PROC("to call getResult(), taskId=%lu", task->getId());
    const SystemClock::time_point start = SystemClock::now();
    sleepFor(Op::GetResult);
    // The oldest input comes out, whichever task was named: the device is a FIFO.
    taskQueue_.pop_front();
    notFull_.notify_one();
    const double elapsedMs = millisecondsSince(start);
    FAKE_PROC("called getResult(), taskId=%lu, spendTime=%.2fms", task->getId(), elapsedMs);
    // The time recorded on the graph includes the simulated result latency.
    if (allocatedGraph_ != nullptr) {
        allocatedGraph_->updateInferenceTime(static_cast<float>(elapsedMs));
    }
    return 0;
}

VexaFakeDevice::Latency VexaFakeDevice::makeLatency(int meanMs, int fallbackMs, double stddev) {
    // Only negative means fall back, so 0 stays 0 and produces no sleep; a mean of -1 with
    // fallback 5 gives 5.
    const double mean = meanMs < 0 ? fallbackMs : meanMs;
    Latency latency;
    // The distribution is undefined for a spread that is not a positive
    // number: such a setting means a fixed latency at the mean.
    latency.fixed = !(std::isfinite(stddev) && stddev > 0);
    // normal_distribution needs a positive spread, so 1.0 fills the slot when the latency is
    // fixed; only its mean is then read.
    latency.distribution = std::normal_distribution<double>(mean, latency.fixed ? 1.0 : stddev);
    return latency;
}

void VexaFakeDevice::noteFixedLatencies() {
    const Latency* latencies[] = {&allocGraphLatency_, &loadTensorLatency_, &getResultLatency_};
    for (size_t i = 0; i < fixedMs_.size(); ++i) {
        // A fixed mean of 5 is stored as 5, and a drawn latency as -1.
        fixedMs_[i] = latencies[i]->fixed ? std::lround(latencies[i]->distribution.mean()) : -1;
    }
}

long VexaFakeDevice::nextLatencyMs(Op op) {
    if (const long fixed = fixedMs_[static_cast<size_t>(op)]; fixed >= 0) {
        return fixed;
    }
    MutexLock lock(randomMutex_);
    Latency& latency = op == Op::AllocateGraph ? allocGraphLatency_
                       : op == Op::LoadTensor  ? loadTensorLatency_
                                               : getResultLatency_;
    // A draw can be negative, e.g. mean 5 with spread 10 may give -7; sleepFor then skips the
    // sleep.
    return std::lround(latency.fixed ? latency.distribution.mean() : latency.distribution(randomEngine_));
}

void VexaFakeDevice::sleepFor(Op op) {
    const long ms = nextLatencyMs(op);
    if (ms > 0) {
        // sleep_for resumes after a signal for the time left.
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    }
}

}  // namespace vexa

#undef FAKE_PROC
