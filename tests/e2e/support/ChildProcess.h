// Child processes for the end-to-end tests: programs run to their end, and
// children that take hold of something (locks, a socket) for a test.
#pragma once

#include <sys/types.h>

#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

namespace e2e {

// Runs a program to its end without a shell, its output discarded when
// `quiet`; true when it exited with 0.
bool runProgram(const std::vector<std::string>& args, bool quiet = false);

// Starts a child that ends with what `body` returns (a plain fork).
pid_t forkChild(const std::function<int()>& body);

// Starts a child through `spawn` that runs `take` and, once that succeeded,
// tells the parent and runs `then` and ends with 0; without `then` it waits
// until it is killed. A child whose `take` fails ends with 1. Returns once
// the child told: its pid, or -1 when it could not be started or ended
// without telling (it is reaped then).
pid_t startHolder(const std::function<bool()>& take, const std::function<void()>& then = {},
                  const std::function<pid_t(const std::function<int()>&)>& spawn = forkChild);

// Opens the lock file at `path` (made with mode 0660 if missing) and locks
// it for good; with a `group`, the file is handed to it with mode 0660. The
// descriptor, -1 on failure.
int holdLock(const char* path, gid_t group = static_cast<gid_t>(-1));

// A Unix socket listening at `path` (nothing may be there yet; its
// directory is made, mode 0755, when missing); its descriptor
// (close-on-exec), -1 on failure.
int listenAt(const char* path);

// Everything on a pipe until its writer closes it.
std::string readPipe(int fd);
// Writes `text` to a pipe (a report of a child to its parent); a failure is
// the reader's to notice.
void writePipe(int fd, const std::string& text);

// holdLock for each of `paths`; false when one fails.
bool holdLocks(std::initializer_list<const char*> paths, gid_t group = static_cast<gid_t>(-1));

}  // namespace e2e
