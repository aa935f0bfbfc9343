// Stand-in graph files for the benchmarks: the simulated devices accept any
// bytes, so a graph is a fixed pseudo-random sequence.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace bench {

// `size` bytes from a linear congruential sequence started at `seed`: the
// same seed gives the same bytes, so clients that must share one graph in
// the service pass the same seed and size.
inline std::vector<unsigned char> graphBytes(size_t size, uint32_t seed) {
    std::vector<unsigned char> bytes(size);
    uint32_t state = seed;
    for (unsigned char& byte : bytes) {
        state = state * 1103515245u + 12345u;
        byte = static_cast<unsigned char>(state >> 16);
    }
    return bytes;
}

}  // namespace bench
