// The device as the work threads and slave workers drive it.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "utils/ThreadAnnotations.h"

namespace vexa {

class VexaGraph;
class VexaTask;

using GraphPtr = std::shared_ptr<VexaGraph>;

// One physical device (the master, opened by its work thread) or a clone of
// it made for one loaded graph and driven by that graph's slave worker. The
// public operations check and count; the device kinds do the work in the
// *Impl operations. Statuses are 0 or a negative VexaError.
//
// Per object the calls come in this order: allocateGraph, then loadTensor /
// getResult pairs (getResult only after a loadTensor that returned 0), then
// deallocateGraph. loadTensor and getResult may run on two threads at once;
// the rest is serialised by the device's own lock.
class VexaDeviceBase {
public:
    explicit VexaDeviceBase(std::string name);
    virtual ~VexaDeviceBase();

    VexaDeviceBase(const VexaDeviceBase&) = delete;
    VexaDeviceBase& operator=(const VexaDeviceBase&) = delete;

    // A new object for one graph on the same physical device. Never null.
    virtual std::shared_ptr<VexaDeviceBase> clone() = 0;
    // Whether `status` means the device itself failed. None does by default.
    virtual bool isHardwareError(int status);

    // -126 when the device is marked in error, -121 for a graph without data,
    // 0 at once for the current graph; else the kind's status (a failure is
    // counted on the graph and leaves no current graph; 0 makes the graph
    // current).
    int allocateGraph(const GraphPtr& graph) EXCLUDES(deviceMutex_, graphMutex_);
    // -5 for a null graph. Otherwise the kind's status; a failure marks the
    // device in error. With keepCached the graph stays cached on the device.
    int deallocateGraph(const GraphPtr& graph, bool keepCached) EXCLUDES(deviceMutex_, graphMutex_);
    // -126 when marked in error, -129 without a current graph; else the
    // kind's status of starting the inference.
    int loadTensor(VexaTask* task) EXCLUDES(graphMutex_);
    // -126 when marked in error, -129 without a current graph; else the
    // kind's status of collecting the result. Counts one finished inference
    // on the current graph whatever the status.
    int getResult(VexaTask* task) EXCLUDES(graphMutex_);

    const std::string& getName() const { return name_; }
    bool isDeviceError() const { return deviceError_.load(); }
    GraphPtr getCurrentGraph() EXCLUDES(graphMutex_);

protected:
    virtual int allocateGraphImpl(const GraphPtr& graph) = 0;
    virtual int deallocateGraphImpl(const GraphPtr& graph, bool keepCached) = 0;
    virtual int loadTensorImpl(VexaTask* task) = 0;
    virtual int getResultImpl(VexaTask* task) = 0;

    void markDeviceError() { deviceError_.store(true); }

private:
    void clearCurrentGraph() EXCLUDES(graphMutex_);

    // Constant after construction.
    const std::string name_;

    std::atomic<bool> deviceError_{false};

    // Serialises graph allocation and release on this object.
    Mutex deviceMutex_;  // taken before graphMutex_
    Mutex graphMutex_;
    GraphPtr currentGraph_ GUARDED_BY(graphMutex_);
};

}  // namespace vexa
