// The /proc half of the memory inspector.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "utils/Log.h"
#include "service/src/MemoryInspector.h"

namespace vexa {

long MemoryInspector::getMemorySize() {
    std::ifstream file("/proc/meminfo");
    if (!file.is_open()) {
        LOGE("Error: cannot open file '/proc/meminfo'");
        return 0;
    }
    std::string line;
    while (std::getline(file, line)) {
        if (line.compare(0, 8, "MemTotal") != 0) {
            continue;
        }
        std::istringstream fields(line);
        std::string label;
        long kb = 0;
        fields >> label >> kb;
        return kb * 1024;
    }
    return 0;
}

long MemoryInspector::getPageSize() { return sysconf(_SC_PAGESIZE); }

bool MemoryInspector::getProcessMemory(long& virt, long& res, long& shr) const {
    FILE* file = std::fopen("/proc/self/statm", "r");
    if (file == nullptr) {
        LOGE("Error: cannot open file '/proc/self/statm'");
        return false;
    }
    long pages[3] = {0, 0, 0};
    int read = std::fscanf(file, "%ld %ld %ld", &pages[0], &pages[1], &pages[2]);
    std::fclose(file);
    if (read != 3) {
        LOGE("Error: cannot read file '/proc/self/statm'");
        return false;
    }
    virt = pages[0] * pageSize_;
    res = pages[1] * pageSize_;
    shr = pages[2] * pageSize_;
    return true;
}

}  // namespace vexa
