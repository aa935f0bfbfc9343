// Public enums and status codes of libvexaapi.
#pragma once

namespace vexa {

// Parts of the auxiliary result of an inference, as a bit set. In an
// auxiliary buffer the parts lie back to back in the order time taken,
// thermal, debug, each sized as the graph reports.
//
// An inference accepts AUX_TYPE_NONE, one part, or all three parts
// (AUX_TYPE_TIMETAKEN | AUX_TYPE_THERMAL | AUX_TYPE_DEBUG). A set of two
// parts cannot travel to the service: the inference refuses it with -1
// before sending anything; ask for all three and read the parts you need.
enum VexaAuxInfoType : int {
    AUX_TYPE_NONE = 0,
    AUX_TYPE_TIMETAKEN = 1,
    AUX_TYPE_THERMAL = 2,
    AUX_TYPE_DEBUG = 4,
};

// Combines parts into one set, for an auxiliary blob or a size query.
constexpr VexaAuxInfoType operator|(VexaAuxInfoType a, VexaAuxInfoType b) {
    return static_cast<VexaAuxInfoType>(static_cast<int>(a) | static_cast<int>(b));
}

// What a status query asks for, as a bit set.
enum QueryType : unsigned long {
    QUERY_PERFORMANCE = 1,
    QUERY_DEVICE = 2,
    QUERY_GRAPH = 4,
    QUERY_CLIENT = 8,
};

constexpr QueryType operator|(QueryType a, QueryType b) {
    return static_cast<QueryType>(static_cast<unsigned long>(a) | static_cast<unsigned long>(b));
}

// The int every VexaClient operation returns. The service's own result codes
// are folded into these (see errorCodeMap in the library); a code the table
// does not name passes through unchanged.
enum VexaApiStatus : int {
    VEXA_API_SUCCESS = 0,
    // waitTask: the task has not finished; ungroupDevice: the group's devices
    // still hold a graph.
    VEXA_API_NOT_FINISHED = 2,
    VEXA_API_INVALID_ARGUMENT = -1,
    // The service cannot be started or reached, no response came, or the
    // connection is dead.
    VEXA_API_SERVICE_UNREACHABLE = -2,
    VEXA_API_RESULT_TIMEOUT = -3,
    // Invalid graph handle, graph path, graph data, task id or group tag.
    VEXA_API_INVALID_HANDLE = -4,
    VEXA_API_TOO_MANY_TASKS = -5,
    VEXA_API_DEVICE_ERROR = -6,
    VEXA_API_REQUEST_NOT_BUILT = -7,
    VEXA_API_NO_RIGHTS = -8,
    VEXA_API_NOT_INITIALISED = -9,
    // Folded from a service code the service does not produce today.
    VEXA_API_RESERVED_10 = -10,
};

}  // namespace vexa
