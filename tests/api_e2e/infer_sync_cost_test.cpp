// What one synchronous inference with ION blobs costs the client library in
// heap allocations and mutex locks, counted over every thread of this process
// (the caller and the library's receiver) by replacing the global
// allocation functions and pthread_mutex_lock, and in system calls of the
// calling thread. The service runs in its own process and does not count.
#include <gtest/gtest.h>
#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "tests/api_e2e/support/ClientEnvironment.h"
#include "tests/api_e2e/support/InferenceSetup.h"
#include "tests/common/OwnSystemCalls.h"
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
using vexa_api_e2e::mapsMemoryFile;
using vexa_test::OwnSystemCalls;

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
// used to take 27 allocations and 50 locks per inference; these take 18 and
// about 30. Of the 18, 14 are the messages' own parts: the request's
// envelope, header, task, three buffer records and two segment names, and
// each response's envelope, header and member. The bounds leave room for
// what a platform library may add, not for per-message buffers, list nodes
// or lock round trips coming back. The receiver's idle polls add a lock or
// two per 100 ms, far below the room.
//
// The calling thread enters the kernel twice: to write the request with its
// two descriptors, and to sleep until the result (not at all when it came
// first). Asking whether each descriptor is open, or a wake-up for the
// acceptance, would be one or two more per inference.
TEST_F(InferSyncCostTest, OneSyncIonInferenceAllocatesLocksAndCallsTheKernelLittleOnceWarm) {
    Inference inference(*graph_);
    ASSERT_TRUE(inference.allocated);
    ASSERT_TRUE(mapsMemoryFile(inference.input.getData()) && mapsMemoryFile(inference.output.getData()))
        << "the blobs are not ION buffers";
    constexpr int kWarmup = 50;
    constexpr int kMeasured = 400;
    for (int i = 0; i < kWarmup; ++i) {
        ASSERT_EQ(0, client_->inferTaskSync(graph_, inference.data, nullptr));
    }
    OwnSystemCalls systemCalls;
    const long allocationsBefore = gAllocations.load();
    const long locksBefore = gLocks.load();
    systemCalls.start();
    for (int i = 0; i < kMeasured; ++i) {
        ASSERT_EQ(0, client_->inferTaskSync(graph_, inference.data, nullptr));
    }
    const long calls = systemCalls.stop();
    const double allocations = static_cast<double>(gAllocations.load() - allocationsBefore) / kMeasured;
    const double locks = static_cast<double>(gLocks.load() - locksBefore) / kMeasured;
    std::printf("per sync inference: %.2f allocations, %.2f mutex locks\n", allocations, locks);
    EXPECT_LE(allocations, 20.0) << "allocations per sync inference";
    EXPECT_LE(locks, 45.0) << "mutex locks per sync inference";
    if (systemCalls.fd < 0) {
        std::printf("no system call count for a thread here\n");
        return;
    }
    const double perInference = static_cast<double>(calls) / kMeasured;
    std::printf("per sync inference: %.2f system calls of the calling thread\n", perInference);
    EXPECT_LE(perInference, 2.5) << "system calls of the calling thread per sync inference";
}

}  // namespace
