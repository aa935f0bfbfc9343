// Counts this process's threads by name, for tests that check a component
// starts and stops exactly the threads it owns.
#pragma once

#include <dirent.h>

#include <fstream>
#include <string>

#include "tests/common/TestWait.h"

namespace vexa_test {

// Threads whose name starts with `prefix`.
inline int threadsNamed(const std::string& prefix) {
    DIR* dir = opendir("/proc/self/task");
    if (dir == nullptr) {
        return -1;
    }
    int count = 0;
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') {
            continue;
        }
        std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
        std::string name;
        std::getline(comm, name);
        count += name.compare(0, prefix.size(), prefix) == 0 ? 1 : 0;
    }
    closedir(dir);
    return count;
}

// True once no thread named `prefix` is left. A joined thread's entry in
// /proc outlives the join for a moment (the joiner is woken before the kernel
// releases the thread), so a count taken right after the join may still see it.
inline bool threadGone(const std::string& prefix) {
    return eventually([&] { return threadsNamed(prefix) == 0; });
}

}  // namespace vexa_test
