#include "protocol/src/vexa_protocol.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "utils/ConnectionBase.h"
#include "utils/ConnectionUDS.h"
#include "utils/Log.h"

namespace vexa {

namespace {

constexpr int kLengthBytes = static_cast<int>(sizeof(int32_t));
constexpr size_t kGraphChunkBytes = 1024 * 1024;
// A thread's frame buffer keeps at most this much between messages.
constexpr size_t kKeptFrameBytes = 64 * 1024;

// An absent header reads as the default instance: type 0.
template <typename Envelope>
VexaMsgType typeOf(const Envelope& envelope) {
    return envelope.base().msg_type();
}

// Up to three descriptors of an infer request, in the order they travel.
struct BufferDescriptors {
    int fds[3] = {-1, -1, -1};
    int count = 0;
};

// Length prefix and body in one buffer, so the frame goes out in one write.
// The message is sized once: serializing reuses the sizes that pass cached.
bool buildFrame(const google::protobuf::MessageLite& message, std::string* frame) {
    const size_t size = message.ByteSizeLong();
    if (size == 0 || size > static_cast<size_t>(kVexaMaxFrameBytes)) {
        LOGE("Error: message of %lu bytes cannot be framed (1 to %d allowed)", size, kVexaMaxFrameBytes);
        return false;
    }
    const int32_t length = static_cast<int32_t>(size);
    frame->resize(kLengthBytes + size);
    std::memcpy(&(*frame)[0], &length, kLengthBytes);
    auto* body = reinterpret_cast<uint8_t*>(&(*frame)[kLengthBytes]);
    if (message.SerializeWithCachedSizesToArray(body) != body + size) {
        LOGE("Error: failed to serialize message of %lu bytes", size);
        return false;
    }
    return true;
}

// A create-graph request must bring its graph bytes; checked before anything
// is written so a refused request leaves nothing on the stream.
bool checkGraphBytes(const VexaMsgReqBase& request) {
    if (!request.has_create_graph()) {
        LOGE("Error: create-graph request without create-graph message");
        return false;
    }
    const VexaMsgReqCreateGraph& graph = request.create_graph();
    if (graph.graph_data_size() == 0 || graph.graph_data_size() > kVexaMaxGraphBytes) {
        LOGE("Error: graph data size %lu out of range (1 to %lu)", graph.graph_data_size(), kVexaMaxGraphBytes);
        return false;
    }
    if (graph.graph_data_addr() == 0) {
        LOGE("Error: graph data address is null (size %lu)", graph.graph_data_size());
        return false;
    }
    return true;
}

// Only each descriptor's number is checked here: whether it is open is asked
// by the call that writes the frame, before its first byte.
bool collectBufferDescriptors(const VexaMsgReqBase& request, BufferDescriptors* out) {
    const VexaMsgReqInferTask& task = request.infer_task();
    const VexaBufferMsg* buffers[] = {&task.input_buffer(), &task.output_buffer(), &task.aux_buffer()};
    for (const VexaBufferMsg* buffer : buffers) {
        if (!vexaPassesDescriptor(*buffer)) {
            continue;
        }
        if (buffer->fd() < 0) {
            LOGE("Error: %s buffer descriptor %d is not an open descriptor",
                 buffer->buffer_type() == VexaBufferMsg::ION_BUFFER ? "ION" : "shared-memory", buffer->fd());
            return false;
        }
        out->fds[out->count++] = buffer->fd();
    }
    return true;
}

// Which buffer of an infer request passes `fd`, for a log line.
const char* bufferPassing(const VexaMsgReqBase& request, int fd) {
    const VexaMsgReqInferTask& task = request.infer_task();
    const struct {
        const char* name;
        const VexaBufferMsg& buffer;
    } buffers[] = {{"input", task.input_buffer()}, {"output", task.output_buffer()}, {"aux", task.aux_buffer()}};
    for (const auto& entry : buffers) {
        if (vexaPassesDescriptor(entry.buffer) && entry.buffer.fd() == fd) {
            return entry.name;
        }
    }
    return "a";
}

void logClosedDescriptor(const VexaMsgReqBase& request, int fd) {
    LOGE("Error: %s buffer's descriptor %d is not open (closed behind the library?): %s [ReqSeq = %ld] is not sent",
         bufferPassing(request, fd), fd, VexaMsgTypeStr(typeOf(request)), request.req_seq_no());
}

void logClosedDescriptor(const VexaMsgRspBase&, int) {}

// What follows a request frame is checked before the frame is written.
bool prepareTrailer(const VexaMsgReqBase& request, BufferDescriptors* descriptors) {
    switch (typeOf(request)) {
        case VEXA_MESSAGE_CREATE_GRAPH_REQ:
            return checkGraphBytes(request);
        case VEXA_MESSAGE_INFER_TASK_REQ:
            return collectBufferDescriptors(request, descriptors);
        default:
            return true;
    }
}

// Nothing follows a response frame.
bool prepareTrailer(const VexaMsgRspBase&, BufferDescriptors*) {
    return true;
}

// The graph bytes after a create-graph request (descriptors leave with their
// frame).
void writeTrailer(IPC::ConnectionBase& connection, const VexaMsgReqBase& request) {
    if (typeOf(request) == VEXA_MESSAGE_CREATE_GRAPH_REQ) {
        const VexaMsgReqCreateGraph& graph = request.create_graph();
        connection.write(reinterpret_cast<const void*>(static_cast<uintptr_t>(graph.graph_data_addr())),
                         static_cast<int>(graph.graph_data_size()));
    }
}

void writeTrailer(IPC::ConnectionBase&, const VexaMsgRspBase&) {}

// Reads one length-prefixed envelope. The length is checked before the body is
// allocated; bytes that do not parse fail the frame.
bool readEnvelope(IPC::ConnectionBase& connection, google::protobuf::MessageLite& message, int32_t maxLength) {
    int32_t length = 0;
    connection.read(&length, kLengthBytes, nullptr);
    if (length <= 0 || length > maxLength) {
        LOGE("Error: frame length %d out of range (1 to %d)", length, maxLength);
        return false;
    }
    // Not zero-filled: pages are only touched as bytes arrive.
    std::unique_ptr<char[]> body(new char[static_cast<size_t>(length)]);
    connection.read(body.get(), length, nullptr);
    if (!message.ParseFromArray(body.get(), length)) {
        LOGE("Error: frame of %d bytes does not parse as %s", length, message.GetTypeName());
        return false;
    }
    return true;
}

// The caller of a failed receive reads errno for the reason; writing the
// log line must not replace it.
void logReceiveFailure(const std::exception& e) {
    const int savedErrno = errno;
    LOGE("%s", e.what());
    errno = savedErrno;
}

// Owns what a request receive has taken from the stream until it succeeds.
class ReceivedResources {
public:
    ~ReceivedResources() {
        if (released_) {
            return;
        }
        std::free(graph_);
        for (int fd : fds_) {
            IPC::ConnectionUDS::closeDescriptor(fd);
        }
    }
    void setGraph(void* graph) { graph_ = graph; }
    void* graph() const { return graph_; }
    void addDescriptor(int fd) { fds_.push_back(fd); }
    void release() { released_ = true; }

private:
    void* graph_ = nullptr;
    std::vector<int> fds_;
    bool released_ = false;
};

// The address is always ours: whatever the peer wrote there is dropped.
bool readGraphBytes(IPC::ConnectionBase& connection, VexaMsgReqBase& request, ReceivedResources& resources) {
    if (!request.has_create_graph()) {
        return true;
    }
    VexaMsgReqCreateGraph* graph = request.mutable_create_graph();
    graph->clear_graph_data_addr();
    const uint64_t size = graph->graph_data_size();
    if (typeOf(request) != VEXA_MESSAGE_CREATE_GRAPH_REQ || size == 0) {
        return true;
    }
    if (size > kVexaMaxGraphBytes) {
        LOGE("Error: graph data size %lu exceeds the limit of %lu bytes", size, kVexaMaxGraphBytes);
        return false;
    }
    // Grown as the bytes arrive: an announced size alone reserves nothing.
    size_t have = 0;
    size_t capacity = 0;
    while (have < size) {
        if (have == capacity) {
            capacity = std::min<size_t>(size, std::max<size_t>(kGraphChunkBytes, capacity * 2));
            void* grown = std::realloc(resources.graph(), capacity);
            if (grown == nullptr) {
                LOGE("Allocate internal buffer for graph data message failed.");
                return false;
            }
            resources.setGraph(grown);
        }
        const size_t piece = std::min(capacity - have, kGraphChunkBytes);
        connection.read(static_cast<char*>(resources.graph()) + have, static_cast<int>(piece), nullptr);
        have += piece;
    }
    graph->set_graph_data_addr(static_cast<uint64_t>(reinterpret_cast<uintptr_t>(resources.graph())));
    return true;
}

void readBufferDescriptors(IPC::ConnectionBase& connection, VexaMsgReqBase& request, ReceivedResources& resources) {
    if (typeOf(request) != VEXA_MESSAGE_INFER_TASK_REQ || !request.has_infer_task()) {
        return;
    }
    VexaMsgReqInferTask* task = request.mutable_infer_task();
    VexaBufferMsg* buffers[] = {
        task->has_input_buffer() ? task->mutable_input_buffer() : nullptr,
        task->has_output_buffer() ? task->mutable_output_buffer() : nullptr,
        task->has_aux_buffer() ? task->mutable_aux_buffer() : nullptr,
    };
    for (VexaBufferMsg* buffer : buffers) {
        if (buffer == nullptr || !vexaPassesDescriptor(*buffer)) {
            continue;
        }
        int fd = -1;
        connection.read(fd);
        resources.addDescriptor(fd);
        buffer->set_fd(fd);
    }
}

// On `own`, the caller's connection, when given: no lookup by id.
template <typename Envelope>
int sendEnvelope(int id, const Envelope& envelope, IPC::ConnectionBase* own = nullptr) {
    const char* name = VexaMsgTypeStr(typeOf(envelope));
    LOGD("<-- Send Msg (fd = %d): %s [ReqSeq = %ld]", id, name, envelope.req_seq_no());
    try {
        IPC::ConnectionPtr pinned;
        IPC::ConnectionBase* connection = own;
        if (connection == nullptr) {
            // A peer that left is normal here: one error line, no report.
            pinned = IPC::ConnectionBase::findConnectionById(id);
            connection = pinned.get();
        }
        if (connection == nullptr) {
            LOGE("Error: no connection %d to send %s on", id, name);
            return -1;
        }
        std::string& frame = vexaFrameBuffer();
        BufferDescriptors descriptors;
        if (!buildFrame(envelope, &frame) || !prepareTrailer(envelope, &descriptors)) {
            vexaTrimFrameBuffer();
            return -1;
        }
        // An infer request and its descriptors leave in one call, so the
        // service's reader mostly finds them all when it wakes.
        connection->writeWithDescriptors(frame.data(), static_cast<int>(frame.size()), descriptors.fds,
                                         descriptors.count);
        vexaTrimFrameBuffer();
        writeTrailer(*connection, envelope);
    } catch (const IPC::DescriptorNotOpen& e) {
        vexaTrimFrameBuffer();
        logClosedDescriptor(envelope, e.fd());
        return kVexaSendDescriptorClosed;
    } catch (const std::exception& e) {
        vexaTrimFrameBuffer();
        LOGE("%s", e.what());
        return -1;
    }
    LOGD("<-- Send Msg (fd = %d): %s [ReqSeq = %ld] DONE", id, name, envelope.req_seq_no());
    return 0;
}

}  // namespace

bool vexaPassesDescriptor(const VexaBufferMsg& buffer) {
    return buffer.buffer_type() == VexaBufferMsg::ION_BUFFER || buffer.buffer_type() == VexaBufferMsg::SHARE_MEMORY;
}

int vexaSendReqMessage(int id, const VexaMsgReqBase& request) {
    return sendEnvelope(id, request) == 0 ? 0 : -1;
}

int vexaSendOwnReqMessage(IPC::ConnectionBase& connection, const VexaMsgReqBase& request) {
    return sendEnvelope(connection.getId(), request, &connection);
}

int vexaSendRspMessage(int id, const VexaMsgRspBase& response) {
    return sendEnvelope(id, response) == 0 ? 0 : -1;
}

int vexaBuildRspFrame(const VexaMsgRspBase& response, std::string* frame) {
    return buildFrame(response, frame) ? 0 : -1;
}

std::string& vexaFrameBuffer() {
    thread_local std::string frame;
    return frame;
}

void vexaTrimFrameBuffer() {
    std::string& frame = vexaFrameBuffer();
    if (frame.capacity() > kKeptFrameBytes) {
        std::string().swap(frame);
    }
}

int vexaReceiveRspMessage(int id, VexaMsgRspBase& response) {
    LOGD("--> Receiving Msg (fd = %d)", id);
    try {
        IPC::ConnectionPtr connection = IPC::ConnectionBase::getConnectionById(id);
        if (!readEnvelope(*connection, response, kVexaMaxFrameBytes)) {
            response.Clear();
            return -1;
        }
    } catch (const std::exception& e) {
        logReceiveFailure(e);
        response.Clear();
        return -1;
    }
    LOGD("--> Received Msg (fd = %d): %s [ReqSeq = %ld]", id, VexaMsgTypeStr(typeOf(response)), response.req_seq_no());
    return 0;
}

int vexaReceiveReqMessage(int id, VexaMsgReqBase& request) {
    LOGD("--> Receiving Msg (fd = %d)", id);
    ReceivedResources resources;
    try {
        IPC::ConnectionPtr connection = IPC::ConnectionBase::getConnectionById(id);
        if (!readEnvelope(*connection, request, kVexaMaxRequestFrameBytes) ||
            !readGraphBytes(*connection, request, resources)) {
            request.Clear();
            return -1;
        }
        readBufferDescriptors(*connection, request, resources);
    } catch (const std::exception& e) {
        logReceiveFailure(e);
        request.Clear();
        return -1;
    }
    resources.release();
    LOGD("--> Received Msg (fd = %d): %s [ReqSeq = %ld]", id, VexaMsgTypeStr(typeOf(request)), request.req_seq_no());
    return 0;
}

const char* VexaMsgTypeStr(VexaMsgType type) {
    static const char* const kNames[] = {
        "VEXA_MESSAGE_REGISTER_REQ",      "VEXA_MESSAGE_REGISTER_RSP",          "VEXA_MESSAGE_UNREGISTER_REQ",
        "VEXA_MESSAGE_UNREGISTER_RSP",    "VEXA_MESSAGE_CREATE_GRAPH_REQ",      "VEXA_MESSAGE_CREATE_GRAPH_RSP",
        "VEXA_MESSAGE_DESTROY_GRAPH_REQ", "VEXA_MESSAGE_DESTROY_GRAPH_RSP",     "VEXA_MESSAGE_INFER_TASK_REQ",
        "VEXA_MESSAGE_INFER_TASK_RSP",    "VEXA_MESSAGE_TASK_DONE_MSG",         "VEXA_MESSAGE_CANCEL_TASK_REQ",
        "VEXA_MESSAGE_CANCEL_TASK_RSP",   "VEXA_MESSAGE_QUERY_BUFFER_SIZE_REQ", "VEXA_MESSAGE_QUERY_BUFFER_SIZE_RSP",
        "VEXA_MESSAGE_QUERY_STATUS_REQ",  "VEXA_MESSAGE_QUERY_STATUS_RSP",      "VEXA_MESSAGE_RESET_DEVICE_REQ",
        "VEXA_MESSAGE_RESET_DEVICE_RSP",
    };
    const int value = static_cast<int>(type);
    if (value < 0 || value >= static_cast<int>(sizeof(kNames) / sizeof(kNames[0]))) {
        return "";
    }
    return kNames[value];
}

}  // namespace vexa
