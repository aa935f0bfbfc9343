// Runs the current test once more in a child process set up in a way that
// only a new process can be (namespaces of its own).
#pragma once

#include <gtest/gtest.h>

#include <functional>

namespace e2e {

// Where a test that needs a process set up for it goes on.
enum class Rerun {
    kHere,          // this process is fit: the test goes on here
    kRanElsewhere,  // the test ran in a child process; its result is recorded
    kUnavailable,   // neither is possible; see `why`
};

// Forks a child that runs `enter` and then executes this program for the
// current test alone, with `marker`=1 added to its environment, so that the
// test can tell it runs there. `enter` runs after the fork (only system
// calls: no allocation, no lock) and returns 0 in the process that is to
// execute the test, or a status the child ends with instead. Waits for the
// child: its wait status, or -1 when it could not be started.
int rerunCurrentTest(const char* marker, const std::function<int()>& enter);

}  // namespace e2e

// Goes on, returns or skips as `where` (an e2e::Rerun, whose call may fill
// the text `why`) says.
#define E2E_GO_ON_WHERE(where, why)     \
    switch (where) {                    \
        case e2e::Rerun::kHere:         \
            break;                      \
        case e2e::Rerun::kRanElsewhere: \
            return;                     \
        case e2e::Rerun::kUnavailable:  \
            GTEST_SKIP() << (why);      \
    }
