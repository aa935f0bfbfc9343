// Folding of the service's result codes into the library's public statuses.
#include <gtest/gtest.h>

#include "api/src/ErrorCodeMap.h"

namespace {

// Checks errorCodeMap against a table of service codes taken at each band's edges. Zero, positive
// codes and -12 to -99 pass unchanged. -1 to -11 fold to -1, and -100 to -135 fold into -2 to -10.
// -136 and -1000 stay as given.
TEST(ErrorCodeMapTest, FoldsEachBandAtItsEdges) {
    struct Case {
        int code;
        int folded;
    } cases[] = {
        {0, 0},      {2, 2},     {7, 7},     {-1, -1},     {-11, -1},      {-12, -12}, {-99, -99},
        {-100, -2},  {-101, -2}, {-102, -3}, {-106, -3},   {-107, -4},     {-121, -4}, {-122, -5},
        {-124, -5},  {-125, -5}, {-126, -6}, {-129, -6},   {-130, -7},     {-131, -8}, {-132, -9},
        {-133, -10}, {-134, -4}, {-135, -5}, {-136, -136}, {-1000, -1000},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(vexa::errorCodeMap(c.code), c.folded) << c.code;
    }
}

}  // namespace
