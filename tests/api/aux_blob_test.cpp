// Auxiliary blobs: parts laid out back to back as time taken, thermal, debug.
#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "api/src/ImplAccess.h"
#include "api/src/VexaBlobImpl.h"
#include "support/AuxTypes.h"
#include "vexa/VexaBlob.h"

namespace {

using vexa::AUX_TYPE_DEBUG;
using vexa::AUX_TYPE_THERMAL;
using vexa::AUX_TYPE_TIMETAKEN;
using vexa::VexaAuxBlob;
using vexa::VexaImplAccess;
using vexa_api_test::auxTypes;

// Refusal reasons are logged to standard output, so the text the action prints there is captured
// and returned.
std::string capturedLog(const std::function<void()>& action) {
    testing::internal::CaptureStdout();
    action();
    return testing::internal::GetCapturedStdout();
}

TEST(AuxBlobTest, PartsLieBackToBackAndTheHighestAskedForWins) {
    VexaAuxBlob blob(AUX_TYPE_TIMETAKEN | AUX_TYPE_THERMAL);
    vexa::VexaAuxBlobImpl* impl = VexaImplAccess::auxBlob(blob);
    // Time taken (16 bytes) then thermal (32): time taken at offset 0, thermal at 16, 48 bytes in
    // all.
    ASSERT_EQ(impl->appendAuxInfo(AUX_TYPE_TIMETAKEN, 16), 0);
    ASSERT_EQ(impl->appendAuxInfo(AUX_TYPE_THERMAL, 32), 0);
    ASSERT_EQ(blob.getSize(), 48u);
    auto* data = static_cast<char*>(blob.getData());

    struct Case {
        int query;
        long offset;  // -1: refused
        unsigned long size;
    } cases[] = {
        {1, 0, 16},
        {2, 16, 32},
        {3, 16, 32},
        {4, -1, 0},
        {8, -1, 0},
        // Bit 4 is asked for last: its empty part at the end of the buffer.
        {7, 48, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query);
        // Starts at a value no case expects, so a lookup that succeeds must have written it.
        unsigned long size = 12345;
        void* part = nullptr;
        std::string log = capturedLog([&] { part = blob.getAuxData(auxTypes(c.query), &size); });
        if (c.offset < 0) {
            EXPECT_EQ(part, nullptr);
            // The refusal names the query exactly as given.
            EXPECT_NE(log.find("Error: Aux blob type " + std::to_string(c.query) + " not set."), std::string::npos)
                << log;
        } else {
            EXPECT_EQ(part, data + c.offset);
            EXPECT_EQ(size, c.size);
        }
    }
}

TEST(AuxBlobTest, RefusalsNameTheirReason) {
    VexaAuxBlob blob(AUX_TYPE_DEBUG);
    unsigned long size = 0;
    // Before any append the blob has no buffer, so a lookup is refused as not initialised.
    std::string log = capturedLog([&] { EXPECT_EQ(blob.getAuxData(AUX_TYPE_DEBUG, &size), nullptr); });
    EXPECT_NE(log.find("Error: Aux blob is not be init yet."), std::string::npos) << log;
    ASSERT_EQ(VexaImplAccess::auxBlob(blob)->appendAuxInfo(AUX_TYPE_DEBUG, 8), 0);
    // Once there is data, a null size pointer is refused instead.
    log = capturedLog([&] { EXPECT_EQ(blob.getAuxData(AUX_TYPE_DEBUG, nullptr), nullptr); });
    EXPECT_NE(log.find("Error: Size ptr is nullptr"), std::string::npos) << log;
}

TEST(AuxBlobTest, AppendOutsideTheSetChangesNothing) {
    VexaAuxBlob blob(AUX_TYPE_THERMAL);
    vexa::VexaAuxBlobImpl* impl = VexaImplAccess::auxBlob(blob);
    // Appending a type outside the set returns 0 but allocates nothing.
    EXPECT_EQ(impl->appendAuxInfo(AUX_TYPE_DEBUG, 64), 0);
    EXPECT_EQ(blob.getSize(), 0u);
    EXPECT_EQ(blob.getData(), nullptr);
    EXPECT_EQ(impl->queryAuxBlobInfoType(), AUX_TYPE_THERMAL);
    // Holds when any of the given types is in the set: thermal with debug holds, debug alone does
    // not.
    EXPECT_TRUE(impl->checkInfoType(AUX_TYPE_THERMAL | AUX_TYPE_DEBUG));
    EXPECT_FALSE(impl->checkInfoType(AUX_TYPE_DEBUG));
}

// A type with several bits records only the parts of the set, and the buffer
// always holds every part it hands out.
TEST(AuxBlobTest, MultiBitAppendNeverHandsOutMemoryPastTheBuffer) {
    VexaAuxBlob blob(AUX_TYPE_TIMETAKEN | AUX_TYPE_THERMAL);
    vexa::VexaAuxBlobImpl* impl = VexaImplAccess::auxBlob(blob);
    // Each of the three bits asks for 10 bytes; only the two in the set are recorded, 20 bytes,
    // with thermal second at offset 10.
    ASSERT_EQ(impl->appendAuxInfo(AUX_TYPE_TIMETAKEN | AUX_TYPE_THERMAL | AUX_TYPE_DEBUG, 10), 0);
    EXPECT_EQ(blob.getSize(), 20u);
    unsigned long size = 0;
    auto* data = static_cast<char*>(blob.getData());
    EXPECT_EQ(blob.getAuxData(AUX_TYPE_THERMAL, &size), data + 10);
    EXPECT_EQ(size, 10u);

    // The application may shrink the blob by hand; parts then past its end
    // are refused rather than handed out.
    ASSERT_EQ(blob.reallocate(12), 0);
    std::string log = capturedLog([&] { EXPECT_EQ(blob.getAuxData(AUX_TYPE_THERMAL, &size), nullptr); });
    EXPECT_NE(log.find("lies outside"), std::string::npos) << log;
    EXPECT_NE(blob.getAuxData(AUX_TYPE_TIMETAKEN, &size), nullptr);
}

TEST(AuxBlobTest, PrepareForGraphSizesTheSetsParts) {
    VexaAuxBlob blob(AUX_TYPE_DEBUG | AUX_TYPE_TIMETAKEN);
    vexa::VexaAuxBlobImpl* impl = VexaImplAccess::auxBlob(blob);
    ASSERT_EQ(impl->appendAuxInfo(AUX_TYPE_DEBUG, 1000), 0);
    // The sizes replace the earlier append: time taken 8 first, then debug 64, 72 bytes; the
    // thermal size is ignored because thermal is not in the set.
    ASSERT_EQ(impl->prepareForGraph(/*debug*/ 64, /*timeTaken*/ 8, /*thermal*/ 32), 0);
    EXPECT_EQ(blob.getSize(), 72u) << "earlier sizes are forgotten, thermal is not in the set";
    unsigned long size = 0;
    auto* data = static_cast<char*>(blob.getData());
    EXPECT_EQ(blob.getAuxData(AUX_TYPE_TIMETAKEN, &size), data);
    EXPECT_EQ(size, 8u);
    EXPECT_EQ(blob.getAuxData(AUX_TYPE_DEBUG, &size), data + 8);
    EXPECT_EQ(size, 64u);

    // When every part of the set is sized 0, preparation fails and leaves the blob empty.
    EXPECT_EQ(impl->prepareForGraph(0, 0, 32), -1) << "no part of the set has data";
    EXPECT_EQ(blob.getData(), nullptr);
    EXPECT_EQ(blob.getSize(), 0u);
}

TEST(AuxBlobTest, AllocateTagsTheBufferWithTheSet) {
    VexaAuxBlob blob(AUX_TYPE_DEBUG | AUX_TYPE_THERMAL);
    ASSERT_EQ(blob.allocate(256), 0);
    // allocate records the blob's set, 6 for debug with thermal, in the buffer record's
    // auxInfoType.
    EXPECT_EQ(VexaImplAccess::auxBlob(blob)->get()->auxInfoType, 6);
    vexa::VexaBlob& base = blob;
    // A call through a VexaBlob reference tags the buffer the same way.
    ASSERT_EQ(base.allocate(128), 0) << "through the base too";
    EXPECT_EQ(VexaImplAccess::auxBlob(blob)->get()->auxInfoType, 6);
    ASSERT_EQ(blob.reallocate(64), 0);
    // reallocate leaves the tag at 0.
    EXPECT_EQ(VexaImplAccess::auxBlob(blob)->get()->auxInfoType, 0);
}

TEST(AuxBlobTest, BaseAndAuxiliaryViewShareOneImplementation) {
    auto blob = std::make_unique<VexaAuxBlob>(AUX_TYPE_TIMETAKEN);
    EXPECT_EQ(static_cast<vexa::VexaBlobImpl*>(VexaImplAccess::auxBlob(*blob)), VexaImplAccess::blob(*blob));
    std::unique_ptr<vexa::VexaBlob> asBase = std::move(blob);
    ASSERT_EQ(asBase->allocate(32), 0);
    // Destroying through the base pointer must free the one implementation both views share
    // exactly once.
    asBase.reset();  // deleted through the base: one implementation, freed once
}

}  // namespace
