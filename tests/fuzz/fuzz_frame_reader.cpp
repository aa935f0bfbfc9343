// Fuzz target for the frame readers: the input is put on a fresh connection
// and read back with vexaReceiveReqMessage or vexaReceiveRspMessage until the
// stream fails. Whatever the bytes, a read must fail cleanly or hand over only
// resources the reader really owns.
//
// Input layout: byte 0 selects the mode (bit 0: read responses instead of
// requests; bits 1-2: number of descriptors passed after the bytes); the rest
// is written to the stream.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include <fcntl.h>
#include <unistd.h>

#include "tests/protocol/support/ConnectionPair.h"
#include "utils/Log.h"
#include "protocol/src/vexa_protocol.h"

namespace {

// Stays well inside a socket buffer, so the single-threaded write never waits.
constexpr size_t kMaxStreamBytes = 32 * 1024;
constexpr int kMaxFramesPerInput = 8;

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "fuzz_frame_reader: invariant broken: %s\n", what);
    std::abort();
}

int descriptorToPass() {
    static int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    return fd;
}

void checkAndRelease(vexa::VexaMsgReqBase& request) {
    if (request.has_create_graph() && request.create_graph().has_graph_data_addr()) {
        const vexa::VexaMsgReqCreateGraph& graph = request.create_graph();
        if (request.base().msg_type() != vexa::VEXA_MESSAGE_CREATE_GRAPH_REQ || graph.graph_data_size() == 0 ||
            graph.graph_data_size() > vexa::kVexaMaxGraphBytes || graph.graph_data_addr() == 0) {
            fail("graph address set without graph bytes read");
        }
        std::free(reinterpret_cast<void*>(static_cast<uintptr_t>(graph.graph_data_addr())));
    }
    if (request.base().msg_type() != vexa::VEXA_MESSAGE_INFER_TASK_REQ) {
        return;
    }
    const vexa::VexaMsgReqInferTask& task = request.infer_task();
    for (const vexa::VexaBufferMsg* buffer : {&task.input_buffer(), &task.output_buffer(), &task.aux_buffer()}) {
        if (buffer->buffer_type() != vexa::VexaBufferMsg::ION_BUFFER) {
            continue;
        }
        if (::fcntl(buffer->fd(), F_GETFD) == -1) {
            fail("ION buffer without a received descriptor");
        }
        ::close(buffer->fd());
    }
}

void readAll(int id, bool responses) {
    for (int i = 0; i < kMaxFramesPerInput; ++i) {
        if (responses) {
            vexa::VexaMsgRspBase response;
            if (vexa::vexaReceiveRspMessage(id, response) != 0) {
                if (response.ByteSizeLong() != 0) {
                    fail("failed response receive left fields set");
                }
                return;
            }
        } else {
            vexa::VexaMsgReqBase request;
            if (vexa::vexaReceiveReqMessage(id, request) != 0) {
                if (request.ByteSizeLong() != 0) {
                    fail("failed request receive left fields set");
                }
                return;
            }
            checkAndRelease(request);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool quiet = [] {
        vexa::setLogLevel(0);
        return true;
    }();
    (void)quiet;
    if (size < 1) {
        return 0;
    }
    const bool responses = (data[0] & 0x1) != 0;
    const int descriptors = (data[0] >> 1) & 0x3;
    size_t streamBytes = size - 1;
    if (streamBytes > kMaxStreamBytes) {
        streamBytes = kMaxStreamBytes;
    }

    vexa_test::ConnectionPair pair;
    if (streamBytes > 0) {
        pair.client().write(data + 1, static_cast<int>(streamBytes));
    }
    for (int i = 0; i < descriptors; ++i) {
        pair.client().write(descriptorToPass());
    }
    // The peer is gone: every read past the input fails instead of blocking.
    pair.closeClient();
    readAll(pair.serviceId(), responses);
    return 0;
}
