// Small helpers that several service unit tests share.
#pragma once

#include <fcntl.h>

#include <initializer_list>
#include <set>
#include <string>

namespace vexa_test {

inline bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// Whether `fd` is an open descriptor of this process.
inline bool isOpen(int fd) {
    return fcntl(fd, F_GETFD) != -1;
}

// The set of what a worker holds, written as a list.
template <typename T>
std::set<T> held(std::initializer_list<T> items) {
    return std::set<T>(items);
}

}  // namespace vexa_test
