// A path's status as stat and lstat give it, for tests of the owners and
// modes of files.
#pragma once

#include <sys/stat.h>

#include <string>

namespace vexa_test {

// Through a final symbolic link; all zero when the path cannot be read.
inline struct stat statOf(const std::string& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st;
}

// Of the entry itself, a symbolic link included; all zero when it cannot be
// read.
inline struct stat lstatOf(const std::string& path) {
    struct stat st {};
    ::lstat(path.c_str(), &st);
    return st;
}

}  // namespace vexa_test
