// Telling a forked child from the process that made an object, without a
// system call on every request.
#pragma once

namespace vexa {

// How many forks lie between the library's first call of this function and
// the calling process: 0 in that process, raised in the child of each fork()
// (a pthread_atfork child handler, registered by the first call). An object
// that keeps the value from its construction is in a forked child when the
// value differs. Thread-safe; no system call after the first.
unsigned long forkGeneration();

}  // namespace vexa
