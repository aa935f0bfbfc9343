// A connected pair of Unix-domain connections in a private temporary
// directory, for tests and fuzzing of the framing. Header-only so it can be
// shared with the fuzz targets.
#pragma once

#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include "utils/ConnectionUDS.h"
#include "utils/Poller.h"
// Relative, so the fuzz targets need only this directory on their include path.
#include "tests/common/TempDir.h"

namespace vexa_test {

// Owns a poller, a listener, the client end and the accepted service end.
// Not thread-safe; one pair per test.
class ConnectionPair {
public:
    ConnectionPair() : path_(dir_.file("s.sock")) {
        poller_.reset(new IPC::Poller());
        listener_.reset(new IPC::ConnectionUDS(poller_.get()));
        listener_->create(path_, IPC::AccessAttribute("", "", 0600));
        listener_->listen();
        client_.reset(new IPC::ConnectionUDS(poller_.get()));
        if (!client_->connect(path_)) {
            throw std::runtime_error("connect failed");
        }
        service_.reset(new IPC::ConnectionUDS(poller_.get()));
        service_->accept(listener_.get());
        // A regression that blocks fails the test instead of hanging it.
        client_->setReceiveTimeout(10000);
        service_->setReceiveTimeout(10000);
        client_->setSendTimeout(10000);
        service_->setSendTimeout(10000);
    }

    ~ConnectionPair() {
        service_.reset();
        client_.reset();
        listener_.reset();
        poller_.reset();
    }

    ConnectionPair(const ConnectionPair&) = delete;
    ConnectionPair& operator=(const ConnectionPair&) = delete;

    int clientId() const { return client_->getId(); }
    int serviceId() const { return service_->getId(); }
    IPC::ConnectionUDS& client() { return *client_; }
    IPC::ConnectionUDS& service() { return *service_; }

    // Closes one end: the other end then sees the peer gone.
    void closeClient() { client_->close(); }
    void closeService() { service_->close(); }

private:
    TempDir dir_;  // first member: removed last, after every connection in it
    std::string path_;
    std::unique_ptr<IPC::Poller> poller_;
    std::unique_ptr<IPC::ConnectionUDS> listener_;
    std::unique_ptr<IPC::ConnectionUDS> client_;
    std::unique_ptr<IPC::ConnectionUDS> service_;
};

// Number of descriptors open in this process.
inline int countOpenDescriptors() {
    int count = 0;
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) {
        return -1;
    }
    while (struct dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] != '.') {
            ++count;
        }
    }
    ::closedir(dir);
    return count - 1;  // the directory stream itself
}

// Same open file: one descriptor is a duplicate of the other, or both open
// the same inode.
inline bool sameFile(int a, int b) {
    struct stat sa;
    struct stat sb;
    return ::fstat(a, &sa) == 0 && ::fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

}  // namespace vexa_test
