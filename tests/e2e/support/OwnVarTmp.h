// For tests that need the fixed paths in /var/tmp to themselves. A service
// that ran before leaves its lock files there (it never removes them), and
// one may still run.
#pragma once

#include "tests/e2e/support/RerunTest.h"

#include <string>
#include <vector>

namespace e2e {

// kHere when none of `paths` exists or this process already has a /var/tmp of
// its own. Otherwise, as root, runs the current test once more in a child
// process with a mount namespace of its own and an empty directory bound over
// /var/tmp, records a failure when the child fails, and returns kRanElsewhere.
Rerun ownVarTmp(const std::vector<std::string>& paths, std::string* why);

// As root, while a service or kindler of someone else holds its alive lock,
// moves this whole process (still single-threaded, before main) into a
// mount namespace of its own with an empty /var/tmp, removed at exit. True
// when it did.
bool ownVarTmpWhileAServiceRuns();

}  // namespace e2e

// Use at the start of a test: continues when the test has `paths` to itself,
// returns when it ran in its own /var/tmp, skips when it cannot have them.
#define E2E_NEEDS_OWN_VAR_TMP(...)                                                     \
    do {                                                                               \
        std::string ownVarTmpWhy_;                                                     \
        E2E_GO_ON_WHERE(e2e::ownVarTmp({__VA_ARGS__}, &ownVarTmpWhy_), ownVarTmpWhy_); \
    } while (false)
