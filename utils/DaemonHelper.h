// Starting a program in the background.
#pragma once

#include <string>
#include <vector>

// Static helper group; thread-safe.
class DaemonHelper {
public:
    // Starts args[0] (a path, tested literally: no PATH search) with args as
    // its argument list, without a shell, in the background: an intermediate
    // process starts it in a new session and ends at once, so the caller
    // reaps only that one and the program is never the caller's child. Its
    // standard input reads the null device; it inherits standard output and
    // error, the environment and the working directory, and no other
    // descriptor of the caller.
    //
    // Returns true once the program has been executed. False with an
    // "Error: " line for an empty vector, for an args[0] that is not an
    // executable regular file ("Error: Daemon file %s has no execute
    // permission."), and when fork or exec fails (reported back to the
    // caller through a close-on-exec pipe).
    static bool createDaemon(std::vector<std::string> args);
};
