// vexa_demo_client: a small application of libvexaapi. It writes a graph file
// for the simulated devices, loads it (the library starts the service when
// none runs), runs synchronous and asynchronous inferences, checks every
// result byte, queries and prints the service's status, unloads the graph
// and exits with 0 only when every step succeeded.
//
//   vexa_demo_client [--graph-dir DIR] [--inferences N] [--name NAME]
//
// Buffers are ION memory when the process can open ION, otherwise shared
// memory; scripts/demo_run.sh runs the demo both ways.
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "rudo/rudo_graph_file.h"
#include "vexa/VexaApi.h"

namespace {

// These defaults apply when a flag is not given: graph file in the working directory, client name
// "demo", 8 asynchronous inferences.
struct Options {
    std::string graphDir = ".";
    std::string name = "demo";
    long inferences = 8;
};

// Upper bound in milliseconds that waitTask gets for each asynchronous task.
const long kWaitMs = 20000;
const vexa::VexaAuxInfoType kNoAux = static_cast<vexa::VexaAuxInfoType>(0);

// A decimal count from 1 to 10000; false for anything else.
bool parseCount(const char* text, long* value) {
    if (text == nullptr || *text == '\0') {
        return false;
    }
    char* end = nullptr;
    // errno is cleared first, so an out-of-range value that strtol reports with ERANGE is caught.
    // For example, "0" and "12x" are rejected, while "10000" is accepted.
    errno = 0;
    long parsed = std::strtol(text, &end, 10);
    if (errno != 0 || *end != '\0' || parsed < 1 || parsed > 10000) {
        return false;
    }
    *value = parsed;
    return true;
}

bool parseOptions(int argc, char** argv, Options* options) {
    // Every option takes a value: flags and values go in pairs.
    for (int i = 1; i < argc; i += 2) {
        std::string flag = argv[i];
        // A flag given last with no value gets null, which takes it to the usage branch.
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        if (flag == "--graph-dir" && value != nullptr) {
            options->graphDir = value;
        } else if (flag == "--name" && value != nullptr) {
            options->name = value;
        } else if (flag == "--inferences" && parseCount(value, &options->inferences)) {
        } else {
            std::cerr << "usage: vexa_demo_client [--graph-dir DIR] [--inferences N (1-10000)] [--name NAME]"
                      << std::endl;
            return false;
        }
    }
    return true;
}

bool check(bool ok, const std::string& step) {
    std::cout << (ok ? "ok    " : "FAIL  ") << step << std::endl;
    return ok;
}

bool checkStatus(int status, const std::string& step) {
    return check(status == 0, step + " (status " + std::to_string(status) + ")");
}

// The simulated device's result: output byte i = (input[i % inputSize] * 3 + i) mod 256.
bool resultMatches(const vexa::VexaBlob& input, const vexa::VexaBlob& output) {
    const auto* in = static_cast<const uint8_t*>(input.getData());
    const auto* out = static_cast<const uint8_t*>(output.getData());
    unsigned long inputSize = input.getSize();
    for (unsigned long i = 0; i < output.getSize(); ++i) {
        if (out[i] != static_cast<uint8_t>(in[i % inputSize] * 3 + i)) {
            return false;
        }
    }
    return true;
}

// One inference's buffers, the input filled from `seed`.
struct Job {
    vexa::VexaBlob input;
    vexa::VexaBlob output;
    std::shared_ptr<vexa::VexaInferData> data;
    unsigned long taskId = 0;

    bool prepare(const vexa::VexaGraph& graph, unsigned seed) {
        if (input.allocate(graph.getInputSize()) != 0 || output.allocate(graph.getOutputSize()) != 0) {
            return false;
        }
        auto* bytes = static_cast<uint8_t*>(input.getData());
        for (unsigned long i = 0; i < input.getSize(); ++i) {
            // Byte i is (seed * 31 + i * 7) mod 256, so different seeds give different inputs and
            // results.
            bytes[i] = static_cast<uint8_t>(seed * 31 + i * 7);
        }
        // The output is zeroed so that whatever the allocation held cannot pass the byte check by
        // chance.
        std::memset(output.getData(), 0, output.getSize());
        // The infer data is made only after both buffers are allocated and filled.
        data = vexa::makeInferData(&input, &output, kNoAux);
        return true;
    }
};

bool writeGraph(const std::string& path) {
    rudo::GraphFileInfo info;
    // These sizes become the graph's input and output sizes, and they fix the byte counts the
    // result check walks.
    info.inputSize = 4096;
    info.outputSize = 2048;
    info.latencyUs = 2000;
    std::string error;
    if (!rudo::writeGraphFile(path, info, &error)) {
        std::cerr << "cannot write " << path << ": " << error << std::endl;
        return false;
    }
    return true;
}

bool runSync(vexa::VexaClient& client, const std::shared_ptr<vexa::VexaGraph>& graph) {
    Job job;
    // The synchronous job uses seed 1, and the asynchronous jobs start at 2, so no two jobs share
    // an input.
    if (!check(job.prepare(*graph, 1), "allocate buffers for a synchronous inference")) {
        return false;
    }
    int status = client.inferTaskSync(graph, job.data, &job.taskId);
    bool ok = checkStatus(status, "synchronous inference, task " + std::to_string(job.taskId));
    return ok && check(resultMatches(job.input, job.output), "synchronous result bytes");
}

bool runAsync(vexa::VexaClient& client, const std::shared_ptr<vexa::VexaGraph>& graph, long count) {
    std::vector<std::unique_ptr<Job>> jobs;
    std::atomic<long> callbacks{0};
    std::atomic<long> failedCallbacks{0};
    bool ok = true;
    // Submission stops at the first failure, but every job already submitted is still waited on
    // below.
    for (long i = 0; i < count && ok; ++i) {
        jobs.emplace_back(new Job);
        Job& job = *jobs.back();
        ok = job.prepare(*graph, static_cast<unsigned>(i + 2));
        if (!ok) {
            check(false, "allocate buffers for asynchronous inference " + std::to_string(i));
            break;
        }
        // The lambda captures the counters by reference. They must outlive every callback, and the
        // waits below come before this function returns.
        job.data->setCallback([&callbacks, &failedCallbacks](std::shared_ptr<vexa::VexaInferData> done, void*) {
            if (done->getInferStatusCode() != 0) {
                ++failedCallbacks;
            }
            ++callbacks;
        });
        int status = client.inferTaskAsync(graph, job.data, &job.taskId);
        ok = checkStatus(status, "asynchronous inference submitted, task " + std::to_string(job.taskId));
    }
    for (auto& job : jobs) {
        if (job->taskId == ~0ul) {
            continue;
        }
        // The check comes before "&& ok", so it runs and prints for every task even after an
        // earlier failure.
        ok = checkStatus(client.waitTask(job->taskId, kWaitMs), "wait for task " + std::to_string(job->taskId)) && ok;
        ok = check(job->data->getInferStatusCode() == 0 && resultMatches(job->input, job->output),
                   "result bytes of task " + std::to_string(job->taskId)) &&
             ok;
    }
    // The callback runs before the waiters wake, so every one has run by now.
    ok = check(callbacks.load() == static_cast<long>(jobs.size()) && failedCallbacks.load() == 0,
               std::to_string(callbacks.load()) + " completion callbacks, " + std::to_string(failedCallbacks.load()) +
                   " with a failure") &&
         ok;
    return ok;
}

void printStatus(const vexa::VexaQuery& status) {
    std::cout << "service: " << status.getServiceFps() << " inferences/s, " << status.getDeviceTotal() << " devices ("
              << status.getDeviceInGroup() << " in groups), at most " << status.getMaxWaitingReqNum()
              << " waiting requests" << std::endl;
    std::vector<std::string> devices = status.getDeviceName();
    std::vector<unsigned int> ids = status.getDeviceId();
    std::vector<float> thermal = status.getDeviceThermal();
    std::vector<std::vector<vexa::VexaGraphLoadStatus>> loads = status.getGraphLoadStatusOnDevice();
    for (size_t i = 0; i < devices.size(); ++i) {
        std::cout << "  device " << devices[i];
        // The per-device lists are read with separate calls and may differ in length, so each one
        // is indexed only within its own size.
        if (i < ids.size())
            std::cout << " id " << ids[i];
        if (i < thermal.size())
            std::cout << ", " << thermal[i] << " C";
        std::cout << std::endl;
        if (i < loads.size()) {
            for (const vexa::VexaGraphLoadStatus& load : loads[i]) {
                std::cout << "    holds " << load.getName() << ", " << load.getInferenceNum()
                          << " inferences, loaded for " << load.getRunTimeStr("%H:%M:%S") << std::endl;
            }
        }
    }
    std::vector<std::string> graphs = status.getGraphName();
    std::vector<unsigned long> graphIds = status.getGraphId();
    for (size_t i = 0; i < graphs.size(); ++i) {
        // A graph without a matching id is printed with id 0.
        std::cout << "  graph " << graphs[i] << " id " << (i < graphIds.size() ? graphIds[i] : 0) << std::endl;
    }
    for (const std::string& name : status.getClientName()) {
        std::cout << "  client " << name << std::endl;
    }
}

bool contains(const std::vector<std::string>& list, const std::string& name) {
    for (const std::string& item : list) {
        if (item == name)
            return true;
    }
    return false;
}

bool holdsGraph(const vexa::VexaQuery& status, const std::string& graphName) {
    // A graph counts as held when any device's load list has an entry with that name.
    for (const auto& loads : status.getGraphLoadStatusOnDevice()) {
        for (const vexa::VexaGraphLoadStatus& load : loads) {
            if (load.getName() == graphName)
                return true;
        }
    }
    return false;
}

bool runQuery(vexa::VexaClient& client, const std::string& graphName, const std::string& clientName) {
    vexa::VexaQuery status;
    // All four query kinds are combined, so the one reply fills performance, device, graph and
    // client data.
    vexa::QueryType all = vexa::QUERY_PERFORMANCE | vexa::QUERY_DEVICE | vexa::QUERY_GRAPH | vexa::QUERY_CLIENT;
    if (!checkStatus(client.query(all, &status), "status query")) {
        return false;
    }
    printStatus(status);
    bool ok = check(status.isValid() && status.getDeviceNum() > 0, "the service reports its devices");
    ok = check(holdsGraph(status, graphName), "a device holds graph " + graphName) && ok;
    return check(contains(status.getClientName(), clientName), "the service lists client " + clientName) && ok;
}

int run(const Options& options) {
    // Printed before the client is created, so it reflects the devices before this program
    // connects to any service.
    std::cout << "device check without a service: " << vexa::VexaClient::checkDeviceWithoutBoot() << std::endl;
    const std::string graphPath = options.graphDir + "/demo_graph.bin";
    if (!check(writeGraph(graphPath), "write graph file " + graphPath)) {
        return 1;
    }
    // The client is created with an empty map of settings.
    vexa::VexaClient client(options.name, std::map<std::string, std::string>());
    if (!checkStatus(client.checkInitStatus(), "client \"" + options.name + "\" connected")) {
        return 1;
    }
    std::shared_ptr<vexa::VexaGraph> graph;
    const std::string graphName = "demo_graph";
    // The three early returns stop the run when later steps would have no file, connection or
    // graph. After this point failures are only collected, so unload still runs.
    if (!checkStatus(client.loadGraph(graph, graphName, graphPath, {}), "load graph " + graphName)) {
        return 1;
    }
    std::cout << "graph id " << graph->getId() << ", input " << graph->getInputSize() << " bytes, output "
              << graph->getOutputSize() << " bytes" << std::endl;
    bool ok = runSync(client, graph);
    ok = runAsync(client, graph, options.inferences) && ok;
    ok = runQuery(client, graphName, options.name) && ok;
    ok = checkStatus(client.unloadGraph(graph, {}), "unload graph " + graphName) && ok;
    std::cout << (ok ? "demo: every step succeeded" : "demo: some steps failed") << std::endl;
    return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (!parseOptions(argc, argv, &options)) {
        // Exit code 2 marks a usage error, while 1 comes from a step that failed.
        return 2;
    }
    return run(options);
}
