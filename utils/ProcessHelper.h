// Stopping other processes by name.
#pragma once

// Static helper group; stateless and thread-safe.
class ProcessHelper {
public:
    // Sends SIGTERM to every process whose name is exactly `name` (pkill -x;
    // not a pattern), running /usr/bin/pkill or /bin/pkill directly without a
    // shell, and waits for pkill to end. Returns true when pkill ran (whether
    // or not a process matched). False with "Failed to stop %s" logged when
    // pkill cannot be found or started, is ended by a signal or reports an
    // error. A null or empty name does nothing and returns false.
    static bool killProcessByName(const char* name);
};
