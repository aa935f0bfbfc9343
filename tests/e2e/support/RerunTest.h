// Runs the current test once more in a child process set up in a way that
// only a new process can be (namespaces of its own).
#pragma once

#include <functional>

namespace e2e {

// Forks a child that runs `enter` and then executes this program for the
// current test alone, with `marker`=1 added to its environment, so that the
// test can tell it runs there. `enter` runs after the fork (only system
// calls: no allocation, no lock) and returns 0 in the process that is to
// execute the test, or a status the child ends with instead. Waits for the
// child: its wait status, or -1 when it could not be started.
int rerunCurrentTest(const char* marker, const std::function<int()>& enter);

}  // namespace e2e
