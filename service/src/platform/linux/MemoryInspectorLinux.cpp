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

// Total RAM in bytes, or 0 when /proc/meminfo cannot be opened or has no MemTotal line.
long MemoryInspector::getMemorySize() {
    std::ifstream file("/proc/meminfo");
    if (!file.is_open()) {
        LOGE("Error: cannot open file '/proc/meminfo'");
        return 0;
    }
    return parseMemTotal(file);
}

// The first line starting with "MemTotal" gives its value in kB; e.g. "MemTotal: 2048 kB" yields
// 2097152. If the number cannot be read, kb stays 0 and so does the result.
long MemoryInspector::parseMemTotal(std::istream& meminfo) {
    std::string line;
    while (std::getline(meminfo, line)) {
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

// Reads the first three statm fields: total, resident and shared sizes, all in pages.
bool MemoryInspector::parseStatm(std::istream& statm, long pages[3]) {
    return static_cast<bool>(statm >> pages[0] >> pages[1] >> pages[2]);
}

long MemoryInspector::getPageSize() {
    return sysconf(_SC_PAGESIZE);
}

// Turns the statm page counts into bytes by multiplying by pageSize_; on failure the outputs are
// left untouched.
bool MemoryInspector::getProcessMemory(long& virt, long& res, long& shr) const {
    std::ifstream file("/proc/self/statm");
    if (!file.is_open()) {
        LOGE("Error: cannot open file '/proc/self/statm'");
        return false;
    }
    long pages[3] = {0, 0, 0};
    if (!parseStatm(file, pages)) {
        LOGE("Error: cannot read file '/proc/self/statm'");
        return false;
    }
    virt = pages[0] * pageSize_;
    res = pages[1] * pageSize_;
    shr = pages[2] * pageSize_;
    return true;
}

}  // namespace vexa
