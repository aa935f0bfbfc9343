/*
 * Drives one physical accelerator through the device-access library, with clones that forward
 * graph work to a single master device. The master opens the device, stores its handle and memory
 * size, and keeps a cache of graph records keyed by graph id, each holding a graph handle and its
 * input and output fifos. allocateGraphImpl reactivates a kept record or evicts the oldest
 * inactive one and builds a new one through createGraph, while deallocateGraphImpl either marks a
 * record inactive or destroys it. Every failing library status is passed to settle(), which may
 * reset the device once per master through hardwareResetDeviceCore. That reset marks the master in
 * error, so later allocations are refused.
 */
#include "service/src/VexaKestriXDevice.h"

#include <cstring>
#include <new>

#include "protocol/VexaError.h"
#include "rudo/rudo_vexa.h"
#include "service/src/ServiceConfigParser.h"
#include "service/src/VexaGraph.h"
#include "utils/Log.h"

using vexa::GraphPtr;
using vexa::MutexLock;

// KLOG_PROC writes only when the device-debug-process setting is on; the other three always write.
// Each line is prefixed with this object's logName_, so these macros work only inside member
// functions.
#define KLOG_PROC(...) VEXA_LOG(debugProcess_, ::vexa::LOG_PROCESS, "PROC", logName_.c_str(), __VA_ARGS__)
#define KLOG_INFO(...) VEXA_LOG(true, ::vexa::LOG_INFO, "INFO", logName_.c_str(), __VA_ARGS__)
#define KLOG_WARN(...) VEXA_LOG(true, ::vexa::LOG_WARN, "WARN", logName_.c_str(), __VA_ARGS__)
#define KLOG_ERROR(...) VEXA_LOG(true, ::vexa::LOG_ERROR, "ERROR", logName_.c_str(), __VA_ARGS__)

namespace {

// Every setting read in this file comes from this one process-wide parser instance.
vexa::ServiceConfigParser* serviceSettings() {
    return vexa::Singleton<vexa::ServiceConfigParser>::instance();
}

// Resets of a master made by this thread: tells an inference whether the
// reset it met was its own doing.
thread_local unsigned tResetsMade = 0;

// Every tensor-descriptor buffer is sized and sliced in units of this, so the static_assert stops
// the build if the library's struct ever changes size.
constexpr uint32_t kTensorDescriptorBytes = sizeof(rdTensorDescriptor_t);
static_assert(kTensorDescriptorBytes == 20, "the library's tensor descriptor has five 32-bit fields");

}  // namespace

// The master reads every setting once here, and later setting changes do not reach an existing
// device. The fifo capacity and cache limit keep their member defaults until the setters run.
VexaKestriXDevice::VexaKestriXDevice(const std::string& name)
    : VexaDeviceBase(name),
      isMaster_(true),
      logName_("dev:" + name),
      debugProcess_(serviceSettings()->isDeviceDebugProcessEnabled()),
      useSystemTensor_(serviceSettings()->getTensorContainer() == "system"),
      updateThermalInterval_(serviceSettings()->getUpdateThermalInterval()),
      updateInferTimeInterval_(serviceSettings()->getUpdateInferTimeInterval()),
      commonTimeout_(serviceSettings()->getCommonTimeout()),
      allocGraphTimeout_(serviceSettings()->getAllocGraphTimeout()),
      lastThermalUpdate_(std::chrono::steady_clock::now()),
      lastInferTimeUpdate_(std::chrono::steady_clock::now()) {
    if (useSystemTensor_) {
        LOGI("[dev:%s] Use system tensor container", name);
    }
}

// The atomics are loaded once at clone time. A clone made before openDevice or before the setters
// run keeps a null handle and the old capacity and limit, because later changes on the master are
// not copied.
VexaKestriXDevice::VexaKestriXDevice(std::shared_ptr<VexaKestriXDevice> master)
    : VexaDeviceBase(std::static_pointer_cast<vexa::VexaDeviceBase>(master)),
      isMaster_(false),
      master_(std::move(master)),
      logName_(master_->logName_),
      debugProcess_(master_->debugProcess_),
      useSystemTensor_(master_->useSystemTensor_),
      updateThermalInterval_(master_->updateThermalInterval_),
      updateInferTimeInterval_(master_->updateInferTimeInterval_),
      commonTimeout_(master_->commonTimeout_),
      allocGraphTimeout_(master_->allocGraphTimeout_),
      fifoCapacity_(master_->fifoCapacity_.load()),
      maxCachedGraphNumber_(master_->maxCachedGraphNumber_.load()),
      deviceHandle_(master_->deviceHandle_.load()),
      lastThermalUpdate_(std::chrono::steady_clock::now()),
      lastInferTimeUpdate_(std::chrono::steady_clock::now()) {}

// Only the master frees device resources. The cache is swapped out under the lock so that the
// library calls in destroyRecord run without cacheMutex_ held. The device is closed after every
// graph and fifo on it is gone.
VexaKestriXDevice::~VexaKestriXDevice() {
    if (!isMaster_) {
        return;
    }
    std::map<unsigned long, GraphRecord> records;
    {
        MutexLock lock(cacheMutex_);
        records.swap(graphCache_);
    }
    for (auto& entry : records) {
        destroyRecord(entry.second);
    }
    closeDeviceImpl();
}

// A clone clones its master rather than itself, so every clone points straight at the master and
// chains never grow deeper than one. shared_from_this requires the master to be owned by a
// shared_ptr.
std::shared_ptr<vexa::VexaDeviceBase> VexaKestriXDevice::clone() {
    std::shared_ptr<VexaKestriXDevice> self =
        master_ ? master_ : std::static_pointer_cast<VexaKestriXDevice>(shared_from_this());
    return std::shared_ptr<VexaKestriXDevice>(new VexaKestriXDevice(std::move(self)));
}

bool VexaKestriXDevice::isHardwareError(int status) {
    // A client's unusable buffer says nothing about the device, and a short of
    // memory passes.
    const vexa::DeviceFault fault = faultOf(status);
    return fault != vexa::DeviceFault::Client && fault != vexa::DeviceFault::Memory;
}

void VexaKestriXDevice::setFifoCapacity(uint32_t elements) {
    fifoCapacity_.store(elements);
}

// Zero or negative limits are dropped, so the cache-size test in eviction always compares against
// a positive number.
void VexaKestriXDevice::setMaxCacheGraphNumber(int graphs) {
    if (graphs > 0) {
        maxCachedGraphNumber_.store(graphs);
    }
}

// Each option's value is passed by address with a 32-bit length, then the platform is started
// after all three are set. No status from these calls is checked.
void VexaKestriXDevice::initPlatform() {
    const int options[][2] = {
        {RD_GLOBAL_LOG_LEVEL, serviceSettings()->getRudoLogLevel()},
        {RD_GLOBAL_COMMON_TIMEOUT, serviceSettings()->getCommonTimeout()},
        {RD_GLOBAL_ALLOC_TIMEOUT, serviceSettings()->getAllocGraphTimeout()},
    };
    for (const auto& option : options) {
        rdGlobalSetOption(option[0], &option[1], sizeof(int32_t));
    }
    rdPlatformInit(0);
}

int VexaKestriXDevice::resetAllDevices() {
    return rdDeviceResetAll();
}

int VexaKestriXDevice::getGraphInfo(const char* data, size_t size, int part, size_t& out) {
    static const struct {
        int option;
        const char* name;
    } kParts[] = {
        {RD_NINTPUT_SIZE, "RD_NINTPUT_SIZE"},     {RD_NOUTPUT_SIZE, "RD_NOUTPUT_SIZE"},
        {RD_TIMETAKEN_SIZE, "RD_TIMETAKEN_SIZE"}, {RD_DEBUG_INFO_SIZE, "RD_DEBUG_INFO_SIZE"},
        {RD_THERMAL_SIZE, "RD_THERMAL_SIZE"},
    };
    // The range check comes before kParts is indexed, so a part of 5 or -1 never reads past the
    // table. The log line then carries an empty option name.
    if (part < 0 || part > 4) {
        LOGE("Error: rdGraphGetInfoSize(%s) failed, retCode=%d", "", vexa::VEXA_ERROR_INVALID_PARAMETER);
        return vexa::VEXA_ERROR_INVALID_PARAMETER;
    }
    int bytes = 0;
    int count = 0;
    // Only the byte count is returned; the count the library writes alongside it is discarded.
    const int rc = rdGraphGetInfoSize(data, static_cast<uint32_t>(size), kParts[part].option, &bytes, &count);
    if (rc != 0) {
        LOGE("Error: rdGraphGetInfoSize(%s) failed, retCode=%d", kParts[part].name, rc);
        return rc;
    }
    out = static_cast<size_t>(static_cast<long>(bytes));
    return 0;
}

int VexaKestriXDevice::openDevice(const char* name) {
    // A null name falls back to the device's own name.
    const std::string deviceName = name != nullptr ? name : getName();
    const int32_t asyncDma = serviceSettings()->isAsyncDmaEnabled() ? 1 : 0;
    rdDeviceHandle_t* handle = nullptr;
    KLOG_PROC("rdDeviceOpenBooted(%s)", deviceName);
    int rc = rdDeviceOpenBooted(&handle, deviceName.c_str());
    if (rc != 0) {
        KLOG_ERROR("Error: rdDeviceOpenBooted() failed, device=%s rc=%d", deviceName, rc);
        return rc;
    }
    // The handle is stored before any later query, because a failing query goes through settle(),
    // whose reset reads deviceHandle_.
    deviceHandle_.store(handle);
    uint32_t id = 0;
    rc = rdDeviceGetId(handle, &id);
    if (rc != 0) {
        KLOG_ERROR("Error: rdDeviceGetId(%p) failed, device=%s rc=%d", static_cast<void*>(handle), deviceName, rc);
        // From here on, failures are settled rather than returned raw, since the device was found
        // and may be reset. The stored handle is kept in that case, and the device stays unopened.
        return settle(rc).status;
    }
    setDeviceId(id);
    uint32_t bytes = 0;
    uint32_t length = sizeof(bytes);
    rc = rdDeviceGetOption(handle, RD_RO_DEVICE_MEMORY_SIZE, &bytes, &length);
    if (rc != 0) {
        KLOG_ERROR("Error: rdDeviceGetOption(RD_RO_DEVICE_MEMORY_SIZE) failed, device=%s rc=%d", deviceName, rc);
        return settle(rc).status;
    }
    rc = rdDeviceSetOption(handle, RD_RW_ENABLE_ASYNC_DMA, &asyncDma, sizeof(asyncDma));
    if (rc != 0) {
        KLOG_ERROR("Error: rdDeviceSetOption(RD_RW_ENABLE_ASYNC_DMA) failed, device=%s rc=%d", deviceName, rc);
        return settle(rc).status;
    }
    // The byte count is shifted to MiB: a reported 536870912 bytes becomes 512. The device is
    // marked opened only after every query and option succeeded.
    setMemorySize(static_cast<int>(bytes >> 20));
    setOpened(true);
    KLOG_PROC("Kestrix device %s opened success", deviceName);
    return 0;
}

void VexaKestriXDevice::closeDeviceImpl() {
    rdDeviceHandle_t* handle = deviceHandle_.load();
    if (handle == nullptr) {
        return;
    }
    // A close failure is logged and the handle is still destroyed. Neither status goes through
    // settle(), so closing never triggers a reset.
    int rc = rdDeviceClose(handle);
    if (rc != 0) {
        KLOG_ERROR("Error: rdDeviceClose() failed, device=%s rc=%d", getName(), rc);
    }
    rc = rdDeviceDestroy(&handle);
    if (rc != 0) {
        KLOG_ERROR("Error: rdDeviceDestroy() failed, device=%s rc=%d", getName(), rc);
    }
    // Clearing the handle makes a second call return at the null check above.
    deviceHandle_.store(nullptr);
    setOpened(false);
}

int VexaKestriXDevice::getCurrentMemoryUsed(uint32_t* bytes) {
    uint32_t length = sizeof(*bytes);
    const int rc = rdDeviceGetOption(deviceHandle_.load(), RD_RO_DEVICE_CURRENT_MEMORY_USED, bytes, &length);
    if (rc != 0) {
        KLOG_ERROR("Error: rdDeviceGetOption(RD_RO_DEVICE_CURRENT_MEMORY_USED) failed, device=%s rc=%d", getName(), rc);
        // The settled outcome is discarded; the raw library status is returned to callers such as
        // createGraph and eviction.
        settle(rc);
    }
    return rc;
}

int VexaKestriXDevice::getMemoryUsed() {
    uint32_t bytes = 0;
    // The status is ignored, so a failed query reads as 0 MiB because bytes starts at 0.
    getCurrentMemoryUsed(&bytes);
    return static_cast<int>(bytes >> 20);
}

std::vector<GraphPtr> VexaKestriXDevice::getCachedGraphList() {
    // Clones read the master's cache under the master's lock. The map iterates in graph-id order.
    MutexLock lock(master()->cacheMutex_);
    std::vector<GraphPtr> graphs;
    for (const auto& entry : master()->graphCache_) {
        graphs.push_back(entry.second.graph);
    }
    return graphs;
}

std::vector<std::string> VexaKestriXDevice::getCachedGraphNames() {
    std::vector<std::string> names;
    for (const GraphPtr& graph : getCachedGraphList()) {
        names.push_back(graph->getName());
    }
    return names;
}

// ---- graph allocation and release (on the master) ----

int VexaKestriXDevice::allocateGraphImpl(const GraphPtr& graph) {
    // A clone forwards to its master, so every allocation for every clone is serialised on one
    // cache and one device.
    if (!isMaster_) {
        return master_->allocateGraphImpl(graph);
    }
    // After a reset the cache records stand for handles the device no longer
    // has: never hand them out again.
    if (isMasterInError()) {
        return vexa::VEXA_ERROR_DEVICE_ERROR;
    }
    // A kept record is reused without any library call, and its lastActiveTime is refreshed so
    // eviction treats it as recently used.
    if (activateCachedGraph(graph)) {
        return 0;
    }
    // Room is reserved at a quarter more than the graph's last measured need: a getMemReq of 80
    // MiB asks eviction for 100 MiB. At most one graph is evicted here, and creation proceeds even
    // if the device stays full.
    evictOldestInactiveGraphIfFull(static_cast<uint32_t>(static_cast<double>(graph->getMemReq()) * 1.25));
    GraphRecord record;
    const int rc = createGraph(graph, record);
    if (rc != 0) {
        return rc;
    }
    record.graph = graph;
    record.active = true;
    record.lastActiveTime = std::chrono::steady_clock::now();
    graph->appendCachedDevice(getName());
    graph->appendRunningDevice(getName());
    size_t cached = 0;
    {
        MutexLock lock(cacheMutex_);
        // The record is inserted only after createGraph returned complete handles, so the cache
        // never holds a half-built record.
        graphCache_[graph->getId()] = record;
        cached = graphCache_.size();
    }
    KLOG_PROC("allocate new graph(%s) done, numCachedGraphs=%lu", graph->getLogName(), cached);
    return 0;
}

void VexaKestriXDevice::noteTooLarge(const GraphPtr& graph, int status) {
    // Only an out-of-memory refusal on a device with a known, positive size is examined.
    if (status != vexa::VEXA_ERROR_OUT_OF_MEMORY || getMemorySize() <= 0) {
        return;
    }
    {
        MutexLock lock(cacheMutex_);
        if (!graphCache_.empty()) {
            return;  // others' graphs took the room: it may fit later
        }
    }
    KLOG_ERROR("Error: graph(%s) needs more device memory than the %d MiB of device %s, which holds no other graph",
               graph->getLogName(), getMemorySize(), getName());
    // This is reached only when the cache is empty, so no other graph could account for the
    // shortage.
    graph->noteRefusedByEmptyDevice(static_cast<uint32_t>(getMemorySize()));
}

bool VexaKestriXDevice::activateCachedGraph(const GraphPtr& graph) {
    {
        MutexLock lock(cacheMutex_);
        auto it = graphCache_.find(graph->getId());
        if (it == graphCache_.end()) {
            return false;
        }
        // Reactivation happens under the lock, so an eviction running concurrently cannot choose
        // this record once it is active.
        it->second.active = true;
        it->second.lastActiveTime = std::chrono::steady_clock::now();
    }
    graph->appendRunningDevice(getName());
    return true;
}

void VexaKestriXDevice::evictOldestInactiveGraphIfFull(uint32_t neededMiB) {
    uint32_t usedBytes = 0;
    // If memory use cannot be read, nothing is evicted; the failed query has already gone through
    // settle().
    if (getCurrentMemoryUsed(&usedBytes) != 0) {
        return;
    }
    GraphRecord victim;
    size_t cached = 0;
    {
        MutexLock lock(cacheMutex_);
        // The device counts as full on memory or on count. For example, with 512 MiB, 400 MiB used
        // and 125 MiB needed, 525 is at least 512, so it is full. With fewer MiB needed, it is
        // still full if the cache already holds maxCachedGraphNumber_ graphs.
        const bool full = (usedBytes >> 20) + neededMiB >= static_cast<uint32_t>(getMemorySize()) ||
                          graphCache_.size() >= static_cast<size_t>(maxCachedGraphNumber_.load());
        if (!full) {
            return;
        }
        auto oldest = graphCache_.end();
        // Only inactive records are candidates; an active graph is never evicted. If every record
        // is active, the function returns without freeing anything.
        for (auto it = graphCache_.begin(); it != graphCache_.end(); ++it) {
            if (!it->second.active &&
                (oldest == graphCache_.end() || it->second.lastActiveTime < oldest->second.lastActiveTime)) {
                oldest = it;
            }
        }
        if (oldest == graphCache_.end()) {
            return;
        }
        victim = oldest->second;
        // The victim is erased under the lock and destroyed after it is released, keeping library
        // and graph calls outside cacheMutex_.
        graphCache_.erase(oldest);
        cached = graphCache_.size();
    }
    destroyRecord(victim);
    victim.graph->removeCachedDevice(getName());
    victim.graph->removeRunningDevice(getName());
    KLOG_PROC("dealloc oldest cached graph(%s) done, numCachedGraphs=%lu", victim.graph->getLogName(), cached);
}

int VexaKestriXDevice::deallocateGraphImpl(const GraphPtr& graph, bool keepCached) {
    // This store happens on the object that was called, usually the clone, before forwarding,
    // because the clone's result thread reads its own counter.
    resultsToSkip_.store(kResultsToSkip);
    if (!isMaster_) {
        return master_->deallocateGraphImpl(graph, keepCached);
    }
    GraphRecord released;
    size_t cached = 0;
    {
        MutexLock lock(cacheMutex_);
        auto it = graphCache_.find(graph->getId());
        if (it == graphCache_.end()) {
            // An unknown graph id is a parameter error and leaves the cache untouched.
            return vexa::VEXA_ERROR_INVALID_PARAMETER;
        }
        if (keepCached) {
            it->second.active = false;
        } else {
            released = it->second;
            graphCache_.erase(it);
            cached = graphCache_.size();
        }
    }
    // The graph leaves the running list in both cases; only a full release also drops the handles
    // and the cached-device entry.
    graph->removeRunningDevice(getName());
    if (keepCached) {
        return 0;
    }
    destroyRecord(released);
    graph->removeCachedDevice(getName());
    KLOG_PROC("dealloc graph(%s) done, numCachedGraphs=%lu", graph->getLogName(), cached);
    return 0;
}

int VexaKestriXDevice::createGraph(const GraphPtr& graph, GraphRecord& record) {
    GraphRecord made;
    std::vector<uint8_t> inputDescriptor;
    std::vector<uint8_t> outputDescriptor;
    int rc = 0;
    // The call stays a plain Call unless rdGraphAllocate fails, so only a failure there carries
    // the graph size for the time-out explanation.
    LibraryCall call;
    // Each step either succeeds or names the failure; the common exit below
    // settles the status and frees what was made.
    do {
        // Each handle is stored in `made` as soon as it exists, so the common exit's destroyRecord
        // frees exactly what was built. Its destroy helpers skip null handles.
        rc = rdGraphCreate("firstGraph", &made.graphHandle);
        if (rc != 0) {
            KLOG_ERROR("Error: rdGraphCreate() failed, device=%s rc=%d", getName(), rc);
            break;
        }
        const int32_t executors = 2;
        rc = rdGraphSetOption(made.graphHandle, RD_RW_GRAPH_EXECUTORS_NUM, &executors, sizeof(executors));
        if (rc != 0) {
            KLOG_ERROR("Error: rdGraphSetOption() failed, device=%s rc=%d", getName(), rc);
            break;
        }
        uint32_t before = 0;
        // Memory use is read around the allocation to measure what the graph really takes.
        if ((rc = getCurrentMemoryUsed(&before)) != 0) {
            break;
        }
        rc = rdGraphAllocate(deviceHandle_.load(), made.graphHandle, graph->getData(),
                             static_cast<uint32_t>(graph->getDataSize()));
        if (rc != 0) {
            KLOG_ERROR("Error: rdGraphAllocate() failed, device=%s rc=%d", getName(), rc);
            call = LibraryCall::allocation(graph->getDataSize());
            // The out-of-memory check runs before settle(); a memory status is not a hardware
            // error, so the cache it inspects is intact.
            noteTooLarge(graph, rc);
            break;
        }
        uint32_t after = 0;
        if ((rc = getCurrentMemoryUsed(&after)) != 0) {
            break;
        }
        if (after > before) {
            // The increase in bytes is stored as MiB: going from 100 MiB to 180 MiB used records
            // 80. If usage did not grow, the previous memReq is kept.
            graph->setMemReq((after - before) >> 20);
        }
        rc = readTensorDescriptors(made.graphHandle, RD_RO_GRAPH_INPUT_COUNT, RD_RO_GRAPH_INPUT_TENSOR_DESCRIPTORS,
                                   "INPUT", "input", inputDescriptor);
        if (rc != 0) {
            break;
        }
        rc = readTensorDescriptors(made.graphHandle, RD_RO_GRAPH_OUTPUT_COUNT, RD_RO_GRAPH_OUTPUT_TENSOR_DESCRIPTORS,
                                   "OUTPUT", "output", outputDescriptor);
        if (rc != 0) {
            break;
        }
        // Both fifos are built from the first tensor descriptor of their side only.
        if ((rc = createFifo("fifoIn", RD_FIFO_HOST_WO, inputDescriptor, &made.fifoIn)) != 0) {
            break;
        }
        if ((rc = createFifo("fifoOut", RD_FIFO_HOST_RO, outputDescriptor, &made.fifoOut)) != 0) {
            break;
        }
        // The caller's record is written only on full success; on any failure it is left as it
        // was.
        record = made;
        return 0;
    } while (false);
    settle(rc, call);
    destroyRecord(made);
    return rc;
}

int VexaKestriXDevice::readTensorDescriptors(rdGraphHandle_t* graph, int countOption, int descriptorOption,
                                             const char* countName, const char* descriptorName,
                                             std::vector<uint8_t>& first) {
    int32_t count = 0;
    uint32_t length = sizeof(count);
    int rc = rdGraphGetOption(graph, countOption, &count, &length);
    // A zero or negative count with a successful call still fails, returning an
    // invalid-graph-format status because the library reported no error of its own.
    if (rc != 0 || count <= 0) {
        if (countOption == RD_RO_GRAPH_INPUT_COUNT) {
            KLOG_ERROR("Error: rdGraphGetOption(RD_RO_GRAPH_INPUT_COUNT) failed, device=%s rc=%d inputCount=%d",
                       getName(), rc, count);
        } else {
            KLOG_ERROR("Error: rdGraphGetOption(RD_RO_GRAPH_OUTPUT_COUNT) failed, device=%s rc=%d", getName(), rc);
        }
        // A graph without tensors cannot run; the library said nothing more.
        return rc != 0 ? rc : vexa::VEXA_ERROR_INVALID_GRAPH_FORMAT;
    }
    std::vector<uint8_t> descriptors;
    try {
        // The buffer holds all count descriptors, so the library can write the whole array at
        // kTensorDescriptorBytes each. A failed allocation becomes an out-of-memory status instead
        // of an exception.
        descriptors.assign(static_cast<size_t>(count) * kTensorDescriptorBytes, 0);
    } catch (const std::bad_alloc&) {
        KLOG_ERROR("Error: calloc %d %s tensor descriptors failed.", count, descriptorName);
        return vexa::VEXA_ERROR_OUT_OF_MEMORY;
    }
    length = static_cast<uint32_t>(descriptors.size());
    // length is set to the buffer's size so the library knows how much it may write.
    rc = rdGraphGetOption(graph, descriptorOption, descriptors.data(), &length);
    if (rc != 0) {
        KLOG_ERROR("Error: rdGraphGetOption(RD_RO_GRAPH_%s_TENSOR_DESCRIPTORS) failed, device=%s rc=%d", countName,
                   getName(), rc);
        return rc;
    }
    // Only the first descriptor, its first 20 bytes, goes back to the caller.
    first.assign(descriptors.begin(), descriptors.begin() + kTensorDescriptorBytes);
    return 0;
}

int VexaKestriXDevice::createFifo(const char* name, int type, const std::vector<uint8_t>& descriptor,
                                  rdFifoHandle_t** fifo) {
    const char* kind = type == RD_FIFO_HOST_WO ? "RD_FIFO_HOST_WO" : "RD_FIFO_HOST_RO";
    int rc = rdFifoCreate(name, type, fifo);
    if (rc != 0) {
        KLOG_ERROR("Error: rdFifoInit(%s) failed, device=%s rc=%d", kind, getName(), rc);
        return rc;
    }
    rdTensorDescriptor_t tensor;
    // The descriptor vector must hold at least one full struct; readTensorDescriptors always
    // returns exactly one.
    std::memcpy(&tensor, descriptor.data(), sizeof(tensor));
    rc = rdFifoAllocate(*fifo, deviceHandle_.load(), &tensor, fifoCapacity_.load());
    if (rc != 0) {
        KLOG_ERROR("Error: rdFifoCreate() failed, device=%s rc=%d", getName(), rc);
    }
    return rc;
}

// Descriptors are reread from the graph so the new fifo matches the graph's current input tensor.
int VexaKestriXDevice::replaceInputFifo(const GraphHandles& handles) {
    std::vector<uint8_t> descriptor;
    int rc = readTensorDescriptors(handles.graphHandle, RD_RO_GRAPH_INPUT_COUNT, RD_RO_GRAPH_INPUT_TENSOR_DESCRIPTORS,
                                   "INPUT", "input", descriptor);
    rdFifoHandle_t* fresh = nullptr;
    if (rc == 0) {
        rc = createFifo("fifoIn", RD_FIFO_HOST_WO, descriptor, &fresh);
    }
    // A half-made fifo is freed before settling; destroyFifo ignores a null one.
    if (rc != 0) {
        destroyFifo(fresh);
        return settle(rc).status;
    }
    // Only the graph's input thread uses its input fifo, so the swap cannot
    // pull it from under a writer.
    rdFifoHandle_t* old = fresh;
    {
        VexaKestriXDevice* owner = master();
        MutexLock lock(owner->cacheMutex_);
        for (auto& entry : owner->graphCache_) {
            if (entry.second.graphHandle == handles.graphHandle && entry.second.fifoIn == handles.fifoIn) {
                old = entry.second.fifoIn;
                entry.second.fifoIn = fresh;
                break;
            }
        }
    }
    // Whichever fifo lost is destroyed after the lock is released, since library calls never run
    // under cacheMutex_.
    destroyFifo(old);
    KLOG_PROC("input fifo of graph handle %p renewed", static_cast<void*>(handles.graphHandle));
    return 0;
}

// The fifos go before the graph handle they were allocated for. Because the helpers null what they
// free, destroying the same record twice makes no second library call.
void VexaKestriXDevice::destroyRecord(GraphRecord& record) {
    destroyFifo(record.fifoIn);
    destroyFifo(record.fifoOut);
    destroyGraph(record.graphHandle);
}

int VexaKestriXDevice::destroyFifo(rdFifoHandle_t*& fifo) {
    if (fifo == nullptr) {
        return 0;
    }
    const int rc = rdFifoDestroy(&fifo);
    if (rc != 0) {
        KLOG_ERROR("Error: rdFifoDelete() failed, device=%s rc=%d", getName(), rc);
        settle(rc);
    }
    // The pointer is cleared even when destruction failed, so it is never destroyed twice.
    fifo = nullptr;
    return rc;
}

int VexaKestriXDevice::destroyGraph(rdGraphHandle_t*& graph) {
    if (graph == nullptr) {
        return 0;
    }
    const int rc = rdGraphDestroy(&graph);
    if (rc != 0) {
        KLOG_ERROR("Error: rdGraphDeallocate() failed, device=%s rc=%d", getName(), rc);
        settle(rc);
    }
    graph = nullptr;
    return rc;
}

// The handles are copied out under the master's lock, so the caller can use them without holding
// it. A null graph simply finds nothing.
bool VexaKestriXDevice::findHandles(const vexa::VexaGraph* graph, GraphHandles& handles) {
    VexaKestriXDevice* owner = master();
    MutexLock lock(owner->cacheMutex_);
    auto it = graph != nullptr ? owner->graphCache_.find(graph->getId()) : owner->graphCache_.end();
    if (it == owner->graphCache_.end()) {
        return false;
    }
    handles.graphHandle = it->second.graphHandle;
    handles.fifoIn = it->second.fifoIn;
    handles.fifoOut = it->second.fifoOut;
    return true;
}

void VexaKestriXDevice::logAllocationSuggestion(uint64_t graphBytes) {
    std::string text =
        "\n     ** Suggestion: This error is probably caused by the graph allocation requires more "
        "time than the set timeout (" +
        std::to_string(allocGraphTimeout_) + " s)\n                    due to the large graph size " +
        std::to_string(graphBytes >> 20) +
        " MB.\n            You can try to increase the timeout with following steps:\n"
        "            (1) increasing the \"alloc_graph_timeout\" value in "
        "$VEXA_INSTALL_DIR/config/vexa_service.config; \n"
        "            (2) kill vexadaemon: [Linux] kill -9 $(pidof vexadaemon); [Windows] kill with "
        "Windows Task Manager;\n"
        "            (3) restart your application again.\n";
    // The common_timeout advice is appended only when that setting is under 1000.
    if (commonTimeout_ < 1000) {
        text +=
            "      ** OR caused by a small value (e.g. < 1000ms) configured to common_timeout (current is " +
            std::to_string(commonTimeout_) +
            " s) in $VEXA_INSTALL_DIR/config/vexa_service.config\n"
            "            You can try to increase the timeout with following steps:\n"
            "            (1) increasing the \"common_timeout\" value in $VEXA_INSTALL_DIR/config/vexa_service.config; \n"
            "            (2) kill vexadaemon: [Linux] kill -9 $(pidof vexadaemon); [Windows] kill with Windows "
            "Task Manager;\n"
            "            (3) restart your application again.\n";
    }
    text +=
        "      ** OR caused by the graph used doesn't match to firmware running on KestriX.\n"
        "            In this case, you need to check your network to see whether it's supported by KestriX.\n";
    KLOG_WARN("%s", text);
}

// ---- hardware reset ----

unsigned VexaKestriXDevice::resetsMadeOnThisThread() {
    return tResetsMade;
}

// The builders below leave every unset field at its default, and the two chainers return *this so
// a call can be built in one expression.
VexaKestriXDevice::LibraryCall VexaKestriXDevice::LibraryCall::onTask(const char* name, unsigned long taskId) {
    LibraryCall call;
    call.name = name;
    call.taskId = taskId;
    return call;
}

VexaKestriXDevice::LibraryCall VexaKestriXDevice::LibraryCall::attempt(unsigned resetsBefore) {
    LibraryCall call;
    call.kind = Kind::Attempt;
    call.resetsBefore = resetsBefore;
    return call;
}

VexaKestriXDevice::LibraryCall VexaKestriXDevice::LibraryCall::allocation(uint64_t graphBytes) {
    LibraryCall call;
    call.timeOut = TimeOut::Allocation;
    call.graphBytes = graphBytes;
    return call;
}

VexaKestriXDevice::LibraryCall& VexaKestriXDevice::LibraryCall::carrying(const char* buffer, int code) {
    clientBuffer = buffer;
    clientCode = code;
    return *this;
}

VexaKestriXDevice::LibraryCall& VexaKestriXDevice::LibraryCall::explaining(TimeOut how) {
    timeOut = how;
    return *this;
}

// This overload carries no task name, client buffer or time-out explanation, so it only logs what
// the caller already logged, plus any reset.
vexa::DeviceOutcome VexaKestriXDevice::settle(int status) {
    return settle(status, LibraryCall());
}

vexa::DeviceOutcome VexaKestriXDevice::settle(int status, const LibraryCall& call) {
    vexa::DeviceOutcome outcome;
    outcome.status = status;
    if (status == 0) {
        return outcome;
    }
    // A library refusal of a client's buffer is checked first and replaces the status with the
    // client's code. It never reaches the reset branch, even for an Attempt.
    if (call.clientBuffer != nullptr && (status == RD_INVALID_PARAMETERS || status == RD_INVALID_BUFFER_SIZE)) {
        // The library refused the descriptor the client sent: that task's own
        // error, and no reason to doubt the device.
        KLOG_ERROR("Error: task(%lu) %s buffer refused by the device library, rc=%d", call.taskId, call.clientBuffer,
                   status);
        outcome.status = call.clientCode;
    } else if (call.kind == LibraryCall::Kind::Attempt) {
        // An Attempt never resets. It compares the thread's reset count now with the count when
        // the attempt began to tell whether this thread caused the reset.
        outcome.resetMade = resetsMadeOnThisThread() != call.resetsBefore;
        // Someone else reset the device (a client's request, another task's
        // fault) while this task was on it: not the task's failure.
        if (!outcome.resetMade && faultOf(status) != vexa::DeviceFault::Client && isMasterInError()) {
            outcome.status = vexa::VEXA_ERROR_DEVICE_ERROR;
        }
    } else {
        if (call.name != nullptr) {
            KLOG_ERROR("Error: %s() failed, device=%s taskId=%lu rc=%d", call.name, getName(), call.taskId, status);
        }
        if (faultOf(status) == vexa::DeviceFault::TimeOut) {
            if (call.timeOut == LibraryCall::TimeOut::Inference) {
                logTimeoutSuggestion();
            } else if (call.timeOut == LibraryCall::TimeOut::Allocation) {
                logAllocationSuggestion(call.graphBytes);
            }
        }
        if (isHardwareError(status)) {
            const unsigned before = resetsMadeOnThisThread();
            // Resets are made on the master. If another thread had already reset it, the exchange
            // there skips the increment, resetMade stays false, and the raw status is returned.
            master()->hardwareResetDeviceCore();
            outcome.resetMade = resetsMadeOnThisThread() != before;
        }
    }
    // fault and clientStatus are derived from the final status, so a rewritten status is
    // classified by its new value.
    outcome.fault = faultOf(outcome.status);
    outcome.clientStatus = clientStatusOf(outcome.status);
    return outcome;
}

int VexaKestriXDevice::hardwareResetDeviceCore() {
    if (!isMaster_) {
        return master_->hardwareResetDeviceCore();
    }
    // The exchange lets only the first caller per master reset the device. Every later caller
    // returns 0 without any library call, even if the first reset failed.
    if (resetDone_.exchange(true)) {
        return 0;
    }
    // The counter is raised before the library call so the calling thread's settle() sees its own
    // reset.
    ++tResetsMade;
    const int rc = rdDeviceHWReset(deviceHandle_.load());
    LOGI("hardware reset device(%s) finished, deviceId=%u rc=%d", getName(), getDeviceId(), rc);
    // The library status is passed to markDeviceError, and isMasterInError then refuses further
    // allocations.
    markDeviceError(rc);
    std::vector<GraphPtr> graphs;
    {
        MutexLock lock(cacheMutex_);
        // The records stay in the cache with their now-invalid handles. Only the graphs' device
        // lists are updated, after the lock is released, so no graph is called under cacheMutex_.
        for (const auto& entry : graphCache_) {
            graphs.push_back(entry.second.graph);
        }
    }
    for (const GraphPtr& graph : graphs) {
        graph->removeCachedDevice(getName());
        graph->removeRunningDevice(getName());
    }
    return rc;
}

#undef KLOG_PROC
#undef KLOG_INFO
#undef KLOG_WARN
#undef KLOG_ERROR
