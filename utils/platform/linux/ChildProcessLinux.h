// What a freshly forked child does before exec, shared by the background
// start and the supervised child.
#pragma once

#include <csignal>
#include <cstring>

// Gives the child default signal dispositions and an empty mask, so the
// program it runs does not inherit what this process ignored or blocked.
// Async-signal-safe: only for use between fork and exec.
inline void resetSignalsInChild() {
    struct sigaction dfl;
    std::memset(&dfl, 0, sizeof(dfl));
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) {
        ::sigaction(sig, &dfl, nullptr);
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
}
