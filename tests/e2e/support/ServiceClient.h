// A registered client of the running service over one raw connection, with
// the requests the device tests need: graphs, inferences over shared memory
// or ION buffers, status, reset, group and ungroup. Built on RawClient, so
// every wait is bounded.
//
// One object is one connection; one thread at a time uses it (different
// objects may run on different threads).
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "protocol/vexa_message.pb.h"
#include "tests/common/RawClient.h"
#include "tests/e2e/support/TensorBuffer.h"

namespace e2e {

// What a create-graph request carries: the graph's bytes after the frame, or
// the path of a graph file the service reads instead (bytes then unused).
struct GraphSpec {
    std::string bytes = "graph bytes";
    std::string name = "g";
    std::string groupTag;
    std::string graphTag;
    std::string streamId;
    std::string path;
    uint32_t subclass = 0;
    std::string deviceTag;
    int32_t runtimePriority = 0;
    bool updateRuntimePriority = false;
    bool useSgad = false;
};

// How a group request asks the new group's devices to be scheduled.
struct GroupScheduling {
    std::map<std::string, uint32_t> graphTagMap;
    uint32_t streamDevices = 0;
    uint32_t bypassDevices = 0;
    uint32_t sgadDevices = 0;
};

// The bytes a client writes for a create-graph request: the frame and the
// graph's bytes unless it names a file.
std::string createGraphBytes(uint64_t clientId, uint64_t seq, const GraphSpec& graph);

// A created graph and the buffer sizes the service stated for it.
struct CreatedGraph {
    int code = 1;  // 1: no answer
    uint64_t id = 0;
    uint64_t inputSize = 0;
    uint64_t outputSize = 0;
};

class ServiceClient {
public:
    static constexpr int kAnswerTimeoutMs = 30000;

    // Connects and registers under `name`; see ok().
    explicit ServiceClient(const std::string& name);
    // Connects without registering: requests carry `clientId` as it is.
    struct Unregistered {
        uint64_t clientId;
    };
    explicit ServiceClient(Unregistered as);

    bool ok() const { return id_ != 0 && raw_.isOpen(); }
    uint64_t id() const { return id_; }
    vexa_test::RawClient& raw() { return raw_; }
    uint64_t nextSeq() { return ++seq_; }

    // Each returns the answer's code, or 1 when no answer came.
    CreatedGraph createGraph(const GraphSpec& graph);
    // The same in two steps, so that requests of several clients can overlap:
    // the request's sequence number (0 when it could not be written), then
    // its answer.
    uint64_t sendCreateGraph(const GraphSpec& graph);
    CreatedGraph awaitCreateGraph(uint64_t seq);
    int destroyGraph(uint64_t graphId, const std::string& deviceTag = "");
    int resetDevice(uint32_t deviceId, bool all);
    int groupDevices(const std::string& groupTag, uint32_t deviceCount, int32_t subclass = 0,
                     const GroupScheduling& scheduling = GroupScheduling());
    int ungroupDevices(const std::string& groupTag);
    // The status with the per-device lists; false when no answer came.
    bool queryDevices(vexa::VexaMsgRspQueryStatus* status);
    // The status for any query bits; false when no answer came.
    bool queryStatus(uint64_t queryType, vexa::VexaMsgRspQueryStatus* status);

    // Sends one infer request; the buffers' descriptors follow the frame in
    // the order input, output. No auxiliary buffer.
    bool sendInfer(uint64_t seq, uint64_t graphId, const TensorBuffer& input, const TensorBuffer& output);
    // The same with descriptions as given and `descriptors` after the frame,
    // whatever they are.
    bool sendInfer(uint64_t seq, uint64_t graphId, const vexa::VexaBufferMsg& input, const vexa::VexaBufferMsg& output,
                   const std::vector<int>& descriptors);
    // The next response or task-done message, including those read while
    // waiting for an answer; false on time-out or a broken connection.
    bool receive(vexa::VexaMsgRspBase* message, int timeoutMs);

private:
    // Writes `bytes` and waits for the answer with sequence number `seq`;
    // other messages read meanwhile are kept for receive().
    bool call(uint64_t seq, const std::string& bytes, vexa::VexaMsgRspBase* answer);
    // Waits for the answer with sequence number `seq`, also one kept already.
    bool awaitAnswer(uint64_t seq, vexa::VexaMsgRspBase* answer);
    int callForCode(const vexa::VexaMsgReqBase& request);
    vexa::VexaMsgReqBase request(vexa::VexaMsgType type) {
        return vexa_test::RawClient::makeRequest(type, id_, nextSeq());
    }

    vexa_test::RawClient raw_;
    uint64_t id_ = 0;
    uint64_t seq_ = 0;
    std::deque<vexa::VexaMsgRspBase> early_;
};

// How one run of inferences fills its inputs and judges its outputs.
struct InferencePlan {
    TensorBuffer::Kind kind = TensorBuffer::Kind::SharedMemory;
    int count = 1;
    int inFlight = 1;
    // Writes input `n`; the default is a pattern that differs per n.
    std::function<void(uint64_t n, uint8_t* input, size_t size)> fillInput;
    // The output expected from the input; empty: the output must stay as it
    // was before the request (pre-filled with a pattern per n).
    std::function<std::vector<uint8_t>(const uint8_t* input, size_t inputSize, size_t outputSize)> expectOutput;
    // A task-done with a failure status ends its inference as failed rather
    // than as a fault (a device that fails may fail the tasks it had).
    bool failuresAllowed = false;
};

struct InferenceOutcome {
    int sent = 0;
    int completed = 0;                // task-done with status 0 and the expected bytes
    int failed = 0;                   // task-done with a failure status (failuresAllowed)
    int lastFailure = 0;              // the status of the last of them
    std::vector<std::string> faults;  // anything else, described
    long long longestWaitMs = 0;      // from a request to its task-done, the longest
    std::string summary() const;
};

// Runs plan.count inferences of `graph` keeping up to plan.inFlight waiting,
// each with its own buffers; checks that every request gets one create answer
// with a task id and one task-done naming that id with status 0, and that no
// message comes twice or unasked (a short quiet wait ends the run).
InferenceOutcome runInferences(ServiceClient& client, const CreatedGraph& graph, const InferencePlan& plan);

// Runs the plan on `clients` clients at once, each with its own connection,
// named `namePrefix` and its index, and its own handle of `graph`.
std::vector<InferenceOutcome> inferFromClients(int clients, const GraphSpec& graph, const InferencePlan& plan,
                                               const std::string& namePrefix = "infer");

// The device-access stand-in's result: out[i] = (in[i % inSize] * 3 + i) mod 256.
std::vector<uint8_t> standInResult(const uint8_t* input, size_t inputSize, size_t outputSize);

}  // namespace e2e
