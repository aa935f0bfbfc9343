#pragma once

#include <functional>

namespace vexa {

// SIGUSR1 asks the service to stop. The signal routine only sets an atomic
// flag and posts a POSIX semaphore (both async-signal-safe); a small waker
// thread, "SigWaker", then runs the wake-up callback on ordinary thread
// context, where it may take locks. Process-wide; the Linux half lives in
// platform/linux/ExitSignalLinux.cpp.
class ExitSignal {
public:
    // Installs the SIGUSR1 routine and starts the waker thread, which calls
    // `onSignal` once per delivered signal (signals that arrive together may be
    // merged). Call once, from the main thread. False with an "Error: " line
    // when the semaphore, thread or routine cannot be set up.
    static bool install(std::function<void()> onSignal);

    // Ignores SIGUSR1 from now on and joins the waker thread, so the callback
    // never runs after this returns. Safe to call when not installed.
    static void uninstall();

    // True once SIGUSR1 has been received. Any thread.
    static bool isRaised();

    // Ignores SIGPIPE, so a write to a closed socket fails with EPIPE instead of
    // ending the process. False with an "Error: " line on failure.
    static bool ignoreBrokenPipe();
};

}  // namespace vexa
