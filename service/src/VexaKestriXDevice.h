// The accelerator device: one physical accelerator driven through the
// device-access library, or a clone of it made for one loaded graph.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "rudo/rudo_vexa.h"
#include "service/src/VexaDeviceBase.h"
#include "utils/ThreadAnnotations.h"
#include "utils/VexaBuffer.h"

// The master (made by name, owned by shared_ptr) opens the device and owns
// the graph cache and the one hardware reset; a clone (clone(), one per
// loaded graph) shares the master by shared_ptr, sends graph allocation,
// release, cache lookups, temperature refreshes and resets to it, and runs
// the inferences of its graph.
//
// Statuses are 0, a negative VexaError or the library's own status. Every
// failing library call on an opened device, except close and destroy, goes
// through settle(): all but an out-of-memory status (-3) and a refusal of a
// client's buffer reset the physical device once and mark the master in
// error; from then on the master refuses allocations, and results and
// temperature refreshes fail with -126.
//
// Thread-safety: allocation and release of different graphs may come from
// several clones at once (the master's cache lock serialises them);
// loadTensorImpl and getResultImpl of one clone run on two threads at once;
// the getters may be called from any thread.
class VexaKestriXDevice : public vexa::VexaDeviceBase {
public:
    // A closed master; reads its settings once.
    explicit VexaKestriXDevice(const std::string& name);
    // The master releases every cached graph and closes the device; a clone
    // frees nothing on the device.
    ~VexaKestriXDevice() override;

    // A clone sharing this device's master. The master must be owned by a
    // shared_ptr. Never null.
    std::shared_ptr<vexa::VexaDeviceBase> clone() override;
    // True for every status but out of memory (-3) and the statuses of a
    // client's unusable buffer (-115 to -120): those never reset a device.
    bool isHardwareError(int status) override;

    // Settings the work thread gives the master before loading graphs;
    // a clone copies them. A cache limit not above 0 is ignored.
    void setFifoCapacity(uint32_t elements) override;
    void setMaxCacheGraphNumber(int graphs) override;

    // Reads temperature and throttling level on the master: 0, -126 when
    // marked in error, or the library's status (after a reset).
    int updateThermal() override;
    // MiB in use; 0 when the query fails.
    int getMemoryUsed() override;

    // Graphs held by the master, active or kept, in graph-id order.
    std::vector<vexa::GraphPtr> getCachedGraphList() override EXCLUDES(cacheMutex_);
    std::vector<std::string> getCachedGraphNames() override EXCLUDES(cacheMutex_);

    // openDevice() of the base opens the booted device of this name.
    using VexaDeviceBase::openDevice;

    // The library's global options, then its platform start; results ignored.
    static void initPlatform();
    // The library's reset of every device.
    static int resetAllDevices();
    // Size of one part (0 input, 1 output, 2 time taken, 3 debug, 4 thermal)
    // of the compiled graph in data/size: 0 with `out` set; -5 for another
    // part; else the library's status, `out` untouched. No device needed.
    static int getGraphInfo(const char* data, size_t size, int part, size_t& out);

    // Where a status settle() weighs came from.
    struct LibraryCall {
        enum class Kind {
            // One library call on the device: a hardware error resets it.
            Call,
            // A task's whole input load or result collection, whose calls
            // settled their own statuses: a failure met after another thread
            // reset the device is that reset's (-126), not the task's.
            Attempt,
        };
        enum class TimeOut { Silent, Inference, Allocation };

        Kind kind = Kind::Call;
        // A call on a task's fifo element: settle() writes its line,
        // "Error: <name>() failed, device=%s taskId=%lu rc=%d".
        const char* name = nullptr;
        unsigned long taskId = 0;
        // The call carried the client's descriptor of this buffer ("input",
        // "output"): the library's refusal of it becomes `clientCode`.
        const char* clientBuffer = nullptr;
        int clientCode = 0;
        // What a time-out is explained with; `graphBytes` of an allocation.
        TimeOut timeOut = TimeOut::Silent;
        uint64_t graphBytes = 0;
        // This thread's resets when the attempt began.
        unsigned resetsBefore = 0;

        static LibraryCall onTask(const char* name, unsigned long taskId);
        static LibraryCall attempt(unsigned resetsBefore);
        static LibraryCall allocation(uint64_t graphBytes);
        LibraryCall& carrying(const char* buffer, int code);
        LibraryCall& explaining(TimeOut how);
    };
    // The one place where a status met at a device call becomes an outcome:
    // a library refusal of a client's descriptor is the client's code (one
    // line, no reset); a time-out is explained; any other status the device
    // counts as a hardware error resets the physical device, once per
    // master; an attempt's failure after another thread's reset is -126.
    // 0 gives an empty outcome.
    vexa::DeviceOutcome settle(int status, const LibraryCall& call);
    // A plain call on the device.
    vexa::DeviceOutcome settle(int status);
    // Resets this thread made so far; an attempt reads it when it begins.
    static unsigned resetsMadeOnThisThread();

    // Results collected after a release before the graph's inference time
    // is touched again, and the most thermal statistics the library gives.
    static constexpr int kResultsToSkip = 5;
    static constexpr uint32_t kThermalStatsBytes = 100;

protected:
    // Opens the booted device `name`: 0, else the library's status; a
    // failure after the device was found resets it. The library's device id
    // replaces the counter's.
    int openDevice(const char* name) override;
    // Closes and frees the device handle, if any.
    void closeDeviceImpl() override;
    // Resets the physical device once per master and marks the master in
    // error: 0 or the library's status; 0 without a call after the first.
    int hardwareResetDeviceCore() override EXCLUDES(cacheMutex_);

    // A kept graph turns active again without a library call; otherwise the
    // oldest kept graph is evicted when the device is full, and the graph is
    // created, allocated and given its two fifos. -126 once reset.
    int allocateGraphImpl(const vexa::GraphPtr& graph) override;
    // keepCached: the graph stays on the device, inactive; else its fifos
    // and handle are destroyed. -5 when the master does not hold it.
    int deallocateGraphImpl(const vexa::GraphPtr& graph, bool keepCached) override;
    // Writes the task's input into the graph's input fifo and starts the
    // inference; the task id travels with it.
    int loadTensorImpl(vexa::VexaTask* task) override;
    // Reads the next result into the task's output buffer, then fills its
    // auxiliary buffer and refreshes temperature and inference time. A
    // result carrying another task's id fails with -126 and resets.
    int getResultImpl(vexa::VexaTask* task) override;

private:
    // One graph held on the device. Handles are owned by the record.
    struct GraphRecord {
        vexa::GraphPtr graph;
        rdGraphHandle_t* graphHandle = nullptr;
        rdFifoHandle_t* fifoIn = nullptr;
        rdFifoHandle_t* fifoOut = nullptr;
        bool active = false;
        std::chrono::steady_clock::time_point lastActiveTime;
    };
    // What an inference needs of a record, copied out of the cache: the
    // slave worker keeps the graph allocated while its tasks run.
    struct GraphHandles {
        rdGraphHandle_t* graphHandle = nullptr;
        rdFifoHandle_t* fifoIn = nullptr;
        rdFifoHandle_t* fifoOut = nullptr;
    };

    explicit VexaKestriXDevice(std::shared_ptr<VexaKestriXDevice> master);

    VexaKestriXDevice* master() { return master_ ? master_.get() : this; }
    bool isMasterInError() { return master()->isDeviceError() || master()->resetDone_.load(); }

    // Opening (VexaKestriXDevice.cpp).
    int getCurrentMemoryUsed(uint32_t* bytes);
    bool activateCachedGraph(const vexa::GraphPtr& graph) EXCLUDES(cacheMutex_);
    // After the library refused `graph` with `status`: a refusal for memory
    // by this device while it holds no graph means the graph needs more than
    // the device has; noted on the graph with one line.
    void noteTooLarge(const vexa::GraphPtr& graph, int status) EXCLUDES(cacheMutex_);
    void evictOldestInactiveGraphIfFull(uint32_t neededMiB) EXCLUDES(cacheMutex_);
    int createGraph(const vexa::GraphPtr& graph, GraphRecord& record);
    int readTensorDescriptors(rdGraphHandle_t* graph, int countOption, int descriptorOption, const char* countName,
                              const char* descriptorName, std::vector<uint8_t>& first);
    int createFifo(const char* name, int type, const std::vector<uint8_t>& descriptor, rdFifoHandle_t** fifo);
    // The device refused an input and kept it queued: a new input fifo for
    // the graph drops it, so that the next input is not run in its place.
    // 0, or the failing call's status (after a reset request).
    int replaceInputFifo(const GraphHandles& handles) EXCLUDES(cacheMutex_);
    void destroyRecord(GraphRecord& record);
    int destroyFifo(rdFifoHandle_t*& fifo);
    int destroyGraph(rdGraphHandle_t*& graph);
    void logAllocationSuggestion(uint64_t graphBytes);
    bool findHandles(const vexa::VexaGraph* graph, GraphHandles& handles) EXCLUDES(cacheMutex_);

    // Inferences (VexaKestriXDeviceTensor.cpp).
    // The checks of a task's buffers: 0 or the status of the first refused.
    // A checked descriptor's kind comes back (isResizableMemory), so that
    // choosing how its bytes move asks the kernel nothing more.
    int verifyInput(vexa::VexaTask* task, bool& inputResizable);
    int verifyOutputs(vexa::VexaTask* task, bool& outputResizable);
    // Shared-memory segments are never opened by name nor mapped: their
    // bytes move through the descriptor the client passed (false without
    // one). ION buffers are mapped.
    bool mapBuffer(vexa::VexaBuffer& buffer);
    int readInputDescriptor(rdGraphHandle_t* graph, uint32_t* totalSize);
    int queueInference(const GraphHandles& handles);
    // Graph handles and input length of a task whose input buffer holds it.
    int prepareInput(vexa::VexaTask* task, GraphHandles* handles, uint32_t* totalSize);
    // Client buffers are read and written only through their descriptors
    // (KestriXBuffer.h); the library sees the service's own memory only.
    // Reads the task's input into `data` (staging memory of `length`
    // bytes): `data`, or null after a log line.
    uint8_t* stageInput(vexa::VexaTask* task, uint8_t* data, uint32_t length);
    int writeInput(vexa::VexaTask* task, const GraphHandles& handles, uint8_t* data, uint32_t totalSize);
    int loadTensorRaw(vexa::VexaTask* task);
    // A buffer that can shrink is staged; fixed-size memory goes to the
    // library as it is.
    int loadTensorIon(vexa::VexaTask* task, bool inputResizable);
    int getResultRaw(vexa::VexaTask* task);
    int getResultIon(vexa::VexaTask* task, bool outputResizable);
    void drainResult(vexa::VexaTask* task);
    int collectResult(vexa::VexaTask* task, const GraphHandles& handles);
    // False, after asking for a reset, when the result read belongs to
    // another task.
    bool resultIsOwn(vexa::VexaTask* task, uint64_t userParameter);
    int finishResult(vexa::VexaTask* task, const GraphHandles& handles);
    int getAuxBufferData(rdGraphHandle_t* graph, vexa::VexaBuffer& aux, const vexa::VexaTask& task);
    int readTimeTaken(rdGraphHandle_t* graph, std::vector<float>& times, int allocFailure, bool& readFailed);
    int updateInferenceTimeInfo(rdGraphHandle_t* graph);
    int updateThermalInfo();
    void logTimeoutSuggestion();

    // Constant after construction (a clone copies the master's).
    const bool isMaster_;
    const std::shared_ptr<VexaKestriXDevice> master_;  // null on the master
    const std::string logName_;                        // "dev:<name>"
    const bool debugProcess_;
    const bool useSystemTensor_;
    const int updateThermalInterval_;    // ms
    const int updateInferTimeInterval_;  // ms
    const int commonTimeout_;
    const int allocGraphTimeout_;

    // Set by the master before graphs are loaded (openDevice and the two
    // setters, on the work thread); a clone copies them.
    std::atomic<uint32_t> fifoCapacity_{4};
    std::atomic<int> maxCachedGraphNumber_{4};
    std::atomic<rdDeviceHandle_t*> deviceHandle_{nullptr};

    std::atomic<bool> resetDone_{false};

    // The master's graph cache, keyed by graph id. Never held while calling
    // the library or a graph: records are taken out first.
    vexa::Mutex cacheMutex_;
    std::map<unsigned long, GraphRecord> graphCache_ GUARDED_BY(cacheMutex_);

    // Serialises the rate-limited temperature refresh on the master.
    vexa::Mutex thermalMutex_;
    std::chrono::steady_clock::time_point lastThermalUpdate_ GUARDED_BY(thermalMutex_);

    // Touched by the clone's result thread, and by a release on it while no
    // result is pending.
    std::atomic<int> resultsToSkip_{kResultsToSkip};
    std::chrono::steady_clock::time_point lastInferTimeUpdate_;
};
