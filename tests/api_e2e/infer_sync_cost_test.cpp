// What one synchronous inference costs the client library in heap
// allocations and mutex locks, counted over every thread of this process
// (the caller and the library's receiver) by replacing the global
// allocation functions and pthread_mutex_lock. The service runs in its own
// process and does not count.
#include <gtest/gtest.h>
#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <vector>

#include "tests/api_e2e/support/ClientEnvironment.h"
#include "tests/api_e2e/support/InferenceSetup.h"
#include "vexa/VexaApi.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VEXA_COUNTS_ALLOCATIONS 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VEXA_COUNTS_ALLOCATIONS 0
#endif
#endif
#ifndef VEXA_COUNTS_ALLOCATIONS
#define VEXA_COUNTS_ALLOCATIONS 1
#endif

namespace {

std::atomic<long> gAllocations{0};
std::atomic<long> gLocks{0};

void* countedAllocation(std::size_t size) {
    gAllocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size == 0 ? 1 : size)) {
        return p;
    }
    throw std::bad_alloc();
}

}  // namespace

#if VEXA_COUNTS_ALLOCATIONS
void* operator new(std::size_t size) {
    return countedAllocation(size);
}
void* operator new[](std::size_t size) {
    return countedAllocation(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    gAllocations.fetch_add(1, std::memory_order_relaxed);
    return std::malloc(size == 0 ? 1 : size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    gAllocations.fetch_add(1, std::memory_order_relaxed);
    return std::malloc(size == 0 ? 1 : size);
}
// The library is linked into this program, so its locks bind here; the C
// library's own function does the locking.
extern "C" int pthread_mutex_lock(pthread_mutex_t* mutex) {
    using Lock = int (*)(pthread_mutex_t*);
    static const Lock next = reinterpret_cast<Lock>(dlsym(RTLD_NEXT, "pthread_mutex_lock"));
    gLocks.fetch_add(1, std::memory_order_relaxed);
    return next(mutex);
}

void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete[](void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    std::free(p);
}
#endif

namespace {

using vexa::VexaClient;
using vexa::VexaGraph;
using vexa_api_e2e::ClientEnvironment;
using vexa_api_e2e::Inference;

class InferSyncCostTest : public testing::Test {
protected:
    void SetUp() override {
        if (!VEXA_COUNTS_ALLOCATIONS) {
            GTEST_SKIP() << "the sanitizer owns the allocation functions";
        }
        ASSERT_TRUE(env_.ok()) << env_.harness().setupError();
        vexa_api_e2e::configureInference(env_, 0);
        vexa_api_e2e::openClientWithGraph(env_, "cost", 5, &client_, &graph_);
    }

    ClientEnvironment env_;
    std::unique_ptr<VexaClient> client_;
    std::shared_ptr<VexaGraph> graph_;
};

// The whole round trip once warm: building and writing the request,
// reading the response and the task-done message, delivering them. Clients
// used to take 27 allocations and 50 locks per inference; these take 5 and
// about 37. The bounds leave room for what a platform library may add, not
// for per-message buffers, list nodes or lock round trips coming back. The
// receiver's idle polls add a lock or two per 100 ms, far below the room.
TEST_F(InferSyncCostTest, OneSyncInferenceAllocatesAndLocksLittleOnceWarm) {
    Inference inference(*graph_);
    ASSERT_TRUE(inference.allocated);
    constexpr int kWarmup = 50;
    constexpr int kMeasured = 400;
    for (int i = 0; i < kWarmup; ++i) {
        ASSERT_EQ(0, client_->inferTaskSync(graph_, inference.data, nullptr));
    }
    const long allocationsBefore = gAllocations.load();
    const long locksBefore = gLocks.load();
    for (int i = 0; i < kMeasured; ++i) {
        ASSERT_EQ(0, client_->inferTaskSync(graph_, inference.data, nullptr));
    }
    const double allocations = static_cast<double>(gAllocations.load() - allocationsBefore) / kMeasured;
    const double locks = static_cast<double>(gLocks.load() - locksBefore) / kMeasured;
    std::printf("per sync inference: %.2f allocations, %.2f mutex locks\n", allocations, locks);
    EXPECT_LE(allocations, 10.0) << "allocations per sync inference";
    EXPECT_LE(locks, 45.0) << "mutex locks per sync inference";
}

}  // namespace
