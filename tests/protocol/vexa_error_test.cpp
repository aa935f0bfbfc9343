/*
 * Checks that the named result codes keep their numbers, sit in their bands and each get their own
 * text from vexaErrorText, and that unnamed codes get a shared fallback text. A table of named
 * codes drives the first test, which checks each entry in turn.
 */
#include "protocol/VexaError.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>

using namespace vexa;

namespace {

// The client library folds codes by range and the values travel on the wire,
// so every named code keeps its number, sits in its band and has a text of
// its own.
TEST(VexaErrorTest, NamedCodesHaveDistinctTexts) {
    // Each entry pairs an enum constant with the number it must equal.
    const struct {
        VexaError code;
        int32_t value;
    } codes[] = {
        {VEXA_ERROR_GROUP_DEVICE_IN_USE, 2},      {VEXA_ERROR_NONE, 0},
        {VEXA_ERROR_OUT_OF_MEMORY, -3},           {VEXA_ERROR_DEVICE_NOT_FOUND, -4},
        {VEXA_ERROR_INVALID_PARAMETER, -5},       {VEXA_ERROR_DEVICE_TIMEOUT, -6},
        {VEXA_ERROR_ION_IMPORT_FAILED, -104},     {VEXA_ERROR_TENSOR_DESCRIPTOR_MISMATCH, -105},
        {VEXA_ERROR_INFERENCE_TIMEOUT, -106},     {VEXA_ERROR_EMPTY_CLIENT_NAME, -107},
        {VEXA_ERROR_INVALID_CLIENT, -109},        {VEXA_ERROR_INVALID_GRAPH_PATH, -110},
        {VEXA_ERROR_INVALID_GRAPH, -111},         {VEXA_ERROR_INVALID_GRAPH_FORMAT, -112},
        {VEXA_ERROR_INVALID_TASK, -114},          {VEXA_ERROR_INVALID_INPUT_BUFFER, -115},
        {VEXA_ERROR_INVALID_OUTPUT_BUFFER, -116}, {VEXA_ERROR_INVALID_AUX_BUFFER, -117},
        {VEXA_ERROR_MAP_INPUT_FAILED, -118},      {VEXA_ERROR_MAP_OUTPUT_FAILED, -119},
        {VEXA_ERROR_MAP_AUX_FAILED, -120},        {VEXA_ERROR_INVALID_GRAPH_DATA, -121},
        {VEXA_ERROR_NO_DEVICE_FOR_GRAPH, -122},   {VEXA_ERROR_GRAPH_TOO_LARGE, -123},
        {VEXA_ERROR_TOO_MANY_TASK, -124},         {VEXA_ERROR_TOO_MANY_GRAPH, -125},
        {VEXA_ERROR_DEVICE_ERROR, -126},          {VEXA_ERROR_DEVICE_ALREADY_OPENED, -127},
        {VEXA_ERROR_DEVICE_NOT_OPENED, -128},     {VEXA_ERROR_NO_GRAPH_ON_DEVICE, -129},
        {VEXA_ERROR_CREATE_FAILED, -130},         {VEXA_ERROR_NO_RIGHTS, -131},
        {VEXA_ERROR_INVALID_GROUP_TAG, -134},     {VEXA_ERROR_NOT_ENOUGH_DEVICE, -135},
    };
    std::set<std::string> texts;
    for (const auto& c : codes) {
        const int32_t code = c.code;
        SCOPED_TRACE(code);
        EXPECT_EQ(c.value, code);
        // Allowed values are 2, 0, -1 to -11 and -104 to -135; for example, -107 passes through
        // the last clause, while -100 matches none.
        const bool inBand = code == 2 || code == 0 || (code <= -1 && code >= -11) || (code <= -104 && code >= -135);
        EXPECT_TRUE(inBand);
        // The insert reports false when the text is already in the set, so two codes sharing a
        // text fail here.
        EXPECT_TRUE(texts.insert(vexaErrorText(code)).second);
    }
    // No named code may be given the fallback text.
    EXPECT_EQ(0u, texts.count("unknown result code"));
}

TEST(VexaErrorTest, UnnamedCodesFallIntoTheirBand) {
    EXPECT_STREQ("device-access library status", vexaErrorText(-1));
    EXPECT_STREQ("device-access library status", vexaErrorText(-11));
    // Each code here has no name: -12 and -103 lie just outside the bands, -100 lies between them,
    // -133 is a gap inside the last band, and 1 and -136 lie beyond both ends.
    for (int code : {1, -12, -100, -103, -133, -136}) {
        EXPECT_STREQ("unknown result code", vexaErrorText(code));
    }
}

}  // namespace
