// Baselines of the scale benchmark that use nothing of the project: plain
// Unix-socket round trips against a one-thread server in another process,
// and starting a trivial program.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

namespace bench {

// A one-thread server in a child process: it accepts one connection at a
// time and answers every frame (4-byte length, then the bytes) with an
// 8-byte frame. Start it before the process makes any thread: the child is
// forked and must not inherit locks held by other threads.
//
// Not thread-safe. The child is killed and the socket removed when this
// object goes; it also dies with its parent.
class RawFrameServer {
public:
    RawFrameServer() = default;
    ~RawFrameServer();
    RawFrameServer(const RawFrameServer&) = delete;
    RawFrameServer& operator=(const RawFrameServer&) = delete;

    // Forks the server; its frames may be up to `maxFrameBytes`. False with
    // the reason in error() when the socket or the child cannot be made.
    bool start(size_t maxFrameBytes);
    const std::string& path() const { return path_; }
    const std::string& error() const { return error_; }

private:
    std::string dir_;
    std::string path_;
    std::string error_;
    pid_t pid_ = -1;
};

// Round trips per second on one connection to `path` for about `seconds`,
// each sending a frame of `frameBytes` and reading the short answer. 0 on
// any failure.
double rawRoundTripsPerSecond(const std::string& path, size_t frameBytes, double seconds);

// Connect, one round trip of a small frame and close, per second, for about
// `seconds`. 0 on any failure.
double rawConnectsPerSecond(const std::string& path, double seconds);

// Median milliseconds from fork to the exit of /bin/true over `runs` runs;
// negative on failure.
double forkExecTrueMs(int runs);

}  // namespace bench
