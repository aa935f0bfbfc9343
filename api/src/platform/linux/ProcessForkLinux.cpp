#include "api/src/ProcessFork.h"

#include <pthread.h>

#include <atomic>

namespace vexa {

namespace {

std::atomic<unsigned long> gForkGeneration{0};

void onForkChild() {
    gForkGeneration.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

unsigned long forkGeneration() {
    // Before the first value is handed out, so every later fork counts.
    static const bool registered = ::pthread_atfork(nullptr, nullptr, &onForkChild) == 0;
    static_cast<void>(registered);
    return gForkGeneration.load(std::memory_order_relaxed);
}

}  // namespace vexa
