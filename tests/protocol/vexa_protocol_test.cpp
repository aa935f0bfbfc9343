/*
 * Exercises the framing layer: the vexaSend and vexaReceive functions for requests and responses
 * over a ConnectionPair, whose client and service ends are reached by id or by connection object.
 * Table builders produce one message per request and response type; these are sent, received and
 * compared through canonical, a deterministic serialization. A frame is a host-order 4-byte length
 * followed by the serialized envelope. A create-graph request is followed by its graph bytes, and
 * an infer task's ION and shared-memory buffers travel as passed descriptors whose new numbers the
 * receiver writes into the fd fields. Further tests check refused sends, malformed or truncated
 * input, a closed peer, and type names for logs.
 */
#include "protocol/src/vexa_protocol.h"

#include <gtest/gtest.h>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/common/OwnSystemCalls.h"
#include "tests/protocol/support/ConnectionPair.h"
#include "protocol/VexaError.h"

using namespace vexa;
using vexa_test::ConnectionPair;
using vexa_test::OwnSystemCalls;

namespace {

// Field-by-field equality: same deterministic bytes.
std::string canonical(const google::protobuf::MessageLite& message) {
    std::string out;
    message.ByteSizeLong();  // fills the cached sizes used below
    {
        google::protobuf::io::StringOutputStream stream(&out);
        google::protobuf::io::CodedOutputStream coded(&stream);
        // Deterministic mode writes map entries in key order, so graph_tag_map gives the same
        // bytes whatever order its entries were inserted in.
        coded.SetSerializationDeterministic(true);
        message.SerializeWithCachedSizes(&coded);
    }
    return out;
}

// Sets every envelope field the round-trip tests compare, including the spare strings and
// need_response, with client 42 and sequence 7.
void setBase(VexaMsgReqBase& request, VexaMsgType type) {
    request.mutable_base()->set_msg_type(type);
    request.mutable_base()->set_client_id(42);
    request.mutable_base()->set_spare_string_3("s3");
    request.mutable_base()->set_spare_string_4("s4");
    request.set_req_seq_no(7);
    request.set_need_response(true);
}

// The signed code is stored through a uint32 cast, as ret_code is unsigned. rsp_seq_no is set to 0
// explicitly, so a set zero must survive the round trip.
void setBase(VexaMsgRspBase& response, VexaMsgType type, int32_t code) {
    response.mutable_base()->set_msg_type(type);
    response.mutable_base()->set_client_id(42);
    response.set_req_seq_no(7);
    response.set_rsp_seq_no(0);
    response.set_ret_code(static_cast<uint32_t>(code));
}

// Size 4096 and flag false are fixed. Callers choose type, descriptor and name, and change
// aux_type or flag afterwards where a case needs them.
void fillBuffer(VexaBufferMsg* buffer, VexaBufferMsg::MemType type, int fd, const char* name) {
    buffer->set_buffer_type(type);
    buffer->set_aux_type(VexaBufferMsg::AUX_INFO_NONE);
    buffer->set_shm_name(name);
    buffer->set_fd(fd);
    buffer->set_size(4096);
    buffer->set_flag(false);
}

// Carries negative numbers (subclass -1, interval -10), a map value above INT32_MAX, and two map
// keys, so canonical's key ordering matters in the comparison.
void fillGroup(VexaMsgReqGroupDevice* group) {
    group->set_group_tag("17");
    group->set_device_num(2);
    group->set_subclass(-1);
    (*group->mutable_graph_tag_map())["a"] = 1;
    (*group->mutable_graph_tag_map())["b"] = 4000000000u;
    group->set_stream_device_number(1);
    group->set_bypass_device_number(2);
    group->set_sgad_device_number(3);
    group->set_use_sgad_by_default(true);
    group->set_device_schedule_interval(-10);
    group->set_max_graph_per_device(4);
    group->set_max_cycle_switch_out(5);
    group->set_max_task_number_switch_out(6);
}

// Puts at least one element into each list, plus device_group_id as all ones, so this is the
// response the build-frame test takes as the largest.
VexaMsgRspQueryStatus makeStatus() {
    VexaMsgRspQueryStatus status;
    status.set_query_type(3);
    status.set_service_fps(12.5f);
    status.set_max_waiting_req_num(3000);
    status.add_device_name("dev0");
    status.add_device_fps(1.5f);
    GraphLoadInfo* load = status.add_graph_load_info();
    load->add_graph_name("g");
    load->add_load_time(1700000000000ull);
    load->add_run_time(5);
    load->add_fps(2.0f);
    load->add_inference_num(9);
    load->add_runtime_priority(-2);
    status.add_device_thermal(40.0f);
    status.add_device_id(3);
    status.add_device_subclass(1);
    status.add_device_utilization(0.5f);
    status.add_device_memory_used(10);
    status.add_device_memory_total(20);
    status.add_device_tag("dt");
    status.add_graph_tag("gt");
    status.add_stream_id("s");
    status.add_graph_name("g");
    status.add_graph_id(5);
    status.add_graph_fps_in(1.0f);
    status.add_graph_fps_out(1.0f);
    status.add_graph_waiting_req(0);
    status.add_graph_running_device_num(1);
    status.add_client_name("c");
    status.add_client_fps(3.0f);
    status.set_device_total(4);
    status.set_device_in_group(1);
    status.add_device_group_id(static_cast<uint32_t>(-1));
    return status;
}

// Requests whose frame carries nothing after it.
struct RequestCase {
    // name labels failures through SCOPED_TRACE; build fills a default-constructed message.
    const char* name;
    std::function<void(VexaMsgReqBase&)> build;
};

// Tests below pick cases by index ([0] register, [1] unregister, [2] destroy_graph, [8]
// group_device), so inserting or reordering entries changes what those tests send.
std::vector<RequestCase> requestCases() {
    return {
        {"register",
         [](VexaMsgReqBase& r) {
             setBase(r, VEXA_MESSAGE_REGISTER_REQ);
             // need_response from setBase sits on the request and stays. The envelope is replaced
             // by one holding only the message type, and the sequence is 0, so a register carries
             // no client id.
             r.clear_base();
             r.mutable_base()->set_msg_type(VEXA_MESSAGE_REGISTER_REQ);
             r.set_req_seq_no(0);
             r.mutable_register_()->set_client_name("client");
             r.mutable_register_()->set_api_major_version(2);
             r.mutable_register_()->set_api_minor_version(0);
         }},
        {"unregister", [](VexaMsgReqBase& r) { setBase(r, VEXA_MESSAGE_UNREGISTER_REQ); }},
        {"destroy_graph",
         [](VexaMsgReqBase& r) {
             setBase(r, VEXA_MESSAGE_DESTROY_GRAPH_REQ);
             r.mutable_destroy_graph()->set_graph_id(99);
             r.mutable_destroy_graph()->set_device_tag("tag");
         }},
        // Buffers that pass descriptors: see the infer-task tests below.
        {"infer_task_without_memory",
         [](VexaMsgReqBase& r) {
             setBase(r, VEXA_MESSAGE_INFER_TASK_REQ);
             r.mutable_infer_task()->set_graph_id(3);
             // Buffers of type NONE with fd 0 pass no descriptor. The received fd fields must stay
             // 0, since the round-trip test compares them unchanged.
             fillBuffer(r.mutable_infer_task()->mutable_input_buffer(), VexaBufferMsg::NONE, 0, "/in");
             fillBuffer(r.mutable_infer_task()->mutable_output_buffer(), VexaBufferMsg::NONE, 0, "/out");
         }},
        {"cancel_task",
         [](VexaMsgReqBase& r) {
             setBase(r, VEXA_MESSAGE_CANCEL_TASK_REQ);
             r.mutable_cancel_task()->set_task_id(12);
         }},
        {"query_buffer_size",
         [](VexaMsgReqBase& r) {
             setBase(r, VEXA_MESSAGE_QUERY_BUFFER_SIZE_REQ);
             r.mutable_query_buffer_size()->set_graph_id(12);
         }},
        {"query_status",
         [](VexaMsgReqBase& r) {
             setBase(r, VEXA_MESSAGE_QUERY_STATUS_REQ);
             r.mutable_query_status()->set_query_type(15);
         }},
        {"reset_device",
         [](VexaMsgReqBase& r) {
             setBase(r, VEXA_MESSAGE_RESET_DEVICE_REQ);
             r.mutable_reset_device()->set_device_id(57005);
             r.mutable_reset_device()->set_reset_all_devices(1);
         }},
        {"group_device",
         [](VexaMsgReqBase& r) {
             setBase(r, VEXA_MESSAGE_GROUP_DEVICE_REQ);
             fillGroup(r.mutable_group_device());
         }},
        {"ungroup_device",
         [](VexaMsgReqBase& r) {
             setBase(r, VEXA_MESSAGE_UNGROUP_DEVICE_REQ);
             r.mutable_ungroup_device()->set_group_tag("17");
         }},
    };
}

struct ResponseCase {
    const char* name;
    std::function<void(VexaMsgRspBase&)> build;
};

// Tests below also pick response cases by index: [9] is query_status.
std::vector<ResponseCase> responseCases() {
    return {
        {"register", [](VexaMsgRspBase& r) { setBase(r, VEXA_MESSAGE_REGISTER_RSP, 0); }},
        {"register_refused",
         [](VexaMsgRspBase& r) {
             setBase(r, VEXA_MESSAGE_REGISTER_RSP, VEXA_ERROR_EMPTY_CLIENT_NAME);
             // A refused register answers with client id 0 along with the error code.
             r.mutable_base()->set_client_id(0);
         }},
        {"unregister", [](VexaMsgRspBase& r) { setBase(r, VEXA_MESSAGE_UNREGISTER_RSP, VEXA_ERROR_INVALID_CLIENT); }},
        {"create_graph",
         [](VexaMsgRspBase& r) {
             setBase(r, VEXA_MESSAGE_CREATE_GRAPH_RSP, 0);
             VexaMsgRspCreateGraph* g = r.mutable_create_graph();
             g->set_graph_id(1);
             g->set_input_buffer_size(2);
             g->set_output_buffer_size(3);
             g->set_debug_buffer_size(4);
             g->set_timetaken_buffer_size(5);
             g->set_thermal_buffer_size(6);
         }},
        {"destroy_graph", [](VexaMsgRspBase& r) { setBase(r, VEXA_MESSAGE_DESTROY_GRAPH_RSP, VEXA_ERROR_NO_RIGHTS); }},
        {"infer_task",
         [](VexaMsgRspBase& r) {
             setBase(r, VEXA_MESSAGE_INFER_TASK_RSP, 0);
             r.mutable_infer_task()->set_task_id(77);
         }},
        {"task_done",
         [](VexaMsgRspBase& r) {
             // Built without setBase: the task-done envelope carries only its type, as the schema
             // test expects, and the results sit inside task_done.
             r.mutable_base()->set_msg_type(VEXA_MESSAGE_TASK_DONE_MSG);
             VexaMsgRspTaskDone* d = r.mutable_task_done();
             d->set_req_seq_no(7);
             d->set_evt_seq_no(0);
             d->set_ret_code(VEXA_ERROR_MAP_AUX_FAILED);
             d->set_task_id(77);
             d->set_task_status(VEXA_ERROR_MAP_AUX_FAILED);
         }},
        {"cancel_task",
         [](VexaMsgRspBase& r) {
             setBase(r, VEXA_MESSAGE_CANCEL_TASK_RSP, 0);
             r.mutable_cancel_task()->set_task_id(77);
             r.mutable_cancel_task()->set_canceled(true);
         }},
        {"query_buffer_size",
         [](VexaMsgRspBase& r) {
             setBase(r, VEXA_MESSAGE_QUERY_BUFFER_SIZE_RSP, 0);
             r.mutable_query_buffer_size()->set_graph_id(1);
             r.mutable_query_buffer_size()->set_output_buffer_size(100);
             r.mutable_query_buffer_size()->set_aux_buffer_size(200);
         }},
        {"query_status",
         [](VexaMsgRspBase& r) {
             setBase(r, VEXA_MESSAGE_QUERY_STATUS_RSP, 0);
             *r.mutable_query_status() = makeStatus();
         }},
        {"reset_device",
         [](VexaMsgRspBase& r) {
             // A code of -6 checks that the unsigned ret_code field gives back the sign after the
             // int32 cast.
             setBase(r, VEXA_MESSAGE_RESET_DEVICE_RSP, -6);
             r.mutable_reset_device()->set_device_id(3);
             r.mutable_reset_device()->set_reset_all_devices(0);
         }},
        {"group_device",
         [](VexaMsgRspBase& r) { setBase(r, VEXA_MESSAGE_GROUP_DEVICE_RSP, VEXA_ERROR_NOT_ENOUGH_DEVICE); }},
        {"ungroup_device",
         [](VexaMsgRspBase& r) { setBase(r, VEXA_MESSAGE_UNGROUP_DEVICE_RSP, VEXA_ERROR_GROUP_DEVICE_IN_USE); }},
    };
}

// The receiver's descriptor is a duplicate of the sender's.
using vexa_test::sameFile;

// Raw bytes on the client end, for malformed input.
void writeRaw(ConnectionPair& pair, const void* data, int size) {
    // Goes straight to the client end, past the framing functions, so the service can be handed
    // bytes that no vexaSend call would produce.
    pair.client().write(data, size);
}

// The length is written in host byte order, as the frame layout has it.
void writeLength(ConnectionPair& pair, int32_t length) {
    writeRaw(pair, &length, sizeof(length));
}

// Bytes waiting on the service end, without blocking.
int pendingBytes(ConnectionPair& pair) {
    // Reads at most 256 bytes and throws them away, so it serves only to show the stream is empty;
    // the count it reports stops at 256.
    char buffer[256];
    int count = 0;
    pair.service().read(buffer, sizeof(buffer), &count);
    return count;
}

class FramingTest : public ::testing::Test {
protected:
    ConnectionPair pair_;
};

TEST_F(FramingTest, EveryRequestTypeRoundTripsWithAllFields) {
    // Sending a whole message before reading it on one thread works while each frame fits into the
    // socket's buffer; the 3 MiB graph test below needs a second thread instead.
    for (const RequestCase& c : requestCases()) {
        SCOPED_TRACE(c.name);
        VexaMsgReqBase sent;
        c.build(sent);
        ASSERT_EQ(0, vexaSendReqMessage(pair_.clientId(), sent));
        VexaMsgReqBase received;
        ASSERT_EQ(0, vexaReceiveReqMessage(pair_.serviceId(), received));
        EXPECT_EQ(canonical(sent), canonical(received));
    }
}

TEST_F(FramingTest, EveryResponseTypeRoundTripsWithAllFields) {
    for (const ResponseCase& c : responseCases()) {
        SCOPED_TRACE(c.name);
        VexaMsgRspBase sent;
        c.build(sent);
        ASSERT_EQ(0, vexaSendRspMessage(pair_.serviceId(), sent));
        VexaMsgRspBase received;
        ASSERT_EQ(0, vexaReceiveRspMessage(pair_.clientId(), received));
        EXPECT_EQ(canonical(sent), canonical(received));
        // Compared as int32, so a negative code such as reset_device's -6 matches only if it comes
        // back with its sign.
        EXPECT_EQ(static_cast<int32_t>(sent.ret_code()), static_cast<int32_t>(received.ret_code()));
    }
}

TEST_F(FramingTest, BuiltResponseFrameIsWhatSendWrites) {
    VexaMsgRspBase response;
    responseCases()[9].build(response);  // query status: the largest
    std::string frame;
    // vexaBuildRspFrame fills frame with one whole frame, and the send must write exactly those
    // bytes and no more.
    ASSERT_EQ(0, vexaBuildRspFrame(response, &frame));
    ASSERT_EQ(0, vexaSendRspMessage(pair_.serviceId(), response));
    std::string sent(frame.size(), '\0');
    pair_.client().read(&sent[0], static_cast<int>(sent.size()), nullptr);
    EXPECT_EQ(frame, sent);
    char more[16];
    // count starts at -1, so a read that never sets it fails the check instead of passing as 0.
    int count = -1;
    pair_.client().read(more, sizeof(more), &count);
    EXPECT_EQ(0, count) << "nothing beyond the frame";
    // An empty response cannot be built into a frame, just as the send refuses it in
    // EmptyEnvelopeCannotBeFramed.
    EXPECT_EQ(-1, vexaBuildRspFrame(VexaMsgRspBase(), &frame));
}

TEST_F(FramingTest, CreateGraphCarriesGraphBytesIntoServiceBuffer) {
    // Larger than a socket buffer, so sender and receiver must overlap.
    std::vector<char> graph(3 * 1024 * 1024 + 17);
    // Each byte is i*31+7 truncated to char. A byte dropped or doubled shifts everything after it
    // and makes memcmp differ.
    for (size_t i = 0; i < graph.size(); ++i) {
        graph[i] = static_cast<char>(i * 31 + 7);
    }
    VexaMsgReqBase sent;
    setBase(sent, VEXA_MESSAGE_CREATE_GRAPH_REQ);
    VexaMsgReqCreateGraph* g = sent.mutable_create_graph();
    g->set_subclass(3);
    g->set_graph_name("Graph-1");
    g->set_group_tag("grp");
    g->set_graph_tag("gt");
    g->set_stream_id("1");
    g->set_device_tag("dt");
    g->set_bind_device(true);
    g->set_runtime_priority(-3);
    g->set_update_runtime_priority(false);
    g->set_graph_path("/nowhere");
    // The sender gives the graph by address and size; the bytes themselves follow the frame on the
    // stream.
    g->set_graph_data_addr(reinterpret_cast<uintptr_t>(graph.data()));
    g->set_graph_data_size(graph.size());
    g->set_expect_devices(0);
    g->set_use_sgad(true);

    // -2 is neither success (0) nor failure (-1), so a sender that never ran fails the check.
    int sendResult = -2;
    // The send runs in its own thread because 3 MiB cannot leave until the receiver drains the
    // socket.
    std::thread sender([&] { sendResult = vexaSendReqMessage(pair_.clientId(), sent); });
    VexaMsgReqBase received;
    const int receiveResult = vexaReceiveReqMessage(pair_.serviceId(), received);
    sender.join();
    ASSERT_EQ(0, sendResult);
    ASSERT_EQ(0, receiveResult);

    const VexaMsgReqCreateGraph& r = received.create_graph();
    ASSERT_TRUE(r.has_graph_data_addr());
    // The receiver puts the address of its own copy into graph_data_addr. It must differ from the
    // sender's buffer and hold the same bytes.
    void* copy = reinterpret_cast<void*>(static_cast<uintptr_t>(r.graph_data_addr()));
    EXPECT_NE(static_cast<const void*>(graph.data()), copy);
    EXPECT_EQ(0, std::memcmp(graph.data(), copy, graph.size()));
    // Apart from that address, the received message must equal the sent one.
    VexaMsgReqBase expected = sent;
    expected.mutable_create_graph()->set_graph_data_addr(r.graph_data_addr());
    EXPECT_EQ(canonical(expected), canonical(received));
    // The received copy belongs to the caller, which releases it with std::free.
    std::free(copy);
    // No graph bytes are left behind on the stream.
    EXPECT_EQ(0, pendingBytes(pair_));
}

// ION buffers and shared-memory segments alike pass their descriptors, so
// the service never opens a client's memory by name.
TEST_F(FramingTest, InferTaskPassesOneDescriptorPerIonOrSharedMemoryBufferInOrder) {
    // Each buffer needs an open descriptor of its own. Pipe ends serve, and sameFile tells whether
    // a received number refers to the same pipe end.
    int input[2];
    int output[2];
    int aux[2];
    ASSERT_EQ(0, ::pipe(input));
    ASSERT_EQ(0, ::pipe(output));
    ASSERT_EQ(0, ::pipe(aux));
    VexaMsgReqBase sent;
    setBase(sent, VEXA_MESSAGE_INFER_TASK_REQ);
    VexaMsgReqInferTask* task = sent.mutable_infer_task();
    task->set_graph_id(5);
    fillBuffer(task->mutable_input_buffer(), VexaBufferMsg::ION_BUFFER, input[0], "");
    fillBuffer(task->mutable_output_buffer(), VexaBufferMsg::SHARE_MEMORY, output[1], "/out");
    fillBuffer(task->mutable_aux_buffer(), VexaBufferMsg::ION_BUFFER, aux[1], "");
    // The aux buffer also differs in aux_type and flag, so those fields are compared through the
    // round trip too.
    task->mutable_aux_buffer()->set_aux_type(VexaBufferMsg::AUX_ALL_INFO);
    task->mutable_aux_buffer()->set_flag(true);

    ASSERT_EQ(0, vexaSendReqMessage(pair_.clientId(), sent));
    VexaMsgReqBase received;
    ASSERT_EQ(0, vexaReceiveReqMessage(pair_.serviceId(), received));

    const VexaMsgReqInferTask& r = received.infer_task();
    const int inputFd = r.input_buffer().fd();
    const int outputFd = r.output_buffer().fd();
    const int auxFd = r.aux_buffer().fd();
    EXPECT_TRUE(sameFile(input[0], inputFd));
    EXPECT_TRUE(sameFile(output[1], outputFd));
    EXPECT_TRUE(sameFile(aux[1], auxFd));
    // The receiver gets new numbers in its own descriptor table, not the numbers the sender wrote.
    EXPECT_NE(input[0], inputFd);
    EXPECT_NE(output[1], outputFd) << "the segment's descriptor is passed, not its sender's number";
    // The passed shared-memory descriptor arrives with close-on-exec set.
    EXPECT_EQ(FD_CLOEXEC, ::fcntl(outputFd, F_GETFD) & FD_CLOEXEC);
    // Only the three fd fields may differ between sent and received.
    VexaMsgReqBase expected = sent;
    expected.mutable_infer_task()->mutable_input_buffer()->set_fd(inputFd);
    expected.mutable_infer_task()->mutable_output_buffer()->set_fd(outputFd);
    expected.mutable_infer_task()->mutable_aux_buffer()->set_fd(auxFd);
    EXPECT_EQ(canonical(expected), canonical(received));
    // Closes both the received duplicates and the pipes' own ends.
    for (int fd : {inputFd, outputFd, auxFd, input[0], input[1], output[0], output[1], aux[0], aux[1]}) {
        ::close(fd);
    }
}

// An infer request and its descriptor messages leave in one system call, so
// the reader is not woken for the frame and again for each descriptor; each
// descriptor still travels in its own message, in order. Whether the
// descriptors are open is asked within that call, by id and on the caller's
// own connection alike (asked apart it was two calls more).
TEST_F(FramingTest, InferTaskAndItsDescriptorsLeaveInOneSystemCall) {
    constexpr int kRequests = 20;
    int input[2];
    int output[2];
    ASSERT_EQ(0, ::pipe(input));
    ASSERT_EQ(0, ::pipe(output));
    VexaMsgReqBase sent;
    setBase(sent, VEXA_MESSAGE_INFER_TASK_REQ);
    VexaMsgReqInferTask* task = sent.mutable_infer_task();
    task->set_graph_id(5);
    fillBuffer(task->mutable_input_buffer(), VexaBufferMsg::ION_BUFFER, input[0], "");
    fillBuffer(task->mutable_output_buffer(), VexaBufferMsg::ION_BUFFER, output[1], "");
    struct Case {
        const char* name;
        std::function<int()> send;
        // callsPerRequest is how many system calls a send may spend per request in that case.
        long callsPerRequest;
    };
    const Case cases[] = {
        {"by id", [&] { return vexaSendReqMessage(pair_.clientId(), sent); }, 1},
        {"own connection", [&] { return vexaSendOwnReqMessage(pair_.client(), sent); }, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        long calls = -1;
        {
            // A counter fd below zero means the count cannot be taken here, and the test is
            // skipped rather than failed.
            OwnSystemCalls counter;
            if (counter.fd < 0) {
                GTEST_SKIP() << "no system call count for a thread here";
            }
            counter.start();
            // All 20 requests are sent before any is read, so their frames and descriptors must
            // fit into the socket together.
            for (int i = 0; i < kRequests; ++i) {
                ASSERT_EQ(0, c.send());
            }
            calls = counter.stop();
        }
        // Two more per request when the frame and each descriptor went apart;
        // room for a few of the counter's and a sanitizer's own.
        EXPECT_LT(calls, kRequests * (c.callsPerRequest + 1));
        // Reading back checks that each request still arrives with both descriptors in order. The
        // received duplicates are closed so 40 descriptors do not pile up.
        for (int i = 0; i < kRequests; ++i) {
            SCOPED_TRACE(i);
            VexaMsgReqBase received;
            ASSERT_EQ(0, vexaReceiveReqMessage(pair_.serviceId(), received));
            const int inputFd = received.infer_task().input_buffer().fd();
            const int outputFd = received.infer_task().output_buffer().fd();
            EXPECT_TRUE(sameFile(input[0], inputFd));
            EXPECT_TRUE(sameFile(output[1], outputFd));
            ::close(inputFd);
            ::close(outputFd);
        }
        // The stream must be empty after each case, so the second case starts clean.
        EXPECT_EQ(0, pendingBytes(pair_));
    }
    for (int fd : {input[0], input[1], output[0], output[1]}) {
        ::close(fd);
    }
}

// A socket too full to take the request at once: the frame and its
// descriptors wait for room and still arrive whole and in order, behind what
// the socket held.
TEST_F(FramingTest, InferTaskWaitsForRoomInAFullSocketAndArrivesWhole) {
    int input[2];
    ASSERT_EQ(0, ::pipe(input));
    VexaMsgReqBase sent;
    setBase(sent, VEXA_MESSAGE_INFER_TASK_REQ);
    fillBuffer(sent.mutable_infer_task()->mutable_input_buffer(), VexaBufferMsg::ION_BUFFER, input[0], "");
    fillBuffer(sent.mutable_infer_task()->mutable_output_buffer(), VexaBufferMsg::NONE, 0, "/out");
    const std::vector<char> filler(4096, 'f');
    long filled = 0;
    // writeSome takes what the socket has room for and returns 0 or less once it is full. The loop
    // counts every byte so the reader can drain exactly that much.
    for (int n; (n = pair_.client().writeSome(filler.data(), static_cast<int>(filler.size()))) > 0;) {
        filled += n;
    }
    ASSERT_GT(filled, 0);
    int sendResult = -2;
    // The send has to wait for room, so it runs in its own thread while this one drains the
    // filler.
    std::thread sender([&] { sendResult = vexaSendReqMessage(pair_.clientId(), sent); });
    std::vector<char> drained(static_cast<size_t>(filled));
    // Draining exactly filled bytes reaches the start of the request frame, which must follow the
    // filler with nothing lost or mixed in.
    pair_.service().read(drained.data(), static_cast<int>(filled), nullptr);
    VexaMsgReqBase received;
    const int receiveResult = vexaReceiveReqMessage(pair_.serviceId(), received);
    sender.join();
    ASSERT_EQ(0, sendResult);
    ASSERT_EQ(0, receiveResult);
    const int inputFd = received.infer_task().input_buffer().fd();
    EXPECT_TRUE(sameFile(input[0], inputFd));
    VexaMsgReqBase expected = sent;
    expected.mutable_infer_task()->mutable_input_buffer()->set_fd(inputFd);
    EXPECT_EQ(canonical(expected), canonical(received));
    EXPECT_EQ(0, pendingBytes(pair_));
    for (int fd : {inputFd, input[0], input[1]}) {
        ::close(fd);
    }
}

TEST_F(FramingTest, FramesFollowEachOtherWithoutGaps) {
    VexaMsgReqBase first;
    // destroy_graph then group_device; each is read whole from a stream that holds both.
    requestCases()[2].build(first);
    VexaMsgReqBase second;
    requestCases()[8].build(second);
    ASSERT_EQ(0, vexaSendReqMessage(pair_.clientId(), first));
    ASSERT_EQ(0, vexaSendReqMessage(pair_.clientId(), second));
    VexaMsgReqBase a;
    VexaMsgReqBase b;
    ASSERT_EQ(0, vexaReceiveReqMessage(pair_.serviceId(), a));
    ASSERT_EQ(0, vexaReceiveReqMessage(pair_.serviceId(), b));
    EXPECT_EQ(canonical(first), canonical(a));
    EXPECT_EQ(canonical(second), canonical(b));
}

// Frame layout: 4-byte host-order length, then exactly that many bytes.
TEST_F(FramingTest, FrameIsLengthPrefixedSerializedEnvelope) {
    VexaMsgReqBase sent;
    // The register request has no descriptors or graph bytes after its frame.
    requestCases()[0].build(sent);
    ASSERT_EQ(0, vexaSendReqMessage(pair_.clientId(), sent));
    const std::string body = sent.SerializeAsString();
    int32_t length = 0;
    pair_.service().read(&length, sizeof(length), nullptr);
    // The 4-byte prefix must equal the size of SerializeAsString's output for the same message,
    // and exactly that many bytes follow.
    ASSERT_EQ(static_cast<int32_t>(body.size()), length);
    std::string got(static_cast<size_t>(length), '\0');
    pair_.service().read(&got[0], length, nullptr);
    EXPECT_EQ(body, got);
    EXPECT_EQ(0, pendingBytes(pair_));
}

// --- Refusals on the sending side leave nothing on the stream.

TEST_F(FramingTest, CreateGraphWithoutGraphBytesIsRefusedBeforeWriting) {
    // Each case starts from a valid create-graph request pointing at a 16-byte buffer and breaks
    // one thing. The send must return -1 and write nothing.
    std::vector<char> graph(16, 'g');
    struct Case {
        const char* name;
        std::function<void(VexaMsgReqBase&)> tweak;
    } cases[] = {
        {"no member", [](VexaMsgReqBase& r) { r.clear_msg(); }},
        {"size zero", [](VexaMsgReqBase& r) { r.mutable_create_graph()->set_graph_data_size(0); }},
        {"null address", [](VexaMsgReqBase& r) { r.mutable_create_graph()->set_graph_data_addr(0); }},
        {"above limit",
         [](VexaMsgReqBase& r) { r.mutable_create_graph()->set_graph_data_size(kVexaMaxGraphBytes + 1); }},
        {"2 GiB", [](VexaMsgReqBase& r) { r.mutable_create_graph()->set_graph_data_size(2147483648ull); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VexaMsgReqBase request;
        setBase(request, VEXA_MESSAGE_CREATE_GRAPH_REQ);
        request.mutable_create_graph()->set_graph_data_addr(reinterpret_cast<uintptr_t>(graph.data()));
        request.mutable_create_graph()->set_graph_data_size(graph.size());
        c.tweak(request);
        EXPECT_EQ(-1, vexaSendReqMessage(pair_.clientId(), request));
        EXPECT_EQ(0, pendingBytes(pair_));
    }
}

TEST_F(FramingTest, InferTaskWithBadDescriptorIsRefusedBeforeWriting) {
    int pipeFds[2];
    ASSERT_EQ(0, ::pipe(pipeFds));
    // The closed end's number is kept so the send gets a descriptor that is no longer open; -1 is
    // the other bad value.
    const int closedFd = pipeFds[1];
    ::close(closedFd);
    for (int badFd : {-1, closedFd}) {
        SCOPED_TRACE(badFd);
        VexaMsgReqBase request;
        setBase(request, VEXA_MESSAGE_INFER_TASK_REQ);
        fillBuffer(request.mutable_infer_task()->mutable_input_buffer(), VexaBufferMsg::ION_BUFFER, pipeFds[0], "");
        fillBuffer(request.mutable_infer_task()->mutable_output_buffer(), VexaBufferMsg::ION_BUFFER, badFd, "");
        EXPECT_EQ(-1, vexaSendReqMessage(pair_.clientId(), request));
        EXPECT_EQ(0, pendingBytes(pair_));
    }
    ::close(pipeFds[0]);
}

// A descriptor closed behind the sender (in any of the three places) is
// found before the first byte leaves: nothing is written, the caller learns
// which descriptor it was, and the connection stays in step, so the next
// request goes through and is read whole. Frames too long to leave in one
// piece with their descriptors are checked the same way.
TEST_F(FramingTest, RequestWithAClosedDescriptorIsRefusedBeforeWritingAndTheStreamStaysInStep) {
    int pipeFds[2];
    ASSERT_EQ(0, ::pipe(pipeFds));
    enum Place { kInput, kOutput, kAux };
    struct Case {
        const char* name;
        Place place;
        bool longFrame;
        bool byId;
    };
    const Case cases[] = {
        {"input", kInput, false, false},
        {"output", kOutput, false, false},
        {"aux", kAux, false, false},
        {"output, long frame", kOutput, true, false},
        {"output, by id", kOutput, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VexaMsgReqBase good;
        setBase(good, VEXA_MESSAGE_INFER_TASK_REQ);
        VexaMsgReqInferTask* task = good.mutable_infer_task();
        fillBuffer(task->mutable_input_buffer(), VexaBufferMsg::ION_BUFFER, pipeFds[0], "");
        fillBuffer(task->mutable_output_buffer(), VexaBufferMsg::ION_BUFFER, pipeFds[1], "");
        fillBuffer(task->mutable_aux_buffer(), VexaBufferMsg::ION_BUFFER, pipeFds[0], "");
        if (c.longFrame) {
            // A 4096-character shm_name makes the frame long, the case the comment above names as
            // too long to leave in one piece with its descriptors.
            task->mutable_input_buffer()->set_shm_name(std::string(4096, 'n'));
        }
        // Captured first: the capture opens descriptors of its own, which
        // must not take the closed one's number.
        testing::internal::CaptureStdout();
        int closing[2];
        ASSERT_EQ(0, ::pipe(closing));
        // closedFd is a number just freed by close. Nothing else is opened before the send, so it
        // stays unused.
        const int closedFd = closing[1];
        ::close(closing[1]);
        VexaMsgReqBase bad = good;
        VexaMsgReqInferTask* badTask = bad.mutable_infer_task();
        VexaBufferMsg* places[] = {badTask->mutable_input_buffer(), badTask->mutable_output_buffer(),
                                   badTask->mutable_aux_buffer()};
        places[c.place]->set_fd(closedFd);
        // By id the send reports -1. On the caller's own connection it returns
        // kVexaSendDescriptorClosed, which tells this failure apart from others.
        const int expected = c.byId ? -1 : kVexaSendDescriptorClosed;
        const int rc = c.byId ? vexaSendReqMessage(pair_.clientId(), bad) : vexaSendOwnReqMessage(pair_.client(), bad);
        const std::string log = testing::internal::GetCapturedStdout();
        ::close(closing[0]);
        EXPECT_EQ(expected, rc);
        const char* names[] = {"input", "output", "aux"};
        // The log must name the buffer and the number, as in "output buffer's descriptor 7" when 7
        // was the closed one.
        EXPECT_NE(std::string::npos,
                  log.find(std::string(names[c.place]) + " buffer's descriptor " + std::to_string(closedFd)))
            << log;
        EXPECT_EQ(0, pendingBytes(pair_));
        // The good request sent right after must arrive with its own sequence number and all three
        // descriptors, so the refused one left no partial frame.
        ASSERT_EQ(0, vexaSendOwnReqMessage(pair_.client(), good));
        VexaMsgReqBase received;
        ASSERT_EQ(0, vexaReceiveReqMessage(pair_.serviceId(), received));
        EXPECT_EQ(good.req_seq_no(), received.req_seq_no());
        const VexaMsgReqInferTask& got = received.infer_task();
        EXPECT_TRUE(sameFile(pipeFds[0], got.input_buffer().fd()));
        EXPECT_TRUE(sameFile(pipeFds[1], got.output_buffer().fd()));
        EXPECT_TRUE(sameFile(pipeFds[0], got.aux_buffer().fd()));
        for (int fd : {got.input_buffer().fd(), got.output_buffer().fd(), got.aux_buffer().fd()}) {
            ::close(fd);
        }
        EXPECT_EQ(0, pendingBytes(pair_));
    }
    // A negative number is refused as before, and leaves nothing either.
    VexaMsgReqBase negative;
    setBase(negative, VEXA_MESSAGE_INFER_TASK_REQ);
    fillBuffer(negative.mutable_infer_task()->mutable_input_buffer(), VexaBufferMsg::ION_BUFFER, -1, "");
    EXPECT_EQ(-1, vexaSendOwnReqMessage(pair_.client(), negative));
    EXPECT_EQ(0, pendingBytes(pair_));
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
}

TEST_F(FramingTest, EmptyEnvelopeCannotBeFramed) {
    EXPECT_EQ(-1, vexaSendRspMessage(pair_.serviceId(), VexaMsgRspBase()));
    EXPECT_EQ(-1, vexaSendReqMessage(pair_.clientId(), VexaMsgReqBase()));
    EXPECT_EQ(0, pendingBytes(pair_));
}

TEST(FramingNoConnection, UnknownConnectionIdFails) {
    VexaMsgReqBase request;
    requestCases()[1].build(request);
    VexaMsgRspBase response;
    // No ConnectionPair exists in this test, so none of these ids names an open connection, and
    // the send and both receives must fail.
    for (int id : {-1, 2047, 2048}) {
        EXPECT_EQ(-1, vexaSendReqMessage(id, request));
        EXPECT_EQ(-1, vexaReceiveRspMessage(id, response));
        EXPECT_EQ(-1, vexaReceiveReqMessage(id, request));
    }
}

// --- Malformed input on the receiving side.

TEST_F(FramingTest, BadFrameLengthFailsWithoutWaitingForBody) {
    // Covers zero, negatives and values above kVexaMaxFrameBytes. Each case uses a fresh local
    // pair, so bytes left after a refusal cannot reach the next case.
    for (int32_t length : {0, -1, INT32_MIN, kVexaMaxFrameBytes + 1, INT32_MAX}) {
        SCOPED_TRACE(length);
        ConnectionPair pair;
        // The peer stays open: a reader that trusted the length would block.
        writeLength(pair, length);
        VexaMsgReqBase request;
        EXPECT_EQ(-1, vexaReceiveReqMessage(pair.serviceId(), request));
        // The request receive consumed the length, so it is written again for the response reader.
        writeLength(pair, length);
        VexaMsgRspBase response;
        EXPECT_EQ(-1, vexaReceiveRspMessage(pair.serviceId(), response));
    }
}

TEST_F(FramingTest, TruncatedFrameFailsWhenPeerCloses) {
    // The frame claims 100 bytes but only 10 arrive before the client closes. The receiver must
    // fail at end of stream rather than return a short message.
    writeLength(pair_, 100);
    writeRaw(pair_, "0123456789", 10);
    pair_.closeClient();
    VexaMsgReqBase request;
    EXPECT_EQ(-1, vexaReceiveReqMessage(pair_.serviceId(), request));
}

TEST_F(FramingTest, TruncatedLengthFailsWhenPeerCloses) {
    // Only 2 of the 4 length bytes arrive.
    writeRaw(pair_, "\x05\x00", 2);
    pair_.closeClient();
    VexaMsgRspBase response;
    EXPECT_EQ(-1, vexaReceiveRspMessage(pair_.serviceId(), response));
}

TEST_F(FramingTest, BytesThatDoNotParseFailAndLeaveMessageEmpty) {
    // Field 1 length-delimited running past the end; then a varint of 11 bytes.
    const std::string garbage[] = {std::string("\x0a\x7f\x01", 3), std::string(11, '\xff'), std::string("\x0c", 1)};
    for (const std::string& bytes : garbage) {
        writeLength(pair_, static_cast<int32_t>(bytes.size()));
        writeRaw(pair_, bytes.data(), static_cast<int>(bytes.size()));
        VexaMsgReqBase request;
        // Seeded with a set field: after a failed parse the message must be left empty, not
        // holding old values.
        request.set_req_seq_no(5);
        EXPECT_EQ(-1, vexaReceiveReqMessage(pair_.serviceId(), request));
        EXPECT_FALSE(request.has_req_seq_no());
    }
}

TEST_F(FramingTest, MissingDescriptorFailsAndClosesThoseAlreadyReceived) {
    int pipeFds[2];
    ASSERT_EQ(0, ::pipe(pipeFds));
    // Two ION buffers announced, only the first descriptor follows.
    VexaMsgReqBase request;
    setBase(request, VEXA_MESSAGE_INFER_TASK_REQ);
    fillBuffer(request.mutable_infer_task()->mutable_input_buffer(), VexaBufferMsg::ION_BUFFER, pipeFds[0], "");
    fillBuffer(request.mutable_infer_task()->mutable_output_buffer(), VexaBufferMsg::ION_BUFFER, pipeFds[1], "");
    // The body announces two ION buffers, but only the first descriptor is sent, then 4 data bytes
    // of a descriptor message with none attached.
    std::string body = request.SerializeAsString();
    writeLength(pair_, static_cast<int32_t>(body.size()));
    writeRaw(pair_, body.data(), static_cast<int>(body.size()));
    pair_.client().write(pipeFds[0]);
    writeRaw(pair_, "\x01\x00\x00\x00", 4);  // data of a descriptor message, without the descriptor
    pair_.closeClient();
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    // Counted after the test has closed its own pipe ends, so the descriptor the receiver takes in
    // must be closed again on failure for the counts to match.
    const int before = vexa_test::countOpenDescriptors();

    VexaMsgReqBase received;
    EXPECT_EQ(-1, vexaReceiveReqMessage(pair_.serviceId(), received));
    EXPECT_FALSE(received.has_infer_task());
    EXPECT_EQ(before, vexa_test::countOpenDescriptors());
}

TEST_F(FramingTest, GraphSizeAboveLimitIsRefusedBeforeAllocating) {
    VexaMsgReqBase request;
    setBase(request, VEXA_MESSAGE_CREATE_GRAPH_REQ);
    // No graph bytes follow. The receiver must refuse on the size alone, without allocating or
    // waiting for data.
    request.mutable_create_graph()->set_graph_data_size(kVexaMaxGraphBytes + 1);
    std::string body = request.SerializeAsString();
    writeLength(pair_, static_cast<int32_t>(body.size()));
    writeRaw(pair_, body.data(), static_cast<int>(body.size()));
    VexaMsgReqBase received;
    EXPECT_EQ(-1, vexaReceiveReqMessage(pair_.serviceId(), received));
    EXPECT_FALSE(received.has_create_graph());
}

TEST_F(FramingTest, ShortGraphBytesFailWhenPeerCloses) {
    VexaMsgReqBase request;
    setBase(request, VEXA_MESSAGE_CREATE_GRAPH_REQ);
    // 1000 bytes are declared and 3 are sent before the close.
    request.mutable_create_graph()->set_graph_data_size(1000);
    std::string body = request.SerializeAsString();
    writeLength(pair_, static_cast<int32_t>(body.size()));
    writeRaw(pair_, body.data(), static_cast<int>(body.size()));
    writeRaw(pair_, "abc", 3);
    pair_.closeClient();
    VexaMsgReqBase received;
    EXPECT_EQ(-1, vexaReceiveReqMessage(pair_.serviceId(), received));
    EXPECT_FALSE(received.has_create_graph());
}

// A peer-chosen address never reaches the service.
TEST_F(FramingTest, PeerGraphAddressIsDropped) {
    // The address 0x1234 goes into the create_graph member under a create-graph and a
    // destroy-graph type alike. Size 0 means no graph bytes follow, so the receive succeeds, but
    // the peer's address must be gone.
    const VexaMsgType types[] = {VEXA_MESSAGE_CREATE_GRAPH_REQ, VEXA_MESSAGE_DESTROY_GRAPH_REQ};
    for (VexaMsgType type : types) {
        SCOPED_TRACE(type);
        VexaMsgReqBase request;
        setBase(request, type);
        request.mutable_create_graph()->set_graph_data_addr(0x1234);
        request.mutable_create_graph()->set_graph_data_size(0);
        std::string body = request.SerializeAsString();
        writeLength(pair_, static_cast<int32_t>(body.size()));
        writeRaw(pair_, body.data(), static_cast<int>(body.size()));
        VexaMsgReqBase received;
        ASSERT_EQ(0, vexaReceiveReqMessage(pair_.serviceId(), received));
        EXPECT_TRUE(received.has_create_graph());
        EXPECT_FALSE(received.create_graph().has_graph_data_addr());
    }
}

// --- A peer that has gone.

TEST_F(FramingTest, WritingToClosedPeerFailsWithoutSignal) {
    // Neither ignored nor blocked: only MSG_NOSIGNAL keeps the process alive.
    struct sigaction dfl {};
    // The old handler and mask are saved so they can be put back at the end.
    struct sigaction old {};
    dfl.sa_handler = SIG_DFL;
    ASSERT_EQ(0, ::sigaction(SIGPIPE, &dfl, &old));
    sigset_t unblock;
    sigset_t oldMask;
    sigemptyset(&unblock);
    sigaddset(&unblock, SIGPIPE);
    ASSERT_EQ(0, ::pthread_sigmask(SIG_UNBLOCK, &unblock, &oldMask));

    // With the service end closed, every write meets a closed peer. With SIGPIPE at its default
    // action, only the sends' own suppression keeps the process alive.
    pair_.closeService();
    VexaMsgReqBase request;
    requestCases()[1].build(request);
    int pipeFds[2];
    ASSERT_EQ(0, ::pipe(pipeFds));
    VexaMsgReqBase infer;
    setBase(infer, VEXA_MESSAGE_INFER_TASK_REQ);
    fillBuffer(infer.mutable_infer_task()->mutable_input_buffer(), VexaBufferMsg::ION_BUFFER, pipeFds[0], "");
    // Repeated three times, with and without a descriptor, so neither the first failed write nor a
    // later one raises the signal.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(-1, vexaSendReqMessage(pair_.clientId(), request));
        EXPECT_EQ(-1, vexaSendReqMessage(pair_.clientId(), infer));
    }
    VexaMsgRspBase response;
    // Reading from the same connection fails too.
    EXPECT_EQ(-1, vexaReceiveRspMessage(pair_.clientId(), response));
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);

    ::pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
    ::sigaction(SIGPIPE, &old, nullptr);
}

// --- Type names for log lines.

TEST(VexaMsgTypeStrTest, NamesRequestAndResponseTypesUpToResetDevice) {
    // VexaMsgTypeStr gives the same names as VexaMsgType_Name for 0 through 18.
    for (int value = 0; value <= 18; ++value) {
        EXPECT_EQ(VexaMsgType_Name(static_cast<VexaMsgType>(value)),
                  std::string(VexaMsgTypeStr(static_cast<VexaMsgType>(value))));
    }
    // 22 is a valid type in the schema test, yet VexaMsgTypeStr gives it and 19 to 21 an empty
    // name, as it does for 23, -1 and 1000.
    for (int value : {19, 20, 21, 22, 23, -1, 1000}) {
        EXPECT_STREQ("", VexaMsgTypeStr(static_cast<VexaMsgType>(value)));
    }
}

}  // namespace
