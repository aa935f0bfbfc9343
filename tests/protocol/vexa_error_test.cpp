#include "VexaError.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

using namespace vexa;

namespace {

// The client library folds codes by range, so every named code must sit in
// its band and carry a text of its own.
TEST(VexaErrorTest, NamedCodesHaveDistinctTexts) {
    const VexaError codes[] = {
        VEXA_ERROR_GROUP_DEVICE_IN_USE, VEXA_ERROR_NONE, VEXA_ERROR_OUT_OF_MEMORY, VEXA_ERROR_DEVICE_NOT_FOUND,
        VEXA_ERROR_INVALID_PARAMETER, VEXA_ERROR_DEVICE_TIMEOUT, VEXA_ERROR_ION_IMPORT_FAILED,
        VEXA_ERROR_TENSOR_DESCRIPTOR_MISMATCH, VEXA_ERROR_EMPTY_CLIENT_NAME, VEXA_ERROR_INVALID_CLIENT,
        VEXA_ERROR_INVALID_GRAPH_PATH, VEXA_ERROR_INVALID_GRAPH, VEXA_ERROR_INVALID_GRAPH_FORMAT,
        VEXA_ERROR_INVALID_TASK, VEXA_ERROR_INVALID_INPUT_BUFFER, VEXA_ERROR_INVALID_OUTPUT_BUFFER,
        VEXA_ERROR_INVALID_AUX_BUFFER, VEXA_ERROR_MAP_INPUT_FAILED, VEXA_ERROR_MAP_OUTPUT_FAILED,
        VEXA_ERROR_MAP_AUX_FAILED, VEXA_ERROR_INVALID_GRAPH_DATA, VEXA_ERROR_NO_DEVICE_FOR_GRAPH,
        VEXA_ERROR_TOO_MANY_TASK, VEXA_ERROR_TOO_MANY_GRAPH, VEXA_ERROR_DEVICE_ERROR,
        VEXA_ERROR_DEVICE_ALREADY_OPENED, VEXA_ERROR_DEVICE_NOT_OPENED, VEXA_ERROR_NO_GRAPH_ON_DEVICE,
        VEXA_ERROR_CREATE_FAILED, VEXA_ERROR_NO_RIGHTS, VEXA_ERROR_INVALID_GROUP_TAG,
        VEXA_ERROR_NOT_ENOUGH_DEVICE,
    };
    std::set<std::string> texts;
    for (VexaError code : codes) {
        SCOPED_TRACE(static_cast<int>(code));
        const bool inBand = code == 2 || code == 0 || (code <= -1 && code >= -11) || (code <= -104 && code >= -135);
        EXPECT_TRUE(inBand);
        EXPECT_TRUE(texts.insert(vexaErrorText(code)).second);
    }
    EXPECT_EQ(0u, texts.count("unknown result code"));
}

TEST(VexaErrorTest, UnnamedCodesFallIntoTheirBand) {
    EXPECT_STREQ("device-access library status", vexaErrorText(-1));
    EXPECT_STREQ("device-access library status", vexaErrorText(-11));
    for (int code : {1, -12, -100, -106, -123, -133, -136}) {
        EXPECT_STREQ("unknown result code", vexaErrorText(code));
    }
}

}  // namespace
