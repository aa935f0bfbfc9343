// A lock file held by this process, standing for the service's ready lock
// where a test's own listener in this process plays the service (a client
// talks only to the listener that holds it).
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <string>
#include <utility>

#include "api/src/Dispatcher2.h"

namespace vexa_api_test {

class HeldReadyLock {
public:
    explicit HeldReadyLock(std::string path)
        : path_(std::move(path)), fd_(::open(path_.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644)) {
        held_ = fd_ >= 0 && ::flock(fd_, LOCK_EX | LOCK_NB) == 0;
    }
    ~HeldReadyLock() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    HeldReadyLock(const HeldReadyLock&) = delete;
    HeldReadyLock& operator=(const HeldReadyLock&) = delete;

    bool held() const { return held_; }
    const std::string& path() const { return path_; }

private:
    std::string path_;
    int fd_;
    bool held_ = false;
};

// The endpoint of a listener at `socketPath` whose ready lock is
// `socketPath` + ".ready".
inline vexa::ServiceEndpoint endpointWithReadyLock(const std::string& socketPath, const std::string& serviceUser = "") {
    vexa::ServiceEndpoint endpoint;
    endpoint.socketPath = socketPath;
    endpoint.serviceUser = serviceUser;
    endpoint.readyLockPath = socketPath + ".ready";
    return endpoint;
}

}  // namespace vexa_api_test
