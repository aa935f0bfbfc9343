// Counts the calling thread's heap allocations through operator new, for
// tests that hold a path to a number of them. It replaces the global
// operator new, except under a sanitizer, whose run-time library brings its
// own (kCounting is then false and every count 0). The replacements are weak,
// so that several files of one test executable may include it: the linker
// keeps one of the identical copies.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <new>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VEXA_TEST_SANITIZED_NEW 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VEXA_TEST_SANITIZED_NEW 1
#endif
#endif

namespace vexa_test {

#ifdef VEXA_TEST_SANITIZED_NEW
constexpr bool kCounting = false;
#else
constexpr bool kCounting = true;
#endif

inline thread_local unsigned long tAllocations = 0;

// The allocations the calling thread made while `body` ran.
template <class F>
unsigned long allocationsDuring(F&& body) {
    const unsigned long before = tAllocations;
    body();
    return tAllocations - before;
}

}  // namespace vexa_test

#ifndef VEXA_TEST_SANITIZED_NEW
__attribute__((weak)) void* operator new(std::size_t size) {
    ++vexa_test::tAllocations;
    if (void* p = std::malloc(size == 0 ? 1 : size)) {
        return p;
    }
    throw std::bad_alloc();
}

__attribute__((weak)) void operator delete(void* p) noexcept {
    std::free(p);
}

__attribute__((weak)) void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
#endif
