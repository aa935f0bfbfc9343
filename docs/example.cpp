// A small application of libvexaapi: loads the graph file named on the
// command line, runs one synchronous inference on zeroed input, unloads the
// graph. Exit status 0 when every step succeeded.
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <string>

#include "vexa/VexaApi.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: " << argv[0] << " GRAPH_FILE" << std::endl;
        return 2;
    }
    // Connects to the service, starting it when none runs.
    vexa::VexaClient client("example", std::map<std::string, std::string>());
    if (client.checkInitStatus() != 0) {
        std::cerr << "no service: " << client.checkInitStatus() << std::endl;
        return 1;
    }
    std::shared_ptr<vexa::VexaGraph> graph;
    int status = client.loadGraph(graph, "example_graph", argv[1], {});
    if (status != 0) {
        std::cerr << "loadGraph: " << status << std::endl;
        return 1;
    }
    vexa::VexaBlob input;
    vexa::VexaBlob output;
    if (input.allocate(graph->getInputSize()) != 0 || output.allocate(graph->getOutputSize()) != 0) {
        std::cerr << "cannot allocate the buffers" << std::endl;
        return 1;
    }
    std::memset(input.getData(), 0, input.getSize());
    std::shared_ptr<vexa::VexaInferData> data =
        vexa::makeInferData(&input, &output, static_cast<vexa::VexaAuxInfoType>(0));
    unsigned long taskId = 0;
    status = client.inferTaskSync(graph, data, &taskId);
    std::cout << "task " << taskId << ": " << status << ", " << output.getSize() << " bytes out" << std::endl;
    const int unloaded = client.unloadGraph(graph, {});
    return status == 0 && unloaded == 0 ? 0 : 1;
}
