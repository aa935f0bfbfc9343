// Results of a status query: the service's figures and one row per device,
// graph and client.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "vexa/VexaApiExport.h"
#include "vexa/VexaTypes.h"

namespace vexa {

class VexaGraphLoadStatusImpl;
class VexaQueryImpl;
class VexaImplAccess;

// One graph loaded on one device. Copies share the same entry.
class VEXA_API VexaGraphLoadStatus {
public:
    // An empty entry: no name, every figure 0.
    VexaGraphLoadStatus();

    std::string getName() const;
    // Inferences per second.
    float getFps() const;
    unsigned int getInferenceNum() const;
    int getRunTimePriority() const;
    // Milliseconds since the epoch.
    unsigned long getLoadTime() const;
    // Milliseconds the graph has been loaded.
    unsigned long getRunTime() const;
    // The load time's whole seconds in local time, with strftime directives;
    // "" when the text does not fit 23 characters.
    std::string getLoadTimeStr(std::string format) const;
    // The run time as "HH:MM:SS", hours modulo 24; `format` is not used.
    std::string getRunTimeStr(std::string format) const;

private:
    friend class VexaImplAccess;
    std::shared_ptr<VexaGraphLoadStatusImpl> impl_;
};

// Filled by VexaClient::query, which appends to the lists: clear() a result
// before it is reused. The device lists are parallel (index i of each
// describes the same device), likewise the graph and the client lists. Which
// lists are filled follows the query type the service answered for
// (getType): QUERY_PERFORMANCE the service figures and the names and rates
// of devices, graphs and clients; QUERY_DEVICE the device rows with their
// details; QUERY_GRAPH the graph rows; QUERY_CLIENT the client rows.
//
// Copies share one result. Thread-safety: none; a result must not be read
// while a query fills it.
class VEXA_API VexaQuery {
public:
    // Not valid, type 0, every list empty.
    VexaQuery();

    bool isValid() const;
    int getType() const;
    float getServiceFps() const;
    int getMaxWaitingReqNum() const;
    // This process's api_settings.max_cache_task, not a figure of the service.
    int getMaxCacheNumTask() const;
    // Accelerators the service sees, and how many of them are in groups.
    int getDeviceTotal() const;
    int getDeviceInGroup() const;
    // -1 for a device outside every group.
    std::vector<int> getDeviceGroupId() const;

    int getDeviceNum() const;
    std::vector<std::string> getDeviceName() const;
    std::vector<float> getDeviceFps() const;
    std::vector<float> getDeviceThermal() const;
    std::vector<unsigned int> getDeviceId() const;
    std::vector<int> getDeviceSubclass() const;
    std::vector<std::string> getDeviceTag() const;
    std::vector<std::string> getGraphTag() const;
    std::vector<std::string> getStreamId() const;
    // MB.
    std::vector<unsigned int> getDeviceMemoryUsed() const;
    std::vector<unsigned int> getDeviceMemoryTotal() const;
    // Fractions of 1.
    std::vector<float> getDeviceUtilization() const;
    // Per device, the graphs it holds; the entries are shared with this result.
    std::vector<std::vector<VexaGraphLoadStatus>> getGraphLoadStatusOnDevice() const;

    int getGraphNum() const;
    std::vector<std::string> getGraphName() const;
    std::vector<unsigned long> getGraphId() const;
    std::vector<float> getGraphFpsIn() const;
    std::vector<float> getGraphFpsOut() const;
    std::vector<unsigned int> getGraphWaitingReq() const;
    std::vector<unsigned int> getGraphRunningDeviceNum() const;

    int getClientNum() const;
    std::vector<std::string> getClientName() const;
    std::vector<float> getClientFps() const;

    // Back to the state of a new result.
    void clear();
    // Writes the lists selected by `type` to the log at debug level, one
    // message each, in the order devices, graphs, clients, performance.
    void dump(QueryType type) const;

private:
    friend class VexaImplAccess;
    std::shared_ptr<VexaQueryImpl> impl_;
};

}  // namespace vexa
