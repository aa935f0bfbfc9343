// Inference data: defaults, auxiliary blob, status folding, callback.
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "api/src/ImplAccess.h"
#include "api/src/VexaBlobImpl.h"
#include "api/src/VexaInferDataImpl.h"
#include "support/AuxTypes.h"
#include "vexa/VexaInferData.h"

namespace {

using vexa::makeInferData;
using vexa::VexaBlob;
using vexa::VexaImplAccess;
using vexa::VexaInferData;
using vexa_api_test::auxTypes;

// Tests VexaInferData, made with makeInferData or constructed directly, and its VexaInferDataImpl
// reached through VexaImplAccess. New data has no task (handle ~0ul), status 0 and the blob
// pointers it was given. A non-zero aux type set creates a shared, empty auxiliary blob, while a
// null blob is logged as fatal but still stored. The status is kept raw and read back through the
// same folding errorCodeMap applies. Only a non-empty callback replaces the installed one.
TEST(InferDataTest, NewDataWaitsForItsTask) {
    VexaBlob input;
    VexaBlob output;
    // auxTypes(0) asks for no auxiliary data, so no aux blob is created.
    auto data = makeInferData(&input, &output, auxTypes(0));
    EXPECT_EQ(data->getTaskHandle(), ~0ul);
    EXPECT_EQ(data->getInferStatusCode(), 0);
    EXPECT_EQ(data->getInputBlob(), &input);
    EXPECT_EQ(data->getOutputBlob(), &output);
    EXPECT_EQ(data->getAuxInfoBlob(), nullptr);
    EXPECT_EQ(data->getUserData(), nullptr);
    vexa::VexaInferDataImpl* impl = VexaImplAccess::inferData(*data);
    EXPECT_FALSE(impl->hasAuxBlob());
    EXPECT_FALSE(impl->hasCallback());

    // Default construction gives null blobs and the same "no task" handle.
    VexaInferData empty;
    EXPECT_EQ(empty.getInputBlob(), nullptr);
    EXPECT_EQ(empty.getOutputBlob(), nullptr);
    EXPECT_EQ(empty.getTaskHandle(), ~0ul);
}

TEST(InferDataTest, AuxiliaryTypeCreatesAnEmptyAuxiliaryBlob) {
    VexaBlob input;
    VexaBlob output;
    // DEBUG (4) and TIMETAKEN (1) combine to info type 5. The blob starts with size 0 and no
    // memory.
    auto data = makeInferData(&input, &output, vexa::AUX_TYPE_DEBUG | vexa::AUX_TYPE_TIMETAKEN);
    std::shared_ptr<vexa::VexaAuxBlob> aux = data->getAuxInfoBlob();
    ASSERT_NE(aux, nullptr);
    EXPECT_EQ(VexaImplAccess::auxBlob(*aux)->queryAuxBlobInfoType(), 5);
    EXPECT_EQ(aux->getSize(), 0u);
    EXPECT_EQ(aux->getData(), nullptr);
    EXPECT_TRUE(VexaImplAccess::inferData(*data)->hasAuxBlob());
    EXPECT_EQ(VexaImplAccess::inferData(*data)->getAuxBlob(), aux);
    // Shared: it outlives the inference data for whoever holds it.
    data.reset();
    // allocate returning 0 through the held pointer shows the blob stays usable after the
    // inference data is gone.
    EXPECT_EQ(aux->allocate(64), 0);
}

TEST(InferDataTest, MissingBlobsAreReportedAndLeftOut) {
    VexaBlob blob;
    struct Case {
        VexaBlob* input;
        VexaBlob* output;
        bool inputLine;
        bool outputLine;
    } cases[] = {{nullptr, &blob, true, false}, {&blob, nullptr, false, true}, {nullptr, nullptr, true, true}};
    for (const Case& c : cases) {
        // The constructor reports each missing blob on its own line, so every case checks both
        // lines for presence or absence.
        testing::internal::CaptureStdout();
        VexaInferData data(c.input, c.output, auxTypes(0));
        std::string log = testing::internal::GetCapturedStdout();
        EXPECT_EQ(log.find("Fatal: VexaInferData initialized failed, inputBlob is nullptr.") != std::string::npos,
                  c.inputLine)
            << log;
        EXPECT_EQ(log.find("Fatal: VexaInferData initialized failed, outputBlob is nullptr.") != std::string::npos,
                  c.outputLine)
            << log;
        EXPECT_EQ(data.getInputBlob(), c.input);
        EXPECT_EQ(data.getOutputBlob(), c.output);
    }
}

TEST(InferDataTest, StatusReadsBackFolded) {
    VexaBlob blob;
    VexaInferData data(&blob, &blob, auxTypes(0));
    vexa::VexaInferDataImpl* impl = VexaImplAccess::inferData(data);
    struct Case {
        int stored;
        int read;
    } cases[] = {{0, 0}, {-105, -3}, {-100, -2}, {-124, -5}, {-126, -6}, {-3, -1}, {-50, -50}, {2, 2}};
    // Stored codes are folded only when read. -105 lies in the -102 to -106 band and reads -3, and
    // -3 lies in -1 to -11 and reads -1, while -50 and 2 pass through. getRawStatusCode returns
    // the stored value untouched.
    for (const Case& c : cases) {
        impl->setInferStatusCode(c.stored);
        EXPECT_EQ(data.getInferStatusCode(), c.read) << c.stored;
        EXPECT_EQ(impl->getRawStatusCode(), c.stored);
    }
    impl->setTaskHandle(77);
    EXPECT_EQ(data.getTaskHandle(), 77u);
    int user = 0;
    data.setUserData(&user);
    EXPECT_EQ(data.getUserData(), &user);
}

TEST(InferDataTest, OnlyACallbackWithATargetIsInstalled) {
    VexaBlob blob;
    auto data = makeInferData(&blob, &blob, auxTypes(0));
    vexa::VexaInferDataImpl* impl = VexaImplAccess::inferData(*data);
    // A default-constructed VexaInferCallback is empty and is not installed.
    data->setCallback(vexa::VexaInferCallback());
    EXPECT_FALSE(impl->hasCallback());

    int calls = 0;
    data->setCallback([&calls](std::shared_ptr<VexaInferData>, void*) { ++calls; });
    EXPECT_TRUE(impl->hasCallback());
    data->setCallback(vexa::VexaInferCallback());
    ASSERT_TRUE(impl->hasCallback()) << "an empty function keeps the installed one";
    // Calling the kept callback once shows the lambda itself survived the empty setCallback.
    impl->getCallback()(data, nullptr);
    EXPECT_EQ(calls, 1);
}

}  // namespace
