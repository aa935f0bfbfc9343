// Graph handles: from a file or from memory, and their reported sizes.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../common/TempDir.h"
#include "api/src/ImplAccess.h"
#include "api/src/VexaGraphImpl.h"
#include "vexa/VexaGraph.h"

namespace {

using vexa::VexaGraph;
using vexa::VexaGraphImpl;
using vexa::VexaImplAccess;

// Exercises VexaGraph through its VexaGraphImpl, reached with VexaImplAccess so the test can call
// init and the setters. A default graph reports empty text, zero sizes and a null data pointer.
// Init from a path reads the file into a buffer the graph owns, init from memory only points at
// the caller's bytes, and a failed read prints its reason to stdout. Values set on the impl show
// up in the public getters, with getAuxSize summing the parts a bit set selects.
TEST(GraphTest, NewGraphIsEmpty) {
    VexaGraph graph;
    EXPECT_EQ(graph.getName(), "");
    EXPECT_EQ(graph.getPath(), "");
    EXPECT_EQ(graph.getId(), 0u);
    EXPECT_EQ(graph.getData(), nullptr);
    EXPECT_EQ(graph.getDataSize(), 0u);
    EXPECT_EQ(graph.getInputSize(), 0u);
    EXPECT_EQ(graph.getOutputSize(), 0u);
    EXPECT_EQ(graph.getAuxSize(vexa::AUX_TYPE_DEBUG), 0u);
}

TEST(GraphTest, FromFileReadsAndOwnsTheBytes) {
    vexa_test::TempDir dir;
    // The embedded NUL makes the length 11, so a read that stopped at the first zero byte would
    // fail the comparison.
    const std::string content("graph\0bytes", 11);
    const std::string path = dir.write("net.graph", content);
    VexaGraph graph;
    // The impl is part of graph, so what init and the setters store is what graph's getters
    // return.
    VexaGraphImpl* impl = VexaImplAccess::graph(graph);
    ASSERT_TRUE(impl->init("net", path));
    EXPECT_TRUE(impl->ownsData());
    EXPECT_EQ(graph.getName(), "net");
    EXPECT_EQ(graph.getPath(), path);
    ASSERT_EQ(graph.getDataSize(), content.size());
    EXPECT_EQ(std::string(static_cast<const char*>(graph.getData()), graph.getDataSize()), content);

    // Loading again into the same handle releases the first buffer (the
    // sanitizer run reports a leak otherwise).
    ASSERT_TRUE(impl->init("net", path));
    EXPECT_EQ(graph.getDataSize(), content.size());
}

TEST(GraphTest, FileFailuresNameTheirReason) {
    vexa_test::TempDir dir;
    struct Case {
        std::string path;
        std::string line;
    } cases[] = {
        {dir.file("missing.graph"), "Error: graph file " + dir.file("missing.graph") + " doesn't exist."},
        // Exists, but is no readable file.
        {dir.path(), "Error: graph file (" + dir.path() + ") read error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        VexaGraph graph;
        // init reports its reasons by printing, so stdout is captured and searched for the
        // expected line rather than compared whole.
        testing::internal::CaptureStdout();
        EXPECT_FALSE(VexaImplAccess::graph(graph)->init("net", c.path));
        std::string log = testing::internal::GetCapturedStdout();
        EXPECT_NE(log.find(c.line), std::string::npos) << log;
        // On failure no data pointer is left behind, yet the name given to init is kept.
        EXPECT_EQ(graph.getData(), nullptr);
        EXPECT_EQ(graph.getName(), "net");
    }
}

// The application's bytes are neither copied nor freed (the sanitizer run
// reports a free of vector storage).
TEST(GraphTest, FromMemoryKeepsTheCallersBytes) {
    std::vector<char> bytes(100, 'g');
    {
        vexa_test::TempDir dir;
        VexaGraph graph;
        VexaGraphImpl* impl = VexaImplAccess::graph(graph);
        // Loading a file first means the memory init has an owned buffer to replace.
        ASSERT_TRUE(impl->init("file", dir.write("a.graph", "abc")));
        ASSERT_TRUE(impl->init("mem", bytes.data(), bytes.size()));
        EXPECT_FALSE(impl->ownsData());
        EXPECT_EQ(graph.getPath(), "");
        EXPECT_EQ(graph.getName(), "mem");
        EXPECT_EQ(graph.getData(), bytes.data());
        EXPECT_EQ(graph.getDataSize(), 100u);
    }
    // The graph is gone by now and the last byte is still intact.
    EXPECT_EQ(bytes[99], 'g');
}

TEST(GraphTest, ReportedSizesAndAuxSums) {
    VexaGraph graph;
    VexaGraphImpl* impl = VexaImplAccess::graph(graph);
    impl->setGraphHandle(42);
    impl->setInputSize(1000);
    impl->setOutputSize(2000);
    impl->setAuxBufferSize(/*debug*/ 400, /*timeTaken*/ 10, /*thermal*/ 20);
    EXPECT_EQ(graph.getId(), 42u);
    EXPECT_EQ(impl->getGraphHandle(), 42u);
    EXPECT_EQ(graph.getInputSize(), 1000u);
    EXPECT_EQ(graph.getOutputSize(), 2000u);
    struct Case {
        int types;
        unsigned long sum;
    } cases[] = {{0, 0}, {1, 10}, {2, 20}, {4, 400}, {3, 30}, {5, 410}, {6, 420}, {7, 430}, {8, 0}};
    // Aux types are bits: 1 is time taken, 2 thermal and 4 debug. getAuxSize adds each selected
    // part, so 5 gives 400 + 10 = 410, and 8, which matches no part, gives 0.
    for (const Case& c : cases) {
        EXPECT_EQ(graph.getAuxSize(static_cast<vexa::VexaAuxInfoType>(c.types)), c.sum) << c.types;
    }
}

}  // namespace
