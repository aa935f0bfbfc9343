// What a process holds right now, read from /proc and /dev/shm, so tests can
// check that releasing a buffer leaves nothing behind.
#pragma once

#include <dirent.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace vexa_api_test {

// Open descriptors of this process.
inline int openDescriptorCount() {
    int count = 0;
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) {
        return -1;
    }
    while (dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] != '.') {
            ++count;
        }
    }
    ::closedir(dir);
    return count - 1;  // the directory's own descriptor
}

// Mappings of this process whose line contains `text` (a file name, or the
// memfd name of ION stand-in buffers).
inline int mappingCount(const std::string& text) {
    std::ifstream maps("/proc/self/maps");
    int count = 0;
    for (std::string line; std::getline(maps, line);) {
        if (line.find(text) != std::string::npos) {
            ++count;
        }
    }
    return count;
}

// Mappings of this process of the file `file` describes (by device and
// inode), whatever name its lines show: an unnamed file's is only a
// placeholder.
inline int mappingCountOf(const struct stat& file) {
    std::ifstream maps("/proc/self/maps");
    int count = 0;
    for (std::string line; std::getline(maps, line);) {
        unsigned devMajor = 0;
        unsigned devMinor = 0;
        unsigned long inode = 0;
        if (std::sscanf(line.c_str(), "%*x-%*x %*s %*x %x:%x %lu", &devMajor, &devMinor, &inode) == 3 &&
            inode == file.st_ino && devMajor == major(file.st_dev) && devMinor == minor(file.st_dev)) {
            ++count;
        }
    }
    return count;
}

// The same for the file open as `fd`; -1 when fd is not open.
inline int mappingCountOf(int fd) {
    struct stat st;
    return ::fstat(fd, &st) == 0 ? mappingCountOf(st) : -1;
}

// Whether the file open as `fd` lives in /dev/shm (and so counts against
// its size) and has no name anywhere.
inline bool isUnnamedShmFile(int fd) {
    struct stat file;
    struct stat shm;
    return ::fstat(fd, &file) == 0 && ::stat("/dev/shm", &shm) == 0 && file.st_dev == shm.st_dev &&
           S_ISREG(file.st_mode) && file.st_nlink == 0;
}

// Whether the mapping that contains `address` is still in place.
inline bool isMapped(const void* address) {
    std::ifstream maps("/proc/self/maps");
    const auto target = reinterpret_cast<unsigned long>(address);
    for (std::string line; std::getline(maps, line);) {
        unsigned long start = 0;
        unsigned long end = 0;
        if (std::sscanf(line.c_str(), "%lx-%lx", &start, &end) == 2 && target >= start && target < end) {
            return true;
        }
    }
    return false;
}

inline bool segmentExists(const std::string& name) {
    struct stat st;
    return ::stat(("/dev/shm/" + name).c_str(), &st) == 0;
}

// Permission bits of a segment, -1 when it does not exist.
inline int segmentMode(const std::string& name) {
    struct stat st;
    if (::stat(("/dev/shm/" + name).c_str(), &st) != 0) {
        return -1;
    }
    return static_cast<int>(st.st_mode & 07777);
}

// Segments in /dev/shm whose name starts with `prefix`.
inline int segmentCount(const std::string& prefix) {
    int count = 0;
    DIR* dir = ::opendir("/dev/shm");
    if (dir == nullptr) {
        return -1;
    }
    while (dirent* entry = ::readdir(dir)) {
        if (std::string(entry->d_name).rfind(prefix, 0) == 0) {
            ++count;
        }
    }
    ::closedir(dir);
    return count;
}

// Removes the segments in /dev/shm whose names start with `prefix`.
inline void removeSegments(const std::string& prefix) {
    DIR* dir = ::opendir("/dev/shm");
    if (dir == nullptr) {
        return;
    }
    std::vector<std::string> names;
    while (dirent* entry = ::readdir(dir)) {
        if (std::string(entry->d_name).rfind(prefix, 0) == 0) {
            names.push_back(entry->d_name);
        }
    }
    ::closedir(dir);
    for (const std::string& name : names) {
        ::shm_unlink(name.c_str());
    }
}

// Segment-name prefix of this process's blobs.
inline std::string processSegmentPrefix() {
    return "vexa_" + std::to_string(::getpid()) + "_";
}

}  // namespace vexa_api_test
