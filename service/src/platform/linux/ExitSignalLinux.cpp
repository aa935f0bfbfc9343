/*
 * Turns SIGUSR1 into a stop request. The signal routine only sets gRaised and posts a semaphore. A
 * waker thread blocked on that semaphore runs the callback given to install, outside the signal
 * context. uninstall ignores further signals, sets gQuit and posts once more, so the waker wakes,
 * sees gQuit and returns before it is joined.
 */
#include "service/src/ExitSignal.h"

#include <semaphore.h>
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

#include "utils/Log.h"
#include "utils/ThreadUtils.h"

namespace vexa {

namespace {

// Touched by the signal routine: lock-free atomics and the semaphore only.
std::atomic<bool> gRaised{false};
std::atomic<bool> gQuit{false};
sem_t gWake;

// Main thread only.
bool gInstalled = false;
std::thread gWaker;

static_assert(std::atomic<bool>::is_always_lock_free, "signal routine needs a lock-free flag");

void exitServiceRoutine(int) {
    // sem_post may change errno, and restoring it keeps the errno of the interrupted code.
    int savedErrno = errno;
    gRaised.store(true);
    sem_post(&gWake);
    errno = savedErrno;
}

void wakerLoop(std::function<void()> onSignal) {
    ThreadUtils::setName("SigWaker");
    ThreadUtils::saveThreadInfo("SigWaker");
    for (;;) {
        // Waits again when a signal interrupts the wait; any other failure goes on as if the
        // thread were woken.
        while (sem_wait(&gWake) != 0 && errno == EINTR) {
        }
        // Checked before the callback, so the post from uninstall ends the loop instead of running
        // onSignal.
        if (gQuit.load())
            return;
        onSignal();
    }
}

}  // namespace

bool ExitSignal::install(std::function<void()> onSignal) {
    if (gInstalled)
        return true;
    if (sem_init(&gWake, 0, 0) != 0) {
        LOGE("Error: cannot create the exit semaphore: %s", std::strerror(errno));
        return false;
    }
    try {
        // The waker starts before the routine is installed, so every post has a thread to take it.
        gWaker = std::thread(wakerLoop, std::move(onSignal));
    } catch (const std::exception& e) {
        LOGE("Error: cannot start the exit signal thread: %s", e.what());
        sem_destroy(&gWake);
        return false;
    }
    gInstalled = true;

    struct sigaction action;
    std::memset(&action, 0, sizeof(action));
    action.sa_handler = exitServiceRoutine;
    sigemptyset(&action.sa_mask);
    // System calls interrupted by the signal resume instead of failing with EINTR.
    action.sa_flags = SA_RESTART;
    if (sigaction(SIGUSR1, &action, nullptr) != 0) {
        LOGE("Error: cannot install the SIGUSR1 routine: %s", std::strerror(errno));
        uninstall();
        return false;
    }
    return true;
}

void ExitSignal::uninstall() {
    if (!gInstalled)
        return;
    signal(SIGUSR1, SIG_IGN);
    gQuit.store(true);
    sem_post(&gWake);
    if (gWaker.joinable())
        gWaker.join();
    // The semaphore stays: a routine already running may still post it.
    gInstalled = false;
}

bool ExitSignal::isRaised() {
    return gRaised.load();
}

bool ExitSignal::ignoreBrokenPipe() {
    if (signal(SIGPIPE, SIG_IGN) == SIG_ERR) {
        LOGE("Error: cannot ignore SIGPIPE: %s", std::strerror(errno));
        return false;
    }
    return true;
}

}  // namespace vexa
