// Where a client's blobs live: ION buffers, or shared memory segments under
// /dev/shm when ION cannot be opened.
#pragma once

#include <dirent.h>

#include <cstring>
#include <string>
#include <vector>

namespace vexa_api_e2e {

enum class Memory { Ion, SharedMemory };

// The entries of /dev/shm whose names begin with `prefix`.
inline std::vector<std::string> segmentsNamed(const std::string& prefix) {
    std::vector<std::string> names;
    DIR* dir = ::opendir("/dev/shm");
    if (dir == nullptr) {
        return names;
    }
    while (dirent* entry = ::readdir(dir)) {
        if (std::strncmp(entry->d_name, prefix.c_str(), prefix.size()) == 0) {
            names.push_back(entry->d_name);
        }
    }
    ::closedir(dir);
    return names;
}

}  // namespace vexa_api_e2e
