#include "protocol/src/GraphBuffers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "protocol/src/RequestReader.h"
#include "tests/protocol/support/ConnectionPair.h"
#include "tests/protocol/support/FrameBytes.h"

namespace {

using vexa::GraphBuffers;
using vexa_test::ConnectionPair;
using vexa_test::frameOf;

// A clock the tests move by hand.
struct GraphBuffersClock {
    GraphBuffers::Clock::time_point now = GraphBuffers::Clock::time_point() + std::chrono::hours(1);
    GraphBuffers::Now function() {
        return [this] { return now; };
    }
};

// A buffer of `capacity` bytes, filled and let go through shared owners as a
// graph's would be; its address.
char* letGoGraphBufferOf(GraphBuffers& buffers, size_t capacity) {
    GraphBuffers::Buffer buffer = buffers.take(capacity, capacity);
    EXPECT_TRUE(buffer);
    std::memset(buffer.data(), 'g', capacity);
    char* address = buffer.data();
    std::shared_ptr<unsigned char> graph = buffer.share();
    EXPECT_FALSE(buffer) << "the shared owners hold it now";
    EXPECT_EQ(address, reinterpret_cast<char*>(graph.get()));
    return address;
}

// A buffer whose graph is gone serves the next graph it suits, with its
// bytes kept; one it would not suit gets fresh pages.
TEST(GraphBuffersTest, ABufferLetGoServesTheNextGraphThatFillsMoreThanHalfOfIt) {
    const size_t kKept = 1 << 20;
    struct Case {
        const char* what;
        size_t first;  // bytes the graph's first step needs
        size_t size;   // the graph's whole size
        bool reused;
    } cases[] = {
        {"a graph of its size", 64 << 10, kKept, true},
        {"a graph filling more than half of it", 64 << 10, kKept / 2 + 1, true},
        {"a graph of half of it: fresh pages", 64 << 10, kKept / 2, false},
        {"a larger graph grows from it", 64 << 10, 3 * kKept, true},
        {"a first step it has no room for", 2 * kKept, 4 * kKept, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        GraphBuffersClock clock;
        std::shared_ptr<GraphBuffers> buffers = GraphBuffers::create(GraphBuffers::Policy(), clock.function());
        char* kept = letGoGraphBufferOf(*buffers, kKept);
        EXPECT_EQ(1u, buffers->keptBuffers());
        EXPECT_EQ(kKept, buffers->keptBytes());

        GraphBuffers::Buffer next = buffers->take(c.first, c.size);
        ASSERT_TRUE(next);
        EXPECT_EQ(c.reused, next.data() == kept);
        EXPECT_GE(next.capacity(), c.first);
        EXPECT_EQ(c.reused ? 0u : 1u, buffers->keptBuffers());
        if (c.reused) {
            EXPECT_EQ('g', next.data()[kKept - 1]) << "the same pages, not fresh ones";
        }
    }
}

// At most `keep` buffers are kept, the latest let go; a kept one goes back
// to the system once unused for releaseAfter, and never before.
TEST(GraphBuffersTest, KeepsTheLatestBuffersAndReleasesThemOnceUnused) {
    GraphBuffersClock clock;
    GraphBuffers::Policy policy;
    policy.keep = 2;
    policy.releaseAfter = std::chrono::seconds(2);
    std::shared_ptr<GraphBuffers> buffers = GraphBuffers::create(policy, clock.function());
    const size_t sizes[] = {256 << 10, 512 << 10, 1 << 20};
    for (size_t size : sizes) {
        letGoGraphBufferOf(*buffers, size);
        clock.now += std::chrono::milliseconds(500);
    }
    EXPECT_EQ(2u, buffers->keptBuffers());
    EXPECT_EQ(sizes[1] + sizes[2], buffers->keptBytes()) << "the first let go is released";

    // The two kept were let go at 0.5 s and 1.0 s; now it is 1.5 s.
    EXPECT_EQ(0u, buffers->trim());
    clock.now += std::chrono::milliseconds(999);
    EXPECT_EQ(0u, buffers->trim()) << "unused for 1.999 s";
    clock.now += std::chrono::milliseconds(1);
    EXPECT_EQ(sizes[1], buffers->trim()) << "unused for 2 s";
    EXPECT_EQ(1u, buffers->keptBuffers());
    clock.now += std::chrono::milliseconds(500);
    EXPECT_EQ(sizes[2], buffers->trim());
    EXPECT_EQ(0u, buffers->keptBuffers());
    EXPECT_EQ(0u, buffers->keptBytes());
}

TEST(GraphBuffersTest, NothingIsKeptWhenThePolicyKeepsNone) {
    std::shared_ptr<GraphBuffers> buffers = GraphBuffers::create(GraphBuffers::Policy{0, std::chrono::seconds(2)});
    letGoGraphBufferOf(*buffers, 1 << 20);
    {
        GraphBuffers::Buffer dropped = buffers->take(64 << 10, 1 << 20);
        ASSERT_TRUE(dropped.resize(1 << 20));
        std::memset(dropped.data(), 'd', 1 << 20);
    }
    EXPECT_EQ(0u, buffers->keptBuffers());
}

// A graph under the paged size takes heap memory, never a mapping of its
// own (many small graphs are held at once), and its buffer is not kept.
TEST(GraphBuffersTest, ASmallGraphComesFromTheHeapAndIsNotKept) {
    std::shared_ptr<GraphBuffers> buffers = GraphBuffers::create(GraphBuffers::Policy());
    const size_t kSmall = GraphBuffers::kPagedFromBytes - 1;
    GraphBuffers::Buffer buffer = buffers->take(4096, kSmall);
    ASSERT_TRUE(buffer);
    std::memset(buffer.data(), 's', 4096);
    ASSERT_TRUE(buffer.resize(kSmall));
    EXPECT_EQ('s', buffer.data()[4095]);
    std::memset(buffer.data(), 't', kSmall);
    std::shared_ptr<unsigned char> graph = buffer.share();
    ASSERT_NE(nullptr, graph);
    EXPECT_EQ('t', graph.get()[kSmall - 1]);
    graph.reset();
    EXPECT_EQ(0u, buffers->keptBuffers());
    letGoGraphBufferOf(*buffers, 4096);
    EXPECT_EQ(0u, buffers->keptBuffers());
}

// A buffer grown keeps its bytes; one whose holders outlive every other
// reference to its GraphBuffers still comes back safely.
TEST(GraphBuffersTest, ABufferGrowsWithItsBytesAndOutlivesWhoMadeIt) {
    std::shared_ptr<GraphBuffers> buffers = GraphBuffers::create(GraphBuffers::Policy());
    GraphBuffers::Buffer buffer = buffers->take(64 << 10, 4 << 20);
    ASSERT_TRUE(buffer);
    std::memset(buffer.data(), 'a', 64 << 10);
    ASSERT_TRUE(buffer.resize(4 << 20));
    EXPECT_EQ(size_t(4) << 20, buffer.capacity());
    EXPECT_EQ('a', buffer.data()[(64 << 10) - 1]);
    std::memset(buffer.data() + (64 << 10), 'b', (4 << 20) - (64 << 10));
    std::shared_ptr<unsigned char> graph = buffer.share();
    std::weak_ptr<GraphBuffers> made = buffers;
    buffers.reset();
    EXPECT_FALSE(made.expired()) << "the graph holds it";
    EXPECT_EQ('b', graph.get()[(4 << 20) - 1]);
    graph.reset();
    EXPECT_TRUE(made.expired());
}

// Readers sharing GraphBuffers receive the next graph into the pages of one
// that is gone; each entry owns the bytes its request points at.
TEST(GraphBuffersTest, ReadersReceiveTheNextGraphIntoTheBufferOfOneGone) {
    std::shared_ptr<GraphBuffers> buffers = GraphBuffers::create(GraphBuffers::Policy());
    vexa::RequestReader first(nullptr, nullptr, 0, buffers);
    vexa::RequestReader second(nullptr, nullptr, 0, buffers);
    const size_t kSize = 1 << 20;
    std::vector<uintptr_t> addresses;
    for (vexa::RequestReader* reader : {&first, &second}) {
        ConnectionPair pair;
        vexa::VexaMsgReqBase request;
        request.mutable_base()->set_msg_type(vexa::VEXA_MESSAGE_CREATE_GRAPH_REQ);
        request.mutable_create_graph()->set_graph_data_size(kSize);
        const std::string graph(kSize, static_cast<char>('0' + addresses.size()));
        const std::string stream = frameOf(request) + graph;
        std::vector<vexa::ReceivedRequest> out;
        size_t sent = 0;
        while (out.empty()) {
            const int piece = static_cast<int>(std::min<size_t>(64 << 10, stream.size() - sent));
            if (piece > 0) {
                pair.client().write(stream.data() + sent, piece);
                sent += static_cast<size_t>(piece);
            }
            ASSERT_EQ(vexa::ReadStatus::Open, reader->readAvailable(pair.service(), &out));
        }
        ASSERT_EQ(1u, out.size());
        ASSERT_EQ(vexa::ReceivedRequest::Request, out[0].kind);
        const uintptr_t address = out[0].request->create_graph().graph_data_addr();
        EXPECT_EQ(address, reinterpret_cast<uintptr_t>(out[0].graph.get()));
        EXPECT_EQ(0, std::memcmp(graph.data(), out[0].graph.get(), kSize));
        addresses.push_back(address);
    }
    EXPECT_EQ(addresses[0], addresses[1]) << "the second graph came into the first one's pages";
    EXPECT_EQ(1u, buffers->keptBuffers());
}

}  // namespace
