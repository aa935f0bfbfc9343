/*
 * Prints the calling thread's stack as symbol lines straight to standard error, at most 64 frames,
 * after an optional warm-up call.
 */
#include "utils/StackTrace.h"

#include <execinfo.h>
#include <unistd.h>

// One early backtrace loads glibc's unwinder beforehand, so later traces, such as from a signal
// handler, need not load or allocate it.
void prepareStackTrace() {
    void* frame[1];
    ::backtrace(frame, 1);
}

void writeStackTrace(int maxFrames) {
    constexpr int kMaxFrames = 64;
    void* frames[kMaxFrames];
    // For example, maxFrames 100 takes 64 frames, while 0 or -3 returns below without writing
    // anything.
    int wanted = maxFrames < kMaxFrames ? maxFrames : kMaxFrames;
    if (wanted <= 0) {
        return;
    }
    int count = ::backtrace(frames, wanted);
    ::backtrace_symbols_fd(frames, count, STDERR_FILENO);
}
