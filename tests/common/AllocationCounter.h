// Counts the calling thread's heap allocations through operator new, for
// tests that hold a path to a number of them. Include it in exactly one
// file of a test executable: it replaces the global operator new.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <new>

namespace vexa_test {

inline thread_local unsigned long tAllocations = 0;

// The allocations the calling thread made while `body` ran.
template <class F>
unsigned long allocationsDuring(F&& body) {
    const unsigned long before = tAllocations;
    body();
    return tAllocations - before;
}

}  // namespace vexa_test

void* operator new(std::size_t size) {
    ++vexa_test::tAllocations;
    if (void* p = std::malloc(size == 0 ? 1 : size)) {
        return p;
    }
    throw std::bad_alloc();
}

void operator delete(void* p) noexcept {
    std::free(p);
}

void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
