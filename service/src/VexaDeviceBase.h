// The device as the work threads and slave workers drive it, and the busy-time
// counter every device keeps.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "utils/FpsCounter.h"
#include "utils/ThreadAnnotations.h"

namespace vexa {

class VexaGraph;
class VexaTask;

using GraphPtr = std::shared_ptr<VexaGraph>;

// The part of a compiled graph whose size getGraphInfo reports.
enum VexaGraphInfo : uint16_t {
    GRAPH_INFO_INPUT_SIZE = 0,
    GRAPH_INFO_OUTPUT_SIZE = 1,
    GRAPH_INFO_TIME_TAKEN_SIZE = 2,
    GRAPH_INFO_DEBUG_INFO_SIZE = 3,
    GRAPH_INFO_THERMAL_SIZE = 4,
};

// Whose failure a status of a device operation is: a client's unusable
// buffer (-115 to -120), an inference that outlasted the library's time-out
// (-6), host or device memory short for the moment (-3), a device that had
// been reset (marked in error, -126) before the operation ended, or a fault
// of the device itself (anything else but 0).
enum class DeviceFault { None, Client, TimeOut, Memory, Reset, Device };

// What one failing device operation comes to: the status the operation
// returns (a device-access library status stays as it is, for the logs),
// what a client may be told of it (the service's own codes only), whose
// fault it is, and whether this call reset the physical device.
struct DeviceOutcome {
    int status = 0;
    int clientStatus = 0;
    DeviceFault fault = DeviceFault::None;
    bool resetMade = false;
};

// Busy share of a device within a sliding window: intervals open when the
// first task enters the device and close when the last leaves. Thread-safe
// (own lock). The time-point overloads let tests place intervals in time.
class UtilizationCounter {
public:
    using Clock = std::chrono::steady_clock;

    explicit UtilizationCounter(std::string name);

    // Drops intervals that ended before the window, then opens a new one; an
    // interval still open is restarted now (with a warning).
    void start();
    void start(Clock::time_point now);
    // Closes the open interval; a warning and no change when none is open.
    void stop();
    void stop(Clock::time_point now);
    // Busy milliseconds inside the window divided by the window, 0 to 1.
    // Trims intervals to the window as it goes, so repeated readings agree.
    float getUtilization();
    float getUtilization(Clock::time_point now);

    // Window in milliseconds (5000 unless set); values not above 0 are ignored.
    void setTimeWindow(int64_t milliseconds);
    int64_t getTimeWindow() const;
    // Forgets every interval.
    void clear();

    const std::string& getName() const { return name_; }

private:
    struct Interval {
        float durationMs;  // -1 while open
        Clock::time_point start;
    };

    // Constant after construction.
    const std::string name_;

    mutable Mutex mutex_;
    int64_t windowMs_ GUARDED_BY(mutex_) = 5000;
    std::deque<Interval> intervals_ GUARDED_BY(mutex_);  // oldest first; only the newest may be open
};

// One physical device (the master, opened by its work thread) or a clone of
// it made for one loaded graph and driven by that graph's slave worker. The
// public operations check, lock, trace and count; the device kinds do the
// work in the virtual operations. Statuses are 0 or a negative VexaError.
//
// Masters are owned by shared_ptr (create() returns one; clone() needs it).
// A clone copies the master's open state, id, name and memory size, has its
// own current graph, rate counter and result counts, and counts every task
// it starts and finishes in flight on its master (through a weak reference:
// a clone that outlives its master simply stops counting there).
//
// Per object the calls come in this order: openDevice (master), then
// allocateGraph, then loadTensor / getResult pairs (getResult only after a
// loadTensor that returned 0), then deallocateGraph; the next graph may
// follow. loadTensor and getResult may run on two threads at once and take
// no device lock; the caller keeps them apart from allocation and release.
// Getters and counters may be called from any thread.
//
// Lock order: deviceMutex_, then graphMutex_ (of this object, or the
// master's when counting tasks in flight), then a counter's own lock.
class VexaDeviceBase : public std::enable_shared_from_this<VexaDeviceBase> {
public:
    // A master: takes the next device id, 512 MiB, counters windowed by the
    // configuration.
    explicit VexaDeviceBase(std::string name);
    // Frees the members; the device kinds close the device in their own
    // destructors.
    virtual ~VexaDeviceBase();

    VexaDeviceBase(const VexaDeviceBase&) = delete;
    VexaDeviceBase& operator=(const VexaDeviceBase&) = delete;

    // The simulated device when fake_device_settings.enable_fake_device is
    // on; otherwise the accelerator device. Closed; the caller opens it.
    static std::shared_ptr<VexaDeviceBase> create(const std::string& name);
    // Platform set-up and reset of every device; nothing to do and 0 with
    // simulated devices, else the device-access library's start and reset.
    static void initPlatform();
    static int resetAllDevices();
    // Size of one part of a compiled graph: 0 with `out` set; -5 with `out`
    // untouched for a part outside the enumeration. Callable before any
    // device is open. Without simulated devices the device-access library
    // reads the size: its failure status, logged, `out` untouched.
    static int getGraphInfo(const char* data, size_t size, VexaGraphInfo part, size_t& out);
    // Most simulated devices the service builds.
    static constexpr int kMaxFakeDevices = 64;
    // fake_device_settings.enable_fake_device; when on and `count` is not
    // null, also stores fake_device_settings.fake_device_number there, held
    // to 0..kMaxFakeDevices (a value outside is logged).
    static bool isFakeDeviceModeEnabled(int* count);

    // The one place that tells whose failure `status` is; what a slave worker
    // then does with the task, and whether a device is reset, follow from it.
    static DeviceFault faultOf(int status);
    // What a client may be told for `status`: the service's own codes as
    // they are; a device-access library status of its own becomes -126.
    static int clientStatusOf(int status);

    // A new object for one graph on the same physical device. Never null.
    virtual std::shared_ptr<VexaDeviceBase> clone() = 0;
    // Whether `status` means the device itself failed. None does by default.
    virtual bool isHardwareError(int status);
    // Depth of the device's input queue, and how many graphs it may keep
    // cached; ignored by default.
    virtual void setFifoCapacity(uint32_t capacity);
    virtual void setMaxCacheGraphNumber(int number);
    // Refreshes the temperature and throttling level; 0 by default (nothing
    // refreshed).
    virtual int updateThermal();
    // Device memory in MiB.
    virtual int getMemoryUsed();
    virtual int getMemoryTotal();
    // Graphs the device holds; by default the current graph alone.
    virtual std::vector<GraphPtr> getCachedGraphList() EXCLUDES(graphMutex_);
    virtual std::vector<std::string> getCachedGraphNames() EXCLUDES(graphMutex_);

    // -127 when already open; else the kind's status of opening.
    int openDevice() EXCLUDES(deviceMutex_);
    // Closes an open device; nothing otherwise.
    void closeDevice() EXCLUDES(deviceMutex_);
    // -4 when not open; else the kind's status of a hardware reset.
    int resetDevice() EXCLUDES(deviceMutex_);

    // -126 when the device is marked in error, -128 when not open, -121 for a
    // graph without data, 0 at once for a graph with the current graph's
    // identity; else the kind's status: a failure is counted on the graph
    // and leaves no current graph, 0 makes the graph current. An earlier
    // current graph becomes the previous one.
    int allocateGraph(const GraphPtr& graph) EXCLUDES(deviceMutex_, graphMutex_);
    // -5 for a null graph. Otherwise the kind's status; a failure marks the
    // device in error. With keepCached the graph stays cached on the device.
    int deallocateGraph(const GraphPtr& graph, bool keepCached) EXCLUDES(deviceMutex_, graphMutex_);
    // -126 when marked in error, -129 without a current graph; else the
    // kind's status of starting the inference. Opens the task's inference
    // trace span (closed here again when the start fails).
    int loadTensor(VexaTask* task) EXCLUDES(graphMutex_);
    // -126 when marked in error, -129 without a current graph; else the
    // kind's status of collecting the result. Whatever that status, closes
    // the task's trace span and counts one result (rate, counts, graph,
    // in-flight on the master).
    int getResult(VexaTask* task) EXCLUDES(graphMutex_);

    // Results per second over the rate window; 0 when marked in error.
    float getFps();
    // Busy share of the device (meaningful on the master); 0 when marked in
    // error.
    float getDeviceUtilization();
    // One task more or less in flight on this device (the master); the
    // first in opens a busy interval, the last out closes it.
    void increaseCacheTaskNum() EXCLUDES(graphMutex_);
    void decreaseCacheTaskNum() EXCLUDES(graphMutex_);
    // Moves the current graph's figures to "previous" and empties the rate
    // and busy counters; nothing without a current graph.
    void resetGraphInfo() EXCLUDES(graphMutex_);

    // A graph with bytes to load.
    static bool verifyGraph(const GraphPtr& graph);
    // Both present and of the same identity hash.
    static bool compareGraph(const GraphPtr& a, const GraphPtr& b);

    const std::string& getName() const { return name_; }
    uint32_t getDeviceId() const { return deviceId_.load(); }
    int getMemorySize() const { return memorySize_.load(); }
    float getThermal() const { return thermal_.load(); }
    int getThermalThrottlingLevel() const { return thermalThrottlingLevel_.load(); }
    bool isOpened() const { return opened_.load(); }
    bool isDeviceError() const { return deviceError_.load(); }
    // Status of the hardware reset that marked the device in error; 0 when
    // it succeeded or none was made.
    int getResetStatus() const { return resetStatus_.load(); }
    // Called once, on the thread that marks this device in error (a hardware
    // reset, or a release that failed), with that thread's locks held: it
    // may only post work elsewhere. Set before the device is shared.
    void setErrorListener(std::function<void()> listener) EXCLUDES(listenerMutex_);
    bool isClone() const { return isClone_; }
    // The master of a clone while it lives; null on a master.
    std::shared_ptr<VexaDeviceBase> getMasterDevice() const { return master_.lock(); }
    int getCacheTaskNum() EXCLUDES(graphMutex_);

    GraphPtr getCurrentGraph() EXCLUDES(graphMutex_);
    // Empty / 0 / false (argument untouched) without a current graph, or
    // before any graph was released for the "previous" figures.
    std::string getCurrentGraphName() EXCLUDES(graphMutex_);
    std::string getPreviousGraphName() EXCLUDES(graphMutex_);
    int getCurrentInferenceCount() EXCLUDES(graphMutex_);
    int getPreviousInferenceCount() EXCLUDES(graphMutex_);
    bool getCurrentGraphLoadTime(std::chrono::system_clock::time_point& when) EXCLUDES(graphMutex_);
    bool getPreviousGraphLoadTime(std::chrono::system_clock::time_point& when) EXCLUDES(graphMutex_);
    bool getPreviousGraphUnloadTime(std::chrono::system_clock::time_point& when) EXCLUDES(graphMutex_);

    // Name of the rate counter, "VexaDevice::<name>::Fps".
    const std::string& getFpsCounterName() const { return fpsCounter_.getName(); }
    int64_t getFpsWindowMs() const { return fpsCounter_.getTimeWindow(); }
    int64_t getUtilizationWindowMs() const { return utilizationCounter_.getTimeWindow(); }

protected:
    // A clone of `master`, which must not be null.
    explicit VexaDeviceBase(const std::shared_ptr<VexaDeviceBase>& master);

    // The device kinds' work. openDevice(const char*), closeDeviceImpl,
    // allocateGraphImpl, deallocateGraphImpl and hardwareResetDeviceCore run
    // under deviceMutex_ (the kinds' destructors may call them alone).
    virtual int openDevice(const char* name) = 0;
    virtual void closeDeviceImpl() = 0;
    virtual int allocateGraphImpl(const GraphPtr& graph) = 0;
    virtual int deallocateGraphImpl(const GraphPtr& graph, bool keepCached) = 0;
    virtual int loadTensorImpl(VexaTask* task) = 0;
    virtual int getResultImpl(VexaTask* task) = 0;
    // 0 by default: nothing to reset.
    virtual int hardwareResetDeviceCore();

    void setOpened(bool opened) { opened_.store(opened); }
    void setDeviceId(uint32_t id) { deviceId_.store(id); }
    void setMemorySize(int mib) { memorySize_.store(mib); }
    void setThermal(float degrees, int throttlingLevel) {
        thermal_.store(degrees);
        thermalThrottlingLevel_.store(throttlingLevel);
    }
    // The first mark tells the error listener.
    void markDeviceError() EXCLUDES(listenerMutex_);
    void markDeviceError(int resetStatus) EXCLUDES(listenerMutex_);

private:
    // Constant after construction.
    const std::string name_;
    const bool isClone_;
    const std::weak_ptr<VexaDeviceBase> master_;  // empty on a master

    std::atomic<bool> opened_{false};
    std::atomic<uint32_t> deviceId_{0};
    std::atomic<int> memorySize_{512};
    std::atomic<bool> deviceError_{false};  // never cleared
    std::atomic<int> resetStatus_{0};

    Mutex listenerMutex_;
    std::function<void()> errorListener_ GUARDED_BY(listenerMutex_);
    std::atomic<float> thermal_{0.0f};
    std::atomic<int> thermalThrottlingLevel_{0};

    // Own locks inside.
    FpsCounter fpsCounter_;
    UtilizationCounter utilizationCounter_;

    // Serialises open, close, reset, allocation and release on this object.
    Mutex deviceMutex_;  // taken before graphMutex_

    Mutex graphMutex_;
    GraphPtr currentGraph_ GUARDED_BY(graphMutex_);
    // Whether currentGraph_ is set, written with it: an inference checks it
    // without the lock.
    std::atomic<bool> hasCurrentGraph_{false};
    std::string currentGraphName_ GUARDED_BY(graphMutex_);
    std::string previousGraphName_ GUARDED_BY(graphMutex_);
    int cacheTaskNum_ GUARDED_BY(graphMutex_) = 0;
    int currentInferenceCount_ GUARDED_BY(graphMutex_) = 0;
    int previousInferenceCount_ GUARDED_BY(graphMutex_) = 0;
    std::chrono::system_clock::time_point currentGraphLoadTime_ GUARDED_BY(graphMutex_);
    std::chrono::system_clock::time_point previousGraphLoadTime_ GUARDED_BY(graphMutex_);
    std::chrono::system_clock::time_point previousGraphUnloadTime_ GUARDED_BY(graphMutex_);

    static std::atomic<int32_t> deviceIdCounter_;
};

}  // namespace vexa
