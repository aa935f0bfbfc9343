// What the graph and inference tests of the client library share: a service
// configuration with slow simulated devices, graph bytes, and buffers sized
// for a loaded graph. Header-only.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "tests/api_e2e/support/ClientEnvironment.h"
#include "vexa/VexaApi.h"

namespace vexa_api_e2e {

// Two simulated devices whose results take `resultLatencyMs` each; with
// `maxCacheTask` >= 0 the client configuration sets that task bound too.
inline void configureInference(ClientEnvironment& env, int resultLatencyMs, int maxCacheTask = -1) {
    env.harness().writeServiceConfig(
        "{\n"
        "  \"service_settings\": { \"kindler_boot_timeout_sec\": 3 },\n"
        "  \"fake_device_settings\": { \"enable_fake_device\": true, \"fake_device_number\": 2,\n"
        "    \"load_tensor_latency\": 1, \"get_result_latency\": " +
        std::to_string(resultLatencyMs) +
        ", \"latency_distribution_stddev\": 0 },\n"
        "  \"security_settings\": { \"user_group\": \"users\" },\n"
        "  \"debug_settings\": { \"debug_service\": true }\n"
        "}\n");
    std::string api = "\"timeout\": 10";
    if (maxCacheTask >= 0)
        api += ", \"max_cache_task\": " + std::to_string(maxCacheTask);
    env.harness().writeFile("config/vexa_api.config", "{ \"api_settings\": { " + api + " } }\n");
}

// Whether `address` lies in a mapping of a memory file: the ION stand-in's
// buffers are such files, shared-memory segments live in /dev/shm.
inline bool mapsMemoryFile(const void* address) {
    const uintptr_t target = reinterpret_cast<uintptr_t>(address);
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);) {
        unsigned long from = 0;
        unsigned long to = 0;
        if (std::sscanf(line.c_str(), "%lx-%lx", &from, &to) == 2 && target >= from && target < to) {
            return line.find("/memfd:") != std::string::npos;
        }
    }
    return false;
}

// Opaque graph bytes; `seed` makes graphs that differ.
inline std::vector<unsigned char> graphBytes(unsigned seed, size_t size = 4096) {
    std::vector<unsigned char> bytes(size);
    unsigned state = seed * 2654435761u + 7;
    for (unsigned char& b : bytes) {
        state = state * 1103515245u + 12345u;
        b = static_cast<unsigned char>(state >> 16);
    }
    return bytes;
}

// A client named `name` in `env` (its start's output captured) with a graph
// "<name>-graph" of graphBytes(seed) loaded; test failures when either fails.
inline void openClientWithGraph(ClientEnvironment& env, const std::string& name, unsigned seed,
                                std::unique_ptr<vexa::VexaClient>* client, std::shared_ptr<vexa::VexaGraph>* graph) {
    env.captured([&] { client->reset(new vexa::VexaClient(name, {})); });
    ASSERT_EQ(0, (*client)->checkInitStatus()) << env.output();
    std::vector<unsigned char> bytes = graphBytes(seed);
    ASSERT_EQ(0, (*client)->loadGraph(*graph, name + "-graph", bytes.data(), bytes.size(), {}));
}

// Input and output blobs sized for `graph`, the output filled with `fill`,
// and an inference data over them.
struct Inference {
    Inference(const vexa::VexaGraph& graph, int auxTypes = 0, unsigned char fill = 0x5a) {
        allocated = input.allocate(graph.getInputSize()) == 0 && output.allocate(graph.getOutputSize()) == 0;
        if (allocated) {
            std::memset(input.getData(), 0x11, input.getSize());
            std::memset(output.getData(), fill, output.getSize());
        }
        data = vexa::makeInferData(&input, &output, static_cast<vexa::VexaAuxInfoType>(auxTypes));
    }
    vexa::VexaBlob input;
    vexa::VexaBlob output;
    std::shared_ptr<vexa::VexaInferData> data;
    bool allocated = false;
};

}  // namespace vexa_api_e2e
