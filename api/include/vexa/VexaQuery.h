// The answer of a status query: service figures, and rows of devices, graphs
// and clients.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "vexa/VexaApiExport.h"
#include "vexa/VexaTypes.h"

namespace vexa {

class VexaQueryImpl;
class VexaGraphLoadStatusImpl;
class VexaImplAccess;

// One graph loaded on one device. Copies share the same record.
//
// Thread-safety: read-only once the query that made it has returned.
class VEXA_API VexaGraphLoadStatus {
public:
    // An empty record: no name, every figure 0.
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
    // The load time in local time, formatted with strftime directives.
    std::string getLoadTimeStr(std::string format) const;
    // The run time as "HH:MM:SS" (hours modulo 24); `format` is not used.
    std::string getRunTimeStr(std::string format) const;

private:
    friend class VexaImplAccess;
    std::shared_ptr<VexaGraphLoadStatusImpl> impl_;
};

// Created empty (not valid) by the application and filled by
// VexaClient::query, which appends rows: clear() before reusing one. The
// device lists are parallel (index i is one device), likewise the graph and
// the client lists. Which lists are filled depends on the QueryType bits of
// the answer (getType). Copies share the same result.
//
// Thread-safety: none. Must not be read while a query fills it.
class VEXA_API VexaQuery {
public:
    VexaQuery();

    bool isValid() const;
    // The QueryType bits the service answered.
    int getType() const;

    // Performance (bit 1).
    float getServiceFps() const;
    int getMaxWaitingReqNum() const;
    // This process's own limit of outstanding asynchronous tasks.
    int getMaxCacheNumTask() const;

    // Devices: totals and names/rates with bit 1 or 2, the rest with bit 2.
    int getDeviceTotal() const;
    int getDeviceInGroup() const;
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
    // In MB.
    std::vector<unsigned int> getDeviceMemoryUsed() const;
    std::vector<unsigned int> getDeviceMemoryTotal() const;
    // Fractions of 1.
    std::vector<float> getDeviceUtilization() const;
    // One list per device; the records are shared with this result.
    std::vector<std::vector<VexaGraphLoadStatus>> getGraphLoadStatusOnDevice() const;

    // Graphs (bit 1 or 4).
    int getGraphNum() const;
    std::vector<std::string> getGraphName() const;
    std::vector<unsigned long> getGraphId() const;
    std::vector<float> getGraphFpsIn() const;
    std::vector<float> getGraphFpsOut() const;
    std::vector<unsigned int> getGraphWaitingReq() const;
    std::vector<unsigned int> getGraphRunningDeviceNum() const;

    // Clients (bit 1 or 8).
    int getClientNum() const;
    std::vector<std::string> getClientName() const;
    std::vector<float> getClientFps() const;

    // Back to a new, invalid result with empty lists.
    void clear();
    // Writes the lists selected by `type` to the log at debug level, one
    // message per list; nothing for a type without bits 1, 2, 4 or 8.
    void dump(QueryType type) const;

private:
    friend class VexaImplAccess;
    std::shared_ptr<VexaQueryImpl> impl_;
};

}  // namespace vexa
