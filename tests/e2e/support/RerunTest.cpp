/*
 * Re-executes the running test binary in a forked child. The child is restricted by --gtest_filter
 * to the current test and marked by one extra environment entry, and the caller gets the child's
 * raw wait status.
 */
#include "tests/e2e/support/RerunTest.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

namespace e2e {

int rerunCurrentTest(const char* marker, const std::function<int()>& enter) {
    const testing::TestInfo* test = testing::UnitTest::GetInstance()->current_test_info();
    // Everything the child needs is prepared here: after fork only system calls.
    std::string filter = std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name();
    // A copy of the whole environment. envp points into these strings, so env must stay alive
    // until execve.
    std::vector<std::string> env;
    for (char** entry = environ; *entry != nullptr; ++entry)
        env.emplace_back(*entry);
    env.push_back(std::string(marker) + "=1");
    std::vector<char*> envp;
    for (std::string& entry : env)
        envp.push_back(&entry[0]);
    envp.push_back(nullptr);
    // /proc/self/exe names this very program, however it was started.
    std::string self = "/proc/self/exe";
    char* argv[] = {&self[0], &filter[0], nullptr};

    const pid_t child = fork();
    if (child == 0) {
        const int status = enter();
        // A non-zero status from `enter` ends the child without running the test, and the parent
        // then sees that status.
        if (status != 0)
            _exit(status);
        execve(self.c_str(), argv, envp.data());
        // Reached only when execve fails.
        _exit(127);
    }
    if (child < 0)
        return -1;
    int status = -1;
    // Only interruptions are retried; any other waitpid error gives -1.
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    return status;
}

}  // namespace e2e
