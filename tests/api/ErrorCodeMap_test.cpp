#include "api/src/ErrorCodeMap.h"

#include <gtest/gtest.h>

namespace {

// Every edge of every folded range, and the values on either side that must
// pass through unchanged.
TEST(ErrorCodeMapTest, FoldsEachRangeAtItsEdges) {
    struct Case {
        int serviceCode;
        int publicCode;
    };
    const Case cases[] = {
        {0, 0},       {2, 2},       {1, 1},       {-1, -1},     {-11, -1},    {-12, -12},
        {-99, -99},   {-100, -2},   {-101, -2},   {-102, -3},   {-106, -3},   {-107, -4},
        {-121, -4},   {-122, -5},   {-124, -5},   {-125, -5},   {-126, -6},   {-129, -6},
        {-130, -7},   {-131, -8},   {-132, -9},   {-133, -10},  {-134, -4},   {-135, -5},
        {-136, -136}, {-1000, -1000},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.publicCode, vexa::errorCodeMap(c.serviceCode)) << c.serviceCode;
    }
}

}  // namespace
