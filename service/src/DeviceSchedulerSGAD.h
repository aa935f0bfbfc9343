// Lazy device scheduler that loads every graph routed to it on every device
// it owns, and all of those graphs on each device it gains ("DS.SGAD"). It
// keeps each graph's use-SGAD flag in step: set when it plans the graph's
// load, cleared when it plans its unload.
#pragma once

#include <unordered_set>

#include "service/src/DeviceSchedulerBase.h"

namespace vexa {

// Results reach the Reports only (see DeviceSchedulerBase). A load while the
// scheduler has no device that stays is answered -122 (unless some device
// already holds the graph) and leaves the graph's flag alone. Devices being
// removed get their unloads and their plug-out but no new load: the owner
// deletes a removed work thread once its plug-out is done. A graph whose
// first load here failed on every device is forgotten, so it is never
// loaded on a device that comes later.
class DeviceSchedulerSGAD : public DeviceSchedulerLazy {
public:
    // Not started: a DeviceSchedulerRunner runs it.
    explicit DeviceSchedulerSGAD(const char* name, Reports reports = {});
    ~DeviceSchedulerSGAD() override;

protected:
    bool mapResource() override;
    void handleLoadGraphFail(const GraphPtr& graph) override;
    void processChangeOperationResult() override { newGraphs.clear(); }

    // mapResource, step by step (scheduling thread).
    void planUnloads();
    void planRemovedWorkers();
    void planLoads();
    void planAddedWorkers();

    // Scheduling thread only.
    // The graphs kept on every device.
    std::unordered_set<GraphPtr> sgadGraphs;
    // Graphs that entered sgadGraphs in this pass.
    std::unordered_set<GraphPtr> newGraphs;
};

}  // namespace vexa
