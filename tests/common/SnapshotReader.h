// A reader of the service's snapshot socket: length-prefixed InfoPackage
// frames, read with a deadline so a silent server fails a test instead of
// hanging it.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>

#include "protocol/vexa_message.pb.h"

namespace vexa_test {

// Holds one blocking connection, opened in the constructor. readFrame() and drainUntilClosed()
// both bound their waits with poll() against a steady-clock deadline.
class SnapshotReader {
public:
    explicit SnapshotReader(const std::string& path) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
        // A failed connect is only recorded; callers check connected() before reading.
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    }
    ~SnapshotReader() { ::close(fd_); }
    SnapshotReader(const SnapshotReader&) = delete;
    SnapshotReader& operator=(const SnapshotReader&) = delete;

    bool connected() const { return connected_; }
    int fd() const { return fd_; }

    // One frame within timeoutMs.
    bool readFrame(vexa::InfoPackage* package, int timeoutMs) {
        // One deadline spans both the length read and the body read.
        auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        // The length is read as a raw uint32 in the machine's byte order. A length of 0 gives an
        // empty body, which parses as an empty package.
        uint32_t length = 0;
        if (!readExact(&length, sizeof(length), deadline)) {
            return false;
        }
        std::string bytes(length, '\0');
        return readExact(&bytes[0], length, deadline) && package->ParseFromString(bytes);
    }

    // Reads and throws away until the server closes (true) or the time is up.
    bool drainUntilClosed(int timeoutMs) {
        auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        char buffer[65536];
        while (Clock::now() < deadline) {
            pollfd p{fd_, POLLIN, 0};
            // Polls in 50 ms slices, so the deadline is rechecked at least that often.
            if (::poll(&p, 1, 50) <= 0) {
                continue;
            }
            ssize_t n = ::recv(fd_, buffer, sizeof(buffer), 0);
            // End of stream and a receive error both count as closed.
            if (n <= 0) {
                return true;
            }
        }
        return false;
    }

private:
    using Clock = std::chrono::steady_clock;

    bool readExact(void* buffer, size_t size, Clock::time_point deadline) {
        char* out = static_cast<char*>(buffer);
        size_t done = 0;
        while (done < size) {
            // The time left is recomputed on each pass and passed to poll; once it reaches 0 the
            // read fails.
            long left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) {
                return false;
            }
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left)) <= 0) {
                // A poll time-out or interruption loops back to the deadline check instead of
                // failing at once.
                continue;
            }
            ssize_t n = ::recv(fd_, out + done, size - done, 0);
            // The server closing in the middle of a frame fails the read.
            if (n <= 0) {
                return false;
            }
            done += static_cast<size_t>(n);
        }
        return true;
    }

    int fd_ = -1;
    bool connected_ = false;
};

}  // namespace vexa_test
