// Fuzz target for the frame readers: the input is put on a fresh connection
// and read back with vexaReceiveReqMessage or vexaReceiveRspMessage until the
// stream fails, or fed in chunks to a RequestReader. Whatever the bytes, a read
// must fail cleanly or hand over only resources the reader really owns, and
// the RequestReader must leave no descriptor open behind it.
//
// Input layout: byte 0 selects the mode (bit 0: read responses instead of
// requests; bits 1-2: number of descriptors passed; bit 3: RequestReader;
// bits 4-7: seed of the chunk sizes); the rest is written to the stream. The
// blocking readers get the descriptors after all the bytes, the RequestReader
// one after each of the first chunks.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "tests/protocol/support/ConnectionPair.h"
#include "utils/Log.h"
#include "protocol/src/RequestReader.h"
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
        if (!vexa::vexaPassesDescriptor(*buffer)) {
            continue;
        }
        if (::fcntl(buffer->fd(), F_GETFD) == -1) {
            fail("buffer without a received descriptor");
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

// An entry as the reader hands it out; its destructor releases what it holds.
void checkEntry(const vexa::ReceivedRequest& entry) {
    using vexa::ReceivedRequest;
    if (entry.kind == ReceivedRequest::FrameTooLarge) {
        if (entry.request != nullptr) {
            fail("oversized frame came with a request");
        }
        return;
    }
    if (entry.request == nullptr) {
        fail("entry without request");
    }
    const vexa::VexaMsgReqBase& request = *entry.request;
    const bool hasAddress = request.has_create_graph() && request.create_graph().has_graph_data_addr();
    if (entry.kind == ReceivedRequest::GraphTooLarge) {
        if (hasAddress || request.create_graph().graph_data_size() <= vexa::kVexaMaxGraphBytes) {
            fail("graph over the limit misreported");
        }
        return;
    }
    if (hasAddress &&
        (request.base().msg_type() != vexa::VEXA_MESSAGE_CREATE_GRAPH_REQ ||
         request.create_graph().graph_data_size() == 0 || request.create_graph().graph_data_addr() == 0)) {
        fail("graph address set without graph bytes read");
    }
    if (hasAddress && entry.kind == ReceivedRequest::Request &&
        reinterpret_cast<uintptr_t>(entry.graph.get()) != request.create_graph().graph_data_addr()) {
        fail("graph bytes handed out without their owner");
    }
    if (request.base().msg_type() != vexa::VEXA_MESSAGE_INFER_TASK_REQ) {
        return;
    }
    const vexa::VexaMsgReqInferTask& task = request.infer_task();
    for (const vexa::VexaBufferMsg* buffer : {&task.input_buffer(), &task.output_buffer(), &task.aux_buffer()}) {
        if (vexa::vexaPassesDescriptor(*buffer) && ::fcntl(buffer->fd(), F_GETFD) == -1) {
            fail("buffer without a received descriptor");
        }
    }
}

// Feeds the stream in chunks of 1 to 64 bytes, reading after each.
void readWithReader(vexa_test::ConnectionPair& pair, const uint8_t* data, size_t size, int descriptors,
                    unsigned chunkSeed) {
    const int before = vexa_test::countOpenDescriptors();
    {
        vexa::RequestReader reader;
        std::vector<vexa::ReceivedRequest> out;
        vexa::ReadStatus status = vexa::ReadStatus::Open;
        unsigned state = chunkSeed * 2654435761u + static_cast<unsigned>(size);
        size_t at = 0;
        while (status == vexa::ReadStatus::Open && (at < size || descriptors > 0)) {
            state = state * 1103515245u + 12345u;
            const size_t chunk = std::min<size_t>(size - at, 1 + (state >> 16) % 64);
            if (chunk > 0) {
                pair.client().write(data + at, static_cast<int>(chunk));
                at += chunk;
            }
            if (descriptors > 0) {
                pair.client().write(descriptorToPass());
                --descriptors;
            }
            status = reader.readAvailable(pair.service(), &out);
            for (const vexa::ReceivedRequest& entry : out) {
                checkEntry(entry);
            }
            out.clear();
        }
        pair.closeClient();
        while (status == vexa::ReadStatus::Open) {
            status = reader.readAvailable(pair.service(), &out);
        }
        for (const vexa::ReceivedRequest& entry : out) {
            checkEntry(entry);
        }
        if (reader.inFrame()) {
            fail("reader still in a frame after the stream ended");
        }
    }
    // The client end is closed: one descriptor fewer than before.
    if (vexa_test::countOpenDescriptors() != before - 1) {
        fail("RequestReader leaked a descriptor");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The descriptor to pass is opened before any input counts descriptors.
    static const bool ready = [] {
        vexa::setLogLevel(0);
        descriptorToPass();
        return true;
    }();
    (void)ready;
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
    if (!responses && (data[0] & 0x8) != 0) {
        readWithReader(pair, data + 1, streamBytes, descriptors, data[0] >> 4);
        return 0;
    }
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
