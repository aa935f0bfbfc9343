// A test suite whose tests run inside a temporary working directory of the
// suite's own, for code that may write into the working directory; the
// directory before it is back for every other suite of the program.
#pragma once

#include <gtest/gtest.h>

#include "tests/common/TempDir.h"

namespace vexa_test {

class TempCwdSuite : public ::testing::Test {
protected:
    static void SetUpTestSuite() { cwd().SetUp(); }
    static void TearDownTestSuite() { cwd().TearDown(); }

private:
    static TempCwdEnvironment& cwd() {
        static TempCwdEnvironment environment;
        return environment;
    }
};

}  // namespace vexa_test
