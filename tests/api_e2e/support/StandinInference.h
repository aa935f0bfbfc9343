// A member's inferences on the stand-in accelerators, whose results depend on
// their input: graph bytes for them, and inferences checked against the
// result they give. Header-only; its users link rudo_graph_file.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "rudo/rudo_standin.h"
#include "tests/e2e/support/StandInGraph.h"
#include "vexa/VexaApi.h"

namespace vexa_api_e2e {

// A graph of `tensorBytes` in and out that takes `latencyUs` per inference;
// `seed` makes graphs that differ.
inline std::vector<unsigned char> standinGraph(uint32_t tensorBytes, uint32_t latencyUs, uint32_t seed) {
    const std::string bytes = e2e::standInGraphBytes(tensorBytes, tensorBytes, latencyUs, seed);
    return std::vector<unsigned char>(bytes.begin(), bytes.end());
}

// A member's client ready to infer: initialised, `bytes` loaded as the graph
// "<name>-graph", input and output blobs of `tensorBytes` allocated. 0 when
// all worked; else the step that failed (2: the client's initialisation, 3:
// the graph, 4: the blobs).
inline int prepareInference(vexa::VexaClient& client, const std::string& name, const std::vector<unsigned char>& bytes,
                            uint32_t tensorBytes, std::shared_ptr<vexa::VexaGraph>* graph, vexa::VexaBlob& input,
                            vexa::VexaBlob& output) {
    if (client.checkInitStatus() != 0)
        return 2;
    if (client.loadGraph(*graph, name + "-graph", bytes.data(), bytes.size(), {}) != 0)
        return 3;
    if (input.allocate(tensorBytes) != 0 || output.allocate(tensorBytes) != 0)
        return 4;
    return 0;
}

// `count` synchronous inferences of `graph` from `input` (`tensorBytes`,
// byte b of inference i set to `salt` + 7 i + b) into `output`, each output
// checked against the device's result. 0 when all worked; 6 when an
// inference failed, 7 when a result was wrong.
inline int inferChecked(vexa::VexaClient& client, const std::shared_ptr<vexa::VexaGraph>& graph, vexa::VexaBlob& input,
                        vexa::VexaBlob& output, uint32_t tensorBytes, int count, unsigned salt) {
    auto data = vexa::makeInferData(&input, &output, static_cast<vexa::VexaAuxInfoType>(0));
    std::vector<unsigned char> expected(tensorBytes);
    for (int i = 0; i < count; ++i) {
        auto* in = static_cast<unsigned char*>(input.getData());
        for (uint32_t b = 0; b < tensorBytes; ++b)
            in[b] = static_cast<unsigned char>(salt + i * 7 + b);
        std::memset(output.getData(), 0, tensorBytes);
        if (client.inferTaskSync(graph, data, nullptr) != 0)
            return 6;
        rdStandinExpectedOutput(in, tensorBytes, expected.data(), tensorBytes);
        if (std::memcmp(expected.data(), output.getData(), tensorBytes) != 0)
            return 7;
    }
    return 0;
}

}  // namespace vexa_api_e2e
