// A fixture for tests of blobs in shared memory, where ION cannot be opened.
#pragma once

#include <stdlib.h>

#include <gtest/gtest.h>

#include "api/src/VexaBlobImpl.h"

namespace vexa_api_test {

// The process tries to open ION once, at its first blob, so the stand-in's
// failure switch is set before this suite's first test and cleared after its
// last: the other suites of the program find ION as it is. A process that
// already ran tests with ION open (the whole program run at once) skips
// these; CTest runs each test in a process of its own, where they all run.
class WithoutIonTest : public testing::Test {
protected:
    static void SetUpTestSuite() { ionSwitchedOff_ = ::setenv(kIonOpenFails, "1", 1) == 0; }
    static void TearDownTestSuite() { ::unsetenv(kIonOpenFails); }

    void SetUp() override {
        if (vexa::VexaBlobImpl::isIonOpened() && anotherTestRanBefore()) {
            GTEST_SKIP() << "ION was opened by an earlier test of this process";
        }
    }

    static bool ionSwitchedOff() { return ionSwitchedOff_; }

    static constexpr const char* kIonOpenFails = "VEXA_ION_STANDIN_FAIL_OPEN";

private:
    static bool anotherTestRanBefore() {
        const testing::UnitTest& unit = *testing::UnitTest::GetInstance();
        const testing::TestInfo* current = unit.current_test_info();
        for (int i = 0; i < unit.total_test_suite_count(); ++i) {
            const testing::TestSuite* suite = unit.GetTestSuite(i);
            for (int j = 0; j < suite->total_test_count(); ++j) {
                const testing::TestInfo* info = suite->GetTestInfo(j);
                if (info != current && info->result()->start_timestamp() != 0) {
                    return true;
                }
            }
        }
        return false;
    }

    static inline bool ionSwitchedOff_ = false;
};

}  // namespace vexa_api_test
