#include "api/src/ErrorCodeMap.h"

namespace vexa {

namespace {

struct FoldRange {
    int low;
    int high;
    int folded;
};

// -134 and -135 came after -133 but belong with the handle and limit groups.
constexpr FoldRange kFolds[] = {
    {-11, -1, -1},    {-101, -100, -2}, {-106, -102, -3}, {-121, -107, -4}, {-134, -134, -4}, {-125, -122, -5},
    {-135, -135, -5}, {-129, -126, -6}, {-130, -130, -7}, {-131, -131, -8}, {-132, -132, -9}, {-133, -133, -10},
};

}  // namespace

int errorCodeMap(int code) {
    for (const FoldRange& fold : kFolds) {
        if (code >= fold.low && code <= fold.high) {
            return fold.folded;
        }
    }
    return code;
}

}  // namespace vexa
