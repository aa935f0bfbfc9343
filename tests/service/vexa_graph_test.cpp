// Graph record: claims and device tags, device sets, waiting requests,
// inference times, the device estimate without figures, and pending state.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "service/src/VexaGraph.h"
#include "tests/common/TempDir.h"
#include "utils/BufferHash.h"

namespace {

using vexa::VexaGraph;

// The buffer is allocated with malloc and filled with the fill byte. Bytes owns it with a free
// deleter, so allocation and release match.
VexaGraph::Bytes bytesOf(size_t size, char fill = 'x') {
    unsigned char* p = static_cast<unsigned char*>(std::malloc(size));
    std::memset(p, fill, size);
    return VexaGraph::Bytes(p, [](unsigned char* q) { std::free(q); });
}

// The memory need is the size in whole MiB, rounded down: 3 << 20 gives 3, while 500 KiB and 1
// byte give 0. The hash is calculateBufferHash of the same bytes, 40 characters long.
TEST(VexaGraphTest, MemoryNeedAndHashComeFromTheBytes) {
    struct Case {
        size_t size;
        uint32_t memReq;
    };
    for (const Case& c : {Case{3 << 20, 3}, Case{500 << 10, 0}, Case{1, 0}}) {
        VexaGraph graph(1, 7, bytesOf(c.size), c.size, "g", 0);
        EXPECT_EQ(c.memReq, graph.getMemReq());
        EXPECT_EQ(c.size, graph.getDataSize());
        std::string expected(c.size, 'x');
        EXPECT_EQ(vexa::calculateBufferHash(expected.data(), expected.size()), graph.getHash());
        EXPECT_EQ(40u, graph.getHash().size());
    }
}

// A hash passed in is stored untouched. The path constructor reads the file and hashes its bytes.
// A missing file gives size 0 and the hash of an empty buffer.
TEST(VexaGraphTest, AGivenHashIsKeptAndAFileIsHashedFromItsBytes) {
    VexaGraph given(1, 7, bytesOf(64), 64, std::string(40, 'A'), "g", 0);
    EXPECT_EQ(std::string(40, 'A'), given.getHash());
    EXPECT_EQ(64u, given.getDataSize());

    vexa_test::TempDir dir;
    std::string bytes(1000, 'y');
    std::string path = dir.write("graph.bin", bytes);
    VexaGraph fromFile(2, 7, path, "g", 0);
    EXPECT_EQ(vexa::calculateBufferHash(bytes.data(), bytes.size()), fromFile.getHash());
    EXPECT_EQ(bytes.size(), fromFile.getDataSize());

    VexaGraph missing(3, 7, dir.file("missing.bin"), "g", 0);
    EXPECT_EQ(0u, missing.getDataSize());
    EXPECT_EQ(vexa::calculateBufferHash(nullptr, 0), missing.getHash());
}

// The creating client 7 makes a new graph running. An empty tag is refused, while repeating a tag
// still answers true. needUnloadFromDevice is false only for a tag some client holds, and an
// untagged graph must be unloaded from any device.
TEST(VexaGraphTest, ClaimsAndDeviceTags) {
    VexaGraph graph(1, 7, bytesOf(4), 4, "g", 0);
    EXPECT_TRUE(graph.isRunning());
    EXPECT_FALSE(graph.addDeviceTag(7, ""));
    EXPECT_TRUE(graph.addDeviceTag(7, "a"));
    EXPECT_TRUE(graph.addDeviceTag(7, "a"));
    EXPECT_TRUE(graph.addDeviceTag(8, "b"));
    graph.appendName(8, "second");
    EXPECT_EQ((std::set<std::string>{"a", "b"}), graph.getDeviceTag());
    EXPECT_FALSE(graph.needUnloadFromDevice("a"));
    EXPECT_TRUE(graph.needUnloadFromDevice("c"));
    // The last tag takes the claim with it.
    graph.removeDeviceTag(7, "a");
    EXPECT_FALSE(graph.isNeededByClient(7));
    EXPECT_EQ((std::vector<unsigned long>{8}), graph.getUsers());
    // An empty tag changes nothing; a tag the client lacks leaves it an
    // empty entry.
    graph.removeDeviceTag(9, "");
    EXPECT_FALSE(graph.isNeededByClient(9));
    graph.removeDeviceTag(9, "zz");
    EXPECT_TRUE(graph.isNeededByClient(9));
    EXPECT_TRUE(graph.getDeviceTagByClient(9).empty());
    // Client 9's empty tag entry does not make it a listed user, so removeUser answers false.
    // Removing 8, the last user, stops the graph running, yet 8's tag set is kept.
    EXPECT_FALSE(graph.removeUser(9));
    EXPECT_TRUE(graph.removeUser(8));
    EXPECT_FALSE(graph.isRunning());
    EXPECT_EQ((std::set<std::string>{"b"}), graph.getDeviceTagByClient(8));

    VexaGraph untagged(2, 7, bytesOf(4), 4, "g", 0);
    EXPECT_FALSE(untagged.hasDeviceTag());
    EXPECT_TRUE(untagged.needUnloadFromDevice("a"));
}

// Client 7 created the graph. Client 8 still holds tag t after removeUser, and 9 has a named
// claim. Client 10 has only an empty entry, 11 dropped its only tag, and 12 was never seen. So
// only 7, 8 and 9 hold a claim.
TEST(VexaGraphTest, OnlyANamedClaimOrAHeldTagGivesARightToTheGraph) {
    VexaGraph graph(1, 7, bytesOf(4), 4, "g", 0);
    graph.addDeviceTag(8, "t");
    graph.removeUser(8);
    graph.appendName(9, "claim");
    graph.addDeviceTag(9, "u");
    graph.removeDeviceTag(10, "zz");  // leaves client 10 an empty tag entry
    graph.addDeviceTag(11, "v");
    graph.removeDeviceTag(11, "v");
    struct Case {
        unsigned long clientId;
        bool holds;
    };
    for (const Case& c :
         {Case{7, true}, Case{8, true}, Case{9, true}, Case{10, false}, Case{11, false}, Case{12, false}}) {
        EXPECT_EQ(c.holds, graph.holdsClaim(c.clientId)) << "client " << c.clientId;
    }
}

// A repeated cached device is stored once. Removing a running device that is not listed changes
// nothing.
TEST(VexaGraphTest, DeviceSetsWaitingRequestsAndInferenceTimes) {
    VexaGraph graph(1, 7, bytesOf(4), 4, "g", 0);
    graph.appendCachedDevice("d0");
    graph.appendCachedDevice("d0");
    graph.appendRunningDevice("d1");
    graph.removeRunningDevice("absent");
    EXPECT_EQ(1u, graph.getCachedDeviceNum());
    EXPECT_EQ(1u, graph.getRunningDeviceNum());
    graph.removeCachedDevice("d0");
    EXPECT_EQ(0u, graph.getCachedDeviceNum());

    // One waiting request gives a device estimate of 0.5. A second updateFpsOut with nothing
    // waiting does not drive the count below 0.
    EXPECT_EQ(0.0f, graph.getDevReqNum());
    graph.updateFpsIn();
    EXPECT_EQ(1u, graph.getNumWaitTasks());
    EXPECT_EQ(0.5f, graph.getDevReqNum());
    graph.updateFpsOut();
    graph.updateFpsOut();  // nothing waits: stays 0
    EXPECT_EQ(0u, graph.getNumWaitTasks());
    EXPECT_EQ(0, graph.getWaitingReqNum());

    // Zero and negative times are not recorded, so the average stays at 0 until the first positive
    // time.
    graph.updateInferenceTime(0);
    graph.updateInferenceTime(-1);
    EXPECT_EQ(0.0f, graph.getAvgInferTime());
    graph.updateInferenceTime(100);
    for (int i = 0; i < 200; ++i)
        graph.updateInferenceTime(5);
    // The 100 was the oldest of 201 and has gone.
    EXPECT_FLOAT_EQ(5.0f, graph.getAvgInferTime());
    graph.increaseInferenceTimes();
    EXPECT_EQ(1u, graph.getInferenceTimes());
}

// The start time is reported only while pending, and since is left untouched otherwise. Repeated
// true calls keep the first start and count each extra call as an out-cycle: three calls give 2.
// False clears both the count and the pending state.
TEST(VexaGraphTest, PendingStateAndSmallSetters) {
    VexaGraph graph(1, 7, bytesOf(4), 4, "g", 0);
    std::chrono::system_clock::time_point since{};
    EXPECT_FALSE(graph.getStartPendingTime(since));
    EXPECT_EQ(std::chrono::system_clock::time_point{}, since);
    graph.setPendingState(true);
    ASSERT_TRUE(graph.getStartPendingTime(since));
    std::chrono::system_clock::time_point first = since;
    graph.setPendingState(true);
    graph.setPendingState(true);
    EXPECT_EQ(2, graph.getOutCycleNum());
    graph.getStartPendingTime(since);
    EXPECT_EQ(first, since);
    graph.setPendingState(false);
    EXPECT_EQ(0, graph.getOutCycleNum());
    EXPECT_FALSE(graph.isPending());

    // Values under 1 become 1, and a positive value is kept.
    for (int bad : {0, -3})
        graph.setMaxGraphNumPerDevice(bad);
    EXPECT_EQ(1, graph.getMaxGraphNumPerDevice());
    graph.setMaxGraphNumPerDevice(3);
    EXPECT_EQ(3, graph.getMaxGraphNumPerDevice());
    graph.increaseLoadFailCount();
    EXPECT_EQ(1, graph.getLoadFailCount());
}

}  // namespace

// A planner that reports only changes: the out-cycles of a graph that stays
// pending are the passes ticked since it went out, as if each pass had said
// so again.
TEST(VexaGraphTest, OutCyclesOfAGraphLeftPendingFollowThePassClock) {
    // The graph is built with no bytes and size 0. switchPendingState takes a shared pass counter.
    // Out-cycles are the passes ticked since the graph first went pending: it goes pending at 41,
    // so 44 gives 3. A repeated true does not restart the count, and going back to false resets it
    // to 0.
    VexaGraph graph(1, 1, nullptr, 0, "g", 1);
    auto passes = std::make_shared<std::atomic<uint64_t>>(40);
    graph.switchPendingState(false, passes);
    ++*passes;
    EXPECT_EQ(0, graph.getOutCycleNum());
    graph.switchPendingState(true, passes);
    std::chrono::system_clock::time_point since{};
    ASSERT_TRUE(graph.getStartPendingTime(since));
    const auto first = since;
    EXPECT_EQ(0, graph.getOutCycleNum());
    *passes += 3;
    EXPECT_EQ(3, graph.getOutCycleNum());
    // Told again (another planner): the count runs on from the first time.
    graph.switchPendingState(true, passes);
    ++*passes;
    EXPECT_EQ(4, graph.getOutCycleNum());
    graph.getStartPendingTime(since);
    EXPECT_EQ(first, since);
    graph.switchPendingState(false, passes);
    ++*passes;
    EXPECT_EQ(0, graph.getOutCycleNum());
    EXPECT_FALSE(graph.isPending());
}
