// The status of one status query, filled part by part by the components that
// own each part, and the query's context.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "service/src/ServiceRequest.h"

namespace vexa {

// Bits of a query-status request's query_type; a part is asked for when its
// bit or QUERY_PERFORMANCE is set.
enum QueryType : unsigned long {
    QUERY_PERFORMANCE = 1,
    QUERY_DEVICES = 2,
    QUERY_GRAPHS = 4,
    QUERY_CLIENTS = 8,
};

// The parts a query type asks for.
struct StatusParts {
    bool serviceFps = false;
    bool devices = false;
    bool graphs = false;
    bool clients = false;

    static StatusParts of(unsigned long queryType) {
        StatusParts parts;
        parts.serviceFps = (queryType & QUERY_PERFORMANCE) != 0;
        parts.devices = (queryType & (QUERY_PERFORMANCE | QUERY_DEVICES)) != 0;
        parts.graphs = (queryType & (QUERY_PERFORMANCE | QUERY_GRAPHS)) != 0;
        parts.clients = (queryType & (QUERY_PERFORMANCE | QUERY_CLIENTS)) != 0;
        return parts;
    }
    int count() const { return int(serviceFps) + int(devices) + int(graphs) + int(clients); }
};

struct VexaStatusGraphEntry {
    std::string graphName;
    float fps = 0;
    int inferenceCount = 0;
    int runtimePriority = 0;
    int64_t loadTimeNs = 0;
    int64_t runTimeMs = 0;
};

// One device of a status: its master device and up to 8 graph entries.
struct VexaStatusDevice {
    int groupId = -1;
    int id = 0;
    std::string name;
    std::string tag;
    std::string graphTag;
    std::string streamId;
    float fps = 0;
    std::vector<VexaStatusGraphEntry> graphs;
    float temperature = 0;
    int subclass = 0;
    float utilization = 0;
    int memoryUsed = 0;
    int memoryTotal = 0;
};

struct VexaStatusGraph {
    std::string name;
    uint64_t id = 0;
    float inputFps = 0;
    float outputFps = 0;
    int waitingRequests = 0;
    int runningDevices = 0;
};

struct VexaStatusClient {
    std::string name;
    float fps = 0;
};

// Each filler appends only its own rows. No lock: the parts are filled one
// after another for a given list, and the result dispatcher reads the whole
// status only after every part reported done.
class VexaStatus {
public:
    virtual ~VexaStatus() = default;

    float serviceFps = 0;
    int deviceTotal = 0;
    int devicesInGroups = 0;

    std::vector<VexaStatusDevice> devices;
    std::vector<VexaStatusGraph> graphs;
    std::vector<VexaStatusClient> clients;
};

// A status with the query that asked for it. pendingParts counts the parts
// still out; the filler that reports the last one takes the request and hands
// it, with the status, to the result dispatcher. A status dropped before that
// frees the request with it.
class VexaStatusExtend : public VexaStatus {
public:
    VexaStatusExtend(unsigned long queryType, RequestPtr request) : queryType(queryType), request(std::move(request)) {}

    const unsigned long queryType;
    // Taken only by the last part (pendingParts reaching 0), so by one thread.
    RequestPtr request;
    std::atomic<uint8_t> pendingParts{0};
};

}  // namespace vexa
