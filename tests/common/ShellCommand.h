// Runs a shell command from a test and keeps what it printed.
#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <string>

namespace vexa_test {

struct CommandResult {
    int status = -1;  // the exit status; -1 when it did not exit normally
    std::string output;
};

// Runs `command` under /bin/sh with standard error folded into the output.
inline CommandResult runShell(const std::string& command) {
    CommandResult result;
    FILE* pipe = popen(("( " + command + " ) 2>&1").c_str(), "r");
    if (pipe == nullptr) {
        return result;
    }
    char buffer[4096];
    size_t n = 0;
    while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) {
        result.output.append(buffer, n);
    }
    const int status = pclose(pipe);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

// `text` as one word of a shell command line (it holds no single quote).
inline std::string shellQuoted(const std::string& text) {
    return "'" + text + "'";
}

}  // namespace vexa_test
