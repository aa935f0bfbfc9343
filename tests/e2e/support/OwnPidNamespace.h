// For tests that must see what a process sees in a container: a pid
// namespace with its own /proc, where processes outside it, and those that
// have ended and been reaped, have no pid.
#pragma once

#include "tests/e2e/support/RerunTest.h"

#include <string>

namespace e2e {

// kHere inside the namespace made for the current test. Otherwise, as root,
// runs the current test once more in a child that is the first process of a
// new pid namespace with a mount namespace and /proc of its own (as
// "unshare --pid --fork --mount-proc" does); that first process reaps every
// orphan, as a container's init does, and its end ends every process left
// in the namespace. Records a failure when the test failed there and returns
// kRanElsewhere.
Rerun ownPidNamespace(std::string* why);

// True in the process that ownPidNamespace made to run the current test:
// what the test set up before it (a process outside) is not to be made
// again there.
bool inOwnPidNamespace();

}  // namespace e2e

// Use at the start of a test: continues inside the test's own pid namespace,
// returns when the test ran there, skips when no namespace can be made.
#define E2E_IN_OWN_PID_NAMESPACE()                                                        \
    do {                                                                                  \
        std::string ownPidNamespaceWhy_;                                                  \
        E2E_GO_ON_WHERE(e2e::ownPidNamespace(&ownPidNamespaceWhy_), ownPidNamespaceWhy_); \
    } while (false)
