// Graph files of the device-access stand-in, as the service receives them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "rudo/rudo_graph_file.h"

namespace e2e {

// A graph with tensors of these sizes whose inference takes `latencyUs` and
// whose outputs follow from `seed`.
inline std::string standInGraphBytes(uint32_t inputSize, uint32_t outputSize, uint32_t latencyUs, uint32_t seed) {
    rudo::GraphFileInfo info;
    info.inputSize = inputSize;
    info.outputSize = outputSize;
    info.latencyUs = latencyUs;
    info.payloadSeed = seed;
    std::vector<uint8_t> bytes = rudo::encodeGraphFile(info);
    return std::string(bytes.begin(), bytes.end());
}

}  // namespace e2e
