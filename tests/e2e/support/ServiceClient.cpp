/*
 * Drives the service as a test client. ServiceClient owns one RawClient connection and numbers its
 * requests with nextSeq. It matches answers by sequence number and parks any other message read
 * meanwhile in early_, from which receive hands them out later. Request helpers build a request,
 * frame it, and wait through call and awaitAnswer. An infer request is a frame followed by the
 * input and output descriptors sent over the socket. InferenceRun keeps up to plan.inFlight
 * inferences open, moving buffer slots between free_ and busy_, and inferFromClients runs one such
 * run per client thread.
 */
#include "tests/e2e/support/ServiceClient.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <map>
#include <memory>
#include <thread>

#include "utils/platform/linux/SocketLinux.h"

namespace e2e {

using vexa::VexaMsgReqBase;
using vexa::VexaMsgRspBase;
using vexa_test::RawClient;
using vexa_test::steadyNowMs;

namespace {

// One descriptor with 4 data bytes, as the service reads them after an infer
// frame. The connection is non-blocking: a full socket is waited out.
bool sendDescriptor(int socketFd, int fd, int timeoutMs) {
    // One deadline covers every retry for this descriptor.
    const long long deadline = steadyNowMs() + timeoutMs;
    for (;;) {
        ssize_t n = IPC::sys::sendDescriptor(socketFd, fd);
        // Success means exactly sizeof(int) bytes were sent, the 4 data bytes that travel with the
        // descriptor.
        if (n == static_cast<ssize_t>(sizeof(int)))
            return true;
        // A short or zero write fails, and so does any error other than a full socket or an
        // interruption.
        if (n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
            return false;
        long long left = deadline - steadyNowMs();
        pollfd pfd{socketFd, POLLOUT, 0};
        // Waits until the socket can take more, and gives up once the deadline has passed.
        if (left <= 0 || (poll(&pfd, 1, static_cast<int>(left)) < 0 && errno != EINTR))
            return false;
    }
}

// One-line text of a message for fault reports, such as "type=… seq=3 code=0", with a done(...)
// part added for task-done messages.
std::string describe(const VexaMsgRspBase& m) {
    std::string text = "type=" + std::to_string(m.base().msg_type()) + " seq=" + std::to_string(m.req_seq_no()) +
                       " code=" + std::to_string(RawClient::codeOf(m));
    if (m.has_task_done()) {
        text += " done(seq=" + std::to_string(m.task_done().req_seq_no()) +
                " task=" + std::to_string(m.task_done().task_id()) +
                " code=" + std::to_string(m.task_done().ret_code()) + ")";
    }
    return text;
}

}  // namespace

ServiceClient::ServiceClient(const std::string& name) {
    // Registers only when the connection succeeded; otherwise id_ stays 0 and ok() is false.
    if (raw_.connect()) {
        id_ = raw_.registerClient(name, nextSeq());
    }
}

// id_ comes from the caller, so requests go out under that id without any register exchange.
ServiceClient::ServiceClient(Unregistered as) : id_(as.clientId) {
    raw_.connect();
}

bool ServiceClient::call(uint64_t seq, const std::string& bytes, VexaMsgRspBase* answer) {
    return raw_.sendRaw(bytes) && awaitAnswer(seq, answer);
}

bool ServiceClient::awaitAnswer(uint64_t seq, VexaMsgRspBase* answer) {
    // Parked messages are checked first, because an earlier wait may already have read this
    // answer. A task-done message never counts as an answer, even when its sequence number
    // matches.
    for (auto it = early_.begin(); it != early_.end(); ++it) {
        if (!it->has_task_done() && it->req_seq_no() == seq) {
            *answer = *it;
            early_.erase(it);
            return true;
        }
    }
    const long long deadline = steadyNowMs() + kAnswerTimeoutMs;
    VexaMsgRspBase message;
    // Each non-matching message read here is parked in arrival order, so that receive can give it
    // back later.
    while (raw_.receiveUntil(message, deadline)) {
        if (!message.has_task_done() && message.req_seq_no() == seq) {
            *answer = message;
            return true;
        }
        early_.push_back(message);
    }
    return false;
}

int ServiceClient::callForCode(const VexaMsgReqBase& request) {
    VexaMsgRspBase answer;
    // A missing answer maps to code 1.
    return call(request.req_seq_no(), RawClient::frame(request), &answer) ? RawClient::codeOf(answer) : 1;
}

std::string createGraphBytes(uint64_t clientId, uint64_t seq, const GraphSpec& graph) {
    VexaMsgReqBase request = RawClient::makeRequest(vexa::VEXA_MESSAGE_CREATE_GRAPH_REQ, clientId, seq);
    auto* msg = request.mutable_create_graph();
    msg->set_graph_name(graph.name);
    msg->set_group_tag(graph.groupTag);
    msg->set_graph_tag(graph.graphTag);
    msg->set_stream_id(graph.streamId);
    msg->set_subclass(graph.subclass);
    msg->set_graph_path(graph.path);
    msg->set_device_tag(graph.deviceTag);
    msg->set_runtime_priority(graph.runtimePriority);
    msg->set_update_runtime_priority(graph.updateRuntimePriority);
    msg->set_use_sgad(graph.useSgad);
    // With a path, only the frame is sent and graph.bytes is not used.
    if (!graph.path.empty())
        return RawClient::frame(request);
    // Otherwise the graph bytes follow the frame directly, and the frame states their count; the
    // default "graph bytes" is 11.
    msg->set_graph_data_size(graph.bytes.size());
    msg->set_graph_data_addr(1);  // the sender's address means nothing to the service
    return RawClient::frame(request) + graph.bytes;
}

CreatedGraph ServiceClient::createGraph(const GraphSpec& graph) {
    return awaitCreateGraph(sendCreateGraph(graph));
}

uint64_t ServiceClient::sendCreateGraph(const GraphSpec& graph) {
    const uint64_t seq = nextSeq();
    // 0 marks a failed write. nextSeq starts at 1, so 0 is never a sequence number actually sent.
    return raw_.sendRaw(createGraphBytes(id_, seq, graph)) ? seq : 0;
}

CreatedGraph ServiceClient::awaitCreateGraph(uint64_t seq) {
    CreatedGraph created;
    VexaMsgRspBase answer;
    // A seq of 0 skips the wait, and the default CreatedGraph with code 1 is returned.
    if (seq == 0 || !awaitAnswer(seq, &answer))
        return created;
    created.code = RawClient::codeOf(answer);
    created.id = answer.create_graph().graph_id();
    created.inputSize = answer.create_graph().input_buffer_size();
    created.outputSize = answer.create_graph().output_buffer_size();
    return created;
}

int ServiceClient::destroyGraph(uint64_t graphId, const std::string& deviceTag) {
    VexaMsgReqBase req = request(vexa::VEXA_MESSAGE_DESTROY_GRAPH_REQ);
    req.mutable_destroy_graph()->set_graph_id(graphId);
    // An empty tag leaves the field unset rather than setting it to an empty string.
    if (!deviceTag.empty()) {
        req.mutable_destroy_graph()->set_device_tag(deviceTag);
    }
    return callForCode(req);
}

int ServiceClient::resetDevice(uint32_t deviceId, bool all) {
    VexaMsgReqBase req = request(vexa::VEXA_MESSAGE_RESET_DEVICE_REQ);
    req.mutable_reset_device()->set_device_id(deviceId);
    req.mutable_reset_device()->set_reset_all_devices(all ? 1 : 0);
    return callForCode(req);
}

int ServiceClient::groupDevices(const std::string& groupTag, uint32_t deviceCount, int32_t subclass,
                                const GroupScheduling& scheduling) {
    VexaMsgReqBase req = request(vexa::VEXA_MESSAGE_GROUP_DEVICE_REQ);
    auto* msg = req.mutable_group_device();
    msg->set_group_tag(groupTag);
    msg->set_device_num(deviceCount);
    msg->set_subclass(subclass);
    // The values a client passes when it leaves the scheduling alone.
    msg->set_device_schedule_interval(1000);
    msg->set_max_graph_per_device(1);
    msg->set_max_cycle_switch_out(3);
    msg->set_max_task_number_switch_out(20);
    msg->mutable_graph_tag_map()->insert(scheduling.graphTagMap.begin(), scheduling.graphTagMap.end());
    msg->set_stream_device_number(scheduling.streamDevices);
    msg->set_bypass_device_number(scheduling.bypassDevices);
    msg->set_sgad_device_number(scheduling.sgadDevices);
    return callForCode(req);
}

int ServiceClient::ungroupDevices(const std::string& groupTag) {
    VexaMsgReqBase req = request(vexa::VEXA_MESSAGE_UNGROUP_DEVICE_REQ);
    req.mutable_ungroup_device()->set_group_tag(groupTag);
    return callForCode(req);
}

bool ServiceClient::queryDevices(vexa::VexaMsgRspQueryStatus* status) {
    return queryStatus(2, status);  // the device part
}

bool ServiceClient::queryStatus(uint64_t queryType, vexa::VexaMsgRspQueryStatus* status) {
    VexaMsgReqBase req = request(vexa::VEXA_MESSAGE_QUERY_STATUS_REQ);
    req.mutable_query_status()->set_query_type(queryType);
    VexaMsgRspBase answer;
    // A non-zero code counts as failure just like a missing answer, and `status` is then left
    // untouched.
    if (!call(req.req_seq_no(), RawClient::frame(req), &answer) || RawClient::codeOf(answer) != 0)
        return false;
    *status = answer.query_status();
    return true;
}

bool ServiceClient::sendInfer(uint64_t seq, uint64_t graphId, const TensorBuffer& input, const TensorBuffer& output) {
    vexa::VexaBufferMsg in;
    vexa::VexaBufferMsg out;
    input.describe(&in);
    output.describe(&out);
    std::vector<int> descriptors;
    for (const TensorBuffer* buffer : {&input, &output})
        descriptors.push_back(buffer->descriptor());
    return sendInfer(seq, graphId, in, out, descriptors);
}

bool ServiceClient::sendInfer(uint64_t seq, uint64_t graphId, const vexa::VexaBufferMsg& input,
                              const vexa::VexaBufferMsg& output, const std::vector<int>& descriptors) {
    VexaMsgReqBase req = RawClient::makeRequest(vexa::VEXA_MESSAGE_INFER_TASK_REQ, id_, seq);
    auto* msg = req.mutable_infer_task();
    msg->set_graph_id(graphId);
    *msg->mutable_input_buffer() = input;
    *msg->mutable_output_buffer() = output;
    // The frame goes first; descriptors are sent only once the frame was written in full.
    if (!raw_.sendRaw(RawClient::frame(req)))
        return false;
    for (int fd : descriptors) {
        // Each descriptor gets its own full time-out of 30000 ms.
        if (!sendDescriptor(raw_.fd(), fd, kAnswerTimeoutMs))
            return false;
    }
    return true;
}

bool ServiceClient::receive(VexaMsgRspBase* message, int timeoutMs) {
    // Parked messages come out before anything new is read, in the order they arrived.
    if (!early_.empty()) {
        *message = early_.front();
        early_.pop_front();
        return true;
    }
    return raw_.receive(*message, timeoutMs);
}

std::vector<uint8_t> standInResult(const uint8_t* input, size_t inputSize, size_t outputSize) {
    std::vector<uint8_t> out(outputSize);
    for (size_t i = 0; i < outputSize; ++i) {
        // For input {10,20} and outputSize 3 the result is {30, 61, 32}: (10*3+0), (20*3+1),
        // (10*3+2).
        out[i] = static_cast<uint8_t>((input[i % inputSize] * 3u + i) % 256u);
    }
    return out;
}

std::string InferenceOutcome::summary() const {
    std::string text = std::to_string(sent) + " sent, " + std::to_string(completed) + " completed, " +
                       std::to_string(failed) + " failed" +
                       (failed > 0 ? " (last with " + std::to_string(lastFailure) + ")" : "") + ", longest wait " +
                       std::to_string(longestWaitMs) + " ms";
    // At most 10 faults are listed; the rest are only counted.
    for (size_t i = 0; i < faults.size() && i < 10; ++i)
        text += "\n  " + faults[i];
    if (faults.size() > 10)
        text += "\n  ... " + std::to_string(faults.size() - 10) + " more faults";
    return text;
}

namespace {

// One inference's buffers, reused once its answers are in.
struct Slot {
    std::unique_ptr<TensorBuffer> input;
    std::unique_ptr<TensorBuffer> output;
    uint64_t n = 0;       // which inference of the run
    // Stays 0 until an answer supplies an id; a task id of 0 from the service is treated as a
    // fault.
    uint64_t taskId = 0;  // from the create answer
    // created and done are set by the create answer and the task-done, and these may arrive in
    // either order.
    bool created = false;
    bool done = false;
    // The bytes the output must hold once both answers are in, computed when the request is sent.
    std::vector<uint8_t> expected;
    std::chrono::steady_clock::time_point sentAt;
};

uint8_t patternByte(uint64_t n, size_t i, uint8_t salt) {
    // For example, n=1, i=2, salt 0 gives 131+14 = 145; the output's salt 0x5a gives 90 for n=0,
    // i=0.
    return static_cast<uint8_t>((n * 131u + i * 7u + salt) & 0xff);
}

class InferenceRun {
public:
    InferenceRun(ServiceClient& client, const CreatedGraph& graph, const InferencePlan& plan)
        : client_(client), graph_(graph), plan_(plan) {}

    InferenceOutcome run() {
        // All buffers are made up front. If any buffer cannot be created, a fault is recorded and
        // the run ends before any request is sent.
        for (int i = 0; i < plan_.inFlight; ++i) {
            auto slot = std::make_unique<Slot>();
            std::string error;
            slot->input = TensorBuffer::create(plan_.kind, graph_.inputSize, &error);
            slot->output = slot->input ? TensorBuffer::create(plan_.kind, graph_.outputSize, &error) : nullptr;
            if (!slot->output) {
                fault("buffer: " + error);
                return outcome_;
            }
            free_.push_back(std::move(slot));
        }
        // The loop ends at the first fault, or once all `count` requests are sent and none is
        // still open.
        while (outcome_.faults.empty() && (outcome_.sent < plan_.count || !busy_.empty())) {
            // Fills every free slot before reading, so up to inFlight requests stay outstanding.
            while (outcome_.sent < plan_.count && !free_.empty()) {
                if (!start())
                    return outcome_;
            }
            vexa::VexaMsgRspBase message;
            // client_.receive hands out messages parked by earlier calls before reading new ones.
            if (!client_.receive(&message, ServiceClient::kAnswerTimeoutMs)) {
                fault("no answer within " + std::to_string(ServiceClient::kAnswerTimeoutMs) + " ms; " + openText());
                return outcome_;
            }
            take(message);
        }
        // Anything after the last answer is one too many.
        vexa::VexaMsgRspBase extra;
        // After the last answer there must be 300 ms of quiet; any message arriving then is a
        // fault.
        if (outcome_.faults.empty() && client_.receive(&extra, 300))
            fault("unasked message: " + describe(extra));
        return outcome_;
    }

private:
    bool start() {
        // Takes the most recently freed slot.
        std::unique_ptr<Slot> slot = std::move(free_.back());
        free_.pop_back();
        slot->n = static_cast<uint64_t>(outcome_.sent);
        // Reset, because a reused slot still carries the state of its earlier inference.
        slot->created = slot->done = false;
        slot->taskId = 0;
        uint8_t* in = slot->input->data();
        if (plan_.fillInput) {
            plan_.fillInput(slot->n, in, slot->input->size());
        } else {
            for (size_t i = 0; i < slot->input->size(); ++i)
                in[i] = patternByte(slot->n, i, 0);
        }
        uint8_t* out = slot->output->data();
        // The output is prefilled with a salted pattern that differs from the input pattern, so an
        // untouched output can be recognised.
        for (size_t i = 0; i < slot->output->size(); ++i)
            out[i] = patternByte(slot->n, i, 0x5a);
        slot->expected = plan_.expectOutput ? plan_.expectOutput(in, slot->input->size(), slot->output->size())
                                            : std::vector<uint8_t>(out, out + slot->output->size());
        const uint64_t seq = client_.nextSeq();
        if (!client_.sendInfer(seq, graph_.id, *slot->input, *slot->output)) {
            fault("send of inference " + std::to_string(slot->n) + " failed");
            return false;
        }
        ++outcome_.sent;
        slot->sentAt = std::chrono::steady_clock::now();
        // Keyed by seq, because both answer kinds carry it.
        busy_[seq] = std::move(slot);
        return true;
    }

    void take(const vexa::VexaMsgRspBase& message) {
        const bool isDone = message.base().msg_type() == vexa::VEXA_MESSAGE_TASK_DONE_MSG;
        // A task-done carries the request's seq inside task_done, while the create answer carries
        // it at the top level.
        const uint64_t seq = isDone ? message.task_done().req_seq_no() : message.req_seq_no();
        auto it = busy_.find(seq);
        // An unknown seq, or a message that is neither a task-done nor an infer answer, is a
        // fault.
        if (it == busy_.end() || (!isDone && message.base().msg_type() != vexa::VEXA_MESSAGE_INFER_TASK_RSP)) {
            fault("unexpected: " + describe(message));
            return;
        }
        Slot& slot = *it->second;
        // Each kind of answer may arrive only once per inference.
        if (isDone ? slot.done : slot.created) {
            fault("twice: " + describe(message));
            return;
        }
        const uint64_t taskId = isDone ? message.task_done().task_id() : message.infer_task().task_id();
        const int code = isDone ? message.task_done().ret_code() : RawClient::codeOf(message);
        if (isDone) {
            // The wait is recorded at the task-done, whether it succeeded or failed.
            noteWait(slot);
        }
        // A failure is accepted only when failures are allowed, the create answer came first, and
        // both answers name the same task id. The slot is then freed without checking its output.
        if (isDone && code != 0 && plan_.failuresAllowed && slot.created && taskId == slot.taskId) {
            ++outcome_.failed;
            outcome_.lastFailure = code;
            free_.push_back(std::move(it->second));
            busy_.erase(it);
            return;
        }
        // Otherwise a non-zero code, a task id of 0, or a task id different from the one seen
        // earlier is a fault, and the slot stays busy.
        if (code != 0 || taskId == 0 || (slot.taskId != 0 && slot.taskId != taskId)) {
            fault("inference " + std::to_string(slot.n) + ": " + describe(message) + " (task " +
                  std::to_string(slot.taskId) + " so far)");
            return;
        }
        slot.taskId = taskId;
        (isDone ? slot.done : slot.created) = true;
        // Outputs are compared only once both answers are in, whatever order they came in.
        if (!slot.created || !slot.done)
            return;
        const uint8_t* out = slot.output->data();
        if (std::vector<uint8_t>(out, out + slot.output->size()) != slot.expected) {
            // first is the index of the first differing byte; expected {1,2,3} against output
            // {1,9,3} gives 1.
            size_t first = 0;
            while (first < slot.expected.size() && out[first] == slot.expected[first])
                ++first;
            fault("inference " + std::to_string(slot.n) + " (task " + std::to_string(taskId) +
                  "): wrong output from byte " + std::to_string(first) + ": " + std::to_string(out[first]) +
                  " instead of " + std::to_string(slot.expected[first]));
            return;
        }
        ++outcome_.completed;
        free_.push_back(std::move(it->second));
        busy_.erase(it);
    }

    void fault(const std::string& text) { outcome_.faults.push_back(text); }

    void noteWait(const Slot& slot) {
        const auto waited = std::chrono::steady_clock::now() - slot.sentAt;
        outcome_.longestWaitMs = std::max<long long>(
            outcome_.longestWaitMs, std::chrono::duration_cast<std::chrono::milliseconds>(waited).count());
    }

    std::string openText() const {
        int created = 0;
        for (const auto& entry : busy_)
            created += entry.second->created ? 1 : 0;
        return std::to_string(busy_.size()) + " inferences open, " + std::to_string(created) +
               " of them with a create answer";
    }

    // References only: the client, graph and plan must outlive run(), which they do inside
    // runInferences.
    ServiceClient& client_;
    const CreatedGraph& graph_;
    const InferencePlan& plan_;
    InferenceOutcome outcome_;
    std::vector<std::unique_ptr<Slot>> free_;
    std::map<uint64_t, std::unique_ptr<Slot>> busy_;  // by request sequence number
};

}  // namespace

InferenceOutcome runInferences(ServiceClient& client, const CreatedGraph& graph, const InferencePlan& plan) {
    return InferenceRun(client, graph, plan).run();
}

std::vector<InferenceOutcome> inferFromClients(int clients, const GraphSpec& graph, const InferencePlan& plan,
                                               const std::string& namePrefix) {
    // One outcome per client; each thread writes only outcomes[i], at its own index.
    std::vector<InferenceOutcome> outcomes(clients);
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; ++i) {
        // Captures by reference; the joins below keep graph, plan and outcomes alive while the
        // threads use them.
        threads.emplace_back([&, i] {
            ServiceClient c(namePrefix + std::to_string(i));
            // A client that failed to register gets a default CreatedGraph, whose code 1 takes the
            // fault branch below.
            CreatedGraph created = c.ok() ? c.createGraph(graph) : CreatedGraph();
            if (created.code != 0) {
                outcomes[i].faults.push_back("client or graph not made, code " + std::to_string(created.code));
                return;
            }
            outcomes[i] = runInferences(c, created, plan);
        });
    }
    for (auto& t : threads)
        t.join();
    return outcomes;
}

}  // namespace e2e
