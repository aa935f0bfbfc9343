// The never-blocking request reader: frames in any split, several at once,
// descriptors, graph bytes, the limits, and that nothing leaks.
#include "protocol/src/RequestReader.h"

#include <gtest/gtest.h>

#include <functional>

#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "protocol/src/vexa_protocol.h"
#include "tests/common/AllocationCounter.h"
#include "tests/common/SendDescriptors.h"
#include "tests/protocol/support/ConnectionPair.h"
#include "tests/protocol/support/FrameBytes.h"

using namespace vexa;
using vexa_test::ConnectionPair;
using vexa_test::countOpenDescriptors;

namespace {

using vexa_test::frameOf;
using vexa_test::lengthOnly;
using vexa_test::sameFile;

VexaMsgReqBase registerRequest(uint64_t seq) {
    VexaMsgReqBase request;
    request.mutable_base()->set_msg_type(VEXA_MESSAGE_REGISTER_REQ);
    request.set_req_seq_no(seq);
    request.mutable_register_()->set_client_name("client");
    return request;
}

VexaMsgReqBase createGraphRequest(uint64_t size, uint64_t peerAddress = 0xdead0000) {
    VexaMsgReqBase request;
    request.mutable_base()->set_msg_type(VEXA_MESSAGE_CREATE_GRAPH_REQ);
    request.set_req_seq_no(3);
    request.mutable_create_graph()->set_graph_name("g");
    request.mutable_create_graph()->set_graph_data_addr(peerAddress);
    request.mutable_create_graph()->set_graph_data_size(size);
    return request;
}

void setBuffer(VexaBufferMsg* buffer, VexaBufferMsg::MemType type, int fd) {
    buffer->set_buffer_type(type);
    buffer->set_fd(fd);
    buffer->set_size(4096);
}

// An ION input and a shared-memory output pass two descriptors; an aux of no
// memory type passes none.
VexaMsgReqBase inferRequest() {
    VexaMsgReqBase request;
    request.mutable_base()->set_msg_type(VEXA_MESSAGE_INFER_TASK_REQ);
    request.set_req_seq_no(9);
    VexaMsgReqInferTask* task = request.mutable_infer_task();
    setBuffer(task->mutable_input_buffer(), VexaBufferMsg::ION_BUFFER, 77);
    setBuffer(task->mutable_output_buffer(), VexaBufferMsg::SHARE_MEMORY, 78);
    setBuffer(task->mutable_aux_buffer(), VexaBufferMsg::NONE, 1234);
    return request;
}

std::string pattern(size_t size) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>(i * 131 + 7);
    return bytes;
}

std::string graphBytesOf(const VexaMsgReqBase& request) {
    const VexaMsgReqCreateGraph& graph = request.create_graph();
    return std::string(reinterpret_cast<const char*>(static_cast<uintptr_t>(graph.graph_data_addr())),
                       static_cast<size_t>(graph.graph_data_size()));
}

class RequestReaderTest : public ::testing::Test {
protected:
    void send(const std::string& bytes) {
        if (!bytes.empty())
            pair_.client().write(bytes.data(), static_cast<int>(bytes.size()));
    }
    ReadStatus read() { return reader_.readAvailable(pair_.service(), &out_); }

    ConnectionPair pair_;
    RequestReader reader_;
    std::vector<ReceivedRequest> out_;
};

// Every stream of whole frames, cut at every byte, gives the same requests,
// and none before its last byte arrived.
TEST_F(RequestReaderTest, FramesSplitAtEveryByteBoundary) {
    struct Case {
        const char* name;
        VexaMsgReqBase request;
        std::string graph;
    };
    const std::string graph = pattern(300);
    const Case cases[] = {
        {"register", registerRequest(1), ""},
        {"create graph with bytes", createGraphRequest(graph.size()), graph},
        {"create graph without bytes", createGraphRequest(0), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string stream = frameOf(c.request) + c.graph;
        for (size_t cut = 0; cut <= stream.size(); ++cut) {
            SCOPED_TRACE(cut);
            out_.clear();
            send(stream.substr(0, cut));
            ASSERT_EQ(ReadStatus::Open, read());
            EXPECT_EQ(out_.empty(), cut < stream.size());
            EXPECT_EQ(reader_.inFrame(), cut > 0 && cut < stream.size());
            send(stream.substr(cut));
            ASSERT_EQ(ReadStatus::Open, read());
            ASSERT_EQ(1u, out_.size());
            EXPECT_FALSE(reader_.inFrame());
            const ReceivedRequest& got = out_[0];
            ASSERT_EQ(ReceivedRequest::Request, got.kind);
            ASSERT_NE(nullptr, got.request);
            EXPECT_EQ(c.request.req_seq_no(), got.request->req_seq_no());
            if (c.request.has_create_graph()) {
                EXPECT_EQ(c.graph.empty(), !got.request->create_graph().has_graph_data_addr())
                    << "the peer's address is never kept";
                if (!c.graph.empty()) {
                    EXPECT_EQ(c.graph, graphBytesOf(*got.request));
                }
            }
        }
    }
}

TEST_F(RequestReaderTest, SeveralFramesInOneReadAreAllHandedOut) {
    const std::string graph = pattern(1000);
    send(frameOf(registerRequest(1)) + frameOf(createGraphRequest(graph.size())) + graph + frameOf(registerRequest(2)) +
         frameOf(registerRequest(3)));
    ASSERT_EQ(ReadStatus::Open, read());
    ASSERT_EQ(4u, out_.size());
    EXPECT_EQ(1u, out_[0].request->req_seq_no());
    EXPECT_EQ(graph, graphBytesOf(*out_[1].request));
    EXPECT_EQ(2u, out_[2].request->req_seq_no());
    EXPECT_EQ(3u, out_[3].request->req_seq_no());
}

TEST_F(RequestReaderTest, InferFramesClaimTheirDescriptorsInOrder) {
    int input[2];
    int output[2];
    ASSERT_EQ(0, ::pipe(input));
    ASSERT_EQ(0, ::pipe(output));
    const int baseline = countOpenDescriptors();
    // Two infer frames back to back, then a plain one: all in one call.
    for (int i = 0; i < 2; ++i) {
        send(frameOf(inferRequest()));
        pair_.client().write(input[0]);
        pair_.client().write(output[1]);
    }
    send(frameOf(registerRequest(5)));
    ASSERT_EQ(ReadStatus::Open, read());
    ASSERT_EQ(3u, out_.size());
    for (int i = 0; i < 2; ++i) {
        const VexaMsgReqInferTask& task = out_[i].request->infer_task();
        EXPECT_TRUE(sameFile(input[0], task.input_buffer().fd()));
        EXPECT_TRUE(sameFile(output[1], task.output_buffer().fd())) << "a segment passes its descriptor";
        EXPECT_EQ(1234, task.aux_buffer().fd()) << "no memory: the sender's number stays";
        EXPECT_EQ(FD_CLOEXEC, ::fcntl(task.input_buffer().fd(), F_GETFD) & FD_CLOEXEC);
    }
    EXPECT_EQ(baseline + 4, countOpenDescriptors());
    // An entry dropped with its request still in it closes what it carried;
    // a request moved out is the taker's.
    std::unique_ptr<VexaMsgReqBase> taken = std::move(out_[0].request);
    out_.clear();
    EXPECT_EQ(baseline + 2, countOpenDescriptors());
    ::close(taken->infer_task().input_buffer().fd());
    ::close(taken->infer_task().output_buffer().fd());
    for (int fd : {input[0], input[1], output[0], output[1]})
        ::close(fd);
}

// A reader given a budget of descriptors stops once that many arrived, so a
// caller short of them takes requests one at a time; what stays in the socket
// comes at the next calls, in order.
TEST_F(RequestReaderTest, ADescriptorBudgetEndsTheReadAndTheRestFollows) {
    int input[2];
    int output[2];
    ASSERT_EQ(0, ::pipe(input));
    ASSERT_EQ(0, ::pipe(output));
    const int baseline = countOpenDescriptors();
    for (int i = 0; i < 3; ++i) {
        send(frameOf(inferRequest()));
        pair_.client().write(input[0]);
        pair_.client().write(output[1]);
    }
    send(frameOf(registerRequest(5)));
    struct Step {
        size_t budget;
        size_t requestsAfter;
        int openAfter;  // descriptors held in the reader and its requests
    };
    const Step steps[] = {{2, 1, 2}, {1, 1, 3}, {1, 2, 4}, {SIZE_MAX, 4, 6}};
    for (size_t i = 0; i < sizeof(steps) / sizeof(steps[0]); ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(ReadStatus::Open, reader_.readAvailable(pair_.service(), &out_, steps[i].budget));
        EXPECT_EQ(steps[i].requestsAfter, out_.size());
        EXPECT_EQ(baseline + steps[i].openAfter, countOpenDescriptors());
    }
    ASSERT_EQ(4u, out_.size());
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(sameFile(output[1], out_[i].request->infer_task().output_buffer().fd()));
    EXPECT_EQ(VEXA_MESSAGE_REGISTER_REQ, out_[3].request->base().msg_type());
    out_.clear();
    EXPECT_EQ(baseline, countOpenDescriptors());
    for (int fd : {input[0], input[1], output[0], output[1]})
        ::close(fd);
}

// A peer that writes small requests far faster than it is served has no more
// of them parsed per read than the caller's entry budget, past it by at most
// one receive; the rest follows at the next reads, in order.
TEST_F(RequestReaderTest, AnEntryBudgetEndsTheReadAndTheRestFollows) {
    const size_t kFrames = 2000;
    const size_t kBudget = 8;
    const size_t frameBytes = frameOf(registerRequest(1)).size();
    std::string flood;
    for (size_t i = 1; i <= kFrames; ++i)
        flood += frameOf(registerRequest(i));
    send(flood);
    ASSERT_EQ(ReadStatus::Open, reader_.readAvailable(pair_.service(), &out_, SIZE_MAX, kBudget));
    EXPECT_GE(out_.size(), kBudget);
    EXPECT_LE(out_.size(), kBudget + (RequestReader::kFreeFrameBytes + frameBytes) / frameBytes);
    size_t reads = 1;
    while (out_.size() < kFrames && reads < kFrames) {
        const size_t before = out_.size();
        ASSERT_EQ(ReadStatus::Open, reader_.readAvailable(pair_.service(), &out_, SIZE_MAX, kBudget));
        ASSERT_GT(out_.size(), before) << "bytes are waiting";
        ++reads;
    }
    ASSERT_EQ(kFrames, out_.size());
    for (size_t i = 0; i < kFrames; ++i)
        ASSERT_EQ(i + 1, out_[i].request->req_seq_no());
    EXPECT_FALSE(reader_.inFrame());
}

// The infer request is the one sent at a rate: the listen thread parses it
// whole, straight from what it received, at the cost of the message's own
// parts and nothing more (no staging copy, no second parse).
TEST_F(RequestReaderTest, AnInferRequestIsReadWholeAtTheCostOfItsParts) {
    VexaMsgReqBase request;
    request.mutable_base()->set_msg_type(VEXA_MESSAGE_INFER_TASK_REQ);
    request.mutable_base()->set_client_id(3);
    request.set_req_seq_no(9);
    request.set_need_response(true);
    VexaMsgReqInferTask* task = request.mutable_infer_task();
    task->set_graph_id(2);
    const char* names[] = {"/vx.in", "/vx.out", "/vx.aux"};
    VexaBufferMsg* buffers[] = {task->mutable_input_buffer(), task->mutable_output_buffer(),
                                task->mutable_aux_buffer()};
    // Named buffers that pass no descriptor: what descriptors cost is the
    // socket layer's.
    for (int i = 0; i < 3; ++i) {
        setBuffer(buffers[i], VexaBufferMsg::NONE, 0);
        buffers[i]->set_shm_name(names[i]);
    }
    const std::string body = request.SerializeAsString();
    const std::string frame = frameOf(request);
    out_.reserve(4);
    // The first read sets up the reader's scratch storage.
    send(frame);
    ASSERT_EQ(ReadStatus::Open, read());
    out_.clear();

    // Baseline: a plain parse of the same bytes into a message on the stack.
    VexaMsgReqBase plain;
    const unsigned long parts = vexa_test::allocationsDuring([&] { ASSERT_TRUE(plain.ParseFromString(body)); });
    send(frame);
    unsigned long allocations = vexa_test::allocationsDuring([&] { ASSERT_EQ(ReadStatus::Open, read()); });
    ASSERT_EQ(1u, out_.size());
    EXPECT_EQ(body, out_[0].request->SerializeAsString()) << "the request stays whole";
    if (vexa_test::kCounting) {
        // Its parts and the message itself.
        EXPECT_EQ(parts + 1, allocations);
    }
    out_.clear();
}

TEST_F(RequestReaderTest, LargeGraphArrivesInPiecesAcrossCalls) {
    const std::string graph = pattern(3 * 1024 * 1024 + 5);
    const std::string stream = frameOf(createGraphRequest(graph.size())) + graph;
    std::thread sender([&] { send(stream); });
    auto start = std::chrono::steady_clock::now();
    int calls = 0;
    while (out_.empty() && std::chrono::steady_clock::now() - start < std::chrono::seconds(20)) {
        ASSERT_EQ(ReadStatus::Open, read());
        ++calls;
    }
    sender.join();
    ASSERT_EQ(1u, out_.size());
    EXPECT_GT(calls, static_cast<int>(graph.size() / RequestReader::kReadBudgetBytes) - 1)
        << "each call takes a bounded share";
    EXPECT_EQ(graph, graphBytesOf(*out_[0].request));
}

// Each piece is read before the next is sent; the last one carries the next
// frame. The pieces cross the first buffer's end and the growths after it.
TEST_F(RequestReaderTest, GraphInSmallPiecesWithTheNextFrameRightBehind) {
    const std::string graph = pattern(200 * 1024 + 3);
    const size_t pieces[] = {1, 7, 4093, 65537};
    for (size_t piece : pieces) {
        SCOPED_TRACE(piece);
        out_.clear();
        send(frameOf(createGraphRequest(graph.size())));
        ASSERT_EQ(ReadStatus::Open, read());
        for (size_t at = 0; at < graph.size(); at += piece) {
            const bool last = at + piece >= graph.size();
            send(graph.substr(at, piece) + (last ? frameOf(registerRequest(8)) : std::string()));
            ASSERT_EQ(ReadStatus::Open, read());
            if (!last) {
                ASSERT_TRUE(out_.empty()) << at;
                ASSERT_TRUE(reader_.inFrame()) << at;
            }
        }
        ASSERT_EQ(2u, out_.size());
        EXPECT_EQ(graph, graphBytesOf(*out_[0].request));
        EXPECT_EQ(8u, out_[1].request->req_seq_no());
        EXPECT_FALSE(reader_.inFrame());
    }
}

TEST_F(RequestReaderTest, GraphInOneLargeWriteWithTheNextFrameRightBehind) {
    const std::string graph = pattern(5 * 1024 * 1024 + 11);
    const std::string stream = frameOf(createGraphRequest(graph.size())) + graph + frameOf(registerRequest(8));
    std::thread sender([&] { send(stream); });
    auto start = std::chrono::steady_clock::now();
    while (out_.size() < 2 && std::chrono::steady_clock::now() - start < std::chrono::seconds(20)) {
        ASSERT_EQ(ReadStatus::Open, read());
    }
    sender.join();
    ASSERT_EQ(2u, out_.size());
    EXPECT_EQ(graph, graphBytesOf(*out_[0].request));
    EXPECT_EQ(8u, out_[1].request->req_seq_no());
    EXPECT_FALSE(reader_.inFrame());
}

// A sender refuses a graph over the limit once its frame went out, so the
// next frame follows the create-graph frame at once.
TEST_F(RequestReaderTest, GraphOverTheLimitIsReportedAndTheNextFrameFollowsAtOnce) {
    const uint64_t sizes[] = {kVexaMaxGraphBytes + 1, 1ull << 40, ~0ull};
    for (uint64_t size : sizes) {
        SCOPED_TRACE(size);
        out_.clear();
        send(frameOf(createGraphRequest(size)) + frameOf(registerRequest(8)));
        ASSERT_EQ(ReadStatus::Open, read());
        ASSERT_EQ(2u, out_.size());
        EXPECT_EQ(ReceivedRequest::GraphTooLarge, out_[0].kind);
        ASSERT_NE(nullptr, out_[0].request);
        EXPECT_FALSE(out_[0].request->create_graph().has_graph_data_addr());
        EXPECT_EQ(size, out_[0].request->create_graph().graph_data_size());
        EXPECT_EQ(ReceivedRequest::Request, out_[1].kind);
        EXPECT_EQ(8u, out_[1].request->req_seq_no());
        EXPECT_FALSE(reader_.inFrame());
    }
}

// Streams that end Broken, with what came before them handed out.
TEST_F(RequestReaderTest, BrokenStreams) {
    VexaMsgReqBase typeless;
    typeless.set_req_seq_no(4);
    struct Case {
        const char* name;
        std::string bytes;
        bool frameTooLarge;
    };
    const Case cases[] = {
        {"zero length", lengthOnly(0), false},
        {"negative length", lengthOnly(-5), false},
        {"most negative length", lengthOnly(INT32_MIN), false},
        {"length over the cap", lengthOnly(kVexaMaxRequestFrameBytes + 1), true},
        {"largest length", lengthOnly(INT32_MAX), true},
        {"body that does not parse", lengthOnly(3) + std::string("\x0a\x7f\x01", 3), false},
        {"varint that never ends", lengthOnly(11) + std::string(11, '\xff'), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ConnectionPair pair;
        RequestReader reader;
        std::vector<ReceivedRequest> out;
        // A good frame first: it is handed out although the stream breaks.
        const std::string stream = frameOf(registerRequest(1)) + c.bytes;
        pair.client().write(stream.data(), static_cast<int>(stream.size()));
        EXPECT_EQ(ReadStatus::Broken, reader.readAvailable(pair.service(), &out));
        ASSERT_EQ(c.frameTooLarge ? 2u : 1u, out.size());
        EXPECT_EQ(1u, out[0].request->req_seq_no());
        if (c.frameTooLarge) {
            EXPECT_EQ(ReceivedRequest::FrameTooLarge, out[1].kind);
            EXPECT_EQ(nullptr, out[1].request);
        }
        EXPECT_FALSE(reader.inFrame());
        out.clear();
        pair.client().write(stream.data(), static_cast<int>(stream.size()));
        EXPECT_EQ(ReadStatus::Broken, reader.readAvailable(pair.service(), &out)) << "stays broken";
        EXPECT_TRUE(out.empty());
    }
}

TEST_F(RequestReaderTest, PeerClosingBetweenFramesAndMidFrame) {
    // A short read may end a call before the end of the stream is seen: the
    // next readable call sees it.
    auto readToEnd = [](const std::function<ReadStatus()>& read) {
        ReadStatus status = ReadStatus::Open;
        for (int i = 0; i < 3 && status == ReadStatus::Open; ++i)
            status = read();
        return status;
    };
    send(frameOf(registerRequest(1)));
    pair_.closeClient();
    EXPECT_EQ(ReadStatus::PeerClosed, readToEnd([this] { return read(); }));
    ASSERT_EQ(1u, out_.size());

    ConnectionPair pair;
    RequestReader reader;
    const std::string frame = frameOf(registerRequest(2));
    pair.client().write(frame.data(), static_cast<int>(frame.size() - 1));
    pair.closeClient();
    std::vector<ReceivedRequest> out;
    EXPECT_EQ(ReadStatus::PeerClosed, readToEnd([&] { return reader.readAvailable(pair.service(), &out); }));
    EXPECT_TRUE(out.empty());
    EXPECT_FALSE(reader.inFrame());
}

// Kept descriptors are closed whenever their frame is not handed out.
TEST_F(RequestReaderTest, DescriptorsNeverLeak) {
    int pipeFds[2];
    ASSERT_EQ(0, ::pipe(pipeFds));
    const int passed = pipeFds[0];
    enum End { PeerCloses, ReaderDestroyed, RecordWithoutDescriptor, DescriptorWithoutRecord };
    struct Case {
        const char* name;
        End end;
        ReadStatus expected;
    };
    const Case cases[] = {
        {"peer closes after the first descriptor", PeerCloses, ReadStatus::PeerClosed},
        {"reader destroyed mid-frame", ReaderDestroyed, ReadStatus::Open},
        {"record without descriptor", RecordWithoutDescriptor, ReadStatus::Broken},
        {"descriptor after a frame that wants none", DescriptorWithoutRecord, ReadStatus::Broken},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int baseline = countOpenDescriptors();
        {
            ConnectionPair pair;
            const int withPair = countOpenDescriptors();
            auto reader = std::make_unique<RequestReader>();
            std::vector<ReceivedRequest> out;
            int expectedAfter = withPair;
            if (c.end == DescriptorWithoutRecord) {
                std::string frame = frameOf(registerRequest(1));
                pair.client().write(frame.data(), static_cast<int>(frame.size()));
                pair.client().write(passed);
            } else {
                std::string frame = frameOf(inferRequest());
                pair.client().write(frame.data(), static_cast<int>(frame.size()));
                pair.client().write(passed);
                // Read now, so the descriptor sits in the partial request.
                ASSERT_EQ(ReadStatus::Open, reader->readAvailable(pair.service(), &out));
                EXPECT_TRUE(reader->inFrame());
                EXPECT_EQ(withPair + 1, countOpenDescriptors());
                if (c.end == PeerCloses) {
                    pair.closeClient();
                    expectedAfter = withPair - 1;
                }
                if (c.end == RecordWithoutDescriptor)
                    pair.client().write("\x01\x00\x00\x00", 4);
            }
            if (c.end == ReaderDestroyed) {
                reader.reset();
            } else {
                EXPECT_EQ(c.expected, reader->readAvailable(pair.service(), &out));
            }
            EXPECT_EQ(expectedAfter, countOpenDescriptors());
            if (c.end == DescriptorWithoutRecord) {
                EXPECT_EQ(1u, out.size()) << "the frame before the stray descriptor is whole";
            }
        }
        EXPECT_EQ(baseline, countOpenDescriptors());
    }
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
}

// More descriptors in one message than the reader has room for: the rest
// would be lost by the kernel, so the stream is out of step.
TEST_F(RequestReaderTest, TruncatedControlDataBreaksTheStreamWithoutLeaks) {
    int pipeFds[2];
    ASSERT_EQ(0, ::pipe(pipeFds));
    const int baseline = countOpenDescriptors();
    constexpr int kMany = 32;
    const std::vector<int> fds(kMany, pipeFds[0]);
    int data = 1;
    send(frameOf(inferRequest()));
    ASSERT_EQ(static_cast<ssize_t>(sizeof(data)),
              vexa_test::sendWithDescriptors(pair_.client().nativeHandle(), &data, sizeof(data), fds, 0));
    EXPECT_EQ(ReadStatus::Broken, read());
    EXPECT_TRUE(out_.empty());
    EXPECT_EQ(baseline, countOpenDescriptors());
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
}

// A frame moves when it begins, when another kProgressBytes of it came and
// when it ends: a byte now and then, as a peer trickles to hold what its
// frame holds, is no progress.
TEST_F(RequestReaderTest, ProgressIsAFrameBegunEndedOrAPageMore) {
    const std::string graph = pattern(3 * RequestReader::kProgressBytes);
    const std::string stream = frameOf(createGraphRequest(graph.size())) + graph;
    const size_t frameBytes = stream.size() - graph.size();
    struct Step {
        const char* what;
        size_t bytes;  // the next bytes of the stream to send
        bool moves;
    };
    const Step steps[] = {
        {"the frame begins", 3, true},
        {"nothing arrives", 0, false},
        {"the rest of the message", frameBytes - 3, false},
        {"a byte of graph", 1, false},
        {"another byte", 1, false},
        {"up to a page of graph", RequestReader::kProgressBytes - 2, true},
        {"less than a page", RequestReader::kProgressBytes - 1, false},
        {"the last bytes", RequestReader::kProgressBytes + 1, true},
    };
    size_t at = 0;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        const auto before = reader_.lastProgress();
        usleep(2000);
        send(stream.substr(at, step.bytes));
        at += step.bytes;
        ASSERT_EQ(ReadStatus::Open, read());
        EXPECT_EQ(step.moves, reader_.lastProgress() > before);
    }
    EXPECT_EQ(stream.size(), at);
    ASSERT_EQ(1u, out_.size());
    EXPECT_EQ(graph, graphBytesOf(*out_[0].request));
}

// Holds every descriptor this process may still open, under a soft limit cut
// to a little above its highest open one; gives them and the limit back when
// destroyed.
class DescriptorsExhausted {
public:
    DescriptorsExhausted() {
        const int probe = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (probe < 0)
            return;
        held_.push_back(probe);
        if (::getrlimit(RLIMIT_NOFILE, &saved_) != 0)
            return;
        int highest = 0;
        for (int fd = 0; fd < 4096; ++fd) {
            if (::fcntl(fd, F_GETFD) != -1)
                highest = fd;
        }
        rlimit lowered = saved_;
        lowered.rlim_cur = static_cast<rlim_t>(highest) + 32;
        if (lowered.rlim_cur > saved_.rlim_cur || ::setrlimit(RLIMIT_NOFILE, &lowered) != 0)
            return;
        lowered_ = true;
        for (int fd; (fd = ::fcntl(probe, F_DUPFD_CLOEXEC, 0)) >= 0;)
            held_.push_back(fd);
    }
    ~DescriptorsExhausted() {
        for (int fd : held_)
            ::close(fd);
        if (lowered_)
            ::setrlimit(RLIMIT_NOFILE, &saved_);
    }
    bool ok() const { return lowered_ && held_.size() > 1; }

private:
    rlimit saved_{};
    bool lowered_ = false;
    std::vector<int> held_;
};

// At its descriptor limit this process cannot take a descriptor a peer
// passes; the kernel drops it. The infer request that lost one is handed out
// on its own, keeping none of its descriptors, and the frames after it are
// read as ever.
TEST_F(RequestReaderTest, AnInferRequestWhoseDescriptorsDidNotArriveFailsAloneAndTheStreamGoesOn) {
    int pipeFds[2];
    ASSERT_EQ(0, ::pipe(pipeFds));
    struct Case {
        const char* name;
        bool lost[2];  // input's, output's
    };
    const Case cases[] = {
        {"input's lost", {true, false}},
        {"output's lost", {false, true}},
        {"both lost", {true, true}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ConnectionPair pair;
        RequestReader reader;
        std::vector<ReceivedRequest> out;
        const int baseline = countOpenDescriptors();
        const std::string frame = frameOf(inferRequest());
        pair.client().write(frame.data(), static_cast<int>(frame.size()));
        for (bool lost : c.lost) {
            std::unique_ptr<DescriptorsExhausted> exhausted;
            if (lost) {
                exhausted.reset(new DescriptorsExhausted);
                ASSERT_TRUE(exhausted->ok());
            }
            pair.client().write(pipeFds[0]);
            ASSERT_EQ(ReadStatus::Open, reader.readAvailable(pair.service(), &out));
        }
        const std::string next = frameOf(registerRequest(5));
        pair.client().write(next.data(), static_cast<int>(next.size()));
        ASSERT_EQ(ReadStatus::Open, reader.readAvailable(pair.service(), &out));
        ASSERT_EQ(2u, out.size());
        EXPECT_EQ(ReceivedRequest::DescriptorsLost, out[0].kind);
        ASSERT_NE(nullptr, out[0].request);
        const VexaMsgReqInferTask& task = out[0].request->infer_task();
        EXPECT_EQ(-1, task.input_buffer().fd());
        EXPECT_EQ(-1, task.output_buffer().fd());
        EXPECT_EQ(1234, task.aux_buffer().fd()) << "no memory: the sender's number stays";
        EXPECT_EQ(baseline, countOpenDescriptors()) << "a descriptor that did arrive is closed";
        EXPECT_EQ(ReceivedRequest::Request, out[1].kind);
        EXPECT_EQ(5u, out[1].request->req_seq_no());
        EXPECT_FALSE(reader.inFrame());
    }
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
}

// What the blocking receive offers is still there, with the request cap.
TEST_F(RequestReaderTest, BlockingReceiveRefusesFramesOverTheRequestCap) {
    send(lengthOnly(kVexaMaxRequestFrameBytes + 1));
    VexaMsgReqBase request;
    EXPECT_EQ(-1, vexaReceiveReqMessage(pair_.serviceId(), request));
}

}  // namespace

namespace {

// Two connections whose readers share one budget for graphs being received.
class RequestReaderBudgetTest : public ::testing::Test {
protected:
    static constexpr uint64_t kLimit = 1000;

    // Sends `bytes` on the first or second connection and reads them.
    void feed(int which, const std::string& bytes) {
        ConnectionPair& pair = which == 0 ? first_ : second_;
        pair.client().write(bytes.data(), static_cast<int>(bytes.size()));
        ASSERT_EQ(ReadStatus::Open, readers_[which]->readAvailable(pair.service(), &out_));
    }

    std::shared_ptr<GraphBudget> budget_ = std::make_shared<GraphBudget>(kLimit);
    ConnectionPair first_;
    ConnectionPair second_;
    std::unique_ptr<RequestReader> readers_[2] = {std::make_unique<RequestReader>(budget_),
                                                  std::make_unique<RequestReader>(budget_)};
    std::vector<ReceivedRequest> out_;
};

// A graph holds the bytes of it that arrived, whatever size it announced.
TEST_F(RequestReaderBudgetTest, AGraphHoldsWhatArrivedNotWhatItAnnounced) {
    // The largest graph there is, one byte of it sent.
    ASSERT_NO_FATAL_FAILURE(feed(0, frameOf(createGraphRequest(kVexaMaxGraphBytes)) + "x"));
    EXPECT_EQ(1u, budget_->held());
    const std::string graph = pattern(kLimit - 1);
    ASSERT_NO_FATAL_FAILURE(feed(1, frameOf(createGraphRequest(graph.size())) + graph));
    ASSERT_EQ(1u, out_.size());
    EXPECT_EQ(ReceivedRequest::Request, out_[0].kind);
    EXPECT_EQ(graph, graphBytesOf(*out_[0].request));
    EXPECT_EQ(1u, budget_->held());
    readers_[0].reset();
    EXPECT_EQ(0u, budget_->held());
}

// Bytes that do not fit beside the others refuse their graph, at its first
// bytes or half-way: what it held is given back, the rest of its bytes are
// dropped and the next frame is read.
TEST_F(RequestReaderBudgetTest, AGraphOverTheSharedBudgetIsRefusedItsBytesDroppedAndTheStreamKept) {
    const std::string held = pattern(900);
    ASSERT_NO_FATAL_FAILURE(feed(0, frameOf(createGraphRequest(held.size())) + held.substr(0, 600)));
    EXPECT_TRUE(out_.empty());
    EXPECT_EQ(600u, budget_->held());

    struct Case {
        const char* what;
        size_t size;
        size_t firstPiece;  // sent and read before the rest
    };
    const Case cases[] = {
        {"refused at its first bytes", 500, 500},
        {"refused half-way", 500, 300},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        out_.clear();
        const std::string bytes = pattern(c.size);
        ASSERT_NO_FATAL_FAILURE(feed(1, frameOf(createGraphRequest(c.size)) + bytes.substr(0, c.firstPiece)));
        ASSERT_NO_FATAL_FAILURE(feed(1, bytes.substr(c.firstPiece) + frameOf(registerRequest(4))));
        ASSERT_EQ(2u, out_.size());
        EXPECT_EQ(ReceivedRequest::GraphOverBudget, out_[0].kind);
        EXPECT_EQ(0u, out_[0].request->create_graph().graph_data_addr());
        EXPECT_EQ(ReceivedRequest::Request, out_[1].kind);
        EXPECT_EQ(4u, out_[1].request->req_seq_no());
        EXPECT_EQ(600u, budget_->held());
        EXPECT_FALSE(readers_[1]->inFrame());
    }
    out_.clear();

    // The first graph completes and gives its share back.
    ASSERT_NO_FATAL_FAILURE(feed(0, held.substr(600)));
    ASSERT_EQ(1u, out_.size());
    EXPECT_EQ(held, graphBytesOf(*out_[0].request));
    EXPECT_EQ(0u, budget_->held());
}

// A graph given back is answered at once, holds nothing more, and the rest
// of its bytes are read and dropped.
TEST_F(RequestReaderBudgetTest, AGraphGivenBackIsAnsweredAndItsRestDropped) {
    EXPECT_FALSE(readers_[0]->giveBackGraph(VEXA_GRAPH_STOPPED_ARRIVING, &out_)) << "no graph is being received";
    const std::string graph = pattern(800);
    ASSERT_NO_FATAL_FAILURE(feed(0, frameOf(createGraphRequest(graph.size())) + graph.substr(0, 700)));
    EXPECT_TRUE(readers_[0]->receivingGraph());
    EXPECT_EQ(700u, readers_[0]->graphBytesReceived());
    ASSERT_TRUE(readers_[0]->giveBackGraph(VEXA_GRAPH_STOPPED_ARRIVING, &out_));
    ASSERT_EQ(1u, out_.size());
    EXPECT_EQ(ReceivedRequest::GraphOverBudget, out_[0].kind);
    EXPECT_EQ(VEXA_GRAPH_STOPPED_ARRIVING, out_[0].givenBack) << "the answer says why";
    EXPECT_EQ(0u, budget_->held());
    EXPECT_FALSE(readers_[0]->receivingGraph());
    EXPECT_TRUE(readers_[0]->inFrame()) << "its last bytes are still due";
    ASSERT_NO_FATAL_FAILURE(feed(0, graph.substr(700) + frameOf(registerRequest(6))));
    ASSERT_EQ(2u, out_.size());
    EXPECT_EQ(6u, out_[1].request->req_seq_no());
    EXPECT_FALSE(readers_[0]->inFrame());
}

TEST_F(RequestReaderBudgetTest, ADroppedPartialGraphGivesItsShareBack) {
    ASSERT_NO_FATAL_FAILURE(feed(0, frameOf(createGraphRequest(800)) + pattern(10)));
    EXPECT_EQ(10u, budget_->held());
    readers_[0].reset();
    EXPECT_EQ(0u, budget_->held());
}

// The limit bounds graphs received together; a graph that holds all that is
// held grows whatever its size.
TEST(GraphBudgetTest, TakeAgainstWhatIsHeld) {
    const uint64_t kLimit = 1000;
    struct Case {
        const char* what;
        uint64_t held;
        uint64_t own;  // of `held`
        uint64_t bytes;
        bool taken;
    } cases[] = {
        {"alone, under the limit", 0, 0, 600, true},
        {"alone, at the limit", 0, 0, 1000, true},
        {"alone, over the limit", 0, 0, 1500, true},
        {"alone, two GiB", 0, 0, 2ull << 30, true},
        {"a lone graph grows past the limit", 1500, 1500, 1000, true},
        {"beside others, fits", 400, 0, 600, true},
        {"beside others, one byte over", 400, 0, 601, false},
        {"growing beside others, fits", 900, 500, 100, true},
        {"growing beside others, one byte over", 900, 500, 101, false},
        {"beside others, over the limit alone", 1, 0, 1001, false},
        {"beside a lone graph over the limit", 1500, 0, 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        GraphBudget budget(kLimit);
        const auto before = std::chrono::steady_clock::now();
        const unsigned user = 7;
        if (c.held > 0) {
            ASSERT_TRUE(budget.take(user, c.held, 0, c.held, before));
        }
        EXPECT_EQ(c.taken, budget.take(user, c.bytes, c.own, c.own + c.bytes, before));
        EXPECT_EQ(c.held + (c.taken ? c.bytes : 0), budget.held());
        EXPECT_EQ(budget.held(), budget.heldBy(user));
        EXPECT_EQ(!c.taken, budget.refusedSince(before)) << "a refusal is noted";
        if (c.taken) {
            budget.release(user, c.bytes);
        }
        EXPECT_EQ(c.held, budget.held());
        EXPECT_EQ(c.held, budget.heldBy(user));
    }
}

// Bytes a user's graphs hold in a GraphBudget.
struct HeldGraphBytes {
    unsigned user;
    uint64_t bytes;
};

// Takes each of `held` in this order, beside the ones before (a user that
// holds everything held grows its one graph), at `at`.
void takeHeldGraphBytes(GraphBudget& budget, const std::vector<HeldGraphBytes>& held,
                        std::chrono::steady_clock::time_point at) {
    for (const HeldGraphBytes& h : held) {
        const uint64_t own = budget.heldBy(h.user) == budget.held() ? budget.held() : 0;
        ASSERT_TRUE(budget.take(h.user, h.bytes, own, own + h.bytes, at));
    }
}

// A user's share is the limit divided among the users that hold bytes or
// were refused lately; a user over it owes a pace only to another user that
// waits.
TEST(GraphBudgetTest, ShareAmongTheUsersThatHoldOrWait) {
    const uint64_t kLimit = 1000;
    using Ms = std::chrono::milliseconds;
    struct Case {
        const char* what;
        std::vector<HeldGraphBytes> held;  // taken in this order, each beside the ones before
        std::vector<unsigned> refused;     // refused at time 0
        long lookMs;                       // when user 1 is looked at
        uint64_t share;
        bool owing;  // user 1 is over its share while another user waits
    } cases[] = {
        {"one user alone", {{1, 1500}}, {}, 0, 1000, false},
        {"another user waits", {{1, 1500}}, {2}, 100, 500, true},
        {"only the holder itself was refused", {{1, 1500}}, {1}, 100, 1000, false},
        {"the other's wait is over", {{1, 1500}}, {2}, 30001, 1000, false},
        {"within its share of three", {{1, 300}, {2, 100}}, {3}, 100, 333, false},
        {"over its share of three", {{1, 400}, {2, 100}}, {3}, 100, 333, true},
        {"a user that holds and waits counts once", {{1, 600}, {2, 100}}, {2}, 100, 500, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        GraphBudget budget(kLimit);
        const auto start = std::chrono::steady_clock::now();
        ASSERT_NO_FATAL_FAILURE(takeHeldGraphBytes(budget, c.held, start));
        for (unsigned user : c.refused) {
            ASSERT_FALSE(budget.take(user, kLimit, 0, kLimit, start));
        }
        const auto look = start + Ms(c.lookMs);
        EXPECT_EQ(c.share, budget.share(look));
        EXPECT_EQ(c.owing, budget.overShareWhileOthersWait(1, look));
    }
}

// A graph that holds part of what another user's refused graph needs owes
// that user the pace, whatever its own user's share; so does one over its
// user's share while another user waits.
TEST(GraphBudgetTest, AGraphHoldingWhatAWaitingGraphNeedsOwesThePace) {
    const uint64_t kLimit = 1000;
    using Ms = std::chrono::milliseconds;
    struct Refused {
        unsigned user;
        uint64_t size;
    };
    struct Case {
        const char* what;
        std::vector<HeldGraphBytes> held;  // taken in this order, each beside the ones before
        std::vector<Refused> refused;      // at time 0
        uint64_t graphHolds;               // of user 1's bytes, by the graph looked at
        long lookMs;
        bool holdsNeeded;
        bool owes;
    } cases[] = {
        {"within its share, a larger graph waits", {{1, 300}}, {{2, 800}}, 300, 100, true, true},
        {"the waiting graph fits beside it", {{1, 300}}, {{2, 700}}, 300, 100, false, false},
        {"the waiting user's own bytes leave it no room", {{1, 300}, {2, 100}}, {{2, 800}}, 300, 100, true, true},
        {"with a third user's bytes", {{1, 100}, {3, 200}}, {{2, 800}}, 100, 100, true, true},
        {"a waiting graph larger than the bound", {{1, 1}}, {{2, 1500}}, 1, 100, true, true},
        {"the graph looked at holds nothing yet", {{1, 300}}, {{2, 800}}, 0, 100, false, false},
        {"only its own user waits", {{1, 300}}, {{1, 900}}, 300, 100, false, false},
        {"the wait is over", {{1, 300}}, {{2, 800}}, 300, 30001, false, false},
        {"over its share, the waiting graph fits", {{1, 600}, {2, 100}}, {{2, 300}}, 600, 100, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        GraphBudget budget(kLimit);
        const auto start = std::chrono::steady_clock::now();
        ASSERT_NO_FATAL_FAILURE(takeHeldGraphBytes(budget, c.held, start));
        for (const Refused& r : c.refused) {
            ASSERT_FALSE(budget.take(r.user, kLimit, 0, r.size, start));
        }
        const auto look = start + Ms(c.lookMs);
        EXPECT_EQ(c.holdsNeeded, budget.holdsWhatOthersNeed(1, c.graphHolds, look));
        EXPECT_EQ(c.owes, budget.owesPace(1, c.graphHolds, look));
    }
}

// A user's need ends once a graph of that size of its own is wholly taken,
// not with a smaller one.
TEST(GraphBudgetTest, AWaitingUsersNeedEndsWhenItsGraphIsTaken) {
    GraphBudget budget(1000);
    const auto now = std::chrono::steady_clock::now();
    ASSERT_TRUE(budget.take(1, 300, 0, 500, now));
    ASSERT_FALSE(budget.take(2, 800, 0, 800, now));
    EXPECT_TRUE(budget.holdsWhatOthersNeed(1, 300, now));
    budget.release(1, 300);

    ASSERT_TRUE(budget.take(2, 100, 0, 100, now)) << "a smaller graph of its own";
    budget.release(2, 100);
    ASSERT_TRUE(budget.take(1, 300, 0, 500, now));
    EXPECT_TRUE(budget.holdsWhatOthersNeed(1, 300, now)) << "still waits for its 800";
    budget.release(1, 300);

    ASSERT_TRUE(budget.take(2, 500, 0, 800, now));
    ASSERT_TRUE(budget.take(2, 300, 500, 800, now));
    budget.release(2, 800);
    ASSERT_TRUE(budget.take(1, 300, 0, 500, now));
    EXPECT_FALSE(budget.holdsWhatOthersNeed(1, 300, now)) << "its graph came";
}

// A graph owes a waiting user the pace that makes it whole within the bound
// from when it began to owe it, looked at from the grace on.
TEST(GraphPaceTest, KeepsAGraphOnlyAtThePaceThatEndsItInTime) {
    using Ms = std::chrono::milliseconds;
    struct Look {
        bool owing;
        uint64_t received;
        long atMs;
    };
    struct Case {
        const char* what;
        uint64_t size;
        std::vector<Look> looks;
        bool kept;  // by the last look
    } cases[] = {
        {"owing no one", 3000, {{false, 0, 0}, {false, 0, 60000}}, true},
        {"within the grace", 3000, {{true, 0, 0}, {true, 0, 1999}}, true},
        {"nothing came by the end of the grace", 3000, {{true, 0, 0}, {true, 0, 2000}}, false},
        {"in proportion to the time gone", 3000, {{true, 0, 0}, {true, 1000, 10000}}, true},
        {"one byte behind", 3000, {{true, 0, 0}, {true, 999, 10000}}, false},
        {"not whole at the bound", 3000, {{true, 0, 0}, {true, 2999, 30000}}, false},
        {"what was due when it began", 3000, {{true, 1000, 0}, {true, 1133, 2000}}, true},
        {"a look owing no one ends the watch",
         3000,
         {{true, 0, 0}, {false, 0, 5000}, {true, 0, 6000}, {true, 0, 7999}},
         true},
        {"a new watch is judged from its own start",
         3000,
         {{true, 0, 0}, {false, 0, 5000}, {true, 0, 6000}, {true, 0, 8000}},
         false},
        {"4 KiB every 1.8 s of a 2 GiB graph",
         2147483647,
         {{true, 1100u << 20, 0}, {true, (1100u << 20) + 4096, 1800}, {true, (1100u << 20) + 8192, 3600}},
         false},
        {"a graph sent at 100 MB/s",
         2147483647,
         {{true, 1100u << 20, 0}, {true, (1100u << 20) + 200000000, 2000}},
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        GraphPace pace;
        const auto start = std::chrono::steady_clock::now();
        bool kept = false;
        for (const Look& look : c.looks) {
            kept = pace.keep(look.owing, look.received, c.size, start + Ms(look.atMs));
        }
        EXPECT_EQ(c.kept, kept);
    }
}

// Writes `bytes` on `pair` and has `reader` read them.
void paceFeed(RequestReader& reader, ConnectionPair& pair, const std::string& bytes,
              std::vector<ReceivedRequest>* out) {
    pair.client().write(bytes.data(), static_cast<int>(bytes.size()));
    ASSERT_EQ(ReadStatus::Open, reader.readAvailable(pair.service(), out));
}

// `holder`'s graph is looked at now (its watch begins), then `more` of its
// bytes arrive, then it is looked at 20 s later: kept or behind.
void expectPaceKept(RequestReader& holder, ConnectionPair& pair, size_t more, bool kept) {
    std::vector<ReceivedRequest> out;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(holder.graphBehindPace(start)) << "a watch begins";
    if (more > 0) {
        ASSERT_NO_FATAL_FAILURE(paceFeed(holder, pair, pattern(more), &out));
    }
    EXPECT_EQ(kept, !holder.graphBehindPace(start + std::chrono::seconds(20)));
}

// Graphs of two users in one budget: the one over its share while the other
// is refused is given back once it falls behind its pace, never for the
// sake of its own user.
TEST(RequestReaderPaceTest, AGraphOverItsShareFallsBehindOnlyForAnotherUser) {
    struct Case {
        const char* what;
        unsigned refusedUser;
        size_t sentAfterFirstLook;  // of the 3000 still due
        bool behind;
    } cases[] = {
        {"another user waits, nothing more comes", 2, 0, true},
        {"another user waits, the rest keeps its pace", 2, 2500, false},
        {"its own user waits", 1, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto budget = std::make_shared<GraphBudget>(1000);
        RequestReader holder(budget, nullptr, 1);
        RequestReader other(budget, nullptr, c.refusedUser);
        ConnectionPair holderPair;
        ConnectionPair otherPair;
        std::vector<ReceivedRequest> out;
        ASSERT_NO_FATAL_FAILURE(paceFeed(holder, holderPair, frameOf(createGraphRequest(4500)) + pattern(1500), &out));
        ASSERT_NO_FATAL_FAILURE(paceFeed(other, otherPair, frameOf(createGraphRequest(500)) + pattern(500), &out));
        ASSERT_EQ(1u, out.size());
        EXPECT_EQ(ReceivedRequest::GraphOverBudget, out[0].kind) << "the bound is held";

        ASSERT_NO_FATAL_FAILURE(expectPaceKept(holder, holderPair, c.sentAfterFirstLook, !c.behind));
    }
}

// A graph within its user's share that holds part of what another user's
// larger graph needs is given back once it falls behind its pace; a graph
// that leaves room for the other's owes nothing.
TEST(RequestReaderPaceTest, AGraphWithinItsShareFallsBehindForALargerGraphItHoldsOff) {
    struct Case {
        const char* what;
        size_t otherSize;
        bool otherRefused;
        size_t sentAfterFirstLook;  // of the 350 still due
        bool behind;
    } cases[] = {
        {"a larger graph waits, nothing more comes", 600, true, 0, true},
        {"a larger graph waits, the rest keeps its pace", 600, true, 300, false},
        {"the other graph fits beside it", 550, false, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto budget = std::make_shared<GraphBudget>(1000);
        RequestReader holder(budget, nullptr, 1);
        RequestReader other(budget, nullptr, 2);
        ConnectionPair holderPair;
        ConnectionPair otherPair;
        std::vector<ReceivedRequest> out;
        ASSERT_NO_FATAL_FAILURE(paceFeed(holder, holderPair, frameOf(createGraphRequest(800)) + pattern(450), &out));
        ASSERT_EQ(450u, budget->heldBy(1)) << "under its share of two users";
        ASSERT_NO_FATAL_FAILURE(
            paceFeed(other, otherPair, frameOf(createGraphRequest(c.otherSize)) + pattern(c.otherSize), &out));
        ASSERT_EQ(1u, out.size());
        EXPECT_EQ(c.otherRefused ? ReceivedRequest::GraphOverBudget : ReceivedRequest::Request, out[0].kind);

        ASSERT_NO_FATAL_FAILURE(expectPaceKept(holder, holderPair, c.sentAfterFirstLook, !c.behind));
    }
}

}  // namespace
