// Start-up and header pieces shared by the benchmark programs.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <system_error>

namespace bench {

struct LoadAverage {
    double one = -1;
    double five = -1;
    double fifteen = -1;
};

// The machine's load averages; all -1 when they cannot be read. Printed in
// each header so that figures from a busy machine can be told apart.
inline LoadAverage readLoadAverage() {
    double load[3] = {0, 0, 0};
    if (::getloadavg(load, 3) < 0) {
        return LoadAverage{};
    }
    return LoadAverage{load[0], load[1], load[2]};
}

// Runs `body` in a fresh private working directory (sockets and pool files
// land there) and removes it afterwards. An escaping exception is reported
// under `program` and counts as failure (status 1).
template <typename Body>
int runInWorkDirectory(const char* program, Body body) {
    char pattern[] = "/tmp/vexa_bench_work.XXXXXX";
    if (::mkdtemp(pattern) == nullptr || ::chdir(pattern) != 0) {
        const int error = errno;
        std::fprintf(stderr, "%s: work directory: %s\n", program, std::strerror(error));
        return 1;
    }
    int status = 1;
    try {
        status = body();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: %s\n", program, e.what());
    }
    std::error_code ec;
    std::filesystem::remove_all(pattern, ec);
    return status;
}

}  // namespace bench
