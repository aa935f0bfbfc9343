// Graph files of the device-access stand-in, and a writer for tests and demos.
//
// Layout, little-endian, a 40-byte header then the payload:
//   0  char[4]  magic "RDGF"
//   4  uint32   version (1)
//   8  uint32   input size in bytes (> 0)
//  12  uint32   output size in bytes (> 0)
//  16  uint32   time-taken array size in bytes (a multiple of 4)
//  20  uint32   debug information size in bytes
//  24  uint32   thermal statistics size in bytes (at most 100)
//  28  uint32   memory footprint on the device, MiB (below 4096)
//  32  uint32   latency of one inference, microseconds
//  36  uint32   payload size in bytes; the file is exactly header + payload
// Every size is below 2^31. The payload is opaque; the writer fills it from a
// seed so that graphs of equal sizes can still differ. The tool vexa_make_graph
// writes such files from the command line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace rudo {

struct GraphFileInfo {
    uint32_t inputSize = 1024;
    uint32_t outputSize = 1024;
    uint32_t timeTakenSize = 32;
    uint32_t debugSize = 64;
    uint32_t thermalSize = 100;
    uint32_t memoryMiB = 16;
    uint32_t latencyUs = 1000;
    uint32_t payloadSize = 256;
    uint32_t payloadSeed = 0;  // written into the payload only; not read back
};

constexpr size_t kGraphFileHeaderSize = 40;

// True when the fields obey the limits above.
bool isValidGraphFileInfo(const GraphFileInfo& info);

// The bytes of a graph file; empty when the fields are invalid.
std::vector<uint8_t> encodeGraphFile(const GraphFileInfo& info);

// Reads the header of graph-file bytes into *info (payloadSeed is left 0);
// false for malformed bytes, *info then unspecified.
bool parseGraphFile(const void* data, size_t size, GraphFileInfo* info);

// Writes encodeGraphFile(info) to path; false with *error set on failure.
bool writeGraphFile(const std::string& path, const GraphFileInfo& info, std::string* error);

}  // namespace rudo
