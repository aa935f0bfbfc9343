#ifndef VEXA_PROTOCOL_GRAPHMEMORY_H
#define VEXA_PROTOCOL_GRAPHMEMORY_H

#include <cstdint>

namespace vexa {

// Device memory the service plans a graph with, in MiB: what the graph
// needs (at first its size in whole MiB) and a quarter more for the device's
// working room. A graph planned larger than every device's memory is refused
// (VEXA_ERROR_NO_DEVICE_FOR_GRAPH); the client library tells such a refusal
// from the others by the same rule.
inline uint64_t plannedGraphMemoryMiB(uint64_t neededMiB) {
    return neededMiB * 5 / 4;
}

}  // namespace vexa

#endif  // VEXA_PROTOCOL_GRAPHMEMORY_H
