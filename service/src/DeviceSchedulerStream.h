// Lazy device scheduler for graphs with a stream id ("DS.Stream"): every
// load takes an idle device of its own, marked with the graph's stream id; a
// graph whose device is plugged out waits for the next idle device.
#pragma once

#include <atomic>
#include <map>
#include <set>
#include <vector>

#include "service/src/DeviceSchedulerBase.h"

namespace vexa {

// Results reach the Reports only (see DeviceSchedulerBase). A load left
// without an idle device is answered -122 unless some device already holds
// the graph. An unloaded graph leaves the waiting set, so it is never placed
// again.
class DeviceSchedulerStream : public DeviceSchedulerLazy {
public:
    // Not started: a DeviceSchedulerRunner runs it.
    explicit DeviceSchedulerStream(const char* name, Reports reports = {});
    ~DeviceSchedulerStream() override;

    // Any thread. Kept for status; the device manager decides how many
    // devices this scheduler gets.
    void setStreamDeviceNum(unsigned long number) override { streamDeviceNum.store(number); }
    unsigned long getStreamDeviceNum() const { return streamDeviceNum.load(); }

protected:
    bool mapResource() override;
    void handleLoadGraphFail(const GraphPtr& graph) override;
    // Forgets the devices this pass gave, so no graph is held past it.
    void processChangeOperationResult() override;

    // mapResource, step by step (scheduling thread).
    void handleUnloadGraph();
    void handleRemoveWorker();
    void handleLoadGraph();

    std::atomic<unsigned long> streamDeviceNum{0};

    // Scheduling thread only.
    // Graphs whose device was removed, waiting for an idle device.
    std::set<GraphPtr, GraphCreationOrder> pendingGraphs;
    // Devices the load step of this pass gave to each graph.
    std::map<GraphPtr, std::vector<WorkThreadPtr>, GraphCreationOrder> assignedWorkers;
};

}  // namespace vexa
