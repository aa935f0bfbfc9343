// A device whose answers a test scripts: per operation, the statuses of the
// next calls and how long each call takes.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "service/src/VexaDeviceBase.h"
#include "service/src/VexaTask.h"
#include "utils/ThreadAnnotations.h"

namespace vexa_test {

enum class DeviceOp { Allocate, Deallocate, LoadTensor, GetResult, Open, Close, Reset };

// What a master and all its clones share: the script and the figures.
// Thread-safe.
class DeviceScript {
public:
    // Statuses of the next calls of `op`, consumed one per call; 0 once empty.
    void push(DeviceOp op, std::initializer_list<int> statuses) EXCLUDES(mutex_);
    // Every later call of `op` sleeps this long first.
    void setLatencyMs(DeviceOp op, int ms) EXCLUDES(mutex_);
    // While held, calls of `op` wait inside the device until released.
    void hold(DeviceOp op) EXCLUDES(mutex_);
    void release(DeviceOp op) EXCLUDES(mutex_);
    // Statuses that isHardwareError answers true for.
    void setHardwareErrors(std::set<int> statuses) EXCLUDES(mutex_);

    int calls(DeviceOp op) EXCLUDES(mutex_);
    // Tasks whose input load succeeded and whose result was not yet read:
    // now, and the most seen at once.
    int inFlight() EXCLUDES(mutex_);
    int maxInFlight() EXCLUDES(mutex_);
    // Calls of `op` now waiting on a hold.
    int held(DeviceOp op) EXCLUDES(mutex_);

    // Used by the device: counts the call, waits out latency and holds, and
    // returns the scripted status.
    int run(DeviceOp op) EXCLUDES(mutex_);
    bool isHardwareError(int status) EXCLUDES(mutex_);

    // What the work thread last set on the device (0 until set).
    void setFifoCapacity(uint32_t capacity) EXCLUDES(mutex_);
    void setMaxCacheGraphNumber(int number) EXCLUDES(mutex_);
    uint32_t fifoCapacity() EXCLUDES(mutex_);
    int maxCacheGraphNumber() EXCLUDES(mutex_);

private:
    vexa::Mutex mutex_;
    std::condition_variable_any released_;
    std::map<DeviceOp, std::deque<int>> statuses_ GUARDED_BY(mutex_);
    std::map<DeviceOp, int> latencyMs_ GUARDED_BY(mutex_);
    std::set<DeviceOp> holds_ GUARDED_BY(mutex_);
    std::map<DeviceOp, int> waiting_ GUARDED_BY(mutex_);
    std::map<DeviceOp, int> calls_ GUARDED_BY(mutex_);
    std::set<int> hardwareErrors_ GUARDED_BY(mutex_);
    int inFlight_ GUARDED_BY(mutex_) = 0;
    int maxInFlight_ GUARDED_BY(mutex_) = 0;
    uint32_t fifoCapacity_ GUARDED_BY(mutex_) = 0;
    int maxCacheGraphNumber_ GUARDED_BY(mutex_) = 0;
};

// The device kind for tests: every operation follows the shared script. A
// master starts open unless asked otherwise (most tests want a device that is
// ready); clones are made from a master owned by shared_ptr.
class ScriptedDevice : public vexa::VexaDeviceBase {
public:
    explicit ScriptedDevice(std::string name, std::shared_ptr<DeviceScript> script = std::make_shared<DeviceScript>(),
                            bool opened = true);
    explicit ScriptedDevice(const std::shared_ptr<ScriptedDevice>& master);

    using vexa::VexaDeviceBase::openDevice;

    std::shared_ptr<vexa::VexaDeviceBase> clone() override;
    bool isHardwareError(int status) override;
    void setFifoCapacity(uint32_t capacity) override;
    void setMaxCacheGraphNumber(int number) override;

    const std::shared_ptr<DeviceScript>& script() const { return script_; }

protected:
    int openDevice(const char* name) override;
    void closeDeviceImpl() override;
    int hardwareResetDeviceCore() override;
    int allocateGraphImpl(const vexa::GraphPtr& graph) override;
    int deallocateGraphImpl(const vexa::GraphPtr& graph, bool keepCached) override;
    int loadTensorImpl(vexa::VexaTask* task) override;
    int getResultImpl(vexa::VexaTask* task) override;

private:
    const std::shared_ptr<DeviceScript> script_;
};

// A graph the scripted device accepts: a few bytes of its own, so graphs of
// different ids have different hashes.
vexa::GraphPtr makeTestGraph(unsigned long id, const std::string& name = "");
// A task of `graph` without client or buffers.
vexa::TaskPtr makeTestTask(unsigned long id, vexa::GraphPtr graph);

}  // namespace vexa_test
