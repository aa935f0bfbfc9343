// A simulated device, so that the whole service runs without hardware.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <random>
#include <string>

#include "service/src/VexaDeviceBase.h"
#include "utils/ThreadAnnotations.h"

namespace vexa {

class ServiceConfigParser;

// Opening and graph allocation only set marks and keep the graph's device
// lists; an input goes into a bounded in-memory queue and a result takes the
// oldest input back out. Allocation, input and result each sleep for a
// latency drawn from a normal distribution; input and result hold the queue
// lock while they sleep, so one object serves one operation at a time. It
// never reports a hardware error.
//
// Statuses: loadTensorImpl -1 when the queue stayed full, getResultImpl -8
// when it stayed empty, for the configured wait; everything else 0. A
// time-out leaves the queue as it was.
//
// A clone copies the master's latency distributions and random engine state
// (so clones of one master draw the same latencies), queue bound and wait,
// and starts with an empty queue.
class VexaFakeDevice : public VexaDeviceBase {
public:
    // fake_device_settings, read once.
    struct Settings {
        int allocGraphLatencyMs = 5;  // negative gives 5
        int loadTensorLatencyMs = 5;  // negative gives 5
        int getResultLatencyMs = 10;  // negative gives 10
        double latencyStddev = 1.0;   // not a finite positive number: no spread
        int queueCapacity = 10;       // 0 or less gives 10
        int waitTimeoutMs = 5000;     // whole seconds are used; 0 or less gives 10 s
        bool debugProcess = false;    // debug_settings.debug_process.device

        static Settings fromConfig(const ServiceConfigParser& config);
    };

    // A master with the service's configuration.
    explicit VexaFakeDevice(const std::string& name);
    VexaFakeDevice(const std::string& name, const Settings& settings);
    // A clone of `master`.
    explicit VexaFakeDevice(const std::shared_ptr<VexaFakeDevice>& master);
    // Releases a graph still allocated through it and closes it when open.
    ~VexaFakeDevice() override;

    using VexaDeviceBase::openDevice;

    std::shared_ptr<VexaDeviceBase> clone() override;
    // 45.00 to 94.99 degrees at random; throttling level 1 from 85.00 up.
    int updateThermal() override;

    // Fixed sizes: input 36000, output 4000, time-taken 300, debug 120,
    // thermal 104 bytes; -5 (out untouched) for any other part.
    static int getGraphInfo(const char* data, size_t size, VexaGraphInfo part, size_t& out);

    // Effective figures after the configuration's corrections.
    size_t getQueueCapacity() const { return queueCapacity_; }
    int64_t getWaitTimeoutSeconds() const { return waitTimeoutSec_; }
    // Inputs loaded and not yet collected.
    size_t getQueuedTaskNum() EXCLUDES(queueMutex_);

    enum class Op { AllocateGraph, LoadTensor, GetResult };
    // Draws the next latency of `op` from the engine, rounded to whole ms
    // (halves away from zero), as the operation would; it is then used up.
    long nextLatencyMs(Op op) EXCLUDES(randomMutex_);

protected:
    int openDevice(const char* name) override;
    void closeDeviceImpl() override;
    int allocateGraphImpl(const GraphPtr& graph) override;
    int deallocateGraphImpl(const GraphPtr& graph, bool keepCached) override;
    int loadTensorImpl(VexaTask* task) override;
    int getResultImpl(VexaTask* task) override;

private:
    // A latency source: a normal draw, or a fixed value when the spread is
    // unusable.
    struct Latency {
        std::normal_distribution<double> distribution;
        bool fixed = false;
    };

    static Latency makeLatency(int meanMs, int fallbackMs, double stddev);
    void noteFixedLatencies() REQUIRES(randomMutex_);
    // Draws one latency for `op` and sleeps that long when above 0.
    void sleepFor(Op op) EXCLUDES(randomMutex_);

    // Constant after construction.
    const std::string logName_;
    const bool debugProcess_;
    const size_t queueCapacity_;
    const int64_t waitTimeoutSec_;

    std::atomic<int64_t> deviceHandle_{0};  // 1 while open
    std::atomic<int64_t> graphHandle_{0};   // 1 while a graph is allocated through it

    // Allocation draws on the device's lock, inputs and results on the queue
    // lock; this one keeps the engine's state whole between them.
    Mutex randomMutex_;
    std::mt19937 randomEngine_ GUARDED_BY(randomMutex_);
    Latency allocGraphLatency_ GUARDED_BY(randomMutex_);
    Latency loadTensorLatency_ GUARDED_BY(randomMutex_);
    Latency getResultLatency_ GUARDED_BY(randomMutex_);
    // By Op: the latency of an operation whose latency is fixed, -1 for one
    // drawn. Set by the constructors: a fixed latency takes no lock.
    std::array<long, 3> fixedMs_{-1, -1, -1};

    Mutex queueMutex_;
    std::deque<VexaTask*> taskQueue_ GUARDED_BY(queueMutex_);  // not owned; oldest first
    // The graph allocated through this object, which the base holds as its
    // current graph: a result records its time there under the queue lock
    // it already holds.
    GraphPtr allocatedGraph_ GUARDED_BY(queueMutex_);
    // Plain conditions on the queue lock: a signal takes no lock of its own.
    std::condition_variable notFull_;
    std::condition_variable notEmpty_;
};

}  // namespace vexa
